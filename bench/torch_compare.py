#!/usr/bin/env python3
"""bpnet's fast form against PyTorch's best thread count, on the CPUs this
process may use, alternated in one sitting.

    torch_compare.py BENCH_TRAIN [--sizes 1797x64-32-10,32767x256-128-32]
                     [--rounds 3] [--bpnet-threads auto] [--quick]

PyTorch does the same full-batch step in float32, written by hand
(torch_peer.py: every pattern forward, the error terms, the batch gradient,
the change with momentum), on random networks of the same sizes and the same
kinds of values as bench_train's (inputs uniform in [0, 1), targets 0 or 1,
weights in [-0.3, 0.3)), at every thread count from 1 to the CPUs allowed,
its own pool and its BLAS's limited to that count (threadpoolctl). bpnet is
BENCH_TRAIN --threads COUNT (default "auto": the count the program picks, as
a run uses it). Each round times bpnet once and PyTorch at every count; the
table gives medians of the rounds, PyTorch's best count, and bpnet / PyTorch
best (below 1: bpnet is faster). To compare on some CPUs only, run it under
taskset, e.g. `taskset -c 8-14 torch_compare.py ...`.

Without PyTorch it says so and exits with status 0."""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import torch
except ImportError:
    print("torch not installed: PyTorch comparison skipped")
    sys.exit(0)
import torch_peer  # noqa: E402  (after the check above, which it would repeat)


def bpnet_ms(bench_train, size, threads):
    out = subprocess.run([bench_train, "--threads", threads, "--sizes", size],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields[:1] == ["threads"] and fields[1] == size:
            return float(fields[4]), int(fields[3])
    raise RuntimeError("no timing from %s for %s" % (bench_train, size))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_train")
    ap.add_argument("--sizes", default="1797x64-32-10,32767x256-128-32")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bpnet-threads", default="auto")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    counts = list(range(1, cpus + 1))
    torch.set_num_interop_threads(1)
    limits = torch_peer.threadpool_limits
    print("PyTorch %s, %d CPUs allowed (%s); %d rounds" %
          (torch.__version__, cpus, ",".join(map(str, sorted(os.sched_getaffinity(0)))), a.rounds))
    print()
    print("| size | bpnet ms (threads) | PyTorch best ms (threads) | bpnet / PyTorch best |"
          " PyTorch ms at 1 / 2 / 4 / %d threads |" % cpus)
    print("|---|---:|---:|---:|---|")
    for label in a.sizes.split(","):
        size = torch_peer.parse_sizes(label)[0]
        budget = 0.3 if a.quick else (2.0 if size[0] * size[1] > 1e6 else 0.7)
        ours, theirs, used = [], {n: [] for n in counts}, 0
        for _ in range(a.rounds):
            # PyTorch's idle threads spin for a while after its last step:
            # they would take the CPUs bpnet runs on.
            torch.set_num_threads(1)
            time.sleep(1.0)
            ms, used = bpnet_ms(a.bench_train, label, a.bpnet_threads)
            ours.append(ms)
            for n in counts:
                torch.set_num_threads(n)
                step = torch_peer.iteration_fn(*size)
                if limits is not None:
                    with limits(limits=n):
                        theirs[n].append(torch_peer.median_ms(step, budget))
                else:
                    theirs[n].append(torch_peer.median_ms(step, budget))
        medians = {n: statistics.median(t) for n, t in theirs.items()}
        best = min(counts, key=lambda n: medians[n])
        ms = statistics.median(ours)
        shown = " / ".join("%.4g" % medians[n] for n in sorted({1, min(2, cpus), min(4, cpus), cpus}))
        print("| %s | %.4g (%d) | %.4g (%d) | %.2f | %s |" %
              (label, ms, used, medians[best], best, ms / medians[best], shown), flush=True)


if __name__ == "__main__":
    main()
