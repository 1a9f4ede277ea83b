"""Side by side: the mounting records and orjson (and Python's json) on the
same synthetic mounting section of about 2 MB (100 mating faces of 40 holes
with locators, fasteners and clearance boxes). Ours reads into records
(from text, and through a parsed value) and writes compact and indented
text; the peers read the same bytes into dicts (untyped and unchecked, so
less work) and write that value back. Also prints MountingSpec::validate at
1x, 10x and 100x that section, whose step ratios should stay near 10
(linear).

Runs the `mounting_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import time

from _json_peer import ROWS, bench_args, dumped_bench, peer_rates, print_beside


def main():
    args = bench_args(runs=5)
    benches, text = dumped_bench(args.build, "mounting_bench")
    cpp = {name: b.get("bytes_per_second", 0) / 1e6 for name, b in benches.items()}
    ours = dict(zip(ROWS, (cpp["BM_ReadText"], cpp["BM_WriteCompact"], cpp["BM_WritePretty"])))
    print(f"section: {len(text.encode()) / 1e6:.1f} MB indented")
    print_beside(ours, peer_rates(text, args.runs, time.process_time))
    print(f"{'read via parsed value':24}{cpp['BM_ReadTree']:14.1f}")
    t = [benches[f"BM_Validate/{n}"]["cpu_time"] for n in (1, 10, 100)]
    print(f"validation: {t[0]:.2f} ms at 1x, {t[1]:.2f} ms at 10x ({t[1] / t[0]:.1f}x), "
          f"{t[2]:.2f} ms at 100x ({t[2] / t[1]:.1f}x)")


if __name__ == "__main__":
    main()
