"""Side by side: the program records and Python's json (and orjson when
installed), on the same large set of branching sequences.

The C++ figures come from sequence_bench (Google Benchmark): reading typed
sequence records from indented text and from a parsed value, writing them
compact and indented (MB/s of document text), and converting records to
the sequence model and back (sequences per second). Python's json and
orjson read the same text into dicts (untyped, so less work than a typed
read) and write the same value back.

Runs the `sequence_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json

from _json_peer import ROWS, bench_args, dumped_bench, peer_rates, print_beside


def main():
    args = bench_args(runs=5)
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
