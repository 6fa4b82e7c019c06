// What the CPU offers: the widest vector instruction set this build can use
// on it, decided once, and the number of threads to run.
//
// Every piece of code compiled for one instruction set (the files named
// *_sse2.cpp, *_avx2.cpp, *_avx512.cpp, *_fma.cpp around a *-inl.h body) is
// called only at or below the level CpuSimdLevel() gives.
#pragma once

enum SimdLevel {
  kSimdBaseline = 0,  // two doubles per vector (SSE2 on x86-64; scalar code elsewhere)
  kSimdAvx2 = 1,      // four doubles per vector, with fused multiply-add (AVX2 + FMA)
  kSimdAvx512 = 2,    // eight doubles per vector (AVX-512F, with AVX2 + FMA)
};

// The widest level the CPU runs and this build has code for; the same value
// on every call.
SimdLevel CpuSimdLevel();

// Doubles per vector at a level: 2, 4 or 8.
int SimdLanes(SimdLevel level);

// Threads the machine offers.
int HardwareThreads();
