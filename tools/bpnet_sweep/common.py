"""Messages, refusals and failures, and the files every part writes and reads:
whole files through a temporary and a rename, and the numbers of bpnet's
input files read as bpnet reads them.
"""

import errno
import os
import re
import stat
import sys


# The project's version, as project() in the top CMakeLists.txt sets it (a
# test compares the two).
VERSION = "1.0.0"
PROG = "bpnet-sweep"


class Refusal(Exception):
    """A problem with the arguments, the sweep file or a plan: message, status 2."""


class Failure(Exception):
    """A problem while working: message, status 1."""


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP ended a command: status 128 + the signal."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def say(message):
    sys.stderr.write("%s: %s\n" % (PROG, message))
    sys.stderr.flush()


def shown(text, longest=80):
    """Outside text as one line of a message: control characters as '?',
    bytes that are not UTF-8 as U+FFFD, cut after `longest` characters."""
    text = re.sub(r"[\x00-\x1f\x7f]", "?", encoded(text).decode("utf-8", "replace"))
    return text if len(text) <= longest else text[:longest] + "..."


def reason(error, named=False):
    """An exception as the end of a one-line message (`named`: with the file
    an OS error is about)."""
    if isinstance(error, (Refusal, Failure)):
        return str(error)
    if isinstance(error, OSError) and error.strerror:
        if named and error.filename:
            return "%s (%s)" % (error.strerror, shown(str(error.filename)))
        return error.strerror
    text = str(error).replace("\n", " ")
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


# ---------------------------------------------------------------------------
# Files

def process_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Read once, before any thread starts: every file this program makes has the
# mode a plain create would give it.
UMASK = process_umask()

# The temporaries that this program (NAME.tmpXXXXXXXX) and bpnet
# (NAME.tmpXXXXXX) write beside a file, left behind by a killed run.
TEMPORARY = re.compile(r"\.tmp[A-Za-z0-9_]{6,8}$")


def encoded(text):
    """Text as the bytes of a file: names that are not UTF-8 keep their
    bytes (the file system's own, as os.fsencode gives them)."""
    return text.encode("utf-8", "surrogateescape")


def write_file(path, content, mode=0o666, durable=True):
    """Writes a whole file through a temporary beside it and a rename, so a
    reader sees either the old file or the new one. `mode` less the umask.
    durable: on the disk before the rename, so that a crash leaves the old
    file or the new one (a point's bookkeeping, which a crash at worst makes
    run again, does without)."""
    folder = os.path.dirname(path) or "."
    data = content if isinstance(content, bytes) else encoded(content)
    import tempfile  # (read only by the commands that write such files)
    try:
        fd, temp = tempfile.mkstemp(prefix=os.path.basename(path) + ".tmp", dir=folder)
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
                out.flush()
                if durable:
                    os.fsync(out.fileno())
            os.chmod(temp, mode & ~UMASK)
            os.replace(temp, path)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
    except OSError as error:
        raise Failure("can't write file %s: %s" % (shown(path), reason(error)))


def write_new_file(path, content):
    """Writes a file of a plan in the making, which nothing reads yet: in
    place, not through a temporary (a plan's files are flushed together
    before its manifest is written)."""
    data = content if isinstance(content, bytes) else encoded(content)
    try:
        # (The system's calls, not a file object: a plan writes thousands.)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0) |
                     getattr(os, "O_BINARY", 0), 0o666)
        try:
            write_all(fd, data)
        finally:
            os.close(fd)
    except OSError as error:
        raise Failure("can't write file %s: %s" % (shown(path), reason(error)))


def write_all(fd, data):
    """All of `data` to the descriptor (a write may take only part)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def open_regular(path):
    """A binary reader of the regular file at path; OSError for anything else.
    (A FIFO a point's file was replaced with would block the reading for ever:
    it is opened without waiting for a writer and refused.)"""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_bytes(path):
    """The bytes of the regular file at path; OSError for anything else (as
    open_regular, without a file object: a point's small files are read by
    the hundred)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        # (A regular file does not block; a read short of what was asked
        # for is its end.)
        want = info.st_size + 1
        pieces = []
        while True:
            piece = os.read(fd, want)
            pieces.append(piece)
            if len(piece) < want:
                return b"".join(pieces)
            want = 1 << 16
    finally:
        os.close(fd)


# Files up to this size are hashed by the interpreter's own SHA-256: loading
# the system's crypto library (what hashlib does first) costs about what
# hashing this much the slow way does, and a point's files are small.
SMALL_TO_HASH = 1 << 18


def sha256(data=b"", size=None):
    """A SHA-256 hash object (started with `data`) for about `size` bytes in
    all (default: len(data)); the same digests either way."""
    if (len(data) if size is None else size) <= SMALL_TO_HASH:
        try:
            from _sha256 import sha256 as small  # (3.11 and before)
        except ImportError:
            try:
                from _sha2 import sha256 as small
            except ImportError:
                small = None
        if small is not None:
            return small(data)
    import hashlib
    return hashlib.sha256(data)


def read_text(path):
    return read_bytes(path).decode("utf-8", errors="surrogateescape")


# ASCII digits only, to the very end of the text: bpnet reads no other digit,
# and a value it can't read would leave its setting at the default.
REAL = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?\Z")
WHOLE = re.compile(r"^[+-]?[0-9]+\Z")


class Numbers:
    """The numbers of a bpnet input file as text, read as bpnet reads it (CR
    bytes dropped, Ctrl-Z ends the file, the first token that is not a
    number ends the numbers), a piece at a time; once read to the end, with
    the size and SHA-256 of the file's bytes."""

    PIECE = 1 << 16
    # A longer token is taken as the end of the numbers, so that a file with
    # no white space in it (a disk image, a sparse file) is read in bounded
    # memory and time.
    LONGEST = 1 << 12

    def __init__(self, path):
        self.path = path
        self.size = 0
        self.hash = sha256(size=SMALL_TO_HASH + 1)

    def __iter__(self):
        ended = False  # no more numbers; the rest is read for the stamp only
        rest = b""     # a token that the next piece may go on with
        with open(self.path, "rb") as f:
            for piece in iter(lambda: f.read(self.PIECE), b""):
                self.size += len(piece)
                self.hash.update(piece)
                if ended:
                    continue
                if b"\x1a" in piece:
                    piece, ended = piece.split(b"\x1a", 1)[0], True
                piece = piece.replace(b"\r", b"")
                tokens = (rest + piece).split()
                rest = b"" if ended or not tokens or piece[-1:].isspace() else tokens.pop()
                for token in tokens:
                    text = token.decode("latin-1")
                    if not REAL.match(text):
                        ended = True
                        break
                    yield text
                if len(rest) > self.LONGEST:
                    ended = True
            if rest and not ended and REAL.match(rest.decode("latin-1")):
                yield rest.decode("latin-1")


def line_breaks(name, what):
    """Refuses a name that would break a line of a script or a record."""
    for character, called in (("\n", "a line end"), ("\r", "a carriage return"), ("\0", "a NUL")):
        if character in name:
            raise Refusal("%s %s holds %s, which no script or run file can carry"
                          % (what, shown(name), called))
