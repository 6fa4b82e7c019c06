#!/usr/bin/env python3
"""The Python module's cost per training iteration against the bpnet
program's, on the same networks and patterns, on one thread and with the
thread count chosen.

    PYTHONPATH=build/python python3 bench/api_cost.py [BUILD_DIR]

Each cost is the difference of two trainings (N and N/10 iterations, no
report step but the first, threshold 0) divided by the difference of their
iteration counts, so the program's start, its file reading and writing and
the module's copies in and out drop out of the per-iteration figure; the
copies' own cost is the "per call" column. The best of five is taken.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import bpnet

build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
SIZES = [  # (patterns, inputs, hidden, outputs, iterations, input kind)
    (4, 2, 2, 1, 200000, "binary"),
    (200, 30, 20, 5, 4000, "real"),
    (1797, 64, 32, 10, 300, "sixteenths"),
]


def case(n_pat, n_in, n_hid, n_out, kind):
    rng = np.random.default_rng(1)
    w = rng.uniform(-0.5, 0.5, bpnet.Network.weight_count(n_in, n_hid, n_out)).astype(np.float32)
    if kind == "binary":
        x = rng.integers(0, 2, (n_pat, n_in)).astype(np.float32)
    elif kind == "sixteenths":
        x = (rng.integers(0, 17, (n_pat, n_in)) / 16).astype(np.float32)
    else:
        x = rng.uniform(0, 1, (n_pat, n_in)).astype(np.float32)
    y = rng.integers(0, 2, (n_pat, n_out)).astype(np.float32)
    return w, x, y


def best(f, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def module_seconds(w, x, y, shape, iterations, threads):
    def train():
        net = bpnet.Network(*shape, weights=w)
        net.train(x, y, iterations, rate=0.1, momentum=0.9, threshold=0, report=bpnet.MOST_ITERATIONS,
                  threads=threads)
    return best(train)


def program_seconds(folder, w, x, y, shape, iterations, threads):
    n_in, n_hid, n_out = shape
    np.savetxt(folder / "w0.txt", w[None, :], fmt="%.9g")
    np.savetxt(folder / "pat.txt", np.hstack([x, y, np.zeros((len(x), 1), np.float32)]),
               fmt="%.9g")
    (folder / "runs").write_text(f"1\nres.txt err.txt pat.txt w0.txt w1.txt {len(x)} {iterations} "
                                 f"{n_in} {n_hid} {n_out} 0.1 0.9\n")
    env = dict(os.environ)
    env.pop("BPNET_THREADS", None)
    if threads:
        env["BPNET_THREADS"] = str(threads)
    return best(lambda: subprocess.run([str(build / "bpnet"), "-e32767", "-d0", "runs"], cwd=folder,
                                       env=env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       check=True))


print("| size | threads | bpnet µs/iteration | module µs/iteration | module/bpnet | module per call |")
print("|---|---|---|---|---|---|")
with tempfile.TemporaryDirectory() as scratch:
    folder = pathlib.Path(scratch)
    for n_pat, n_in, n_hid, n_out, n, kind in SIZES:
        shape = (n_in, n_hid, n_out)
        # The program's counts are 16-bit: a long run is several runs' worth.
        n_program = min(n, 32000)
        w, x, y = case(n_pat, *shape, kind)
        for threads in (1, None):
            p_long = program_seconds(folder, w, x, y, shape, n_program, threads)
            p_short = program_seconds(folder, w, x, y, shape, n_program // 10, threads)
            m_long = module_seconds(w, x, y, shape, n, threads)
            m_short = module_seconds(w, x, y, shape, n // 10, threads)
            m_zero = module_seconds(w, x, y, shape, 0, threads)
            per_p = (p_long - p_short) / (n_program - n_program // 10) * 1e6
            per_m = (m_long - m_short) / (n - n // 10) * 1e6
            print(f"| {n_pat}x{n_in}-{n_hid}-{n_out} | {threads or 'chosen'} | {per_p:.2f} | "
                  f"{per_m:.2f} | {per_m / per_p:.3f} | {m_zero * 1e6:.0f} µs |", flush=True)
