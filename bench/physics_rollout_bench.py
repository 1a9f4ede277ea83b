#!/usr/bin/env python3
"""A physics bake of 200 falling cubes: zorvane's rollout tick beside pybullet
(DIRECT mode) stepping the same world in the same run.

Runs bench/physics_rollout_bench (Google Benchmark, built with
ZORVANE_BUILD_BENCH=ON) for our figures: rollout ticks per second (dt 0.01 s,
four engine substeps each, tracks and contact spans recorded), the share of
that time spent in the engine's own steps, and simulated seconds per wall
second. Then pybullet steps the same scene: a static ground plane, 200 cubes
of 0.1 m and 1 kg on the same grid of heights, friction 0.5, time step
0.0025 s, four steps and one pose and contact read of every cube per tick.
Prints ticks per second and the ratio (ours / peer; above 1 means zorvane is
faster). Never fails on a figure.

Usage: python3 bench/physics_rollout_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import math
import time

from _json_peer import google_bench
from _pin_peer import require_bench

N, DURATION, DT, SUBSTEPS = 200, 2.0, 0.01, 4


def grid(n: int, spacing: float = 0.12):
    side = math.ceil(math.sqrt(n))
    for i in range(n):
        yield (i % side - side // 2) * spacing, (i // side - side // 2) * spacing, 0.3 + 0.01 * (i % 7)


def pybullet_ticks() -> float:
    import pybullet as p

    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(DT / SUBSTEPS, physicsClientId=cid)
        p.setPhysicsEngineParameter(numSolverIterations=10, physicsClientId=cid)
        plane = p.createCollisionShape(p.GEOM_PLANE, physicsClientId=cid)
        p.createMultiBody(0, plane, physicsClientId=cid)
        cube = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05] * 3, physicsClientId=cid)
        bodies = []
        for x, y, z in grid(N):
            b = p.createMultiBody(1.0, cube, basePosition=[x, y, z], physicsClientId=cid)
            p.changeDynamics(b, -1, lateralFriction=0.5, restitution=0.0, linearDamping=0.0, angularDamping=0.05,
                             physicsClientId=cid)
            bodies.append(b)
        ticks = round(DURATION / DT)
        start = time.perf_counter()
        for _ in range(ticks):
            for _ in range(SUBSTEPS):
                p.stepSimulation(physicsClientId=cid)
            for b in bodies:
                p.getBasePositionAndOrientation(b, physicsClientId=cid)
            p.getContactPoints(physicsClientId=cid)
        return ticks / (time.perf_counter() - start)
    finally:
        p.disconnect(cid)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    fig = next(iter(google_bench(str(require_bench("physics_rollout_bench", args.build_dir))).values()))
    rate = fig["ticks_per_s"]
    print(f"bake {N} falling cubes for {DURATION} s at dt {DT} s, {SUBSTEPS} engine steps per tick")
    print(f"  zorvane rollout (tarvex over Bullet)   {rate:8.1f} ticks/s   engine share {fig['engine_share']:.0%}"
          f"   {fig['realtime_x']:.1f}x real time")
    peer = pybullet_ticks()
    print(f"  pybullet, same steps and reads          {peer:8.1f} ticks/s   ratio {rate / peer:5.2f}")


if __name__ == "__main__":
    main()
