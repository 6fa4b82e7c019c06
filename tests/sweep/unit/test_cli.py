"""bpnet_sweep.cli: the command line (what follows -- is sbatch's) and every
way out as one line and a status."""

import contextlib
import io
import unittest

from bpnet_sweep import cli, common


def entry(argv):
    said = io.StringIO()
    with contextlib.redirect_stderr(said), contextlib.redirect_stdout(io.StringIO()):
        status = cli.entry(argv)
    return status, said.getvalue()


class Arguments(unittest.TestCase):
    def test_what_follows_the_first_dash_dash_is_sbatchs(self):
        args = cli.parse_arguments(["--bpnet", "/b", "slurm", "d", "%4", "--", "-p", "x", "--",
                                    "--submit"])
        self.assertEqual((args.command, args.folder, args.limit_percent, args.submit),
                         ("slurm", "d", "%4", False))
        self.assertEqual(args.sbatch_options, ["-p", "x", "--", "--submit"])
        # (An option before the command holds; its absence after it undoes nothing.)
        self.assertEqual(getattr(args, "bpnet"), "/b")

    def test_plain_command_lines_parse_as_the_parser_parses_them(self):
        plain = [["run", "d"], ["run", ""], ["run", "a b"], ["point", "d", "1-14,20"],
                 ["point", "d", "x"]]
        others = [["run"], ["run", "-d"], ["run", "d", "-j", "2"], ["run", "--", "d"],
                  ["point", "d"], ["point", "d", "-1"], ["plan", "s"], ["run", "d", "e"],
                  ["--bpnet", "b", "run", "d"], ["run", "d", "--bpnet=b"], ["-h"], []]
        for argv in plain:
            got = cli.parse_arguments(argv)
            self.assertIsNotNone(cli.plain_arguments(argv), argv)
            self.assertEqual(vars(got), dict(vars(cli.build_parser().parse_args(argv)),
                                             sbatch_options=[]), argv)
        for argv in others:
            self.assertIsNone(cli.plain_arguments(argv), argv)

    def test_refusals_are_one_line_and_status_2(self):
        rows = [
            ([], "bpnet-sweep: no command given (try --help)\n"),
            (["run", "d", "--", "-p"], "bpnet-sweep: only slurm takes options after -- "
                                       "(try --help)\n"),
            (["run", "d", "-j", "0"], None),
            (["run", "d", "--points-per-proc", "2"], None),  # no abbreviations
            (["frobnicate"], None),
        ]
        for argv, said in rows:
            status, err = entry(argv)
            self.assertEqual(status, 2, argv)
            self.assertEqual(err.count("\n"), 1, (argv, err))
            if said:
                self.assertEqual(err, said)

    def test_every_way_out_has_its_status(self):
        def raising(error):
            def main(argv):
                raise error
            return main
        rows = [(common.Refusal("r"), 2, "bpnet-sweep: r\n"),
                (common.Failure("f"), 1, "bpnet-sweep: f\n"),
                (common.Interrupted(15), 143, ""),
                (KeyboardInterrupt(), 130, ""),
                (KeyError("k"), 1, "bpnet-sweep: unexpected failure: KeyError: 'k'\n")]
        main = cli.main
        try:
            for error, status, said in rows:
                cli.main = raising(error)
                self.assertEqual(entry([]), (status, said))
        finally:
            cli.main = main


class OutOfMemory(unittest.TestCase):
    """A MemoryError says what ran out and where: the file being read or
    written, the command; status 1."""

    def test_the_message_names_the_file_and_the_command(self):
        class NoRoom:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False

            def read(self, *size):
                raise MemoryError()

        def reading(path):
            def command(args, programs):
                return common.read_text(path)
            return command

        def summing(args, programs):
            raise MemoryError()

        def numbers(args, programs):
            return list(common.Numbers("d/0001/train.pat"))

        rows = [
            ("command_summary", reading("d/0001/train.res"), ["summary", "d"],
             "bpnet-sweep: not enough memory to read d/0001/train.res (the summary of d)\n"),
            ("command_summary", summing, ["summary", "d"],
             "bpnet-sweep: not enough memory for the summary of d\n"),
            ("command_point", numbers, ["point", "d", "7"],
             "bpnet-sweep: not enough memory to read d/0001/train.pat (point 7 of d)\n"),
            ("command_plan", reading(b"s\xff.sweep"), ["plan", "s.sweep", "-o", "d"],
             "bpnet-sweep: not enough memory to read s\ufffd.sweep (the plan of s.sweep in d)\n"),
            ("build_parser", lambda: summing(None, None), ["summary", "d"],
             "bpnet-sweep: not enough memory to read the command line\n"),
        ]
        saved = {name: getattr(cli, name) for name in ("command_summary", "command_point",
                                                        "command_plan", "build_parser")}
        read_bytes = common.read_bytes

        def no_room(path):
            raise MemoryError()
        common.read_bytes, common.open = no_room, lambda *a: NoRoom()
        try:
            for name, replacement, argv, said in rows:
                setattr(cli, name, replacement)
                try:
                    self.assertEqual(entry(argv), (1, said))
                finally:
                    setattr(cli, name, saved[name])
        finally:
            common.read_bytes = read_bytes
            del common.open


if __name__ == "__main__":
    unittest.main()
