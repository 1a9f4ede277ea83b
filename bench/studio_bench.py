"""Side by side: studio messages written and read by the core, and Python's
json (and orjson when installed) on the same texts.

The C++ figures come from studio_bench (Google Benchmark, messages per
second): `state` of a two-robot cell built from the scene and written
(collision pairs, link poses and clearance included), the same message
written alone, and a mix of client frames read by the envelope reader into
typed messages. Python's json writes the same state value and reads the
same frames into dicts (untyped, so less work than a typed read).

Runs the `studio_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json
import os
import tempfile

from _json_peer import bench_args, best_of, google_bench


def main():
    args = bench_args(runs=5)
    exe = os.path.join(args.build, "bench", "studio_bench")

    with tempfile.TemporaryDirectory() as tmp:
        benches = google_bench(exe, f"--dump={tmp}")
        with open(os.path.join(tmp, "state.json"), encoding="utf-8") as f:
            state = f.read()
        with open(os.path.join(tmp, "frames.txt"), encoding="utf-8") as f:
            frames = f.read().splitlines()
    cpp = {name: b["items_per_second"] for name, b in benches.items()}
    value = json.loads(state)
    reps = 2000

    def write_state():
        for _ in range(reps):
            json.dumps(value, separators=(",", ":"))

    def read_frames():
        for _ in range(reps):
            for f in frames:
                json.loads(f)

    py = {
        "write state": reps / best_of(write_state, args.runs),
        "read client frames": reps * len(frames) / best_of(read_frames, args.runs),
    }
    ours = {"write state": cpp["BM_StateWrite"], "read client frames": cpp["BM_ClientEnvelope"]}
    print(f"state message: {len(state)} bytes; {len(frames)} client frames")
    print(f"{'':22}{'zorvane msg/s':>15}{'json msg/s':>13}{'ratio':>8}")
    for key in ours:
        print(f"{key:22}{ours[key]:15.0f}{py[key]:13.0f}{ours[key] / py[key]:8.2f}")
    print(f"{'build + write state':22}{cpp['BM_StateMessage']:15.0f}")


if __name__ == "__main__":
    main()
