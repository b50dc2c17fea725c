#!/usr/bin/python3
"""Per-call cost of cam.profile(out=buf) from Python beside the same call
from C (bench_profile_call, Google Benchmark), at 64 and 2048 points.

A Python call cannot be timed by Google Benchmark, so this script times it
with timeit (best of several repetitions) and runs the C benchmark for the
other column:
    PYTHONPATH=build/python /usr/bin/python3 bench/python/profile_overhead.py build/bin/bench_profile_call
The aim is at most 1 microsecond added per call.
"""

import json
import subprocess
import sys
import timeit

import numpy as np

import vm3dkit


def parameters(columns: int) -> str:  # keep in step with bench_profile_call.cpp
    return (f"sim:CameraName=RX73 bench;Window.W={columns};Window.H=64;PeakDetector.Mode=1;"
            "PeakDetector.NrOfPeaks=1;AcquisitionFrameRate=5000")


def python_ns(columns: int, current: bool) -> float:
    with vm3dkit.Camera(parameters(columns)) as cam:
        buf = np.zeros(cam.profile_length, np.float32)
        cam.grab()
        cam.wait(2000)
        cam.profile(out=buf)
        call = lambda: cam.profile(current=current, out=buf)  # noqa: E731
        number = 20000
        best = min(timeit.repeat(call, number=number, repeat=7))
        cam.freeze()
    return best / number * 1e9


def c_ns(binary: str) -> dict:
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        # "BM_GetProfile/columns:64/current:0_median"
        parts = dict(p.split(":") for p in run["run_name"].split("/")[1:])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[run["time_unit"]]
        figures[(int(parts["columns"]), bool(int(parts["current"])))] = run["cpu_time"] * scale
    return figures


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    c = c_ns(sys.argv[1])
    print(f"{'points':>6} {'current':>7} {'C ns':>9} {'Python ns':>10} {'added ns':>9}")
    for columns in (64, 2048):
        for current in (False, True):
            py = python_ns(columns, current)
            base = c[(columns, current)]
            print(f"{columns:>6} {str(current):>7} {base:>9.0f} {py:>10.0f} {py - base:>9.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
