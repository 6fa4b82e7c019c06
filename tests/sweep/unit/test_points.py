"""bpnet_sweep.points: run files, the manifest, the per-point step's lock,
and how bpnet's outcome at a point is judged from its files and console."""

import fcntl
import os
import tempfile
import unittest

from bpnet_sweep import common, points
from bpnet_sweep.processes import Stop

HEADER = "point,seed,hidden,rate,momentum,range,iterations,threshold,report\n"
RECORD = points.RunRecord("train.res", "train.err", "train.pat", "w0.txt", "w1.txt",
                          4, "100", 2, "2", 1, "0.5", "0.9")
CLOSED_LOG = "10  0.2500\n20  0.1250\n\n25  0.0399\n"


def manifest(rows):
    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "points.csv"), "w") as f:
        f.write(HEADER + "".join("%04d,%d,2,0.5,0.9,0.5,100,0.04,10\n" % (n, n)
                                 for n in range(1, rows + 1)))
    return folder


class RunFiles(unittest.TestCase):
    def test_written_and_read_back(self):
        path = os.path.join(tempfile.mkdtemp(), "point.run")
        test = RECORD._replace(results="test.res", iterations="1")
        with open(path, "w") as f:
            f.write(points.run_file_text([RECORD, test]))
        self.assertEqual(points.read_run_file(path), [
            points.RunRecord(*[str(v) for v in r]) for r in (RECORD, test)])
        for text in ("", "3\n", "1 a b\n", "x " + " ".join(["1"] * 12)):
            with open(path, "w") as f:
                f.write(text)
            with self.assertRaises(ValueError):
                points.read_run_file(path)


class Manifest(unittest.TestCase):
    def test_points_and_lists_of_them(self):
        plan = points.Plan(manifest(20))
        self.assertEqual([p["point"] for p in plan.find_all("7,1-3,2")],
                         ["0001", "0002", "0003", "0007"])
        self.assertEqual(plan.find("20")["seed"], "20")
        for text, said in (("21", "no point 21 in"), ("0", "no point 0 in"),
                           ("5-2", "points 5-2: a range that ends below its start"),
                           ("1-", "no point 1- in"), ("-1", "no point -1 in"),
                           ("x", "no point x in")):
            with self.assertRaises(common.Refusal) as raised:
                plan.find_all(text)
            self.assertIn(said, str(raised.exception))


class Step(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        Stop.event.clear()

    def tearDown(self):
        Stop.event.clear()

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def test_a_point_held_by_another_process(self):
        held = os.open(os.path.join(self.folder, points.LOCK), os.O_RDWR | os.O_CREAT)
        fcntl.flock(held, fcntl.LOCK_EX)
        said = []
        self.assertEqual(points.take_lock(self.folder, "0001", said.append, wait=False),
                         points.BUSY)
        self.assertIn("point 0001 is being run by another process", said[0])
        Stop.event.set()  # a wait for it ends with a stop
        self.assertIsNone(points.take_lock(self.folder, "0001", said.append))
        os.close(held)
        Stop.event.clear()
        lock = points.take_lock(self.folder, "0001", said.append)
        self.assertIsInstance(lock, int)
        os.close(lock)

    def test_bpnets_outcome(self):
        rows = [
            # (status, console, files) -> the outcome
            (0, "Training...\nIteration 25\n", True, points.RAN),
            (0, "bpnet: can't write file train.res\n", True, "bpnet: can't write file train.res"),
            (1, "bpnet: can't open file train.pat\n", False,
             "bpnet: can't open file train.pat (status 1)"),
            (-9, "", False, "no message (signal 9)"),
            (0, "Training...\nIteration 25\n", False,
             "w1.txt missing; train.err missing; train.res missing"),
        ]
        for status, console, files, expected in rows:
            self.setUp()
            if files:
                for name in ("w1.txt", "train.res"):
                    self.write(name, "0 0.5\n")
                self.write("train.err", CLOSED_LOG)
            self.assertEqual(points.finish_point(self.folder, [RECORD], status, console), expected)
            with open(os.path.join(self.folder, points.STATUS)) as f:
                written = f.read()
            self.assertEqual(written, points.DONE if expected == points.RAN else
                             "failed: %s\n" % expected)

    def test_an_error_log_not_closed_is_unfinished(self):
        for name in ("w1.txt", "train.res"):
            self.write(name, "")
        self.write("train.err", CLOSED_LOG[:-12])
        self.assertEqual(points.unfinished_outputs(self.folder, [RECORD]),
                         ["train.err not finished"])

    def test_a_log_is_closed_by_its_last_lines_however_long(self):
        reports = "".join("%d  0.%06d\n" % (k, k) for k in range(100))
        long_closing = "99  0." + "9" * (points.LOG_TAIL - 8)  # the tail starts at its empty line
        rows = [
            (CLOSED_LOG, True),
            (reports + "\n99  0.000099\n", True),
            (reports + "\n99  0.000099  margin 0.1\n", True),
            (reports + "\n" + long_closing + "\n", True),
            (reports + long_closing + "\n", False),   # no empty line before it
            (reports, False),                          # still training
            (reports + "\n", False),                   # no closing line yet
            (reports + "\n99  0.0000", False),         # cut inside it
            ("\n" + long_closing + "\n", True),
            (long_closing + "\n", False),
        ]
        for text, closed in rows:
            self.write("train.err", text)
            self.assertEqual(points.log_is_closed(os.path.join(self.folder, "train.err")), closed,
                             text[-40:])

    def test_an_earlier_trys_outputs_are_removed_and_nothing_outside(self):
        outside = os.path.join(tempfile.mkdtemp(), "keep.res")
        self.write(outside, "")
        for name in ("w1.txt", "w1.txt.interrupted", "train.err", "status", "w1.txt.tmpAb12Cd",
                     "w0.txt"):
            self.write(name, "")
        points.remove_outputs(self.folder, [RECORD._replace(results=outside)])
        self.assertEqual(os.listdir(self.folder), ["w0.txt"])
        self.assertTrue(os.path.exists(outside))

    def test_what_bpnet_left_on_the_console(self):
        text = "Training...\nIteration 10\rIteration 20\rIteration 25\nbpnet: said\r\n"
        self.assertEqual(points.kept_console(text), "Training...\nIteration 25\nbpnet: said\r\n")
        self.assertEqual(points.console_messages(text), ["bpnet: said"])


if __name__ == "__main__":
    unittest.main()
