"""Side by side: the program records and Python's json (and orjson when
installed), on the same large set of branching sequences.

The C++ figures come from sequence_bench (Google Benchmark): reading typed
sequence records from indented text and from a parsed value, writing them
compact and indented (MB/s of document text), and converting records to
the sequence model and back (sequences per second). Python's json and
orjson read the same text into dicts (untyped, so less work than a typed
read) and write the same value back.

Build first (any build directory):
    cmake -S . -B build/bench -G Ninja -DZORVANE_BUILD_BENCH=ON
    cmake --build build/bench --target sequence_bench
Then:
    python3 bench/sequence_bench.py --build build/bench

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
    benches, text = dumped_bench(args.build, "sequence_bench")
    cpp = {name: b.get("bytes_per_second", 0) / 1e6 for name, b in benches.items()}
    value = json.loads(text)
    compact_mb = len(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()) / 1e6
    ours = dict(zip(ROWS, (cpp["BM_ReadText"], cpp["BM_WriteCompact"], cpp["BM_WritePretty"])))
    print(f"{len(value)} sequences: {len(text.encode()) / 1e6:.1f} MB indented, {compact_mb:.1f} MB compact")
    print_beside(ours, peer_rates(text, args.runs))
    print(f"{'read via parsed value':24}{cpp['BM_ReadBuffered']:14.1f}")
    for name, label in (("BM_ToModel", "records to model"), ("BM_FromModel", "model to records")):
        rate = benches[name]["items_per_second"]
        print(f"{label:24}{rate:14.0f} sequences/s")


if __name__ == "__main__":
    main()
