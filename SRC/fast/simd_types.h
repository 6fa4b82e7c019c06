// The vector types of a level, for a simd_<level>.h that has defined
// kVectorBytes, the bytes of one vector, and includes this file inside its
// namespace (no include guard: once per copy). VD holds doubles, VL and VU
// the same lanes as signed and unsigned 64-bit integers, VF as many floats,
// VS a whole vector of floats (twice the lanes).
typedef double VD __attribute__((vector_size(kVectorBytes)));
typedef int64_t VL __attribute__((vector_size(kVectorBytes)));
typedef uint64_t VU __attribute__((vector_size(kVectorBytes)));
typedef float VF __attribute__((vector_size(kVectorBytes / 2)));
typedef float VS __attribute__((vector_size(kVectorBytes)));
