"""What the benchmark scripts that hold our figures beside a Python peer
share: their command line, running one of our Google Benchmark executables
for its figures, timing a peer by its best of several runs, and the table of
one document read and written by ours beside json and orjson.

The executables come from a build with the benches on:
    cmake -S . -B build/bench -G Ninja -DZORVANE_BUILD_BENCH=ON
    cmake --build build/bench --target <name>_bench
    python3 bench/<name>_bench.py --build build/bench
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import time


def bench_args(runs: int = 5) -> argparse.Namespace:
    """The command line every side-by-side script takes: `--build`, the build
    folder (ZORVANE_BUILD_DIR or build/bench by default), and `--runs`, how
    many times each Python peer is timed."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZORVANE_BUILD_DIR", "build/bench"))
    ap.add_argument("--runs", type=int, default=runs)
    return ap.parse_args()


def google_bench(exe: str, *args: str, repetitions: int = 1) -> dict[str, dict]:
    """Runs a benchmark executable (extra arguments first) and returns its
    benchmarks by name; with `repetitions`, each benchmark's fastest run (by
    CPU time), as the Python peers keep their best of several runs."""
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"{exe} is not built: build its target with ZORVANE_BUILD_BENCH=ON "
                         "(see bench/_json_peer.py)")
    extra = [f"--benchmark_repetitions={repetitions}"] if repetitions > 1 else []
    out = subprocess.run(
        [exe, *args, *extra, "--benchmark_format=json", "--benchmark_min_time=0.5"],
        check=True, capture_output=True, text=True).stdout
    best: dict[str, dict] = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        if name not in best or b["cpu_time"] < best[name]["cpu_time"]:
            best[name] = b
    return best


def dumped_bench(build: str, name: str) -> tuple[dict[str, dict], str]:
    """Runs bench/<name> of a build folder, letting it write its document
    (`--dump=path`); returns its benchmarks by name and that document."""
    with tempfile.TemporaryDirectory() as tmp:
        doc_path = os.path.join(tmp, "document.json")
        benches = google_bench(os.path.join(build, "bench", name), f"--dump={doc_path}")
        with open(doc_path, encoding="utf-8") as f:
            return benches, f.read()


def best_of(fn, runs: int, timer=time.perf_counter) -> float:
    """The shortest time of `runs` calls of fn, in seconds: wall time, or
    processor time with timer=time.process_time (as Google Benchmark's rates
    are, which on a shared machine says more about the code than the other
    jobs)."""
    best = float("inf")
    for _ in range(runs):
        t0 = timer()
        fn()
        best = min(best, timer() - t0)
    return best


# The rows of the side-by-side table of one document.
ROWS = ("read (indented text)", "write compact", "write indented")


def peer_rates(text: str, runs: int, timer=time.perf_counter) -> dict[str, dict[str, float]]:
    """MB/s of Python's json, and of orjson when installed, on one indented
    document: reading it into dicts, and writing that value back compact and
    indented (UTF-8 left as it is, as ours writes it); `timer` as best_of's."""
    size_mb = len(text.encode()) / 1e6
    value = json.loads(text)
    compact_mb = len(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()) / 1e6
    peers = {"json": {
        ROWS[0]: size_mb / best_of(lambda: json.loads(text), runs, timer),
        ROWS[1]: compact_mb / best_of(lambda: json.dumps(value, ensure_ascii=False, separators=(",", ":")), runs, timer),
        ROWS[2]: size_mb / best_of(lambda: json.dumps(value, ensure_ascii=False, indent=2), runs, timer),
    }}
    try:
        import orjson  # noqa: PLC0415
    except ImportError:
        return peers
    peers["orjson"] = {
        ROWS[0]: size_mb / best_of(lambda: orjson.loads(text), runs, timer),
        ROWS[1]: compact_mb / best_of(lambda: orjson.dumps(value), runs, timer),
        ROWS[2]: size_mb / best_of(lambda: orjson.dumps(value, option=orjson.OPT_INDENT_2), runs, timer),
    }
    return peers


def print_beside(ours: dict[str, float], peers: dict[str, dict[str, float]], unit: str = "MB/s",
                 label_width: int = 24, digits: int = 1, times: bool = False) -> None:
    """Our figure per row (the keys of `ours`, in order) beside each peer's,
    with the ratio, above 1 when ours is faster: ours / peer for rates, peer /
    ours with times=True (figures in a unit of time)."""
    width = max(12, len(unit) + 10)
    header = f"{'':{label_width}}{'zorvane ' + unit:>{width}}"
    for name in peers:
        header += f"{name + ' ' + unit:>{width}}{'ratio':>8}"
    print(header)
    for row, mine in ours.items():
        line = f"{row:{label_width}}{mine:{width}.{digits}f}"
        for figures in peers.values():
            peer = figures[row]
            line += f"{peer:{width}.{digits}f}{(peer / mine if times else mine / peer):8.2f}"
        print(line)
