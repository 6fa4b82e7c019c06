"""bpnet_sweep.processes: the programs found, the CPUs counted, and a stop
that ends every child (each in a group of its own) within the grace period."""

import os
import signal
import stat
import tempfile
import time
import unittest

from bpnet_sweep import common, processes
from bpnet_sweep.processes import Stop


def script(text):
    path = os.path.join(tempfile.mkdtemp(), "bpnet")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


class Stopping(unittest.TestCase):
    def setUp(self):
        Stop.event.clear()
        Stop.number = None
        self.grace = Stop.GRACE
        Stop.GRACE = 0.2

    def tearDown(self):
        Stop.GRACE = self.grace
        Stop.signal_children(signal.SIGKILL)
        Stop.children.clear()
        Stop.event.clear()
        Stop.number = None

    def test_children_end_by_sigterm_or_are_killed_after_the_grace(self):
        obeys = Stop.start(["sleep", "30"])
        # A child that ignores SIGTERM, with a child of its own in its group.
        deaf = Stop.start(["sh", "-c", "trap '' TERM; sleep 30; :"])
        time.sleep(0.1)
        sent = time.monotonic()
        Stop.request(signal.SIGTERM)
        self.assertEqual(obeys.wait(timeout=5), -signal.SIGTERM)
        self.assertEqual(deaf.wait(timeout=5), -signal.SIGKILL)
        self.assertLess(time.monotonic() - sent, 2)
        self.assertEqual(Stop.number, signal.SIGTERM)
        # After a stop no child is started, and a command that watches the
        # stop ends with the first signal's status.
        self.assertIsNone(Stop.start(["true"]))
        with self.assertRaises(common.Interrupted) as raised:
            Stop.check()
        self.assertEqual(raised.exception.number, signal.SIGTERM)

    def test_a_second_signal_kills_at_once(self):
        Stop.GRACE = 30
        deaf = Stop.start(["sh", "-c", "trap '' TERM; sleep 30; :"])
        time.sleep(0.1)
        Stop.request(signal.SIGINT)
        Stop.request(signal.SIGTERM)
        self.assertEqual(deaf.wait(timeout=5), -signal.SIGKILL)
        self.assertEqual(Stop.number, signal.SIGINT)

    def test_the_pool_keeps_each_items_failure_and_stops_on_a_stop(self):
        done = []

        def work(item):
            if item == 3:
                raise common.Failure("item 3")
            if item == 5:
                Stop.event.set()
            done.append(item)
        failures = processes.run_pool(range(1, 100), work, 1)
        self.assertEqual([str(e) for e in failures.values()], ["item 3"])
        self.assertEqual(sorted(done), [1, 2, 4, 5])


class Grace(unittest.TestCase):
    def test_the_grace_period_a_test_can_shorten(self):
        rows = [(None, 1.0), ("0.2", 0.2), ("5", 5.0), ("60", 60.0), ("0", 1.0), ("61", 1.0),
                ("0.001", 1.0), ("-1", 1.0), ("1e-1", 1.0), ("", 1.0), ("\u0661", 1.0)]
        saved = os.environ.pop("BPNET_SWEEP_GRACE", None)
        try:
            for text, expected in rows:
                if text is not None:
                    os.environ["BPNET_SWEEP_GRACE"] = text
                self.assertEqual(processes.grace_period(), expected, text)
        finally:
            os.environ.pop("BPNET_SWEEP_GRACE", None)
            if saved is not None:
                os.environ["BPNET_SWEEP_GRACE"] = saved


class Programs(unittest.TestCase):
    def test_a_given_program_must_be_one(self):
        path = os.path.join(tempfile.mkdtemp(), "bpnet")
        open(path, "w").close()
        with self.assertRaises(common.Failure) as raised:
            processes.find_program("bpnet", path, "BPNET")
        self.assertIn("is not a program that can be run (given with --bpnet or BPNET)",
                      str(raised.exception))
        os.chmod(path, stat.S_IRWXU)
        self.assertEqual(processes.find_program("bpnet", path, "BPNET"), path)

    def test_the_cpus_are_bpnets_count_else_the_cpu_set(self):
        cpu_set = len(os.sched_getaffinity(0))
        for text, expected in (("echo 3", 3), ("echo 0", cpu_set), ("echo 3x", cpu_set),
                               ("exit 2", cpu_set)):
            programs = processes.Programs({"bpnet": script(text + "\n")})
            self.assertEqual(processes.usable_cpus(programs), expected, text)


if __name__ == "__main__":
    unittest.main()
