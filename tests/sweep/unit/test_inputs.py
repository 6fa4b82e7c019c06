"""bpnet_sweep.inputs: the record plan makes of a point's inputs, and what a
later run finds changed against it."""

import os
import tempfile
import unittest

from bpnet_sweep import inputs


class Record(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.write("w0.txt", b"0.1 0.2\n")
        self.write("train.pat", b"0 0 0 1\n0 1 1 2\n")
        stamps = [(name, inputs.file_stamp(os.path.join(self.folder, name)))
                  for name in ("w0.txt", "train.pat")]
        self.write(inputs.INPUTS, inputs.stamp_lines(stamps).encode())

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def changed(self):
        return inputs.changed_inputs(self.folder, {})

    def test_what_changed_since_the_plan(self):
        self.assertEqual(self.changed(), [])
        rows = [
            ("train.pat", b"0 0 0 1\n", ["train.pat changed since the plan (8 bytes, not 16)"]),
            ("train.pat", b"0 0 0 1\n0 1 1 3\n", ["train.pat changed since the plan (its bytes "
                                                  "differ)"]),
            ("w0.txt", None, ["w0.txt can't be read: No such file or directory"]),
            (inputs.INPUTS, b"12 nothex w0.txt\n", ["its record of its inputs (inputs) is damaged"]),
            (inputs.INPUTS, b"", ["its record of its inputs (inputs) is damaged"]),
        ]
        for name, data, expected in rows:
            self.setUp()
            if data is None:
                os.unlink(os.path.join(self.folder, name))
            else:
                self.write(name, data)
            self.assertEqual(self.changed(), expected, name)

    def test_a_plan_that_kept_no_record_checks_nothing(self):
        os.unlink(os.path.join(self.folder, inputs.INPUTS))
        self.assertEqual(self.changed(), [])

    def test_a_shared_file_is_read_once_a_run_while_it_stays_as_it_was(self):
        cache = {}
        self.assertEqual(inputs.changed_inputs(self.folder, cache), [])
        self.assertEqual(len(cache), 2)
        # (The cache is keyed by the file's state: a changed file is read again.)
        self.write("train.pat", b"0 0 0 1\n")
        self.assertEqual(len(inputs.changed_inputs(self.folder, cache)), 1)

    def test_copy_with_stamp(self):
        target = os.path.join(self.folder, "copy.pat")
        stamp = inputs.copy_with_stamp(os.path.join(self.folder, "train.pat"), target)
        self.assertEqual(stamp, inputs.file_stamp(target))
        self.assertEqual(stamp[0], 16)


if __name__ == "__main__":
    unittest.main()
