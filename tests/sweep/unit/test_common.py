"""bpnet_sweep.common: whole files written through a temporary, and the
numbers of bpnet's input files read as bpnet reads them."""

import hashlib
import os
import stat
import tempfile
import unittest

from bpnet_sweep import common


class WriteFile(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def test_replaces_whole_with_the_umask_applied_and_leaves_no_temporary(self):
        path = os.path.join(self.folder, "caf\udce9.txt")  # a name that is not UTF-8
        common.write_file(path, "old\n")
        common.write_file(path, "new\n", mode=0o777)
        self.assertEqual(os.listdir(self.folder), [os.path.basename(path)])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"new\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o777 & ~common.UMASK)

    def test_a_file_that_cant_be_written_is_a_failure_naming_it(self):
        path = os.path.join(self.folder, "gone", "status")
        for write in (common.write_file, common.write_new_file):
            with self.assertRaises(common.Failure) as raised:
                write(path, "done\n")
            self.assertEqual(str(raised.exception),
                             "can't write file %s: No such file or directory" % path)


class Numbers(unittest.TestCase):
    def numbers(self, data, piece=None):
        path = os.path.join(tempfile.mkdtemp(), "p.pat")
        with open(path, "wb") as f:
            f.write(data)
        numbers = common.Numbers(path)
        if piece:
            numbers.PIECE = piece  # tokens cut across the pieces read
        return list(numbers), numbers

    def test_read_as_bpnet_reads_them(self):
        rows = [
            (b"1 2.5\r\n-3e2 .5\n", ["1", "2.5", "-3e2", ".5"]),   # CR bytes dropped
            (b"1 2\x1a 3 4", ["1", "2"]),                            # Ctrl-Z ends the file
            (b"1 2 x 3", ["1", "2"]),                                # a word ends the numbers
            (b"0.25", ["0.25"]),                                     # no line end at the end
            (b"1 \xd9\xa1 2", ["1"]),                                # digits bpnet can't read
        ]
        for data, expected in rows:
            for piece in (None, 1, 3):
                self.assertEqual(self.numbers(data, piece)[0], expected, (data, piece))

    def test_the_stamp_is_of_every_byte_also_after_the_numbers_end(self):
        data = b"1 2 end " + b"\x00" * 70000 + b"3"
        _, numbers = self.numbers(data)
        self.assertEqual((numbers.size, numbers.hash.hexdigest()),
                         (len(data), hashlib.sha256(data).hexdigest()))


class Messages(unittest.TestCase):
    def test_outside_text_as_one_line(self):
        self.assertEqual(common.shown("a\nb\x7fc\udcff"), "a?b?c\ufffd")
        self.assertEqual(common.shown("x" * 100, 10), "x" * 10 + "...")

    def test_reasons(self):
        error = OSError(13, "Permission denied", "/p/w1.txt")
        self.assertEqual(common.reason(error), "Permission denied")
        self.assertEqual(common.reason(error, named=True), "Permission denied (/p/w1.txt)")
        self.assertEqual(common.reason(ValueError("two\nlines")), "ValueError: two lines")
        self.assertEqual(common.reason(common.Refusal("as said")), "as said")

    def test_names_that_would_break_a_line_are_refused(self):
        common.line_breaks("/a b/c", "the sweep folder")
        for name in ("/a\nb", "/a\rb", "/a\0b"):
            with self.assertRaises(common.Refusal):
                common.line_breaks(name, "the sweep folder")


if __name__ == "__main__":
    unittest.main()
