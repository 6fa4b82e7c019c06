"""A point's record of its inputs (`inputs`: SIZE SHA256 NAME a line), made
by plan and checked before every run of the point, so that a pattern file
edited or cut short since the plan fails its point instead of training it.
"""

import os
import re

from .common import SMALL_TO_HASH, read_text, reason, sha256, shown


def file_stamp(path, expected=None):
    """(size, SHA-256) of a file's bytes. `expected`: its size as a stat
    just said, read in one piece where it still is (a read that comes
    short of what was asked for is the end of a regular file)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        if expected is not None and expected < (1 << 20):
            first = os.read(fd, expected + 1)
            if len(first) <= expected:
                return len(first), sha256(first).hexdigest()
        else:
            first = b""
        digest = sha256(first, size=expected if expected is not None else SMALL_TO_HASH + 1)
        size = len(first)
        for piece in iter(lambda: os.read(fd, 1 << 16), b""):
            size += len(piece)
            digest.update(piece)
    finally:
        os.close(fd)
    return size, digest.hexdigest()


def copy_with_stamp(source, target):
    """Copies a file (not flushed to the disk: plan flushes every point's
    files at once); (size, SHA-256) of what was copied."""
    digest = sha256(size=SMALL_TO_HASH + 1)  # (plan's copies: any size)
    size = 0
    with open(source, "rb") as f, open(target, "wb") as out:
        for piece in iter(lambda: f.read(1 << 20), b""):
            size += len(piece)
            digest.update(piece)
            out.write(piece)
    return size, digest.hexdigest()


INPUTS = "inputs"  # a point's record of its inputs: SIZE SHA256 NAME per line


def stamp_lines(stamps):
    return "".join("%d %s %s\n" % (size, digest, name) for name, (size, digest) in stamps)


def changed_inputs(folder, cache, states=None):
    """What differs between a point's inputs and what plan recorded of them
    (size and SHA-256), as messages; [] for a plan that recorded nothing.
    `cache` keeps the stamps of shared files (by their state) for a run;
    `states`: the states of files just read (by path), not asked again."""
    try:
        record = read_text(os.path.join(folder, INPUTS))
    except FileNotFoundError:
        return []
    problems = []
    # (plan records at least the weights and the run file)
    for line in record.splitlines() or [""]:
        m = re.match(r"^([0-9]+) ([0-9a-f]{64}) (.+)$", line)
        if not m:
            return ["its record of its inputs (%s) is damaged" % INPUTS]
        size, digest, name = int(m.group(1)), m.group(2), m.group(3)
        path = os.path.join(folder, name)
        try:
            key = states.get(path) if states else None
            if key is None:
                info = os.stat(path)
                key = (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)
            if key not in cache:
                cache[key] = file_stamp(path, key[2])
            got = cache[key]
        except OSError as error:
            problems.append("%s can't be read: %s" % (shown(name), reason(error)))
            continue
        if got[0] != size:
            problems.append("%s changed since the plan (%d bytes, not %d)" % (shown(name), got[0], size))
        elif got[1] != digest:
            problems.append("%s changed since the plan (its bytes differ)" % shown(name))
    return problems
