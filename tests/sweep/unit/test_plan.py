"""bpnet_sweep.plan: the grid of a sweep's settings, walked as points.csv
and the point folders number it (the plan itself is run end to end)."""

import argparse
import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

from bpnet_sweep import plan, processes, sweepfile
from bpnet_sweep.common import Interrupted
from bpnet_sweep.processes import Stop

# bpnet-init and bpnet-check: where the build's scripts run them from, else
# beside the package.
BUILD = os.environ.get("BPNET_SWEEP_PROGRAMS") or \
    os.path.dirname(os.path.dirname(os.path.abspath(plan.__file__)))
XOR = "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"


class Grid(unittest.TestCase):
    def sweep(self, values, extended=(), wide=False):
        sweep = sweepfile.Sweep()
        sweep.extended, sweep.wide = list(extended), wide
        for key in sweep.swept():
            sweep.values[key] = values.get(key, ["1"])
        return sweep

    def test_the_seed_changes_fastest_then_the_last_setting(self):
        points = plan.grid(self.sweep({"hidden": ["2", "4"], "momentum": ["0", "0.9"],
                                       "seed": ["1", "2"]}))
        self.assertEqual([(p["hidden"], p["momentum"], p["seed"]) for p in points], [
            ("2", "0", "1"), ("2", "0", "2"), ("2", "0.9", "1"), ("2", "0.9", "2"),
            ("4", "0", "1"), ("4", "0", "2"), ("4", "0.9", "1"), ("4", "0.9", "2")])

    def test_extended_settings_and_wide_counts_only_where_given(self):
        classic = plan.grid(self.sweep({}))
        self.assertEqual(sorted(classic[0]), sorted(sweepfile.CLASSIC + ["seed"]))
        wide = plan.grid(self.sweep({"update": ["batch", "pattern"]}, ["update"], wide=True))
        self.assertEqual([(p["update"], p["wide_counts"]) for p in wide],
                         [("batch", "yes"), ("pattern", "yes")])


def program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


class Making(unittest.TestCase):
    """Many points a process, and each failure its own point's, as a lone
    point's program would give it."""

    def setUp(self):
        Stop.event.clear()
        self.work = tempfile.mkdtemp()
        with open(os.path.join(self.work, "xor.pat"), "w") as f:
            f.write(XOR)
        path = os.path.join(self.work, "s.sweep")
        with open(path, "w") as f:
            f.write("train = xor.pat\ninputs = 2\noutputs = 1\nhidden = 2, 3\n"
                    "iterations = 100\nseed = 1..6\n")
        self.sweep = sweepfile.parse_sweep(path)
        self.log = os.path.join(self.work, "calls")

    def maker(self, **programs):
        out = os.path.join(self.work, "plan")
        os.makedirs(os.path.join(out, "points"))
        found = {"bpnet-init": os.path.join(BUILD, "bpnet-init"),
                 "bpnet-check": os.path.join(BUILD, "bpnet-check")}
        found.update(programs)
        maker = plan.Maker(self.sweep, plan.grid(self.sweep), out,
                           processes.Programs(found), 2)
        for number in range(1, maker.total + 1):
            os.mkdir(maker.folder(number))
        return maker

    def calls(self):
        with open(self.log) as f:
            return f.read().split("\n")[:-1]

    def test_weights_of_many_seeds_a_process_are_a_lone_processes(self):
        maker = self.maker()
        maker.weights()
        self.assertEqual(maker.failures, {})
        for number, setting in enumerate(maker.points, 1):
            alone = os.path.join(self.work, "alone.txt")
            os.system("%s --inputs 2 --hidden %s --outputs 1 --range 0.5 --seed %s -o %s"
                      % (maker.bpnet_init, setting["hidden"], setting["seed"], alone))
            with open(alone, "rb") as f, \
                    open(os.path.join(maker.folder(number), "w0.txt"), "rb") as g:
                self.assertEqual(f.read(), g.read(), number)

    def test_a_bpnet_init_without_many_makes_each_point_alone(self):
        real = os.path.join(BUILD, "bpnet-init")
        old = program(self.work, "old-init",
                      'echo "$*" >> %s\ncase "$*" in *--many*) echo "unknown option" >&2; '
                      'exit 2;; *" --seed 4 "*) echo "bpnet-init: no room" >&2; exit 1;; esac\n'
                      'exec %s "$@"\n' % (self.log, real))
        maker = self.maker(**{"bpnet-init": old})
        maker.weights()
        self.assertEqual({n: str(e) for n, e in maker.failures.items()},
                         {n: "bpnet-init failed (status 1): bpnet-init: no room"
                          for n in (4, 10)})  # (seed 4 of each network)
        self.assertEqual(sum("--many" in call for call in self.calls()), 2)  # (a network each)
        self.assertEqual(sum("--seed" in call for call in self.calls()), 12)
        self.assertTrue(os.path.exists(os.path.join(maker.folder(3), "w0.txt")))

    def test_patterns_changed_while_the_plan_is_made(self):
        """Held in memory or, when large, copied for each point: what a
        point gets is what plan read, or the point fails."""
        largest = plan.LARGEST_HELD
        try:
            for held in (largest, 10):
                plan.LARGEST_HELD = held
                self.setUp()
                maker = self.maker()
                maker.hold_patterns()
                maker.weights()
                maker.files(1)
                with open(os.path.join(maker.folder(1), "train.pat")) as f:
                    self.assertEqual(f.read(), XOR)
                with open(os.path.join(self.work, "xor.pat"), "w") as f:
                    f.write(XOR.replace("4\n", "5\n"))
                if held == largest:
                    maker.files(2)  # (from what was read)
                    with self.assertRaises(plan.Failure):
                        self.maker_again().hold_patterns()
                else:
                    with self.assertRaises(plan.Failure) as raised:
                        maker.files(2)
                    self.assertIn("xor.pat changed while the plan was made",
                                  str(raised.exception))
        finally:
            plan.LARGEST_HELD = largest

    def maker_again(self):
        return plan.Maker(self.sweep, plan.grid(self.sweep), os.path.join(self.work, "plan"),
                          processes.Programs({"bpnet-init": "/bin/true",
                                              "bpnet-check": "/bin/true"}), 1)

    def test_a_trap_in_one_point_of_a_checked_pack(self):
        check = program(self.work, "check",
                        'for a; do last=$a; done\necho "$PWD $last" >> %s\n'
                        'if [ "$last" = point.run ]; then\n'
                        '  case "$PWD" in */0003) echo "point.run:2: run 1: a trap"; '
                        'echo "point.run: 1 finding"; exit 1;; esac\n'
                        '  echo "point.run: 1 run, nothing found"; exit 0\nfi\n'
                        'grep -q points/0003/ "$last" && { echo "1 finding"; exit 1; }\n'
                        'echo "nothing found"\n' % self.log)
        maker = self.maker(**{"bpnet-check": check})
        maker.weights()
        for number in range(1, maker.total + 1):
            maker.files(number)
        maker.check(range(1, maker.total + 1))
        self.assertEqual({n: str(e) for n, e in maker.failures.items()},
                         {3: "bpnet-check: point.run:2: run 1: a trap"})
        calls = self.calls()
        alone = sorted(call.rsplit("/", 1)[1].split()[0] for call in calls
                       if call.endswith(" point.run"))
        # Two packs of six points, on two workers: only the pack of point 3
        # (points 1 to 6) is checked again point by point.
        self.assertEqual(len(calls) - len(alone), 2)
        self.assertEqual(alone, ["0001", "0002", "0003", "0004", "0005", "0006"])
        self.assertEqual([n for n in os.listdir(maker.out) if n.startswith(".plan")], [])

    def test_a_finding_in_a_pack_has_only_its_point_checked_alone(self):
        check = program(self.work, "check", 'echo "$PWD $*" >> %s\nexec %s "$@"\n'
                        % (self.log, os.path.join(BUILD, "bpnet-check")))
        maker = self.maker(**{"bpnet-check": check})
        os.mkdir(os.path.join(maker.folder(3), "train.err"))
        maker.weights()
        for number in range(1, maker.total + 1):
            maker.files(number)
        maker.check(range(1, maker.total + 1))
        self.assertEqual({n: str(e) for n, e in maker.failures.items()}, {
            3: "bpnet-check: point.run:2: run 1: the error log train.err is a folder: bpnet "
               "stops at this run, before training, with \"bpnet: can't open file train.err\""})
        alone = [call.split()[0].rsplit("/", 1)[1] for call in self.calls()
                 if call.endswith(" point.run")]
        self.assertEqual(alone, ["0003"])

    def test_the_runs_a_packed_report_names(self):
        name = ".planAbCd1234.run"
        for status, lines, found in [
                (1, ["%s:4: run 3: a trap" % name, "%s:9: run 7: note: goes on" % name,
                     "%s:9: run 7: another" % name], {3, 7}),
                (1, ["command line: bpnet ignores \"-x\""], None),       # every run's
                (1, ["%s:1: the run count is 0: bpnet makes no run" % name], None),
                (1, ["%s:4: run 13: beyond the runs" % name], None),
                (1, ["other.run:4: run 3: not this run file"], None),
                (2, [], None)]:
            report = "".join(line + "\n" for line in lines) + "%s: some findings\n" % name
            self.assertEqual(plan.runs_found(status, report.encode(), name, 12), found, lines)


class Flush(unittest.TestCase):
    def test_by_file_system_or_file_by_file_and_a_failure_named(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "w0.txt")
        with open(path, "w") as f:
            f.write("0.5\n")
        gone = os.path.join(folder, "gone")
        by_file_system = plan.flush_file_systems
        try:
            for flushed in (by_file_system, lambda folders: False):
                plan.flush_file_systems = flushed
                plan.flush([path], [folder])
                with self.assertRaises(plan.Failure) as raised:
                    plan.flush([path, os.path.join(gone, "w0.txt")], [folder, gone])
                self.assertIn(gone, str(raised.exception))
                self.assertIn("No such file or directory", str(raised.exception))
                # a signal that came while the files were flushed: no manifest
                # is written after it
                Stop.event.set()
                try:
                    with self.assertRaises(Interrupted):
                        plan.flush([path], [folder])
                finally:
                    Stop.event.clear()
            if sys.platform.startswith("linux"):
                self.assertTrue(by_file_system([folder]))
                # a sync that fails: the files flushed one by one
                self.assertFalse(by_file_system([gone]))
        finally:
            plan.flush_file_systems = by_file_system


class CheckedAlike(unittest.TestCase):
    """Points that differ in their seeds alone are checked once: each still
    fails with what bpnet-check says in its own folder. A point whose folder
    was there before the plan is checked as itself."""

    def test_each_point_reported_as_a_check_of_its_own_would(self):
        work = tempfile.mkdtemp()
        with open(os.path.join(work, "xor.pat"), "w") as f:
            f.write(XOR)
        with open(os.path.join(work, "s.sweep"), "w") as f:
            # rate 0 and momentum 1.5: a finding each
            f.write("train = xor.pat\ninputs = 2\noutputs = 1\nhidden = 2\n"
                    "iterations = 100\nrate = 0.5, 0\nmomentum = 0, 1.5\nseed = 1..2\n")
        out = os.path.join(work, "plan")
        # point 2 (rate 0.5, momentum 0, as point 1) in a folder that holds a
        # folder by the name of its error log
        os.makedirs(os.path.join(out, "points", "0002", "train.err"))
        found = {name: os.path.join(BUILD, name) for name in ("bpnet", "bpnet-init", "bpnet-check")}
        args = argparse.Namespace(folder=out, sweep_file=os.path.join(work, "s.sweep"))
        said = io.StringIO()
        Stop.event.clear()
        try:
            with contextlib.redirect_stderr(said), self.assertRaises(plan.Failure) as raised:
                plan.command_plan(args, processes.Programs(found))
        finally:
            Stop.cooperative = False
        self.assertEqual(str(raised.exception),
                         "7 of 8 points could not be made; no plan was written (points.csv)")
        told = dict(re.findall(r"^bpnet-sweep: point (\d+) can't be made: (.*)$",
                               said.getvalue(), re.M))
        alone = {}
        for number, setting in enumerate(plan.grid(sweepfile.parse_sweep(args.sweep_file)), 1):
            try:
                plan.check_point(found["bpnet-check"],
                                 os.path.join(out, "points", "%04d" % number), setting)
            except plan.Failure as failure:
                alone["%04d" % number] = str(failure)
        self.assertEqual(sorted(alone), ["0002", "0003", "0004", "0005", "0006", "0007", "0008"])
        self.assertEqual(told, alone)


if __name__ == "__main__":
    unittest.main()
