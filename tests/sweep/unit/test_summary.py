"""bpnet_sweep.summary: a point's figures from its files (a damaged file is
that point's failure), and a combination's figures over its runs."""

import os
import tempfile
import unittest

from bpnet_sweep import points, summary

RECORD = points.RunRecord("train.res", "train.err", "train.pat", "w0.txt", "w1.txt",
                          "4", "100", "2", "2", "1", "0.5", "0.9")


class FakePlan:
    def __init__(self, folder):
        self.folder = folder

    def point_folder(self, point):
        return self.folder


class PointResults(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.files = {
            "point.run": points.run_file_text([RECORD]),
            "train.err": "10  0.2000\n20  0.0390\n\n20  0.0390  margin 0.4\n",
            "train.res": "1 0.1\n2 0.9\n3 0.8\n4 0.45\n",
            "train.pat": "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n",
            "status": points.DONE,
        }
        self.plan = FakePlan(self.folder)
        self.point = {"point": "0001", "iterations": "100", "stop_margin": "0.4"}

    def results(self):
        for name, text in self.files.items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        return summary.point_results(self.plan, self.point)

    def test_a_done_points_figures(self):
        self.assertEqual(self.results(), {
            "status": "done", "ended": "20", "train_error": "0.0390", "converged": "yes",
            "stopped_by": "margin", "train_right": "4/4", "train_margin_right": "3/4"})

    def test_a_damaged_file_names_the_file(self):
        rows = [
            ("train.err", "10  0.2000\n", "train.err: not finished (no closing line)"),
            ("train.res", "1 0.1\n2 x\n", "train.res: could not convert string to float: 'x'"),
            ("train.res", "1 0.1\n2 1e\n", "train.res: could not convert string to float: '1e'"),
            ("train.res", "1 0.1\n2 0.9\n", "train.res: the outputs of 2 patterns, not of the run's 4"),
            ("point.run", points.run_file_text([RECORD._replace(inputs="two")]),
             "point.run: invalid literal for int() with base 10: 'two'"),
            ("train.pat", b"\xff", None),  # patterns read as bpnet reads them: no patterns
        ]
        for name, text, said in rows:
            self.setUp()
            self.files[name] = text if isinstance(text, str) else text.decode("latin-1")
            if said is None:
                self.assertEqual(self.results()["train_right"], "")
                continue
            with self.assertRaises(summary.Damaged) as raised:
                self.results()
            self.assertEqual(str(raised.exception), said)

    def test_not_run_and_failed(self):
        del self.files["status"]
        self.assertEqual(self.results(), {"status": "not run"})
        self.files["status"] = "failed: bpnet: can't open file train.pat (status 1)\n"
        self.assertEqual(self.results(), {"status": "failed"})


class Figures(unittest.TestCase):
    def test_a_combination_over_its_runs(self):
        members = [{"status": "done", "ended": e, "converged": c}
                   for e, c in (("100", "yes"), ("300", "yes"), ("1000", "no"))]
        members.append({"status": "failed"})
        figures = summary.combination_figures(members)
        self.assertEqual(figures["runs"], 3)
        self.assertEqual(figures["converged"], 2)
        self.assertAlmostEqual(figures["share"], 2 / 3)
        self.assertEqual(figures["mean"], 200)
        self.assertAlmostEqual(figures["sd"], 141.42135623730951)
        self.assertEqual(figures["restart"], 700)  # 1400 iterations per converged run
        none = summary.combination_figures([{"status": "done", "ended": "9", "converged": "no"}])
        self.assertEqual((none["mean"], none["sd"], none["restart"]), (None, None, None))

    def test_kinds_of_targets_and_margins(self):
        self.assertEqual(summary.target_kind([["0", "1", "0"], ["1", "0", "0"]]), "one-of-n")
        self.assertEqual(summary.target_kind([["0", "1"], ["1", "1"]]), "0/1")
        self.assertIsNone(summary.target_kind([["0.2"]]))
        # Every output less than the margin from its target, as the text gives it.
        self.assertEqual(summary.count_within([["0.6", "0.1"], ["0.61", "0"]],
                                              [["1", "0"], ["1", "0"]], "0.4"), (1, 2))

    def test_seed_lists(self):
        self.assertEqual(summary.seed_text(["3", "4", "5"]), "3..5")
        self.assertEqual(summary.seed_text(["1", "2"]), "1, 2")
        self.assertEqual(summary.seed_text(["1", "3", "4"]), "1, 3, 4")


if __name__ == "__main__":
    unittest.main()
