"""The command line: the help texts, the commands and their options, and
every way out as a one-line message and an exit status.
"""

import os
import signal
import sys
import time
import types

from .common import Failure, Interrupted, PROG, Refusal, VERSION, WHOLE, reason, say, shown
from .processes import PROGRAM_NAMES, Programs, SIGNAL_NAMES, on_signal


# Each command's part is read when that command runs, not before: a run of
# many points should not pay for reading the planner, the summary and the
# Slurm part.

def command_plan(args, programs):
    from .plan import command_plan as command
    return command(args, programs)


def command_run(args, programs):
    from .run import command_run as command
    return command(args, programs)


def command_point(args, programs):
    from .run import command_point as command
    return command(args, programs)


def command_slurm(args, programs):
    from .slurm import command_slurm as command
    return command(args, programs)


def command_summary(args, programs):
    from .summary import command_summary as command
    return command(args, programs)


HELP = """\
Usage: bpnet-sweep plan SWEEPFILE -o DIR
       bpnet-sweep run DIR [-j N] [--points-per-process M]
       bpnet-sweep slurm DIR [--submit] [--wait] [--limit N | %N] [--max-array-size N]
                         [--points-per-task M] [-- SBATCH-OPTION...]
       bpnet-sweep summary DIR [--curves K]
       bpnet-sweep point DIR POINTS
Many bpnet runs over seeds and settings: one folder per point of a grid of
settings, run on every core of this machine or as a Slurm job array, and a
summary of all runs.

  plan      make DIR/points/NNNN/ for every point of the sweep file's grid
            (initial weights from bpnet-init, run file, patterns), check
            each with bpnet-check, and write the manifest DIR/points.csv
  run       run every point not yet done, N bpnet processes at a time
            (default: the CPUs this process may use, as bpnet --cpus counts
            them), each with BPNET_THREADS=1 and up to M points (default:
            about two processes per CPU); an interrupted sweep goes on where
            it stopped, a failed point is reported and the others go on
  slurm     write DIR/sweep.sbatch, a job array of tasks for the points not
            yet done, up to M points a task (default: as many as train in
            about 5 minutes, by an estimate that it says; --points-per-task 1:
            a task a point) (--limit N or %N: at most N at once); the sbatch options come
            after --, each written as an #SBATCH line (-c/--cpus-per-task sets
            BPNET_THREADS too); more points than the cluster's MaxArraySize
            (scontrol's, else 1001; --max-array-size N) go to sweep-2.sbatch,
            ...; --submit hands them to sbatch, --wait also waits for the
            jobs' end
  summary   write DIR/summary.csv (one row per point), DIR/summary.md (one
            row per setting combination over the seeds, also printed: the
            share converged, the mean, standard deviation and quartiles of
            where they stopped, the restart figure, the shares right),
            DIR/combinations.csv (its figures as numbers) and DIR/curves.svg
            (the learning curves of combination K, default 1)
  point     the step every engine runs for the POINTS (a number, or numbers
            and ranges such as 1-14,20): run bpnet for those not done (for
            other schedulers and GNU parallel: one such command per point or
            group)

  -h, --help     show this help and exit
  --version      show the version and exit
  --bpnet PATH, --bpnet-init PATH, --bpnet-plot PATH, --bpnet-check PATH
                 the programs to use (also the environment variables BPNET,
                 BPNET_INIT, BPNET_PLOT, BPNET_CHECK; default: beside this
                 program, then on PATH)

Exit status: 0 on success, 1 if a point failed, a file can't be written, a
program fails or memory runs out, 2 on bad arguments, a bad sweep file or a
damaged plan, 130, 143 or 129 after SIGINT (Ctrl-C), SIGTERM or SIGHUP.
"""

SWEEP_HELP = """\
Sweep file: one setting per line, `key = value`; `#` at the start of a line
or after a blank starts a comment.
  train = FILE           training patterns (relative to the sweep file)
  test = FILE            test patterns, optional
  inputs = N             input units
  outputs = N            output units
  hidden = LIST          hidden units
  seed = LIST            bpnet-init's seeds (default 1)
  rate = LIST            learning rate (default 0.15)
  momentum = LIST        momentum (default 0.075)
  range = LIST           initial weights from [-R, R] (default 0.5)
  fan_in = yes|no        bpnet-init --fan-in (default no)
  iterations = LIST      training iterations
  threshold = LIST       bpnet -d: error threshold (default 0.04)
  report = LIST          bpnet -e: report interval (default 100)
  copy_patterns = yes|no copy the patterns into each point (default yes)
bpnet's double-dash options (without them, classic runs):
  stop_margin = LIST     bpnet --stop-margin: also stop once every output is
                         less than it from its target
  check = LIST           bpnet --check: the stopping rules' interval
  update = LIST          bpnet --update: batch or pattern (default batch)
  order = LIST           bpnet --order: fixed or shuffle:SEED (default fixed)
  wide_counts = yes|no   bpnet --wide-counts: iterations and report to
                         2147483647, more than 32767 patterns (default no)
A LIST is values and ranges separated by commas: 0, 0.9 or 1..100 or
0.1..0.5 step 0.1 or 2..8, 16.
"""


def build_parser():
    # (argparse and the classes on it are made only for command lines
    # that aren't plain: it takes longer to load than a plain line to run.)
    import argparse

    class Formatter(argparse.HelpFormatter):
        """argparse's formatter at a fixed width: it shows nothing here (the
        help is this program's own text), and would otherwise ask the terminal
        its width for every option added."""

        def __init__(self, prog):
            super().__init__(prog, width=80)

    class Parser(argparse.ArgumentParser):
        """argparse with its errors as this program's one-line refusals."""

        def __init__(self, *args, **options):
            options.setdefault("formatter_class", Formatter)
            super().__init__(*args, **options)

        def error(self, message):
            raise Refusal("%s (try --help)" % message)

    class ShowHelp(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            sys.stdout.write(HELP + "\n" + SWEEP_HELP)
            raise SystemExit(0)

    def whole_above(low):
        def parse(text):
            if not WHOLE.match(text) or len(text) > 9 or int(text) < low:
                raise argparse.ArgumentTypeError("needs a whole number above %d, not '%s'"
                                                 % (low - 1, shown(text)))
            return int(text)
        return parse

    common = Parser(add_help=False)
    common.add_argument("-h", "--help", action=ShowHelp, nargs=0)
    for name in PROGRAM_NAMES:
        # (SUPPRESS: an option given before the command is not undone by its
        # absence after it.)
        common.add_argument("--" + name, dest=name, metavar="PATH", default=argparse.SUPPRESS)
    parser = Parser(prog=PROG, add_help=False, allow_abbrev=False, parents=[common])
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, VERSION))
    # (prog given: argparse would otherwise make a help formatter for it.)
    commands = parser.add_subparsers(dest="command", parser_class=Parser, prog=PROG)

    def command(name, function):
        sub = commands.add_parser(name, add_help=False, allow_abbrev=False, parents=[common])
        sub.set_defaults(function=function)
        return sub

    plan = command("plan", command_plan)
    plan.add_argument("sweep_file")
    plan.add_argument("-o", "--output", dest="folder", required=True)
    run = command("run", command_run)
    run.add_argument("folder")
    run.add_argument("-j", "--jobs", type=whole_above(1))
    run.add_argument("--points-per-process", type=whole_above(1))
    slurm = command("slurm", command_slurm)
    slurm.add_argument("folder")
    slurm.add_argument("limit_percent", nargs="?")
    slurm.add_argument("--submit", action="store_true")
    slurm.add_argument("--wait", action="store_true")
    slurm.add_argument("--limit", type=whole_above(1))
    slurm.add_argument("--max-array-size", type=whole_above(2))
    slurm.add_argument("--points-per-task", type=whole_above(1))
    summary = command("summary", command_summary)
    summary.add_argument("folder")
    summary.add_argument("--curves", type=whole_above(1), default=1)
    point = command("point", command_point)
    point.add_argument("folder")
    point.add_argument("number")
    return parser


# The command lines that engines run for every pack and task, `run DIR`
# and `point DIR POINTS`, each word a positional one: what the parser makes
# of them, without making the parser.
PLAIN_COMMANDS = {
    "run": (["folder"], dict(jobs=None, points_per_process=None), "command_run"),
    "point": (["folder", "number"], {}, "command_point"),
}


def plain_arguments(argv):
    """The parsed form of a plain command line (PLAIN_COMMANDS), else None."""
    plain = PLAIN_COMMANDS.get(argv[0]) if argv else None
    if plain is None or len(argv) != 1 + len(plain[0]) or \
            any(word.startswith("-") for word in argv[1:]):
        return None
    args = types.SimpleNamespace(help=None, command=argv[0], function=globals()[plain[2]],
                                 **plain[1])
    for name, word in zip(plain[0], argv[1:]):
        setattr(args, name, word)
    return args


def parse_arguments(argv):
    """The parsed command line. What follows the first -- is the sbatch
    options of `slurm`, never read as this program's."""
    args = plain_arguments(argv)
    if args is not None:
        args.sbatch_options = []
        return args
    sbatch_options = []
    if "--" in argv:
        at = argv.index("--")
        argv, sbatch_options = argv[:at], argv[at + 1:]
    args = build_parser().parse_args(argv)
    if args.command is None:
        raise Refusal("no command given (try --help)")
    if sbatch_options and args.command != "slurm":
        raise Refusal("only slurm takes options after -- (try --help)")
    args.sbatch_options = sbatch_options
    return args


def main(argv):
    started = time.monotonic()
    args = parse_arguments(argv)
    # (The time a command reports as elapsed counts from here.)
    args.started = started
    for number in SIGNAL_NAMES:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, on_signal)
    programs = Programs({name: getattr(args, name, None) for name in PROGRAM_NAMES})
    return args.function(args, programs)


# Where memory may run out, for its message: a call that reads or writes a
# file, by its module and function, with the local that names the file (the
# innermost such call on the way is named) ...
FILE_STEPS = {
    ("common", "read_bytes"): ("read", "path"),
    ("common", "read_text"): ("read", "path"),
    ("common", "__iter__"): ("read", "self.path"),  # (Numbers)
    ("common", "write_file"): ("write", "path"),
    ("common", "write_new_file"): ("write", "path"),
    ("inputs", "file_stamp"): ("read", "path"),
    ("inputs", "copy_with_stamp"): ("copy", "source"),
    ("points", "read_run_file"): ("read", "path"),
    ("summary", "closing_line"): ("read", "path"),
    ("summary", "result_outputs"): ("read", "path"),
    ("sweepfile", "parse_sweep"): ("read", "path"),
    ("sweepfile", "read_pattern_file"): ("read", "path"),
}
# ... and the command it was for.
COMMAND_STEPS = {
    "plan": "the plan of {sweep_file} in {folder}",
    "run": "the run of {folder}",
    "point": "point {number} of {folder}",
    "slurm": "the job scripts of {folder}",
    "summary": "the summary of {folder}",
}


def out_of_memory(trace):
    """The message for a MemoryError that came through `trace`: what ran
    out, and where (the file, the command)."""
    step = args = None
    while trace is not None:
        frame = trace.tb_frame
        module = frame.f_globals.get("__name__", "").rpartition(".")[2]
        if module == "cli" and frame.f_code.co_name == "main":
            args = frame.f_locals.get("args")
        found = FILE_STEPS.get((module, frame.f_code.co_name))
        if found:
            verb, name = found
            value = frame.f_locals.get(name.partition(".")[0])
            if "." in name:
                value = getattr(value, name.partition(".")[2], None)
            if isinstance(value, (str, bytes, os.PathLike)):
                step = "%s %s" % (verb, shown(os.fsdecode(value)))
        trace = trace.tb_next
    if args is None:
        return "not enough memory to read the command line"
    command = COMMAND_STEPS[args.command].format(
        **{k: shown(str(v)) for k, v in vars(args).items() if isinstance(v, str)})
    if step:
        return "not enough memory to %s (%s)" % (step, command)
    return "not enough memory for %s" % command


def entry(argv):
    """main() with every way out as a one-line message and a status."""
    try:
        return main(argv)
    except MemoryError as error:
        try:
            say(out_of_memory(error.__traceback__))
        except Exception:  # (the message itself found no room)
            say("not enough memory")
        return 1
    except Refusal as refusal:
        say(str(refusal))
        return 2
    except Failure as failure:
        say(str(failure))
        return 1
    except Interrupted as interrupted:
        return 128 + interrupted.number
    except KeyboardInterrupt:
        return 130
    except SystemExit as done:
        return done.code if isinstance(done.code, int) else 0
    except Exception as error:  # a fault of this program: said, never a traceback
        say("unexpected failure: %s" % shown(reason(error), 300))
        return 1


if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:]))
