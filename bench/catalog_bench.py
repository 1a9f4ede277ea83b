"""Side by side: the catalog records and orjson (and Python's json) on the
same synthetic set of about 2 MB of sources, orders, kits and compatibility
sections. Ours reads into checked records (from text, and through a parsed
value) and writes compact and indented text; the peers read the same bytes
into dicts (untyped and unchecked, so less work) and write that value back.
Also prints KitSpec::validate at 10,000 and 100,000 attachments, whose ratio
should stay near 10 (linear).

Runs the `catalog_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import time

from _json_peer import ROWS, bench_args, dumped_bench, peer_rates, print_beside


def main():
    args = bench_args(runs=5)
    benches, text = dumped_bench(args.build, "catalog_bench")
    cpp = {name: b.get("bytes_per_second", 0) / 1e6 for name, b in benches.items()}
    ours = dict(zip(ROWS, (cpp["BM_ReadText"], cpp["BM_WriteCompact"], cpp["BM_WritePretty"])))
    print(f"set: {len(text.encode()) / 1e6:.1f} MB indented")
    print_beside(ours, peer_rates(text, args.runs, time.process_time))
    print(f"{'read via parsed value':24}{cpp['BM_ReadTree']:14.1f}")
    small = benches["BM_KitValidate/10000"]["cpu_time"]
    large = benches["BM_KitValidate/100000"]["cpu_time"]
    print(f"kit validation: {small:.2f} ms at 10,000, {large:.2f} ms at 100,000 ({large / small:.1f}x)")


if __name__ == "__main__":
    main()
