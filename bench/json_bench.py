"""Side by side: the JSON record engine and Python's json (and orjson when
installed), on the same large project-like document.

The C++ figures come from json_bench (Google Benchmark, MB/s of document
text): reading typed records from text, from a parsed value, parsing to a
value, and writing compact and indented text. Python's json and orjson read
the same text into dicts (untyped, so less work than a typed read) and
write the same value back.

Build first (any build directory):
    cmake -S . -B build/bench -G Ninja -DZORVANE_BUILD_BENCH=ON
    cmake --build build/bench --target json_bench
Then:
    python3 bench/json_bench.py --build build/bench

Prints figures only; it never fails on them.
"""

import argparse
import json
import os

from _json_peer import ROWS, dumped_bench, peer_rates, print_beside


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZORVANE_BUILD_DIR", "build/bench"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    benches, text = dumped_bench(args.build, "json_bench")
    cpp = {name: b["bytes_per_second"] / 1e6 for name, b in benches.items()}
    compact_mb = len(json.dumps(json.loads(text), separators=(",", ":")).encode()) / 1e6
    ours = dict(zip(ROWS, (cpp["BM_ReadText"], cpp["BM_WriteCompact"], cpp["BM_WritePretty"])))
    print(f"document: {len(text.encode()) / 1e6:.1f} MB indented, {compact_mb:.1f} MB compact")
    print_beside(ours, peer_rates(text, args.runs))
    print(f"{'read via parsed value':24}{cpp['BM_ReadBuffered']:14.1f}")
    print(f"{'parse to value only':24}{cpp['BM_ParseValue']:14.1f}")
    print(f"{'write value compact':24}{cpp['BM_WriteValueCompact']:14.1f}")


if __name__ == "__main__":
    main()
