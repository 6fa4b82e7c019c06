"""slurm: job array scripts for the points not done, a point or a group of
points a task, the sbatch options as #SBATCH lines; their submission and
the wait for their end.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

from .common import (
    Failure, Interrupted, PROG, Refusal, WHOLE, line_breaks, reason, say, shown, write_file)
from .processes import SIGNAL_NAMES, Stop
from .points import DONE, Plan, array_ranges, point_status, read_run_file
from .run import clock


def array_chunks(points, max_size):
    """(offset, points) per job array: task number = point - offset, from 1 to
    max_size - 1. One array with offset 0 when every point fits."""
    if points[-1] <= max_size - 1:
        return [(0, points)]
    chunks = []
    for point in points:
        if not chunks or point - chunks[-1][0] > max_size - 1:
            chunks.append((point - 1, []))
        chunks[-1][1].append(point)
    return chunks


def sbatch_quoted(text):
    """One argument of an #SBATCH line as sbatch reads it: plain text as it
    is, else in double quotes with backslashes and double quotes escaped
    (sbatch splits those lines at white space and ends them at a #)."""
    if re.match(r"^[A-Za-z0-9_@%+=:,./-]+$", text):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def slurm_file_name(path):
    """A path as Slurm's --output takes it: its % doubled (a % begins one of
    Slurm's file name patterns)."""
    return path.replace("%", "%%")


# sbatch's options, as its getopt reads them: the long ones that take a
# value, those whose value is optional (only after =), and the short ones
# that take a value. An option is known by any unique beginning of its name.
SBATCH_VALUED = """account array bb bbf begin chdir cluster-constraint clusters comment
    constraint container cores-per-socket cpu-freq cpus-per-gpu cpus-per-task
    deadline delay-boot dependency distribution error exclude export-file extra-node-info
    gid gpu-bind gpu-freq gpus gpus-per-node gpus-per-socket gpus-per-task gres gres-flags
    hint input job-name licenses mail-type mail-user mcs-label mem mem-bind mem-per-cpu
    mem-per-gpu mincpus nodefile nodelist nodes ntasks ntasks-per-core ntasks-per-gpu
    ntasks-per-node ntasks-per-socket output partition power priority profile qos
    reservation signal sockets-per-node switches threads-per-core time
    time-min tmp uid wckey""".split()
# Two more that take a value, the counts of cores and of threads kept for the
# system, named here as getopt knows them: by a beginning no other option
# has (every spelling that goes on from it is taken as that option).
SBATCH_VALUED_BEGINNINGS = ["core-s", "thread-s"]
SBATCH_OPTIONAL = "exclusive export nice propagate wrap".split()
SBATCH_FLAGS = """contiguous get-user-env help hold ignore-pbs no-kill no-requeue
    overcommit oversubscribe parsable quiet reboot requeue spread-job usage
    use-min-nodes verbose version wait""".split()
SBATCH_SHORT_VALUED = "aAbBcCdDeFGiJLmMnNopqStwx"


def sbatch_long_name(name):
    """The full name of a long sbatch option from its spelling (a unique
    beginning counts; for SBATCH_VALUED_BEGINNINGS, their beginning), or the
    spelling itself when no known name fits."""
    known = SBATCH_VALUED + SBATCH_OPTIONAL + SBATCH_FLAGS
    if name in known:
        return name
    for beginning in SBATCH_VALUED_BEGINNINGS:
        if name.startswith(beginning):
            return beginning
    fits = [k for k in known + SBATCH_VALUED_BEGINNINGS if k.startswith(name)]
    return fits[0] if len(fits) == 1 else name


def sbatch_lines(options):
    """The #SBATCH lines for the sbatch options given after --, and the CPUs
    per task they ask for (None when they don't). Refuses what would break
    the script (a line end) or the sweep (its own array)."""
    for option in options:
        line_breaks(option, "the sbatch option")
    array = Refusal("the array is the sweep's points; give a limit with --limit N or %N")
    groups, cpus = [], None
    k = 0
    while k < len(options):
        option = options[k]
        k += 1
        value = None
        if option.startswith("--") and len(option) > 2:
            name, equals, attached = option[2:].partition("=")
            full = sbatch_long_name(name)
            if full == "array" or (len(name) >= 2 and "array".startswith(name)):
                raise array
            if equals:
                value = attached
            elif full in SBATCH_VALUED + SBATCH_VALUED_BEGINNINGS or (
                    full not in SBATCH_OPTIONAL + SBATCH_FLAGS and
                    k < len(options) and not options[k].startswith("-")):
                if k >= len(options):
                    raise Refusal("the sbatch option %s needs a value" % shown(option))
                value = options[k]
                k += 1
            if full == "cpus-per-task":
                cpus = value
                continue
            groups.append([option] if equals or value is None else [option, value])
        elif option.startswith("-") and len(option) > 1:
            # A cluster of short options, as getopt reads it: letters without
            # a value (-Qv), up to one that takes the rest or the next
            # argument as its value (-pshort, -p short, -Qa1-2).
            letters = option[1:]
            at = next((n for n, l in enumerate(letters) if l in SBATCH_SHORT_VALUED), None)
            separate = at is not None and at == len(letters) - 1
            if separate:
                if k >= len(options):
                    raise Refusal("the sbatch option %s needs a value" % shown(option))
                value = options[k]
                k += 1
            elif at is not None:
                value = letters[at + 1:]
            if at is not None and letters[at] == "a":
                raise array
            if at is not None and letters[at] == "c":
                cpus = value
                if at:
                    groups.append(["-" + letters[:at]])
                continue
            groups.append([option, value] if separate else [option])
        else:
            raise Refusal("'%s' is no sbatch option (sbatch options begin with -)" % shown(option))
    return ["#SBATCH " + " ".join(sbatch_quoted(part) for part in group) for group in groups], cpus


def slurm_max_array_size():
    """The cluster's MaxArraySize (task numbers run from 0 to one less), or
    Slurm's default when scontrol can't say."""
    try:
        done = subprocess.run(["scontrol", "show", "config"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        m = re.search(r"^MaxArraySize\s*=\s*(\d+)", done.stdout, re.M)
        if m and int(m.group(1)) >= 2:
            return int(m.group(1))
    except (OSError, subprocess.SubprocessError):
        pass
    return 1001


def sbatch_script(absolute, launcher, bpnet, offset, array, cpus, user_lines, groups=None):
    """The text of one job array's script: a task per point, or with
    `groups` ({task number: its points as an array list}) a task per group."""
    if "\\" in absolute:
        raise Refusal("the sweep folder %s holds a backslash (\\), which Slurm's file names "
                      "can't take; move the sweep to a folder without one" % shown(absolute))
    task = '"$SLURM_ARRAY_TASK_ID"' if not offset else '"$((SLURM_ARRAY_TASK_ID + %d))"' % offset
    logs = os.path.join(absolute, "slurm")
    if groups is None:
        heading = ["# Points of a sweep not done when this was written, one task each (point %s);"
                   % ("= task number" if not offset else "= task number + %d" % offset),
                   "# every task runs the point step that `bpnet-sweep run` runs."]
        points, choose = task, []
    else:
        heading = ["# Points of a sweep not done when this was written, a group of them for each",
                   "# task (task number%s: its points below); every task runs the point step"
                   % ("" if not offset else " + %d" % offset),
                   "# that `bpnet-sweep run` runs, for its points."]
        points = '"$points"'
        choose = ["case %s in" % task] + [
            "%d) points=%s ;;" % (number, group) for number, group in sorted(groups.items())] + [
            '*) echo "bpnet-sweep: task $SLURM_ARRAY_TASK_ID has no points" >&2; exit 1 ;;',
            "esac"]
    return "\n".join(["#!/bin/sh"] + heading + [
        "#SBATCH --job-name=bpnet-sweep",
        "#SBATCH --array=%s" % array,
        "#SBATCH --ntasks=1",
        "#SBATCH --cpus-per-task=%s" % cpus,
        "#SBATCH " + sbatch_quoted("--output=" + slurm_file_name(logs) + "/%A_%a.out"),
    ] + user_lines + [
        'export BPNET_THREADS="${SLURM_CPUS_PER_TASK:-%s}"' % cpus,
    ] + choose + [
        "exec %s point --bpnet %s %s %s" % (
            " ".join(shlex.quote(a) for a in launcher), shlex.quote(bpnet),
            shlex.quote(absolute), points),
    ]) + "\n"


# A Slurm task worth scheduling runs for minutes: by default a task gets as
# many points as fit in this much training, by an estimate of a point's
# longest (all its iterations) at this many seconds per multiply-add of the
# training (a forward, a backward and an update one per weight and pattern)
# and per process.
TASK_SECONDS = 300.0
SECONDS_PER_MULTIPLY_ADD = 2e-9
SECONDS_PER_POINT = 0.01


def point_seconds(point, records):
    """The estimated time of a point's longest training."""
    record = records[0]
    inputs, outputs, hidden = int(record.inputs), int(record.outputs), int(point["hidden"])
    weights = hidden * (inputs + 1) + outputs * (hidden + 1)
    return SECONDS_PER_POINT + (int(point["iterations"]) * int(record.count) * weights * 3 *
                                SECONDS_PER_MULTIPLY_ADD)


def shown_seconds(seconds):
    return "%.2g s" % seconds if seconds < 60 else clock(seconds)


def command_slurm(args, programs):
    folder = args.folder
    limit = args.limit
    if args.limit_percent is not None:
        if not re.match(r"^%\d+$", args.limit_percent) or limit is not None:
            raise Refusal("slurm takes one DIR and a limit as --limit N or %%N, not '%s' "
                          "(sbatch options go after --)" % shown(args.limit_percent))
        limit = int(args.limit_percent[1:])
    if limit is not None and limit < 1:
        raise Refusal("the array limit must be a whole number above 0, not %d" % limit)
    user_lines, cpus = sbatch_lines(args.sbatch_options)
    cpus = "1" if cpus is None else cpus
    if not WHOLE.match(cpus) or len(cpus) > 6 or int(cpus) < 1:
        raise Refusal("--cpus-per-task needs a whole number above 0, not '%s'" % shown(cpus))
    plan = Plan(folder)
    absolute = os.path.abspath(folder)
    line_breaks(absolute, "the sweep folder")
    bpnet = programs.get("bpnet")
    me = os.path.abspath(sys.argv[0])
    # The node's own python3 through the script's first line, where it can.
    launcher = [me] if os.access(me, os.X_OK) else [sys.executable, me]
    for name in launcher + [bpnet]:
        line_breaks(name, "the program")
    waiting = [int(p["point"]) for p in plan.points
               if point_status(plan.point_folder(p)) != DONE]
    if not waiting:
        print("%s: all %d points are done" % (PROG, len(plan.points)))
        return 0
    per_task = args.points_per_task
    if per_task is None:
        try:
            records = read_run_file(os.path.join(plan.point_folder(plan.by_number[waiting[0]]),
                                                 "point.run"))
            longest = max(point_seconds(plan.by_number[n], records) for n in waiting)
        except (OSError, ValueError) as error:
            raise Failure("can't estimate the points' training time: %s" % reason(error, True))
        per_task = max(1, min(len(waiting), int(TASK_SECONDS / longest)))
        print("%s: %d point%s, up to %d a task (--points-per-task %d: as many as train in %s at "
              "most, by an estimate of %s for a point's longest training)"
              % (PROG, len(waiting), "" if len(waiting) == 1 else "s", per_task, per_task,
                 shown_seconds(TASK_SECONDS), shown_seconds(longest)))
    max_size = args.max_array_size or slurm_max_array_size()
    if per_task == 1:
        chunks = array_chunks(waiting, max_size)
        groups = [None] * len(chunks)
    else:
        members = [waiting[k:k + per_task] for k in range(0, len(waiting), per_task)]
        chunks = array_chunks(list(range(1, len(members) + 1)), max_size)
        groups = [{task: array_ranges(members[task - 1]) for task in tasks}
                  for _, tasks in chunks]
    arrays = [array_ranges([p - offset for p in points]) + ("%%%d" % limit if limit else "")
              for offset, points in chunks]
    texts = [sbatch_script(absolute, launcher, bpnet, offset, array, cpus, user_lines, group)
             for (offset, _), array, group in zip(chunks, arrays, groups)]
    try:
        os.makedirs(os.path.join(absolute, "slurm"), exist_ok=True)
        for old in os.listdir(folder):
            if re.match(r"^sweep-\d+\.sbatch$", old):
                os.unlink(os.path.join(folder, old))
    except OSError as error:
        raise Failure("can't prepare %s for the job arrays: %s" % (shown(folder), reason(error)))
    scripts = []
    for number, ((_, points), array, text) in enumerate(zip(chunks, arrays, texts), 1):
        script = os.path.join(folder, "sweep.sbatch" if number == 1 else "sweep-%d.sbatch" % number)
        write_file(script, text, mode=0o777)
        print("%s: %s: %d task%s (array %s)"
              % (PROG, shown(script, 4096), len(points), "" if len(points) == 1 else "s", array))
        scripts.append(script)
    if not args.submit and not args.wait:
        return 0
    return submit(plan, scripts, args.wait)


def submit(plan, scripts, wait):
    """Hands the scripts to sbatch (all before any is waited for); with
    `wait`, follows the jobs until they have ended and cancels them on a
    signal."""
    sbatch = shutil.which("sbatch")
    if not sbatch:
        raise Failure("can't find sbatch on PATH")
    jobs = []
    Stop.cooperative = True
    # (sbatch takes an array in its environment over the script's own: the
    # array is the sweep's points.)
    environment = dict(os.environ)
    environment.pop("SBATCH_ARRAY_INX", None)
    for script in scripts:
        child = Stop.start([sbatch, "--parsable", script], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        if child is None:
            break
        try:
            out, err = child.communicate()
        finally:
            Stop.ended(child)
        number = out.decode("utf-8", "replace").strip().split(";")[0]
        if child.returncode != 0 or not re.match(r"^\d+$", number):
            cancel(jobs)
            raise Failure("sbatch %s failed (status %d): %s" % (
                os.path.basename(script), child.returncode,
                shown(err.decode("utf-8", "replace").strip(), 300)))
        print("%s: submitted job %s (%s)" % (PROG, number, os.path.basename(script)))
        sys.stdout.flush()
        jobs.append(number)
    if Stop.event.is_set():
        cancel(jobs)
        raise Interrupted(Stop.number)
    if not wait:
        return 0
    pause, failures = 1.0, 0
    while True:
        if Stop.event.is_set():
            cancel(jobs)
            left = sum(point_status(plan.point_folder(p)) != DONE for p in plan.points)
            say("interrupted (%s): jobs %s cancelled; %d of %d points done; submit again to go on"
                % (SIGNAL_NAMES.get(Stop.number, Stop.number), ", ".join(jobs),
                   len(plan.points) - left, len(plan.points)))
            raise Interrupted(Stop.number)
        try:
            done = subprocess.run(["squeue", "-h", "-o", "%A", "-j", ",".join(jobs)],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=60)
            asked = done.returncode == 0 or "Invalid job id" in done.stderr
        except (OSError, subprocess.SubprocessError) as error:
            done, asked = None, False
            complaint = reason(error)
        if asked:
            failures = 0
            if not done.stdout.strip():
                break
        else:
            failures += 1
            if failures >= 10:
                raise Failure("squeue can't say whether jobs %s have ended: %s" % (
                    ", ".join(jobs), shown(done.stderr.strip() if done else complaint, 300)))
        Stop.event.wait(pause)
        pause = min(pause * 1.5, 15.0)
    statuses = [point_status(plan.point_folder(p)) for p in plan.points]
    done_count = statuses.count(DONE)
    failed = sum(1 for s in statuses if s is not None and s != DONE)
    print("%s: jobs %s ended: %d of %d points done, %d failed" % (
        PROG, ", ".join(jobs), done_count, len(plan.points), failed))
    if done_count < len(plan.points):
        say("%d of %d points are not done (see %s)" % (
            len(plan.points) - done_count, len(plan.points),
            os.path.join(shown(plan.folder), "slurm")))
        return 1
    return 0


def cancel(jobs):
    if jobs:
        subprocess.run(["scancel"] + jobs, stdin=subprocess.DEVNULL, capture_output=True)
