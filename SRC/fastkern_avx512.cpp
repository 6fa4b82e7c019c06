// The chain kernel for the avx512 instruction set.
#define KERN_NS Kern_avx512
#define KERN_BYTES 64
#include "fastkern_impl.inc"
