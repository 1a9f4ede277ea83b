#!/usr/bin/env python3
"""Live rollouts and scenario sweeps from Python, each beside its own peer
in one run.

1. The Python cost of stepping: a pybullet KUKA iiwa under a drive, stepped
   by `tick()` calls and by one `tick(n)` call (the engine's own tick with
   one crossing of the boundary), then a `command` + `tick` +
   `joint_positions` control step. The overhead per call is the difference
   from `tick(n)`'s per-tick time (target: at most 5 µs).
2. A sweep of 64 scenarios (`simulate_scenarios`) on every core beside the
   same sweep in a child process pinned to one core (`taskset -c 0`): the
   speed-up (target: at least 6x on 8 cores) and a digest of every
   timeline, which must be equal.

Prints figures and ratios; never fails on a figure.

Usage: python3 bench/live_rollout_bench.py [--scenarios 64]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pybullet_data

import zorvane as zv
from zorvane import seq

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
TICKS = 20000
SWEEP_DT = 0.0005


def live_cell() -> zv.Scene:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("table", [0.6, 0.6, 0.05], [0.6, 0.9, 0.3])
    scene.sequence("idle").step("wait", transition=seq.elapsed(1e4))
    return scene


def sweep_cell(n: int) -> zv.Scene:
    """A program of planned motions whose goal a scenario's start pose moves."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("pillar", [0.2, 0.2, 1.2], [0.55, 0.0, 0.6])
    c = scene.sequence("cycle")
    for k in range(12):
        c.step(f"r{k}", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.9 * (-1) ** k, "lbr_iiwa_joint_2": 0.3 * k / 12}, 0.8)],
               transition=seq.done())
    for i in range(n - 1):
        scene.add_scenario(f"s{i}", joints={"iiwa": [0.01 * i, 0.1, 0, -0.2, 0, 0.3, 0]})
    return scene


def fresh(scene: zv.Scene) -> zv.LiveRollout:
    live = scene.open_rollout("idle", max_duration=1e4)
    live.drive()
    return live


def per_tick(scene: zv.Scene, fn, ticks: int) -> float:
    """The best of three runs of `fn(live, ticks)`, each on a rollout opened
    and driven before the clock starts."""
    best = float("inf")
    for _ in range(3):
        live = fresh(scene)
        t0 = time.perf_counter()
        fn(live, ticks)
        best = min(best, (time.perf_counter() - t0) / ticks)
    return best


def digest(runs) -> str:
    h = hashlib.sha256()
    for name, timeline in runs.items():
        h.update(name.encode())
        h.update(repr((timeline.duration, timeline.step_spans, timeline.signals)).encode())
        for k in range(200):
            h.update(repr(timeline.sample(k * timeline.duration / 199)).encode())
    h.update(repr(sorted(runs.errors.items())).encode())
    return h.hexdigest()


def sweep(n: int) -> tuple[float, str]:
    scene = sweep_cell(n)
    t0 = time.perf_counter()
    runs = scene.simulate_scenarios(["cycle"], dt=SWEEP_DT)
    wall = time.perf_counter() - t0
    return wall, digest(runs)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenarios", type=int, default=64)
    parser.add_argument("--sweep-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sweep_only:
        wall, dig = sweep(args.scenarios)
        print(wall, dig)
        return

    scene = live_cell()
    q = [0.3, 0.2, 0.0, -0.4, 0.0, 0.3, 0.0]
    batch = per_tick(scene, lambda live, n: live.tick(n), TICKS)

    def calls(live, n):
        for _ in range(n):
            live.tick()

    def control(live, n):
        for _ in range(n):
            live.command(q)
            live.tick()
            live.joint_positions()

    single = per_tick(scene, calls, TICKS)
    step = per_tick(scene, control, TICKS)
    print(f"driven iiwa, {TICKS} ticks at dt 0.01")
    print(f"  tick(n), per tick (the engine)              {batch * 1e6:9.2f} µs")
    print(f"  tick() calls, per tick                       {single * 1e6:9.2f} µs"
          f"  (+{(single - batch) * 1e6:.2f} µs per call)")
    print(f"  command + tick + joint_positions, per step   {step * 1e6:9.2f} µs"
          f"  (+{(step - batch) * 1e6:.2f} µs over the tick)")

    wall, dig = sweep(args.scenarios)
    print(f"simulate_scenarios, {args.scenarios} scenarios of a twelve-ramp cycle at dt {SWEEP_DT}")
    print(f"  all cores ({os.cpu_count()})                        {wall:9.3f} s")
    taskset = shutil.which("taskset")
    if not taskset:
        print("  taskset not found: the one-core peer is not run")
        return
    out = subprocess.run([taskset, "-c", "0", sys.executable, __file__, "--sweep-only", "--scenarios",
                          str(args.scenarios)], capture_output=True, text=True, check=True).stdout.split()
    one_wall, one_dig = float(out[0]), out[1]
    print(f"  one core (taskset -c 0)                      {one_wall:9.3f} s")
    print(f"  speed-up {one_wall / wall:.2f}x; timelines {'identical' if one_dig == dig else 'DIFFER'}")


if __name__ == "__main__":
    main()
