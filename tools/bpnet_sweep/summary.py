"""summary: each point's figures from its error logs and results, the
figures of each combination over its seeds (shares, mean, standard
deviation, quartiles, the restart figure), summary.csv, summary.md,
combinations.csv and curves.svg.
"""

import csv
import decimal
import io
import math
import os
import shutil
import subprocess
import sys
import tempfile

from .common import Failure, Refusal, WHOLE, read_text, reason, say, shown, write_file
from .sweepfile import SUMMARY_MARGIN, pattern_targets
from .points import DONE, Plan, log_is_closed, point_status, read_run_file


def closing_line(path):
    """(iteration, error, margin) of an error log's closing line, as bpnet
    wrote them; margin is the margin that ended the training ("  margin M"
    behind the error), or None."""
    if not log_is_closed(path):
        return None
    fields = read_text(path).split("\n")[-2].split()
    margin = fields[3] if len(fields) == 4 and fields[2] == "margin" else None
    return fields[0], fields[1], margin


def result_outputs(path, outputs):
    """Per pattern of a results file, its outputs as written."""
    rows = []
    for line in read_text(path).split("\n"):
        fields = line.split()
        if len(fields) >= 1 + outputs:
            rows.append(fields[1:1 + outputs])
    return rows


def target_kind(targets):
    """'one-of-n' when every pattern's targets are 0 but one 1 (two outputs or
    more), '0/1' when they are all 0 or 1, else None."""
    values = [[float(t) for t in pattern] for pattern in targets]
    if not values or any(v not in (0.0, 1.0) for pattern in values for v in pattern):
        return None
    if len(values[0]) >= 2 and all(sum(pattern) == 1.0 for pattern in values):
        return "one-of-n"
    return "0/1"


def count_right(outputs, targets):
    """(right, patterns) of a run's outputs against the targets, or None when
    the targets are neither one-of-n nor 0/1."""
    kind = target_kind(targets[:len(outputs)])
    if kind is None or not outputs:
        return None
    right = 0
    for got, want in zip(outputs, targets):
        got = [float(o) for o in got]
        want = [float(t) for t in want]
        if kind == "one-of-n":
            right += got.index(max(got)) == want.index(1.0)
        else:
            right += all((g > 0.5) if w == 1.0 else (g < 0.5) for g, w in zip(got, want))
    return right, len(outputs)


def count_within(outputs, targets, margin):
    """(patterns with every output less than margin from its target,
    patterns) of a run's outputs, as the results file gives them."""
    if not outputs:
        return None
    limit = decimal.Decimal(margin)
    right = sum(all(abs(decimal.Decimal(t) - decimal.Decimal(o)) < limit for o, t in zip(got, want))
                for got, want in zip(outputs, targets))
    return right, len(outputs)


def rank(values, share):
    """The value at rank ceil(share * n) of the sorted values: a value of a
    real run, as bpnet wrote it."""
    if not values:
        return ""
    ordered = sorted(values, key=decimal.Decimal)
    return ordered[max(1, math.ceil(share * len(ordered) - 1e-9)) - 1]


class Damaged(Exception):
    """A point marked done whose files are not as its run left them."""


# What reading a damaged file of a point can raise (a number that is no
# number, a line cut short, bytes that are not text).
UNREADABLE = (OSError, ValueError, IndexError, TypeError, ArithmeticError)


def read_part(name, read, *arguments):
    """read(*arguments) for a point's file `name`; Damaged, naming the file,
    when it can't be read as its run wrote it."""
    try:
        return read(*arguments)
    except Damaged:
        raise
    except UNREADABLE as error:
        if isinstance(error, OSError):
            raise Damaged(reason(error, named=True))
        text = str(error).replace("\n", " ")
        raise Damaged("%s: %s" % (shown(name), text or type(error).__name__))


def finished_log(folder, name):
    line = closing_line(os.path.join(folder, name))
    if line is None:
        raise ValueError("not finished (no closing line)")
    return line


def point_results(plan, point):
    """The summary's fields of a point; Damaged when it is marked done but a
    file of it can't be read as its run wrote it."""
    folder = plan.point_folder(point)
    row = {"status": "not run"}
    status = point_status(folder)
    if status is None:
        return row
    if status != DONE:
        row["status"] = "failed"
        return row
    row["status"] = "done"
    records = read_part("point.run", read_run_file, os.path.join(folder, "point.run"))
    train = read_part(records[0].log, finished_log, folder, records[0].log)
    row["ended"], row["train_error"], margin = train
    converged = int(train[0]) < int(point["iterations"])
    row["converged"] = "yes" if converged else "no"
    row["stopped_by"] = "margin" if margin else "threshold" if converged else "limit"
    for name, record in zip(("train", "test"), records):
        inputs, outputs = read_part("point.run", lambda: (int(record.inputs),
                                                           int(record.outputs)))
        got = read_part(record.results, result_outputs, os.path.join(folder, record.results),
                        outputs)
        targets = read_part(record.patterns, pattern_targets,
                            os.path.join(folder, record.patterns), inputs, outputs)
        right = read_part(record.results, count_right, got, targets)
        row[name + "_right"] = "%d/%d" % right if right else ""
        within = read_part(record.results, count_within, got, targets,
                           point.get("stop_margin") or SUMMARY_MARGIN)
        row[name + "_margin_right"] = "%d/%d" % within if within else ""
        # bpnet writes a line for every pattern the run reads, and a planned
        # run reads its count: any other number of lines is a damaged file
        # (one cut short would have its right answers counted over the
        # patterns left).
        count = read_part("point.run", lambda: int(record.count))
        if len(got) != count:
            raise Damaged("%s: the outputs of %d patterns, not of the run's %d"
                          % (shown(record.results), len(got), count))
    if len(records) > 1:
        row["test_error"] = read_part(records[1].log, finished_log, folder, records[1].log)[1]
    return row


RESULT_COLUMNS = ["status", "ended", "train_error", "converged", "train_right", "test_error",
                  "test_right", "stopped_by", "train_margin_right", "test_margin_right"]


def share(shares):
    """The share right of "right/total" counts, or None."""
    right = sum(int(s.split("/")[0]) for s in shares)
    total = sum(int(s.split("/")[1]) for s in shares)
    return right / total if total else None


def percent(shares):
    value = share(shares)
    return "" if value is None else "%.1f%%" % (100.0 * value)


def combination_figures(members):
    """The figures of one combination's runs, as numbers (None: no value):
    runs done, converged, their share, the mean and standard deviation
    (n - 1) of the converged runs' iterations, the restart figure (every
    iteration of every run, failed ones included, per converged run)."""
    ran = [r for r in members if r["status"] == "done"]
    converged = [int(r["ended"]) for r in ran if r["converged"] == "yes"]
    n = len(converged)
    mean = sum(converged) / n if n else None
    sd = math.sqrt(sum((x - mean) ** 2 for x in converged) / (n - 1)) if n > 1 else None
    return {
        "runs": len(ran), "converged": n, "share": n / len(ran) if ran else None,
        "mean": mean, "sd": sd,
        "restart": sum(int(r["ended"]) for r in ran) / n if n else None,
    }


def shown_number(value, digits):
    return "" if value is None else "%.*f" % (digits, value)


def has_test(folder):
    try:
        return len(read_run_file(os.path.join(folder, "point.run"))) == 2
    except (OSError, ValueError):
        return False


def command_summary(args, programs):
    plan = Plan(args.folder)
    folder = args.folder
    settings = plan.columns[1:]
    rows = []
    damaged = 0
    for point in plan.points:
        row = dict(point)
        try:
            row.update(point_results(plan, point))
        except Damaged as problem:
            # That point's failure: the summary of the others is still made.
            say("point %s is marked done, but its files are damaged: %s; counted as failed"
                % (point["point"], problem))
            row["status"] = "failed"
            damaged += 1
        rows.append(row)
    has_test_set = any(r.get("test_error") for r in rows) or has_test(plan.point_folder(rows[0]))
    varying = [c for c in settings if c != "seed" and len({r[c] for r in rows}) > 1]
    fixed = [c for c in settings if c != "seed" and c not in varying]
    groups = []
    for row in rows:
        key = tuple(row[c] for c in varying)
        if not groups or groups[-1][0] != key:
            groups.append((key, []))
        groups[-1][1].append(row)
    seeds = [r["seed"] for r in groups[0][1]]
    if not 1 <= args.curves <= len(groups):
        raise Refusal("--curves must be a combination number from 1 to %d, not %d"
                      % (len(groups), args.curves))

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(plan.columns + RESULT_COLUMNS)
    for row in rows:
        writer.writerow([row.get(c, "") for c in plan.columns + RESULT_COLUMNS])
    write_file(os.path.join(folder, "summary.csv"), out.getvalue())

    done = [r for r in rows if r["status"] == "done"]
    failed = [r for r in rows if r["status"] == "failed"]
    md = ["# Sweep summary", ""]
    state = "%d points, %d done" % (len(rows), len(done))
    if failed:
        state += ", %d failed" % len(failed)
    if len(rows) - len(done) - len(failed):
        state += ", %d not run" % (len(rows) - len(done) - len(failed))
    md.append(state + "; seeds %s (%d per combination)." % (seed_text(seeds), len(seeds)))
    if fixed:
        md.append("Same in every row: " + ", ".join("%s %s" % (c, rows[0][c]) for c in fixed) +
                  ".")
    md.append("")
    show_train_right = any(r.get("train_right") for r in done)
    show_test_right = any(r.get("test_right") for r in done)
    header = ["#"] + varying + ["runs", "converged", "share", "iterations mean", "sd", "Q1",
                                "median", "Q3", "restart", "median error"]
    if show_train_right:
        header.append("train right")
    header.append("margin right")
    if has_test_set:
        header.append("median test error")
    if show_test_right:
        header.append("test right")
    if has_test_set:
        header.append("test margin right")
    md.append("| " + " | ".join(header) + " |")
    md.append("|" + "|".join("---:" if h not in varying else "---" for h in header) + "|")
    table = []  # combinations.csv: the same figures, as numbers
    for number, (key, members) in enumerate(groups, 1):
        ran = [r for r in members if r["status"] == "done"]
        converged = [r["ended"] for r in ran if r["converged"] == "yes"]
        figures = combination_figures(members)
        quartiles = [rank(converged, 0.25), rank(converged, 0.5), rank(converged, 0.75)]
        median_error = rank([r["train_error"] for r in ran], 0.5)
        shares = {name: [r[name] for r in ran if r.get(name)]
                  for name in ("train_right", "train_margin_right", "test_right",
                               "test_margin_right")}
        median_test_error = rank([r["test_error"] for r in ran if r.get("test_error")], 0.5)
        cells = [str(number)] + list(key) + [
            str(figures["runs"]), str(figures["converged"]),
            "" if figures["share"] is None else "%.1f%%" % (100.0 * figures["share"]),
            shown_number(figures["mean"], 1), shown_number(figures["sd"], 1)] + quartiles + [
            shown_number(figures["restart"], 1), median_error]
        if show_train_right:
            cells.append(percent(shares["train_right"]))
        cells.append(percent(shares["train_margin_right"]))
        if has_test_set:
            cells.append(median_test_error)
        if show_test_right:
            cells.append(percent(shares["test_right"]))
        if has_test_set:
            cells.append(percent(shares["test_margin_right"]))
        md.append("| " + " | ".join(c or "-" for c in cells) + " |")
        table.append([str(number)] + list(key) + [
            str(figures["runs"]), str(figures["converged"]), shown_number(figures["share"], 4),
            shown_number(figures["mean"], 3), shown_number(figures["sd"], 3)] + quartiles + [
            shown_number(figures["restart"], 3), median_error] + [
            shown_number(share(shares[name]), 4) for name in shares] + [median_test_error])
    md.append("")
    md.extend([
        "runs: points done; converged: stopped by the threshold (or the stop margin) before the",
        "last iteration; share: their share of the runs; iterations mean, sd (n - 1), Q1,",
        "median, Q3: where the converged runs stopped; restart: every iteration of every run,",
        "those that did not converge included, per converged run; median error: the final",
        "training error; right: the share of patterns right over all runs (the largest output on",
        "the target's unit for one-of-n targets, every output on the target's side of 0.5 for",
        "0/1 targets); margin right: the share with every output less than the stop margin (%s"
        % SUMMARY_MARGIN,
        "where a point has none) from its target, as the results file gives the outputs. Medians",
        "and quartiles are values of real runs (the values at rank n/2, n/4 and 3n/4, rounded",
        "up), errors as bpnet logged them.",
    ])
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["combination"] + varying + [
        "runs", "converged", "share", "mean", "sd", "q1", "median", "q3", "restart",
        "median_error", "train_right", "train_margin_right", "test_right", "test_margin_right",
        "median_test_error"])
    writer.writerows(table)
    write_file(os.path.join(folder, "combinations.csv"), out.getvalue())
    write_file(os.path.join(folder, "summary.md"), "\n".join(md) + "\n")

    key, members = groups[args.curves - 1]
    draw_curves(plan, programs, members, varying, key)
    sys.stdout.write("\n".join(md) + "\n")
    if len(done) < len(rows):
        say("%d of %d points are not done (%d failed)"
            % (len(rows) - len(done), len(rows), len(failed)))
    return 1 if damaged else 0


MOST_CURVES = 10


def seed_text(seeds):
    if len(seeds) > 2 and all(WHOLE.match(s) for s in seeds) and \
            [int(s) for s in seeds] == list(range(int(seeds[0]), int(seeds[0]) + len(seeds))):
        return "%s..%s" % (seeds[0], seeds[-1])
    return ", ".join(seeds)


def draw_curves(plan, programs, members, varying, key):
    """curves.svg: bpnet-plot on the training logs of one combination's runs
    (the first ten done), each labelled with its seed."""
    ran = [r for r in members if r["status"] == "done"][:MOST_CURVES]
    target = os.path.join(plan.folder, "curves.svg")
    if not ran:
        say("no run of that combination is done: no curves.svg")
        try:
            os.unlink(target)
        except FileNotFoundError:
            pass
        return
    title = ", ".join(["%s %s" % item for item in zip(varying, key)] +
                      ["seeds %s" % seed_text([r["seed"] for r in ran])])
    try:
        with tempfile.TemporaryDirectory(dir=plan.folder, prefix=".curves") as scratch:
            names = []
            for r in ran:
                name = "seed %s" % r["seed"]
                folder = plan.point_folder(r)
                log = read_run_file(os.path.join(folder, "point.run"))[0].log
                shutil.copyfile(os.path.join(folder, log), os.path.join(scratch, name))
                names.append(name)
            done = subprocess.run([programs.get("bpnet-plot"), "--title", title, "-o",
                                   os.path.abspath(target), "--"] + names, cwd=scratch,
                                  stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except (OSError, ValueError) as error:
        raise Failure("can't draw %s: %s" % (shown(target), reason(error, named=True)))
    if done.returncode != 0:
        raise Failure("bpnet-plot failed (status %d): %s"
                      % (done.returncode, shown(done.stderr.decode("utf-8", "replace").strip(), 300)))
