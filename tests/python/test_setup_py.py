"""setup.py, the pip build's script: importing it makes no folder, and its
CMake build runs as many jobs as the CPUs the process is given."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("setuptools")
SOURCE = pathlib.Path(__file__).resolve().parents[2]

# Records its arguments, one call a line; the build itself fails at once.
FAKE_CMAKE = """#!/bin/sh
echo "$*" >> '{calls}'
case "$1" in --build) exit 3 ;; esac
"""


@pytest.fixture
def copy(tmp_path):
    """setup.py and the tools it reads, in a folder of their own."""
    shutil.copy(SOURCE / "setup.py", tmp_path)
    shutil.copytree(SOURCE / "tools" / "bpnet_sweep", tmp_path / "tools" / "bpnet_sweep")
    return tmp_path


def test_reading_the_package_makes_no_folder(copy):
    before = sorted(p.name for p in copy.iterdir())
    done = subprocess.run([sys.executable, "setup.py", "--name"], cwd=copy, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in copy.iterdir()) == before


def given_cpus(count):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        pytest.skip(f"{count} CPUs wanted, {len(allowed)} given")
    return set(allowed[:count])


@pytest.mark.parametrize("cpus, level, bpnet_found, jobs", [
    (1, None, True, "1"),     # bpnet --cpus counts them
    (2, None, True, "2"),
    (2, None, False, "2"),    # no bpnet: the CPU set
    (1, "3", True, "3"),      # the jobs asked for
])
def test_the_build_runs_a_job_per_cpu_given(copy, cpus, level, bpnet_found, jobs):
    fake = copy / "bin"
    fake.mkdir()
    (fake / "cmake").write_text(FAKE_CMAKE.format(calls=fake / "calls"))
    (fake / "cmake").chmod(0o755)
    env = {k: v for k, v in os.environ.items()
           if k not in ("CMAKE_BUILD_PARALLEL_LEVEL", "BPNET") and not k.startswith("PYTHON")}
    env["PATH"] = f"{fake}:/usr/bin:/bin"
    if level:
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
    bpnet = shutil.which(os.environ.get("BPNET_PROGRAM", "bpnet"))
    if bpnet_found:
        if not bpnet:
            pytest.skip("no bpnet to count the CPUs")
        env["BPNET"] = bpnet
    else:
        env["PATH"] = str(fake)  # nor any other on PATH
    allowed = given_cpus(cpus)
    subprocess.run([sys.executable, "setup.py", "build_ext"], cwd=copy, env=env,
                   capture_output=True, preexec_fn=lambda: os.sched_setaffinity(0, allowed))
    build = [c for c in (fake / "calls").read_text().splitlines() if c.startswith("--build")]
    assert len(build) == 1 and build[0].split()[-2:] == ["-j", jobs], build
