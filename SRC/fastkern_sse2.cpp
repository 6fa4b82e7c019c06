// The chain kernel for the sse2 instruction set.
#define KERN_NS Kern_sse2
#define KERN_BYTES 16
#include "fastkern_impl.inc"
