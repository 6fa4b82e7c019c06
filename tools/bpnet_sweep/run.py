"""run and point: the points' bpnet processes, a point alone or many
points that share bpnet's options packed into one run file, with
exactly the files a lone run gives each; the progress line.
"""

import collections
import fcntl
import math
import os
import re
import subprocess
import sys
import threading
import time

from .common import Interrupted, WHOLE, encoded, read_text, reason, say, shown
from .processes import Stop, signal_name, usable_cpus
from .points import (
    BUSY, CONSOLE, DONE, DONE_ALREADY, Plan, RAN, STOPPED, array_ranges, bpnet_arguments,
    finish_point, kept_console, packed_record, packs, point_status, prepare_point,
    read_run_file, run_file_text, take_lock, unfinished_outputs)


# Running points: each bpnet process runs one point in its folder (a lone
# run, as `bpnet-sweep point` and the point's command file say), or many
# points that share bpnet's options from one run file in the sweep's folder
# (packed), which costs a process for many points instead of one each.

def console_sections(kept, ready):
    """Cuts a packed run's console into each point's part, as a lone run of
    it leaves the console: per run its label, the exponential's lines, its
    final line. Stops at the first point whose part is anything else (a
    message): the parts of the points before it."""
    lines = kept.split("\n")
    at, parts = 0, []
    for _, records in ready:
        start = at
        for record in records:
            label = "Training..." if int(record.iterations) > 1 else "Testing"
            if at >= len(lines) or lines[at] != label:
                return parts
            at += 1
            while at < len(lines) and lines[at] == "exp: OVERFLOW error":
                at += 1
            if at >= len(lines) or not lines[at].startswith("Iteration "):
                return parts
            at += 1
        parts.append("\n".join(lines[start:at]) + "\n")
    return parts


class Job:
    """One bpnet process for points that share bpnet's options: started
    (`start`), then, once bpnet has ended, finished (`finish`), which gives
    each point's outcome (DONE_ALREADY, RAN, STOPPED or why it failed) and
    the jobs for what is left.

    A packed job's points that bpnet ran cleanly (every file whole, nothing
    said) are done with what a lone run leaves; the first one it did not is
    run again alone, so that its files, messages and status are exactly a
    lone run's, and the points after it go on in a new packed job.

    A point that another process holds the lock of is left out (`busy`), to
    be waited for alone (`waits`) once the others are under way."""

    def __init__(self, plan, points, lone=False, waits=False):
        self.plan, self.points, self.lone, self.waits = plan, points, lone, waits
        self.busy = []
        self.outcomes = {}
        self.ready = []     # (point, records) of the points bpnet runs
        self.locks = []
        self.files = []     # the packed run file and console, removed at the end
        self.console = None
        self.flush_later = False  # bpnet left the flush of its files to finish()

    def start(self, bpnet, threads, tell, stamps):
        """Prepares the points and starts bpnet; the child, or None when
        there is nothing to run (the outcomes are then known)."""
        try:
            for point in self.points:
                folder = self.plan.point_folder(point)
                try:
                    lock = take_lock(folder, point["point"], tell, self.waits)
                except (FileNotFoundError, NotADirectoryError):
                    self.outcomes[point["point"]] = "its folder %s is missing" % shown(folder)
                    continue
                if lock is None:
                    break
                if lock == BUSY:
                    self.busy.append(point)
                    continue
                self.locks.append(lock)
                try:
                    records = prepare_point(folder, stamps)
                except Exception as problem:  # this point's failure, not the others'
                    self.outcomes[point["point"]] = reason(problem, named=True)
                    continue
                if records is None:
                    self.outcomes[point["point"]] = DONE_ALREADY
                    continue
                self.ready.append((point, records))
            self.points = [p for p in self.points if p not in self.busy]
            if not self.ready or Stop.event.is_set():
                self.release()
                return None
            self.lone = self.lone or len(self.ready) == 1
            first = self.ready[0][0]
            if self.lone:
                cwd = self.plan.point_folder(first)
                arguments = bpnet_arguments(first)
                self.console = open(os.path.join(cwd, CONSOLE), "wb")
            else:
                cwd = self.plan.folder
                text = run_file_text([packed_record(r, point["point"])
                                      for point, records in self.ready for r in records])
                self.console, console = held_pack_console(cwd)
                self.files.append(console)
                path = console[:-len(".console")] + ".run"
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                self.files.insert(0, path)  # (removed before its console)
                with os.fdopen(fd, "wb") as f:
                    f.write(encoded(text))  # (names that are not UTF-8 keep their bytes)
                # (Its points train together in vector lanes where bpnet can:
                # each point's files and console part are a lone run's.)
                arguments = ["--lanes"] + bpnet_arguments(first, os.path.basename(path))
            environment = dict(os.environ, BPNET_THREADS=str(threads))
            if not self.lone:
                # Nothing shows a packed run's console, and its points' logs
                # are read once it has ended: no progress lines, and each
                # log's lines written many at a time (every line still
                # written on every way out but a SIGKILL, which leaves the
                # point unfinished, to be run again).
                environment["BPNET_WATCHED"] = "0"
                # Its files are flushed to the disk together, in one flush
                # of their file system before any of its points is marked
                # done, not each by bpnet (four flushes a point).
                if SYNC_PROGRAM:
                    environment["BPNET_SYNC"] = "none"
                    self.flush_later = True
            child = Stop.start(["bpnet"] + arguments, executable=bpnet, cwd=cwd,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=self.console, env=environment, pass_fds=tuple(self.locks))
        except BaseException:
            self.release()
            raise
        if child is None:
            self.release()
        return child

    def finish(self, status):
        """The outcomes once bpnet has ended with `status`, and the jobs that
        go on with the points it did not finish."""
        more = []
        try:
            if Stop.event.is_set():
                return more
            if self.lone:
                point, records = self.ready[0]
                folder = self.plan.point_folder(point)
                self.console.close()
                kept = kept_console(read_text(os.path.join(folder, CONSOLE)))
                self.outcomes[point["point"]] = finish_point(folder, records, status, kept)
                return more
            if self.flush_later:
                flush_point_files(self.plan, [point for point, _ in self.ready])
                if Stop.event.is_set():
                    return more  # (nothing marked done: the points run again)
            self.console.seek(0)
            kept = kept_console(self.console.read().decode("utf-8", "surrogateescape"))
            done = 0
            for part, (point, records) in zip(console_sections(kept, self.ready), self.ready):
                folder = self.plan.point_folder(point)
                if unfinished_outputs(folder, records):
                    break
                self.outcomes[point["point"]] = finish_point(folder, records, 0, part, [])
                done += 1
            rest = [point for point, _ in self.ready[done:]]
            if rest:
                more.append(Job(self.plan, rest[:1], lone=True))
            if len(rest) > 1:
                more.append(Job(self.plan, rest[1:]))
            return more
        finally:
            self.release()

    def release(self):
        for lock in self.locks:
            os.close(lock)
        self.locks = []
        if self.console:
            self.console.close()
        for path in self.files:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.files = []


def find_sync_program():
    """The program that flushes one file system (Linux's `sync`), or None."""
    if not sys.platform.startswith("linux"):
        return None
    for folder in os.environ.get("PATH", os.defpath).split(os.pathsep):
        path = os.path.join(folder or ".", "sync")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


SYNC_PROGRAM = find_sync_program()


def flush_point_files(plan, points):
    """Every file that a packed bpnet wrote unflushed (BPNET_SYNC=none) on
    the disk: one `sync --file-system` for each file system its points'
    folders are on; should that fail, every file system's flush (os.sync),
    which can't."""
    systems = {}
    for point in points:
        folder = plan.point_folder(point)
        try:
            systems.setdefault(os.stat(folder).st_dev, folder)
        except OSError:
            pass  # (a folder gone: its point is found unfinished)
    if not systems:
        return
    try:
        child = Stop.start([SYNC_PROGRAM, "--file-system", "--"] + list(systems.values()),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    except OSError:
        child = False
    if child is None:
        return  # a stop came first
    if child:
        try:
            status = child.wait()
        finally:
            Stop.ended(child)
        if status == 0 or Stop.event.is_set():
            return
    os.sync()


# A packed job's files in the sweep's folder: its console, locked while the
# job lives (and its bpnet, which writes to it, so also after a killed sweep),
# and its run file beside it, made after the console and removed before it.
PACK_FILE = re.compile(r"^(\.pack[a-z0-9_]{8})\.console$")


PACK_NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"


def held_pack_console(folder):
    """A new console for a packed job, locked; (file, path)."""
    while True:
        name = "".join(PACK_NAME_CHARACTERS[b % len(PACK_NAME_CHARACTERS)]
                       for b in os.urandom(8))
        path = os.path.join(folder, ".pack%s.console" % name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            break
        except FileExistsError:
            continue
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        pass  # (a file system without locks: it is left alone then)
    return os.fdopen(fd, "w+b"), path


def remove_stale_packs(folder):
    """The files of packed jobs that a killed sweep left behind: those whose
    console nothing holds any more."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        m = PACK_FILE.match(name)
        if not m:
            continue
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for stale in (m.group(1) + ".run", name):
                try:
                    os.unlink(os.path.join(folder, stale))
                except FileNotFoundError:
                    pass
        except OSError:
            pass  # in use, or a file system without locks
        finally:
            os.close(fd)


def run_jobs(jobs, workers, bpnet, threads, tell, report):
    """Runs the jobs, at most `workers` bpnet processes at once, from this
    one thread (no thread waits on a child: the points' own work is done
    between children's ends). report(point name, outcome) for each point;
    after a stop, STOPPED for those not done. `workers` may be a function
    that gives the number: it is asked only when a second process would
    start beside one that runs."""
    most = workers if callable(workers) else lambda: workers
    queue = collections.deque(jobs)
    running = {}
    stamps = {}

    def settle(job):
        for point in job.points:
            report(point["point"], job.outcomes.get(point["point"], STOPPED))

    def failed(job, error):
        job.release()
        for point in job.points:
            job.outcomes.setdefault(point["point"], reason(error, named=True))
        settle(job)

    while queue or running:
        while queue and (not running or len(running) < most()) and not Stop.event.is_set():
            if queue[0].waits and running:
                break  # (the runs under way first: the wait for a lock may be long)
            job = queue.popleft()
            try:
                child = job.start(bpnet, threads, tell, stamps)
            except Exception as error:  # whatever went wrong, it is these points' failure
                failed(job, error)
                continue
            queue.extend(Job(job.plan, [point], lone=True, waits=True) for point in job.busy)
            if child is None:
                settle(job)
            else:
                running[child.pid] = (job, child)
        if not running:
            break
        try:
            pid, wait_status = os.waitpid(-1, 0)
            code = os.waitstatus_to_exitcode(wait_status)
        except ChildProcessError:  # (ours were waited for elsewhere: one by one, then)
            pid = next(iter(running))
            code = running[pid][1].wait()
        if pid not in running:
            continue
        job, child = running.pop(pid)
        child.returncode = code
        Stop.ended(child)
        try:
            more = job.finish(child.returncode)
        except Exception as error:
            failed(job, error)
            continue
        settle(job)
        # What a job leaves goes on first, in the points' order.
        queue.extendleft(reversed(more))
    for job in queue:
        settle(job)


def thread_count():
    text = os.environ.get("BPNET_THREADS", "1")
    return text if WHOLE.match(text) and len(text) < 6 and int(text) >= 1 else "1"


def stopped_message(stopped, done, total):
    text = "interrupted (%s)" % signal_name()
    if stopped:
        text += ": point%s %s stopped, not done" % ("s" if len(stopped) > 1 else "",
                                                   ", ".join(sorted(stopped)))
    return text + "; %d of %d points done; run it again to go on" % (done, total)


def command_point(args, programs):
    plan = Plan(args.folder)
    points = plan.find_all(args.number)
    bpnet = programs.get("bpnet")
    remove_stale_packs(plan.folder)
    Stop.cooperative = True
    outcomes = {}

    def report(name, outcome):
        outcomes[name] = outcome
        if outcome not in (STOPPED, DONE_ALREADY, RAN):
            say("point %s failed: %s" % (name, outcome))

    jobs = [Job(plan, members, lone=len(points) == 1) for members in packs(points, len(points))]
    run_jobs(jobs, 1, bpnet, thread_count(), say, report)
    if Stop.event.is_set():
        stopped = [int(name) for name, outcome in outcomes.items() if outcome == STOPPED]
        say("interrupted (%s): point%s %s stopped, not done" % (
            signal_name(), "s" if len(stopped) > 1 else "", array_ranges(sorted(stopped))))
        raise Interrupted(Stop.number)
    return 0 if all(o in (DONE_ALREADY, RAN) for o in outcomes.values()) else 1


# ---------------------------------------------------------------------------
# run: all points on this machine

def clock(seconds):
    seconds = int(round(seconds))
    if seconds >= 3600:
        return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Progress:
    def __init__(self, total, done_before, start=None):
        """`start`: the command's start (time.monotonic), from which the
        elapsed time counts; default now."""
        self.total, self.done, self.failed = total, done_before, 0
        self.before = done_before
        self.start = time.monotonic() if start is None else start
        self.terminal = sys.stderr.isatty()
        self.last_shown = self.start
        self.width = 0
        self.lock = threading.Lock()

    def line(self):
        elapsed = time.monotonic() - self.start
        ran = self.done - self.before + self.failed
        left = self.total - self.done - self.failed
        text = "%d/%d points done, %d failed, %s elapsed" % (
            self.done, self.total, self.failed, clock(elapsed))
        if ran and left:
            text += ", about %s left" % clock(elapsed / ran * left)
        return text

    def show(self, final=False):
        with self.lock:
            now = time.monotonic()
            if not final and not self.terminal and now - self.last_shown < 10:
                return
            self.last_shown = now
            text = self.line()
            if self.terminal:
                sys.stderr.write("\r" + text.ljust(self.width) + ("\n" if final else ""))
                self.width = len(text)
            else:
                sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def message(self, text):
        with self.lock:
            if self.terminal and self.width:
                sys.stderr.write("\r" + " " * self.width + "\r")
                self.width = 0
            say(text)


# Points per bpnet process in `run`: about this many packs for each worker,
# so that the workers finish together, and no pack so large that an
# interrupted sweep loses much; but no pack of less training than about
# LEAST_WORK_PER_PACK weight steps (a weight's update for one pattern, a few
# nanoseconds; the work of about 20 bpnet process starts), so that points of
# small networks cost their training rather than their processes.
PACKS_PER_WORKER = 2
MOST_PER_PACK = 100
LEAST_WORK_PER_PACK = 10 ** 7
# A packed bpnet trains batch runs of networks this small (patterns times
# weights, the least that any CPU's lanes take) many at once in vector
# lanes, each weight step costing about LANES_GAIN times less; the more
# runs a pack has, the fuller its lanes stay, so such points go up to
# MOST_PER_LANES_PACK a process.
LANES_MOST_WORK = 2048
LANES_GAIN = 8
MOST_PER_LANES_PACK = 400


def point_work(plan, point):
    """The weight steps that a point's runs take at most (each run's
    iterations, patterns and weights; those that train in lanes counted at
    1/LANES_GAIN), and whether they all train in lanes, from its run file;
    (None, False) where that can't be read (the point's own step says why)."""
    try:
        records = read_run_file(os.path.join(plan.point_folder(point), "point.run"))
        work, lanes = 0, True
        for r in records:
            size = int(r.count) * ((int(r.inputs) + 1) * int(r.hidden) +
                                   (int(r.hidden) + 1) * int(r.outputs))
            steps = int(r.iterations) * size
            if point.get("update", "batch") == "batch" and size <= LANES_MOST_WORK:
                steps = math.ceil(steps / LANES_GAIN)
            else:
                lanes = False
            work += steps
        return work, lanes
    except (OSError, ValueError):
        return None, False


def pack_size(plan, waiting, workers):
    """Points per process: PACKS_PER_WORKER packs a worker, no pack below
    LEAST_WORK_PER_PACK (judged by the first point's work), none above
    MOST_PER_PACK (MOST_PER_LANES_PACK for points that train in lanes).
    `workers`: their number, or a function that gives it, not asked where
    the size is the same for any number of them."""
    work, lanes = point_work(plan, waiting[0]) if waiting else (None, False)

    def size(count):
        size = math.ceil(len(waiting) / (PACKS_PER_WORKER * count))
        if work:
            size = max(size, math.ceil(LEAST_WORK_PER_PACK / work))
        return max(1, min(MOST_PER_LANES_PACK if lanes else MOST_PER_PACK, size))

    # (The size only shrinks as the workers grow: the same for one worker
    # and for more than there are points is the same for all.)
    fewest, most = size(1), size(max(1, len(waiting)))
    if fewest == most:
        return fewest
    return size(workers() if callable(workers) else workers)


def command_run(args, programs):
    plan = Plan(args.folder)
    bpnet = programs.get("bpnet")
    remove_stale_packs(plan.folder)
    # The CPUs are counted (a bpnet process) only where the count changes
    # what runs: the size of the packs, or a second process beside one.
    counted = []

    def workers():
        if not counted:
            counted.append(args.jobs or usable_cpus(programs))
        return counted[0]

    waiting = [p for p in plan.points if point_status(plan.point_folder(p)) != DONE]
    progress = Progress(len(plan.points), len(plan.points) - len(waiting),
                        getattr(args, "started", None))
    if progress.before:
        progress.message("%d of %d points already done; running the other %d"
                         % (progress.before, progress.total, len(waiting)))
    size = args.points_per_process or pack_size(plan, waiting, workers)
    stopped = []

    def report(name, outcome):
        with progress.lock:
            if outcome == STOPPED:
                stopped.append(name)
                return
            if outcome in (DONE_ALREADY, RAN):
                progress.done += 1
            else:
                progress.failed += 1
        if outcome not in (DONE_ALREADY, RAN):
            progress.message("point %s failed: %s" % (name, outcome))
        progress.show()

    Stop.cooperative = True
    jobs = [Job(plan, members, lone=size == 1) for members in packs(waiting, size)]
    run_jobs(jobs, workers, bpnet, "1", progress.message, report)
    progress.show(final=True)
    if Stop.event.is_set():
        say(stopped_message(stopped, progress.done, progress.total))
        raise Interrupted(Stop.number)
    return 1 if progress.failed else 0
