// The chain kernel's entry points, one copy per x86-64 instruction set and
// one for ARM64, each compiled from chains-inl.h by chains_<target>.cpp with
// that target's flags. ChainsRun (chains.h) calls the copy of ChainsLevel().
#pragma once

#include "fast/chains.h"

namespace isa_sse2 {
void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1);
}
namespace isa_avx2 {
void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1);
}
namespace isa_avx512 {
void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1);
}
namespace isa_neon {
void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1);
}
