#!/usr/bin/env python3
"""bpnet-score, bpnet-predict and bpnet-plot beyond the file size limit
(ulimit -f): a write that fails as on a full disk, one line and status 1,
not the end of the program by SIGXFSZ; a file bpnet-plot writes whole is
not left half written, and one it would replace stays as it was.

    size_limit_test.py BPNET_SCORE BPNET_PREDICT BPNET_PLOT BPNET EXAMPLES_DIR
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile

score, predict, plot, bpnet = (os.path.abspath(p) for p in sys.argv[1:5])
examples = os.path.abspath(sys.argv[5])
failures = []
LIMIT = 16  # bytes: less than any of the outputs below


def limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


with tempfile.TemporaryDirectory() as work:
    xor = os.path.join(work, "xor")
    shutil.copytree(os.path.join(examples, "xor"), xor)
    subprocess.run([bpnet, "xor.run"], cwd=xor, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(os.path.join(xor, "old.svg"), "w") as f:
        f.write("an older picture\n")
    picture = ["--weights", "w1.txt", "--shape", "2", "2", "1"]

    # (program, arguments, the file named in the message: standard output
    # unless the output is a file of its own)
    cases = [
        (score, ["xor.run"], None),
        (predict, ["--inputs", "2", "--hidden", "2", "--outputs", "1", "w1.txt", "xor.pat"], None),
        (plot, ["err.txt"], None),
        (plot, ["-o", "new.svg", "err.txt"], "new.svg"),
        (plot, ["-o", "old.svg", "err.txt"], "old.svg"),
        (plot, picture, None),
        (plot, picture + ["-o", "new.svg"], "new.svg"),
    ]
    for program, args, output in cases:
        name = os.path.basename(program)
        before = sorted(os.listdir(xor))
        with open(os.path.join(work, "stdout"), "w") as stdout:
            done = subprocess.run([program] + args, cwd=xor, stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=subprocess.PIPE, preexec_fn=limited)
        said = "%s: can't write file %s\n" % (name, output or "(standard output)")
        label = "%s %s beyond a limit of %d bytes" % (name, " ".join(args), LIMIT)
        if (done.returncode, done.stderr.decode()) != (1, said):
            failures.append("%s: status %d, %r" % (label, done.returncode, done.stderr))
        if sorted(os.listdir(xor)) != before:
            failures.append("%s: left %s" % (label, sorted(set(os.listdir(xor)) - set(before))))
    with open(os.path.join(xor, "old.svg")) as f:
        if f.read() != "an older picture\n":
            failures.append("bpnet-plot -o old.svg beyond the limit changed the old file")

for failure in failures:
    print("FAIL: " + failure)
if failures:
    sys.exit(1)
print("all %d writes beyond the file size limit failed as on a full disk" % len(cases))
