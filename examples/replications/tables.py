#!/usr/bin/env python3
"""The figures of a replication that a sweep's summary does not print,
read from the summary.csv that `bpnet-sweep summary` wrote in a sweep folder.

  tables.py within N DIR      per combination of settings, how many runs
                              converged within N iterations
  tables.py scaling DIR...    one sweep folder per problem size (each of one
                              combination): the iterations to a solution and
                              the same in presentations (iterations times
                              patterns), with the growth from one size to the
                              next

A run is counted as the summary counts it: done, and converged when it
stopped before its last iteration. Medians are values of real runs, the
value at rank n/2 rounded up, as in summary.md. Standard library only.
"""

import csv
import math
import os
import re
import sys

RESULTS = ("status", "ended", "train_error", "converged", "train_right", "test_error",
           "test_right", "stopped_by", "train_margin_right", "test_margin_right")


class Refused(Exception):
    pass


def whole_number(text):
    """Digits 0 to 9 only (str.isdigit also takes superscripts and other
    scripts' digits, which int() refuses)."""
    return re.fullmatch(r"[0-9]+", text or "") is not None


def runs(folder):
    """The rows of folder/summary.csv that are done, and the names of the
    settings that make a combination (every column but the point, the seed
    and the results)."""
    name = os.path.join(folder, "summary.csv")
    try:
        with open(name, newline="", encoding="utf-8", errors="replace") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        raise Refused("can't read %s: %s (run bpnet-sweep summary first)" % (name, e.strerror))
    except csv.Error:
        raise Refused("%s is not a sweep summary" % name)
    if not rows or "ended" not in rows[0] or "converged" not in rows[0]:
        raise Refused("%s is not a sweep summary" % name)
    for r in rows:
        # A row with fewer fields than the header (its last values None) or
        # more (kept under the key None) is not one the summary wrote.
        if None in r or None in r.values():
            raise Refused("%s: point %s has %s fields than the header: a damaged summary"
                          % (name, r.get("point"), "more" if None in r else "fewer"))
    settings = [k for k in rows[0] if k not in RESULTS and k not in ("point", "seed")]
    done = [r for r in rows if r.get("status") == "done"]
    for r in done:
        if not whole_number(r.get("ended")) or r.get("converged") not in ("yes", "no"):
            raise Refused("%s: point %s has no iteration count and outcome: a damaged summary"
                          % (name, r.get("point")))
    if not done:
        raise Refused("%s: no point is done" % name)
    return done, settings


def combinations(rows, settings):
    """The runs grouped by their settings, in the order of the points (the
    seed changes fastest, so this is the summary's numbering)."""
    groups = {}
    for r in rows:
        groups.setdefault(tuple(r[k] for k in settings), []).append(r)
    return list(groups.items())


def median(values):
    values = sorted(values)
    return values[math.ceil(len(values) / 2) - 1]


def iterations(rows):
    return [int(r["ended"]) for r in rows if r["converged"] == "yes"]


def within(limit, folder):
    rows, settings = runs(folder)
    shown = [k for k in settings if len({r[k] for r in rows}) > 1]
    print("| # | %sruns | converged | within %d | share |"
          % ("".join(k + " | " for k in shown), limit))
    print("|---:|%s---:|---:|---:|---:|" % ("---|" * len(shown)))
    for number, (values, group) in enumerate(combinations(rows, settings), 1):
        stopped = iterations(group)
        early = sum(1 for i in stopped if i <= limit)
        label = "".join(v + " | " for k, v in zip(settings, values) if k in shown)
        print("| %d | %s%d | %d | %d | %.1f%% |"
              % (number, label, len(group), len(stopped), early, 100.0 * early / len(group)))


def sweep_sizes(folder):
    """The inputs and outputs the sweep file gives (its copy in the folder)."""
    sizes = {}
    try:
        with open(os.path.join(folder, "sweep.txt")) as f:
            for line in f:
                key, _, value = line.partition("=")
                if key.strip() in ("inputs", "outputs"):
                    sizes[key.strip()] = int(value.split("#")[0])
    except (OSError, ValueError):
        pass
    if len(sizes) != 2:
        raise Refused("%s: no sweep.txt giving the inputs and outputs" % folder)
    return sizes["inputs"], sizes["outputs"]


def scaling(folders):
    sizes = []
    for folder in folders:
        rows, settings = runs(folder)
        groups = combinations(rows, settings)
        if len(groups) != 1:
            raise Refused("%s: %d combinations of settings, not one" % (folder, len(groups)))
        right = rows[0]["train_right"] or ""
        if not re.match(r"^\d+/[1-9]\d*$", right):
            raise Refused("%s: the summary gives no pattern count (targets not 0/1)" % folder)
        sizes.append((sweep_sizes(folder), rows, int(right.split("/")[1])))

    print("| inputs | network | patterns | runs | converged | median iterations "
          "| median presentations | growth | restart presentations |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    first = last = None
    for (inputs, outputs), rows, patterns in sizes:
        stopped = iterations(rows)
        if stopped:
            middle = median(stopped) * patterns
            restart = sum(int(r["ended"]) for r in rows) * patterns / len(stopped)
            # (A median of 0 iterations, initial weights that already solve
            # the problem, has no growth to or from it.)
            growth = "%.2f" % (middle / last[1]) if last and last[1] else "-"
            last = (inputs, middle)
            first = first or last
            shown = (str(median(stopped)), str(middle), growth, "%.0f" % restart)
        else:
            shown = ("-", "-", "-", "-")
        print("| %d | %d-%s-%d | %d | %d | %d | %s |"
              % (inputs, inputs, rows[0]["hidden"], outputs, patterns, len(rows), len(stopped),
                 " | ".join(shown)))
    if first and last and last[0] > first[0] and first[1]:
        print()
        print("growth per input from %d to %d inputs: %.2f (median presentations %d to %d)"
              % (first[0], last[0], (last[1] / first[1]) ** (1.0 / (last[0] - first[0])),
                 first[1], last[1]))


def main(argv):
    if sys.stdout is None:  # started with its standard output closed
        sys.stderr.write("tables.py: can't write the table: the standard output is closed\n")
        return 1
    try:
        if len(argv) == 3 and argv[0] == "within" and whole_number(argv[1]):
            within(int(argv[1]), argv[2])
        elif len(argv) >= 2 and argv[0] == "scaling":
            scaling(argv[1:])
        else:
            sys.stderr.write(__doc__)
            return 2
        sys.stdout.flush()
    except Refused as e:
        sys.stderr.write("tables.py: %s\n" % e)
        return 1
    except BrokenPipeError:
        # The reader went away (a pager or head closed early): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        # Ctrl-C (while a large or slow summary is read, say): the status a
        # shell gives it, and no traceback.
        return 130
    except OSError as e:
        # The table can't be written (a full disk, a closed output): said once,
        # and what is left unwritten dropped, not tried again at the exit.
        sys.stderr.write("tables.py: can't write the table: %s\n" % (e.strerror or e))
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
