"""bpnet.run against the program on the same run files when a run fails:
the same files, byte for byte, and bpnet's messages as the exception's."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import bpnet
from classic import BPNET, write_numbers

XOR_WEIGHTS = "0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1"
XOR_PATTERNS = "0 0 0 1\n0 1 1 2\n1 0 1 3\n1 1 0 4\n"
GOOD = "res.txt err.txt xor.pat w0.txt w1.txt 4 300 2 2 1 0.5 0.9"
NO_MEMORY = "Sorry! Not enough memory for nodes"


def folder_with(path, runs):
    path.mkdir()
    (path / "xor.pat").write_text(XOR_PATTERNS)
    (path / "w0.txt").write_text(XOR_WEIGHTS)
    (path / "big.txt").write_text(XOR_WEIGHTS.replace("0.3", "1e39"))
    (path / "big.pat").write_text(XOR_PATTERNS.replace("0 1 1 2", "0 1e39 1 2"))
    (path / "bigtarget.pat").write_text(XOR_PATTERNS.replace("0 1 1 2", "0 1 -1e39 2"))
    (path / "runs").write_text(runs)
    return path


def files(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def program_messages(folder, *options):
    """bpnet's status and its own lines on the error stream (without its name)."""
    out = subprocess.run([BPNET, *options, "runs"], cwd=folder, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    prefix = f"{BPNET}: "
    lines = [line for line in out.stderr.replace("\r", "\n").split("\n")
             if line.startswith(prefix) or line == NO_MEMORY]
    return out.returncode, [line[len(prefix):] if line.startswith(prefix) else line
                            for line in lines]


@pytest.mark.parametrize("runs, options, raised", [
    # The final weights can't be written: they go to a rescue file.
    (f"1\n{GOOD.replace('w1.txt', 'no/such/w1.txt')}\n", (), OSError),
    # The error log fails at its first line: the weights trained so far are rescued.
    (f"1\n{GOOD.replace('err.txt', '/dev/full')}\n", (), OSError),
    # A bad second record: the first run is made first.
    (f"2\n{GOOD}\nres2.txt err2.txt xor.pat\n", (), OSError),
    # An arithmetic overflow in iteration 41: the log keeps its lines.
    (f"1\n{GOOD.replace('0.5 0.9', '0.5 10')}\n", ("-e5",), bpnet.ArithmeticOverflow),
    # A rate or momentum beyond float's range: the first update overflows.
    (f"1\n{GOOD.replace('0.5 0.9', '1e39 0.9')}\n", (), bpnet.ArithmeticOverflow),
    (f"1\n{GOOD.replace('0.5 0.9', '0.5 1e999')}\n", (), bpnet.ArithmeticOverflow),
    # So do a weight, an input or a target beyond it.
    (f"1\n{GOOD.replace('w0.txt', 'big.txt')}\n", (), bpnet.ArithmeticOverflow),
    (f"1\n{GOOD.replace('xor.pat', 'big.pat')}\n", (), bpnet.ArithmeticOverflow),
    (f"1\n{GOOD.replace('xor.pat', 'bigtarget.pat')}\n", (), bpnet.ArithmeticOverflow),
    # A count below 1, also one whose 16 bits wrapped: the program's words.
    (f"2\n{GOOD}\n{GOOD.replace('4 300 2 2 1', '4 300 2 0 1').replace('w1', 'w2')}\n", (),
     ValueError),
    (f"1\n{GOOD.replace('4 300 2 2 1', '4 300 2 2 40000')}\n", (), ValueError),
    (f"1\n{GOOD.replace('4 300 2 2 1', '0 300 2 2 1')}\n", (), ValueError),
    # Results that can't be written: said, and the runs go on.
    (f"2\n{GOOD.replace('res.txt', 'no/such/res.txt')}\n{GOOD.replace('w1', 'w2')}\n", (),
     None),
], ids=["final weights", "log", "second record", "overflow", "infinite rate",
        "infinite momentum", "infinite weight", "infinite input", "infinite target",
        "no hidden units", "outputs wrapped", "no patterns", "results"])
def test_a_failing_run_leaves_the_files_the_program_leaves(tmp_path, monkeypatch, runs, options,
                                                           raised):
    program = folder_with(tmp_path / "program", runs)
    module = folder_with(tmp_path / "module", runs)
    status, messages = program_messages(program, *options)
    monkeypatch.chdir(module)
    report = int(options[0][2:]) if options else 100
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        if raised is None:
            bpnet.run("runs", report=report)
        else:
            with pytest.raises(raised) as e:
                bpnet.run("runs", report=report)
    assert files(module) == files(program)
    if raised is None:
        assert status == 0 and [str(w.message) for w in warned] == [f"bpnet: {messages[0]}"]
    else:
        assert status == 1 and str(e.value) == "; ".join(messages)


@pytest.mark.parametrize("option, keywords", [
    # A threshold beyond float's range is an infinity, as bpnet reads it.
    ("-d1e39", dict(threshold=1e39)),
    ("-d-1e39", dict(threshold=-1e39)),
])
def test_options_as_the_program_takes_them(tmp_path, monkeypatch, option, keywords):
    program = folder_with(tmp_path / "program", f"1\n{GOOD}\n")
    module = folder_with(tmp_path / "module", f"1\n{GOOD}\n")
    assert program_messages(program, option) == (0, [])
    monkeypatch.chdir(module)
    bpnet.run("runs", **keywords)
    assert files(module) == files(program)


@pytest.mark.parametrize("keywords, raised", [
    (dict(threads=0), ValueError),
    (dict(threads="2"), TypeError),
    (dict(on_iteration=5), TypeError),
    (dict(threshold="x"), TypeError),
    (dict(threshold=float("nan")), ValueError),
    (dict(order="shuffle:x"), ValueError),
])
def test_a_bad_setting_is_refused_before_any_file_is_touched(tmp_path, monkeypatch, keywords,
                                                             raised):
    # (An error log opened first would be emptied, a former run's with it.)
    folder = folder_with(tmp_path / "module", f"1\n{GOOD}\n")
    (folder / "err.txt").write_text("a former run's log\n")
    monkeypatch.chdir(folder)
    before = files(folder)
    with pytest.raises(raised):
        bpnet.run("runs", **keywords)
    assert files(folder) == before


# A training no machine ends before a signal comes (32-bit counts), and what
# its run file makes of it.
LONG_SHAPE = (40, 30, 8)
LONG_RUNS = "1\nres.txt err.txt pat.txt w0.txt w1.txt 300 2000000000 40 30 8 0.1 0.9\n"


def long_run_folders(tmp_path):
    rng = np.random.default_rng(3)
    weights = rng.uniform(-0.5, 0.5, bpnet.Network.weight_count(*LONG_SHAPE)).astype(np.float32)
    x = rng.integers(0, 2, (300, 40)).astype(np.float32)
    y = rng.integers(0, 2, (300, 8)).astype(np.float32)
    folders = {}
    for name in ("program", "module"):
        folder = tmp_path / name
        folder.mkdir()
        write_numbers(folder / "w0.txt", [weights])
        write_numbers(folder / "pat.txt", np.hstack([x, y, np.zeros((300, 1), np.float32)]))
        (folder / "runs").write_text(LONG_RUNS)
        folders[name] = folder
    return folders, weights, x, y


def program_interrupted(folder, signum, status):
    program = subprocess.Popen([BPNET, "-e10", "-d0", "--wide-counts", "runs"], cwd=folder,
                               stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    timer = threading.Timer(0.5, program.send_signal, (signum,))
    timer.start()
    stderr = program.communicate()[1]
    timer.cancel()
    assert program.returncode == status
    assert f"{BPNET}: interrupted at iteration " in stderr


def check_interrupted_run(folders, message, weights, x, y):
    """The files of both folders as bpnet leaves them after the signal, and
    the module's message as bpnet's; returns its iteration."""
    assert message.startswith("interrupted at iteration ")
    q = int(message.split()[3].rstrip(";"))
    assert message == f"interrupted at iteration {q}; the weights were saved in w1.txt.interrupted"
    for folder in folders.values():
        assert sorted(p.name for p in folder.iterdir()) == \
            ["err.txt", "pat.txt", "runs", "w0.txt", "w1.txt.interrupted"]
    alone = bpnet.Network(*LONG_SHAPE, weights=weights)
    whole = alone.train(x, y, q + 1, rate=0.1, momentum=0.9, threshold=0, report=10)
    assert (folders["module"] / "w1.txt.interrupted").read_text() == alone.weights_text()
    # (The run stopped before iteration q's report step.)
    lines = [f"{i}  {error:f}\n" for i, error in whole.log if i < q]
    assert (folders["module"] / "err.txt").read_text() == "".join(lines)


def test_ctrl_c_keeps_the_log_and_saves_the_interrupted_weights(tmp_path, monkeypatch):
    # As bpnet: the log's lines so far (no closing line), the weights of the
    # last whole iteration in WEIGHTSOUT.interrupted, and no other file.
    folders, weights, x, y = long_run_folders(tmp_path)
    program_interrupted(folders["program"], signal.SIGINT, 130)

    monkeypatch.chdir(folders["module"])
    timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            bpnet.run("runs", report=10, threshold=0, wide_counts=True)
    finally:
        timer.cancel()
    check_interrupted_run(folders, str(e.value), weights, x, y)


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["SIGTERM", "SIGHUP"])
def test_a_signal_that_ends_the_caller_saves_the_interrupted_weights_first(tmp_path, signum,
                                                                         status):
    # As bpnet: the training ends after the iteration in progress, its weights
    # are saved and the log keeps its lines; then the signal ends the process
    # as it would have (bpnet's status is the shell's for that signal).
    folders, weights, x, y = long_run_folders(tmp_path)
    program_interrupted(folders["program"], signum, status)

    code = "import bpnet; bpnet.run('runs', report=10, threshold=0, wide_counts=True)"
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(bpnet.__file__).parent.parent))
    child = subprocess.Popen([sys.executable, "-c", code], cwd=folders["module"], env=env,
                             stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = folders["module"] / "err.txt"
    for _ in range(3000):  # (until the training has begun)
        if err.exists() and err.stat().st_size > 0 or child.poll() is not None:
            break
        time.sleep(0.01)
    child.send_signal(signum)
    stderr = child.communicate(timeout=60)[1]
    assert child.returncode == -signum
    assert stderr.startswith("bpnet: ") and stderr.count("\n") == 1
    check_interrupted_run(folders, stderr[len("bpnet: "):-1], weights, x, y)
