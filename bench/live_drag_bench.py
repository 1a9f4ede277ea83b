#!/usr/bin/env python3
"""A live rollout under physics with a drag hand: zorvane's live tick beside
pybullet (DIRECT mode) dragging the same cube in the same run.

Runs bench/live_drag_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON)
for our figures: live ticks per second (dt 0.01 s, four engine substeps,
tracks and contacts recorded) of 100 resting cubes while the hand swings one
of them by its centre around a 0.3 m circle at 0.5 m height, the target
moved before every tick; and the same rollout with the hand idle. Then
pybullet does the same: a ground plane, the same grid of 1 kg cubes, the
same critically damped spring of 20 rad/s capped at 50 m/s² computed from
the held cube's pose and velocity once per tick and applied as an external
force in each of the four steps, and one pose read of every cube and one
contact read per tick. Prints ticks per second and the ratio (ours / peer;
above 1 means zorvane is faster). Never fails on a figure.

Usage: python3 bench/live_drag_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import math
import time

from _json_peer import google_bench
from _pin_peer import require_bench

N, DT, SUBSTEPS, WARM, TICKS, HELD = 100, 0.01, 4, 300, 200, 55


def circle(t: float) -> tuple[float, float, float]:
    a = math.pi * t
    return 0.3 * math.cos(a), 0.3 * math.sin(a), 0.5


def pybullet_ticks(dragging: bool) -> float:
    import pybullet as p

    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(DT / SUBSTEPS, physicsClientId=cid)
        p.setPhysicsEngineParameter(numSolverIterations=10, physicsClientId=cid)
        p.createMultiBody(0, p.createCollisionShape(p.GEOM_PLANE, physicsClientId=cid), physicsClientId=cid)
        cube = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05] * 3, physicsClientId=cid)
        bodies = []
        for i in range(N):
            x, y = (i % 10 - 5) * 0.12, (i // 10 - 5) * 0.12
            b = p.createMultiBody(1.0, cube, basePosition=[x, y, 0.05], physicsClientId=cid)
            p.changeDynamics(b, -1, lateralFriction=0.5, restitution=0.0, linearDamping=0.0, angularDamping=0.05,
                             physicsClientId=cid)
            bodies.append(b)
        held = bodies[HELD]

        def tick(k: int) -> None:
            force = None
            if dragging:
                pos, _ = p.getBasePositionAndOrientation(held, physicsClientId=cid)
                vel, _ = p.getBaseVelocity(held, physicsClientId=cid)
                goal = circle(k * DT)
                a = [400.0 * (g - x) - 40.0 * v for g, x, v in zip(goal, pos, vel)]
                n = math.sqrt(sum(c * c for c in a))
                if n > 50.0:
                    a = [c * 50.0 / n for c in a]
                force = a  # × 1 kg
            for _ in range(SUBSTEPS):
                if force is not None:
                    pos, _ = p.getBasePositionAndOrientation(held, physicsClientId=cid)
                    p.applyExternalForce(held, -1, force, pos, p.WORLD_FRAME, physicsClientId=cid)
                p.stepSimulation(physicsClientId=cid)
            for b in bodies:
                p.getBasePositionAndOrientation(b, physicsClientId=cid)
            p.getContactPoints(physicsClientId=cid)

        for k in range(WARM):
            tick(k)
        start = time.perf_counter()
        for k in range(WARM, WARM + TICKS):
            tick(k)
        return TICKS / (time.perf_counter() - start)
    finally:
        p.disconnect(cid)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    figs = google_bench(str(require_bench("live_drag_bench", args.build_dir)))
    print(f"live rollout: {N} resting cubes, dt {DT} s, {SUBSTEPS} engine steps per tick, {TICKS} ticks")
    for name, dragging, label in (("live_drag", True, "one cube dragged round a circle"),
                                  ("live_idle_hand", False, "the hand idle")):
        fig = figs[f"{name}/iterations:5"]
        rate = fig["ticks_per_s"]
        peer = pybullet_ticks(dragging)
        print(f"  {label}")
        print(f"    zorvane live tick (tarvex over Bullet)   {rate:8.1f} ticks/s   {fig['us_per_tick']:.0f} us/tick")
        print(f"    pybullet, same steps and reads           {peer:8.1f} ticks/s   ratio {rate / peer:5.2f}")


if __name__ == "__main__":
    main()
