#!/usr/bin/env python3
"""The Python module's predict against numpy by hand and against one
training iteration on the same rows: 200,000 patterns of a 30-20-5 network
(and the digits shape, 1797 x 64-32-10), on one thread and with the thread
count chosen. Prints a Markdown table with the machine and its load.

    PYTHONPATH=build/python python3 bench/predict.py [--rounds N]

numpy by hand is the two matrix products and logistic units in float32
(its BLAS on the threads it takes); predict gives the bits of the
training's forward pass, which numpy's sums in another order don't. The
best of N rounds (default 5) is taken.
"""
import os
import platform
import sys
import time

import numpy as np

import bpnet

rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
SIZES = [(200000, 30, 20, 5), (1797, 64, 32, 10)]


def best(f):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def by_hand(net, x):
    w = net.weights
    n_in, n_hid, n_out = net.inputs, net.hidden, net.outputs
    w1 = w[:n_hid * (n_in + 1)].reshape(n_hid, n_in + 1)
    w2 = w[n_hid * (n_in + 1):].reshape(n_out, n_hid + 1)
    h = 1 / (1 + np.exp(-(x @ w1[:, :n_in].T + w1[:, n_in])))
    return 1 / (1 + np.exp(-(h @ w2[:, :n_hid].T + w2[:, n_hid])))


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


print(f"Machine: {cpu_name()}, {os.cpu_count()} CPUs; load average "
      f"{' '.join('%.2f' % v for v in os.getloadavg())}; best of {rounds}\n")
print("| patterns x network | predict, 1 thread | predict, chosen | numpy by hand | "
      "one training iteration, chosen | same bits as the reference pass |")
print("|---|---|---|---|---|---|")
for n_pat, n_in, n_hid, n_out in SIZES:
    rng = np.random.default_rng(1)
    net = bpnet.Network.random(n_in, n_hid, n_out, seed=3)
    x = rng.uniform(size=(n_pat, n_in)).astype(np.float32)
    y = rng.uniform(size=(n_pat, n_out)).astype(np.float32)
    one = best(lambda: net.predict(x, threads=1))
    chosen = best(lambda: net.predict(x))
    numpy = best(lambda: by_hand(net, x))
    iteration = best(lambda: net.train(x, y, 1, threshold=0))
    # The reference pass: a few rows at a time (fewer than the fast pass takes).
    rows = min(n_pat, 3000)
    reference = np.vstack([net.predict(x[k:k + 50]) for k in range(0, rows, 50)])
    same = np.array_equal(reference.view(np.uint32), net.predict(x)[:rows].view(np.uint32))
    print(f"| {n_pat:,} x {n_in}-{n_hid}-{n_out} | {one:.1f} ms | {chosen:.1f} ms | {numpy:.1f} ms | "
          f"{iteration:.1f} ms | {'yes' if same else 'NO'} |")
