"""Side by side: the JSON record engine and Python's json (and orjson when
installed), on the same large project-like document.

The C++ figures come from json_bench (Google Benchmark, MB/s of document
text in processor time, the fastest of several repetitions): reading typed records from text,
from a parsed value, parsing to a value, and writing compact and indented
text; and reading the same document with every union's tag after its
fields. Python's json and orjson read the same texts into dicts (untyped, so
less work than a typed read) and write the same value back, timed in
processor time too (the machine is shared).

Runs the `json_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json
import os
import tempfile
import time

from _json_peer import ROWS, bench_args, best_of, google_bench, peer_rates, print_beside


def main():
    args = bench_args(runs=5)
    with tempfile.TemporaryDirectory() as tmp:
        doc, tag_last_doc = os.path.join(tmp, "document.json"), os.path.join(tmp, "tag_last.json")
        benches = google_bench(os.path.join(args.build, "bench", "json_bench"), f"--dump={doc}",
                               f"--dump-tag-last={tag_last_doc}", repetitions=args.runs)
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        with open(tag_last_doc, encoding="utf-8") as f:
            tag_last = f.read()
    cpp = {name: b["bytes_per_second"] / 1e6 for name, b in benches.items()}
    compact_mb = len(json.dumps(json.loads(text), separators=(",", ":")).encode()) / 1e6
    ours = dict(zip(ROWS, (cpp["BM_ReadText"], cpp["BM_WriteCompact"], cpp["BM_WritePretty"])))
    print(f"document: {len(text.encode()) / 1e6:.1f} MB indented, {compact_mb:.1f} MB compact")
    print_beside(ours, peer_rates(text, args.runs, time.process_time))

    # The tag-last form, read only.
    size_mb = len(tag_last.encode()) / 1e6
    line = f"{'read (tags last)':24}{cpp['BM_ReadTagLast']:14.1f}"
    loaders = {"json": json.loads}
    try:
        import orjson  # noqa: PLC0415
        loaders["orjson"] = orjson.loads
    except ImportError:
        pass
    for loads in loaders.values():
        rate = size_mb / best_of(lambda loads=loads: loads(tag_last), args.runs, time.process_time)
        line += f"{rate:14.1f}{cpp['BM_ReadTagLast'] / rate:8.2f}"
    print(line)
    print(f"{'read via parsed value':24}{cpp['BM_ReadBuffered']:14.1f}")
    print(f"{'parse to value only':24}{cpp['BM_ParseValue']:14.1f}")
    print(f"{'write value compact':24}{cpp['BM_WriteValueCompact']:14.1f}")
    print(f"{'write compact, reused':24}{cpp['BM_WriteCompactReused']:14.1f}")


if __name__ == "__main__":
    main()
