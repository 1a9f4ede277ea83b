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
faster).

The conveyor cell: pybullet's KUKA iiwa, dynamic and servoed, follows 7 s of
joint ramps while a parcel rides a belt into a sink and a 2 kg crate rests
on the floor. Our figures: simulated seconds per wall second (of the ticks,
and with the lowering into the engine), and the tick's cost split between
the engine's steps and the rest of the tick. pybullet
bakes the same cell beside it: the iiwa under position control following
the same ramps, the crate, the belt deck and the parcel moved along the belt
kinematically, four steps per tick and one read of joints, poses and
contacts per tick. Never fails on a figure.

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
            b = p.createMultiBody(1.0, cube, basePosition=[x, y, z], useMaximalCoordinates=True, physicsClientId=cid)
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


# The reach program of the conveyor cell: (duration, {joint index: target}).
RAMPS = [(2.5, {0: 0.6, 1: 0.5, 3: -1.0}), (2.0, {0: -0.2, 5: 0.8}), (2.5, {0: 0.0, 1: 0.0, 3: 0.0, 5: 0.0})]


def pybullet_cell_ticks() -> tuple[float, int]:
    import pybullet as p
    import pybullet_data

    cid = p.connect(p.DIRECT)
    try:
        p.setAdditionalSearchPath(pybullet_data.getDataPath(), physicsClientId=cid)
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(DT / SUBSTEPS, physicsClientId=cid)
        p.createMultiBody(0, p.createCollisionShape(p.GEOM_PLANE, physicsClientId=cid), physicsClientId=cid)
        deck = p.createCollisionShape(p.GEOM_BOX, halfExtents=[1.5, 0.2, 0.05], physicsClientId=cid)
        p.createMultiBody(0, deck, basePosition=[1.5, 0, 0.45], physicsClientId=cid)
        crate_shape = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.1] * 3, physicsClientId=cid)
        crate = p.createMultiBody(2.0, crate_shape, basePosition=[1.0, -1.0, 0.1], useMaximalCoordinates=True,
                                  physicsClientId=cid)
        parcel_shape = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05] * 3, physicsClientId=cid)
        parcel = p.createMultiBody(0, parcel_shape, basePosition=[1.6, 0, 0.55], physicsClientId=cid)
        arm = p.loadURDF("kuka_iiwa/model.urdf", [0, 1.5, 0], useFixedBase=True, physicsClientId=cid)
        joints = list(range(p.getNumJoints(arm, physicsClientId=cid)))
        q = [0.0] * len(joints)
        ticks = 0
        start = time.perf_counter()
        for duration, targets in RAMPS:
            q0 = list(q)
            n = round(duration / DT)
            for i in range(1, n + 1):
                s = i / n
                for j, target in targets.items():
                    q[j] = q0[j] + s * (target - q0[j])
                p.setJointMotorControlArray(arm, joints, p.POSITION_CONTROL, targetPositions=q, physicsClientId=cid)
                x = min(1.6 + 0.5 * DT * ticks, 2.55)
                p.resetBasePositionAndOrientation(parcel, [x, 0, 0.55], [0, 0, 0, 1], physicsClientId=cid)
                for _ in range(SUBSTEPS):
                    p.stepSimulation(physicsClientId=cid)
                p.getJointStates(arm, joints, physicsClientId=cid)
                p.getBasePositionAndOrientation(crate, physicsClientId=cid)
                p.getContactPoints(physicsClientId=cid)
                ticks += 1
        return ticks / (time.perf_counter() - start), ticks
    finally:
        p.disconnect(cid)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    figs = google_bench(str(require_bench("physics_rollout_bench", args.build_dir)))
    fig = figs["bake_falling_cubes/iterations:3"]
    rate = fig["ticks_per_s"]
    print(f"bake {N} falling cubes for {DURATION} s at dt {DT} s, {SUBSTEPS} engine steps per tick")
    print(f"  zorvane rollout (tarvex over Bullet)   {rate:8.1f} ticks/s   engine share {fig['engine_share']:.0%}"
          f"   {fig['realtime_x']:.1f}x real time")
    peer = pybullet_ticks()
    print(f"  pybullet, same steps and reads          {peer:8.1f} ticks/s   ratio {rate / peer:5.2f}")

    cell = figs["bake_conveyor_cell/iterations:5"]
    rate = cell["ticks_per_s"]
    print(f"bake the conveyor cell (iiwa on 7 s of ramps, a parcel belted into a sink, a resting crate), "
          f"dt {DT} s, {SUBSTEPS} engine steps per tick")
    print(f"  zorvane rollout (tarvex over Bullet)   {rate:8.1f} ticks/s   {cell['realtime_x']:.1f}x real time"
          f"   per tick: engine {cell['engine_us_per_tick']:.0f} us, rest {cell['rest_us_per_tick']:.0f} us")
    print(f"    with the lowering ({cell['lowering_ms']:.0f} ms)        {cell['realtime_x_with_lowering']:.1f}x real time")
    peer, ticks = pybullet_cell_ticks()  # stepping only, as our ticks
    print(f"  pybullet, same cell ({ticks} ticks)        {peer:8.1f} ticks/s   {peer * DT:.1f}x real time"
          f"   ratio {rate / peer:5.2f}")


if __name__ == "__main__":
    main()
