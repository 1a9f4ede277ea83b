"""The studio's bake stream on the two-arm cell (pybullet's iiwa and xArm,
a feeder and a checker hand-shaking over a signal, a falling crate) with
physics, driven over a real WebSocket as a browser drives it:

- simulated seconds per wall second while the cycle streams (target
  10x real time), as the first world of a fresh process (which builds the
  arms' hulls) and again, beside the same cell baked from Python in one go
  under the studio's physics (the whole cell: `zv.Physics(world=True)`),
  first in a fresh process of its own and again;
- the live cadence (chunks per second, target about 30, and the spread
  of the gaps between them);
- stop latency: `stop_bake` sent to the `done` chunk received (target one
  chunk plus 50 ms).

Run it on one core (`taskset -c N`); the Python bakes' process inherits
the core. Prints figures only and never fails on them.
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

import pybullet_data
import zorvane as zv
from _timing import studio_socket
from zorvane import seq

DATA = pathlib.Path(pybullet_data.getDataPath())


def cell():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "kuka_iiwa" / "model.urdf"), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(DATA / "xarm" / "xarm6_robot.urdf"), name="xarm", base_position=[1.2, 0, 0])
    scene.add_box("floor", [4.0, 4.0, 0.1], [0.6, 0.0, -0.05])
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.6, 0.9, 0.6])
    scene.set_physics("crate", dynamic=True, mass=1.0)
    scene.define_signal("go")
    feeder = scene.sequence("feeder")
    feeder.step("arm", actions=[seq.set_signal("go", True)], transition=seq.elapsed(0.2))
    feeder.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.6, "lbr_iiwa_joint_2": 0.3}, 1.5, robot="iiwa")],
                transition=seq.done())
    checker = scene.sequence("checker")
    checker.step("wait", transition=seq.rising("go"))
    checker.step("look", actions=[seq.ramp({"joint1": -0.5}, 2.0, robot="xarm")], transition=seq.done())
    return scene


def python_bakes():
    scene = cell()
    for when in ("first in its process", "again"):
        t0 = time.perf_counter()
        baked = scene.simulate_sequences(["feeder", "checker"], physics=zv.Physics(world=True))
        whole = time.perf_counter() - t0
        print(f"Python bake, {when}: {baked.duration:.2f} s simulated in {whole * 1e3:.0f} ms "
              f"({baked.duration / whole:.1f}x real time)")


def stream_cycle(ws, when):
    start = time.perf_counter()
    ws.send(json.dumps({"type": "start_bake", "names": ["feeder", "checker"], "physics": True}))
    while True:
        m = json.loads(ws.recv(timeout=60))
        if m["type"] == "bake_chunk" and "live_from" in m:
            cycle = time.perf_counter() - start
            print(f"stream, cycle, {when}: {m['live_from']:.2f} s simulated in {cycle * 1e3:.0f} ms "
                  f"({m['live_from'] / cycle:.1f}x real time, target 10x)")
            return


def stop(ws):
    sent = time.perf_counter()
    ws.send(json.dumps({"type": "stop_bake"}))
    while True:
        m = json.loads(ws.recv(timeout=5))
        if m["type"] == "bake_chunk" and m["done"]:
            return time.perf_counter() - sent


def main():
    if "--python-bakes" in sys.argv:
        python_bakes()
        return
    # The Python bakes run in a fresh process of their own, so that this
    # one's first world is its stream's.
    subprocess.run([sys.executable, __file__, "--python-bakes"], check=True)

    with studio_socket(cell()) as ws:
        stream_cycle(ws, "first world of the process")
        arrivals = []
        until = time.perf_counter() + 3.0
        while time.perf_counter() < until:
            m = json.loads(ws.recv(timeout=5))
            if m["type"] == "bake_chunk":
                arrivals.append(time.perf_counter())
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        print(f"live: {len(arrivals) / 3.0:.1f} chunks/s (target ~30), gap p50 {statistics.median(gaps) * 1e3:.1f} ms, "
              f"stdev {statistics.pstdev(gaps) * 1e3:.1f} ms, max {max(gaps) * 1e3:.1f} ms")
        print(f"stop latency: {stop(ws) * 1e3:.1f} ms (target one chunk + 50 ms)")
        stream_cycle(ws, "again")
        stop(ws)


if __name__ == "__main__":
    main()
