"""Points and locks: the run file of a point, a planned sweep's manifest
(points.csv) read row by row, and the per-point step with its lock: what
an earlier try left removed, bpnet's outcome judged from its files and
console, the point's status written last.
"""

import collections
import csv
import errno
import fcntl
import os
import re
import stat

from .common import (Failure, Refusal, TEMPORARY, WHOLE, encoded, read_text, reason,
                     sha256, shown, write_all)
from .inputs import changed_inputs
from .sweepfile import EXTENDED, check_value, plan_settings
from .processes import Stop


# Run files: one record per run, its fields in the order bpnet reads them.

RunRecord = collections.namedtuple("RunRecord", [
    "results", "log", "patterns", "weights", "weights_out",
    "count", "iterations", "inputs", "hidden", "outputs", "rate", "momentum"])


def run_file_text(records):
    return "%d\n" % len(records) + "".join(" ".join(str(v) for v in r) + "\n" for r in records)


def read_run_file(path, stamps=None, states=None):
    """The records of a run file that plan wrote (ValueError if it isn't one).
    `stamps`: the cache of changed_inputs, given the run file's stamp by its
    state as it is read (the point's check of its inputs then reads it no
    more); `states` gets that state by the file's path (nor looks at it
    again)."""
    if stamps is None:
        text = read_text(path)
    else:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | os.O_CLOEXEC)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise OSError(errno.EINVAL, "not a regular file", path)
            # (A read short of what was asked for is a regular file's end.)
            want = info.st_size + 1
            pieces = [os.read(fd, want)]
            while len(pieces[-1]) == want:
                want = 1 << 16
                pieces.append(os.read(fd, want))
        finally:
            os.close(fd)
        data = b"".join(pieces)
        state = (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)
        stamps[state] = (len(data), sha256(data).hexdigest())
        if states is not None:
            states[path] = state
        text = data.decode("utf-8", errors="surrogateescape")
    tokens = text.split()
    if not tokens or not WHOLE.match(tokens[0]) or not 1 <= int(tokens[0]) <= 2 or \
            len(tokens) != 1 + len(RunRecord._fields) * int(tokens[0]):
        raise ValueError("not a run file of one or two runs")
    width = len(RunRecord._fields)
    return [RunRecord(*tokens[1 + width * r:1 + width * (r + 1)]) for r in range(int(tokens[0]))]


def bpnet_arguments(setting, run_file="point.run"):
    """bpnet's command line for a point's settings: -e and -d, then the
    double-dash options of the extended settings it has."""
    arguments = ["-e" + setting["report"], "-d" + setting["threshold"]]
    if setting.get("wide_counts") == "yes":
        arguments.append("--wide-counts")
    if setting.get("stop_margin"):
        arguments.append("--stop-margin=" + setting["stop_margin"])
    if setting.get("check"):
        arguments.append("--check=" + setting["check"])
    if setting.get("update", "batch") != "batch":
        arguments.append("--update=" + setting["update"])
    if setting.get("order", "fixed") != "fixed":
        arguments.append("--order=" + setting["order"])
    return arguments + [run_file]


def packed_record(record, point_name):
    """A point's run record for a run file in the sweep's folder: its file
    names into the point's folder (names already absolute stay)."""
    def into(name):
        return name if os.path.isabs(name) else "points/%s/%s" % (point_name, name)
    return record._replace(results=into(record.results), log=into(record.log),
                           patterns=into(record.patterns), weights=into(record.weights),
                           weights_out=into(record.weights_out))


def packs(points, size):
    """The points as packs for one bpnet process each: consecutive points
    that give bpnet the same options, at most `size` together."""
    groups = []
    for point in points:
        options = bpnet_arguments(point)
        if groups and groups[-1][0] == options and len(groups[-1][1]) < size:
            groups[-1][1].append(point)
        else:
            groups.append((options, [point]))
    return [members for _, members in groups]


def point_name(number, total):
    return "%0*d" % (max(4, len(str(total))), number)


# ---------------------------------------------------------------------------
# Reading a plan

class Plan:
    """A planned sweep: its manifest, checked row by row, so that a damaged
    or edited points.csv is refused rather than run."""

    def __init__(self, folder):
        self.folder = folder
        manifest = os.path.join(folder, "points.csv")
        try:
            with open(manifest, newline="", encoding="utf-8", errors="surrogateescape") as f:
                rows = list(csv.reader(f))
        except OSError as error:
            raise Refusal("%s is not a planned sweep: can't read %s (%s)"
                          % (shown(folder), shown(manifest), reason(error)))
        except csv.Error as error:
            raise Refusal("%s is damaged: %s" % (shown(manifest), reason(error)))
        classic = ["point"] + plan_settings([], False)
        header = rows[0] if rows else []
        extended = [key for key in header[len(classic):] if key in EXTENDED]
        wide = header[len(classic) + len(extended):] == ["wide_counts"]
        self.columns = ["point"] + plan_settings(extended, wide)
        if header != self.columns or extended != [k for k in EXTENDED if k in extended]:
            raise Refusal("%s is not a points manifest (its first line must be %s, then any of "
                          "%s and wide_counts)"
                          % (shown(manifest), ",".join(classic), ", ".join(EXTENDED)))
        rows = [row for row in rows[1:] if row]
        if not rows:
            raise Refusal("%s lists no points" % shown(manifest))
        self.points = []
        checked = set()  # (key, value) found good: points share most values
        for number, row in enumerate(rows, 1):
            where = "%s:%d" % (shown(manifest), number + 1)
            if len(row) != len(self.columns):
                raise Refusal("%s: %d fields, not %d" % (where, len(row), len(self.columns)))
            point = dict(zip(self.columns, row))
            if point["point"] != point_name(number, len(rows)):
                raise Refusal("%s: point %s where point %s belongs"
                              % (where, shown(point["point"]), point_name(number, len(rows))))
            if wide and point["wide_counts"] != "yes":
                raise Refusal("%s: wide_counts must be yes, not '%s'"
                              % (where, shown(point["wide_counts"])))
            for key in self.columns[1:len(self.columns) - wide]:
                if (key, point[key]) not in checked:
                    check_value(key, point[key], where, wide, value_needed=False)
                    checked.add((key, point[key]))
            self.points.append(point)
        self.by_number = {int(p["point"]): p for p in self.points}

    def point_folder(self, point):
        return os.path.join(self.folder, "points", point["point"])

    def find(self, text):
        if not WHOLE.match(text) or len(text) > 20 or int(text) not in self.by_number:
            raise Refusal("no point %s in %s (points 1 to %d)"
                          % (shown(text), shown(self.folder), len(self.points)))
        return self.by_number[int(text)]

    def find_all(self, text):
        """The points of a list such as 7 or 1-14,20 (as Slurm writes arrays),
        in ascending order."""
        numbers = set()
        for item in text.split(","):
            first, dash, last = item.partition("-")
            # (A range without one of its ends, -1 say, is refused as written.)
            a = self.find(first or item)
            b = self.find(last or item) if dash else a
            if int(b["point"]) < int(a["point"]):
                raise Refusal("points %s: a range that ends below its start" % shown(item))
            numbers.update(range(int(a["point"]), int(b["point"]) + 1))
        return [self.by_number[n] for n in sorted(numbers)]


# ---------------------------------------------------------------------------
# The per-point step

CONSOLE, STATUS, LOCK = "console.txt", "status", ".lock"
DONE = "done\n"


def point_status(folder):
    try:
        return read_text(os.path.join(folder, STATUS))
    except OSError:
        return None


# The end of an error log that says whether bpnet finished it: its closing
# line (at most about 80 bytes) and the empty line before it, with room.
LOG_TAIL = 256


def log_is_closed(path):
    """An error log that bpnet finished: its last line is the closing line,
    after an empty line. (Only its tail is read: a long log costs no more.)"""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return False
        size = info.st_size
        tail = os.pread(fd, LOG_TAIL, max(0, size - LOG_TAIL))
        lines = tail.split(b"\n")
        if len(tail) < size and len(lines) < 4:
            # (Its first piece may be the end of a line: the whole log, then.)
            lines = os.pread(fd, size + 1, 0).split(b"\n")
    except OSError:
        return False
    finally:
        os.close(fd)
    return len(lines) >= 3 and lines[-1] == b"" and lines[-3] == b"" and \
        re.match(rb"^-?\d+  \d", lines[-2]) is not None


def console_messages(text):
    """bpnet's messages in its console text, without the run labels and the
    progress lines."""
    messages = []
    for line in re.split(r"[\r\n]", text):
        line = line.strip()
        if line and line not in ("Training...", "Testing") and not line.startswith("Iteration "):
            messages.append(line)
    return messages


BUSY = "busy"


def take_lock(folder, name, tell, wait=True):
    """Locks a point for this step (the lock is handed on to bpnet, so a bpnet
    left running by a killed sweep keeps its point busy); returns the
    descriptor. While another process holds it: without `wait`, says so and
    gives BUSY at once; with it, waits (for a point found busy before), and
    gives None after a stop."""
    lock = os.open(os.path.join(folder, LOCK), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                # A file system without locks (some cluster file systems):
                # the point runs unguarded.
                return lock
        if not wait:
            os.close(lock)
            tell("point %s is being run by another process (it holds %s); waiting for it"
                 % (name, os.path.join(shown(folder), LOCK)))
            return BUSY
        if Stop.event.wait(0.1):
            os.close(lock)
            return None


def remove_outputs(folder, records, present=None):
    """What an earlier try at the point left: its outputs, what a signal had
    bpnet save, and temporaries of killed runs. Only names of the point's
    own folder are removed, whatever a run file names. `present`: the
    folder's names, where the caller has just listed them."""
    names = {CONSOLE, STATUS}
    for record in records:
        names.update((record.results, record.log, record.weights_out,
                      record.weights_out + ".interrupted"))
    if present is None:
        present = os.listdir(folder)
    names.update(n for n in present if TEMPORARY.search(n))
    # (Only the names there are: a fresh point asks nothing more of the disk.)
    for name in names.intersection(present):
        if os.path.basename(name) != name or name in (".", ".."):
            continue
        try:
            os.unlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass


DONE_ALREADY, RAN, STOPPED = "done already", "ran", "stopped"


def write_point_file(folder, name, content, whole=True):
    """Writes one of a point's own files while its lock is held, so that no
    other process writes it: `whole`, through a temporary of a fixed name
    and a rename (a reader sees the old file or the new one; a killed try's
    temporary is removed with the point's outputs), else in place (the
    console text, which the status written after it vouches for). Neither
    is flushed to the disk: a crash at worst makes the point run again."""
    path = os.path.join(folder, name)
    target = path + ".tmp_sweep" if whole else path  # (a TEMPORARY name)
    data = encoded(content)
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)
        if whole:
            os.replace(target, path)
    except OSError as error:
        raise Failure("can't write file %s: %s" % (shown(path), reason(error)))


def prepare_point(folder, stamps):
    """With the point's lock held: None when the point is done already, else
    its run file's records, its earlier outputs removed. A problem (its run
    file or its inputs) is written to its status and raised as Failure."""
    # (The folder's names first: a point never run has no status to read,
    # and what an earlier try left is found in the same list.)
    try:
        present = os.listdir(folder)
    except OSError:
        present = None
    if (present is None or STATUS in present) and point_status(folder) == DONE:
        return None
    states = {}
    try:
        records = read_run_file(os.path.join(folder, "point.run"), stamps, states)
    except (OSError, ValueError) as error:
        problem = "its run file point.run can't be read: %s" % reason(error)
        write_point_file(folder, STATUS, "failed: %s\n" % problem)
        raise Failure(problem)
    # (A run file that changed names outputs the plan never made: nothing
    # it names is removed.)
    changed = changed_inputs(folder, stamps, states)
    if changed:
        problem = "; ".join(changed)
        write_point_file(folder, STATUS, "failed: %s\n" % problem)
        raise Failure(problem)
    remove_outputs(folder, records, present)
    return records


def unfinished_outputs(folder, records):
    """The outputs of a point's runs that bpnet did not leave whole, as
    messages."""
    # (A closed log is there: only a log that isn't closed is looked for.)
    closed = {r.log for r in records if log_is_closed(os.path.join(folder, r.log))}
    expected = [name for r in records for name in (r.weights_out, r.log, r.results)]
    missing = [n for n in expected
               if n not in closed and not os.path.isfile(os.path.join(folder, n))]
    unclosed = [r.log for r in records if r.log not in missing and r.log not in closed]
    return ["%s missing" % n for n in missing] + ["%s not finished" % n for n in unclosed]


def finish_point(folder, records, status, kept, unfinished=None):
    """Writes what bpnet left on the console for the point (console.txt) and
    its status; RAN, or the reason it failed. `unfinished`: the point's
    unfinished_outputs when the caller has just looked."""
    write_point_file(folder, CONSOLE, kept, whole=False)
    messages = console_messages(kept)
    if unfinished is None:
        unfinished = unfinished_outputs(folder, records)
    # A run that goes on after a message (a short pattern file, results
    # that could not be written) did not do what the point asks for.
    said = [m for m in messages if m.startswith("bpnet:")]
    if status != 0:
        how = "status %d" % status if status > 0 else "signal %d" % -status
        problem = "%s (%s)" % ("; ".join(messages) or "no message", how)
    elif unfinished or said:
        problem = "; ".join(messages + unfinished)
    else:
        write_point_file(folder, STATUS, DONE)
        return RAN
    write_point_file(folder, STATUS, "failed: %s\n" % shown(problem, 1000))
    return problem


def kept_console(text):
    """What bpnet left on the screen: the lines a carriage return did not
    overwrite."""
    return re.sub(r"[^\r\n]*\r(?!\n)", "", text)


def array_ranges(numbers):
    """Numbers in ascending order as Slurm's array list: 1-3,5,7-8."""
    parts = []
    start = previous = None
    for n in numbers + [None]:
        if previous is not None and n == previous + 1:
            previous = n
            continue
        if start is not None:
            parts.append(str(start) if start == previous else "%d-%d" % (start, previous))
        start = previous = n
    return ",".join(parts)
