#!/usr/bin/env python3
"""End-to-end tests of bpnet-sweep, one case per ctest test:

    sweep_tests.py CASE BUILD_DIR [VERSION]

BUILD_DIR holds bpnet, bpnet-init, bpnet-plot and the copy of bpnet-sweep.
Cases: local, resume, failing, errors, slurm, examples. Exit status 77 means
skipped.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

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
    for name in ("BPNET", "BPNET_INIT", "BPNET_PLOT", "BPNET_THREADS"):
        env.pop(name, None)
    return env


def sweep(build, *args, status=0, **options):
    """Runs bpnet-sweep; returns (stdout, stderr); checks the exit status."""
    done = subprocess.run([os.path.join(build, "bpnet-sweep")] + list(args),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=options.pop("env", environment()), **options)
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


def start_run(build, folder, bpnet):
    return subprocess.Popen([os.path.join(build, "bpnet-sweep"), "--bpnet", bpnet, "run", folder,
                             "-j", "2"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=environment())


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
    check("interrupted; run it again to go on" in err, "after SIGTERM: %r" % err)
    after_term = statuses(folder)
    time.sleep(1)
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
    """A point whose pattern file is missing fails with bpnet's message and
    status; the other points are done; once the file is back, the next run
    makes only that point."""
    folder = plan(build, work, "failing")
    pattern = os.path.join(folder, "points", "0002", "train.pat")
    os.rename(pattern, pattern + ".away")
    _, err = sweep(build, "run", folder, "-j", "2", status=1)
    check("bpnet-sweep: point 0002 failed: bpnet: can't open file train.pat (status 1)\n" in err,
          "run said %r" % err)
    # (The time: a slow machine or an emulator may take more than a second.)
    check(re.search(r"5/6 points done, 1 failed, \d+:\d\d elapsed$", err.rstrip()),
          "run said %r" % err)
    state = statuses(folder)
    check(state["0002"][0] == "failed: bpnet: can't open file train.pat (status 1)\n",
          "point 0002's status: %r" % state["0002"][0])
    check(sum(s == "done\n" for s, _ in state.values()) == 5, "not all other points are done")
    out, err = sweep(build, "summary", folder)
    check(err == "bpnet-sweep: 1 of 6 points are not done (1 failed)\n", "summary said %r" % err)
    rows = open(os.path.join(folder, "summary.csv")).read().split("\n")
    check(rows[2] == "0002,2,2,0.05,0.9,0.5,300,0.05,10,failed,,,,,,", "row 2: %r" % rows[2])
    check("| 1 | 2 | 2 |" in out, "combination 1 does not count 2 runs:\n" + out)

    # The job array holds only the point not done; options go to #SBATCH lines.
    out, _ = sweep(build, "slurm", folder, "%3", "-p", "short", "-c", "2", "--exclusive")
    check(out.endswith("sweep.sbatch: 1 task (array 2%3)\n"), "slurm said %r" % out)
    script = open(os.path.join(folder, "sweep.sbatch")).read().split("\n")
    want = ["#SBATCH --array=2%3", "#SBATCH --cpus-per-task=2", "#SBATCH -p short",
            "#SBATCH --exclusive", 'export BPNET_THREADS="${SLURM_CPUS_PER_TASK:-2}"']
    check(all(line in script for line in want), "sweep.sbatch:\n" + "\n".join(script))
    check(script[-2].endswith(' point --bpnet %s %s "$SLURM_ARRAY_TASK_ID"'
                              % (os.path.join(build, "bpnet"), os.path.abspath(folder))),
          "sweep.sbatch's task: %r" % script[-2])

    os.rename(pattern + ".away", pattern)
    _, err = sweep(build, "point", folder, "2", status=0)
    sweep(build, "summary", folder)
    check_summary(folder, "after the failed point was made")


# (sweep file text, expected message); the file is s.sweep in the work folder.
GOOD = ["train = xor.pat", "inputs = 2", "outputs = 1", "hidden = 2", "iterations = 100"]


def with_line(number, text):
    lines = list(GOOD)
    lines.insert(number - 1, text)
    return "\n".join(lines) + "\n"


ERRORS = [
    (with_line(2, "inputs 2"), "s.sweep:2: expected 'key = value', not 'inputs 2'"),
    (with_line(3, "rat = 0.5"), "s.sweep:3: unknown key 'rat' (known: train, test, inputs, "
     "outputs, fan_in, copy_patterns, hidden, rate, momentum, range, iterations, threshold, "
     "report, seed)"),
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
    (with_line(6, "fan_in = maybe"), "s.sweep:6: fan_in must be yes or no, not 'maybe'"),
    (with_line(6, "test ="), "s.sweep:6: test has no value"),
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
        # of the second.
        out, _ = sweep(build, "slurm", folder, "--limit", "2", "--time=10", "--max-array-size",
                       "4", "--submit", "--wait", env=cluster.env)
        check("sweep.sbatch: 3 tasks (array 1-3%2)\n" in out and
              "sweep-2.sbatch: 3 tasks (array 1-3%2)\n" in out, "slurm said %r" % out)
        script = open(os.path.join(folder, "sweep.sbatch")).read()
        check("#SBATCH --cpus-per-task=1\n" in script and "#SBATCH --time=10\n" in script,
              "sweep.sbatch:\n" + script)
        second = open(os.path.join(folder, "sweep-2.sbatch")).read()
        check(second.endswith(' "$((SLURM_ARRAY_TASK_ID + 3))"\n'), "sweep-2.sbatch:\n" + second)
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


CASES = {"local": case_local, "resume": case_resume, "failing": case_failing,
         "errors": case_errors, "slurm": case_slurm, "examples": case_examples}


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
