"""bpnet_sweep.slurm: the job array scripts (the #SBATCH lines of sbatch
options, array lists and chunks are the end-to-end tests' tables) and the
estimate that sizes a task."""

import os
import subprocess
import tempfile
import unittest

from bpnet_sweep import common, points, slurm


class Script(unittest.TestCase):
    def run_script(self, text, task):
        """What the script execs for a task number, under sh with exec echoed."""
        path = os.path.join(tempfile.mkdtemp(), "sweep.sbatch")
        with open(path, "w") as f:
            f.write(text.replace("\nexec ", "\nexec echo "))
        return subprocess.run(["sh", path], capture_output=True, text=True,
                              env={"SLURM_ARRAY_TASK_ID": str(task), "PATH": "/usr/bin:/bin"})

    def test_a_task_a_point_offset_by_the_arrays_start(self):
        text = slurm.sbatch_script("/s/x y", ["/bin/bpnet-sweep"], "/bin/bpnet", 1000,
                                   "1-5%2", "2", ["#SBATCH -p short"])
        lines = text.split("\n")
        for line in ("#SBATCH --array=1-5%2", "#SBATCH --cpus-per-task=2", "#SBATCH -p short",
                     '#SBATCH "--output=/s/x y/slurm/%A_%a.out"'):
            self.assertIn(line, lines)
        self.assertEqual(self.run_script(text, 3).stdout,
                         "/bin/bpnet-sweep point --bpnet /bin/bpnet /s/x y 1003\n")

    def test_a_task_a_group(self):
        text = slurm.sbatch_script("/s", ["python3", "/b/bpnet-sweep"], "/b/bpnet", 0, "1-2",
                                   "1", [], groups={1: "1-3", 2: "4,6"})
        self.assertEqual(self.run_script(text, 2).stdout,
                         "python3 /b/bpnet-sweep point --bpnet /b/bpnet /s 4,6\n")
        missing = self.run_script(text, 3)
        self.assertEqual((missing.returncode, missing.stderr),
                         (1, "bpnet-sweep: task 3 has no points\n"))

    def test_a_folder_slurm_cant_name_is_refused(self):
        with self.assertRaises(common.Refusal):
            slurm.sbatch_script("/s\\t", ["/b/bpnet-sweep"], "/b/bpnet", 0, "1", "1", [])


class Estimate(unittest.TestCase):
    def test_a_points_longest_training(self):
        record = points.RunRecord("r", "l", "p", "w0", "w1", "150", "1000", "4", "4", "3", "0.1",
                                  "0.9")
        # 4-4-3: 20 + 15 weights, three multiply-adds each per pattern and iteration.
        self.assertAlmostEqual(slurm.point_seconds({"hidden": "4", "iterations": "1000"},
                                                   [record]),
                               slurm.SECONDS_PER_POINT + 1000 * 150 * 35 * 3 *
                               slurm.SECONDS_PER_MULTIPLY_ADD)
        self.assertEqual(slurm.shown_seconds(0.0123), "0.012 s")
        self.assertEqual(slurm.shown_seconds(300), "5:00")


if __name__ == "__main__":
    unittest.main()
