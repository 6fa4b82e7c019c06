"""bpnet_sweep.sweepfile: a sweep file read into its settings (the errors,
line by line, are the end-to-end tests' table)."""

import os
import tempfile
import unittest

from bpnet_sweep import common, sweepfile

XOR = b"0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"


class ParseSweep(unittest.TestCase):
    def sweep(self, text):
        folder = tempfile.mkdtemp()
        with open(os.path.join(folder, "x#1.pat"), "wb") as f:
            f.write(XOR)
        path = os.path.join(folder, "s.sweep")
        with open(path, "w") as f:
            f.write("train = x#1.pat   # a name may hold a #\ninputs = 2\noutputs = 1\n"
                    "iterations = 100\n" + text)
        return sweepfile.parse_sweep(path), folder

    def test_defaults_lists_and_the_grids_order(self):
        sweep, folder = self.sweep("hidden = 2..3\nseed = 1, 5\nupdate = pattern\n"
                                   "order = shuffle:7\n")
        self.assertEqual(sweep.train.path, os.path.join(folder, "x#1.pat"))
        self.assertEqual(sweep.train.count, 4)
        self.assertEqual(sweep.swept(), sweepfile.CLASSIC + ["update", "order", "seed"])
        self.assertEqual(sweep.values["hidden"], ["2", "3"])
        self.assertEqual(sweep.values["rate"], ["0.15"])
        self.assertEqual(sweep.values["seed"], ["1", "5"])
        self.assertEqual(sweepfile.plan_settings(sweep.extended, sweep.wide),
                         ["seed"] + sweepfile.CLASSIC + ["update", "order"])

    def test_refusals_of_the_whole_file(self):
        rows = [
            ("hidden = 2\norder = shuffle:7\n", "order = shuffle:SEED needs update = pattern"),
            ("hidden = 1..400\nseed = 1..300\n", "the grid has 120000 points, more than 100000"),
            ("hidden = 2\niterations = 5\n", "iterations is already given on line 4"),
        ]
        for text, said in rows:
            with self.assertRaises(common.Refusal) as raised:
                self.sweep(text)
            self.assertIn(said, str(raised.exception))

    def test_wide_counts_widen_the_bounds(self):
        self.assertEqual(sweepfile.expand_list("iterations", "40000", "s:1", wide=True),
                         ["40000"])
        with self.assertRaises(common.Refusal):
            sweepfile.expand_list("iterations", "40000", "s:1")


class CheckedValues(unittest.TestCase):
    def test_a_check_without_its_value_takes_what_the_full_check_takes(self):
        texts = ["0", "-0", "+0.", "000.000", "0.5", "-0.5", "+3", "-3.", "1" * 30,
                 "0." + "0" * 29 + "1", "1e-46", "3.5e38", "-1e3", ".5", "5e-1", "1" * 31]
        for key in ("rate", "momentum", "range", "threshold", "stop_margin"):
            for text in texts:
                def good(**value):
                    try:
                        sweepfile.check_value(key, text, "here", **value)
                        return True
                    except common.Refusal:
                        return False
                self.assertEqual(good(value_needed=False), good(), (key, text))


class PatternFiles(unittest.TestCase):
    def test_targets_per_pattern(self):
        path = os.path.join(tempfile.mkdtemp(), "p.pat")
        with open(path, "wb") as f:
            f.write(XOR)
        self.assertEqual(sweepfile.pattern_targets(path, 2, 1), [["0"], ["1"], ["1"], ["0"]])
        with self.assertRaises(common.Refusal) as raised:
            sweepfile.read_pattern_file(path, 2, 2, "s:1", "train")
        self.assertIn("the 16 numbers of %s are not a whole number of patterns of 5" % path,
                      str(raised.exception))


if __name__ == "__main__":
    unittest.main()
