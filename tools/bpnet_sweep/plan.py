"""plan: one folder per point of the sweep file's grid, its initial weights
from bpnet-init, its run file, patterns, command and record of its
inputs, each checked by bpnet-check, then the manifest points.csv.

A point costs its files, not processes: bpnet-init writes the weights of
every seed of one network in one process, bpnet-check reads one point of
each kind (its settings but the seed) for all of that kind, many such
points' runs from one run file in the sweep's folder (as `run` packs
them), and the files go to the disk in one flush of their file system.
Where bpnet-init fails, or bpnet-check finds something, the points it
concerns are made or checked again one by one, so that each failure is its
point's own, with the message a lone point gives.
"""

import csv
import glob
import hashlib
import io
import math
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

from .common import (
    Failure, PROG, Refusal, encoded, line_breaks, reason, say, shown, write_file, write_new_file)
from .inputs import INPUTS, copy_with_stamp, file_stamp, stamp_lines
from .sweepfile import parse_sweep, plan_settings
from .processes import Stop, run_pool, usable_cpus
from .points import (
    RunRecord, bpnet_arguments, packed_record, packs, point_name, run_file_text)


def grid(sweep):
    """Every combination of the swept settings, the seed changing fastest."""
    points = [{"wide_counts": "yes"} if sweep.wide else {}]
    for key in sweep.swept():
        points = [dict(p, **{key: v}) for p in points for v in sweep.values[key]]
    return points


def kind_of(setting):
    """A point's settings but its seed: the points of one kind differ in
    their weights' values alone."""
    return tuple(sorted((key, value) for key, value in setting.items() if key != "seed"))


# The work files of a plan in the sweep's folder (bpnet-init's lists and
# bpnet-check's run files), removed when it ends; a killed plan's are
# removed by the next plan into that folder.
WORK_FILE = re.compile(r"^\.plan[A-Za-z0-9_]{8}\.(list|run)$")
# Points a bpnet-check process reads, at most (a pack with a finding has
# the points it names checked again alone, for their own messages; a
# finding that names no run has the whole pack so checked).
MOST_PER_CHECK = 100
# Weights that one bpnet-init process writes, at most, where the CPUs can
# share them.
WEIGHTS_PER_INIT = 200000
# Patterns up to this size are read once and written to every point from
# memory; larger ones are copied from the file for each point.
LARGEST_HELD = 64 << 20


def run_child(command, what, **options):
    """Runs a program to its end unless a stop comes first; (status, its
    standard output) or None after a stop. Failure when it can't start."""
    try:
        child = Stop.start(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, **options)
    except OSError as error:
        raise Failure("can't run %s: %s" % (what, reason(error)))
    if child is None:
        return None
    try:
        out, err = child.communicate()
    finally:
        Stop.ended(child)
    return child.returncode, out, err


def work_file(folder, suffix, text):
    """A new work file of the plan in `folder`; its name."""
    fd, path = tempfile.mkstemp(prefix=".plan", suffix=suffix, dir=folder)
    with os.fdopen(fd, "wb") as f:
        f.write(encoded(text))
    return path


def remove_work_files(folder):
    for path in glob.glob(os.path.join(glob.escape(folder), ".plan*")):
        if WORK_FILE.match(os.path.basename(path)):
            try:
                os.unlink(path)
            except OSError:
                pass


class Maker:
    """The files of a sweep's points, made in the sweep's folder `out`."""

    def __init__(self, sweep, points, out, programs, workers):
        self.sweep, self.points, self.out = sweep, points, out
        self.total = len(points)
        self.bpnet_init = programs.get("bpnet-init")
        self.bpnet_check = programs.get("bpnet-check")
        self.workers = workers
        self.failures = {}   # point number -> the exception that failed it
        self.held = {}       # "train"/"test" -> the patterns' bytes, read once
        self.records = {}    # point number -> its run records
        self.made = set()    # the points whose folders this plan made
        self.kinds = {}      # a setting but the seed -> its points' alike files

    def name(self, number):
        return point_name(number, self.total)

    def folder(self, number):
        return os.path.join(self.out, "points", self.name(number))

    def pool(self, items, work, workers=None):
        """work(item) on the workers, until a stop; {item: its failure}."""
        failures = run_pool(items, work, workers or self.workers)
        Stop.check()
        return failures

    def alive(self, numbers):
        return [n for n in numbers if n not in self.failures]

    # Initial weights -----------------------------------------------------

    def init_command(self, setting):
        command = [self.bpnet_init, "--inputs", str(self.sweep.inputs),
                   "--hidden", setting["hidden"], "--outputs", str(self.sweep.outputs),
                   "--range", setting["range"]]
        if self.sweep.fan_in:
            command.insert(1, "--fan-in")
        return command

    def weights(self):
        """Every point's w0.txt: one bpnet-init process for the seeds of each
        network (sizes and range); a process that fails has its points' files
        made one by one."""
        networks = {}
        for number in self.alive(range(1, self.total + 1)):
            setting = self.points[number - 1]
            networks.setdefault((setting["hidden"], setting["range"]), []).append(number)
        groups = []
        for (hidden, _), numbers in networks.items():
            weights = int(hidden) * (self.sweep.inputs + 1) + self.sweep.outputs * (int(hidden) + 1)
            pieces = max(1, min(self.workers, math.ceil(len(numbers) * weights /
                                                        WEIGHTS_PER_INIT)))
            size = math.ceil(len(numbers) / pieces)
            groups += [tuple(numbers[k:k + size]) for k in range(0, len(numbers), size)]
        again = []

        def many(group):
            lines = "".join("%s points/%s/w0.txt\n" % (self.points[n - 1]["seed"], self.name(n))
                            for n in group)
            path = work_file(self.out, ".list", lines)
            try:
                done = run_child(self.init_command(self.points[group[0] - 1]) +
                                 ["--many", os.path.basename(path)], "bpnet-init", cwd=self.out)
            finally:
                os.unlink(path)
            if done is not None and done[0] != 0:
                again.extend(group)

        for group in self.pool(groups, many):
            again.extend(group)
        self.failures.update(self.pool(sorted(again), self.one_weights))

    def one_weights(self, number):
        """A point's w0.txt from a bpnet-init of its own."""
        setting = self.points[number - 1]
        done = run_child(self.init_command(setting) + [
            "--seed", setting["seed"], "-o", os.path.join(self.folder(number), "w0.txt")],
            "bpnet-init")
        if done is not None and done[0] != 0:
            raise Failure("bpnet-init failed (status %d): %s"
                          % (done[0], shown(done[2].decode("utf-8", "replace").strip(), 300)))

    # Each point's other files ---------------------------------------------

    def hold_patterns(self):
        """The patterns read once, as plan read them: their bytes, where small
        enough to hold, for every point's copy."""
        for key in ("train", "test"):
            patterns = getattr(self.sweep, key)
            if patterns is None or not self.sweep.copy_patterns or \
                    patterns.stamp[0] > LARGEST_HELD:
                continue
            try:
                with open(patterns.path, "rb") as f:
                    data = f.read(LARGEST_HELD + 1)
            except OSError as error:
                raise Failure("can't read %s: %s" % (shown(patterns.path), reason(error)))
            if (len(data), hashlib.sha256(data).hexdigest()) != patterns.stamp:
                raise Failure("%s changed while the plan was made" % shown(patterns.path))
            self.held[key] = data

    def copy_patterns(self, key, target):
        """A point's copy of the patterns; the (size, SHA-256) of what it got."""
        patterns = getattr(self.sweep, key)
        if key in self.held:
            write_new_file(target, self.held[key])
            return patterns.stamp
        return copy_with_stamp(patterns.path, target)

    def files(self, number):
        """A point's patterns, run file, command and record of its inputs, its
        weights made already; its run records."""
        setting = self.points[number - 1]
        folder = self.folder(number)
        stamps = [("w0.txt", file_stamp(os.path.join(folder, "w0.txt")))]
        names = {}
        for key in ("train", "test"):
            patterns = getattr(self.sweep, key)
            if patterns is None:
                continue
            if self.sweep.copy_patterns:
                names[key] = key + ".pat"
                stamp = self.copy_patterns(key, os.path.join(folder, names[key]))
            else:
                names[key], stamp = patterns.path, patterns.stamp
            if stamp != patterns.stamp:
                raise Failure("%s changed while the plan was made" % shown(patterns.path))
            stamps.append((names[key], stamp))
        records, run_text, run_stamp, command = self.kind_files(setting, names)
        self.records[number] = records
        write_new_file(os.path.join(folder, "point.run"), run_text)
        stamps.append(("point.run", run_stamp))
        write_new_file(os.path.join(folder, "command"), command)
        write_new_file(os.path.join(folder, INPUTS), stamp_lines(stamps))

    def kind_files(self, setting, names):
        """The run records, run file (its bytes and stamp) and command of
        the points of one setting but the seed, which none of them names:
        made once for all of them."""
        kind = kind_of(setting)  # (the names are the sweep's, alike for every point)
        if kind not in self.kinds:
            sweep = self.sweep
            records = [RunRecord("train.res", "train.err", names["train"], "w0.txt", "w1.txt",
                                 sweep.train.count, setting["iterations"], sweep.inputs,
                                 setting["hidden"], sweep.outputs, setting["rate"],
                                 setting["momentum"])]
            if sweep.test:
                records.append(records[0]._replace(results="test.res", log="test.err",
                                                   patterns=names["test"], weights="w1.txt",
                                                   weights_out="w2.txt", count=sweep.test.count,
                                                   iterations="1"))
            run_text = encoded(run_file_text(records))
            command = encoded(" ".join(shlex.quote(a)
                                       for a in ["bpnet"] + bpnet_arguments(setting)) + "\n")
            self.kinds[kind] = (records, run_text,
                                (len(run_text), hashlib.sha256(run_text).hexdigest()), command)
        return self.kinds[kind]

    # The check ------------------------------------------------------------

    def check(self, numbers):
        """bpnet-check on the points' run files, as their bpnet will read them,
        many points a process: a trap it finds (a pattern file's targets that
        no output reaches, say) fails the point, so that no sweep is planned
        to run into it."""
        with_name = [dict(self.points[n - 1], point=self.name(n), number=n) for n in numbers]
        size = max(1, min(MOST_PER_CHECK, math.ceil(len(numbers) / self.workers)))
        groups = packs(with_name, size)
        again = []

        def packed(group):
            members = groups[group]
            records = [packed_record(record, point["point"])
                       for point in members for record in self.records[point["number"]]]
            path = work_file(self.out, ".run", run_file_text(records))
            try:
                done = run_child([self.bpnet_check] + bpnet_arguments(
                    members[0], os.path.basename(path)), "bpnet-check", cwd=self.out)
            finally:
                os.unlink(path)
            if done is not None and done[0] != 0:
                runs = [p["number"] for p in members for _ in self.records[p["number"]]]
                found = runs_found(done[0], done[1], os.path.basename(path), len(runs))
                if found is None:
                    again.extend(p["number"] for p in members)
                else:
                    again.extend(sorted({runs[n - 1] for n in found}))

        for group in self.pool(range(len(groups)), packed):
            again.extend(p["number"] for p in groups[group])
        self.failures.update(self.pool(sorted(again), self.check_one))

    def check_one(self, number):
        check_point(self.bpnet_check, self.folder(number), self.points[number - 1])

    def check_alike(self, numbers):
        """check() on one point of each kind, its finding every such point's.

        Points whose folders this plan made differ, to bpnet-check, only in
        their seeds, which change nothing it reads but the values of w0.txt:
        their count is the network's, and bpnet-init draws every one finite
        (from a range of at most 3e38). Every other setting (the sizes, the
        counts, the rate and momentum, bpnet's options), each point's
        patterns (the bytes plan read, or the sweep's own files), the names
        in its run file and a new folder to write in are alike, so its
        report in its folder is, to the byte, that of any other point of its
        kind. A point whose folder was there before may hold anything (a
        folder by the name of an output, say): it is checked as itself."""
        kinds = {}
        alone = []
        for number in numbers:
            if number in self.made:
                kinds.setdefault(kind_of(self.points[number - 1]), []).append(number)
            else:
                alone.append(number)
        firsts = {members[0]: members for members in kinds.values()}
        before = set(self.failures)
        self.check(sorted(list(firsts) + alone))
        for first, members in firsts.items():
            if first in self.failures and first not in before:
                for number in members[1:]:
                    self.failures[number] = self.failures[first]


def runs_found(status, report, run_file, count):
    """The runs (from 1) that bpnet-check's report of a run file of `count`
    runs names a finding of; None where it says anything else (a finding of
    the command line or of the run file as a whole, a failure): then every
    run is to be checked again alone. Each point's runs are read alike in a
    packed run file and alone (its names differ, in folders of their own), so
    a point with a finding alone has one in the pack, at one of its runs."""
    if status != 1:
        return None
    lines = report.decode("utf-8", "surrogateescape").splitlines()[:-1]  # (the last sums up)
    at = re.compile(r"^%s:[0-9]+: run ([0-9]+): " % re.escape(run_file))
    found = set()
    for line in lines:
        m = at.match(line)
        if not m or not 1 <= int(m.group(1)) <= count:
            return None
        found.add(int(m.group(1)))
    return found or None


def check_point(bpnet_check, folder, setting):
    """bpnet-check on one point's run file, in its folder: a trap it finds
    fails the point with bpnet-check's first finding."""
    done = run_child([bpnet_check] + bpnet_arguments(setting), "bpnet-check", cwd=folder)
    if done is None:
        return
    status, out, err = done
    findings = out.decode("utf-8", "replace").splitlines()[:-1]  # (the last line sums up)
    if status == 1 and findings:
        more = " (and %d more)" % (len(findings) - 1) if len(findings) > 1 else ""
        raise Failure("bpnet-check: %s%s" % (shown(findings[0], 300), more))
    if status != 0:
        raise Failure("bpnet-check failed (status %d): %s" % (
            status, shown(err.decode("utf-8", "replace").strip(), 300)))


def flush_file_systems(folders):
    """Every file of the file systems that hold the folders, on the disk:
    `sync --file-system` (one system call for each, on Linux). False where
    that can't be done (another system, no such program, a failure of any
    kind), and the files are to be flushed one by one, each failure named."""
    if not sys.platform.startswith("linux"):
        return False
    program = shutil.which("sync")
    if program is None:
        return False
    done = run_child([program, "--file-system", "--"] + folders, "sync")
    Stop.check()
    return done is not None and done[0] == 0


def flush(paths, folders):
    """The files (in those folders) on the disk, before the manifest that
    says the plan is whole: one flush of each file system they are on where
    the system can (a file's flush costs about as much as a file system's
    of a few files, and thousands of them were most of a plan's time), else
    many files' at once. A failure: its one-line message."""
    systems = {}
    for folder in folders:
        try:
            systems.setdefault(os.stat(folder).st_dev, folder)
        except OSError as error:
            raise Failure("can't write the files in %s: %s" % (shown(folder), reason(error)))
    if flush_file_systems(list(systems.values())):
        return

    def one(path):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    unflushed = run_pool(paths, one, 16)
    Stop.check()
    if unflushed:
        path, error = sorted(unflushed.items())[0]
        raise Failure("can't write file %s: %s" % (shown(path), reason(error)))


def own_folders(out, total):
    """Refuses a plan into folders that someone else made: the sweep's
    folder, its points/ and a point's folder, where they exist already, must
    be this user's, and the last two real folders, not links. Another user
    who made them (in a shared /tmp, say) could read the plan, change what
    its runs write, or have its files written through links of theirs."""
    me = os.geteuid()
    folders = [(out, os.stat), (os.path.join(out, "points"), os.lstat)] + [
        (os.path.join(out, "points", point_name(n, total)), os.lstat) for n in range(1, total + 1)]
    for folder, look in folders:
        try:
            info = look(folder)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise Failure("can't make %s: %s" % (shown(folder), reason(error)))
        if info.st_uid != me:
            raise Refusal("%s belongs to another user (uid %d): plan into a folder of your own"
                          % (shown(folder), info.st_uid))
        if folder != out and not stat.S_ISDIR(info.st_mode):
            raise Refusal("%s is not a folder%s: plan into a new folder" % (
                shown(folder), " (a symbolic link)" if stat.S_ISLNK(info.st_mode) else ""))


def command_plan(args, programs):
    out = args.folder
    line_breaks(os.path.abspath(out), "the sweep folder")
    sweep = parse_sweep(args.sweep_file)
    programs.get("bpnet-init")
    programs.get("bpnet-check")
    if os.path.exists(os.path.join(out, "points.csv")):
        raise Failure("%s already holds a plan (points.csv); plan into a new folder" % shown(out))
    points = grid(sweep)
    total = len(points)
    own_folders(out, total)
    try:
        with open(args.sweep_file, "rb") as f:
            sweep_text = f.read()
        os.makedirs(os.path.join(out, "points"), exist_ok=True)
    except OSError as error:
        raise Failure("can't make %s: %s" % (shown(out), reason(error)))
    write_file(os.path.join(out, "sweep.txt"), sweep_text)
    remove_work_files(out)
    maker = Maker(sweep, points, out, programs, usable_cpus(programs))
    Stop.cooperative = True
    try:
        maker.hold_patterns()
        for number in range(1, total + 1):
            try:
                os.mkdir(maker.folder(number))
                maker.made.add(number)
            except FileExistsError:
                pass  # (a folder of the user's own: own_folders saw to it)
            except OSError as error:
                maker.failures[number] = error
        maker.weights()
        # (One thread: a file is a few short system calls, and threads would
        # take turns at the interpreter between them, which costs more CPU
        # than the files and saves no time.)
        maker.failures.update(maker.pool(maker.alive(range(1, total + 1)), maker.files, 1))
        maker.check_alike(maker.alive(range(1, total + 1)))
    finally:
        remove_work_files(out)
    failures = maker.failures
    if failures:
        for number in sorted(failures)[:10]:
            say("point %s can't be made: %s"
                % (point_name(number, total), reason(failures[number], named=True)))
        if len(failures) > 10:
            say("... and %d more points" % (len(failures) - 10))
        raise Failure("%d of %d points could not be made; no plan was written (points.csv)"
                      % (len(failures), total))
    names = ["w0.txt", "point.run", "command", INPUTS] + [
        key + ".pat" for key in ("train", "test") if getattr(sweep, key) and sweep.copy_patterns]
    flush([os.path.join(maker.folder(n), name) for n in range(1, total + 1) for name in names],
          [os.path.join(out, "points")] +
          [maker.folder(n) for n in range(1, total + 1) if n not in maker.made])
    manifest = io.StringIO()
    writer = csv.writer(manifest, lineterminator="\n")
    settings = plan_settings(sweep.extended, sweep.wide)
    writer.writerow(["point"] + settings)
    for number, setting in enumerate(points, 1):
        writer.writerow([point_name(number, total)] + [setting[key] for key in settings])
    write_file(os.path.join(out, "points.csv"), manifest.getvalue())
    print("%s: %d points in %s" % (PROG, total, shown(os.path.join(out, "points"), 4096)))
    return 0
