"""Side by side: the IO map on a synthetic cell (200 devices, 50 programs of
200 steps, 500 signals, 20 nodes x 64 channels, 2,000 bindings) and Python.

From io_bench (Google Benchmark): the derivation (median and p95 of the
CPU time over repetitions) beside its baseline, copying and dropping the
derivation's own result (the points, step lists, findings and map built
from ready values, which no derivation undercuts), the build of the studio's io message (the scene-lock hold per
IO edit), the IO list and topology renderers, and the stored map read and
written as JSON. Beside them: Python's json reading and writing the same
map text, Python's csv.writer writing the same 20-column rows, and
Scene.bind_input per call from Python with no studio listening.

Runs the `io_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import csv
import io
import json
import time

from _json_peer import bench_args, best_of, dumped_bench


def main():
    args = bench_args(runs=5)
    benches, text = dumped_bench(args.build, "io_bench")
    def stat(name, which):
        return benches[f"{name}/repeats:9_{which}"]["cpu_time"]

    derive, copy = stat("BM_Derive", "median"), stat("BM_DeriveResultCopy", "median")
    print(f"derive: median {derive:.2f} ms, p95 {stat('BM_Derive', 'p95'):.2f} ms CPU (target <= 10 ms); "
          f"its result copied: median {copy:.2f} ms (derive = {derive / copy:.1f}x the copy)")
    print(f"io message build: {benches['BM_IoMessage']['cpu_time']:.2f} ms (target <= 15 ms)")
    for name in ("RenderCsv", "RenderMarkdown", "RenderJson", "RenderMermaid", "RenderDot"):
        print(f"{name[6:].lower():10} render: {benches['BM_' + name]['cpu_time']:.2f} ms")

    mb = len(text.encode()) / 1e6
    ours_read = benches["BM_MapReadText"]["bytes_per_second"] / 1e6
    ours_write = benches["BM_MapWritePretty"]["bytes_per_second"] / 1e6
    value = json.loads(text)
    py_read = mb / best_of(lambda: json.loads(text), args.runs)
    py_write = mb / best_of(lambda: json.dumps(value, indent=2, ensure_ascii=False), args.runs)
    print(f"map {mb:.2f} MB: read {ours_read:.0f} MB/s vs json {py_read:.0f} MB/s ({ours_read / py_read:.1f}x); "
          f"write {ours_write:.0f} MB/s vs json {py_write:.0f} MB/s ({ours_write / py_write:.1f}x)")

    # The CSV peer: csv.writer on 20-column rows of the same shape.
    rows = [[f"cell{i}_{k}" if k % 3 else f"a,b {i}" for k in range(20)] for i in range(6000)]
    py_csv = best_of(lambda: csv.writer(io.StringIO(), lineterminator="\n").writerows(rows), args.runs) * 1e3
    ours_csv = benches["BM_RenderCsv"]["cpu_time"]
    print(f"csv: ours {ours_csv:.2f} ms for the cell's list, csv.writer {py_csv:.2f} ms for 6000 rows")

    try:
        import zorvane as zv
    except ImportError:
        return
    scene = zv.Scene()
    scene.add_io_node("P", channels=zv.io.di8())
    n = 20000
    t0 = time.perf_counter()
    for i in range(n):
        scene.bind_input("p", "P", "DI0")
    print(f"bind_input from Python: {(time.perf_counter() - t0) / n * 1e6:.2f} us per call (target <= 5 us)")

    # auto_assign_io from Python on a cell of the same programs, signals and
    # nodes (devices and sensors left out: Python declares them with geometry).
    from zorvane import seq
    cell = zv.Scene()
    for i in range(500):
        cell.define_signal(f"sig{i}")
    for n in range(20):
        channels = ([{"id": f"C{c}", "kind": "di"} for c in range(32)] +
                    [{"id": f"C{c}", "kind": "do"} for c in range(32, 64)])
        if n < 10:
            cell.add_io_node(f"N{n}", programs=[f"prog{p}" for p in range(n * 5, n * 5 + 5)], channels=channels)
        else:
            cell.add_io_node(f"N{n}", kind="remote_io", uplink=(f"N{n - 10}", "PROFINET"), channels=channels)
    for p in range(50):
        program = cell.sequence(f"prog{p}")
        for k in range(200):
            actions = [seq.set_signal(f"sig{(p * 10 + k) % 500}", True)] if k % 5 == 0 else []
            program.step(f"s{k}", actions=actions, transition=seq.signal(f"sig{(p * 7 + k) % 500}", True))
    t0 = time.perf_counter()
    report = cell.auto_assign_io()
    print(f"auto_assign_io from Python: {(time.perf_counter() - t0) * 1e3:.1f} ms "
          f"({len(cell.io_map().bindings)} bindings placed, {len(report)} findings after)")


if __name__ == "__main__":
    main()
