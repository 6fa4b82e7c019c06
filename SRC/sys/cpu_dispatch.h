// How a family of kernels compiled once per vector level is chosen: the
// chain kernels (fast/chains_targets.h), the unit functions' batch kernels
// (fast/units_batch_targets.h) and the exponential's evaluation
// (arith/exp_parts.h).
//
// A family's copies are its Kernels record (a struct of function pointers,
// and whatever else the caller must know of a copy), one per level that the
// build has code for, listed by level in its *_targets.h. Each copy's body
// fills its own record from the functions it defines, so a body whose
// function does not have the record's signature does not compile. The copy
// run at a level is the widest one at or below it that passed the family's
// check on this machine (a family without a check takes the widest); the
// baseline copy is always there and needs no check. Each level's choice is
// made once, when first asked for, and each copy is checked at most once.
#pragma once

#include <atomic>

#include "sys/cpu.h"

namespace bpnet::detail {

template <class Kernels>
struct KernelFamily {
  // kSimdLevelCount entries, null where the build has no copy.
  const Kernels* const* copies;
  // Whether a copy gives the exact form's bits on this machine (null: every
  // copy is used as it is).
  bool (*works)(const Kernels& copy);
  std::atomic<const Kernels*> chosen[kSimdLevelCount] = {};
  std::atomic<int> verdict[kSimdLevelCount] = {};  // of works: 0 not asked yet, 1 works, -1 not
};

// The copy of `family` run at `level`.
template <class Kernels>
const Kernels& KernelsAt(KernelFamily<Kernels>& family, SimdLevel level) {
  if (const Kernels* k = family.chosen[level].load(std::memory_order_acquire)) return *k;
  const Kernels* choice = family.copies[kSimdBaseline];
  for (int l = level; l > kSimdBaseline; --l) {
    const Kernels* copy = family.copies[l];
    if (!copy) continue;
    if (family.works) {
      int verdict = family.verdict[l].load(std::memory_order_acquire);
      if (verdict == 0) {
        verdict = family.works(*copy) ? 1 : -1;
        family.verdict[l].store(verdict, std::memory_order_release);
      }
      if (verdict < 0) continue;
    }
    choice = copy;
    break;
  }
  family.chosen[level].store(choice, std::memory_order_release);
  return *choice;
}

// The copy of `family` run at the level in use.
template <class Kernels>
const Kernels& KernelsInUse(KernelFamily<Kernels>& family) {
  return KernelsAt(family, SimdLevelInUse());
}

}  // namespace bpnet::detail
