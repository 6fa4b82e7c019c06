#!/usr/bin/env python3
"""bpnet's double-dash options end to end: each one's rule, its refusals,
its interplay with the threshold and the E and Escape keys, and the
classic bytes wherever the options leave the classic rules in force.

    options_test.py BPNET XOR_DIR

XOR_DIR holds xor.pat and w0.txt (examples/xor)."""
import os
import subprocess
import sys
import tempfile

BPNET = os.path.abspath(sys.argv[1])
XOR = os.path.abspath(sys.argv[2])
os.environ["BPNET_ARGV0"] = "bpnet"  # the name, also under a cross build's emulator
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def record(iterations=1000, counts=None, patterns="xor.pat", weights="w0.txt", runs=1):
    counts = counts or "4 %d 2 2 1" % iterations
    return "%d\nres err %s %s w1 %s 0.5 0.9\n" % (runs, patterns, weights, counts)


def run(args, run_file=None, keys=b"", files=None):
    """bpnet in a fresh folder holding the XOR files (and `files`, name:
    bytes); returns (status, stderr, {name: bytes} of the folder after)."""
    with tempfile.TemporaryDirectory() as work:
        for name in ("xor.pat", "w0.txt"):
            with open(os.path.join(XOR, name), "rb") as f, open(os.path.join(work, name), "wb") as g:
                g.write(f.read())
        for name, data in (files or {}).items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        with open(os.path.join(work, "run"), "w") as f:
            f.write(run_file or record())
        # The keys from a file, so that each iteration's byte is there when
        # it looks (a pipe may still be filling).
        with tempfile.TemporaryFile() as stdin:
            stdin.write(keys)
            stdin.seek(0)
            done = subprocess.run(["bpnet", *args, "run"] if "run" not in args else ["bpnet", *args],
                                  executable=BPNET, cwd=work, stdin=stdin, capture_output=True)
        check(done.stdout == b"", "%s: standard output not empty" % args)
        after = {}
        for name in os.listdir(work):
            with open(os.path.join(work, name), "rb") as f:
                after[name] = f.read()
        return done.returncode, done.stderr.decode(), after


def final_line(stderr):
    """The console's last line, after the progress lines it was written over."""
    return stderr.replace("\r", "\n").split("\n")[-2] + "\n"


def log_closing(files):
    return files["err"].decode().split("\n")[-2]


def outputs(files):
    return [float(line.split()[1]) for line in files["res"].decode().splitlines()]


XOR_TARGETS = [0, 1, 1, 0]


def all_within(values, margin):
    return all(abs(t - o) < margin for t, o in zip(XOR_TARGETS, values))


# Refused settings: one line, status 1, before any file is written.
REFUSED = [
    (["--stop-margin=0"], 'bpnet: --stop-margin must be a number greater than 0, not "0"'),
    (["--stop-margin=-0.4"], 'bpnet: --stop-margin must be a number greater than 0, not "-0.4"'),
    (["--stop-margin=0.4x"], 'bpnet: --stop-margin must be a number greater than 0, not "0.4x"'),
    (["--stop-margin=+INF"], 'bpnet: --stop-margin must be a number greater than 0, not "+INF"'),
    (["--stop-margin"], 'bpnet: --stop-margin must be a number greater than 0, not ""'),
    (["--check=0"], 'bpnet: --check must be a whole number from 1 to 2147483647, not "0"'),
    (["--check=1.5"], 'bpnet: --check must be a whole number from 1 to 2147483647, not "1.5"'),
    (["--check=2147483648"],
     'bpnet: --check must be a whole number from 1 to 2147483647, not "2147483648"'),
    (["--update=online"], 'bpnet: --update must be batch or pattern, not "online"'),
    (["--order=shuffle"], 'bpnet: --order must be fixed or shuffle:SEED (SEED a whole number '
                          'from 0 to 4294967295), not "shuffle"'),
    (["--update=pattern", "--order=shuffle:4294967296"],
     'bpnet: --order must be fixed or shuffle:SEED (SEED a whole number from 0 to 4294967295), '
     'not "shuffle:4294967296"'),
    (["--wide-counts=1"], "bpnet: --wide-counts takes no value"),
    (["--order=shuffle:3"], "bpnet: --order=shuffle needs --update=pattern"),
    (["--check=x", "--update=y"], 'bpnet: --check must be a whole number from 1 to 2147483647, '
                                  'not "x"'),
]
for args, message in REFUSED:
    status, stderr, files = run(args)
    check((status, stderr) == (1, message + "\n"), "%s: status %d, %r" % (args, status, stderr))
    check(sorted(files) == ["run", "w0.txt", "xor.pat"], "%s: wrote %s" % (args, sorted(files)))

# Without a run file name the usage text comes first, as for -e0.
done = subprocess.run(["bpnet", "--check=0"], executable=BPNET, capture_output=True, text=True)
check(done.returncode == 1 and done.stderr.startswith("Usage:  bpnet {-en -df} runfilename\n"),
      "no run file name: %r" % done.stderr)

# The classic bytes: options that name the classic rules, options after the
# run file name, unknown double-dash words, and wide counts of small values.
classic = run([])
check(classic[0] == 0 and final_line(classic[1]) == "Iteration   400/1000   Error 0.003716\n",
      "classic run: %r" % classic[1][-80:])
for args in (["--update=batch", "--order=fixed", "--check=100"], ["run", "--check=0"],
             ["--stop-margins=0.4", "--Check=1", "--", "-x"], ["--wide-counts"]):
    same = run(args)
    check(same == classic, "%s: not the classic bytes" % args)

# --check: the rules are tested on its interval; the progress line and the
# log keep the report interval. The threshold is first met at 343.
everyone = run(["-e1", "-d0"])[2]["err"].decode().split("\n\n")[0].splitlines()
first_below = next(int(line.split()[0]) for line in everyone if float(line.split()[1]) < 0.04)
status, stderr, files = run(["--check=1"])
check(final_line(stderr) == "Iteration   %d/1000   Error %s\n" % (first_below, everyone[first_below].split()[1]),
      "--check=1: %r" % final_line(stderr))
check(stderr.count("\r") == 4 and files["err"].decode().split("\n")[:-3][-1].startswith("300  "),
      "--check=1: progress or log lines beyond the report interval: %r" % stderr)
check(run(["-d0", "--check=1"]) == run(["-d0"]), "-d0 --check=1 is not -d0's run")

# The margin rule: the first checked iteration with every output within the
# margin, said on the final line and the log's closing line; from outside,
# the outputs of that iteration (a run one longer, without the rule) are all
# within, those of the one before are not.
status, stderr, files = run(["-d0", "--stop-margin=0.4", "--check=1"])
q = int(log_closing(files).split()[0])
check(final_line(stderr) == "Iteration   %d/1000   Error 0.118692  margin 0.4\n" % q,
      "margin: final line %r" % final_line(stderr))
check(log_closing(files) == "%d  0.118692  margin 0.4" % q, "margin: log %r" % log_closing(files))
check(all_within(outputs(run(["-d0"], run_file=record(q + 1))[2]), 0.4) and
      not all_within(outputs(run(["-d0"], run_file=record(q))[2]), 0.4),
      "margin: iteration %d is not the first with every output within 0.4" % q)
_, stderr, files = run(["-d0", "--stop-margin=0.4"])
check(log_closing(files) == "400  0.003716  margin 0.4", "margin on the report interval: %r" % log_closing(files))
# Both rules at once: the threshold's classic lines.
_, stderr, files = run(["-d1", "--stop-margin=2"])
check(final_line(stderr) == "Iteration     0/1000   Error 0.252748\n" and
      log_closing(files) == "0  0.252748", "threshold and margin together: %r" % final_line(stderr))

# Keys: E asks for a test of the rules off the check interval; Escape ends
# the training before the test, so its lines stay the classic ones.
_, stderr, files = run(["-d0", "--stop-margin=0.4", "--check=1000"], keys=b"\0" * 340 + b"E")
check(final_line(stderr) == "Iteration   340/1000   Error 0.051868  margin 0.4\n",
      "E with the margin: %r" % final_line(stderr))
_, stderr, files = run(["--check=1000"], keys=b"\0" * 350 + b"E")
check(final_line(stderr) == "Iteration   350/1000   Error 0.021325\n", "E with the threshold: %r" % final_line(stderr))
_, stderr, files = run(["-d0", "--stop-margin=0.4", "--check=1"], keys=b"\0" * q + b"\x1b")
check(final_line(stderr).startswith("Iteration   %d/1000   Error " % q) and "margin" not in stderr and
      "margin" not in files["err"].decode(), "Escape with the margin: %r" % final_line(stderr))

# Per-pattern updates of one pattern are batch updates, byte for byte.
one = {"one.pat": b"1 0 1 7\n"}
counts = "1 300 2 2 1"
check(run(["-e7", "-d0", "--update=pattern"], run_file=record(counts=counts, patterns="one.pat"), files=one) ==
      run(["-e7", "-d0"], run_file=record(counts=counts, patterns="one.pat"), files=one),
      "one pattern: per-pattern training is not the batch training")

# Wide counts: 16-bit values read whole, the report interval too; the
# classic reading wraps them.
long_run = record(counts="4 40000 2 2 1")
_, stderr, _ = run(["-d0"], run_file=long_run)
check(final_line(stderr) == "Iteration     0/-25536  Error 0.500000\n", "classic 40000: %r" % final_line(stderr))
_, stderr, files = run(["--wide-counts", "-d0", "-e65536"], run_file=long_run)
check(final_line(stderr) == "Iteration 40000/40000  Error 0.000006\n" and
      files["err"].decode() == "0  0.252748\n\n40000  0.000006\n", "wide 40000: %r" % final_line(stderr))
check(run(["-e65536"], run_file=long_run)[:2] == (1, "bpnet: report interval must not be 0\n"),
      "classic -e65536 is not 0")
many = {"many.pat": b"0.5 1 0\n" * 40000, "w11.txt": b"0.1 0.2 0.3 0.4"}
_, stderr, _ = run(["-d0"], run_file=record(counts="40000 2 1 1 1", patterns="many.pat", weights="w11.txt"),
                   files=many)
check(stderr == "Sorry! Not enough memory for nodes\n", "classic 40000 patterns: %r" % stderr)
status, stderr, files = run(["--wide-counts", "-d0"], files=many,
                            run_file=record(counts="40000 2 1 1 1", patterns="many.pat", weights="w11.txt"))
check(status == 0 and files["res"].decode().count("\n") == 40000, "wide 40000 patterns: %r" % stderr[-200:])
wide_layer = {"wide.pat": b"1 " * 32767 + b"1 0\n", "wide0.txt": b"0.001 " * 32768 + b"0.5 0.5"}
wide_record = record(counts="1 2 32767 1 1", patterns="wide.pat", weights="wide0.txt")
check(run([], run_file=wide_record, files=wide_layer)[1] == "Sorry! Not enough memory for nodes\n",
      "classic 32767 inputs: their weight row's 32768 columns do not wrap")
status, stderr, files = run(["--wide-counts"], run_file=wide_record, files=wide_layer)
check(status == 0 and len(files["w1"].split()) == 32770, "wide 32767 inputs: %r" % stderr[-200:])

for f in failures:
    print("FAIL", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
