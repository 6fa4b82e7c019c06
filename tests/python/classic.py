"""Runs of the bpnet program on arrays, for comparing the module with it."""
import os
import pathlib
import subprocess

import numpy as np

BPNET = os.environ.get("BPNET_PROGRAM", "bpnet")


def decimal(value):
    """The shortest decimal that bpnet's reader turns back into this float32."""
    return np.format_float_positional(np.float32(value), unique=True, trim="-")


def write_numbers(path, rows):
    path.write_text("".join(" ".join(decimal(v) for v in row) + "\n" for row in rows))


def run_program(folder, weights, inputs, targets, ids, iterations, rate, momentum,
                report=100, threshold=0.04, shape=None, env=None):
    """bpnet on these arrays in `folder`; returns (weights text, log text,
    results text) as it wrote them."""
    folder = pathlib.Path(folder)
    n_in, n_hid, n_out = shape
    write_numbers(folder / "w0.txt", [np.asarray(weights, np.float32).reshape(-1)])
    rows = np.hstack([np.asarray(inputs, np.float32), np.asarray(targets, np.float32),
                      np.asarray(ids, np.float32).reshape(-1, 1)])
    write_numbers(folder / "pat.txt", rows)
    (folder / "runs").write_text(
        f"1\nres.txt err.txt pat.txt w0.txt w1.txt {len(ids)} {iterations} {n_in} {n_hid} "
        f"{n_out} {decimal(rate)} {decimal(momentum)}\n")
    subprocess.run([BPNET, f"-e{report}", f"-d{decimal(threshold)}", "runs"], cwd=folder,
                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   env=env)
    return tuple((folder / name).read_text() for name in ("w1.txt", "err.txt", "res.txt"))
