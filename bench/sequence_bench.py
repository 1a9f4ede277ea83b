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
import tempfile

from _json_peer import best_of, google_bench


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("ZORVANE_BUILD_DIR", "build/bench"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "sequence_bench")

    with tempfile.TemporaryDirectory() as tmp:
        doc_path = os.path.join(tmp, "sequences.json")
        benches = google_bench(exe, f"--dump={doc_path}")
        with open(doc_path, encoding="utf-8") as f:
            text = f.read()
    cpp = {name: b.get("bytes_per_second", 0) / 1e6 for name, b in benches.items()}
    size_mb = len(text.encode()) / 1e6
    value = json.loads(text)
    compact = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    compact_mb = len(compact.encode()) / 1e6

    py = {
        "read (indented text)": size_mb / best_of(lambda: json.loads(text), args.runs),
        "write compact": compact_mb / best_of(
            lambda: json.dumps(value, ensure_ascii=False, separators=(",", ":")), args.runs),
        "write indented": size_mb / best_of(lambda: json.dumps(value, ensure_ascii=False, indent=2), args.runs),
    }
    try:
        import orjson
        orj = {
            "read (indented text)": size_mb / best_of(lambda: orjson.loads(text), args.runs),
            "write compact": compact_mb / best_of(lambda: orjson.dumps(value), args.runs),
            "write indented": size_mb / best_of(lambda: orjson.dumps(value, option=orjson.OPT_INDENT_2), args.runs),
        }
    except ImportError:
        orj = None

    ours = {
        "read (indented text)": cpp["BM_ReadText"],
        "write compact": cpp["BM_WriteCompact"],
        "write indented": cpp["BM_WritePretty"],
    }
    print(f"{len(value)} sequences: {size_mb:.1f} MB indented, {compact_mb:.1f} MB compact")
    header = f"{'':24}{'zorvane MB/s':>14}{'json MB/s':>12}{'ratio':>8}"
    if orj:
        header += f"{'orjson MB/s':>14}{'ratio':>8}"
    print(header)
    for key in ours:
        line = f"{key:24}{ours[key]:14.1f}{py[key]:12.1f}{ours[key] / py[key]:8.2f}"
        if orj:
            line += f"{orj[key]:14.1f}{ours[key] / orj[key]:8.2f}"
        print(line)
    print(f"{'read via parsed value':24}{cpp['BM_ReadBuffered']:14.1f}")
    for name, label in (("BM_ToModel", "records to model"), ("BM_FromModel", "model to records")):
        rate = benches[name]["items_per_second"]
        print(f"{label:24}{rate:14.0f} sequences/s")


if __name__ == "__main__":
    main()
