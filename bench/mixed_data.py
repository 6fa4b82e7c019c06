#!/usr/bin/env python3
"""Writes a training run of generated data for timing whole runs:

    mixed_data.py FOLDER [--inputs mixed|uniform] [--shape 2048x32-16-1]
                  [--iterations 400] [--seed 1]

FOLDER gets train.run (one run: FOLDER's train.pat and w0.txt in, w1.txt,
train.res and train.err out), train.pat and w0.txt. Inputs "mixed": in
three input columns of four every value is 0, 0.5 or 1 and every fourth
column (3, 7, ...) is uniform in [0, 1), as many real data sets have (a few
continuous measurements beside flags and halves): no column makes the first
layer's sums all narrow, yet most of them land on float midpoints.
"uniform": every column uniform, the same shape, for comparison. Targets
uniform in [0, 1), weights uniform in [-0.3, 0.3]. Time it with
bench/ab.py OLD_BPNET NEW_BPNET --example FOLDER/train.run.
"""

import argparse
import os
import random
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--inputs", choices=["mixed", "uniform"], default="mixed")
    ap.add_argument("--shape", default="2048x32-16-1")
    ap.add_argument("--iterations", type=int, default=400)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    try:
        patterns, layers = a.shape.split("x")
        n_pat = int(patterns)
        n_in, n_hid, n_out = (int(n) for n in layers.split("-"))
    except ValueError:
        print("mixed_data.py: --shape must be PATTERNSxIN-HIDDEN-OUT, not %r" % a.shape, file=sys.stderr)
        return 2
    if not (0 < n_pat <= 32767 and min(n_in, n_hid, n_out) > 0 and 0 < a.iterations <= 32767):
        print("mixed_data.py: counts from 1 to 32767", file=sys.stderr)
        return 2
    rng = random.Random(a.seed)
    os.makedirs(a.folder, exist_ok=True)
    with open(os.path.join(a.folder, "train.pat"), "w") as f:
        for p in range(n_pat):
            row = []
            for i in range(n_in):
                if a.inputs == "mixed" and i % 4 != 3:
                    row.append("%g" % (rng.randrange(3) / 2))
                else:
                    row.append("%.6f" % rng.random())
            row += ["%.6f" % rng.random() for _ in range(n_out)]
            row.append(str(p))
            f.write(" ".join(row) + "\n")
    n_weights = n_hid * (n_in + 1) + n_out * (n_hid + 1)
    with open(os.path.join(a.folder, "w0.txt"), "w") as f:
        for k in range(n_weights):
            f.write("%.6f%s" % (rng.uniform(-0.3, 0.3), "\n" if k % 8 == 7 else " "))
        f.write("\n")
    with open(os.path.join(a.folder, "train.run"), "w") as f:
        f.write("1\ntrain.res train.err train.pat w0.txt w1.txt %d %d %d %d %d 0.0005 0.5\n" %
                (n_pat, a.iterations, n_in, n_hid, n_out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
