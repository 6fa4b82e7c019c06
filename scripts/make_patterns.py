#!/usr/bin/python3
"""Converts the iris and the 8x8 handwritten digits data, as shipped with
scikit-learn (Debian: python3-sklearn), into bpnet pattern files.

    scripts/make_patterns.py iris   examples/iris
    scripts/make_patterns.py digits examples/digits

Each pattern is one line: the inputs scaled to [0, 1], the one-hot targets
(1 for the pattern's class, 0 for the others) and the row number in the
source data (from 1) as the identifier. Every third row (rows 3, 6, 9, ...)
goes to NAME-test.pat, the others to NAME-train.pat; the classes are spread
evenly over the rows, so both files hold every class.
"""
import os
import sys

import numpy as np
from sklearn import datasets


def number(value):
    text = "%.6g" % value
    return "0" if text == "-0" else text


def write_patterns(path, rows, inputs, classes, n_classes):
    with open(path, "w") as f:
        for row, x, c in zip(rows, inputs, classes):
            targets = ["1" if k == c else "0" for k in range(n_classes)]
            f.write(" ".join([number(v) for v in x] + targets + [str(row)]) + "\n")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("iris", "digits"):
        sys.exit(__doc__)
    name, folder = sys.argv[1], sys.argv[2]
    if name == "iris":
        data = datasets.load_iris()
        x = data.data
        low, high = x.min(axis=0), x.max(axis=0)
        inputs = (x - low) / (high - low)   # each measurement from its minimum (0) to its maximum (1)
    else:
        data = datasets.load_digits()
        inputs = data.data / 16.0           # pixel counts 0..16
    classes = data.target
    n_classes = len(data.target_names)
    rows = np.arange(1, len(classes) + 1)
    test = rows % 3 == 0
    os.makedirs(folder, exist_ok=True)
    for suffix, chosen in (("train", ~test), ("test", test)):
        path = os.path.join(folder, "%s-%s.pat" % (name, suffix))
        write_patterns(path, rows[chosen], inputs[chosen], classes[chosen], n_classes)
        print("%s: %d patterns of %d inputs and %d targets" %
              (path, chosen.sum(), inputs.shape[1], n_classes))


if __name__ == "__main__":
    main()
