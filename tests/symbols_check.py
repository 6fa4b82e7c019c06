#!/usr/bin/env python3
"""Checks the symbols the library's archive defines, as nm lists them.

    symbols_check.py NM LIBBPNET.A

- Every global symbol is in namespace bpnet (the public calls and the
  program's internals below them) or is the standard library's: a program
  that defines its own Fail, Network, progname or ScanReal links against the
  archive and keeps its own.
- No symbol, weak or strong, is defined in the objects of two vector levels
  (a kernel copy's object, chains_avx2.cpp.o, is of its level; the objects
  compiled with the build's own flags, the baseline copies among them, are
  of one level of their own, since the same flags make the same code): the
  linker keeps one copy of a name, and another level's copy would run
  instructions the level in use may not have.

Exit status 0 when both hold, 1 with the offending symbols listed.
"""
import collections
import re
import subprocess
import sys

# A mangled name: _Z, then what it names (a guard variable, a virtual
# table, type information, thread-local init, a local entity of a function,
# ...), then the nested name whose first part is the namespace.
SPECIAL = re.compile(r"^_Z(?:T[VTIShW]|GV|GR|Th_?n?\d+_|Tv_?n?\d+_n?\d+_|Z)*")
NESTED = re.compile(r"^(?:N[rVK]*[RO]?)?")
# The standard library's names: std's abbreviations (St, Sa, Sb, Ss, Si,
# So, Sd) and the implementation's own namespaces. The header-only number
# parser the reader uses has its own namespace too.
STANDARD = re.compile(r"^(?:S[tabsiod]|9__gnu_cxx|10__cxxabiv1|10fast_float)")
# Names the compiler makes of another symbol's name: its reference, in an
# object that throws or catches, to the personality routine or the type
# information of what it catches, and AddressSanitizer's indicator of a
# global variable.
DERIVED = ("DW.ref.", "__odr_asan.")
PERSONALITY = "__gxx_personality_v0"
# Functions the compiler itself adds where it needs them, the same in every
# object (clang's call of std::terminate from a cleanup that throws).
COMPILER_HELPERS = {"__clang_call_terminate"}
# The standard's placement new and delete, which a build without inlining
# defines where it uses them.
PLACEMENT = re.compile(r"^_Z(?:nw|na|dl|da)")

# "name type value [size]" (a readable name may have spaces); an archive
# member's header is "lib.a[x.o]:".
SYMBOL_LINE = re.compile(r"^(.+) [A-Za-z] [0-9a-fA-F]+(?: [0-9a-fA-F]+)?$")
MEMBER_LINE = re.compile(r"^.*\[(.+)\]:$")
# The level of a kernel copy's object, from its source file's name; a
# baseline copy is compiled with the build's own flags.
LEVEL_OBJECT = re.compile(r"_(sse2|avx2|avx512|neon)\.cpp\.o(?:bj)?$")


def Defined(nm, path):
    """(member, name, readable name) of every global symbol the archive defines."""
    listings = []
    for demangle in ([], ["-C"]):
        run = subprocess.run([nm, "-P", "-g", "--defined-only"] + demangle + [path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        if run.returncode != 0:
            sys.exit("symbols_check.py: %s %s failed: %s" % (nm, path, run.stderr.strip()))
        symbols = []
        member = path
        for line in run.stdout.splitlines():
            header = MEMBER_LINE.match(line)
            symbol = SYMBOL_LINE.match(line)
            if header:
                member = header.group(1)
            elif symbol:
                symbols.append((member, symbol.group(1)))
        listings.append(symbols)
    return [(member, name, readable)
            for (member, name), (_, readable) in zip(listings[0], listings[1])]


def InOwnNamespace(name):
    for prefix in DERIVED:
        if name.startswith(prefix):
            name = name[len(prefix):]
            if name == PERSONALITY:
                return True
    if name in COMPILER_HELPERS:
        return True
    if not name.startswith("_Z"):
        return False
    if PLACEMENT.match(name):
        return True
    rest = name[SPECIAL.match(name).end():]
    rest = rest[NESTED.match(rest).end():]
    return rest.startswith("5bpnet") or bool(STANDARD.match(rest))


def LevelOf(member):
    level = LEVEL_OBJECT.search(member)
    return level.group(1) if level else "the build's own flags"


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    nm, archive = argv[1], argv[2]
    symbols = Defined(nm, archive)
    failed = False

    outside = sorted({readable for _, name, readable in symbols if not InOwnNamespace(name)})
    if outside:
        failed = True
        print("%s defines %d global symbols outside namespace bpnet:" % (archive, len(outside)))
        for readable in outside:
            print("  %s" % readable)

    levels = collections.defaultdict(set)
    members = collections.defaultdict(set)
    readables = {}
    for member, name, readable in symbols:
        if name.startswith(DERIVED):
            continue  # the compiler's data, the same in every object
        levels[name].add(LevelOf(member))
        members[name].add(member)
        readables[name] = readable
    shared = sorted(name for name in levels if len(levels[name]) > 1)
    if shared:
        failed = True
        print("%s: %d symbols are defined in the objects of more than one level:"
              % (archive, len(shared)))
        for name in shared:
            print("  %s in %s" % (readables[name], ", ".join(sorted(members[name]))))

    if not failed:
        print("%s: every global symbol is in namespace bpnet or the standard library's, "
              "and each level's objects define their own" % archive)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
