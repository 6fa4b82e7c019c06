#!/usr/bin/env python3
"""--help and --version of bpnet, bpnet-init, bpnet-plot, bpnet-check and bpnet-score: text on standard
output, nothing on standard error, status 0. For bpnet these two exact words (and
--cpus) are read only where they stand as options before the run file name; every
other unknown option stays ignored, so without a run file name bpnet still
prints its usage text with status 1.

    help_version_test.py VERSION BPNET BPNET_INIT BPNET_PLOT BPNET_CHECK BPNET_SCORE MAN_DIR

The manual pages, which show the version line as an example, must show this one.
"""
import os
import subprocess
import sys
import tempfile

version = sys.argv[1]
bpnet, bpnet_init, bpnet_plot, bpnet_check, bpnet_score = (os.path.abspath(p) for p in sys.argv[2:7])
man_dir = sys.argv[7]
PROGRAMS = ((bpnet, "bpnet"), (bpnet_init, "bpnet-init"), (bpnet_plot, "bpnet-plot"),
            (bpnet_check, "bpnet-check"), (bpnet_score, "bpnet-score"))
USAGE = ("Usage:  bpnet {-en -df} runfilename\n"
         "   -en   =>  report error every n iterations\n"
         "   -df   =>  done if sum squared error < f\n")
failures = []


def run(program, args, cwd, stdout=subprocess.PIPE):
    return subprocess.run([os.path.basename(program)] + args, executable=program, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)


def check(name, got, expected):
    if got != expected:
        failures.append("%s: got %r, expected %r" % (name, got, expected))


with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "one.run"), "w") as f:
        f.write("0\n")  # no runs: status 0, nothing said

    # Each program's version line.
    for program, name in PROGRAMS:
        p = run(program, ["--version"], work)
        check(name + " --version", (p.returncode, p.stdout.decode(), p.stderr.decode()),
              (0, "%s %s\n" % (name, version), ""))
        p = run(program, ["--help"], work)
        check(name + " --help status and stderr", (p.returncode, p.stderr.decode()), (0, ""))
        if b"--version" not in p.stdout:
            failures.append(name + " --help does not list --version")
        with open(os.path.join(man_dir, name + ".1")) as page:
            if "%s %s" % (name, version) not in page.read():
                failures.append("%s.1 does not show the version line %s %s" % (name, name, version))

    # What bpnet's help must tell beyond the usage text.
    help_text = run(bpnet, ["--help"], work).stdout.decode()
    for needed in ("-en", "(default 100", "-df", "(default 0.04)",
                   "results errorlog patterns weights weightsout",
                   "nPatterns nIterations nInput nHidden nOutput eta alpha",
                   "Escape", "BPNET_THREADS", "export BPNET_THREADS=$SLURM_CPUS_PER_TASK",
                   "man bpnet", "share/doc/bpnet/examples"):
        if needed not in help_text:
            failures.append("bpnet --help lacks %r" % needed)

    # bpnet's command line: (arguments, status, stdout begins with, stderr).
    cases = [
        (["--help"], 0, "Usage:  bpnet {-en -df} runfilename\nTrains", ""),
        (["-e10", "--help", "one.run"], 0, "Usage:", ""),
        (["-e0", "--version"], 0, "bpnet " + version, ""),  # before the interval is checked
        (["--version", "--help"], 0, "bpnet " + version + "\n", ""),  # the first one counts
        (["one.run", "--help"], 0, "", ""),  # after the run file name: not read
        (["nothere.run", "--version"], 1, "", "bpnet: can't open file nothere.run\n"),
        # Not those exact words: ignored as before, so no run file name.
        (["-h"], 1, "", USAGE),
        (["-help"], 1, "", USAGE),
        (["--HELP"], 1, "", USAGE),
        (["--help=all"], 1, "", USAGE),
        (["--versions"], 1, "", USAGE),
        (["--cpus=2"], 1, "", USAGE),
        (["-V"], 1, "", USAGE),
        (["-x", "one.run"], 0, "", ""),
    ]
    for args, status, out_start, err in cases:
        p = run(bpnet, args, work)
        out = p.stdout.decode()
        check("bpnet %s" % " ".join(args), (p.returncode, out[:len(out_start)], p.stderr.decode()),
              (status, out_start, err))
        if status == 1 or out_start == "":
            check("bpnet %s: standard output" % " ".join(args), out, "")

    # --cpus: the CPUs of the process's CPU set (one here), as a line of its own.
    if hasattr(os, "sched_setaffinity"):
        p = subprocess.run(["bpnet", "--cpus"], executable=bpnet, capture_output=True,
                           preexec_fn=lambda: os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]}))
        check("bpnet --cpus on one CPU", (p.returncode, p.stdout, p.stderr), (0, b"1\n", b""))

    # Standard output that can't be written: status 1 and one line.
    if os.path.exists("/dev/full"):
        for program, name in PROGRAMS:
            with open("/dev/full", "w") as full:
                p = run(program, ["--help"], work, stdout=full)
            check(name + " --help > /dev/full", (p.returncode, p.stderr.decode()),
                  (1, "%s: can't write file (standard output)\n" % name))

for f in failures:
    print("FAIL " + f)
print("help and version: %s" % ("ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
