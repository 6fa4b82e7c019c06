#!/usr/bin/env python3
"""bpnet-patterns: the Iris example's pattern files come back byte for byte
from a CSV file of the same flowers; scaling, numeric classes, --as-is
targets, dropped columns and a tab-separated file give the patterns worked
out here, each number read back by bpnet as the CSV's single-precision
value; bad arguments and files get one line and the documented status, and
leave no file behind.

    patterns_test.py BPNET_PATTERNS BPNET VERSION EXAMPLES
"""
import os
import struct
import subprocess
import sys
import tempfile

PATTERNS, BPNET = (os.path.abspath(p) for p in sys.argv[1:3])
VERSION = sys.argv[3]
EXAMPLES = os.path.abspath(sys.argv[4])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, PATTERNS, *args], capture_output=True, text=True,
                          input=stdin, cwd=cwd)


def single(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def write(name, text):
    with open(name, "w", newline="") as f:
        f.write(text)


with tempfile.TemporaryDirectory() as work:
    os.chdir(work)

    # The 150 flowers in their rows, with their kinds' names and row numbers:
    # the example's two files again, every third row the test file's.
    kinds = ["setosa", "versicolor", "virginica"]
    rows = {}
    for part in ("train", "test"):
        for line in open(os.path.join(EXAMPLES, "iris", f"iris-{part}.pat")):
            v = line.split()
            rows[int(v[7])] = v[:4] + [kinds[v[4:7].index("1")]]
    write("iris.csv", "sepal length,sepal width,petal length,petal width,species,row\n" +
          "".join(",".join(rows[r] + [str(r)]) + "\n" for r in sorted(rows)))
    result = run("--target", "species", "--id", "row", "--test-every", "3", "--test-output",
                 "test.pat", "iris.csv", "-o", "train.pat")
    check(result.returncode == 0 and result.stdout == "" and result.stderr ==
          "train.pat: 100 patterns of 4 inputs and 3 outputs\n"
          "test.pat: 50 patterns of 4 inputs and 3 outputs\n"
          "outputs 1 to 3 for the classes of species: setosa, versicolor, virginica\n", f"iris: {result}")
    for part in ("train", "test"):
        check(open(f"{part}.pat").read() == open(os.path.join(EXAMPLES, "iris", f"iris-{part}.pat")).read(),
              f"iris: {part}.pat differs from the example's")

    # One of each: said in the singular.
    write("one.csv", "a,t\n0.5,1\n")
    result = run("--as-is", "one.csv", "-o", "one.pat")
    check(result.returncode == 0 and result.stderr == "one.pat: 1 pattern of 1 input and 1 output\n",
          f"one row: {result}")

    # The manual page's example, on the same file (scaled already, from 0 to
    # 1 in each column, so scaling again changes nothing), says what the page
    # shows.
    os.mkdir("page")
    write("page/iris.csv", "sepal length,sepal width,petal length,petal width,species\n" +
          "".join(",".join(rows[r]) + "\n" for r in sorted(rows)))
    result = run("--scale", "--target", "species", "--test-every", "3", "--test-output",
                 "iris-test.pat", "iris.csv", "-o", "iris-train.pat", cwd="page")
    page = open(os.path.join(EXAMPLES, "..", "docs", "man", "bpnet-patterns.1")).read()
    check(result.returncode == 0 and "bpnet-patterns --scale --target species --test-every 3 \\e\n"
          "    --test-output iris-test.pat iris.csv -o iris-train.pat\n.Ed\nwhich says\n.Bd -literal "
          "-offset indent\n" + result.stderr + ".Ed" in page, f"the manual page's example: {result}")
    check(open("page/iris-train.pat").read() == open("train.pat").read() and
          open("page/iris-test.pat").read() == open("test.pat").read(), "scaling changed scaled values")

    # The README's commands, on a file of a few rows.
    readme = open(os.path.join(EXAMPLES, "..", "README.md")).read().replace("\n  ", " ")
    write("data.csv", "a,b,c\n1,5,no\n2,6,yes\n3,8,no\n4,9,yes\n")
    for command in ("--scale data.csv -o data.pat", "--scale data.csv -o data.pat --test-every 3 --test-output test.pat"):
        check(f"`bpnet-patterns {command.split(' --test')[0]}" in readme and
              ("--test" not in command or "`--test-every 3 --test-output test.pat`" in readme),
              f"the README lacks bpnet-patterns {command}")
        result = run(*command.split())
        check(result.returncode == 0, f"bpnet-patterns {command}: {result}")
    check(open("data.pat").read() == "0 0 1 0 1\n0.33333334 0.25 0 1 2\n1 1 0 1 4\n" and
          open("test.pat").read() == "0.6666667 0.75 1 0 3\n", "the README's commands: " +
          open("data.pat").read() + open("test.pat").read())

    # Scaling, numeric classes in numeric order, a dropped column, row numbers.
    write("small.csv", "x,skip,y,class\n2,a,10,10\n4,b,10,9\n3,c,10,10.0\n")
    result = run("--scale", "--drop", "skip", "small.csv", "-o", "small.pat")
    check(result.returncode == 0 and open("small.pat").read() == "0 0 0 1 1\n1 0 1 0 2\n0.5 0 0 1 3\n",
          f"scaled: {result} {open('small.pat').read() if os.path.exists('small.pat') else ''}")
    check("the same value in every row, written as 0: y" in result.stderr and
          "classes of class: 9, 10" in result.stderr, f"scaled: {result.stderr}")

    # No header, tabs, quoted fields, --as-is targets, identifiers from a
    # column; values that six digits don't hold come back as the CSV's
    # single-precision values.
    awkward = ["123456.789", "0.1", "16777217", "-0", "1e-40", "3.4e38", "-2.5e-5"]
    write("plain.tsv", "".join(f"\"{v}\"\t0.25\t{k + 7}\n" for k, v in enumerate(awkward)))
    result = run("--as-is", "--target", "2", "--id", "3", "--delimiter", "tab", "-o", "plain.pat",
                 "--", "plain.tsv")
    if check(result.returncode == 0, f"as-is: {result}"):
        lines = [line.split() for line in open("plain.pat")]
        check([line[1:] for line in lines] == [["0.25", str(k + 7)] for k in range(len(awkward))],
              f"as-is: targets and identifiers {lines}")
        check([single(float(line[0])) for line in lines] == [single(float(v)) for v in awkward],
              f"as-is: inputs {[line[0] for line in lines]} against {awkward}")
        # bpnet reads them so: a 1-1-1 network of weight 1 and bias 0 tests
        # each input's value; its results hold the same outputs as for the
        # CSV's text, written by hand.
        write("raw.pat", "".join(f"{v} 0.25 {k + 7}\n" for k, v in enumerate(awkward)))
        write("w.txt", "1 0 1 0\n")
        write("both.run", "2\nr1 e1 plain.pat w.txt w1 7 1 1 1 1 0.5 0\nr2 e2 raw.pat w.txt w2 7 1 1 1 1 0.5 0\n")
        subprocess.run([BPNET, "both.run"], capture_output=True)
        check(os.path.exists("r1") and open("r1").read() == open("r2").read(),
              "bpnet's results differ between the written numbers and the CSV's")
    result = run("--no-header", "-o", "stdin.pat", "-", stdin="1,2,a\n3,4,b\n")
    check(result.returncode == 0 and open("stdin.pat").read() == "1 2 1 0 1\n3 4 0 1 2\n",
          f"standard input: {result}")

    # Standard output as "-"; a file through a symbolic link replaced, the
    # link kept; a new file with the umask's mode, an old one with its own.
    result = run("--drop", "skip", "small.csv", "-o", "-")
    check(result.returncode == 0 and result.stdout == "2 10 0 1 1\n4 10 1 0 2\n3 10 0 1 3\n", f"-o -: {result}")
    os.symlink("target.pat", "link.pat")
    result = run("small.csv", "--drop", "2", "-o", "link.pat")
    check(result.returncode == 0 and os.path.islink("link.pat") and
          open("target.pat").read().startswith("2 10 0 1 1\n"), f"through a link: {result}")
    umask = os.umask(0o022)
    os.umask(umask)
    check(os.stat("target.pat").st_mode & 0o777 == 0o666 & ~umask, "a new file's mode")
    os.chmod("target.pat", 0o600)
    run("small.csv", "--drop", "2", "-o", "link.pat")
    check(os.stat("target.pat").st_mode & 0o777 == 0o600, "a replaced file's mode")

    # Refusals: the status, the message, and no file written.
    write("ragged.csv", "1,2,a\n3,b\n")
    write("text.csv", "a,b,c\n1,x,p\n2,3,q\n")
    write("one.csv", "1,2,a\n3,4,a\n")
    write("empty.csv", "\n\n")
    write("few.csv", "1,2,a\n3,4,b\n")
    for status, message, args in [
        (2, "no CSV file named", ["-o", "x.pat"]),
        (2, "the pattern file to write is wanted: -o FILE", ["iris.csv"]),
        (2, "unknown option '--seed'", ["--seed", "3", "iris.csv", "-o", "x.pat"]),
        (2, "option --target needs a value", ["iris.csv", "-o", "x.pat", "--target"]),
        (2, "option --scale takes no value", ["--scale=1", "iris.csv", "-o", "x.pat"]),
        (2, "--test-every must be a whole number from 2 to 2147483647, not '1'",
         ["--test-every", "1", "--test-output", "y.pat", "iris.csv", "-o", "x.pat"]),
        (2, "--test-every needs --test-output FILE", ["--test-every", "3", "iris.csv", "-o", "x.pat"]),
        (2, "--test-output needs --test-every N", ["--test-output", "y.pat", "iris.csv", "-o", "x.pat"]),
        (2, "-o and --test-output name the same file",
         ["--test-every", "2", "--test-output", "x.pat", "iris.csv", "-o", "x.pat"]),
        (2, "--delimiter must be one character that is not part of a number, or tab, not '.'",
         ["--delimiter", ".", "iris.csv", "-o", "x.pat"]),
        (2, "--target kind: no such column of 6 (the columns: sepal length, sepal width, petal length, "
            "petal width, species, row)", ["--target", "kind", "iris.csv", "-o", "x.pat"]),
        (2, "--id and --target name the same column", ["--id", "5", "--target", "species", "iris.csv", "-o", "x.pat"]),
        (2, "can't open file none.csv", ["none.csv", "-o", "x.pat"]),
        (2, "ragged.csv:2: 2 fields, where the first row has 3", ["ragged.csv", "-o", "x.pat"]),
        (2, "text.csv:2: input b: 'x' is not a number", ["text.csv", "-o", "x.pat"]),
        (2, "iris.csv:2: --id species: 'setosa' is not a number", ["--id", "species", "--target", "row",
                                                                   "iris.csv", "-o", "x.pat"]),
        (2, "one.csv: the target column column 3 holds one class only (a)", ["one.csv", "-o", "x.pat"]),
        (2, "empty.csv: no rows", ["empty.csv", "-o", "x.pat"]),
        (2, "few.csv: no rows for y.pat (the file has too few)",
         ["--test-every", "3", "--test-output", "y.pat", "few.csv", "-o", "x.pat"]),
        (1, "can't write file iris.csv: it is the CSV file read", ["iris.csv", "-o", "iris.csv"]),
        (1, "can't write file nowhere/x.pat", ["--target", "species", "iris.csv", "-o", "nowhere/x.pat"]),
    ]:
        result = run(*args)
        check(result.returncode == status and result.stdout == "" and
              result.stderr == f"bpnet-patterns: {message}" + ("\n" if "(try" not in result.stderr else
                                                              " (try --help)\n"),
              f"{args}: status {result.returncode}, {result.stderr!r}, expected {message!r}")
    left = sorted(f for f in os.listdir(".") if f in ("x.pat", "y.pat") or f.startswith(".bpnet-patterns"))
    check(left == [], f"refusals left files: {left}")

    for args, text in ((["--version"], f"bpnet-patterns {VERSION}\n"), (["--help"], None)):
        result = run(*args)
        check(result.returncode == 0 and result.stderr == "" and
              (result.stdout == text if text else result.stdout.startswith("Usage: bpnet-patterns")),
              f"{args}: {result}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("bpnet-patterns: the iris files again, every number as bpnet holds it, refusals as documented")
sys.exit(1 if failures else 0)
