"""bpnet_sweep.plan: the grid of a sweep's settings, walked as points.csv
and the point folders number it (the plan itself is run end to end)."""

import unittest

from bpnet_sweep import plan, sweepfile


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


if __name__ == "__main__":
    unittest.main()
