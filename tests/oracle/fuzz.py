#!/usr/bin/env python3
"""Random cases for bpnet, run through the built program and through
oracle.py; reports the first difference of each case.

    fuzz.py BPNET [--seed S] [--count N] [--jobs J] [--small|--large] [--keep DIR]
                  [--threads N,N...]
    fuzz.py BPNET --case CASE_DIR        (compare one case folder)
    fuzz.py --make-reference DIR [--seed S] [--count N] [--jobs J] [--small|--large]
    fuzz.py BPNET --reference DIR [--jobs J] [--keep DIR] [--threads N,N...]

With --threads, the program runs every case once with each BPNET_THREADS
count given, against the one reading of the reference.

The reference is slow and its outputs don't depend on the program: with
--make-reference, the cases and the reference's outputs are written to DIR
once (with the seed, the count and a digest of this file and oracle.py), and
--reference runs the program on the cases of DIR against them, as often as
wanted (once per vector level, say). A DIR made by other sources of the
generator or the reference is refused.

A case is the folder form of tests/golden: cmd, keys, files/.  With --keep,
every case that differs is written to DIR/<seed>-<n>/ together with what each
side produced.  Exit status 1 when any case differs.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import oracle  # noqa: E402

# The name the program is given, also by a cross build's emulator.
os.environ["BPNET_ARGV0"] = "bpnet"
# A Windows build (run under wine) writes CR LF where the reference writes
# LF, and names itself by the path of bpnet.exe: its console text and every
# file it wrote must be the reference's bytes with each LF as CR LF.
WINDOWS = os.environ.get("BPNET_WINDOWS") == "1"
WINDOWS_NAME = re.compile(rb"[A-Za-z]:\\(?:[^:\\\r\n]*\\)*bpnet\.exe")


def windows_form(reference):
    return reference.replace(b"\n", b"\r\n")

# ---------------------------------------------------------------- generator


def real_token(rng, lo=-1.0, hi=1.0, odd=True):
    """A number in one of the many ways a file may spell it."""
    if odd and rng.random() < 0.008:
        return rng.choice(["+INF", "-INF", "1e39", "-1e39", "1e-40", "-0", "-0.0",
                           "0e0", "1e", "2E+", "3e-", "+.5", "-.25", "5.", "007.50",
                           "0.12345678901234567890123", "123456789012345678901e-20",
                           "0.000000000000000000001234", "+0", "1.5e-45", "1e-46",
                           "+NAN", "-NAN", "+IN", "-NA", "1e4294967297", "1e-4294967297",
                           "16777217.0000000000001", "1.00000005960464477539062500001",
                           "0.0000000000000000000000000000000000000000001",
                           "0.00000000000000000000000012345678901234567890123",
                           "1.015625", "123456.5", "123457.5", "999999.5", "1234565", "0.0001",
                           "0.00001", "99999.95", "-709.7822265625", "709.7822265625",
                           "708.39599609375", "-708.39599609375", "-87.5", "-104", "88.7",
                           "1e+000000000000000000000000000000000002", "3.4028235e38",
                           "3.4028236e38", "1.17549435e-38", "7.0064923e-46", "7.0064924e-46"])
    v = rng.uniform(lo, hi)
    k = rng.randrange(12)
    if k == 0:
        return "%.3f" % v
    if k == 1:
        return "%e" % v
    if k == 2:
        return ("%.4E" % v)
    if k == 3:
        s = "%.2f" % v
        return s.replace("0.", ".", 1)
    if k == 4:
        return "%.7f" % v
    if k == 5:
        return "%+.3f" % v
    if k == 6:
        return "%g" % v
    if k == 7:
        return "%de-3" % int(v * 1000)
    if k == 8:
        return "%.1f" % v
    if k == 9:
        return "%.9g" % v
    if k == 10:
        return "%.0f" % (v * 10)
    return "%.6f" % v


def separator(rng, odd):
    if not odd:
        return " "
    return rng.choice([" ", " ", " ", "  ", "\t", "\n", "\r\n", " \r\n", "\n\n", "\x0b", "\x0c",
                       "\r\n\t "])


def number_text(rng, tokens, odd):
    out = []
    for t in tokens:
        if odd and rng.random() < 0.03 and len(t) > 1:
            k = rng.randrange(1, len(t))
            t = t[:k] + "\r" + t[k:]          # a CR inside a number is dropped
        out.append(t)
        out.append(separator(rng, odd))
    text = "".join(out)
    if odd and rng.random() < 0.3:
        text = text.rstrip()
    if odd and rng.random() < 0.05:
        text += "\x1a" + "9 9 9 9 9"
    return text


def damage(rng, tokens):
    """Letters, lone signs or points somewhere in a list of tokens."""
    if tokens and rng.random() < 0.1:
        k = rng.randrange(len(tokens))
        tokens.insert(k, rng.choice(["garbage", "x1", "-", ".", "+", "-x", ".e1", "+IN",
                                     "+NAX", "-.", "e5", "NAN", "inf", "1\x002", "\xa0", "0.5\x85"]))
    return tokens


def gen_weights(rng, nIn, nHid, nOut, big):
    n = nHid * (nIn + 1) + nOut * (nHid + 1)
    scale = rng.choice([1.0, 1.0, 3.0, 0.3, 10.0]) if not big else 250.0
    toks = [real_token(rng, -scale, scale) for _ in range(n)]
    r = rng.random()
    if r < 0.12:
        toks = toks[:rng.randrange(n + 1)]
    elif r < 0.25:
        toks += [real_token(rng) for _ in range(rng.randrange(1, 5))]
    return damage(rng, toks)


def gen_patterns(rng, nIn, nOut, count):
    toks = []
    for _ in range(count):
        toks += [real_token(rng, 0.0, 1.0, True) for _ in range(nIn)]
        toks += [real_token(rng, 0.0, 1.0, rng.random() < 0.5) for _ in range(nOut)]
        toks.append(rng.choice(["%d" % rng.randrange(100), "%.1f" % rng.uniform(0, 60),
                                "%.1f" % (rng.randrange(20) + 0.5), "-3", "1e2"]
                               + ["+INF", "-NAN", "1e10", "-0", "16777217.0000000000001",
                                  "1234567.5", "-2.5"] * (rng.random() < 0.05)))
    if rng.random() < 0.2 and toks:
        toks = toks[:rng.randrange(len(toks) + 1)]
    return damage(rng, toks)


def count_token(rng, v):
    if rng.random() < 0.01:
        return rng.choice(["4294967297", "-4294967297", "2147483648", "-2147483649",
                           "99999999999", "65537"])
    if rng.random() < 0.08:
        return rng.choice(["+%d" % v, "00%d" % v, "%d" % (v + 65536)])
    return "%d" % v


def gen_case(rng, folder, small, large=False):
    """Writes one random case into folder (cmd, keys, files/)."""
    files = os.path.join(folder, "files")
    os.makedirs(files)
    odd = rng.random() < 0.6

    def put(name, text):
        with open(os.path.join(files, name), "wb") as f:
            f.write(text.encode("latin-1"))

    nIn = rng.randint(1, 6)
    nHid = rng.randint(1, 6)
    nOut = rng.randint(1, 4)
    if small:
        nIn, nHid, nOut = min(nIn, 3), min(nHid, 3), min(nOut, 2)
    if large:
        nIn, nHid, nOut = rng.randint(1, 10), rng.randint(1, 10), rng.randint(1, 9)
    maxit = 60 if small else 300
    plan = rng.choice(["single", "train+test", "chain", "chain", "train+test", "three"])
    big = rng.random() < 0.08
    put("w0.txt", number_text(rng, gen_weights(rng, nIn, nHid, nOut, big), odd))

    def pattern_file(name):
        n = rng.randint(1, 70 if large else 12)
        put(name, number_text(rng, gen_patterns(rng, nIn, nOut, n), odd))
        return n

    records = []

    def record(res, err, pat, win, wout, npat, nit, eta, alpha):
        return [res, err, pat, win, wout, count_token(rng, npat), count_token(rng, nit),
                count_token(rng, nIn), count_token(rng, nHid), count_token(rng, nOut), eta, alpha]

    def rate(lo, hi):
        if rng.random() < 0.05:
            return rng.choice(["0", "0.0", "1e6", "50", "-0.1", "1e3", "-0"])
        return real_token(rng, lo, hi, False)

    ntrain = pattern_file("train.pat")
    npat = ntrain + rng.choice([0, 0, 0, -1, 2, 5]) if rng.random() < 0.5 else ntrain
    npat = max(npat, 0 if rng.random() < 0.03 else 1)
    records.append(record("r1.res", "r1.err", "train.pat", "w0.txt", "w1.txt", npat,
                          rng.randint(0, maxit) if rng.random() < 0.9 else rng.choice([0, 1, 2, -3]),
                          rate(0.05, 2.0), rate(0.0, 0.95)))
    if plan in ("train+test", "three"):
        ntest = pattern_file("test.pat")
        records.append(record("t.res", "t.err", "test.pat", "w1.txt", "wt.txt", ntest,
                              rng.choice([1, 1, 0, 2]), rate(0.0, 1.0), rate(0.0, 1.0)))
    if plan in ("chain", "three"):
        records.append(record("r2.res", "r2.err", "train.pat", "w1.txt", "w2.txt", ntrain,
                              rng.randint(0, maxit // 2), rate(0.05, 2.0), rate(0.0, 0.95)))
    if rng.random() < 0.1:
        # names shared between runs: a run reads and writes one weights file, or
        # writes over an earlier run's output
        rec = rng.choice(records)
        k = rng.choice([0, 1, 4])
        rec[k] = rng.choice(["w1.txt", "r1.err", "w0.txt", "train.pat"])
    if rng.random() < 0.04:
        # an output name that is a folder: can't be opened for writing
        name = rng.choice(["r1.res", "r1.err", "w1.txt", "t.res", "r2.res"])
        os.makedirs(os.path.join(files, name))
        put(os.path.join(name, "keep"), "x")
    nRuns = len(records)
    r = rng.random()
    if r < 0.03:
        nRuns += 1                       # a record is missing
    elif r < 0.05:
        records[-1] = records[-1][:rng.randrange(12)]   # cut short
    elif r < 0.06:
        nRuns = rng.choice([0, -1])
    tokens = [count_token(rng, nRuns)]
    for rec in records:
        tokens += rec
    if rng.random() < 0.2:
        tokens += ["extra", "tokens", "1", "2"]
    # lay the run file out: one record per line, or spread around
    text = ""
    per_line = rng.choice([0, 12, 12, 3, 1, 24])
    for k, t in enumerate(tokens):
        text += t
        if k == 0 or (per_line and (k % per_line) == 0):
            text += rng.choice(["\n", "\r\n"]) if odd else "\n"
        else:
            text += separator(rng, odd) if rng.random() < 0.3 else rng.choice([" ", "\t", "  "])
    if rng.random() < 0.1:
        text = text.replace("\n", "\r\n")
    put("runs", text)

    args = []
    for _ in range(rng.choice([0, 1, 1, 2, 3])):
        k = rng.random()
        if k < 0.45:
            args.append("-e" + rng.choice(["%d" % rng.randint(1, 60), "+%d" % rng.randint(1, 9),
                                           "%dx" % rng.randint(1, 40), "-%d" % rng.randint(1, 20),
                                           " %d" % rng.randint(1, 9), "", "x", "65537", "%d" % rng.randint(100, 400)] + ["0", "65536"] * (rng.random() < 0.2)))
        elif k < 0.85:
            args.append("-d" + rng.choice(["0", "0.05", "%.3f" % rng.uniform(0, 0.3), ".2", "1e-2",
                                           "+INF", "0.2x", "", "-1", "1"]))
        else:
            args.append(rng.choice(["-x", "-E10", "-", "-D0.5", "--e5"]))
    args.append("runs")
    if rng.random() < 0.1:
        args.append("-e1")
    with open(os.path.join(folder, "cmd"), "w") as f:
        f.write("".join(a + "\n" for a in args))

    if rng.random() < 0.6:
        n = rng.randint(0, 400 if not small else 100)
        choices = b"xq0 \n\x00" * 6 + b"Ee\x1b" + b"a[O\xff\x7f~"
        keys = bytes(rng.choice(choices) for _ in range(n))
        if rng.random() < 0.3:
            k = rng.randrange(n + 1)
            keys = keys[:k] + b"\x1b" + keys[k:]
        with open(os.path.join(folder, "keys"), "wb") as f:
            f.write(keys)


# ---------------------------------------------------------------- comparison


def run_bpnet(bpnet, case, out, threads=""):
    work = os.path.join(out, "files")
    shutil.copytree(os.path.join(case, "files"), work)
    args = []
    if os.path.exists(os.path.join(case, "cmd")):
        with open(os.path.join(case, "cmd"), "rb") as f:
            args = f.read().decode("latin-1").split("\n")
        if args and args[-1] == "":
            args.pop()
    keys = os.path.join(case, "keys")
    stdin = open(keys, "rb") if os.path.exists(keys) else subprocess.DEVNULL
    env = dict(os.environ)
    if threads:
        env["BPNET_THREADS"] = threads
    p = subprocess.run(["bpnet"] + args, executable=bpnet, cwd=work, stdin=stdin,
                       capture_output=True, timeout=120, env=env)
    if stdin is not subprocess.DEVNULL:
        stdin.close()
    with open(os.path.join(out, "stderr"), "wb") as f:
        f.write(p.stderr)
    with open(os.path.join(out, "status"), "w") as f:
        f.write("%d\n" % p.returncode)
    return p.stdout


def tree(top):
    """Relative names of all files below top."""
    names = []
    for root, _, files in os.walk(top):
        names += [os.path.relpath(os.path.join(root, f), top) for f in files]
    return sorted(names)


def first_difference(a, b):
    """a: program's output folder, b: the reference's.  None when equal."""
    for name in ("status", "stderr"):
        x = open(os.path.join(a, name), "rb").read()
        y = open(os.path.join(b, name), "rb").read()
        if WINDOWS and name == "stderr":
            x, y = WINDOWS_NAME.sub(b"bpnet", x), windows_form(y)
        if x != y:
            if name == "status":  # what the program said last tells why
                said = open(os.path.join(a, "stderr"), "rb").read().replace(b"\r", b"\n").split(b"\n")
                said = [line for line in said if line.strip()]
                return "status: program %s, reference %s; the program's last line: %r" % (
                    x.strip().decode(), y.strip().decode(), said[-1] if said else b"")
            return "%s: %s" % (name, describe(x, y))
    fa, fb = os.path.join(a, "files"), os.path.join(b, "files")
    na, nb = tree(fa), tree(fb)
    if na != nb:
        return "files present: program %s, reference %s" % (na, nb)
    for n in na:
        x = open(os.path.join(fa, n), "rb").read()
        y = open(os.path.join(fb, n), "rb").read()
        if WINDOWS and x != y:
            y = windows_form(y)  # a file the program wrote (one it only read is unchanged)
        if x != y:
            return "file %s: %s" % (n, describe(x, y))
    return None


def describe(x, y):
    k = 0
    while k < min(len(x), len(y)) and x[k] == y[k]:
        k += 1
    lo = max(0, k - 40)
    return "first differs at byte %d: program ...%r, reference ...%r" % (k, x[lo:k + 40], y[lo:k + 40])


def reference_outputs(case, out_r):
    """The reference's outputs of a case into out_r; None, or why it failed."""
    try:
        oracle.run_case(case, out_r)
    except Exception as e:  # a fault of the reference itself: show it, go on
        return "the reference failed: %r" % e
    return None


def said_nothing(out_p, out_r):
    """The program wrote nothing to the error stream where the reference did."""
    with open(os.path.join(out_p, "stderr"), "rb") as f:
        program = f.read()
    with open(os.path.join(out_r, "stderr"), "rb") as f:
        reference = f.read()
    return program == b"" and reference != b""


def check_case(bpnet, case, scratch, thread_counts=("",), out_r=None):
    """The program on a case against the reference's outputs out_r (computed
    here when not given)."""
    if out_r is None:
        out_r = os.path.join(scratch, "reference")
        failed = reference_outputs(case, out_r)
        if failed:
            return failed
    for threads in thread_counts:
        out_p = os.path.join(scratch, "program" + (threads and "-threads-" + threads))
        label = " (BPNET_THREADS=%s)" % threads if threads else ""
        try:
            stdout = run_bpnet(bpnet, case, out_p, threads)
            if WINDOWS and said_nothing(out_p, out_r):
                # Under wine, whose own messages are turned off, a start that
                # failed on a loaded machine looks like a program that said
                # nothing at all: such a case is tried once more, saying so.
                print("case %s: the program said nothing under the emulator; tried once more"
                      % os.path.basename(os.path.dirname(case)), flush=True)
                shutil.rmtree(out_p)
                stdout = run_bpnet(bpnet, case, out_p, threads)
        except subprocess.TimeoutExpired:
            return "the program did not end within 120 s" + label
        if stdout:
            return "standard output not empty" + label
        diff = first_difference(out_p, out_r)
        if diff:
            return diff + label
    return None


def one_random(args_tuple):
    bpnet, seed, n, small, large, keep, thread_counts = args_tuple
    rng = random.Random("%d-%d" % (seed, n))
    scratch = tempfile.mkdtemp(prefix="bpnet-fuzz-")
    try:
        case = os.path.join(scratch, "case")
        os.makedirs(case)
        gen_case(rng, case, small, large)
        diff = check_case(bpnet, case, scratch, thread_counts)
        if diff and keep:
            dest = os.path.join(keep, "%d-%d" % (seed, n))
            if os.path.exists(dest):
                shutil.rmtree(dest)
            shutil.copytree(scratch, dest)
        return n, diff
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------- stored reference

MANIFEST = "manifest.json"


def sources_digest():
    """What the cases and the reference's outputs are made by."""
    digest = hashlib.sha256()
    for name in ("fuzz.py", "oracle.py"):
        with open(os.path.join(HERE, name), "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def one_reference(args_tuple):
    """Case n of the seed and the reference's outputs, into folder/n/."""
    folder, seed, n, small, large = args_tuple
    rng = random.Random("%d-%d" % (seed, n))
    case = os.path.join(folder, str(n), "case")
    os.makedirs(case)
    gen_case(rng, case, small, large)
    failed = reference_outputs(case, os.path.join(folder, str(n), "reference"))
    if failed:
        with open(os.path.join(folder, str(n), "failed"), "w") as f:
            f.write(failed + "\n")
    return n, failed


def make_reference(dest, seed, count, jobs, small, large):
    """The cases and their reference outputs into dest, whole or not at all:
    made beside it and renamed into place, so a reader never meets half."""
    dest = os.path.abspath(dest)
    parent = os.path.dirname(dest)
    os.makedirs(parent, exist_ok=True)
    folder = tempfile.mkdtemp(prefix=os.path.basename(dest) + ".new-", dir=parent)
    try:
        work = [(folder, seed, n, small, large) for n in range(count)]
        failed = 0
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as ex:
            for n, why in ex.map(one_reference, work):
                if why:
                    failed += 1
                    print("case %d-%d: %s" % (seed, n, why), flush=True)
        with open(os.path.join(folder, MANIFEST), "w") as f:
            json.dump({"seed": seed, "count": count, "small": small, "large": large,
                       "sources": sources_digest()}, f)
        old = None
        if os.path.exists(dest):
            old = tempfile.mkdtemp(prefix=os.path.basename(dest) + ".old-", dir=parent)
            os.rename(dest, os.path.join(old, "reference"))
        os.rename(folder, dest)
        if old:
            shutil.rmtree(old, ignore_errors=True)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    print("reference: %d cases in %s, %d of them failed" % (count, dest, failed))
    return 1 if failed else 0


def read_manifest(folder):
    """The stored reference's manifest, or exits with why it can't be used."""
    path = os.path.join(folder, MANIFEST)
    try:
        with open(path) as f:
            manifest = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit("fuzz.py: no stored reference in %s (%s): make it with --make-reference"
                 % (folder, e.strerror if isinstance(e, OSError) else e))
    if manifest.get("sources") != sources_digest():
        sys.exit("fuzz.py: the reference in %s was made by other sources of fuzz.py or "
                 "oracle.py: make it again with --make-reference" % folder)
    return manifest


def one_replay(args_tuple):
    bpnet, folder, seed, n, keep, thread_counts = args_tuple
    stored = os.path.join(folder, str(n))
    failed = os.path.join(stored, "failed")
    if os.path.exists(failed):
        with open(failed) as f:
            return n, f.read().strip()
    scratch = tempfile.mkdtemp(prefix="bpnet-fuzz-")
    try:
        case, out_r = os.path.join(stored, "case"), os.path.join(stored, "reference")
        diff = check_case(bpnet, case, scratch, thread_counts, out_r)
        if diff and keep:
            dest = os.path.join(keep, "%d-%d" % (seed, n))
            if os.path.exists(dest):
                shutil.rmtree(dest)
            shutil.copytree(scratch, dest)
            shutil.copytree(case, os.path.join(dest, "case"))
            shutil.copytree(out_r, os.path.join(dest, "reference"))
        return n, diff
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bpnet", nargs="?")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--small", action="store_true", help="networks up to 3-3-2, 60 iterations")
    ap.add_argument("--large", action="store_true", help="networks up to 10-10-9, 70 patterns")
    ap.add_argument("--keep")
    ap.add_argument("--case")
    ap.add_argument("--threads", default="", help="BPNET_THREADS counts, comma-separated")
    ap.add_argument("--make-reference", metavar="DIR",
                    help="write the cases and the reference's outputs to DIR, run no program")
    ap.add_argument("--reference", metavar="DIR",
                    help="the cases and the reference's outputs from DIR (--make-reference)")
    a = ap.parse_args()
    if a.make_reference:
        if a.bpnet or a.reference or a.case:
            ap.error("--make-reference runs no program and reads no case")
        return make_reference(a.make_reference, a.seed, a.count, a.jobs, a.small, a.large)
    if not a.bpnet:
        ap.error("the program to test is missing")
    thread_counts = tuple(a.threads.split(",")) if a.threads else ("",)
    bpnet = os.path.abspath(a.bpnet)
    if a.case:
        scratch = tempfile.mkdtemp(prefix="bpnet-case-")
        diff = check_case(bpnet, os.path.abspath(a.case), scratch, thread_counts)
        print(diff or "same", "(outputs in %s)" % scratch)
        return 1 if diff else 0
    keep = os.path.abspath(a.keep) if a.keep else None
    if a.reference:
        folder = os.path.abspath(a.reference)
        manifest = read_manifest(folder)
        seed, count = manifest["seed"], manifest["count"]
        work = [(bpnet, folder, seed, n, keep, thread_counts) for n in range(count)]
        one = one_replay
    else:
        seed, count = a.seed, a.count
        work = [(bpnet, seed, n, a.small, a.large, keep, thread_counts) for n in range(count)]
        one = one_random
    bad = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=a.jobs) as ex:
        for n, diff in ex.map(one, work):
            if diff:
                bad += 1
                print("case %d-%d differs: %s" % (seed, n, diff), flush=True)
    print("random cases: %d run, %d differ" % (count, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
