// The chain kernel for the avx2 instruction set.
#define KERN_NS Kern_avx2
#define KERN_BYTES 32
#include "fastkern_impl.inc"
