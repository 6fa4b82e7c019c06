#!/usr/bin/env python3
"""Hostile input and faults, end to end: each row is a small folder of
files, a command line and the exact standard error and exit status the
program must give. Standard output must stay empty, and no row may make the
program's memory grow: the largest child's peak stays under MAX_RSS_MB.

  hostile_cases.py BPNET FAULT_INJECT_LIB [--show]   (--show prints what each row gave)

Rows marked `unprivileged` need file permissions to bite: as root they run
as the user nobody (root reads and writes mode-000 files)."""
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BPNET = os.path.abspath(sys.argv[1])
FAULT_LIB = os.path.abspath(sys.argv[2])
SHOW = "--show" in sys.argv
SANITIZED = os.environ.get("BPNET_SANITIZED") == "1"
# A cross build's program runs under an emulator (BPNET is then a script
# that starts it): the fault library goes to the program through the
# emulator, and the emulator's own memory counts as well.
EMULATED = os.environ.get("BPNET_EMULATED") == "1"
os.environ["BPNET_ARGV0"] = "bpnet"  # the name the emulator gives the program
MAX_RSS_MB = 400 if SANITIZED or EMULATED else 100
NOBODY = 65534

PAT = b"0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"
W0 = b"0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1"
W1_AFTER_ONE = b"0.497089 -0.400507 0.295814 0.450254 0.599566 -0.198199 0.687167 -0.61042 0.0799593 "
DIR = object()  # a folder in place of a file


class Sparse:
    """A file of `head` followed by a hole up to `size` bytes (all NUL bytes
    to a reader, no room on the disk)."""
    def __init__(self, head, size):
        self.head, self.size = head, size


class Link:
    """A symbolic link to `to`."""
    def __init__(self, to):
        self.to = to

# Console lines of a one-iteration test of the xor files and of one with
# no iteration at all.
TEST_ONE = ("Testing\nIteration     0/1      Error 0.252748\r"
            "Iteration     1/1      Error 0.252748\n")
# With every weight 0 each output is 0.5, so the error is 4 * 0.25 / 4.
TEST_ZERO = ("Testing\nIteration     0/1      Error 0.250000\r"
             "Iteration     1/1      Error 0.250000\n")
TEST_NO_BIAS = ("Testing\nIteration     0/1      Error 0.251353\r"
                "Iteration     1/1      Error 0.251353\n")  # the output unit's bias 0
LONG = "n" * 10000
# The results of that test, as they go to the error stream when the results
# file can't be written.
RESULTS = ("0    0.557744  1     \n1    0.518317  2     \n2    0.561112  3     \n"
           "3    0.524665  4     \n")


def record(res="res", err="err", pat="pat", w="w0", wout="w1", counts="4 1 2 2 1", rates="0.5 0.9"):
    return ("1\n%s %s %s %s %s %s %s\n" % (res, err, pat, w, wout, counts, rates)).encode()


def case(name, stderr, status, run=None, files=None, args=None, modes=None, unprivileged=False,
         fsize=None, same=None, absent=(), folder_mode=None, written=None, fault=None,
         leftover=False, closed=(), address_space=None, prepare=None, during=None,
         needs=None, check=None, env=None, groups=()):
    """One row. stderr None: any text; status may be a tuple of allowed ones.
    {tmpdir} in stderr and in the names of `written` is the row's $TMPDIR.
    closed: standard descriptors closed at the start; address_space: a real
    RLIMIT_AS; prepare(folder): makes what a file list can't (a mount);
    during(process, folder): acts on the running program; check(folder):
    what is wrong afterwards, or None; needs: 'root' or 'unsanitized' rows
    are skipped (with a note) where that is missing; env: variables set for
    the run; groups: the groups of the user nobody in unprivileged rows."""
    folder = {"pat": PAT, "w0": W0}
    if run is not None:
        folder["runs"] = run
    folder.update(files or {})
    return dict(name=name, files=folder, args=args or ["runs"], stderr=stderr, status=status,
                modes=modes or {}, unprivileged=unprivileged, fsize=fsize, same=same,
                absent=absent, folder_mode=folder_mode, written=written or {}, fault=fault,
                leftover=leftover, closed=closed, address_space=address_space, prepare=prepare,
                during=during, needs=needs, check=check, env=env or {}, groups=list(groups))


def rescued(name, where=None):
    """The second line of a save that failed: where the weights went."""
    return "bpnet: the weights were saved in %s instead\n" % (where or name + ".rescued")


SORRY = "Sorry! Not enough memory for nodes\n"
OVERFLOW_0 = "Testing\nbpnet: arithmetic overflow in iteration 0\n"
GIB = 1 << 30
rng = random.Random(7)
PAT64 = "".join(" ".join("%.2f" % rng.random() for _ in range(64)) + " %d %d\n" % (p % 2, p)
                for p in range(200)).encode()
PAT100 = "".join(" ".join("%.2f" % rng.random() for _ in range(100)) + " 1 %d\n" % p
                 for p in range(4)).encode()
ERR_ONE = b"0  0.252748\n\n1  0.252748\n"  # the error log of the one-iteration test


def end_signal_status(sig):
    """The status a signal during a save ends the program with: 128 + its
    number for the four a shell knows, else the signal itself."""
    return 128 + sig if sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT) else -sig


def bind_mount(source, target):
    def prepare(folder):
        subprocess.run(["mount", "--bind", os.path.join(folder, source), os.path.join(folder, target)],
                       check=True, capture_output=True)
    prepare.mount_point = target  # undone after the row
    return prepare


def sticky_folder(folder):
    """The run's folder as a sticky folder everyone may write, holding a
    root-owned w1 that everyone may write: a file someone may have planted
    there, which is not written in place."""
    os.chmod(folder, 0o1777)
    os.chown(os.path.join(folder, "w1"), 0, 0)
    os.chmod(os.path.join(folder, "w1"), 0o666)
    for ours in ("err", "res"):  # (the run's own files are the running user's)
        os.chown(os.path.join(folder, ours), NOBODY, NOBODY)


USERS_GROUP, DAEMON = 100, 1


def planted_log(folder):
    """The run's folder as a sticky folder everyone may write, where another
    user has put what the error log is named: a file everyone may write
    (`err`), a FIFO (`fifo`), and a link to one of ours (`link`)."""
    os.chmod(folder, 0o1777)
    os.chown(os.path.join(folder, "err"), 0, 0)
    os.chmod(os.path.join(folder, "err"), 0o666)
    os.mkfifo(os.path.join(folder, "fifo"), 0o666)
    os.chown(os.path.join(folder, "fifo"), DAEMON, DAEMON)
    os.chmod(os.path.join(folder, "fifo"), 0o666)
    os.symlink("ours", os.path.join(folder, "link"))
    os.lchown(os.path.join(folder, "link"), DAEMON, DAEMON)
    os.chown(os.path.join(folder, "ours"), NOBODY, NOBODY)


def owned_by_daemon_in_users(folder):
    """w1 belongs to another user, in a group the running user is in, and
    the group may write it."""
    os.chown(os.path.join(folder, "w1"), DAEMON, USERS_GROUP)
    os.chmod(os.path.join(folder, "w1"), 0o664)


def owner_ours_group_kept(folder):
    info = os.stat(os.path.join(folder, "w1"))
    if (info.st_uid, info.st_gid, info.st_mode & 0o7777) != (NOBODY, USERS_GROUP, 0o664):
        return "w1 is owner %d, group %d, mode %o" % (info.st_uid, info.st_gid, info.st_mode & 0o7777)
    return None


def rescue_as_private_as(mode):
    def check(folder):
        got = os.stat(os.path.join(folder, "w1.rescued")).st_mode & 0o777
        return None if got == mode else "w1.rescued has mode %o, not %o" % (got, mode)
    return check


LONG_FOLDERS = "/".join(["d" * 250] * 16)  # 4015 bytes
LONG_NAME = LONG_FOLDERS + "/" + "w" * (4090 - len(LONG_FOLDERS) - 1)  # 4090 bytes in all


def long_folders(folder):
    os.makedirs(os.path.join(folder, LONG_FOLDERS))


def signals_while_training(*numbers):
    """The signals, one right after the other, once the error log has its
    first line (the run is training)."""
    def during(process, folder):
        log = os.path.join(folder, "err")
        end = time.monotonic() + 30
        while time.monotonic() < end and process.poll() is None:
            if os.path.exists(log) and os.path.getsize(log) > 0:
                break
            time.sleep(0.001)
        for number in numbers:
            process.send_signal(number)
    return during


LONG_RUN = "4 32767 2 2000 1"  # xor's patterns through 2000 hidden units, every iteration logged


def interrupted_weights_of_their_iteration(folder, stderr):
    """The run stopped after the iteration its line names: w1.interrupted
    holds the weights a run of that many iterations saves, the log holds
    the lines before it, whole, and w1 was never written."""
    m = re.search(r"\nbpnet: interrupted at iteration (\d+); the weights were saved in "
                  r"w1.interrupted\n$", stderr)
    if not m:
        return "no line naming the iteration and w1.interrupted: %r" % stderr[-200:]
    q = int(m.group(1))
    with open(os.path.join(folder, "err"), "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    if len(lines) != q:
        return "the log has %d lines, the line names iteration %d" % (len(lines), q)
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    try:
        for name in ("pat", "w0"):
            shutil.copy(os.path.join(folder, name), work)
        with open(os.path.join(work, "runs"), "wb") as f:
            f.write(record(counts=LONG_RUN.replace("32767", str(q + 1))))
        subprocess.run(["bpnet", "-d0", "runs"], executable=BPNET, cwd=work, stdin=subprocess.DEVNULL,
                       capture_output=True, check=True)
        with open(os.path.join(work, "w1"), "rb") as f, \
                open(os.path.join(folder, "w1.interrupted"), "rb") as g:
            if f.read() != g.read():
                return "w1.interrupted is not the weights after %d iterations" % (q + 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return log_lines_whole(folder)


interrupted_weights_of_their_iteration.wants_stderr = True


def private_interrupted(folder):
    if not os.path.exists(os.path.join(folder, "w1.interrupted")):
        return "no w1.interrupted"
    got = os.stat(os.path.join(folder, "w1.interrupted")).st_mode & 0o777
    return None if got == 0o600 else "w1.interrupted has mode %o beside a 0600 w1" % got


def hard_link(existing, name):
    def prepare(folder):
        os.link(os.path.join(folder, existing), os.path.join(folder, name))
    return prepare


def log_lines_whole(folder):
    with open(os.path.join(folder, "err"), "rb") as f:
        text = f.read()
    lines = text.split(b"\n")
    if not text.endswith(b"\n") or len(lines) < 2:
        return "the log %r does not end with a whole line" % text[-60:]
    for k, line in enumerate(lines[:-1]):
        fields = line.split(b"  ")
        if len(fields) != 2 or fields[0] != b"%d" % k:
            return "log line %d is %r" % (k, line)
    return None


# How much CPU time an unwatched run has used when its signal comes: enough
# to have trained past iteration 0, also under an emulator, whose own start
# (translating the program) counts as the program's CPU time.
UNWATCHED_CPU = 0.5 if EMULATED else 0.05


def signals_after_cpu(seconds, *numbers):
    """The signals, one right after the other, once the run has used this
    much CPU time (training, where its log shows nothing yet)."""
    def during(process, folder):
        end = time.monotonic() + 30
        tick = os.sysconf("SC_CLK_TCK")
        while time.monotonic() < end and process.poll() is None:
            try:
                with open("/proc/%d/stat" % process.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if (int(fields[11]) + int(fields[12])) / tick >= seconds:
                    break
            except (OSError, IndexError, ValueError):
                pass
            time.sleep(0.005)
        for number in numbers:
            process.send_signal(number)
    return during


def log_lines_every(step):
    """The log holds whole lines for iterations 0, step, 2 step... and at
    least the first."""
    def check(folder):
        with open(os.path.join(folder, "err"), "rb") as f:
            lines = f.read().split(b"\n")
        if len(lines) < 2 or lines[-1] != b"":
            return "the log %r is not whole lines" % b"\n".join(lines)[-60:]
        for k, line in enumerate(lines[:-1]):
            fields = line.split(b"  ")
            if len(fields) != 2 or fields[0] != b"%d" % (k * step):
                return "log line %d is %r" % (k, line)
        return None
    return check


def log_through_interrupted_iteration(folder, stderr):
    """Every line up to the iteration the interruption names: none held back."""
    problem = log_lines_whole(folder)
    if problem:
        return problem
    m = re.search(r"interrupted at iteration (\d+);", stderr)
    if not m:
        return "no line naming the iteration: %r" % stderr[-200:]
    with open(os.path.join(folder, "err"), "rb") as f:
        last = f.read().rstrip(b"\n").rsplit(b"\n", 1)[-1].split(b"  ")[0]
    return None if int(last) + 1 == int(m.group(1)) else \
        "the log ends at iteration %s, the run was interrupted at %s" % (last.decode(), m.group(1))


log_through_interrupted_iteration.wants_stderr = True


# Many runs trained together in vector lanes (--lanes): XOR 2-2-1 to the
# iteration limit, each run's outputs named by its number; the first ones
# short, the others long enough (32-bit counts) that a signal after some CPU
# time finds the short ones trained and the long ones training, also under
# an emulator (whose reading of the records comes first).
LANES_SHORT, LANES_LONG, LANES_ITERATIONS = 64, 64, 1000000


def lanes_records():
    return ("%d\n" % (LANES_SHORT + LANES_LONG) + "".join(
        "res%d err%d pat w0 w1.%d 4 %d 2 2 1 0.5 0.9\n"
        % (k, k, k, 2000 if k < LANES_SHORT else LANES_ITERATIONS)
        for k in range(LANES_SHORT + LANES_LONG))).encode()


def lanes_interrupted(folder, stderr):
    """A signal while the lanes train: the runs before the first unfinished
    one have exactly a lone run's files (the short runs being alike, run 0's),
    that one keeps its log's lines and saves the weights of the iteration it
    names as a lone run of that many iterations does, and the runs after it
    have no files at all."""
    m = re.search(r"Training\.\.\.\nbpnet: interrupted at iteration (\d+); the weights were "
                  r"saved in w1\.(\d+)\.interrupted\n$", stderr)
    if not m:
        return "no line naming the iteration and the weights: %r" % stderr[-200:]
    q, k = int(m.group(1)), int(m.group(2))
    done = stderr.count(" 2000/2000   Error ")
    if k != LANES_SHORT or done != k or stderr.count("Training...") != k + 1:
        return "%d runs said they ended, the interrupted one is run %d" % (done, k)
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    try:
        for name in ("pat", "w0"):
            shutil.copy(os.path.join(folder, name), work)
        lone = {}
        for iterations, wout in ((2000, "w1"), (q + 1, "w1.q")):
            with open(os.path.join(work, "runs"), "wb") as f:
                f.write(("1\nres err pat w0 %s 4 %d 2 2 1 0.5 0.9\n" % (wout, iterations)).encode())
            subprocess.run(["bpnet", "--wide-counts", "-e1000", "-d0", "runs"], executable=BPNET,
                           cwd=work, stdin=subprocess.DEVNULL, capture_output=True, check=True)
            if wout == "w1":
                lone = {name: open(os.path.join(work, name), "rb").read()
                        for name in ("res", "err", "w1")}
            else:
                lone["err.q"] = open(os.path.join(work, "err"), "rb").read()
        for j in range(k):
            for name, alone in (("res%d", "res"), ("err%d", "err"), ("w1.%d", "w1")):
                with open(os.path.join(folder, name % j), "rb") as f:
                    if f.read() != lone[alone]:
                        return "%s is not what a lone run writes" % (name % j)
        with open(os.path.join(work, "w1.q"), "rb") as f, \
                open(os.path.join(folder, "w1.%d.interrupted" % k), "rb") as g:
            if f.read() != g.read():
                return "w1.%d.interrupted is not the weights of iteration %d" % (k, q)
        with open(os.path.join(folder, "err%d" % k), "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        if lines != lone["err.q"].split(b"\n")[:len(lines)] or len(lines) != q // 1000 + 1:
            return "err%d is not the lines up to iteration %d" % (k, q)
        numbered = (re.match(r"^(?:res|err|w1\.)(\d+)", n) for n in os.listdir(folder))
        later = [m.group(0) for m in numbered if m and int(m.group(1)) > k]
        if later or os.path.exists(os.path.join(folder, "res%d" % k)) or \
                os.path.exists(os.path.join(folder, "w1.%d" % k)):
            return "files of runs not ended: %s" % sorted(later)[:5]
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


lanes_interrupted.wants_stderr = True


def weights_rescued_after_log_failed(folder):
    """The log failed some iterations in: w1.rescued holds nine weights that
    training has moved from the initial ones, and the log only whole lines."""
    try:
        with open(os.path.join(folder, "w1.rescued"), "rb") as f:
            weights = f.read()
    except OSError:
        return "no w1.rescued"
    if len(weights.split()) != 9 or weights in (W0, W1_AFTER_ONE):
        return "w1.rescued is %r" % weights
    return log_lines_whole(folder)  # the line that did not fit is cut off whole


CASES = [
    # Files that can't be opened: missing, a folder, unreadable.
    case("run file missing", "bpnet: can't open file nope\n", 1, args=["nope"]),
    case("run file is a folder", "bpnet: can't open file d\n", 1, args=["d"], files={"d": DIR}),
    case("run file unreadable", "bpnet: can't open file runs\n", 1, run=record(),
         modes={"runs": 0o000}, unprivileged=True),
    case("weights missing", "bpnet: can't open file nope\n", 1, run=record(w="nope")),
    case("weights is a folder", "bpnet: can't open file d\n", 1, run=record(w="d"),
         files={"d": DIR}),
    case("weights unreadable", "bpnet: can't open file w0\n", 1, run=record(),
         modes={"w0": 0o000}, unprivileged=True),
    case("patterns missing", "bpnet: can't open file nope\n", 1, run=record(pat="nope")),
    case("patterns is a folder", "bpnet: can't open file d\n", 1, run=record(pat="d"),
         files={"d": DIR}),
    case("patterns unreadable", "bpnet: can't open file pat\n", 1, run=record(),
         modes={"pat": 0o000}, unprivileged=True),
    case("error log in a missing folder", "bpnet: can't open file no/err\n", 1,
         run=record(err="no/err"), absent=["w1", "res"]),
    case("error log is a folder", "bpnet: can't open file d\n", 1, run=record(err="d"),
         files={"d": DIR}),
    case("error log read-only", "bpnet: can't open file err\n", 1, run=record(),
         files={"err": b"old"}, modes={"err": 0o444}, unprivileged=True, same=["err"]),
    case("error log on a full disk: found at its first line, the weights rescued", "Testing\n"
         "Iteration     0/1      Error 0.252748\rbpnet: can't write file /dev/full\n" + rescued("w1"),
         1, run=record(err="/dev/full"), absent=["w1", "res"], written={"w1.rescued": W1_AFTER_ONE}),
    case("error log reaches the size limit mid-training: the weights so far are rescued", None, 1,
         run=record(counts="4 1000 2 2 1"), args=["-e1", "runs"], fsize=100, absent=["w1", "res"],
         check=weights_rescued_after_log_failed),
    case("final weights in a missing folder: rescued in the current folder",
         TEST_ONE + "bpnet: can't write file no/w1\n" + rescued("w1"), 1,
         run=record(wout="no/w1"), absent=["res"], written={"w1.rescued": W1_AFTER_ONE}),
    case("final weights is a folder", TEST_ONE + "bpnet: can't write file d\n" + rescued("d"), 1,
         run=record(wout="d"), files={"d": DIR}, written={"d.rescued": W1_AFTER_ONE}),
    case("final weights read-only: rescued beside it",
         TEST_ONE + "bpnet: can't write file w1\n" + rescued("w1"), 1, run=record(),
         files={"w1": b"old"}, modes={"w1": 0o444}, unprivileged=True, same=["w1"],
         written={"w1.rescued": W1_AFTER_ONE}),
    case("a rescue file already there is kept: the next name is taken",
         TEST_ONE + "bpnet: can't write file w1\n" + rescued("w1", "w1.rescued-1"), 1, run=record(),
         files={"w1": b"old", "w1.rescued": b"earlier"}, modes={"w1": 0o444}, unprivileged=True,
         same=["w1", "w1.rescued"], written={"w1.rescued-1": W1_AFTER_ONE}),
    case("final weights on a full disk: rescued in the current folder",
         TEST_ONE + "bpnet: can't write file /dev/full\n" + rescued("full"), 1,
         run=record(wout="/dev/full"), absent=["res"], written={"full.rescued": W1_AFTER_ONE}),
    case("final weights: the save fails half-way over the initial weights",
         TEST_ONE + "bpnet: can't write file w0\n", 1, run=record(wout="w0"), fsize=40,
         same=["w0"]),
    case("final weights over the initial weights", TEST_ONE, 0, run=record(wout="w0"),
         written={"w0": W1_AFTER_ONE}),
    case("SIGINT while the save flushes: it waits until the new file is in place", TEST_ONE,
         130, run=record(wout="w0"), fault="interrupt-at-fsync", written={"w0": W1_AFTER_ONE},
         absent=["res"]),
    case("killed while the save flushes: the old file is whole", TEST_ONE, -9,
         run=record(wout="w0"), fault="kill-at-fsync", same=["w0"], leftover=True),
    case("the save's flush fails: the old file is whole",
         TEST_ONE + "bpnet: can't write file w0\n", 1, run=record(wout="w0"), fault="fail-fsync",
         same=["w0"]),
    case("the save's rename fails: the old file is whole, the weights rescued",
         TEST_ONE + "bpnet: can't write file w0\n" + rescued("w0"), 1, run=record(wout="w0"),
         fault="fail-rename", same=["w0"], written={"w0.rescued": W1_AFTER_ONE}),
    case("the results' rename fails: results on the error stream",
         TEST_ONE + "bpnet: can't write file res\n" + RESULTS, 0, run=record(),
         fault="fail-rename:res", files={"res": b"old results"}, same=["res"],
         written={"w1": W1_AFTER_ONE}),
    case("final weights name of 10,000 characters",
         TEST_ONE + "bpnet: can't write file %s\n" % LONG + rescued("bpnet"), 1, run=record(wout=LONG),
         written={"bpnet.rescued": W1_AFTER_ONE}),
    case("final weights in a read-only folder: written in place", TEST_ONE, 0, run=record(),
         files={"w1": b"old", "res": b"", "err": b""}, folder_mode=0o555, unprivileged=True,
         written={"w1": W1_AFTER_ONE}),
    case("final weights new in a read-only folder: rescued in $TMPDIR",
         TEST_ONE + "bpnet: can't write file w1\n" + rescued("w1", "{tmpdir}/w1.rescued"), 1,
         run=record(), files={"err": b""}, folder_mode=0o555, unprivileged=True,
         absent=["w1"], written={"{tmpdir}/w1.rescued": W1_AFTER_ONE}),
    case("in place past a file size limit: the old file stays as it was",
         TEST_ONE + "bpnet: can't write file w1\n", 1, run=record(),
         files={"w1": b"old", "res": b"", "err": b""}, folder_mode=0o555, unprivileged=True,
         fsize=40, same=["w1"]),

    # Saving where the system won't rename over the target: written in place.
    case("the rename is refused (EBUSY): written in place", TEST_ONE, 0, run=record(wout="w0"),
         fault="refuse-rename", written={"w0": W1_AFTER_ONE}),
    case("final weights onto a bind-mounted file: written in place", TEST_ONE, 0, run=record(),
         files={"w1": b"old", "under": b"under"}, prepare=bind_mount("under", "w1"),
         written={"w1": W1_AFTER_ONE}, needs="root"),
    case("final weights over another user's file in a sticky folder: not written in place, rescued",
         TEST_ONE + "bpnet: can't write file w1\n" + rescued("w1"), 1, run=record(),
         files={"w1": b"old", "res": b"", "err": b""}, prepare=sticky_folder, unprivileged=True,
         same=["w1"], written={"w1.rescued": W1_AFTER_ONE}, needs="root"),
] + [
    case("error log named as another user's %s in a sticky folder: not opened" % what,
         "bpnet: can't open file %s\n" % name, 1, run=record(err=name),
         files={"err": b"old", "ours": b"mine"}, prepare=planted_log, unprivileged=True,
         same=["err", "ours"], absent=["w1", "res"], needs="root")
    for what, name in (("file", "err"), ("FIFO", "fifo"), ("link", "link"))
] + [
    case("final weights over another user's file in a group of ours: the group is kept", TEST_ONE, 0,
         run=record(), files={"w1": b"old", "res": b"", "err": b""}, prepare=owned_by_daemon_in_users,
         unprivileged=True, groups=[USERS_GROUP], written={"w1": W1_AFTER_ONE},
         check=owner_ours_group_kept, needs="root"),
    case("final weights read-only and private: the rescue is private too",
         TEST_ONE + "bpnet: can't write file w1\n" + rescued("w1"), 1, run=record(),
         files={"w1": b"old"}, modes={"w1": 0o600}, unprivileged=True, same=["w1"],
         written={"w1.rescued": W1_AFTER_ONE}, check=rescue_as_private_as(0o600), needs="root"),
    case("final weights name with a NUL byte: the name ends there", TEST_ONE, 0,
         run=record(wout="w1\x00junk"), written={"w1": W1_AFTER_ONE}),
    case("final weights name of 4090 bytes: the temporary still fits", TEST_ONE, 0,
         run=record(wout=LONG_NAME), prepare=long_folders, written={LONG_NAME: W1_AFTER_ONE}),
    case("SIGTERM while saving through a dangling link: the file is whole", TEST_ONE, 143,
         run=record(), files={"w1": Link("target")}, fault="signal-at-fsync:%d" % signal.SIGTERM,
         written={"target": W1_AFTER_ONE}, absent=["res"]),
    case("final weights to /dev/null", TEST_ONE, 0, run=record(wout="/dev/null")),
    case("results in a missing folder", TEST_ONE + "bpnet: can't write file no/res\n" +
         RESULTS, 0, run=record(res="no/res")),
    case("results is a folder", TEST_ONE + "bpnet: can't write file d\n" +
         RESULTS, 0, run=record(res="d"), files={"d": DIR}),
    case("results read-only", TEST_ONE + "bpnet: can't write file res\n" +
         RESULTS, 0, run=record(), files={"res": b"old"},
         modes={"res": 0o444}, unprivileged=True, same=["res"]),
    case("results on a full disk", TEST_ONE + "bpnet: can't write file /dev/full\n" +
         RESULTS, 0, run=record(res="/dev/full")),

    # Binary garbage and NUL bytes.
    case("run file of binary garbage", "bpnet: can't read run count in runs\n", 1,
         run=bytes(range(256)) * 4),
    case("run file with a NUL byte in a count",
         "bpnet: run record 1 in runs is incomplete\n", 1,
         run=b"1\nres err pat w0 w1 4\x00 1 2 2 1 0.5 0.9\n"),
    case("run file with a NUL byte in a name: the name ends there", TEST_ONE, 0,
         run=record(w="w0\x00junk")),
    case("weights of binary garbage: all 0", TEST_ZERO, 0, run=record(), files={"w0": bytes(range(1, 256))}),
    case("weights with a NUL byte: the rest are 0", TEST_NO_BIAS, 0, run=record(),
         files={"w0": b"0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6\x000.1"}),
    case("patterns of binary garbage", "bpnet:  0 out of 4 patterns read\n"
         "bpnet: no patterns in file pat\n", 1, run=record(), files={"pat": bytes(range(1, 256))},
         absent=["err"]),
    case("patterns with a NUL byte", "bpnet:  1 out of 4 patterns read\n"
         "Testing\nIteration     0/1      Error 0.311078\rIteration     1/1      Error 0.311078\n",
         0, run=record(), files={"pat": b"0 0 0 1\n0\x00 1 1 2\n1 0 1 3\n"}),

    # Counts.
    case("run count 0", "", 0, run=b"0\n" + record()[2:]),
    case("run count -1", "", 0, run=b"-1\n" + record()[2:]),
    case("run count 40000 wraps below 0", "", 0, run=b"40000\n" + record()[2:]),
    case("run count 70000 wraps to 4464: record 2 is missing",
         TEST_ONE + "bpnet: run record 2 in runs is incomplete\n", 1, run=b"70000\n" + record()[2:]),
    case("run count of letters", "bpnet: can't read run count in runs\n", 1, run=b"one\n"),
    case("letters where counts belong", "bpnet: run record 1 in runs is incomplete\n", 1,
         run=record(counts="four 1 2 2 1"), absent=["err", "w1", "res"]),
    case("pattern count 70000 wraps to 4464", "bpnet:  4 out of 4464 patterns read\n" + TEST_ONE,
         0, run=record(counts="70000 1 2 2 1")),
    case("layer size 70000 wraps to 4464: the weights file is short", TEST_ZERO,
         0, run=record(counts="4 1 2 70000 1")),
    case("iteration count 65537 wraps to 1", TEST_ONE, 0, run=record(counts="4 65537 2 2 1")),
    case("pattern count 0", "Sorry! Not enough memory for nodes\n", 1, run=record(counts="0 1 2 2 1")),
    case("layer size -1", "Sorry! Not enough memory for nodes\n", 1, run=record(counts="4 1 2 -1 1")),
    case("input layer of 32767: its weight rows of 32768 wrap",
         "Sorry! Not enough memory for nodes\n", 1, run=record(counts="4 1 32767 2 1")),
    case("all five counts 32767: refused before any memory is taken",
         "Sorry! Not enough memory for nodes\n", 1, run=record(counts="32767 32767 32767 32767 32767"),
         absent=["err"]),
    case("report interval 65536 is 0", "bpnet: report interval must not be 0\n", 1,
         run=record(), args=["-e65536", "runs"]),
    case("report interval -1: every iteration reports", TEST_ONE, 0, run=record(),
         args=["-e-1", "runs"]),

    # Long lines and tokens.
    case("run file with a 1 MB line", TEST_ONE, 0, run=b"1" + b" " * (1 << 20) + record()[1:]),
    case("weights file of one 1 MB line", TEST_ZERO, 0, run=record(),
         files={"w0": b"0 " * (1 << 19)}),
    case("weights name of 10,000 characters", "bpnet: can't open file %s\n" % LONG, 1,
         run=record(w=LONG)),
    case("run file name of 10,000 characters", "bpnet: can't open file %s\n" % LONG, 1,
         args=[LONG]),

    # Values out of float's range.
    case("weights +INF", "Testing\nbpnet: arithmetic overflow in iteration 0\n", 1, run=record(),
         files={"w0": b"+INF" + W0[3:]}, absent=["w1", "res"]),
    case("weights -NAN", "Testing\nbpnet: arithmetic overflow in iteration 0\n", 1, run=record(),
         files={"w0": W0[:-3] + b"-NAN"}, absent=["w1", "res"]),
    case("weights +INF, no iteration: not saved", "Testing\n"
         "bpnet: arithmetic overflow in iteration 0\n", 1, run=record(counts="4 0 2 2 1"),
         files={"w0": b"+INF" + W0[3:]}, absent=["w1", "res"]),
    case("weights 1e39 read as infinity", "Testing\nbpnet: arithmetic overflow in iteration 0\n", 1,
         run=record(), files={"w0": b"1e39" + W0[3:]}, absent=["w1", "res"]),
    case("pattern input +INF", "Testing\nbpnet: arithmetic overflow in iteration 0\n", 1,
         run=record(), files={"pat": b"+INF" + PAT[1:]}, absent=["w1", "res"]),
    case("pattern target -NAN", "Testing\nbpnet: arithmetic overflow in iteration 0\n", 1,
         run=record(), files={"pat": b"0 0 -NAN 1\n" + PAT[8:]}, absent=["w1", "res"]),
    case("pattern input -NAN, no iteration", OVERFLOW_0, 1, run=record(counts="4 0 2 2 1"),
         files={"pat": b"-NAN" + PAT[1:]}, absent=["w1", "res"]),
    case("pattern target +INF, no iteration", "Testing\n"
         "bpnet: arithmetic overflow in iteration 0\n", 1, run=record(counts="4 0 2 2 1"),
         files={"pat": b"0 0 +INF 1\n" + PAT[8:]}, absent=["w1", "res"]),

    # Weights files shorter and longer than the network.
    case("weights file short: missing weights are 0", TEST_NO_BIAS, 0, run=record(),
         files={"w0": b"0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6"}),
    case("weights file long: the rest is ignored", TEST_ONE, 0, run=record(),
         files={"w0": W0 + b" 9 9 9 9 9\n" * 1000}),
    case("weights file empty", TEST_ZERO, 0, run=record(), files={"w0": b""}),

    # The thread count from the environment: refused before any file is touched.
    case("BPNET_THREADS=0", 'bpnet: BPNET_THREADS must be a positive whole number, not "0"\n', 1,
         run=record(), env={"BPNET_THREADS": "0"}, absent=["err", "w1", "res"]),
    case("BPNET_THREADS=-2 with a missing run file",
         'bpnet: BPNET_THREADS must be a positive whole number, not "-2"\n', 1, args=["nope"],
         env={"BPNET_THREADS": "-2"}),
    case("BPNET_THREADS=four", 'bpnet: BPNET_THREADS must be a positive whole number, not "four"\n',
         1, run=record(), env={"BPNET_THREADS": "four"}, absent=["err", "w1", "res"]),
    case("BPNET_THREADS=' 2'", 'bpnet: BPNET_THREADS must be a positive whole number, not " 2"\n',
         1, run=record(), env={"BPNET_THREADS": " 2"}, absent=["err", "w1", "res"]),
    case("BPNET_THREADS empty counts as unset", TEST_ONE, 0, run=record(),
         env={"BPNET_THREADS": ""}, written={"w1": W1_AFTER_ONE}),
    case("BPNET_THREADS=64 on four patterns", TEST_ONE, 0, run=record(),
         env={"BPNET_THREADS": "64"}, written={"w1": W1_AFTER_ONE}),
    # BPNET_SYNC=0 leaves the results' flush to the system, never the weights'.
    # Every flush fails here, and the weights go to /dev/null, which is
    # written without one: the results are written only when not flushed.
    case("every flush fails: the results can't be written", TEST_ONE +
         "bpnet: can't write file res\n" + RESULTS, 0, run=record(wout="/dev/null"),
         fault="fail-fsync", absent=["res"]),
    case("BPNET_SYNC=0 and every flush fails: the results are written unflushed", TEST_ONE, 0,
         run=record(wout="/dev/null"), fault="fail-fsync", env={"BPNET_SYNC": "0"},
         written={"res": RESULTS.encode()}),
    case("BPNET_SYNC=0 and every flush fails: the weights still are flushed (and no rescue file)",
         TEST_ONE + "bpnet: can't write file w1\n", 1, run=record(),
         fault="fail-fsync", env={"BPNET_SYNC": "0"}, absent=["w1", "res"]),
    # BPNET_SYNC=none: neither is flushed (the caller flushes the file system).
    case("BPNET_SYNC=none and every flush fails: weights and results written unflushed", TEST_ONE,
         0, run=record(), fault="fail-fsync", env={"BPNET_SYNC": "none"},
         written={"w1": W1_AFTER_ONE, "res": RESULTS.encode()}),
    case("BPNET_SYNC=2", 'bpnet: BPNET_SYNC must be 0, 1 or none, not "2"\n', 1, run=record(),
         env={"BPNET_SYNC": "2"}, absent=["err", "w1", "res"]),
    case("BPNET_SYNC=' 0'", 'bpnet: BPNET_SYNC must be 0, 1 or none, not " 0"\n', 1, run=record(),
         env={"BPNET_SYNC": " 0"}, absent=["err", "w1", "res"]),
    case("BPNET_SYNC empty counts as unset", TEST_ONE, 0, run=record(), env={"BPNET_SYNC": ""},
         written={"w1": W1_AFTER_ONE, "res": RESULTS.encode()}),

    # Closed standard streams: no file the program opens takes their place.
    case("standard error closed: the error log gets only its lines", "", 0, run=record(),
         closed=[2], written={"err": ERR_ONE, "w1": W1_AFTER_ONE}),
    case("all three standard streams closed", "", 0, run=record(), closed=[0, 1, 2],
         written={"err": ERR_ONE, "w1": W1_AFTER_ONE}),

    # Endless and huge inputs cost their first bytes (and no memory beyond a piece).
    case("run file /dev/zero", "bpnet: can't read run count in /dev/zero\n", 1, args=["/dev/zero"]),
    case("weights /dev/zero: all 0", TEST_ZERO, 0, run=record(w="/dev/zero")),
    case("patterns /dev/zero", "bpnet:  0 out of 4 patterns read\n"
         "bpnet: no patterns in file /dev/zero\n", 1, run=record(pat="/dev/zero")),
    case("weights /dev/urandom", None, (0, 1), run=record(w="/dev/urandom")),
    case("patterns /dev/urandom", None, (0, 1), run=record(pat="/dev/urandom")),
    case("run file /dev/urandom", None, (0, 1), args=["/dev/urandom"]),
    case("run file of 8 GB (sparse)", TEST_ONE, 0, run=Sparse(record(), 8 * GIB)),
    case("weights file of 8 GB (sparse)", TEST_ONE, 0, run=record(),
         files={"w0": Sparse(W0 + b" ", 8 * GIB)}),
    case("pattern file of 8 GB (sparse)", TEST_ONE, 0, run=record(), files={"pat": Sparse(PAT, 8 * GIB)}),

    # Memory that can't be had, at each place: one message, or the run goes on with less.
    case("memory: the reader's piece can't be had", SORRY, 1, run=record(), fault="fail-alloc:65536",
         absent=["err"]),
    case("memory: an array's row can't be had", SORRY, 1, run=record(counts="4 1 20000 2 1"),
         fault="fail-alloc:70000", absent=["err"]),
    case("memory: the fast form's copies can't be had: the run goes on in the reference form",
         "Testing\nIteration     0/1      Error 0.250000\rIteration     1/1      Error 0.250000\n", 0,
         run=record(counts="200 1 64 2 1"), files={"pat": PAT64}, fault="fail-alloc:80000"),
    case("memory: the text of the save can't be had",
         "Testing\nIteration     0/1      Error 0.250000\rIteration     1/1      Error 0.250000\n" + SORRY,
         1, run=record(counts="4 1 100 1000 1"),
         files={"pat": PAT100}, fault="fail-alloc:80000", absent=["w1", "res"]),
    case("memory: an address-space limit refuses the network up front", SORRY, 1,
         run=record(counts="30000 1 1000 2 1"), fault="limit-as:50000000", absent=["err"]),
    case("memory: a data-size limit refuses the network up front", SORRY, 1,
         run=record(counts="30000 1 1000 2 1"), fault="limit-data:50000000", absent=["err"]),
    case("memory: a real address-space limit (ulimit -v)", SORRY, 1,
         run=record(counts="30000 1 5000 2 1"), address_space=300 << 20, absent=["err"],
         needs="unsanitized"),
    case("memory: a cgroup's memory.max (v2) refuses the network up front", SORRY, 1,
         run=record(counts="30000 1 1000 2 1"), fault="cgroup:{folder}/cg",
         files={"cg": DIR, "cg/cgroup": b"0::/a/b\n",
                "cg/mountinfo": b"30 1 0:26 / {folder}/cg/fs rw,relatime - cgroup2 cgroup2 rw\n",
                "cg/fs": DIR, "cg/fs/a": DIR, "cg/fs/a/b": DIR,
                "cg/fs/a/memory.max": b"50000000\n", "cg/fs/a/b/memory.max": b"max\n"},
         absent=["err"]),
    case("memory: a cgroup's memory.limit_in_bytes (v1) refuses the network up front", SORRY, 1,
         run=record(counts="30000 1 1000 2 1"), fault="cgroup:{folder}/cg",
         files={"cg": DIR, "cg/cgroup": b"5:cpu:/\n4:memory:/x\n",
                "cg/mountinfo": b"31 1 0:27 / {folder}/cg/v1 rw - cgroup cgroup rw,memory\n",
                "cg/v1": DIR, "cg/v1/x": DIR, "cg/v1/x/memory.limit_in_bytes": b"50000000\n"},
         absent=["err"]),

    # An output that is one of the run's inputs, or the run file: refused
    # before anything is written.
    case("error log is the pattern file", "bpnet: can't write file pat\n", 1, run=record(err="pat"),
         same=["pat"], absent=["w1", "res"]),
    case("results file is the run file", "bpnet: can't write file runs\n", 1, run=record(res="runs"),
         same=["runs"], absent=["err", "w1"]),
    case("final weights are a hard link to the patterns", "bpnet: can't write file wl\n", 1,
         run=record(wout="wl"), prepare=hard_link("pat", "wl"), same=["pat"], absent=["err", "res"]),
    case("error log is a symbolic link to the initial weights", "bpnet: can't write file wlink\n", 1,
         run=record(err="wlink"), files={"wlink": Link("w0")}, same=["w0"], absent=["w1", "res"]),
    # Where a signal would have the weights saved: WEIGHTSOUT.interrupted.
    case("the interrupted weights' name is the pattern file", "bpnet: can't write file w1.interrupted\n",
         1, run=record(pat="w1.interrupted"), files={"w1.interrupted": PAT}, same=["w1.interrupted"],
         absent=["err", "w1", "res"]),
    case("the interrupted weights' name is the run file", "bpnet: can't write file w1.interrupted\n",
         1, args=["w1.interrupted"], files={"w1.interrupted": record()}, same=["w1.interrupted"],
         absent=["err", "w1", "res"]),
    case("the interrupted weights' name is the initial weights: allowed", TEST_ONE, 0,
         run=record(w="w1.interrupted"), files={"w1.interrupted": W0}, written={"w1": W1_AFTER_ONE}),

    # A signal while training: the weights of the last whole iteration beside
    # the final weights, never in them; a second signal ends the run at once.
] + [
    case("%s while training: the weights saved as w1.interrupted" % name, None, 128 + number,
         run=record(counts=LONG_RUN), args=["-e1", "-d0", "runs"],
         during=signals_while_training(number), check=interrupted_weights_of_their_iteration,
         absent=["w1", "res"])
    for name, number in (("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP), ("SIGINT", signal.SIGINT))
] + [
    # (Sent while the run is stopped, both come before it goes on, in
    # either order.)
    case("a second signal while training ends the run at once", None, (129, 143),
         run=record(counts=LONG_RUN), args=["-e1", "-d0", "runs"],
         during=signals_while_training(signal.SIGSTOP, signal.SIGHUP, signal.SIGTERM, signal.SIGCONT),
         absent=["w1", "w1.interrupted", "res"]),
    case("the interrupted run's weights are as private as the final weights' file", None, 143,
         run=record(counts=LONG_RUN), args=["-e1", "-d0", "runs"], files={"w1": b"old"},
         modes={"w1": 0o600}, during=signals_while_training(signal.SIGTERM), same=["w1"],
         check=private_interrupted),

    # The error log after SIGTERM: every line reported is there, whole.
    case("the error log after SIGTERM", None, 143, run=record(counts="4 32767 2 2000 1"),
         args=["-e1", "-d0", "runs"], during=signals_while_training(signal.SIGTERM), check=log_lines_whole,
         absent=["w1"]),

    # No one watching (BPNET_WATCHED=0): the log's lines wait in memory, and
    # every end but SIGKILL writes them first. -e1 has a block of them
    # written before the signal; -e100 none (the signal comes after some
    # training, so the log has at least its first line).
    case("unwatched: the error log after SIGTERM has every line", None, 143,
         run=record(counts=LONG_RUN), args=["-e1", "-d0", "runs"], env={"BPNET_WATCHED": "0"},
         during=signals_while_training(signal.SIGTERM), check=log_through_interrupted_iteration,
         absent=["w1", "res"]),
    case("unwatched: a second signal ends the run at once, the log has every line", None,
         (129, 143), run=record(counts=LONG_RUN), args=["-e100", "-d0", "runs"],
         env={"BPNET_WATCHED": "0"},
         during=signals_after_cpu(UNWATCHED_CPU, signal.SIGSTOP, signal.SIGHUP, signal.SIGTERM,
                                  signal.SIGCONT),
         check=log_lines_every(100), absent=["w1", "w1.interrupted", "res"]),
] + [
    case("unwatched: signal %d ends the run, the log has every line" % sig, None,
         end_signal_status(sig), run=record(counts=LONG_RUN), args=["-e100", "-d0", "runs"],
         env={"BPNET_WATCHED": "0"}, during=signals_after_cpu(UNWATCHED_CPU, sig),
         check=log_lines_every(100), absent=["w1", "w1.interrupted", "res"])
    for sig in (signal.SIGQUIT, signal.SIGUSR1)
] + [
    # Runs in lanes: a signal ends the program as it would have ended the
    # first run not ended by then (the CPU time is well into the training).
    case("lanes: SIGTERM while the lanes train", None, 143, run=lanes_records(),
         args=["--lanes", "--wide-counts", "-e1000", "-d0", "runs"], env={"BPNET_THREADS": "1"},
         during=signals_after_cpu(4 * UNWATCHED_CPU, signal.SIGTERM), check=lanes_interrupted),
    case("lanes: --lanes takes no value", "bpnet: --lanes takes no value\n", 1, run=record(),
         args=["--lanes=1", "runs"], absent=["err", "w1", "res"]),
    case("BPNET_WATCHED=2", 'bpnet: BPNET_WATCHED must be 0 or 1, not "2"\n', 1, run=record(),
         env={"BPNET_WATCHED": "2"}, absent=["err", "w1", "res"]),
] + [
    # Every signal that ends the program waits until the save is done.
    case("signal %d while the save flushes: the new file is in place" % sig, TEST_ONE,
         end_signal_status(sig), run=record(wout="w0"), fault="signal-at-fsync:%d" % sig,
         written={"w0": W1_AFTER_ONE}, absent=["res"])
    for sig in (signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGPIPE, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
                signal.SIGPOLL, signal.SIGPWR)
    + ((signal.SIGRTMIN, signal.SIGRTMAX) if not EMULATED else ())
]
if EMULATED:
    # qemu-user keeps some real-time signals for itself and renumbers the
    # rest, so the program's SIGRTMIN and SIGRTMAX are not the host's.
    print("left out under the emulator: the real-time signal rows")


# Threads that can't be created: the run goes on with the threads there are
# and gives what one thread gives, every file and every console byte. A
# network large enough that every phase has pieces for all threads; the
# fault injector notes each creation refused or failed, so that a row shows
# it met the fault.
def thread_files():
    lines = []
    for p in range(600):
        inputs = ["%.4f" % (((p * 7 + i * 13) % 23) / 23.0) for i in range(8)]
        targets = ["%d" % ((p >> j) & 1) for j in range(3)]
        lines.append(" ".join(inputs + targets + [str(p)]))
    weights = " ".join("%.3f" % ((((k * 37) % 41) - 20) / 50.0) for k in range(16 * 9 + 3 * 17))
    return {"pat": ("\n".join(lines) + "\n").encode(), "w0": weights.encode(),
            "runs": record(counts="600 30 8 16 3", rates="0.02 0.5")}


def thread_case(name, threads, fault=None, limits=None, noted=None, sanitized_ok=True):
    return dict(name=name, threads=threads, fault=fault, limits=limits or {}, noted=noted,
                sanitized_ok=sanitized_ok)


GB = 1 << 30
THREAD_CASES = [
    thread_case("4 threads asked, none can be created", "4", fault="fail-thread-create",
                noted="refused"),
    thread_case("7 threads asked, only 2 can be created", "7", fault="fail-thread-create:2",
                noted="refused"),
    # Stacks of 1 GB in an address space of 512 MB: every thread's stack
    # fails to map. (A sanitized build reserves terabytes of address space.)
    thread_case("4 threads asked, no room for their stacks", "4", fault="watch-thread-create",
                limits={resource.RLIMIT_STACK: GB, resource.RLIMIT_AS: GB // 2}, noted="failed",
                sanitized_ok=False),
    thread_case("as many threads as CPUs, no room for their stacks", "", fault="watch-thread-create",
                limits={resource.RLIMIT_STACK: GB, resource.RLIMIT_AS: GB // 2},
                sanitized_ok=False),
]


def run_threads(files, threads, fault=None, limits=None):
    """Runs bpnet in a fresh folder; returns status, stderr, the folder's
    files and the fault injector's notes."""
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    note = os.path.join(work, "..", os.path.basename(work) + ".note")
    try:
        for name, content in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        env = dict(os.environ)
        env["BPNET_THREADS"] = threads
        if fault:
            env.update(BPNET_FAULT=fault, BPNET_FAULT_NOTE=note)
            env["BPNET_PRELOAD" if EMULATED else "LD_PRELOAD"] = FAULT_LIB

        def apply_limits():
            for which, value in (limits or {}).items():
                resource.setrlimit(which, (value, value))
        proc = subprocess.run(["bpnet", "runs"], executable=BPNET, cwd=work,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=apply_limits, timeout=60, env=env)
        out = {}
        for name in sorted(os.listdir(work)):
            with open(os.path.join(work, name), "rb") as f:
                out[name] = f.read()
        notes = ""
        if os.path.exists(note):
            with open(note) as f:
                notes = f.read()
        return proc.returncode, proc.stderr, proc.stdout, out, notes
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(note):
            os.remove(note)


def most_threads_while_training(threads):
    """The most threads bpnet has at once while it trains with BPNET_THREADS
    set, from /proc/PID/task looked at as often as possible over the run;
    None where there is no /proc."""
    if not os.path.isdir("/proc/self/task"):
        return None
    files = thread_files()
    files["runs"] = record(counts="600 3000 8 16 3", rates="0.02 0.5")
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    try:
        for name, content in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        env = dict(os.environ, BPNET_THREADS=threads)
        proc = subprocess.Popen(["bpnet", "runs"], executable=BPNET, cwd=work,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env)
        most = 0
        while proc.poll() is None:
            try:
                most = max(most, len(os.listdir("/proc/%d/task" % proc.pid)))
            except OSError:
                pass
        proc.wait()
        return most
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_thread_case(c, one_thread):
    status, stderr, stdout, out, notes = run_threads(thread_files(), c["threads"], c["fault"],
                                                     c["limits"])
    if SHOW:
        print("--- %s: status %d, notes %r\n%r" % (c["name"], status, notes, stderr))
    problems = []
    if (status, stderr, out) != one_thread[:2] + one_thread[3:4]:
        problems.append("status %d, stderr %r: not what one thread gives" % (status, stderr[-200:]))
    if stdout:
        problems.append("standard output not empty")
    if c["noted"] and c["noted"] not in notes:
        problems.append("the fault was not met (notes %r)" % notes)
    return problems


def drop_privileges(groups=()):
    os.setgroups(list(groups))
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def set_file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


# Rows run as nobody use a copy of the program in a folder everyone may
# enter: the build folder itself may lie under a folder only root can open.
UNPRIVILEGED_BPNET = None


def unprivileged_copy():
    global UNPRIVILEGED_BPNET
    if UNPRIVILEGED_BPNET is None:
        folder = tempfile.mkdtemp(prefix="bpnet-hostile-bin-")
        os.chmod(folder, 0o755)
        UNPRIVILEGED_BPNET = os.path.join(folder, "bpnet")
        shutil.copy2(BPNET, UNPRIVILEGED_BPNET)
        os.chmod(UNPRIVILEGED_BPNET, 0o755)
    return UNPRIVILEGED_BPNET


def make_file(path, content, work):
    if content is DIR:
        os.mkdir(path)
    elif isinstance(content, Link):
        os.symlink(content.to, path)
    elif isinstance(content, Sparse):
        with open(path, "wb") as f:
            f.write(content.head)
            f.truncate(content.size)
    else:
        with open(path, "wb") as f:
            f.write(content.replace(b"{folder}", work.encode()))


def run_case(c):
    """Runs one row; returns a list of what differs."""
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    tmpdir = tempfile.mkdtemp(prefix="bpnet-hostile-tmp-")
    os.chmod(tmpdir, 0o777)
    mounted = []
    try:
        for name, content in c["files"].items():
            make_file(os.path.join(work, name), content, work)
        before = {}
        for name in c["same"] or []:
            with open(os.path.join(work, name), "rb") as f:
                before[name] = f.read()
        program = BPNET
        privileged = []
        if c["unprivileged"] and os.geteuid() == 0:
            program = unprivileged_copy()
            os.chmod(work, 0o777)
            for name in c["files"]:
                if c["files"][name] is not DIR and not isinstance(c["files"][name], Link):
                    os.chmod(os.path.join(work, name), 0o666)
            privileged.append(lambda: drop_privileges(c["groups"]))
        if c["prepare"]:
            c["prepare"](work)
            if hasattr(c["prepare"], "mount_point"):
                mounted.append(os.path.join(work, c["prepare"].mount_point))
        for name, mode in c["modes"].items():
            os.chmod(os.path.join(work, name), mode)
        if c["folder_mode"] is not None:
            os.chmod(work, c["folder_mode"])

        def preexec():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if c["fsize"] is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (c["fsize"], c["fsize"]))
            if c["address_space"] is not None:
                resource.setrlimit(resource.RLIMIT_AS, (c["address_space"], c["address_space"]))
            for fd in c["closed"]:
                os.close(fd)
            for step in privileged:
                step()
        env = dict(os.environ)
        env.update(c["env"])
        env["TMPDIR"] = tmpdir
        if c["fault"]:
            env["BPNET_FAULT"] = c["fault"].replace("{folder}", work)
            env["BPNET_PRELOAD" if EMULATED else "LD_PRELOAD"] = FAULT_LIB
        process = subprocess.Popen(["bpnet"] + c["args"], executable=program, cwd=work,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=preexec, env=env)
        if c["during"]:
            c["during"](process, work)
        try:
            out, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            return ["timed out"]
        stderr = err.decode("latin-1")
        if SHOW:
            print("--- %s: status %d\n%r" % (c["name"], process.returncode, stderr))
        problems = []
        allowed = c["status"] if isinstance(c["status"], tuple) else (c["status"],)
        if process.returncode not in allowed:
            problems.append("status %d, expected %s" % (process.returncode, c["status"]))
        expected = c["stderr"].replace("{tmpdir}", tmpdir) if c["stderr"] is not None else None
        if expected is not None and stderr != expected:
            problems.append("stderr %r, expected %r" % (stderr[:300], expected[:300]))
        if out:
            problems.append("standard output not empty")
        for name, content in before.items():
            with open(os.path.join(work, name), "rb") as f:
                if f.read() != content:
                    problems.append("%s changed" % name)
        folder_fd = os.open(work, os.O_RDONLY)
        try:
            for name, content in c["written"].items():
                # Relative to the folder: a long name fits the path limit only so.
                try:
                    fd = os.open(name.replace("{tmpdir}", tmpdir), os.O_RDONLY, dir_fd=folder_fd)
                except OSError:
                    problems.append("%s is missing" % name[:60])
                    continue
                with os.fdopen(fd, "rb") as f:
                    if f.read() != content:
                        problems.append("%s is not as expected" % name[:60])
        finally:
            os.close(folder_fd)
        for name in c["absent"]:
            if os.path.exists(os.path.join(work, name)):
                problems.append("%s was written" % name)
        if c["check"]:
            problem = c["check"](work, stderr) if getattr(c["check"], "wants_stderr", False) \
                else c["check"](work)
            if problem:
                problems.append(problem)
        leftovers = [n for n in os.listdir(work) + os.listdir(tmpdir) if ".tmp" in n]
        if c["leftover"]:
            if len(leftovers) != 1:
                problems.append("expected one temporary left, found %s" % leftovers)
        elif leftovers:
            problems.append("temporary files left: %s" % leftovers)
        return problems
    finally:
        for path in mounted:
            subprocess.run(["umount", path], capture_output=True)
        os.chmod(work, 0o700)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tmpdir, ignore_errors=True)


def can_bind_mount():
    if os.geteuid() != 0:
        return False
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    try:
        a, b = os.path.join(work, "a"), os.path.join(work, "b")
        open(a, "w").close()
        open(b, "w").close()
        if subprocess.run(["mount", "--bind", a, b], capture_output=True).returncode != 0:
            return False
        subprocess.run(["umount", b], capture_output=True)
        return True
    except OSError:
        return False
    finally:
        shutil.rmtree(work, ignore_errors=True)


def permissions_testable():
    """Whether permission rows can run: as a user, always; as root, if the
    rows can run as nobody in a scratch folder."""
    if os.geteuid() != 0:
        return True
    work = tempfile.mkdtemp(prefix="bpnet-hostile-")
    try:
        os.chmod(work, 0o777)
        probe = subprocess.run(["/bin/sh", "-c", "touch probe"], cwd=work,
                               preexec_fn=drop_privileges, capture_output=True)
        usage = subprocess.run([unprivileged_copy()], cwd=work, preexec_fn=drop_privileges,
                               capture_output=True)
        return probe.returncode == 0 and usage.stderr.startswith(b"Usage:")
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    failed = 0
    skipped = 0
    with_permissions = permissions_testable()
    with_root = can_bind_mount()
    for c in CASES:
        if c["unprivileged"] and not with_permissions:
            skipped += 1
            print("skip %s: running as root and can't run as nobody" % c["name"])
            continue
        if c["needs"] == "root" and not with_root:
            skipped += 1
            print("skip %s: needs root (and mounts)" % c["name"])
            continue
        if c["needs"] == "unsanitized" and SANITIZED:
            skipped += 1
            print("skip %s: a sanitizer needs an unlimited address space" % c["name"])
            continue
        if c["needs"] == "unsanitized" and os.environ.get("BPNET_NO_ADDRESS_LIMIT"):
            skipped += 1
            print("skip %s: %s" % (c["name"], os.environ["BPNET_NO_ADDRESS_LIMIT"]))
            continue
        problems = run_case(c)
        if problems:
            failed += 1
            print("FAIL %s: %s" % (c["name"], "; ".join(problems)))
    one_thread = run_threads(thread_files(), "1")
    if one_thread[0] != 0:
        failed += 1
        print("FAIL the run of one thread for the thread rows: status %d" % one_thread[0])
    for c in THREAD_CASES:
        if SANITIZED and not c["sanitized_ok"]:
            skipped += 1
            print("skip %s: a sanitized build can't run in a small address space" % c["name"])
            continue
        if EMULATED and c["limits"]:
            skipped += 1
            print("skip %s: the emulator makes a thread of its own for each, and the limits stop it"
                  % c["name"])
            continue
        problems = run_thread_case(c, one_thread)
        if problems:
            failed += 1
            print("FAIL %s: %s" % (c["name"], "; ".join(problems)))
    # Under an emulator the process has the emulator's own threads as well.
    most = most_threads_while_training("3") if not EMULATED else None
    if most is not None and most != 3:
        failed += 1
        print("FAIL BPNET_THREADS=3: the process had %d threads at most while training" % most)
    peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
    if peak_mb > MAX_RSS_MB:
        failed += 1
        print("FAIL peak memory of a run: %d MB, more than %d MB" % (peak_mb, MAX_RSS_MB))
    print("hostile cases: %d passed, %d failed, %d skipped (largest run: %d MB)"
          % (len(CASES) + len(THREAD_CASES) - failed - skipped, failed, skipped, peak_mb))
    if UNPRIVILEGED_BPNET:
        shutil.rmtree(os.path.dirname(UNPRIVILEGED_BPNET), ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
