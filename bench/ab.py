#!/usr/bin/env python3
"""Two builds of bpnet's fast form against each other, alternated in one
sitting: the time of one training iteration, as bench_train measures it.

    ab.py OLD_BENCH_TRAIN NEW_BENCH_TRAIN [--sizes 4x2-2-1,...] [--threads 1,all]
          [--rounds 5] [--cpu N] [--inputs KIND]
    ab.py OLD_BPNET NEW_BPNET --example RUN_FILE [--threads 1,auto] [--rounds 5]

Each round runs every size at every thread count once with each binary,
the order of the two swapped from one round to the next. A count of 1 runs
pinned to CPU N (taskset -c N, default 2); other counts run on the CPUs the
process may use. --inputs passes bench_train's --inputs (random, binary,
sixteenths), for builds that have it. Prints a markdown table of the
median wall time per iteration of each and old / new (above 1: the new is
faster), the lowest and highest old / new of the rounds' pairs (the
noise), the load average before and after, and what else took CPU time.

With --example, the two are bpnet programs and each round times one whole
run of RUN_FILE (in a copy of its folder, "-d0" so that every iteration
runs) with BPNET_THREADS at each count ("auto": unset, the count the
program picks), in seconds of wall time.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = "4x2-2-1,200x30-20-5,1797x64-32-10,32767x256-128-32"


def run(binary, size, threads, cpu, inputs):
    cmd = [binary, "--threads", threads, "--sizes", size]
    if inputs:
        cmd += ["--inputs", inputs]
    if threads == "1":
        cmd = ["taskset", "-c", str(cpu)] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["threads"] and len(words) >= 6:
            return float(words[4]), int(words[3])
    raise RuntimeError("no timing from %s: %s" % (" ".join(cmd), out))


def run_example(binary, run_file, threads, cpu):
    """Seconds of one whole run of run_file by binary, in a scratch copy of its folder."""
    scratch = tempfile.mkdtemp(prefix="bpnet-ab-")
    try:
        work = os.path.join(scratch, "run")
        shutil.copytree(os.path.dirname(os.path.abspath(run_file)), work)
        env = dict(os.environ)
        env.pop("BPNET_THREADS", None)
        if threads != "auto":
            env["BPNET_THREADS"] = threads
        cmd = [os.path.abspath(binary), "-d0", os.path.basename(run_file)]
        if threads == "1":
            cmd = ["taskset", "-c", str(cpu)] + cmd
        start = time.monotonic()
        subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        return time.monotonic() - start
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def busy():
    """The processes that took the most CPU time lately, beside this one."""
    out = subprocess.run(["ps", "-eo", "pcpu,comm", "--sort=-pcpu"], capture_output=True,
                         text=True).stdout.splitlines()[1:]
    seen = [line.split(None, 1) for line in out if line.split()]
    return ", ".join("%s %s%%" % (c.strip(), p) for p, c in seen[:6] if float(p) >= 5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--sizes", default=SIZES)
    ap.add_argument("--threads", default="1,all")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=2)
    ap.add_argument("--inputs", default="")
    ap.add_argument("--example", default="")
    a = ap.parse_args()
    if a.example:
        a.sizes = os.path.basename(a.example)
    sizes, counts = a.sizes.split(","), a.threads.split(",")
    times = {}
    used = {}
    load_before = open("/proc/loadavg").read().split()[:3]
    busy_before = busy()
    for r in range(a.rounds):
        for size in sizes:
            for threads in counts:
                order = [("old", a.old), ("new", a.new)]
                if r % 2:
                    order.reverse()
                for which, binary in order:
                    if a.example:
                        t, n = run_example(binary, a.example, threads, a.cpu), threads
                    else:
                        t, n = run(binary, size, threads, a.cpu, a.inputs)
                    times.setdefault((size, threads, which), []).append(t)
                    used[(size, threads, which)] = n
    load_after = open("/proc/loadavg").read().split()[:3]
    unit = "s" if a.example else "ms"
    print("| %s | threads | old %s | new %s | old / new | rounds' old / new |" %
          ("run" if a.example else "size", unit, unit))
    print("|---|---:|---:|---:|---:|---|")
    for size in sizes:
        for threads in counts:
            olds, news = times[(size, threads, "old")], times[(size, threads, "new")]
            old, new = statistics.median(olds), statistics.median(news)
            # Each round's pair: the spread says how much of a difference is noise.
            pairs = sorted(o / n for o, n in zip(olds, news))
            n_old, n_new = str(used[(size, threads, "old")]), str(used[(size, threads, "new")])
            shown = (threads if n_old == n_new == threads else
                     "%s (%s)" % (threads, n_new) if n_old == n_new else
                     "%s (old %s, new %s)" % (threads, n_old, n_new))
            print("| %s | %s | %.4g | %.4g | %.2f | %.2f-%.2f |" %
                  (size, shown, old, new, old / new, pairs[0], pairs[-1]))
    print()
    print("%d rounds, medians; 1 thread pinned to CPU %d. Load average before %s, after %s." %
          (a.rounds, a.cpu, " ".join(load_before), " ".join(load_after)))
    print("Busy besides: %s." % (busy_before or "nothing above 5%"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
