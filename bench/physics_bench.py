#!/usr/bin/env python3
"""1,000 cubes dropped onto a floor: zorvane's physics adapter beside
pybullet (DIRECT mode) doing the same drop in the same run.

Runs bench/physics_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON)
for our figure, then builds the same scene in pybullet: a static floor, 1,000
cubes of 0.1 m and 1 kg on the same grid of heights, friction 0.5, no
restitution, 240 Hz for 600 steps, contact points read every step. A second
drop gives every contact a restitution of 0.5 (ours averages the pair's,
pybullet multiplies them: its bodies get the square root, 0.707). The
peer's cubes are rigid bodies (`useMaximalCoordinates=True`), as ours are:
pybullet's default makes each a one-link multibody, a slower solver path
that answers no differently. pybullet runs with our solver's 10 iterations,
with its own defaults (50), and once more without reading contacts (its
contact list is a Python call per step); once as multibodies for
reference. Before timing counts, both must end with every cube resting flat
on the floor. Prints steps per second and the ratio (ours / peer; above 1
means zorvane is faster). Never fails on a figure.

Usage: python3 bench/physics_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import math
import time

from _json_peer import google_bench
from _pin_peer import require_bench

N, STEPS, DT = 1000, 600, 1.0 / 240.0


def grid(n: int, spacing: float = 0.12):
    """The cube positions of tests/worlds.hpp's pile()."""
    side = math.ceil(math.sqrt(n))
    for i in range(n):
        x = (i % side - side // 2) * spacing
        y = (i // side - side // 2) * spacing
        yield x, y, 0.3 + 0.01 * (i % 7)


def pybullet_drop(iterations: int | None, read_contacts: bool = True, maximal: bool = True,
                  restitution: float = 0.0) -> tuple[float, int, int]:
    import pybullet as p

    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(DT, physicsClientId=cid)
        if iterations is not None:
            p.setPhysicsEngineParameter(numSolverIterations=iterations, physicsClientId=cid)
        floor = p.createCollisionShape(p.GEOM_BOX, halfExtents=[5, 5, 0.5], physicsClientId=cid)
        ground = p.createMultiBody(0, floor, basePosition=[0, 0, -0.5], physicsClientId=cid)
        p.changeDynamics(ground, -1, restitution=math.sqrt(restitution), physicsClientId=cid)
        box = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05, 0.05, 0.05], physicsClientId=cid)
        bodies = []
        for pos in grid(N):
            b = p.createMultiBody(1.0, box, basePosition=pos, useMaximalCoordinates=maximal, physicsClientId=cid)
            p.changeDynamics(b, -1, lateralFriction=0.5, restitution=math.sqrt(restitution), linearDamping=0.0,
                             angularDamping=0.05, physicsClientId=cid)
            bodies.append(b)
        start = time.perf_counter()
        for _ in range(STEPS):
            p.stepSimulation(physicsClientId=cid)
            if read_contacts:
                p.getContactPoints(physicsClientId=cid)
        elapsed = time.perf_counter() - start
        awake = sum(1 for b in bodies if any(abs(v) > 1e-3 for v in p.getBaseVelocity(b, physicsClientId=cid)[0]))
        resting = sum(1 for b in bodies if abs(p.getBasePositionAndOrientation(b, physicsClientId=cid)[0][2] - 0.05) < 2e-3)
        return STEPS / elapsed, awake, resting
    finally:
        p.disconnect(cid)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    figs = google_bench(str(require_bench("physics_bench", args.build_dir)))
    for restitution in (0.0, 0.5):
        fig = figs[f"drop_boxes/{N}/{round(restitution * 100)}/iterations:3"]
        rate = fig["steps_per_s"]
        print(f"drop {N} cubes, restitution {restitution}, {STEPS} steps at 240 Hz, contacts read every step")
        print(f"  zorvane (tarvex over Bullet)          {rate:8.1f} steps/s   awake at end {int(fig['awake'])}")
        assert int(fig["resting"]) == N, f"{int(fig['resting'])} of our cubes rest flat on the floor"
        peers = (("pybullet, 10 solver iterations", 10, True, True), ("pybullet, its defaults (50)", None, True, True),
                 ("pybullet, 10 iterations, no reads", 10, False, True),
                 ("pybullet multibodies, 10 iterations", 10, True, False))
        for label, iters, reads, maximal in peers if restitution == 0 else peers[:1]:
            peer, awake, resting = pybullet_drop(iters, reads, maximal, restitution)
            assert resting == N, f"{label}: {resting} of its cubes rest flat on the floor"
            print(f"  {label:37s} {peer:8.1f} steps/s   moving at end {awake}   ratio {rate / peer:5.2f}")


if __name__ == "__main__":
    main()
