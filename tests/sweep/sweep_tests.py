#!/usr/bin/env python3
"""End-to-end tests of bpnet-sweep, one case per ctest test:

    sweep_tests.py CASE BUILD_DIR [VERSION]

BUILD_DIR holds bpnet, bpnet-init, bpnet-plot and the copy of bpnet-sweep.
Cases: local, resume, failing, errors, slurm, examples, parts, hostile,
scripts. Exit status 77 means skipped.
"""

import csv
import fcntl
import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SMALL = os.path.join(HERE, "small.sweep")
EXPECTED = os.path.join(HERE, "expected")
SKIP = 77


class TestFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise TestFailed(message)


def environment():
    env = dict(os.environ)
    for name in ("BPNET", "BPNET_INIT", "BPNET_PLOT", "BPNET_THREADS", "BPNET_SWEEP_GRACE"):
        env.pop(name, None)
    return env


def sweep(build, *args, status=0, **options):
    """Runs bpnet-sweep; returns (stdout, stderr); checks the exit status."""
    done = subprocess.run([os.path.join(build, "bpnet-sweep")] + list(args),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", env=options.pop("env", environment()), **options)
    if status is not None and done.returncode != status:
        raise TestFailed("bpnet-sweep %s: status %d, not %d\n%s%s" % (
            " ".join(args), done.returncode, status, done.stdout, done.stderr))
    return done.stdout, done.stderr


def same_file(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        return f.read() == g.read()


def check_summary(folder, what):
    for name in ("summary.csv", "summary.md"):
        check(same_file(os.path.join(folder, name), os.path.join(EXPECTED, name)),
              "%s: %s differs from tests/sweep/expected/%s" % (what, name, name))


def point_files(folder):
    """Every file under folder/points, relative name -> bytes."""
    files = {}
    root = os.path.join(folder, "points")
    for path, _, names in os.walk(root):
        for name in names:
            full = os.path.join(path, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, root)] = f.read()
    return files


def check_same_points(a, b, what):
    fa, fb = point_files(a), point_files(b)
    check(sorted(fa) == sorted(fb), "%s: the point folders hold different files: %s"
          % (what, sorted(set(fa) ^ set(fb))))
    for name in fa:
        check(fa[name] == fb[name], "%s: points/%s differs" % (what, name))


def plan(build, work, name, sweep_file=SMALL):
    folder = os.path.join(work, name)
    sweep(build, "plan", sweep_file, "-o", folder)
    return folder


def statuses(folder):
    found = {}
    root = os.path.join(folder, "points")
    for point in sorted(os.listdir(root)):
        path = os.path.join(root, point, "status")
        if os.path.exists(path):
            with open(path) as f:
                found[point] = (f.read(), os.stat(path).st_mtime_ns)
    return found


# ---------------------------------------------------------------------------

def case_local(build, work, version):
    """plan -> run -> summary, byte for byte; the per-point step gives the
    same files as run; a point folder copied elsewhere reruns with bpnet."""
    out, _ = sweep(build, "--version")
    # (The build passes the project's version once project() sets one.)
    check(out == "bpnet-sweep %s\n" % version if version else
          re.match(r"^bpnet-sweep \d+\.\d+\.\d+\n$", out), "--version printed %r" % out)
    page = open(os.path.join(SOURCE, "docs", "man", "bpnet-sweep.1")).read()
    check(out.rstrip("\n") in page, "bpnet-sweep.1 does not show the version line %r" % out)
    out, _ = sweep(build, "--help")
    check(out.startswith("Usage: bpnet-sweep plan"), "--help printed %r" % out[:80])
    # Output that can't be written, held in the buffer to the end: one line
    # and status 1 (it was status 0 for the help, or the interpreter's two
    # lines and status 120).
    buffered = {k: v for k, v in environment().items() if k != "PYTHONUNBUFFERED"}
    with open("/dev/full", "w") as full:
        done = subprocess.run([os.path.join(build, "bpnet-sweep"), "--help"],
                              stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE,
                              text=True, env=buffered)
    check((done.returncode, done.stderr) ==
          (1, "bpnet-sweep: can't write the output: No space left on device\n"),
          "--help to a full disk: status %d, said %r" % (done.returncode, done.stderr))

    folder = plan(build, work, "local")
    check(same_file(os.path.join(folder, "points.csv"), os.path.join(EXPECTED, "points.csv")),
          "points.csv differs from tests/sweep/expected/points.csv")
    _, err = sweep(build, "run", folder, "-j", "3")
    check(re.search(r"6/6 points done, 0 failed, \d+:\d\d elapsed$", err.rstrip()),
          "run's last progress line: %r" % err)
    out, err = sweep(build, "summary", folder)
    check_summary(folder, "run -j 3")
    check(out == open(os.path.join(folder, "summary.md")).read(), "summary printed another text")
    check(err == "", "summary said %r" % err)
    svg = open(os.path.join(folder, "curves.svg")).read()
    check(svg.count('class="curve"') == 3 and "hidden 2, seeds 1..3" in svg,
          "curves.svg does not hold combination 1's three curves")

    # A finished sweep runs nothing again.
    _, err = sweep(build, "run", folder)
    check("6 of 6 points already done; running the other 0" in err, "second run: %r" % err)

    # The per-point step, one command per point, as another scheduler runs it.
    stepped = plan(build, work, "stepped")
    for n in range(1, 7):
        sweep(build, "point", stepped, str(n), env=dict(environment(), BPNET_THREADS="2"))
    check_same_points(folder, stepped, "point steps against run")

    # A point folder reruns anywhere with the bpnet command in its `command` file.
    copy = os.path.join(work, "copy")
    shutil.copytree(os.path.join(folder, "points", "0004"), copy)
    command = open(os.path.join(copy, "command")).read().split()
    check(command[0] == "bpnet", "command file: %r" % command)
    results = ["w1.txt", "train.err", "train.res", "w2.txt", "test.err", "test.res"]
    for name in results:
        os.unlink(os.path.join(copy, name))
    subprocess.run([os.path.join(build, "bpnet")] + command[1:], cwd=copy, check=True,
                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in results:
        check(same_file(os.path.join(copy, name), os.path.join(folder, "points", "0004", name)),
              "the copied point's %s differs" % name)


def slow_bpnet(build, work):
    """bpnet behind half a second's wait, so that a sweep can be killed while
    its points run."""
    path = os.path.join(work, "slow-bpnet")
    with open(path, "w") as f:
        f.write("#!/bin/bash\nsleep 0.5\nexec -a bpnet %s \"$@\"\n" % os.path.join(build, "bpnet"))
    os.chmod(path, 0o755)
    return path


# The grace period the signal tests give the sweep's programs to end after a
# signal (the sweep's own default is 1 s), and a wait that outlasts it.
GRACE = "0.1"
OUTLASTS_GRACE = 0.2


def start_run(build, folder, bpnet):
    # (A point a process: the kills below come between points.)
    return subprocess.Popen([os.path.join(build, "bpnet-sweep"), "--bpnet", bpnet, "run", folder,
                             "-j", "2", "--points-per-process", "1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(environment(), BPNET_SWEEP_GRACE=GRACE))


def wait_for_done(folder, count, process):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done = [p for p, (text, _) in statuses(folder).items() if text == "done\n"]
        if len(done) >= count:
            return
        check(process.poll() is None, "the sweep ended before %d points were done" % count)
        time.sleep(0.02)
    raise TestFailed("no %d points done in 60 s" % count)


def case_resume(build, work, version):
    """Killed mid-way (SIGKILL, bpnet left running; then SIGTERM), a sweep
    goes on with the points not done and leaves the others alone."""
    slow = slow_bpnet(build, work)
    folder = plan(build, work, "resume")

    running = start_run(build, folder, slow)
    wait_for_done(folder, 2, running)
    running.kill()
    running.wait()
    before = {p: s for p, s in statuses(folder).items() if s[0] == "done\n"}
    check(0 < len(before) < 6, "%d points done when the sweep was killed" % len(before))

    # SIGTERM: the sweep ends its bpnet runs and stops with status 143.
    running = start_run(build, folder, slow)
    wait_for_done(folder, len(before) + 1, running)
    running.send_signal(signal.SIGTERM)
    _, err = running.communicate(timeout=60)
    check(running.returncode == 143, "after SIGTERM: status %d" % running.returncode)
    check(re.search(r"bpnet-sweep: interrupted \(SIGTERM\): points? [0-9, ]+ stopped, not done; "
                    r"\d of 6 points done; run it again to go on\n$", err), "after SIGTERM: %r" % err)
    after_term = statuses(folder)
    time.sleep(OUTLASTS_GRACE)
    check(statuses(folder) == after_term, "a point finished after the sweep had ended")
    for point, state in before.items():
        check(after_term[point] == state, "point %s was run again" % point)

    done = {p: s for p, s in after_term.items() if s[0] == "done\n"}
    _, err = sweep(build, "run", folder)
    check("%d of 6 points already done; running the other %d" % (len(done), 6 - len(done)) in err,
          "the resumed run said %r" % err)
    final = statuses(folder)
    for point, state in done.items():
        check(final[point] == state, "point %s was run again" % point)
    sweep(build, "summary", folder)
    check_summary(folder, "the resumed sweep")


def case_failing(build, work, version):
    """A point whose bpnet fails is reported with bpnet's message and status;
    a point whose patterns shrank after the plan fails before bpnet runs;
    the other points are done; once the files are back, only those points
    are made."""
    folder = plan(build, work, "failing")
    pattern = os.path.join(folder, "points", "0002", "train.pat")
    os.rename(pattern, pattern + ".away")
    os.unlink(os.path.join(folder, "points", "0002", "inputs"))  # as a plan that kept no record
    shrunk = os.path.join(folder, "points", "0005", "train.pat")
    whole = open(shrunk, "rb").read()
    with open(shrunk, "wb") as f:
        f.write(whole[:len(whole) // 2])
    _, err = sweep(build, "run", folder, "-j", "2", status=1)
    check("bpnet-sweep: point 0002 failed: bpnet: can't open file train.pat (status 1)\n" in err,
          "run said %r" % err)
    check("bpnet-sweep: point 0005 failed: train.pat changed since the plan (%d bytes, not %d)\n"
          % (len(whole) // 2, len(whole)) in err, "run said %r" % err)
    # (The time: a slow machine or an emulator may take more than a second.)
    check(re.search(r"4/6 points done, 2 failed, \d+:\d\d elapsed$", err.rstrip()),
          "run said %r" % err)
    state = statuses(folder)
    check(state["0002"][0] == "failed: bpnet: can't open file train.pat (status 1)\n",
          "point 0002's status: %r" % state["0002"][0])
    check(not os.path.exists(os.path.join(folder, "points", "0005", "train.err")),
          "point 0005 was run on its shrunk patterns")
    check(sum(s == "done\n" for s, _ in state.values()) == 4, "not all other points are done")
    out, err = sweep(build, "summary", folder)
    check(err == "bpnet-sweep: 2 of 6 points are not done (2 failed)\n", "summary said %r" % err)
    rows = open(os.path.join(folder, "summary.csv")).read().split("\n")
    check(rows[2] == "0002,2,2,0.05,0.9,0.5,300,0.05,10,failed,,,,,,,,,", "row 2: %r" % rows[2])
    check("| 1 | 2 | 2 |" in out and "| 2 | 4 | 2 |" in out,
          "combinations 1 and 2 do not count 2 runs each:\n" + out)

    # The job array holds only the points not done; options after -- go to
    # #SBATCH lines, -c among them sets the CPUs per task.
    out, _ = sweep(build, "slurm", folder, "%3", "--points-per-task", "1", "--", "-p", "short",
                   "-c", "2", "--exclusive")
    check(out.endswith("sweep.sbatch: 2 tasks (array 2,5%3)\n"), "slurm said %r" % out)
    script = open(os.path.join(folder, "sweep.sbatch")).read().split("\n")
    want = ["#SBATCH --array=2,5%3", "#SBATCH --cpus-per-task=2", "#SBATCH -p short",
            "#SBATCH --exclusive", 'export BPNET_THREADS="${SLURM_CPUS_PER_TASK:-2}"']
    check(all(line in script for line in want), "sweep.sbatch:\n" + "\n".join(script))
    check(script[-2].endswith(' point --bpnet %s %s "$SLURM_ARRAY_TASK_ID"'
                              % (os.path.join(build, "bpnet"), os.path.abspath(folder))),
          "sweep.sbatch's task: %r" % script[-2])

    os.rename(pattern + ".away", pattern)
    with open(shrunk, "wb") as f:
        f.write(whole)
    for n in ("2", "5"):
        sweep(build, "point", folder, n, status=0)
    sweep(build, "summary", folder)
    check_summary(folder, "after the failed points were made")

    # Points marked done whose files were damaged since: each is that point's
    # failure, with the file and what is wrong; the others' summary is written.
    points = os.path.join(folder, "points")
    os.unlink(os.path.join(points, "0002", "test.res"))
    for name, file, change in [("0003", "train.err", lambda b: b[:len(b) // 2]),
                               ("0004", "train.res", lambda b: b.replace(b" 0.", b" x.", 1)),
                               ("0006", "point.run", lambda b: b"")]:
        path = os.path.join(points, name, file)
        data = open(path, "rb").read()
        with open(path, "wb") as f:
            f.write(change(data))
    # A FIFO in place of a file: refused at once, not waited on for ever.
    os.unlink(os.path.join(points, "0005", "train.res"))
    os.mkfifo(os.path.join(points, "0005", "train.res"))
    for name in ("summary.csv", "summary.md"):
        os.unlink(os.path.join(folder, name))
    out, err = sweep(build, "summary", folder, status=1)
    lines = err.split("\n")
    damaged = "bpnet-sweep: point %s is marked done, but its files are damaged: %s"
    for want in [damaged % ("0002", "No such file or directory (%s)"
                            % os.path.join(points, "0002", "test.res")),
                 damaged % ("0003", "train.err: not finished (no closing line)"),
                 damaged % ("0004", "train.res: could not convert string to float: 'x."),
                 damaged % ("0005", "not a regular file (%s)"
                            % os.path.join(points, "0005", "train.res")),
                 damaged % ("0006", "point.run: not a run file of one or two runs"),
                 "bpnet-sweep: 5 of 6 points are not done (5 failed)"]:
        check(any(line.startswith(want) and line.endswith(("; counted as failed", "failed)"))
                  for line in lines), "summary said %r, not %r" % (err, want))
    expected = open(os.path.join(EXPECTED, "summary.csv")).read().split("\n")
    rows = open(os.path.join(folder, "summary.csv")).read().split("\n")
    for number, (row, want) in enumerate(zip(rows, expected)):
        if number in (2, 3, 4, 5, 6):
            want = ",".join(want.split(",")[:9] + ["failed"] + [""] * 9)
        check(row == want, "summary.csv row %d: %r, not %r" % (number, row, want))
    check(len(rows) == len(expected), "summary.csv: %d rows" % len(rows))
    check("6 points, 1 done, 5 failed" in out and out == open(os.path.join(folder, "summary.md")).read(),
          "summary.md of the damaged sweep:\n" + out)


# (sweep file text, expected message); the file is s.sweep in the work folder.
GOOD = ["train = xor.pat", "inputs = 2", "outputs = 1", "hidden = 2", "iterations = 100"]


def with_line(number, text):
    lines = list(GOOD)
    lines.insert(number - 1, text)
    return "\n".join(lines) + "\n"


ERRORS = [
    (with_line(2, "inputs 2"), "s.sweep:2: expected 'key = value', not 'inputs 2'"),
    (with_line(3, "rat = 0.5"), "s.sweep:3: unknown key 'rat' (known: train, test, inputs, "
     "outputs, fan_in, copy_patterns, wide_counts, hidden, rate, momentum, range, iterations, "
     "threshold, report, stop_margin, check, update, order, seed)"),
    (with_line(6, "hidden = 3"), "s.sweep:6: hidden is already given on line 4"),
    (with_line(6, "rate = 0.5x"), "s.sweep:6: rate must be a number, not '0.5x'"),
    (with_line(6, "seed = 1, 5..1"), "s.sweep:6: range 5..1 ends below its start"),
    (with_line(6, "seed = 1,,2"), "s.sweep:6: seed has an empty item in its list"),
    (with_line(6, "seed = -1"), "s.sweep:6: seed must be from 0 to 18446744073709551615, not -1"),
    (with_line(6, "momentum = 0.9, 0.90"), "s.sweep:6: momentum lists 0.90 twice"),
    (with_line(6, "rate = 0.1..0.5 step 0"),
     "s.sweep:6: a range's step must be a number above 0, not '0'"),
    (with_line(6, "range = 0"), "s.sweep:6: range must be above 0 and at most 3e38, not 0"),
    (with_line(6, "threshold = -0.01"), "s.sweep:6: threshold must not be negative, not -0.01"),
    (with_line(6, "report = 40000"), "s.sweep:6: report must be from 1 to 32767, not 40000"),
    (with_line(6, "wide_counts = yes\nreport = 40000\niterations = 2147483648").replace(
        "iterations = 100\n", ""),
     "s.sweep:7: iterations must be from 1 to 2147483647, not 2147483648"),
    (with_line(6, "stop_margin = 0"), "s.sweep:6: stop_margin must be above 0, not 0"),
    (with_line(6, "check = 0"), "s.sweep:6: check must be from 1 to 2147483647, not 0"),
    (with_line(6, "update = online"), "s.sweep:6: update must be batch or pattern, not 'online'"),
    (with_line(6, "update = pattern\norder = shuffle"),
     "s.sweep:7: order must be fixed or shuffle:SEED, not 'shuffle'"),
    (with_line(6, "order = shuffle:1"),
     "s.sweep:6: order = shuffle:SEED needs update = pattern for every point (bpnet shuffles "
     "per-pattern updates only)"),
    (with_line(6, "fan_in = maybe"), "s.sweep:6: fan_in must be yes or no, not 'maybe'"),
    (with_line(6, "test ="), "s.sweep:6: test has no value"),
    (with_line(6, "test = xor\0.pat"), "s.sweep:6: test holds a NUL byte, which no file name or "
     "number can"),
    (with_line(6, "test = missing.pat"), "s.sweep:6: can't read test patterns "
     "{work}/missing.pat: No such file or directory"),
    (with_line(1, "# three inputs\ninputs = 3").replace("inputs = 2\n", ""),
     "s.sweep:3: the 16 numbers of {work}/xor.pat are not a whole number of patterns of 5 "
     "(inputs 3, outputs 1, one identifier)"),
    ("\n".join(GOOD[:-1]) + "\n", "s.sweep: iterations is not given"),
    (with_line(1, "train = with blank.pat\ncopy_patterns = no").replace("train = xor.pat\n", ""),
     "s.sweep:1: {work}/with blank.pat can't be named in a run file (it holds white space); "
     "copy_patterns = yes copies it"),
]


def case_errors(build, work, version):
    """Each sweep-file error: its message with the line number, status 2,
    and no plan made."""
    for name in ("xor.pat", "with blank.pat"):
        shutil.copyfile(os.path.join(SOURCE, "examples", "xor", "xor.pat"),
                        os.path.join(work, name))
    failures = []
    for text, expected in ERRORS:
        with open(os.path.join(work, "s.sweep"), "w") as f:
            f.write(text)
        _, err = sweep(build, "plan", "s.sweep", "-o", "plan", status=2, cwd=work)
        want = "bpnet-sweep: %s\n" % expected.format(work=work)
        if err != want:
            failures.append("%r:\n  said   %r\n  wanted %r" % (text, err, want))
        if os.path.exists(os.path.join(work, "plan")):
            failures.append("%r: a plan folder was made" % text)
    check(not failures, "\n".join(failures))


# ---------------------------------------------------------------------------
# The pure parts, imported from the program itself.

def load_sweep(build):
    path = os.path.join(build, "bpnet-sweep")
    loader = importlib.machinery.SourceFileLoader("bpnet_sweep", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bpnet_sweep", loader))
    loader.exec_module(module)
    return module


def table(failures, module, name, rows, call=None):
    """Each row: (arguments, expected result or the Refusal's expected text).
    `call(function, *arguments)` when the function is not called as it is."""
    for arguments, expected in rows:
        try:
            function = getattr(module, name)
            got = call(function, *arguments) if call else function(*arguments)
        except Exception as error:  # a Refusal, or a fault the row shows
            got = ("refused: " + str(error)) if type(error).__name__ == "Refusal" else \
                "%s: %s" % (type(error).__name__, error)
            if isinstance(expected, str) and expected.startswith("refused: ") and \
                    got.startswith(expected):
                continue
        if got != expected:
            failures.append("%s%r: %r, not %r" % (name, arguments, got, expected))


def case_parts(build, work, version):
    """Range expansion (decimal steps, refusals instead of tracebacks), job
    array lists and chunks, ranks, right answers, sweep-file comments and
    the #SBATCH lines made of sbatch options."""
    m = load_sweep(build)
    failures = []
    table(failures, m, "expand_list", call=lambda f, key, text: f(key, text, "s:1"), rows=[
        (("seed", "1..5"), ["1", "2", "3", "4", "5"]),
        (("rate", "0.1..0.5 step 0.1"), ["0.1", "0.2", "0.3", "0.4", "0.5"]),
        (("rate", "0..1 step 0.3"), ["0", "0.3", "0.6", "0.9"]),
        (("hidden", "2..8 step 3, 16"), ["2", "5", "8", "16"]),
        (("momentum", "0, 0.9"), ["0", "0.9"]),
        (("seed", "1" * 5000), "refused: s:1: seed must be from 0 to 18446744073709551615, not 111"),
        (("seed", "1..9 step " + "9" * 5000), "refused: s:1: a range's step must be a whole number"),
        (("rate", "1e999999999"), "refused: s:1: rate must be a real bpnet can hold"),
        (("rate", "0..1 step 1e-999999999"), "refused: s:1: range 0..1 step 1e-999999999 has more"),
        (("rate", "1e-999999999..1"), "refused: s:1: rate must be a real bpnet can hold"),
        (("rate", "1e-45..1e-44 step 1e-45"), ["1e-45"] + ["%dE-45" % k for k in range(2, 10)] + ["1.0E-44"]),
        # An exponent beyond what a Decimal holds, and digits bpnet can't read.
        (("rate", "1e9999999999999999999999"), "refused: s:1: rate must be a real bpnet can hold"),
        (("momentum", "0..1 step 1e9999999999999999999999"),
         "refused: s:1: a range's step must be a number above 0"),
        (("report", "\u0661\u0660"), "refused: s:1: report must be a whole number"),
        (("threshold", "\u0660.\u0665"), "refused: s:1: threshold must be a number"),
        (("order", "shuffle:\u0661"), "refused: s:1: order must be fixed or shuffle:SEED"),
    ])
    # A token with no white space in it (a file of NUL bytes) ends the
    # numbers there, and is read a piece at a time.
    blank = os.path.join(work, "blank.pat")
    with open(blank, "wb") as f:
        f.write(b"1 2 3 ")
        f.truncate(1 << 24)
    tracemalloc.start()
    numbers = list(m.Numbers(blank))
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    if numbers != ["1", "2", "3"] or peak > 1 << 20:
        failures.append("Numbers of a file of NUL bytes: %r, %d bytes at most" % (numbers, peak))
    table(failures, m, "array_ranges", [
        (([1, 2, 3, 5, 7, 8],), "1-3,5,7-8"), (([4],), "4")])
    table(failures, m, "array_chunks", [
        (([1, 2, 3, 4, 5, 6], 4), [(0, [1, 2, 3]), (3, [4, 5, 6])]),
        (([2, 5], 1001), [(0, [2, 5])]),
        (([1000, 1001, 2003], 1001), [(999, [1000, 1001]), (2002, [2003])])])
    table(failures, m, "rank", [
        ((["10", "2", "33"], 0.5), "10"), (([], 0.5), ""),
        ((["4", "1", "3", "2"], 0.25), "1"), ((["4", "1", "3", "2"], 0.75), "3"),
        ((["0.038772", "0.025349"], 0.5), "0.025349")])
    table(failures, m, "count_right", [
        (([[0.9, 0.1], [0.2, 0.8]], [["1", "0"], ["1", "0"]]), (1, 2)),
        (([[0.6], [0.4]], [["1"], ["1"]]), (1, 2)),
        (([[0.6]], [["0.5"]]), None)])
    table(failures, m, "without_comment", [
        (("train = a#b.pat  # the patterns",), "train = a#b.pat "),
        (("# a note",), ""), (("seed = 1..3#no space",), "seed = 1..3#no space")])
    refused = "refused: the array is the sweep's points"
    table(failures, m, "sbatch_lines", [
        ((["-p", "short", "--exclusive"],), (["#SBATCH -p short", "#SBATCH --exclusive"], None)),
        ((["-pshort", "-Qv"],), (["#SBATCH -pshort", "#SBATCH -Qv"], None)),
        ((["-c", "2"],), ([], "2")), ((["-Qc2"],), (["#SBATCH -Q"], "2")),
        ((["--cpus-per-task=3"],), ([], "3")), ((["--cpus-per-t", "4"],), ([], "4")),
        ((["--comment=a b#c", "-J", 'say "hi" \\'],),
         (['#SBATCH "--comment=a b#c"', '#SBATCH -J "say \\"hi\\" \\\\"'], None)),
        ((["--comment", "-x"],), (["#SBATCH --comment -x"], None)),
        # The counts of cores and threads kept for the system take a value
        # (known by the beginnings only they have); a shorter spelling is
        # either of two options, and takes what follows only as a value.
        ((["--core-s", "-1", "--thread-s=2"],), (["#SBATCH --core-s -1", "#SBATCH --thread-s=2"],
                                                  None)),
        ((["--core-", "1"],), (["#SBATCH --core- 1"], None)),
        ((["--cor", "-1"],), (["#SBATCH --cor", "#SBATCH -1"], None)),
        ((["--thread", "2"],), (["#SBATCH --thread 2"], None)),
        ((["--thread-s"],), "refused: the sbatch option --thread-s needs a value"),
        ((["-a1-2"],), refused), ((["-a", "1-2"],), refused), ((["-Qa3"],), refused),
        ((["--array=1-2"],), refused), ((["--arr=1"],), refused), ((["--array", "1"],), refused),
        ((["--comment=x\nrm -rf ~"],), "refused: the sbatch option --comment=x?rm -rf ~ holds a "
         "line end"),
        ((["short"],), "refused: 'short' is no sbatch option"),
        ((["-p"],), "refused: the sbatch option -p needs a value")])
    table(failures, m, "slurm_file_name", call=lambda f, path: m.sbatch_quoted(
        "--output=" + f(path) + "/%A_%a.out"), rows=[
        (("/work/100% sure",), '"--output=/work/100%% sure/%A_%a.out"'),
        (("/plain",), "--output=/plain/%A_%a.out")])
    check(not failures, "\n".join(failures))


# ---------------------------------------------------------------------------
# Failures that must be a point's, not the sweep's; signals; the shared machine.

def processes_in(folder):
    """Processes whose working folder is `folder` or lies in it (bpnet runs
    in its point's folder, or many points' runs in the sweep's)."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid) if pid.isdigit() else ""
            if cwd == folder or cwd.startswith(folder + "/"):
                found.append(int(pid))
        except OSError:
            pass
    return found


def waiting_bpnet(build, work, seconds, deaf=False):
    """bpnet behind a wait, in the same process (so a signal to its group
    ends the wait); `deaf`: the wait ignores the signals that end a sweep."""
    path = os.path.join(work, "deaf-bpnet" if deaf else "waiting-bpnet")
    with open(path, "w") as f:
        f.write("#!/bin/bash\n[ \"$1\" = --cpus ] && exec %s --cpus\n%ssleep %s\n"
                "exec -a bpnet %s \"$@\"\n"
                % (os.path.join(build, "bpnet"), "trap '' TERM HUP INT\n" if deaf else "",
                   seconds, os.path.join(build, "bpnet")))
    os.chmod(path, 0o755)
    return path


def start(build, *args, **options):
    return subprocess.Popen([os.path.join(build, "bpnet-sweep")] + list(args),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=options.pop("stderr", subprocess.PIPE),
                            text=True, env=options.pop("env", environment()), **options)


def wait_until(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise TestFailed("no %s in %d s" % (what, seconds))


def signal_row(build, work, name, command, number, status, lock=None, deaf=False):
    """Sends the signal once the bpnet runs (or the wait for a lock) are under
    way; the sweep must end with `status` within a second or two, its bpnet
    runs with it (killed after the grace period where they don't end by the
    signal), and no point may be marked done that isn't."""
    folder = plan(build, work, name)
    slow = waiting_bpnet(build, work, 30, deaf)
    held = None
    if lock:
        held = os.open(os.path.join(folder, "points", lock, ".lock"), os.O_RDWR | os.O_CREAT)
        fcntl.flock(held, fcntl.LOCK_EX)
    # Its error stream in a file, so that the wait for the lock can be seen
    # while it goes on (a loaded machine starts the sweep late).
    said = tempfile.TemporaryFile("w+")
    running = start(build, "--bpnet", slow, *[a.format(folder=folder) for a in command],
                    stderr=said, env=dict(environment(), BPNET_SWEEP_GRACE=GRACE))
    if lock:
        def waiting():
            said.seek(0)
            return "is being run by another process" in said.read()
        wait_until(waiting, "word of the wait for the lock")
    else:
        wait_until(lambda: processes_in(folder), "bpnet run")
    sent = time.monotonic()
    running.send_signal(number)
    try:
        running.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        running.kill()
        running.communicate()
    took = time.monotonic() - sent
    said.seek(0)
    err = said.read()
    said.close()
    time.sleep(OUTLASTS_GRACE)
    left = processes_in(folder)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    if held is not None:
        os.close(held)
    problems = []
    if running.returncode != status:
        problems.append("status %d, not %d" % (running.returncode, status))
    if took > 2:
        problems.append("took %.1f s to end" % took)
    if left:
        problems.append("%d processes of its bpnet runs left running" % len(left))
    if any(text == "done\n" for text, _ in statuses(folder).values()):
        problems.append("a point is marked done")
    if lock and "point %s is being run by another process" % lock not in err:
        problems.append("the wait for the lock was not said: %r" % err)
    if not re.search(r"interrupted \((SIGINT|SIGTERM|SIGHUP)\): points? [0-9, ]+ stopped, not done",
                     err):
        problems.append("what was left is not said: %r" % err)
    return ["%s: %s" % (name, p) for p in problems]


def tampered(folder, change):
    path = os.path.join(folder, "points.csv")
    lines = open(path).read().split("\n")
    with open(path, "w") as f:
        f.write("\n".join(change(lines)))


def case_hostile(build, work, version):
    """Each class of fault the sweep must hold: no success that didn't
    happen, no traceback, signals that end the bpnet runs, the umask, the
    CPU count bpnet gives, temporaries of killed runs."""
    failures = []

    # A deleted point folder fails that point alone.
    folder = plan(build, work, "deleted")
    shutil.rmtree(os.path.join(folder, "points", "0003"))
    _, err = sweep(build, "run", folder, "-j", "2", status=1)
    if not (re.search(r"point 0003 failed: its folder .*/points/0003 is missing\n", err) and
            re.search(r"5/6 points done, 1 failed", err)):
        failures.append("deleted point folder: %r" % err)

    # A run file edited since the plan fails its point, and what it names as
    # outputs is not removed (here a file outside the sweep).
    edited = plan(build, work, "edited")
    outside = os.path.join(work, "outside.txt")
    with open(outside, "w") as f:
        f.write("not the sweep's\n")
    run_file = os.path.join(edited, "points", "0002", "point.run")
    with open(run_file) as f:
        text = f.read()
    with open(run_file, "w") as f:
        f.write(text.replace("train.res", outside))
    open(os.path.join(edited, "points", "0003", "inputs"), "w").close()  # an emptied record
    _, err = sweep(build, "run", edited, "-j", "2", status=1)
    if "point 0002 failed: point.run changed since the plan" not in err or \
            not os.path.exists(outside):
        failures.append("an edited run file: %r, %s" % (
            err, "the file it names is kept" if os.path.exists(outside) else "the file it names is gone"))
    if "point 0003 failed: its record of its inputs (inputs) is damaged" not in err:
        failures.append("an emptied record of a point's inputs: %r" % err)

    # A damaged points.csv: one line and status 2, never a traceback.
    rows = [
        ("a field more", lambda ls: [ls[0]] + [ls[1] + ",7"] + ls[2:]),
        ("a row gone", lambda ls: [ls[0]] + ls[2:]),
        ("a value that is no number", lambda ls: [ls[0], ls[1].replace(",10", ",10 -x")] + ls[2:]),
        ("a 5000-digit seed", lambda ls: [ls[0], "0001," + "9" * 5000 + ls[1][6:]] + ls[2:]),
        ("a report interval in digits bpnet can't read",
         lambda ls: [ls[0], ls[1][:-2] + "\u0661\u0660"] + ls[2:]),
        ("another header", lambda ls: ["point,seed"] + ls[1:]),
        ("no rows", lambda ls: ls[:1]),
        ("bytes that are not text", None),
    ]
    for name, change in rows:
        copy = os.path.join(work, "damaged")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(folder, copy)
        if name == "bytes that are not text":
            with open(os.path.join(copy, "points.csv"), "ab") as f:
                f.write(b"\xff\xfe,\x00\n")
        else:
            tampered(copy, change)
        for command in (["run", copy], ["summary", copy], ["point", copy, "1"]):
            done = subprocess.run([os.path.join(build, "bpnet-sweep")] + command,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=environment())
            if done.returncode != 2 or done.stderr.count("\n") != 1 or \
                    not done.stderr.startswith("bpnet-sweep: "):
                failures.append("points.csv with %s, %s: status %d, %r"
                                % (name, command[0], done.returncode, done.stderr[-300:]))

    # Bad sweep values and folders: one line, status 2.
    xor = os.path.join(SOURCE, "examples", "xor", "xor.pat")
    sweep_file = os.path.join(work, "sweep.txt")
    for name, text, args in [
            ("a 5000-digit seed", "seed = %s\n" % ("7" * 5000), ["-o", os.path.join(work, "s1")]),
            ("a range beyond a real", "rate = 0.1..1e999999999\n", ["-o", os.path.join(work, "s2")]),
            ("a folder with a line end", "", ["-o", os.path.join(work, "line\nend")])]:
        with open(sweep_file, "w") as f:
            f.write("train = %s\ninputs = 2\noutputs = 1\nhidden = 2\niterations = 10\n%s"
                    % (xor, text))
        done = subprocess.run([os.path.join(build, "bpnet-sweep"), "plan", sweep_file] + args,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=environment())
        if done.returncode != 2 or done.stderr.count("\n") != 1:
            failures.append("%s: status %d, %r" % (name, done.returncode, done.stderr[-300:]))

    # A trap that bpnet-check finds in a point (targets no output reaches)
    # fails the plan, with the finding, before any point runs.
    with open(os.path.join(work, "far.pat"), "w") as f:
        f.write("0 0 0 1\n0 1 2 2\n1 0 1 3\n1 1 0 4\n")
    with open(sweep_file, "w") as f:
        f.write("train = far.pat\ninputs = 2\noutputs = 1\nhidden = 2\niterations = 10\n")
    done = subprocess.run([os.path.join(build, "bpnet-sweep"), "plan", sweep_file, "-o",
                           os.path.join(work, "far")], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=environment())
    if done.returncode != 1 or not done.stderr.startswith(
            "bpnet-sweep: point 0001 can't be made: bpnet-check: point.run:2: run 1: train.pat "
            "line 2: target 1 of pattern 2 is 2, outside 0..1") or \
            os.path.exists(os.path.join(work, "far", "points.csv")):
        failures.append("a trap in a point: status %d, %r" % (done.returncode, done.stderr))

    # Planned into the current folder, with the sweep file there too.
    here = os.path.join(work, "here")
    os.mkdir(here)
    with open(os.path.join(here, "sweep.txt"), "w") as f:
        f.write("train = %s\ninputs = 2\noutputs = 1\nhidden = 2\niterations = 10\nseed = 1..2\n" % xor)
    done = subprocess.run([os.path.join(build, "bpnet-sweep"), "plan", "sweep.txt", "-o", "."],
                          cwd=here, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=environment())
    if done.returncode != 0 or not os.path.exists(os.path.join(here, "points.csv")):
        failures.append("-o .: status %d, %r" % (done.returncode, done.stderr))

    # A sweep folder, or a point's folder, that another user made (as in a
    # shared /tmp, with a link in it to a file of this user's): refused with
    # one line and status 2, nothing written through the link. As root, the
    # folders are given to the user nobody.
    if os.geteuid() == 0:
        import pwd
        nobody = pwd.getpwnam("nobody").pw_uid
        precious = os.path.join(work, "precious.txt")
        for name, owned in (("theirs", ""), ("their-point", "points/0001")):
            trap = os.path.join(work, name)
            point = os.path.join(trap, "points", "0001")
            os.makedirs(point)
            with open(precious, "w") as f:
                f.write("this user's\n")
            os.symlink(precious, os.path.join(point, "command"))
            os.chown(os.path.join(trap, owned), nobody, -1)
            done = subprocess.run([os.path.join(build, "bpnet-sweep"), "plan", SMALL, "-o", trap],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=environment())
            if done.returncode != 2 or done.stderr.count("\n") != 1 or \
                    "belongs to another user" not in done.stderr or \
                    open(precious).read() != "this user's\n":
                failures.append("a folder of another user's, %s: status %d, %r, the file it links "
                                "to holds %r" % (name, done.returncode, done.stderr,
                                                 open(precious).read()))

    # The umask holds for every file the sweep makes; temporaries that a
    # killed run left behind are removed by the next.
    def private():
        os.umask(0o077)
    masked = os.path.join(work, "masked")
    sweep(build, "plan", SMALL, "-o", masked, preexec_fn=private)
    point = os.path.join(masked, "points", "0002")
    for name in ("w1.txt.tmpAbC123", "status.tmpab_cd123"):
        open(os.path.join(point, name), "w").close()
    # A killed run's packed files in the sweep's folder, and those of a run
    # still going on (its console held), which stay.
    packed = [".packdead0000.console", ".packdead0000.run", ".packlive0000.console",
              ".packlive0000.run"]
    for name in packed:
        open(os.path.join(masked, name), "w").close()
    live = os.open(os.path.join(masked, ".packlive0000.console"), os.O_RDONLY)
    fcntl.flock(live, fcntl.LOCK_EX)
    sweep(build, "run", masked, preexec_fn=private)
    os.close(live)
    if sorted(n for n in os.listdir(masked) if n.startswith(".pack")) != packed[2:]:
        failures.append("packed files after a run: %s, not %s" % (
            sorted(n for n in os.listdir(masked) if n.startswith(".pack")), packed[2:]))
    for name in packed[2:]:
        os.unlink(os.path.join(masked, name))
    sweep(build, "slurm", masked, preexec_fn=private)
    sweep(build, "summary", masked, preexec_fn=private)
    opened = []
    for path, _, names in os.walk(masked):
        opened += [os.path.join(path, n) for n in names
                   if os.stat(os.path.join(path, n)).st_mode & 0o077]
    if opened:
        failures.append("umask 077: open to others: %s" % opened[:5])
    left = [n for n in os.listdir(point) if ".tmp" in n]
    if left:
        failures.append("temporaries of a killed run left: %s" % left)

    # The CPU count is bpnet's (here a bpnet that says 2): never more runs at
    # once. (A process a point: these small points would all share one.)
    log = os.path.join(work, "starts")
    two = os.path.join(work, "two-cpu-bpnet")
    with open(two, "w") as f:
        f.write("#!/bin/bash\n[ \"$1\" = --cpus ] && { echo 2; exit; }\n"
                "echo \"start $(date +%%s.%%N)\" >> %s\nsleep 0.3\n"
                "echo \"end $(date +%%s.%%N)\" >> %s\nexec -a bpnet %s \"$@\"\n"
                % (log, log, os.path.join(build, "bpnet")))
    os.chmod(two, 0o755)
    counted = plan(build, work, "counted")
    sweep(build, "--bpnet", two, "run", "--points-per-process", "1", counted)
    most = running = 0
    for line in sorted(open(log).read().split("\n")[:-1], key=lambda l: float(l.split()[1])):
        running += 1 if line.startswith("start") else -1
        most = max(most, running)
    if most != 2:
        failures.append("with 2 CPUs by bpnet's count, %d runs at once" % most)

    # Signals: SIGTERM to `point`, SIGHUP and SIGINT to `run`, SIGTERM to a run
    # that waits on another process's lock.
    failures += signal_row(build, work, "term-point", ["point", "{folder}", "1"], signal.SIGTERM, 143)
    failures += signal_row(build, work, "hup-run", ["run", "{folder}", "-j", "2"], signal.SIGHUP, 129)
    failures += signal_row(build, work, "int-run", ["run", "{folder}", "-j", "3"], signal.SIGINT, 130)
    failures += signal_row(build, work, "locked-run", ["run", "{folder}", "-j", "1"], signal.SIGTERM,
                           143, lock="0001")
    failures += signal_row(build, work, "deaf-run", ["run", "{folder}", "-j", "2"], signal.SIGTERM,
                           143, deaf=True)

    # A point that another process holds is waited for once the others are
    # done: it holds up no other point.
    folder = plan(build, work, "one-held")
    held = os.open(os.path.join(folder, "points", "0001", ".lock"), os.O_RDWR | os.O_CREAT)
    fcntl.flock(held, fcntl.LOCK_EX)
    running = start(build, "run", folder, "-j", "1")
    try:
        wait_until(lambda: sum(text == "done\n" for text, _ in statuses(folder).values()) == 5,
                   "run of the other five points while point 0001 is held", seconds=120)
    except TestFailed as error:
        failures.append(str(error))
    os.close(held)
    _, err = running.communicate(timeout=120)
    if running.returncode != 0 or "6/6 points done" not in err:
        failures.append("one point held: status %d, %r" % (running.returncode, err))
    check(not failures, "\n".join(failures))


# Folder names that a script or a Slurm file name could misread.
AWKWARD = "sweep 'one' \"two\" 100% #3 caf\udce9 $(touch INJECTED) `touch INJECTED`"


def case_scripts(build, work, version):
    """A sweep in a folder with every awkward character works with run, point
    and the job array script run by plain bash with the task variables set;
    no injected command runs; a folder or sbatch option with a line end, and
    the array in any spelling, are refused."""
    folder = plan(build, work, AWKWARD)
    sweep(build, "run", folder, "-j", "2")
    sweep(build, "summary", folder)
    check_summary(folder, "the awkward folder")
    # Patterns named where they are, by a path that is not UTF-8.
    latin = os.path.join(work, "caf\udce9")
    os.mkdir(latin)
    shutil.copyfile(os.path.join(SOURCE, "examples", "xor", "xor.pat"), os.path.join(latin, "xor.pat"))
    with open(os.path.join(latin, "s.sweep"), "w") as f:
        f.write("train = xor.pat\ncopy_patterns = no\ninputs = 2\noutputs = 1\nhidden = 2\n"
                "iterations = 20\nseed = 1..4\n")
    sweep(build, "plan", os.path.join(latin, "s.sweep"), "-o", os.path.join(latin, "plan"))
    sweep(build, "run", os.path.join(latin, "plan"), "-j", "2", "--points-per-process", "2")
    # A task a point, then tasks of three points and one (the four points not done).
    copy = plan(build, work, AWKWARD + " again")
    script = os.path.join(copy, "sweep.sbatch")
    for per_task, tasks in (("1", [1, 3]), ("3", [1, 2])):
        out, _ = sweep(build, "slurm", copy, "--points-per-task", per_task, "--",
                       "--comment=$(touch INJECTED) #", "-J", "a b'c")
        for task in tasks:
            done = subprocess.run(["bash", script], cwd=work, stdin=subprocess.DEVNULL,
                                  capture_output=True, env=dict(environment(),
                                                                SLURM_ARRAY_TASK_ID=str(task)))
            check(done.returncode == 0, "%s a task, task %d under bash: status %d, %r"
                  % (per_task, task, done.returncode, done.stderr[-300:]))
    sweep(build, "summary", copy)
    check_summary(copy, "the awkward folder's job array under bash")
    injected = [path for path, _, names in os.walk(work) for n in names if n == "INJECTED"]
    check(not injected and not os.path.exists(os.path.join(os.getcwd(), "INJECTED")),
          "an injected command ran: %s" % injected)
    for args, said in [
            (["--", "--comment=ok\ntouch INJECTED"], "holds a line end"),
            (["--", "-a1-2"], "the array is the sweep's points"),
            (["--", "--array=3"], "the array is the sweep's points"),
            (["--partition", "gpu"], "unrecognized arguments"),
    ]:
        _, err = sweep(build, "slurm", copy, *args, status=2)
        check(said in err and err.count("\n") == 1, "slurm %r: %r" % (args, err))


# ---------------------------------------------------------------------------
# A single-node Slurm cluster of the test's own.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, folder):
        self.folder = folder
        self.daemons = []
        self.conf = os.path.join(folder, "slurm.conf")
        self.env = dict(environment(), SLURM_CONF=self.conf)

    def start(self):
        """The cluster, tried again on other ports where a daemon found its
        port taken (the ports are free when chosen, but another process on a
        busy machine may take one before the daemon binds it)."""
        for attempt in range(3):
            try:
                return self.start_once()
            except TestFailed:
                if attempt == 2 or "Address already in use" not in self.logs():
                    raise
                self.stop()
                self.daemons = []
                for name in os.listdir(self.folder):
                    path = os.path.join(self.folder, name)
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def start_once(self):
        f = self.folder
        os.chmod(f, 0o755)  # munged wants its socket's folders open to all
        for sub in ("state", "spool"):
            os.mkdir(os.path.join(f, sub))
        key = os.path.join(f, "munge.key")
        with open(key, "wb") as out:
            out.write(os.urandom(1024))
        os.chmod(key, 0o400)
        socket_path = os.path.join(f, "munge.socket")
        self.launch("munged", ["munged", "--foreground", "--force", "--key-file=" + key,
                               "--socket=" + socket_path, "--pid-file=" + f + "/munged.pid",
                               "--log-file=" + f + "/munged.log",
                               "--seed-file=" + f + "/munged.seed"])
        self.wait_for(lambda: os.path.exists(socket_path), "munged's socket")
        host = socket.gethostname().split(".")[0]
        cpus = max(1, min(4, os.cpu_count() or 1))
        with open(self.conf, "w") as out:
            out.write("\n".join([
                "ClusterName=bpnettest",
                "SlurmctldHost=%s(127.0.0.1)" % host,
                "AuthType=auth/munge", "CredType=cred/munge",
                "AuthInfo=socket=%s" % socket_path,
                "SlurmUser=root", "SlurmdUser=root",
                "SlurmctldPort=%d" % free_port(), "SlurmdPort=%d" % free_port(),
                "StateSaveLocation=%s/state" % f, "SlurmdSpoolDir=%s/spool" % f,
                "SlurmctldPidFile=%s/slurmctld.pid" % f, "SlurmdPidFile=%s/slurmd.pid" % f,
                "SlurmctldLogFile=%s/slurmctld.log" % f, "SlurmdLogFile=%s/slurmd.log" % f,
                "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
                "JobAcctGatherType=jobacct_gather/none",
                "AccountingStorageType=accounting_storage/none", "JobCompType=jobcomp/none",
                "SchedulerType=sched/builtin", "SelectType=select/cons_tres",
                "SelectTypeParameters=CR_CPU", "SlurmdParameters=config_overrides",
                "ReturnToService=2", "MpiDefault=none", "SwitchType=switch/none",
                "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d State=UNKNOWN" % (host, cpus),
                "PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP" % host,
            ]) + "\n")
        self.launch("slurmctld", ["slurmctld", "-D", "-i", "-f", self.conf])
        self.launch("slurmd", ["slurmd", "-D", "-f", self.conf, "-N", host])

        def idle():
            done = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True,
                                  env=self.env)
            return done.returncode == 0 and done.stdout.strip() == "idle"
        self.wait_for(idle, "the node to be idle")

    def launch(self, name, command):
        log = open(os.path.join(self.folder, name + ".out"), "w")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, env=self.env)
        self.daemons.append((name, process))

    def wait_for(self, ready, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, process in self.daemons:
                if process.poll() is not None:
                    raise TestFailed("%s ended with status %d while waiting for %s:\n%s" % (
                        name, process.returncode, what, self.logs()))
            if ready():
                return
            time.sleep(0.2)
        raise TestFailed("no %s after %d s:\n%s" % (what, seconds, self.logs()))

    def logs(self):
        text = []
        for name in ("munged", "slurmctld", "slurmd"):
            path = os.path.join(self.folder, name + ".out")
            if os.path.exists(path):
                text.append("--- %s:\n%s" % (name, open(path).read()[-3000:]))
        return "\n".join(text)

    def stop(self):
        for name, process in reversed(self.daemons):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait()


def slurm_awkward_folder(build, work, cluster):
    """The job array of a folder with every awkward character, and sbatch
    options with blanks, quotes and a #: the task runs its points, the log
    lands in the folder's slurm/, no injected command runs."""
    folder = plan(build, work, AWKWARD)
    sweep(build, "slurm", folder, "--submit", "--wait", "--", "--time=10",
          "--comment=$(touch INJECTED) `touch INJECTED` #", "--job-name=a b'c", env=cluster.env)
    check(all(text == "done\n" for text, _ in statuses(folder).values()) and
          len(statuses(folder)) == 6, "the awkward folder's points: %s" % statuses(folder))
    # (The six small points are one task's, as a task worth scheduling.)
    logs = os.listdir(os.path.join(folder, "slurm"))
    check(len(logs) == 1 and all(re.match(r"^\d+_1\.out$", n) for n in logs),
          "the awkward folder's task logs: %s" % logs)
    injected = [path for path, _, names in os.walk(work) for n in names if n == "INJECTED"]
    check(not injected, "an injected command ran under Slurm: %s" % injected)


def slurm_wait_interrupted(build, work, cluster):
    """SIGTERM to `slurm --wait`: the jobs are cancelled, their bpnet runs
    end, no point is marked done, and what was left is said."""
    folder = plan(build, work, "cancelled")
    slow = waiting_bpnet(build, work, 60)
    running = start(build, "--bpnet", slow, "slurm", folder, "--submit", "--wait", env=cluster.env)
    wait_until(lambda: processes_in(folder), "a task's bpnet", 60)
    running.send_signal(signal.SIGTERM)
    _, err = running.communicate(timeout=30)
    check(running.returncode == 143, "slurm --wait after SIGTERM: status %d, %r"
          % (running.returncode, err))
    check(re.search(r"interrupted \(SIGTERM\): jobs \d+ cancelled; 0 of 6 points done", err),
          "slurm --wait after SIGTERM said %r" % err)
    wait_until(lambda: not processes_in(folder), "end of the cancelled tasks' bpnet runs", 30)
    check(not any(text == "done\n" for text, _ in statuses(folder).values()),
          "a cancelled point is marked done")


def case_slurm(build, work, version):
    """The sweep as a job array on a real single-node Slurm: the same point
    files and the same summary as the local run."""
    if os.geteuid() != 0:
        print("skipped: the Slurm test starts slurmctld, slurmd and munged as root")
        return SKIP
    missing = [p for p in ("munged", "slurmctld", "slurmd", "sbatch", "sinfo")
               if not shutil.which(p)]
    if missing:
        print("skipped: not installed: %s (Debian: slurmctld slurmd slurm-client munge)"
              % " ".join(missing))
        return SKIP
    cluster = Cluster(os.path.join(work, "cluster"))
    os.mkdir(cluster.folder)
    try:
        cluster.start()
        folder = plan(build, work, "slurm")
        # Two job arrays, as on a cluster whose arrays hold fewer tasks than
        # the sweep has points: points 1-3 as tasks 1-3, points 4-6 as tasks 1-3
        # of the second. (An array in sbatch's environment, which would take
        # the place of the scripts' own, is not handed on.)
        out, _ = sweep(build, "slurm", folder, "--limit", "2", "--max-array-size", "4",
                       "--points-per-task", "1", "--submit", "--wait", "--", "--time=10",
                       env=dict(cluster.env, SBATCH_ARRAY_INX="1"))
        check("sweep.sbatch: 3 tasks (array 1-3%2)\n" in out and
              "sweep-2.sbatch: 3 tasks (array 1-3%2)\n" in out, "slurm said %r" % out)
        script = open(os.path.join(folder, "sweep.sbatch")).read()
        check("#SBATCH --cpus-per-task=1\n" in script and "#SBATCH --time=10\n" in script,
              "sweep.sbatch:\n" + script)
        second = open(os.path.join(folder, "sweep-2.sbatch")).read()
        check(second.endswith(' "$((SLURM_ARRAY_TASK_ID + 3))"\n'), "sweep-2.sbatch:\n" + second)
        slurm_awkward_folder(build, work, cluster)
        slurm_wait_interrupted(build, work, cluster)
    except TestFailed as failure:
        raise TestFailed("%s\n%s" % (failure, cluster.logs()))
    finally:
        cluster.stop()
    sweep(build, "summary", folder)
    check_summary(folder, "the Slurm run")
    local = plan(build, work, "local")
    sweep(build, "run", local)
    check_same_points(local, folder, "Slurm against run")
    out, _ = sweep(build, "slurm", folder)
    check("all 6 points are done" in out, "slurm on a finished sweep said %r" % out)


def case_examples(build, work, version):
    """Both example sweeps give the summaries committed beside them (and
    shown in examples/README.md)."""
    for name in ("sweep-xor", "sweep-iris"):
        done = subprocess.run([os.path.join(SOURCE, "examples", "run-sweep.sh"), name],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=dict(environment(), BPNET_BUILD=build,
                                       BPNET_SWEEP_WORK=os.path.join(work, name)))
        check(done.returncode == 0, "%s: status %d\n%s" % (name, done.returncode, done.stderr))
        expected = open(os.path.join(SOURCE, "examples", name, "summary.md")).read()
        check(done.stdout == expected, "%s: the summary differs from examples/%s/summary.md:\n%s"
              % (name, name, done.stdout))
        check(same_file(os.path.join(work, name, "curves.svg"),
                        os.path.join(SOURCE, "examples", name, "curves.svg")),
              "%s: curves.svg differs from examples/%s/curves.svg" % (name, name))
        readme = open(os.path.join(SOURCE, "examples", "README.md")).read()
        shown = "".join("    " + line + "\n" if line else "\n" for line in expected.split("\n")[:-1])
        check(shown in readme, "examples/README.md does not show %s's summary" % name)


def break_point(folder, name):
    """Point `name`'s bpnet will fail: its patterns are moved away (and its
    record of its inputs with them, as a plan that kept none)."""
    point = os.path.join(folder, "points", name)
    os.rename(os.path.join(point, "train.pat"), os.path.join(point, "train.pat.away"))
    os.unlink(os.path.join(point, "inputs"))


def mend_point(folder, name):
    point = os.path.join(folder, "points", name)
    os.rename(os.path.join(point, "train.pat.away"), os.path.join(point, "train.pat"))


def case_packed(build, work, version):
    """Many points in one bpnet process give every point exactly the files
    of a lone run, also when a point in the middle of the process fails:
    that point fails as alone, with bpnet's own message, and the points
    after it are made; no run file of the process is left behind."""
    lone, packed = plan(build, work, "lone"), plan(build, work, "packed")
    for folder in (lone, packed):
        break_point(folder, "0002")
    _, lone_err = sweep(build, "run", lone, "--points-per-process", "1", status=1)
    _, packed_err = sweep(build, "run", packed, "--points-per-process", "6", "-j", "1", status=1)
    said = "bpnet-sweep: point 0002 failed: bpnet: can't open file train.pat (status 1)\n"
    check(said in lone_err and said in packed_err, "run said %r and %r" % (lone_err, packed_err))
    check(re.search(r"5/6 points done, 1 failed", packed_err), "packed run said %r" % packed_err)
    check_same_points(lone, packed, "a failing point in the middle of a packed run")
    check(sorted(os.listdir(packed)) == ["points", "points.csv", "sweep.txt"],
          "the packed run left %s" % sorted(os.listdir(packed)))
    for folder in (lone, packed):
        mend_point(folder, "0002")
    sweep(build, "run", packed)
    sweep(build, "point", lone, "2")
    check_same_points(lone, packed, "the mended point")
    sweep(build, "summary", packed)
    check_summary(packed, "the packed sweep")

    # A packed process's files are flushed to the disk together, by one
    # flush of their file system (bpnet flushes none of them) before any of
    # its points is marked done: a crash before it makes them run again.
    real_sync = shutil.which("sync")
    if sys.platform.startswith("linux") and real_sync:
        flushed = plan(build, work, "flushed")
        os.unlink(os.path.join(flushed, "points", "0002", "inputs"))  # (as the others lack it)
        tools, calls = os.path.join(work, "tools"), os.path.join(work, "sync-calls")
        os.mkdir(tools)
        with open(os.path.join(tools, "sync"), "w") as f:
            f.write('#!/bin/sh\ncat %s/points/*/status 2>/dev/null | grep -c done >> %s\n'
                    'echo "$@" >> %s\nexec %s "$@"\n' % (flushed, calls, calls, real_sync))
        os.chmod(os.path.join(tools, "sync"), 0o755)
        env = environment()
        env["PATH"] = tools + os.pathsep + env.get("PATH", "")
        sweep(build, "run", flushed, "--points-per-process", "6", "-j", "1", env=env)
        with open(calls) as f:
            said = f.read().splitlines()
        check(len(said) == 2 and said[0] == "0" and said[1].startswith("--file-system -- "),
              "the packed run's flush: %r" % said)
        check_same_points(lone, flushed, "a packed run flushed by its file system")

    # `point` with many points: the same again, from scratch.
    listed = plan(build, work, "listed")
    os.unlink(os.path.join(listed, "points", "0002", "inputs"))  # (as the others lack it)
    sweep(build, "point", listed, "1-3,4-6")
    check_same_points(lone, listed, "point 1-3,4-6")


# The settings of bpnet's double-dash options: each point's bpnet gets them,
# and the summary counts margins and the statistics of the stopping points.
EXTENDED_SWEEP = """train = ../../examples/xor/xor.pat
inputs = 2
outputs = 1
hidden = 2
seed = 1..4
rate = 0.5
momentum = 0.9
iterations = 40000
threshold = 0
report = 20000
wide_counts = yes
stop_margin = 0.4
check = 1
update = batch, pattern
order = fixed
"""


def case_extended(build, work, version):
    """A sweep of the extended settings: the manifest holds them, each
    point's command is bpnet's with the options they name, a point run
    alone by that command gives the files the sweep gave it, and the
    summary's statistics are those of its rows."""
    copied = os.path.join(work, "extended.sweep")
    with open(copied, "w") as f:
        f.write(EXTENDED_SWEEP.replace("../../", SOURCE + "/"))
    folder = plan(build, work, "extended", copied)
    header = open(os.path.join(folder, "points.csv")).readline().strip()
    check(header == "point,seed,hidden,rate,momentum,range,iterations,threshold,report,"
                    "stop_margin,check,update,order,wide_counts", "points.csv: %r" % header)
    command = open(os.path.join(folder, "points", "0005", "command")).read()
    check(command == "bpnet -e20000 -d0 --wide-counts --stop-margin=0.4 --check=1 "
                     "--update=pattern point.run\n", "point 5's command: %r" % command)
    sweep(build, "run", folder)
    out, _ = sweep(build, "summary", folder)

    # Point 5 again, alone, as its command says.
    again = os.path.join(work, "again")
    shutil.copytree(os.path.join(folder, "points", "0005"), again)
    for name in ("w1.txt", "train.err", "train.res", "console.txt", "status"):
        os.unlink(os.path.join(again, name))
    done = subprocess.run([os.path.join(build, "bpnet")] + command.split()[1:], cwd=again,
                          stdin=subprocess.DEVNULL, capture_output=True)
    check(done.returncode == 0, "point 5 alone: %r" % done.stderr)
    for name in ("w1.txt", "train.err", "train.res"):
        check(same_file(os.path.join(again, name), os.path.join(folder, "points", "0005", name)),
              "point 5 alone: %s differs" % name)

    rows = list(csv.DictReader(open(os.path.join(folder, "summary.csv"))))
    check(all(r["stopped_by"] == "margin" and r["train_margin_right"] == "4/4" for r in rows
              if r["converged"] == "yes"), "rows that stopped: %r" % rows)
    check(all(open(os.path.join(folder, "points", r["point"], "train.err")).read().split("\n")[-2]
              .endswith("  margin 0.4") for r in rows if r["converged"] == "yes"),
          "a log that stopped by the margin does not say so")
    combos = list(csv.DictReader(open(os.path.join(folder, "combinations.csv"))))
    check([c["update"] for c in combos] == ["batch", "pattern"], "combinations: %r" % combos)
    for combo in combos:
        members = [r for r in rows if r["update"] == combo["update"]]
        ended = [int(r["ended"]) for r in members if r["converged"] == "yes"]
        mean = sum(ended) / len(ended)
        sd = (sum((x - mean) ** 2 for x in ended) / (len(ended) - 1)) ** 0.5
        restart = sum(int(r["ended"]) for r in members) / len(ended)
        want = {"runs": "4", "converged": str(len(ended)), "share": "%.4f" % (len(ended) / 4),
                "mean": "%.3f" % mean, "sd": "%.3f" % sd, "restart": "%.3f" % restart}
        got = {k: combo[k] for k in want}
        check(got == want, "combination %s: %r, not %r" % (combo["update"], got, want))
    check("| 1 | batch | 4 |" in out and "| 2 | pattern | 4 |" in out, "summary:\n" + out)


# Points of many kinds in packed processes, whose bpnet trains the small
# batch networks together in vector lanes: two shapes, both update rules,
# starts that stall, rates whose weights overflow, thresholds met early and
# never, a test after each training.
LANES_SWEEP = """train = ../../examples/xor/xor.pat
test = ../../examples/xor/xor.pat
inputs = 2
outputs = 1
hidden = 2, 3
seed = 1..3
range = 0.5, 400
rate = 0.5, 3e38
momentum = 0.9
iterations = 400
threshold = 0.04
report = 10
update = batch, pattern
"""


def case_lanes(build, work, version):
    """The packed points, trained in lanes, get exactly the files and
    outcomes of lone runs (one bpnet process a point): every point's files,
    the failures with bpnet's messages, the status."""
    copied = os.path.join(work, "lanes.sweep")
    with open(copied, "w") as f:
        f.write(LANES_SWEEP.replace("../../", SOURCE + "/"))
    lone, packed = plan(build, work, "lone", copied), plan(build, work, "packed", copied)
    _, lone_err = sweep(build, "run", lone, "--points-per-process", "1", status=None)
    _, packed_err = sweep(build, "run", packed, "-j", "2", status=None)
    failed = re.findall(r"point \d+ failed: .*\n", lone_err)
    check(failed and sorted(failed) == sorted(re.findall(r"point \d+ failed: .*\n", packed_err)),
          "failures alone %r, packed %r" % (failed, packed_err))
    check(re.search(r"/48 points done, %d failed" % len(failed), packed_err),
          "packed run said %r" % packed_err)
    check_same_points(lone, packed, "points trained in lanes")
    consoles = [open(os.path.join(packed, "points", p, "console.txt")).read()
                for p in sorted(os.listdir(os.path.join(packed, "points")))]
    ended = [int(n) for c in consoles for n in re.findall(r"Iteration +(\d+)/400 ", c)]
    check(any("exp: OVERFLOW error" in c for c in consoles) and 400 in ended and
          min(ended) < 400, "the sweep has no point that overflows, ends early or runs out")


def case_replications(build, work, version):
    """Each sweep of examples/replications plans and runs, cut down to two
    seeds and 2000 iterations (the whole sweeps take minutes of CPU): its
    summary has every combination, two runs each."""
    root = os.path.join(SOURCE, "examples", "replications")
    names = sorted(os.path.relpath(top, root) for top, _, files in os.walk(root)
                   if any(f.endswith(".sweep") for f in files))
    check(len(names) == 13, "examples/replications holds the sweeps %s" % names)
    for name in names:
        folder = os.path.join(root, name)
        sweep_file = [f for f in os.listdir(folder) if f.endswith(".sweep")]
        check(len(sweep_file) == 1, "%s: sweep files %s" % (name, sweep_file))
        lines = []
        for line in open(os.path.join(folder, sweep_file[0])).read().split("\n"):
            key = line.split("=")[0].strip()
            if key == "train":
                line = "train = " + os.path.normpath(os.path.join(folder, line.split("=")[1].strip()))
            elif key == "seed":
                line = "seed = 1..2"
            elif key == "iterations":
                line = "iterations = 2000"
            lines.append(line)
        small = os.path.join(work, name.replace(os.sep, "-") + ".sweep")
        with open(small, "w") as f:
            f.write("\n".join(lines))
        planned = plan(build, work, name.replace(os.sep, "-"), small)
        sweep(build, "run", planned)
        out, _ = sweep(build, "summary", planned)
        combinations = len([l for l in open(os.path.join(folder, "summary.md")).read().split("\n")
                            if re.match(r"^\| \d+ \|", l)])
        rows = [l for l in out.split("\n") if re.match(r"^\| \d+ \|", l)]
        check(len(rows) == combinations, "%s: %d combinations, not %d:\n%s"
              % (name, len(rows), combinations, out))
        check(all(re.search(r"\| 2 \| \d \| \d+\.\d%", l) for l in rows),
              "%s: not two runs a combination:\n%s" % (name, out))


CASES = {"lanes": case_lanes, "local": case_local, "resume": case_resume, "failing": case_failing,
         "errors": case_errors, "slurm": case_slurm, "examples": case_examples,
         "parts": case_parts, "hostile": case_hostile, "scripts": case_scripts,
         "packed": case_packed, "extended": case_extended, "replications": case_replications}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in CASES:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[2])
    version = sys.argv[3] if len(sys.argv) > 3 else ""
    work = tempfile.mkdtemp(prefix="sweep-%s." % sys.argv[1])
    try:
        status = CASES[sys.argv[1]](build, work, version) or 0
    except TestFailed as failure:
        print("FAILED: %s" % failure)
        print("(files kept in %s)" % work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    if status == 0:
        print("passed")
    return status


if __name__ == "__main__":
    sys.exit(main())
