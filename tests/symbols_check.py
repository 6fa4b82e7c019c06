#!/usr/bin/env python3
"""The symbols the library's objects define, as nm lists them.

    symbols_check.py NM archive LIBBPNET.A
            Every global symbol the archive defines is in namespace bpnet (the
            public calls and the program's internals below it) or is the
            standard library's: a program that defines its own Fail, Network,
            progname or ScanReal links against it and keeps its own.

Exit status 0 when the check holds, 1 with the offending symbols listed.
"""
import re
import subprocess
import sys

# A mangled name: _Z, then what it names (a guard variable, a virtual
# table, type information, thread-local init, a local entity of a function,
# ...), then the nested name whose first part is the namespace.
SPECIAL = re.compile(r"^_Z(?:T[VTIShW]|GV|GR|Th_?n?\d+_|Tv_?n?\d+_n?\d+_|Z)*")
NESTED = re.compile(r"^(?:N[rVK]*[RO]?)?")
# The standard library's names: std's abbreviations (St, Sa, Sb, Ss, Si,
# So, Sd) and the implementation's own namespaces.
# The header-only number parser the reader uses has its own namespace too.
STANDARD = re.compile(r"^(?:S[tabsiod]|9__gnu_cxx|10__cxxabiv1|10fast_float)")
# Names the compiler makes of another symbol's name: its reference, in an
# object that throws or catches, to the personality routine or the type
# information of what it catches, and AddressSanitizer's indicator of a
# global variable.
DERIVED = ("DW.ref.", "__odr_asan.")
PERSONALITY = "__gxx_personality_v0"


SYMBOL_LINE = re.compile(r"^(.+) [A-Za-z] [0-9a-fA-F]+(?: [0-9a-fA-F]+)?$")


def Defined(nm, path):
    """{name: readable name} of every global symbol the file defines."""
    listings = []
    for demangle in ([], ["-C"]):
        run = subprocess.run([nm, "-P", "-g", "--defined-only"] + demangle + [path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        if run.returncode != 0:
            sys.exit("symbols_check.py: %s %s failed: %s" % (nm, path, run.stderr.strip()))
        # "name type value [size]" (a readable name may have spaces); an
        # archive member's header is "lib.a[x.o]:".
        listings.append([m.group(1) for m in map(SYMBOL_LINE.match, run.stdout.splitlines())
                         if m])
    return dict(zip(*listings))


def InOwnNamespace(name):
    for prefix in DERIVED:
        if name.startswith(prefix):
            name = name[len(prefix):]
            if name == PERSONALITY:
                return True
    if not name.startswith("_Z"):
        return False
    rest = name[SPECIAL.match(name).end():]
    rest = rest[NESTED.match(rest).end():]
    return rest.startswith("5bpnet") or bool(STANDARD.match(rest))


def CheckArchive(nm, archive):
    symbols = Defined(nm, archive)
    outside = sorted(name for name in symbols if not InOwnNamespace(name))
    if outside:
        print("%s defines %d global symbols outside namespace bpnet:" % (archive, len(outside)))
        for name in outside:
            print("  %s" % symbols[name])
        return 1
    print("%s: every global symbol is in namespace bpnet or the standard library's" % archive)
    return 0


def main(argv):
    if len(argv) == 4 and argv[2] == "archive":
        return CheckArchive(argv[1], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
