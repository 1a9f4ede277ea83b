"""Side by side: the JSON record engine and Python's json (and orjson when
installed), on the same large project-like document.

The C++ figures come from json_bench (Google Benchmark, MB/s of document
text): reading typed records from text, from a parsed value, parsing to a
value, and writing compact and indented text. Python's json and orjson read
the same text into dicts (untyped, so less work than a typed read) and
write the same value back.

Runs the `json_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json

from _json_peer import ROWS, bench_args, dumped_bench, peer_rates, print_beside


def main():
    args = bench_args(runs=5)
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
