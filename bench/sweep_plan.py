#!/usr/bin/env python3
"""What `bpnet-sweep plan` costs a point, against what `bpnet-sweep run`
costs it, on XOR's 2-2-1 network (momentum 0 and 0.9, 10000 iterations at
most, threshold 0.04, report every 10, as examples/sweep-xor).

    python3 bench/sweep_plan.py [BUILD_DIR] [--points N] [--rounds R] [--folder DIR]

The plans and runs are made in DIR (default: a new folder in the system's
folder for temporary files): give one on another file system (a tmpfs such
as /dev/shm, or a disk) to see what the file system's work costs. Each round
plans the sweep into a new folder, then runs it; the CPU time is the command's
and its children's (user and system), the elapsed time the command's; the
medians of the rounds are printed, per point and for the whole command.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
XOR = os.path.join(os.path.dirname(HERE), "examples", "xor", "xor.pat")


def timed(command):
    """(CPU seconds of the command and its children, elapsed seconds)."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    err = child.stderr.read().decode("utf-8", "replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("%s: status %d\n%s" % (" ".join(command), child.returncode, err))
    return usage.ru_utime + usage.ru_stime, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--points", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder")
    args = parser.parse_args()
    if args.points < 2 or args.points % 2:
        sys.exit("--points must be an even number from 2 (two momentums, a seed each)")
    sweep_command = [sys.executable, os.path.join(os.path.abspath(args.build), "bpnet-sweep")]
    work = tempfile.mkdtemp(prefix="sweep-plan.", dir=args.folder)
    try:
        sweep_file = os.path.join(work, "xor.sweep")
        with open(sweep_file, "w") as f:
            f.write("train = %s\ninputs = 2\nhidden = 2\noutputs = 1\nseed = 1..%d\n"
                    "range = 0.5\nrate = 0.5\nmomentum = 0, 0.9\niterations = 10000\n"
                    "threshold = 0.04\nreport = 10\n" % (XOR, args.points // 2))
        plans, runs = [], []
        for round_ in range(args.rounds):
            folder = os.path.join(work, "plan-%d" % round_)
            plans.append(timed(sweep_command + ["plan", sweep_file, "-o", folder]))
            runs.append(timed(sweep_command + ["run", folder]))
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d XOR points in %s, %d rounds (medians)" % (
        args.points, os.path.dirname(work), args.rounds))
    print("| command | CPU ms a point | CPU s | elapsed s |")
    print("|---|---|---|---|")
    for name, times in (("plan", plans), ("run", runs)):
        cpu = statistics.median(t[0] for t in times)
        elapsed = statistics.median(t[1] for t in times)
        print("| %s | %.3f | %.3f | %.3f |" % (name, 1000 * cpu / args.points, cpu, elapsed))
    plan_cpu = statistics.median(t[0] for t in plans)
    run_cpu = statistics.median(t[0] for t in runs)
    print("plan's CPU is %.0f%% of run's" % (100 * plan_cpu / run_cpu))


if __name__ == "__main__":
    main()
