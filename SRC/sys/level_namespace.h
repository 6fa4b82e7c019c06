// The namespace of the inline functions and templates that a kernel copy
// compiled for one vector level shares with the rest of the program (the
// arithmetic rule of arith/extended.h, ...).
//
// Every object keeps its own out-of-line copy of what it does not inline,
// and the linker keeps one copy of each name: if an avx2 object and a
// baseline one both had TwoSumRemainder<double> under one name, the copy
// kept could be the avx2 one, which the baseline path would then run on a
// CPU without AVX2. So such a header puts its inline code in
//
//   inline namespace BPNET_LEVEL_NAMESPACE { ... }
//
// named for the level of the including file (the name it gave BPNET_TARGET
// before its first include: isa_avx2 gives level_isa_avx2), or level_build
// in the files compiled with the build's own flags. The namespace is
// inline: callers never name it. tests/symbols_check.py checks that no
// symbol is defined in two levels' objects.
#pragma once

#define BPNET_LEVEL_JOIN2(a, b) a##b
#define BPNET_LEVEL_JOIN(a, b) BPNET_LEVEL_JOIN2(a, b)
#if defined(BPNET_TARGET)
#define BPNET_LEVEL_NAMESPACE BPNET_LEVEL_JOIN(level_, BPNET_TARGET)
#else
#define BPNET_LEVEL_NAMESPACE level_build
#endif
