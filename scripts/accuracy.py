#!/usr/bin/env python3
"""Share of patterns a classifier network gets right: the output unit with
the highest value in the results file against the target unit with the
highest value in the pattern file, pattern by pattern.

    scripts/accuracy.py RESULTS PATTERNS NINPUTS NOUTPUTS
"""
import sys


def fail(message):
    sys.exit("accuracy.py: " + message)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    results, patterns = sys.argv[1], sys.argv[2]
    try:
        n_inputs, n_outputs = int(sys.argv[3]), int(sys.argv[4])
    except ValueError:
        fail("NINPUTS and NOUTPUTS must be whole numbers, not %s %s" % (sys.argv[3], sys.argv[4]))
    if n_inputs < 1 or n_outputs < 1:
        fail("NINPUTS and NOUTPUTS must be at least 1")
    try:
        numbers = open(patterns, errors="replace").read().split()
        result_lines = open(results, errors="replace").read().splitlines()
    except OSError as e:
        fail("can't read %s: %s" % (e.filename, e.strerror))
    size = n_inputs + n_outputs + 1
    right = total = 0
    for number, line in enumerate(result_lines, 1):
        fields = line.split()
        if not fields:
            continue
        try:
            p = int(fields[0])
            outputs = [float(v) for v in fields[1:1 + n_outputs]]
            targets = [float(v) for v in numbers[p * size + n_inputs:p * size + n_inputs + n_outputs]]
        except ValueError:
            fail("%s line %d is not a results line of %d outputs for %s" % (results, number, n_outputs, patterns))
        if p < 0 or len(outputs) != n_outputs or len(targets) != n_outputs:
            fail("%s line %d does not fit %s with %d inputs and %d outputs"
                 % (results, number, patterns, n_inputs, n_outputs))
        right += outputs.index(max(outputs)) == targets.index(max(targets))
        total += 1
    print("%d of %d patterns right (%.1f%%)" % (right, total, 100.0 * right / max(total, 1)))


if __name__ == "__main__":
    main()
