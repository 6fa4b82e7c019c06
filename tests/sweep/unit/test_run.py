"""bpnet_sweep.run: points packed for one bpnet process each, their run
records, a packed run's console cut into each point's part, and the
progress line."""

import argparse
import contextlib
import io
import os
import tempfile
import time
import unittest

from bpnet_sweep import points, processes, run

RECORD = points.RunRecord("train.res", "train.err", "train.pat", "w0.txt", "w1.txt",
                          "4", "100", "2", "2", "1", "0.5", "0.9")
TEST = RECORD._replace(results="test.res", log="test.err", iterations="1")


def point(number, **settings):
    base = {"point": "%04d" % number, "report": "10", "threshold": "0.04"}
    base.update(settings)
    return base


class Packs(unittest.TestCase):
    def test_consecutive_points_with_the_same_options_up_to_the_size(self):
        rows = [point(1), point(2), point(3, update="pattern"), point(4), point(5), point(6),
                point(7)]
        self.assertEqual([[p["point"] for p in pack] for pack in run.packs(rows, 2)],
                         [["0001", "0002"], ["0003"], ["0004", "0005"], ["0006", "0007"]])

    def test_a_records_names_lead_into_its_points_folder(self):
        packed = run.packed_record(RECORD._replace(patterns="/data/train.pat"), "0012")
        self.assertEqual(packed[:5], ("points/0012/train.res", "points/0012/train.err",
                                      "/data/train.pat", "points/0012/w0.txt",
                                      "points/0012/w1.txt"))


class ConsoleSections(unittest.TestCase):
    READY = [(point(1), [RECORD, TEST]), (point(2), [RECORD]), (point(3), [RECORD])]

    def test_each_points_part_as_a_lone_run_leaves_it(self):
        kept = ("Training...\nIteration 100/100  Error 0.5\nTesting\nIteration 1/1  Error 0.4\n"
                "Training...\nexp: OVERFLOW error\nIteration 40/100  Error 0.03\n"
                "Training...\nIteration 100/100  Error 0.2\n")
        parts = run.console_sections(kept, self.READY)
        self.assertEqual(parts, [
            "Training...\nIteration 100/100  Error 0.5\nTesting\nIteration 1/1  Error 0.4\n",
            "Training...\nexp: OVERFLOW error\nIteration 40/100  Error 0.03\n",
            "Training...\nIteration 100/100  Error 0.2\n"])

    def test_the_parts_before_a_message(self):
        kept = ("Training...\nIteration 100/100  Error 0.5\nTesting\nIteration 1/1  Error 0.4\n"
                "bpnet: can't open file points/0002/train.pat\n")
        self.assertEqual(len(run.console_sections(kept, self.READY)), 1)
        self.assertEqual(run.console_sections("", self.READY), [])


class Progress(unittest.TestCase):
    def test_the_line(self):
        self.assertEqual([run.clock(s) for s in (0, 59.6, 61, 3600, 86399)],
                         ["0:00", "1:00", "1:01", "1:00:00", "23:59:59"])
        progress = run.Progress(10, 4)
        progress.done, progress.failed = 6, 1
        progress.start -= 30
        # 3 points ran in 30 s: the 3 left take about as long.
        self.assertEqual(progress.line(), "6/10 points done, 1 failed, 0:30 elapsed, "
                                          "about 0:30 left")


class PackSize(unittest.TestCase):
    def test_small_points_share_a_process_large_ones_spread_over_the_workers(self):
        folder = tempfile.mkdtemp()

        class Plan:
            def point_folder(self, point):
                return os.path.join(folder, point["point"])

        def point(name, record, **settings):
            os.makedirs(os.path.join(folder, name))
            if record:
                with open(os.path.join(folder, name, "point.run"), "w") as f:
                    f.write("1\n" + record + "\n")
            return dict(settings, point=name)

        # XOR 2-2-1, 10000 iterations: 360,000 weight steps at most, an
        # eighth of that in lanes; per-pattern updates take no lanes.
        xor = point("xor", "r e p w0 w1 4 10000 2 2 1 0.5 0.9")
        xor_pattern = point("xorp", "r e p w0 w1 4 10000 2 2 1 0.5 0.9", update="pattern")
        # 150 patterns through 4-10-3, 10000 iterations: far more.
        iris = point("iris", "r e p w0 w1 150 10000 4 10 3 0.5 0.9")
        lost = point("lost", None)
        rows = [
            # (first point, points waiting, workers) -> points per process
            (xor, 200, 15, 223),
            (xor, 20, 15, 223),
            (xor, 20000, 15, 400),
            (xor_pattern, 200, 15, 28),
            (xor_pattern, 2000, 15, 67),
            (xor_pattern, 20, 15, 28),
            (iris, 200, 15, 7),
            (iris, 20000, 15, 100),
            (lost, 200, 15, 7),
            (xor, 0, 15, 1),
        ]
        for first, count, workers, size in rows:
            self.assertEqual(run.pack_size(Plan(), [first] * count, workers), size,
                             (first["point"], count, workers))
            # The workers are counted (a bpnet process) only where their
            # number may change the size.
            asked = []
            self.assertEqual(run.pack_size(Plan(), [first] * count,
                                           lambda: asked.append(1) or workers), size)
            self.assertEqual(bool(asked), run.pack_size(Plan(), [first] * count, 1) !=
                             run.pack_size(Plan(), [first] * count, max(1, count)),
                             (first["point"], count))


class Elapsed(unittest.TestCase):
    def test_the_elapsed_time_counts_the_whole_command(self):
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "points.csv"), "w") as f:
            f.write("point,seed,hidden,rate,momentum,range,iterations,threshold,report\n"
                    "0001,1,2,0.5,0.9,0.5,100,0.04,10\n")
        os.makedirs(os.path.join(folder, "points", "0001"))
        with open(os.path.join(folder, "points", "0001", "status"), "w") as f:
            f.write(points.DONE)
        args = argparse.Namespace(folder=folder, jobs=1, points_per_process=None,
                                  started=time.monotonic() - 65)
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            status = run.command_run(args, processes.Programs({"bpnet": "/bin/true"}))
        self.assertEqual(status, 0)
        self.assertTrue(said.getvalue().endswith("1/1 points done, 0 failed, 1:05 elapsed\n"),
                        said.getvalue())


if __name__ == "__main__":
    unittest.main()
