#!/usr/bin/env python3
"""Checks that no two files of SRC/ call each other in a circle: the files'
uses of each other, as their objects in the layers' archives show them (nm),
run one way, so that each file can be read and tested with only the files
below it.

    check_calls.py NM ARCHIVE...

An object file may stand in for an archive: it is one file of its own (so
the parts of a companion program are checked from their objects).

A file uses another when its object refers to a symbol the other's object
defines (a function or a variable; the inline code both compile, defined
weak in each, is neither's).

Exit status 0 when no circle is found, 1 with each circle listed.
"""
import collections
import os
import re
import subprocess
import sys

MEMBER_LINE = re.compile(r"^.*\[(.+)\]:$")
# The object of a source file: name.cpp.o (name.cpp.obj on Windows).
OBJECT = re.compile(r"^(.+?)\.cpp\.o(?:bj)?$")
STRONG = set("TDBRG")


def Symbols(nm, archives):
    """({symbol: file that defines it}, {file: symbols it refers to})."""
    defined = {}
    used = collections.defaultdict(set)
    for archive in archives:
        run = subprocess.run([nm, "-P", archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        if run.returncode != 0:
            sys.exit("check_calls.py: %s %s failed: %s" % (nm, archive, run.stderr.strip()))
        # A lone object has no member headers: it is its own file.
        lone = OBJECT.match(os.path.basename(archive))
        member = lone.group(1) if lone else None
        for line in run.stdout.splitlines():
            header = MEMBER_LINE.match(line)
            if header:
                name = OBJECT.match(header.group(1))
                member = name.group(1) if name else header.group(1)
                continue
            fields = line.split()
            if member is None or len(fields) < 2:
                continue
            if fields[1] == "U":
                used[member].add(fields[0])
            elif fields[1] in STRONG:
                defined[fields[0]] = member
    return defined, used


def Circles(uses):
    """The strongly connected sets of more than one file (Tarjan's)."""
    index, low, stack, on, circles = {}, {}, [], set(), []

    def Visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(uses.get(v, ())):
            if w not in index:
                Visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                circles.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(uses):
        if v not in index:
            Visit(v)
    return circles


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    defined, used = Symbols(argv[1], argv[2:])
    uses = collections.defaultdict(dict)  # file -> {file it uses: one symbol it uses there}
    for user, symbols in used.items():
        for symbol in sorted(symbols):
            home = defined.get(symbol)
            if home is not None and home != user:
                uses[user].setdefault(home, symbol)
    circles = Circles(uses)
    for group in circles:
        print("files that use each other in a circle: %s" % ", ".join(group))
        for user in group:
            for home in group:
                if home in uses[user]:
                    print("  %s uses %s (%s)" % (user, home, uses[user][home]))
    if not circles:
        print("calls: no two files use each other in a circle (%d files)" % len(uses))
    return 1 if circles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
