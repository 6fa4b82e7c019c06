"""Builds the extension bpnet._core for `pip install .` and `pip wheel .`
(pyproject.toml holds the package's description): this project's own CMake
build, the Python module only, for the interpreter pip runs.

CMake and a C++17 compiler are needed, and pybind11's CMake package
(Debian: pybind11-dev); CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBPNET_TESTS=OFF", "-DBPNET_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "bpnet_python", "-j", jobs],
                       check=True)
        built = build / "python" / "bpnet" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# The build's own files stay in build/ (the CMake build folder's usual
# place, which git ignores), none beside the sources.
os.makedirs(SOURCE / "build" / "setuptools", exist_ok=True)
setup(ext_modules=[Extension("bpnet._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build/setuptools"},
               "egg_info": {"egg_base": "build/setuptools"}})
