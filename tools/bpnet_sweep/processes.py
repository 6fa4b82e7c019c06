"""The programs a sweep runs (bpnet, bpnet-init, bpnet-plot, bpnet-check),
the CPUs it may use, and stopping: SIGINT, SIGTERM and SIGHUP end the
children (each in a process group of its own) and then the command.
"""

import os
import re
import signal
import subprocess
import sys
import threading

from .common import Failure, Interrupted, PROG, shown


# Programs

def find_program(name, option_value, variable):
    """The option, then the environment variable, then beside this program
    (as named, then with links resolved), then PATH."""
    given = option_value or os.environ.get(variable)
    if given:
        path = os.path.abspath(given)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise Failure("%s %s is not a program that can be run (given with --%s or %s)"
                          % (name, shown(path), name, variable))
        return path
    for folder in (os.path.dirname(os.path.abspath(sys.argv[0])),
                   os.path.dirname(os.path.realpath(sys.argv[0]))):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    import shutil  # (read only when the program is not beside this one)
    found = shutil.which(name)
    if not found:
        raise Failure("can't find %s (beside %s, on PATH, or given with --%s or %s)"
                      % (name, PROG, name, variable))
    return os.path.abspath(found)


PROGRAM_NAMES = ("bpnet", "bpnet-init", "bpnet-plot", "bpnet-check")


class Programs:
    def __init__(self, options):
        self.options = options
        self.found = {}

    def get(self, name):
        if name not in self.found:
            variable = name.upper().replace("-", "_")
            self.found[name] = find_program(name, self.options.get(name), variable)
        return self.found[name]


def usable_cpus(programs):
    """The CPUs this process may use, as bpnet counts them (its CPU set, less
    a control group's quota, the tightest up the tree, v1 or v2); the CPU
    set alone where no bpnet can say."""
    try:
        done = subprocess.run([programs.get("bpnet"), "--cpus"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        if done.returncode == 0 and re.fullmatch(r"[1-9]\d{0,5}\n", done.stdout):
            return int(done.stdout)
    except (Failure, OSError, subprocess.SubprocessError):
        pass
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Stopping: SIGINT, SIGTERM and SIGHUP end the bpnet runs (each in a process
# group of its own, so a signal to this program alone reaches them too) and
# then this program, with what was left said.

def grace_period():
    """Seconds a child has to end after a stop before it is killed: 1, or
    BPNET_SWEEP_GRACE where it gives from 0.01 to 60 (a test's shorter wait)."""
    text = os.environ.get("BPNET_SWEEP_GRACE", "")
    if re.match(r"^[0-9]{1,2}(\.[0-9]{1,3})?\Z", text) and 0.01 <= float(text) <= 60:
        return float(text)
    return 1.0


class Stop:
    lock = threading.RLock()
    event = threading.Event()
    number = None
    children = set()       # subprocess.Popen, each leading its own group
    cooperative = False    # the command watches `event` itself
    GRACE = grace_period()  # seconds a child has to end before it is killed

    @classmethod
    def request(cls, number):
        with cls.lock:
            first = cls.number is None
            if first:
                cls.number = number
            cls.event.set()
            cls.signal_children(signal.SIGTERM if first else signal.SIGKILL)
        if first:
            timer = threading.Timer(cls.GRACE, cls.signal_children, (signal.SIGKILL,))
            timer.daemon = True
            timer.start()

    @classmethod
    def signal_children(cls, number):
        with cls.lock:
            for child in list(cls.children):
                try:
                    os.killpg(child.pid, number)
                except OSError:
                    pass  # already ended

    @classmethod
    def start(cls, command, **options):
        """Starts a child in a group of its own, unless a stop came first
        (then None)."""
        with cls.lock:
            if cls.event.is_set():
                return None
            child = subprocess.Popen(command, start_new_session=True, **options)
            cls.children.add(child)
            return child

    @classmethod
    def ended(cls, child):
        with cls.lock:
            cls.children.discard(child)

    @classmethod
    def check(cls):
        if cls.event.is_set():
            raise Interrupted(cls.number)


def on_signal(number, frame):
    Stop.request(number)
    if not Stop.cooperative:
        raise Interrupted(number)


SIGNAL_NAMES = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


def run_pool(items, work, workers):
    """Calls work(item) for every item on `workers` threads, until a stop.
    Returns {item: exception} for the items whose work raised one."""
    items = list(items)
    lock = threading.Lock()
    upcoming = iter(items)
    failures = {}

    def worker():
        while not Stop.event.is_set():
            with lock:
                item = next(upcoming, None)
            if item is None:
                return
            try:
                work(item)
            except Exception as error:  # any failure is this item's, never the pool's
                with lock:
                    failures[item] = error

    threads = [threading.Thread(target=worker) for _ in range(max(1, min(workers, len(items))))]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.2)
    return failures


def signal_name():
    return SIGNAL_NAMES.get(Stop.number, "signal %s" % Stop.number)
