#!/usr/bin/env python3
"""The terminal's settings after a run that a signal ended or stopped.

bpnet runs with a pseudo-terminal as its standard input and controlling
terminal, in a process group of its own in the terminal's foreground (as a
shell with job control would start it). Once it is training (echo off),
it gets a signal; afterwards the terminal's settings must equal those from
before the run:
  SIGINT, SIGTERM, SIGHUP, SIGQUIT: ended with status 130, 143, 129, 131,
  the progress line ended with a line end;
  SIGTSTP: stopped with the old settings, key mode back after SIGCONT, then
  an Escape key ends the training and the run finishes with status 0.

  terminal_signals.py BPNET
"""
import os
import pty
import random
import signal
import sys
import tempfile
import termios
import time

BPNET = os.path.abspath(sys.argv[1])
TIMEOUT = 20.0
SKIP = 77


def make_run_folder():
    """A run long enough to be interrupted at leisure: 200 patterns,
    30-30-10 units, 32767 iterations, no early stop (-d0)."""
    folder = tempfile.mkdtemp(prefix="bpnet-tty-")
    rng = random.Random(4)
    with open(os.path.join(folder, "pat"), "w") as f:
        for p in range(200):
            values = [rng.random() for _ in range(30)] + [rng.random() for _ in range(10)]
            f.write(" ".join("%.3f" % v for v in values) + " %d\n" % p)
    open(os.path.join(folder, "w0"), "w").close()  # all weights 0
    with open(os.path.join(folder, "runs"), "w") as f:
        f.write("1 res err pat w0 w1 200 32767 30 30 10 0.5 0.9\n")
    return folder


def wait_for(condition, what):
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def echo_off(slave):
    return not termios.tcgetattr(slave)[3] & termios.ECHO


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def start(folder, slave_name):
    """Starts bpnet; returns (leader pid, bpnet pid). The leader owns the
    terminal's session and waits for bpnet, then exits with its status."""
    report_r, report_w = os.pipe()
    leader = os.fork()
    if leader == 0:
        os.close(report_r)
        os.setsid()
        tty = os.open(slave_name, os.O_RDWR)  # becomes the controlling terminal
        child = os.fork()
        if child == 0:
            os.setpgid(0, 0)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(tty, os.getpgrp())
            for sig in (signal.SIGTTOU, signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                        signal.SIGQUIT, signal.SIGTSTP, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)
            os.dup2(tty, 0)
            log = os.open(os.path.join(folder, "console"), os.O_WRONLY | os.O_CREAT, 0o644)
            os.dup2(log, 1)
            os.dup2(log, 2)
            os.chdir(folder)
            os.execv(BPNET, ["bpnet", "-d0", "runs"])
        os.write(report_w, b"%d" % child)
        os.close(report_w)
        _, status = os.waitpid(child, 0)
        os._exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status)
                 else 128 + os.WTERMSIG(status))
    os.close(report_w)
    child = int(os.read(report_r, 32))
    os.close(report_r)
    return leader, child


def leader_status(leader):
    _, status = os.waitpid(leader, 0)
    return os.waitstatus_to_exitcode(status)


def check(name, condition, detail=""):
    if not condition:
        raise AssertionError("%s: %s" % (name, detail))


def run_case(name, sig, expected):
    """One signal case; None when it holds, else (what failed, the leader's
    status or None, the end of the program's console text)."""
    folder = make_run_folder()
    master, slave = pty.openpty()
    slave_name = os.ttyname(slave)
    before = termios.tcgetattr(slave)
    status = None
    try:
        leader, child = start(folder, slave_name)
        wait_for(lambda: echo_off(slave), "key mode")
        os.kill(child, sig)
        if sig == signal.SIGTSTP:
            wait_for(lambda: process_state(child) == "T", "the stop")
            check(name, termios.tcgetattr(slave) == before, "settings differ while stopped")
            os.kill(child, signal.SIGCONT)
            wait_for(lambda: echo_off(slave), "key mode after SIGCONT")
            os.write(master, b"\x1b")  # Escape: training ends, files are written
        status = leader_status(leader)
        check(name, status == expected, "status %d, expected %d" % (status, expected))
        after = termios.tcgetattr(slave)
        check(name, after == before, "settings differ: %r / %r" % (before, after))
        if sig == signal.SIGTSTP:
            check(name, os.path.exists(os.path.join(folder, "w1")), "no final weights")
        else:
            # A progress line shown (ended by a carriage return) gets its line end.
            check(name, console_text(folder).endswith(b"\n"),
                  "the console's text ends %r" % console_text(folder)[-40:])
        return None
    except AssertionError as e:
        try:
            os.kill(child, signal.SIGKILL)
        except (ProcessLookupError, UnboundLocalError):
            pass
        return (str(e), status, console_text(folder)[-300:])
    finally:
        os.close(master)
        os.close(slave)
        os.system("rm -rf '%s'" % folder)


def console_text(folder):
    try:
        with open(os.path.join(folder, "console"), "rb") as f:
            return f.read()
    except OSError:
        return b""


def main():
    try:
        for fd in os.openpty():
            os.close(fd)
    except OSError as e:
        print("skip: no pseudo-terminal here (%s)" % e)
        return SKIP
    failures = 0
    cases = [("SIGINT", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143),
             ("SIGHUP", signal.SIGHUP, 129), ("SIGQUIT", signal.SIGQUIT, 131),
             ("SIGTSTP/SIGCONT", signal.SIGTSTP, 0)]
    # BPNET_NO_STOP_CASE=REASON leaves the stop and continue out, saying why
    # (a build whose emulator can't stop and continue a program reliably).
    no_stop = os.environ.get("BPNET_NO_STOP_CASE")
    if no_stop:
        print("left out SIGTSTP/SIGCONT: %s" % no_stop)
        cases = [c for c in cases if c[1] != signal.SIGTSTP]
    # BPNET_EMULATOR_ABORTS=REASON: a case whose program ended by SIGABRT is
    # tried once more, saying so and what the program printed (an emulator
    # known to abort threaded programs now and then, as REASON says).
    emulator_aborts = os.environ.get("BPNET_EMULATOR_ABORTS")
    for name, sig, expected in cases:
        problem = run_case(name, sig, expected)
        if problem and emulator_aborts and problem[1] == 128 + signal.SIGABRT:
            print("again %s: aborted (%s), console %r" % (name, emulator_aborts, problem[2]))
            problem = run_case(name, sig, expected)
        if problem:
            failures += 1
            print("FAIL %s" % problem[0])
            print("     console %r" % problem[2])
        else:
            print("ok   %s" % name)
    print("terminal cases: %d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
