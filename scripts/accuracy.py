#!/usr/bin/env python3
"""Share of patterns a classifier network gets right: the output unit with
the highest value in the results file against the target unit with the
highest value in the pattern file, pattern by pattern.

    scripts/accuracy.py RESULTS PATTERNS NINPUTS NOUTPUTS
"""
import sys


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    results, patterns = sys.argv[1], sys.argv[2]
    n_inputs, n_outputs = int(sys.argv[3]), int(sys.argv[4])
    numbers = open(patterns).read().split()
    size = n_inputs + n_outputs + 1
    right = total = 0
    for line in open(results):
        fields = line.split()
        if not fields:
            continue
        p = int(fields[0])
        outputs = [float(v) for v in fields[1:1 + n_outputs]]
        targets = [float(v) for v in numbers[p * size + n_inputs:p * size + n_inputs + n_outputs]]
        right += outputs.index(max(outputs)) == targets.index(max(targets))
        total += 1
    print("%d of %d patterns right (%.1f%%)" % (right, total, 100.0 * right / max(total, 1)))


if __name__ == "__main__":
    main()
