"""The Release build of one benchmark program in build/bench, shared by the python drivers."""

import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")


def build_program(target):
    """Configures build/bench (Release, benchmarks on, tests off), builds `target` with
    BENCH_BUILD_JOBS jobs (3 by default) and returns the program's path."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DMARLIX_BUILD_BENCH=ON", "-DMARLIX_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("BENCH_BUILD_JOBS", "3"),
                    "--target", target], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "bench", target)
