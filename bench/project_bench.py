"""Side by side: saving and loading a project of two robots, 1,000
obstacles and 20 programs, beside Python's json (and orjson when installed)
writing and reading the same text.

The C++ figures come from project_bench (Google Benchmark): save is the
scene converted and written as checked indented text; load is the text
read, the robots rebuilt and the document applied to a fresh scene, and
each of those three parts alone. The Python rows time the same document
through the module (`Scene.load_project` of the file, `save_project` of the
loaded scene), and json and orjson writing it indented and reading it into
dicts, which is less work than our typed reads and rebuild.

Runs the `project_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json
import os
import tempfile

from _json_peer import bench_args, best_of, dumped_bench, print_beside


def main():
    args = bench_args(runs=5)
    benches, text = dumped_bench(args.build, "project_bench")
    ms = {name: b["real_time"] for name, b in benches.items()}  # reported in ms
    value = json.loads(text)
    print(f"document: {len(value['obstacles'])} obstacles, {len(value['sequences'])} programs, "
          f"{len(text.encode()) / 1e6:.2f} MB")

    peers = {"json": (lambda: json.dumps(value, ensure_ascii=False, indent=2), lambda: json.loads(text))}
    try:
        import orjson  # noqa: PLC0415
        peers["orjson"] = (lambda: orjson.dumps(value, option=orjson.OPT_INDENT_2), lambda: orjson.loads(text))
    except ImportError:
        pass

    rows = {"save": ms["BM_Save"], "load": ms["BM_Load"]}
    try:
        import zorvane as zv  # noqa: PLC0415
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cell.zorvane")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            scene = zv.Scene.load_project(path)
            out = os.path.join(tmp, "again.zorvane")
            rows["save_project (Python)"] = 1e3 * best_of(lambda: scene.save_project(out), args.runs)
            rows["load_project (Python)"] = 1e3 * best_of(lambda: zv.Scene.load_project(path), args.runs)
    except ImportError:
        pass

    peer_ms = {name: {row: 1e3 * best_of(read if row.startswith("load") else write, args.runs) for row in rows}
               for name, (write, read) in peers.items()}
    print_beside(rows, peer_ms, unit="ms", digits=2, times=True)
    for name, label in (("BM_LoadParse", "  read the text"), ("BM_LoadRebuild", "  rebuild the robots"),
                        ("BM_LoadApply", "  apply to the scene")):
        print(f"{label:24}{ms[name]:12.3f}")


if __name__ == "__main__":
    main()
