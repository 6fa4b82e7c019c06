#!/usr/bin/env python3
"""The instructions of a kernel's inner loops, as the compiler made them.

    kernel_loops.py OBJECT [NAME_PART] [--steps]

Disassembles OBJECT (objdump -d) and prints, for each function whose name
contains NAME_PART, each innermost loop (a backward jump with no other loop
inside it; a loop the compiler made twice the same, once): its instructions
per pass and how many are of each kind. For the
chain kernel's blocks (BlockRun<R, CV, ...>) --steps divides by the R x CV
vector steps of one pass. Kinds (x86-64 and ARM64 mnemonics):
  fma      fused multiply-adds
  arith    other vector arithmetic, logic, shifts, compares, minima
  load     loads (a memory operand of any other instruction counts here too)
  store    stores
  copy     register-to-register copies
  scalar   scalar integer work (pointers, counters)
  branch   jumps
"""

import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
BLOCK = re.compile(r"BlockRun<(\d+), (\d+)")


VECTOR_REGISTER = re.compile(r"%[xyz]mm|%k[0-7]|\bv[0-9]+\.|\bq[0-9]+\b|\bd[0-9]+\b")


def kind(mnemonic, operands):
    m = mnemonic
    memory = "(" in operands or "[" in operands
    vector = bool(VECTOR_REGISTER.search(operands))
    if m.startswith("j") or m in ("b", "cbz", "cbnz", "tbz", "tbnz", "ret") or m.startswith("b."):
        return "branch"
    if m.startswith(("vfmadd", "vfmsub", "vfnmadd", "fmla", "fmadd")):
        return "fma"
    if m.startswith(("str", "st1", "stp")):
        return "store"
    if m.startswith(("ldr", "ld1", "ldp")):
        return "load"
    if m.startswith(("vmov", "mov", "vbroadcast", "movap", "movup", "movdq", "movsd", "movq", "dup")):
        if memory:
            # AT&T order: a memory operand last is the destination.
            return "store" if operands.rstrip().endswith(")") else "load"
        return "copy" if "$" not in operands and "#" not in operands else "arith"
    if vector:
        return "load" if memory else "arith"
    return "load" if memory else "scalar"


def functions(path):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", path],
                         capture_output=True, text=True, check=True).stdout
    name, body = None, []
    for line in out.splitlines():
        f = FUNCTION.match(line)
        if f:
            if name:
                yield name, body
            name, body = f.group(1), []
            continue
        m = LINE.match(line)
        if m and name:
            body.append((int(m.group(1), 16), m.group(2), m.group(3)))
    if name:
        yield name, body


def loops(body):
    """Innermost loops as (start index, end index) into body."""
    at = {addr: k for k, (addr, _, _) in enumerate(body)}
    found = []
    for k, (addr, mnemonic, operands) in enumerate(body):
        if kind(mnemonic, operands) != "branch":
            continue
        target = re.search(r"\b([0-9a-f]+) <", operands)
        if not target:
            continue
        t = int(target.group(1), 16)
        if t < addr and t in at:
            found.append((at[t], k))
    return [(s, e) for s, e in found
            if not any((s2, e2) != (s, e) and s <= s2 and e2 <= e for s2, e2 in found)]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    per_step = "--steps" in sys.argv
    if not args:
        print(__doc__)
        return 2
    path, part = args[0], args[1] if len(args) > 1 else ""
    kinds = ("fma", "arith", "load", "store", "copy", "scalar", "branch")
    for name, body in functions(path):
        if part not in name:
            continue
        seen = []
        for s, e in loops(body):
            counts = {k: 0 for k in kinds}
            for _, mnemonic, operands in body[s:e + 1]:
                counts[kind(mnemonic, operands)] += 1
                if kind(mnemonic, operands) in ("fma", "arith") and "(" in operands:
                    counts["load"] += 1  # a folded load
            total = e - s + 1
            block = BLOCK.search(name)
            steps = int(block.group(1)) * int(block.group(2)) if block and per_step else 1
            line = "%-70s %4d instructions" % (name[:70], total)
            if steps > 1:
                line += " (%.2f per vector step of %d)" % (total / steps, steps)
            line += ": " + ", ".join("%s %d" % (k, counts[k]) for k in kinds if counts[k])
            if line not in seen:  # a loop the compiler made twice (unrolled, or in two versions)
                seen.append(line)
                print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
