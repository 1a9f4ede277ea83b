"""Side by side: studio messages written and read by the core, and Python's
json (and orjson when installed) on the same texts.

The C++ figures come from studio_bench (Google Benchmark, messages per
second): `state` of a two-robot cell built from the scene and written
(collision pairs, link poses and clearance included), the same message
written alone, and a mix of client frames read by the envelope reader into
typed messages. Python's json (and orjson when installed) write the same
state value and read the same frames into dicts (untyped, so less work than
a typed read), timed in processor time as Google Benchmark's rates are.

Runs the `studio_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import json
import os
import tempfile
import time

from _json_peer import bench_args, best_of, google_bench, print_beside


def main():
    args = bench_args(runs=5)
    exe = os.path.join(args.build, "bench", "studio_bench")

    with tempfile.TemporaryDirectory() as tmp:
        benches = google_bench(exe, f"--dump={tmp}", repetitions=args.runs)
        with open(os.path.join(tmp, "state.json"), encoding="utf-8") as f:
            state = f.read()
        with open(os.path.join(tmp, "frames.txt"), encoding="utf-8") as f:
            frames = f.read().splitlines()
    cpp = {name: b["items_per_second"] for name, b in benches.items()}
    value = json.loads(state)
    reps = 2000

    peers = {"json": (lambda v: json.dumps(v, separators=(",", ":")), json.loads)}
    try:
        import orjson  # noqa: PLC0415
        peers["orjson"] = (orjson.dumps, orjson.loads)
    except ImportError:
        pass
    rates = {}
    for name, (dumps, loads) in peers.items():
        def write_state(dumps=dumps):
            for _ in range(reps):
                dumps(value)

        def read_frames(loads=loads):
            for _ in range(reps):
                for f in frames:
                    loads(f)

        rates[name] = {
            "write state": reps / best_of(write_state, args.runs, time.process_time),
            "read client frames": reps * len(frames) / best_of(read_frames, args.runs, time.process_time),
        }
    ours = {"write state": cpp["BM_StateWrite"], "read client frames": cpp["BM_ClientEnvelope"]}
    print(f"state message: {len(state)} bytes; {len(frames)} client frames")
    print_beside(ours, rates, unit="msg/s", label_width=22, digits=0)
    print(f"{'build + write state':22}{cpp['BM_StateMessage']:15.0f}")


if __name__ == "__main__":
    main()
