#!/usr/bin/env python3
"""Trains the Iris example (examples/iris) with the Python module, from numpy
arrays: 100 flowers to train on, 50 to test on, 4 inputs, 5 hidden units,
3 outputs, learning rate 0.05, momentum 0.9, a report every 10 iterations.
It prints where the training stopped and the share of test flowers the
network gets right, and draws the learning curve: iris-curve.png with
matplotlib, else iris-curve.svg with bpnet-plot (--no-plot: neither).

The numbers are those of `bpnet -e10 iris.run` in examples/iris, bit for bit.

    python3 examples/python/iris.py [--no-plot]
"""
import pathlib
import shutil
import subprocess
import sys

import numpy as np

import bpnet

here = pathlib.Path(__file__).resolve().parent
iris = here.parent / "iris"

# The files read as bpnet reads them (a weights file's lines hold up to 8
# numbers each, and not all the same count: a table reader would refuse it).
# Per flower 4 measurements, 3 targets (one per kind) and its number.
train_x, train_y, _ = bpnet.read_patterns(iris / "iris-train.pat", 4, 3)
test_x, test_y, _ = bpnet.read_patterns(iris / "iris-test.pat", 4, 3)
net = bpnet.Network.load(iris / "w0.txt", 4, 5, 3)  # from bpnet-init --inputs 4 --hidden 5 --outputs 3

result = net.train(train_x, train_y, iterations=2000, rate=0.05, momentum=0.9, report=10)
print(f"training: {result.ending} at iteration {result.iteration}, error {result.error:.6f}")

outputs = net.predict(test_x)
right = int(np.sum(outputs.argmax(axis=1) == test_y.argmax(axis=1)))
print(f"test: {right} of {len(test_x)} flowers right ({100 * right / len(test_x):.0f}%)")

if "--no-plot" in sys.argv[1:]:
    sys.exit(0)
iterations, errors = zip(*result.log)
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None
if plt is not None:
    plt.plot(iterations, errors)
    plt.xlabel("iteration")
    plt.ylabel("error")
    plt.title("iris, 4-5-3")
    plt.savefig("iris-curve.png")
    print("learning curve: iris-curve.png")
else:
    # bpnet-plot draws the error log as bpnet writes it.
    pathlib.Path("iris.err").write_text(result.log_text())
    plot = shutil.which("bpnet-plot") or str(here.parent.parent / "build" / "bpnet-plot")
    subprocess.run([plot, "--title", "iris, 4-5-3", "-o", "iris-curve.svg", "iris.err"], check=True)
    print("learning curve: iris-curve.svg")
