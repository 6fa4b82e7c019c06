#!/usr/bin/env python3
"""The Python package as pip builds it, offline, with the system's pybind11
and numpy: in a fresh venv made with --system-site-packages,
`pip install --no-build-isolation .` installs a module that imports and
trains, `pip wheel --no-build-isolation .` makes a wheel that installs in
another venv, and the Python examples run from outside the source tree with
the installed module.

    pip_test.py PYTHON SOURCE_DIR

The sources are copied first (without build folders and git's files), so the
build leaves nothing in SOURCE_DIR.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

python, source = sys.argv[1], pathlib.Path(sys.argv[2]).resolve()
failures = []


def run(args, cwd, what):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-4000:])
        print(f"FAIL: {what}: status {done.returncode}")
        sys.exit(1)
    return done.stdout


with tempfile.TemporaryDirectory() as scratch:
    scratch = pathlib.Path(scratch)
    src = scratch / "src"
    shutil.copytree(source, src, ignore=lambda d, names: [
        n for n in names if n.startswith("build") and pathlib.Path(d) == source or n == ".git"])
    outside = scratch / "elsewhere"
    outside.mkdir()
    pip_flags = ["--no-build-isolation", "--no-index", "--no-cache-dir", "--disable-pip-version-check"]

    venv = scratch / "venv"
    run([python, "-m", "venv", "--system-site-packages", venv], outside, "python3 -m venv")
    run([venv / "bin" / "pip", "install", *pip_flags, src], outside, "pip install .")
    where = run([venv / "bin" / "python", "-c",
                 "import bpnet, importlib.metadata as m; "
                 "print(bpnet.__file__); print(bpnet.__version__, m.version('bpnet'), "
                 "m.metadata('bpnet')['License'])"], outside, "import bpnet")
    file, versions = where.split("\n")[:2]
    if not file.startswith(str(venv)):
        failures.append(f"bpnet imported from {file}, not from the venv")
    version, meta_version, licence = versions.split()
    if version != meta_version or licence != "MIT":
        failures.append(f"module {version}, package {meta_version} under licence {licence}")
    for example in sorted((src / "examples" / "python").glob("*.py")):
        out = run([venv / "bin" / "python", example, "--no-plot"], outside, example.name)
        print(f"{example.name}: {out.strip().splitlines()[-1]}")

    wheels = scratch / "wheels"
    run([venv / "bin" / "pip", "wheel", *pip_flags, "--no-deps", "-w", wheels, src], outside,
        "pip wheel .")
    wheel, = wheels.glob("bpnet-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    # Every file of the package's source folder, and the extension.
    for wanted in sorted(f"bpnet/{p.name}" for p in (source / "python" / "bpnet").iterdir()
                         if p.is_file()):
        if wanted not in names:
            failures.append(f"{wheel.name} lacks {wanted}")
    if not any(n.startswith("bpnet/_core") for n in names):
        failures.append(f"{wheel.name} lacks the extension")
    other = scratch / "venv2"
    run([python, "-m", "venv", "--system-site-packages", other], outside, "python3 -m venv")
    run([other / "bin" / "pip", "install", *pip_flags, wheel], outside, "pip install the wheel")
    out = run([other / "bin" / "python", "-c",
               "import bpnet; net = bpnet.Network(2, 2, 1, weights=[0.5, -0.4, 0.3, 0.45, 0.6, "
               "-0.2, 0.7, -0.6, 0.1]); print(net.train([[0, 0], [0, 1], [1, 0], [1, 1]], "
               "[0, 1, 1, 0], iterations=1000, rate=0.5, momentum=0.9).iteration)"],
              outside, "the wheel's module")
    if out.strip() != "400":
        failures.append(f"the wheel's module trained xor to {out.strip()!r}, not 400")
    print(f"{wheel.name}: {len(names)} files")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
