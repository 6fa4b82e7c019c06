#!/usr/bin/env python3
"""Checks that no file under a folder is longer than a given number of
lines (1,000 by default), so that each companion program stays split along
its own parts: a file that grows past the limit is split, not let grow.

    check_file_lengths.py FOLDER [MOST]

Exit status 0 when every file is short enough, 1 with each long file listed.
"""
import pathlib
import sys


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    folder = pathlib.Path(argv[1])
    most = int(argv[2]) if len(argv) == 3 else 1000
    if not folder.is_dir():
        sys.stderr.write(f"check_file_lengths.py: {folder} is not a folder\n")
        return 2
    long_files = []
    count = 0
    for path in sorted(folder.rglob("*")):
        if not path.is_file() or "__pycache__" in path.parts:
            continue
        count += 1
        data = path.read_bytes()
        lines = data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)
        if lines > most:
            long_files.append(path)
            print(f"{path}: {lines} lines, over {most}: split it along its parts")
    if not long_files:
        print(f"file lengths: {count} files of {folder}, none over {most} lines")
    return 1 if long_files else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
