#!/usr/bin/env python3
"""bpnet-score: the right answers of each run, by both rules (one-of-n and
0/1 targets), from results files that bpnet wrote and from made-up ones; one
line and the documented status for files that can't be scored.

    score_test.py BPNET_SCORE BPNET EXAMPLES_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

score, bpnet = (os.path.abspath(p) for p in sys.argv[1:3])
examples = os.path.abspath(sys.argv[3])
failures = []


def run(program, args, cwd):
    p = subprocess.run([os.path.basename(program)] + args, executable=program, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(name, got, expected):
    if got != expected:
        failures.append("%s:\n  got      %r\n  expected %r" % (name, got, expected))


with tempfile.TemporaryDirectory() as work:
    # The Iris example as bpnet trains and tests it: one-of-n targets.
    iris = os.path.join(work, "iris")
    shutil.copytree(os.path.join(examples, "iris"), iris)
    run(bpnet, ["-e10", "iris.run"], iris)
    check("iris", run(score, ["iris.run"], iris),
          (0, "run 1, train.res: 97 of 100 patterns right (97.0%)\n"
              "run 2, test.res: 47 of 50 patterns right (94.0%)\n", ""))
    check("iris, run 2 only", run(score, ["iris.run", "2"], iris)[:2],
          (0, "run 2, test.res: 47 of 50 patterns right (94.0%)\n"))

    # Made-up results: (name, pattern file, results file, inputs-hidden-outputs, expected).
    cases = [
        ("0/1 targets, one output: each on its side of 0.5",
         "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n",
         "0    0.400000  1\n1    0.600000  2\n2    0.500000  3\n3    0.700000  4\n", "2 2 1",
         (0, "run 1, r: 2 of 4 patterns right (50.0%)\n", "")),
        ("0/1 targets, two outputs, not one-of-n: every output counts",
         "0 1 1 1\n1 0 0 2\n",
         "0    0.900000 0.900000  1\n1    0.100000 0.900000  2\n", "1 2 2",
         (0, "run 1, r: 1 of 2 patterns right (50.0%)\n", "")),
        ("one-of-n: the largest output",
         "0 1 1 0 0 1\n1 0 0 0 1 2\n",
         "0    0.400000 0.300000 0.100000  1\n1    0.200000 0.300000 0.250000  2\n", "2 2 3",
         (0, "run 1, r: 1 of 2 patterns right (50.0%)\n", "")),
        ("targets other than 0 and 1",
         "0 0 0.5 1\n", "0    0.500000  1\n", "2 2 1",
         (0, "run 1, r: not scored: the targets in p are not all 0 or 1\n", "")),
        ("a results line that doesn't fit",
         "0 0 0 1\n0 1 1 2\n", "0    0.400000  1\n7    0.600000  2\n", "2 2 1",
         (1, "", "bpnet-score: r line 2 is not a results line of 1 outputs for the 2 patterns of p\n")),
    ]
    for number, (name, patterns, results, sizes, expected) in enumerate(cases):
        folder = os.path.join(work, "case%d" % number)
        os.mkdir(folder)
        for file, text in (("p", patterns), ("r", results),
                           ("t.run", "1\nr e p w0 w1 %d 100 %s 0.5 0.9\n" % (patterns.count("\n"), sizes))):
            with open(os.path.join(folder, file), "w") as f:
                f.write(text)
        check(name, run(score, ["t.run"], folder), expected)

    # A run file of 32-bit counts, as bpnet --wide-counts reads it: 40000
    # patterns (16 bits would read -25536), all but the last target 1.
    wide = os.path.join(work, "wide")
    os.mkdir(wide)
    for file, text in (("many.pat", "0.5 1 0\n" * 39999 + "0.5 0 0\n"), ("w0.txt", "0.1 0.2 0.3 0.4"),
                       ("runs", "1\nres.txt err.txt many.pat w0.txt w1.txt 40000 1 1 1 1 0.5 0.9\n")):
        with open(os.path.join(wide, file), "w") as f:
            f.write(text)
    run(bpnet, ["--wide-counts", "runs"], wide)
    check("wide counts", run(score, ["--wide-counts", "runs"], wide),
          (0, "run 1, res.txt: 39999 of 40000 patterns right (100.0%)\n", ""))

    # Files that can't be read: one line each.
    check("no results yet", run(score, ["iris.run"], os.path.join(examples, "iris")),
          (1, "", "bpnet-score: can't open file train.res (has bpnet made run 1?)\n"
                  "bpnet-score: can't open file test.res (has bpnet made run 2?)\n"))
    check("no run file", run(score, ["none.run"], work), (2, "", "bpnet-score: can't open file none.run\n"))
    check("a run that isn't there", run(score, ["iris.run", "3"], iris),
          (2, "", "bpnet-score: iris.run has 2 runs, not 3 (try --help)\n"))

for f in failures:
    print("FAIL " + f)
print("bpnet-score: %s" % ("ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
