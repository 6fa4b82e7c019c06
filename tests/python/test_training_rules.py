"""The training rules beyond the classic ones, as keywords of the module:
file for file what bpnet makes with its double-dash options, and bad values
refused."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import bpnet
from classic import BPNET

XOR = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "xor")
RUNS = "1\nres.txt err.txt xor.pat w0.txt w1.txt 4 %d 2 2 1 0.5 0.9\n"


@pytest.mark.parametrize("options, keywords", [
    (["--stop-margin=0.4", "--check=1"], dict(stop_margin=0.4, check=1)),
    (["--update=pattern", "--order=shuffle:9", "--check=7", "-e50"],
     dict(update="pattern", order="shuffle:9", check=7, report=50)),
    (["--update=pattern", "--stop-margin=0.3", "-d0"],
     dict(update="pattern", stop_margin=0.3, threshold=0)),
    (["--wide-counts", "-e40000", "-d0"], dict(wide_counts=True, report=40000, threshold=0)),
], ids=["margin", "shuffled", "pattern margin", "wide counts"])
def test_the_keywords_make_the_programs_files(options, keywords, tmp_path, recwarn):
    iterations = 40001 if "wide_counts" in keywords else 1000
    for side in ("program", "module"):
        folder = tmp_path / side
        folder.mkdir()
        for name in ("xor.pat", "w0.txt"):
            shutil.copy(os.path.join(XOR, name), folder / name)
        (folder / "runs").write_text(RUNS % iterations)
    subprocess.run([BPNET, *options, "runs"], cwd=tmp_path / "program", stdin=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    cwd = os.getcwd()
    os.chdir(tmp_path / "module")
    try:
        bpnet.run("runs", **keywords)
    finally:
        os.chdir(cwd)
    for name in ("w1.txt", "err.txt", "res.txt"):
        assert (tmp_path / "module" / name).read_bytes() == (tmp_path / "program" / name).read_bytes()


def test_wide_counts_take_more_patterns_than_a_classic_run(tmp_path):
    # 40000 patterns: a classic run file's count reads as -25536; with wide
    # counts the module trains them as the program does.
    for side in ("program", "module"):
        folder = tmp_path / side
        folder.mkdir()
        (folder / "many.pat").write_text("0.5 1 0\n" * 40000)
        (folder / "w0.txt").write_text("0.1 0.2 0.3 0.4")
        (folder / "runs").write_text("1\nres.txt err.txt many.pat w0.txt w1.txt 40000 3 1 1 1 "
                                     "0.5 0.9\n")
    subprocess.run([BPNET, "--wide-counts", "-e1", "runs"], cwd=tmp_path / "program",
                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    cwd = os.getcwd()
    os.chdir(tmp_path / "module")
    try:
        bpnet.run("runs", wide_counts=True, report=1)
    finally:
        os.chdir(cwd)
    for name in ("w1.txt", "err.txt", "res.txt"):
        assert (tmp_path / "module" / name).read_bytes() == (tmp_path / "program" / name).read_bytes()


def test_a_margin_ending_is_named():
    net = bpnet.Network(2, 2, 1, weights=[0.5, -0.4, 0.3, 0.45, 0.6, -0.2, 0.7, -0.6, 0.1])
    x = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float32)
    result = net.train(x, [0, 1, 1, 0], 1000, rate=0.5, momentum=0.9, stop_margin=0.4, check=1)
    assert (result.ending, result.iteration) == ("margin", 330)
    assert result.log_text().endswith("\n330  0.118692  margin 0.4\n")


@pytest.mark.parametrize("keywords, message", [
    (dict(stop_margin=0), "stop_margin must be a number greater than 0"),
    (dict(stop_margin=float("inf")), "stop_margin must be a number greater than 0"),
    (dict(check=0), "check must be 1 to"),
    (dict(update="online"), "update must be 'batch' or 'pattern'"),
    (dict(update="pattern", order="shuffle:-1"), "order must be 'fixed' or 'shuffle:SEED'"),
    (dict(update="pattern", order="shuffle:4294967296"), "order must be 'fixed' or 'shuffle:SEED'"),
    (dict(order="shuffle:1"), "needs update='pattern'"),
])
def test_bad_rules_are_refused(keywords, message):
    net = bpnet.Network(2, 2, 1)
    with pytest.raises(ValueError, match=message):
        net.train([[0, 1]], [1], 10, **keywords)
    assert net.iteration == 0
