"""What the benchmark scripts that hold our JSON against Python's json share:
running one of our Google Benchmark executables for its figures, and timing
a Python peer by its best of several runs."""

from __future__ import annotations

import json
import subprocess
import time


def google_bench(exe: str, *args: str) -> dict[str, dict]:
    """Runs a benchmark executable (extra arguments first) and returns its
    benchmarks by name."""
    out = subprocess.run(
        [exe, *args, "--benchmark_format=json", "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def best_of(fn, runs: int) -> float:
    """The shortest wall time of `runs` calls of fn, in seconds."""
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
