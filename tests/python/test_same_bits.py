"""The module trains exactly as the bpnet program does: the same weights
file, error log and results, bit for bit."""
import os
import pathlib
import re
import shutil

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import bpnet
from classic import run_program

GOLDEN = pathlib.Path(__file__).resolve().parent.parent / "golden"


def cli_options(args):
    """The -e and -d values and the run file of a command line, read as bpnet reads them."""
    report, threshold = 100, 0.04
    for arg in args:
        if not arg.startswith("-"):
            return report, threshold, arg
        number = re.match(r"[+-]?\d+", arg[2:])
        if arg[1:2] == "e" and number:
            report = int(number.group())
        real = re.match(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", arg[2:])
        if arg[1:2] == "d" and real:
            threshold = float(real.group())
    raise AssertionError("no run file")


def golden_cases():
    for case in sorted(GOLDEN.iterdir()):
        status = (case / "expected" / "status").read_text().strip()
        # Failures, and results that go to the console, are the program's alone.
        if status == "0" and case.name != "results-unwritable":
            yield case


def keys_of(case):
    """bpnet's keys from a file, one byte per iteration over the whole program,
    as on_iteration answers: E (or e) a report, Escape a stop."""
    keys = iter((case / "keys").read_bytes() if (case / "keys").exists() else b"")

    def on_iteration(q):
        key = next(keys, None)
        if key in (ord("E"), ord("e")):
            return "report"
        return key != 27
    return on_iteration


@pytest.mark.parametrize("case", golden_cases(), ids=lambda c: c.name)
def test_recorded_case_file_for_file(case, tmp_path, recwarn, capfd):
    shutil.copytree(case / "files", tmp_path, dirs_exist_ok=True)
    report, threshold, runfile = cli_options((case / "cmd").read_text().split("\n"))
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        results = bpnet.run(runfile, report=report, threshold=threshold, on_iteration=keys_of(case))
    finally:
        os.chdir(cwd)
    # The exponential's lines are counted, not written: the library writes nothing.
    overflow_lines = (case / "expected" / "stderr").read_text().count("exp: OVERFLOW error\n")
    assert sum(r.exp_overflows for r in results) == overflow_lines
    assert capfd.readouterr() == ("", "")
    expected = case / "expected" / "files"
    names = sorted(p.relative_to(expected) for p in expected.rglob("*") if p.is_file())
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*") if p.is_file()) == names
    for name in names:
        assert (tmp_path / name).read_bytes() == (expected / name).read_bytes(), name


def random_case(seed, n_pat, n_in, n_hid, n_out, binary):
    rng = np.random.default_rng(seed)
    weights = rng.uniform(-1, 1, bpnet.Network.weight_count(n_in, n_hid, n_out)).astype(np.float32)
    if binary:
        inputs = rng.integers(0, 2, (n_pat, n_in)).astype(np.float32)
    else:
        inputs = rng.uniform(-2, 2, (n_pat, n_in)).astype(np.float32)
    targets = rng.integers(0, 2, (n_pat, n_out)).astype(np.float32)
    ids = np.arange(1, n_pat + 1, dtype=np.float32)
    return weights, inputs, targets, ids


def module_files(weights, inputs, targets, ids, shape, **training):
    net = bpnet.Network(*shape, weights=weights)
    result = net.train(inputs, targets, **training)
    return net.weights_text(), result.log_text(), result.results_text(ids)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(seed=st.integers(0, 2**32 - 1), n_pat=st.integers(1, 9), n_in=st.integers(1, 5),
       n_hid=st.integers(1, 5), n_out=st.integers(1, 3), binary=st.booleans(),
       iterations=st.integers(0, 80), report=st.integers(1, 25),
       threshold=st.sampled_from([0.0, 0.01, 0.04, 0.3]),
       rate=st.floats(0.0625, 3.0, width=32), momentum=st.floats(0.0, 0.875, width=32))
def test_small_random_networks_as_the_program(tmp_path, seed, n_pat, n_in, n_hid, n_out, binary,
                                              iterations, report, threshold, rate, momentum):
    shape = (n_in, n_hid, n_out)
    case = random_case(seed, n_pat, *shape, binary)
    training = dict(iterations=iterations, rate=np.float32(rate), momentum=np.float32(momentum),
                    report=report, threshold=np.float32(threshold))
    assert module_files(*case, shape, **training) == run_program(tmp_path, *case, shape=shape,
                                                                 **training)


@pytest.mark.parametrize("shape,n_pat", [((30, 20, 5), 200), ((64, 32, 10), 300)])
def test_larger_networks_at_every_thread_count(tmp_path, shape, n_pat):
    case = random_case(7, n_pat, *shape, binary=shape[0] == 64)
    training = dict(iterations=25, rate=np.float32(0.1), momentum=np.float32(0.9), report=5,
                    threshold=np.float32(0))
    expected = run_program(tmp_path, *case, shape=shape, **training)
    for threads in range(1, min(8, os.cpu_count() or 1) + 1):
        assert module_files(*case, shape, threads=threads, **training) == expected, threads


@settings(max_examples=30, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), total=st.integers(2, 120), report=st.integers(1, 30),
       data=st.data())
def test_continued_training_is_one_longer_training(seed, total, report, data):
    split = data.draw(st.integers(0, total - 1))
    weights, inputs, targets, _ = random_case(seed, 6, 3, 4, 2, binary=True)
    training = dict(rate=np.float32(0.7), momentum=np.float32(0.9), report=report, threshold=0)
    whole, parts = (bpnet.Network(3, 4, 2, weights=weights) for _ in range(2))
    one = whole.train(inputs, targets, total, **training)
    first = parts.train(inputs, targets, split, **training)
    second = parts.train(inputs, targets, total - split, **training)
    assert parts.weights.tobytes() == whole.weights.tobytes()
    assert parts.changes.tobytes() == whole.changes.tobytes()
    assert first.log + second.log == one.log
    assert (second.iteration, second.error) == (one.iteration, one.error)
