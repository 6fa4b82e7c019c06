"""Builds the extension bpnet._core for `pip install .` and `pip wheel .`
(pyproject.toml holds the package's description): this project's own CMake
build, the Python module only, for the interpreter pip runs.

CMake and a C++17 compiler are needed, and pybind11's CMake package
(Debian: pybind11-dev). The build runs as many jobs as the CPUs this process
may use, as bpnet-sweep counts them (bpnet --cpus, where a bpnet is found:
the CPU set, less a control group's quota; else the CPU set);
CMAKE_BUILD_PARALLEL_LEVEL sets another number.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

SOURCE = pathlib.Path(__file__).resolve().parent


def build_jobs():
    """The build's jobs: CMAKE_BUILD_PARALLEL_LEVEL, else the CPUs this
    process may use (bpnet-sweep's count)."""
    given = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
    if given:
        return given
    sys.path.insert(0, str(SOURCE / "tools"))
    try:
        from bpnet_sweep.processes import Programs, usable_cpus
    finally:
        sys.path.pop(0)
    return str(usable_cpus(Programs({})))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBPNET_TESTS=OFF", "-DBPNET_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "bpnet_python", "-j",
                        build_jobs()], check=True)
        built = build / "python" / "bpnet" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class EggInfo(egg_info):
    """The package's metadata in its folder, made when first needed."""

    def finalize_options(self):
        if self.egg_base:
            os.makedirs(self.egg_base, exist_ok=True)
        super().finalize_options()


# The build's own files stay in build/ (the CMake build folder's usual
# place, which git ignores), none beside the sources.
setup(ext_modules=[Extension("bpnet._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "egg_info": EggInfo},
      options={"build": {"build_base": "build/setuptools"},
               "egg_info": {"egg_base": "build/setuptools"}})
