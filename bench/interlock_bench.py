"""Side by side: the interlock table of the IO bench's synthetic cell (200
devices, 50 programs of 200 steps, 500 signals, 20 nodes x 64 channels,
2,000 bindings) and Python writing the same rows; and the handshake spec
of a two-robot hand-shake cell per baked second.

From io_bench (Google Benchmark): the table built from the scene with its
three texts (the derivation included), and the CSV and JSON texts of a
built table. Beside them: Python's csv.writer and json.dumps(indent=2)
writing the same rows, read back from the table's own JSON.

Runs the `io_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import csv
import io
import json
import os
import pathlib
import tempfile
import time

from _json_peer import bench_args, best_of, google_bench


def csv_rows(doc):
    for r in doc["rows"]:
        inputs = "; ".join(i["name"] for i in r["inputs"])
        yield [r["program"], r["host"], r["step"], r["kind"], r["target"], r["output"], r["condition"],
               ", ".join(r["after"]), inputs]


def main():
    args = bench_args(runs=5)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "interlocks.json")
        benches = google_bench(os.path.join(args.build, "bench", "io_bench"), f"--dump-interlock={path}",
                               "--benchmark_filter=BM_Interlock")
        text = pathlib.Path(path).read_text(encoding="utf-8")
    doc = json.loads(text)
    table = benches["BM_InterlockTable"]
    print(f"interlock table, {len(doc['rows'])} rows, derivation and three texts: {table['cpu_time']:.2f} ms "
          "(target <= 20 ms)")
    print(f"markdown text: {benches['BM_InterlockMarkdown']['cpu_time']:.2f} ms")

    def peer():
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["program", "host", "step", "kind", "target", "output", "condition", "after", "inputs"])
        w.writerows(csv_rows(doc))
        json.dumps(doc, indent=2, ensure_ascii=False)

    py = best_of(peer, args.runs) * 1e3
    ours = benches["BM_InterlockCsvJson"]["cpu_time"]
    print(f"csv + json of the same rows: ours {ours:.2f} ms, csv.writer + json.dumps {py:.2f} ms "
          f"({py / ours:.1f}x; target >= 3x)")

    try:
        import pybullet_data
        import zorvane as zv
        from zorvane import seq
    except ImportError:
        return
    data = pathlib.Path(pybullet_data.getDataPath())
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(data / "kuka_iiwa" / "model.urdf"), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(data / "xarm" / "xarm6_robot.urdf"), name="xarm", base_position=[1.2, 0, 0])
    scene.define_signal("part_ready")
    scene.define_signal("xarm_clear")
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=zv.io.ur_standard(),
                      programs=["feed_side"])
    scene.add_io_node("rc_xarm", kind="robot_controller", robots=["xarm"], channels=zv.io.ur_standard(),
                      programs=["place_side"])
    feed = scene.sequence("feed_side")
    feed.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_2": 0.4}, 0.5, robot="iiwa")], transition=seq.done())
    feed.step("ready", actions=[seq.set_signal("part_ready", True)], transition=seq.signal("xarm_clear", True))
    feed.step("back", actions=[seq.set_signal("part_ready", False), seq.ramp({"lbr_iiwa_joint_2": 0.0}, 0.5,
                                                                            robot="iiwa")], transition=seq.done())
    place = scene.sequence("place_side")
    place.step("wait", transition=seq.signal("part_ready", True))
    place.step("swing", actions=[seq.ramp({"joint1": 0.6}, 0.6, robot="xarm")], transition=seq.done())
    place.step("clear", actions=[seq.set_signal("xarm_clear", True)], transition=seq.signal("part_ready", False))
    tl = scene.simulate_sequences(["feed_side", "place_side"])
    n = 200
    t0 = time.perf_counter()
    for _ in range(n):
        tl.handshake_spec()
    per_call = (time.perf_counter() - t0) / n
    print(f"handshake_spec of the two-robot cycle ({tl.duration:.2f} s baked): {per_call * 1e6:.0f} us per call, "
          f"{per_call / tl.duration * 1e6:.0f} us per baked second")


if __name__ == "__main__":
    main()
