"""plan: one folder per point of the sweep file's grid, its initial weights
from bpnet-init, its run file, patterns, command and record of its
inputs, each checked by bpnet-check, then the manifest points.csv.
"""

import csv
import hashlib
import io
import os
import shlex
import subprocess

from .common import Failure, PROG, encoded, line_breaks, reason, say, shown, write_file
from .inputs import INPUTS, copy_with_stamp, file_stamp, stamp_lines
from .sweepfile import parse_sweep, plan_settings
from .processes import Stop, run_pool, usable_cpus
from .points import RunRecord, bpnet_arguments, point_name, run_file_text


# The plan


def grid(sweep):
    """Every combination of the swept settings, the seed changing fastest."""
    points = [{"wide_counts": "yes"} if sweep.wide else {}]
    for key in sweep.swept():
        points = [dict(p, **{key: v}) for p in points for v in sweep.values[key]]
    return points


def command_plan(args, programs):
    out = args.folder
    line_breaks(os.path.abspath(out), "the sweep folder")
    sweep = parse_sweep(args.sweep_file)
    bpnet_init = programs.get("bpnet-init")
    bpnet_check = programs.get("bpnet-check")
    if os.path.exists(os.path.join(out, "points.csv")):
        raise Failure("%s already holds a plan (points.csv); plan into a new folder" % shown(out))
    points = grid(sweep)
    total = len(points)
    try:
        with open(args.sweep_file, "rb") as f:
            sweep_text = f.read()
        os.makedirs(os.path.join(out, "points"), exist_ok=True)
    except OSError as error:
        raise Failure("can't make %s: %s" % (shown(out), reason(error)))
    write_file(os.path.join(out, "sweep.txt"), sweep_text)
    workers = usable_cpus(programs)

    def make_point(number):
        setting = points[number - 1]
        folder = os.path.join(out, "points", point_name(number, total))
        os.makedirs(folder, exist_ok=True)
        init = [bpnet_init, "--inputs", str(sweep.inputs), "--hidden", setting["hidden"],
                "--outputs", str(sweep.outputs), "--range", setting["range"],
                "--seed", setting["seed"], "-o", os.path.join(folder, "w0.txt")]
        if sweep.fan_in:
            init.insert(1, "--fan-in")
        child = Stop.start(init, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if child is None:
            return
        try:
            _, err = child.communicate()
        finally:
            Stop.ended(child)
        if child.returncode != 0:
            raise Failure("bpnet-init failed (status %d): %s"
                          % (child.returncode, shown(err.decode("utf-8", "replace").strip(), 300)))
        stamps = [("w0.txt", file_stamp(os.path.join(folder, "w0.txt")))]
        names = {}
        for key in ("train", "test"):
            patterns = getattr(sweep, key)
            if patterns is None:
                continue
            if sweep.copy_patterns:
                names[key] = key + ".pat"
                stamp = copy_with_stamp(patterns.path, os.path.join(folder, names[key]))
            else:
                names[key], stamp = patterns.path, patterns.stamp
            if stamp != patterns.stamp:
                raise Failure("%s changed while the plan was made" % shown(patterns.path))
            stamps.append((names[key], stamp))
        records = [RunRecord("train.res", "train.err", names["train"], "w0.txt", "w1.txt",
                             sweep.train.count, setting["iterations"], sweep.inputs,
                             setting["hidden"], sweep.outputs, setting["rate"], setting["momentum"])]
        if sweep.test:
            records.append(records[0]._replace(results="test.res", log="test.err",
                                               patterns=names["test"], weights="w1.txt",
                                               weights_out="w2.txt", count=sweep.test.count,
                                               iterations="1"))
        run_text = run_file_text(records)
        write_file(os.path.join(folder, "point.run"), run_text)
        stamps.append(("point.run", (len(encoded(run_text)),
                                     hashlib.sha256(encoded(run_text)).hexdigest())))
        write_file(os.path.join(folder, "command"),
                   " ".join(shlex.quote(a) for a in ["bpnet"] + bpnet_arguments(setting)) + "\n")
        write_file(os.path.join(folder, INPUTS), stamp_lines(stamps))
        check_point(bpnet_check, folder, setting)

    Stop.cooperative = True
    failures = run_pool(range(1, total + 1), make_point, workers)
    Stop.check()
    if failures:
        for number in sorted(failures)[:10]:
            say("point %s can't be made: %s"
                % (point_name(number, total), reason(failures[number], named=True)))
        if len(failures) > 10:
            say("... and %d more points" % (len(failures) - 10))
        raise Failure("%d of %d points could not be made; no plan was written (points.csv)"
                      % (len(failures), total))
    manifest = io.StringIO()
    writer = csv.writer(manifest, lineterminator="\n")
    settings = plan_settings(sweep.extended, sweep.wide)
    writer.writerow(["point"] + settings)
    for number, setting in enumerate(points, 1):
        writer.writerow([point_name(number, total)] + [setting[key] for key in settings])
    write_file(os.path.join(out, "points.csv"), manifest.getvalue())
    print("%s: %d points in %s" % (PROG, total, shown(os.path.join(out, "points"), 4096)))
    return 0


def check_point(bpnet_check, folder, setting):
    """bpnet-check on a point's run file, as the point's bpnet will read it:
    a trap it finds (a pattern file's targets that no output reaches, say)
    fails the point, so that no sweep is planned to run into it."""
    child = Stop.start([bpnet_check] + bpnet_arguments(setting), cwd=folder,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if child is None:
        return
    try:
        out, err = child.communicate()
    finally:
        Stop.ended(child)
    findings = out.decode("utf-8", "replace").splitlines()[:-1]  # (the last line sums up)
    if child.returncode == 1 and findings:
        more = " (and %d more)" % (len(findings) - 1) if len(findings) > 1 else ""
        raise Failure("bpnet-check: %s%s" % (shown(findings[0], 300), more))
    if child.returncode != 0:
        raise Failure("bpnet-check failed (status %d): %s" % (
            child.returncode, shown(err.decode("utf-8", "replace").strip(), 300)))
