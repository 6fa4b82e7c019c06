#!/usr/bin/env python3
"""Per-pattern training (--update=pattern) against a textbook implementation
of its own: on-line back-propagation with momentum in float64 numpy, the
shuffled orders drawn from the generator as the manual describes it. bpnet
computes in float32; over a few hundred updates on XOR, an encoder and iris
the two agree to 1e-5 in every logged error, every output of the results
file and every final weight (the files' six digits).

    textbook_test.py BPNET EXAMPLES_DIR

Skipped (status 77) where numpy is missing."""
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    print("numpy not found: skipped")
    sys.exit(77)

BPNET = os.path.abspath(sys.argv[1])
EXAMPLES = os.path.abspath(sys.argv[2])
TOLERANCE = 1e-5
MASK = (1 << 64) - 1


def shuffled(seed, q, n):
    """The order of iteration q: Fisher-Yates driven by SplitMix64 from the
    state seed * 2^32 + q, draws below 2^64 mod (i + 1) thrown away."""
    state = (seed << 32) | q
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        bound = i + 1
        while True:
            state = (state + 0x9E3779B97F4A7C15) & MASK
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            z ^= z >> 31
            if z >= (1 << 64) % bound:
                break
        j = z % bound
        order[i], order[j] = order[j], order[i]
    return order


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def train_online(w1, w2, inputs, targets, eta, alpha, iterations, seed):
    """w1: hidden x (inputs + 1), w2: outputs x (hidden + 1), bias last.
    Returns the weights, the outputs each pattern had when last presented
    and the error of every iteration (squared error summed over the outputs,
    averaged over the patterns, of those outputs)."""
    dw1, dw2 = np.zeros_like(w1), np.zeros_like(w2)
    n = len(inputs)
    outputs = np.zeros_like(targets)
    errors = []
    for q in range(iterations):
        for p in (range(n) if seed is None else shuffled(seed, q, n)):
            x = np.append(inputs[p], 1.0)
            h = np.append(sigmoid(w1 @ x), 1.0)
            o = sigmoid(w2 @ h)
            d2 = (targets[p] - o) * o * (1 - o)
            d1 = h[:-1] * (w2[:, :-1].T @ d2) * (1 - h[:-1])
            dw2 = eta * np.outer(d2, h) + alpha * dw2
            w2 = w2 + dw2
            dw1 = eta * np.outer(d1, x) + alpha * dw1
            w1 = w1 + dw1
            outputs[p] = o
        errors.append(float(((targets - outputs) ** 2).sum() / n))
    return w1, w2, outputs, errors


def as_float32(values):
    """Numbers as bpnet holds them (float32), widened."""
    return np.array(values, dtype=np.float32).astype(np.float64)


def numbers(path):
    with open(path) as f:
        return [float(t) for t in f.read().split()]


failures = []


def case(name, folder, patterns, nIn, nHid, nOut, count, iterations, eta, alpha, seed=None):
    values = as_float32(numbers(os.path.join(EXAMPLES, folder, patterns)))
    per = nIn + nOut + 1
    values = values[:count * per].reshape(count, per)
    inputs, targets = values[:, :nIn], values[:, nIn:nIn + nOut]
    w = as_float32(numbers(os.path.join(EXAMPLES, folder, "w0.txt")))
    split = nHid * (nIn + 1)
    w1 = w[:split].reshape(nHid, nIn + 1)
    w2 = w[split:split + nOut * (nHid + 1)].reshape(nOut, nHid + 1)
    eta32, alpha32 = float(np.float32(eta)), float(np.float32(alpha))
    w1, w2, outputs, errors = train_online(w1, w2, inputs, targets, eta32, alpha32, iterations, seed)

    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "run"), "w") as f:
            f.write("1\nres err %s %s w1 %d %d %d %d %d %s %s\n" % (
                os.path.join(EXAMPLES, folder, patterns), os.path.join(EXAMPLES, folder, "w0.txt"),
                count, iterations, nIn, nHid, nOut, eta, alpha))
        order = ["--order=shuffle:%d" % seed] if seed is not None else []
        done = subprocess.run([BPNET, "-e1", "-d0", "--update=pattern", *order, "run"], cwd=work,
                              capture_output=True, text=True)
        if done.returncode != 0:
            failures.append("%s: status %d: %s" % (name, done.returncode, done.stderr[-300:]))
            return
        with open(os.path.join(work, "err")) as f:
            logged = [float(line.split()[1]) for line in f.read().split("\n\n")[0].splitlines()]
        results = [[float(v) for v in line.split()[1:1 + nOut]]
                   for line in open(os.path.join(work, "res")).read().splitlines()]
        weights = numbers(os.path.join(work, "w1"))

    worst = {
        "error": np.max(np.abs(np.array(logged) - errors)),
        "output": np.max(np.abs(np.array(results) - outputs)),
        "weight": np.max(np.abs(np.array(weights) - np.concatenate([w1.ravel(), w2.ravel()])) /
                         np.maximum(1.0, np.abs(weights))),
    }
    for what, difference in worst.items():
        if not difference <= TOLERANCE:
            failures.append("%s: %s differs by %.3g" % (name, what, difference))
    print("%s: %d updates, largest differences %s" % (
        name, count * iterations, ", ".join("%s %.2g" % kv for kv in worst.items())))


case("xor, fixed order", "xor", "xor.pat", 2, 2, 1, 4, 100, 0.5, 0.9)
case("xor, shuffled", "xor", "xor.pat", 2, 2, 1, 4, 100, 0.5, 0.9, seed=7)
case("8-3-8 encoder, fixed order", "encoder-8-3-8", "encoder.pat", 8, 3, 8, 8, 50, 0.5, 0.9)
case("8-3-8 encoder, shuffled", "encoder-8-3-8", "encoder.pat", 8, 3, 8, 8, 50, 0.5, 0.9,
     seed=4294967295)
case("iris, shuffled", "iris", "iris-train.pat", 4, 5, 3, 100, 4, 0.05, 0.9, seed=1)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
