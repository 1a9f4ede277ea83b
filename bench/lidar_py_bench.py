#!/usr/bin/env python3
"""Lidar sweeps as users call them from Python, beside pybullet's
rayTestBatch casting the same beams into the same world, in the same run.

The cell: pybullet's iiwa at a bent posture among n boxes (10, 100, 1,000)
of random size and turn, seeded, scattered on a ring 1.2 to 5 m out. The
scanner stands 1 m from the arm's base, 0.6 m up, facing it:

  planar   270° at 0.5°: 541 beams (Scene.lidar_scan)
  rings    the same with 16 rings over 30°: 8,656 beams

The peer loads the same URDF (its link meshes as convex hulls, the shapes
zorvane casts against too) and the boxes as box shapes, then casts the
scan's own beam directions from the scanner to its range; it is timed on one
thread and on all of them (rayTestBatch's numThreads), ours on one.

Then the scanner stands inside the arm: at the origin of link 4, inside
the convex pieces of links 3 and 4 (set in the world), and bolted to link
4 there (which it then sees past, while it sits inside link 3's pieces).
A beam of the first leaves by a face of the pieces it starts in (those
within the 1 cm minimum range return nothing); the figure to watch is
its time beside the sweep from 1 m off (about 40x
before the pieces a beam starts in kept their candidate faces per cell of
directions, every beam testing each of their hundreds of faces). The peer
casts the same beams from the same point (Bullet reports no exit from
inside a hull; its time is shown for scale).

Before timing, the answers are checked beam by beam. Every beam ours
stops on a box is cast exactly against every box in NumPy (slabs in each
box's frame): same box, same range to 1e-9 m. Against the peer: at least
97 % of the beams stop on the same body; on a box most ranges agree to
1e-9 m (Bullet widens a box by its collision margin near edges and corners,
so a few grazing beams meet it that miss the true box); on the arm ours is
never nearer than the peer (Bullet casts one hull around each link mesh;
ours the convex pieces of its decomposition, which lie inside it). Ratios
are peer time / our time (above 1: zorvane is faster).

Usage: python3 bench/lidar_py_bench.py [--sizes 10 100 1000]
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import random
import time

import numpy as np

POSTURE = [0.3, 0.7, 0.0, -1.2, 0.2, 0.9, 0.0]
SCANNER = [1.0, 0.0, 0.6]
RANGE = 8.0


def boxes(n: int):
    rng = random.Random(2025)
    out = []
    for _ in range(n):
        size = [0.05 + 0.25 * rng.random() for _ in range(3)]
        angle, radius = 2 * math.pi * rng.random(), 1.2 + 3.8 * rng.random()
        position = [radius * math.cos(angle), radius * math.sin(angle), 1.2 * rng.random()]
        axis = np.array([rng.random() - 0.5, rng.random() - 0.5, rng.random() - 0.5])
        axis /= np.linalg.norm(axis)
        turn = rng.random() * math.pi
        out.append((size, position, [*(axis * math.sin(turn / 2)), math.cos(turn / 2)]))
    return out


def timed(fn, min_time: float = 0.3) -> float:
    """Fastest seconds per call of seven batches (the machine is shared: the
    fastest batch is the one least disturbed)."""
    fn()
    n, start = 1, time.perf_counter()
    while time.perf_counter() - start < min_time / 20:
        fn()
        n += 1
    batch = max(1, n * 4 // 7)
    runs = []
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        runs.append((time.perf_counter() - start) / batch)
    return min(runs)


def ours(urdf: pathlib.Path, cell):
    import zorvane as zv

    scene = zv.Scene(zv.Robot.from_urdf(urdf))
    scene.set_joint_positions(POSTURE)
    for k, (size, position, quaternion) in enumerate(cell):
        scene.add_box(f"box{k}", size, position, quaternion)
    scene.add_lidar("planar", position=SCANNER, yaw=180, fov=270, resolution=0.5, range=(0.01, RANGE))
    scene.add_lidar("rings", position=SCANNER, yaw=180, fov=270, resolution=0.5, channels=16, vfov=30,
                    range=(0.01, RANGE))
    return scene


def directions(frame) -> np.ndarray:
    a, e = np.radians(frame.angles), np.radians(frame.elevations)
    local = np.stack([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)], axis=1)
    # The scanner is turned 180° about z: (x, y, z) -> (-x, -y, z).
    return local * np.array([-1.0, -1.0, 1.0])


def peer(urdf: pathlib.Path, cell):
    import pybullet

    client = pybullet.connect(pybullet.DIRECT)
    arm = pybullet.loadURDF(str(urdf), useFixedBase=True, physicsClientId=client)
    for j, q in enumerate(POSTURE):
        pybullet.resetJointState(arm, j, q, physicsClientId=client)
    names = {arm: "robot"}
    for k, (size, position, quaternion) in enumerate(cell):
        shape = pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=[s / 2 for s in size],
                                              physicsClientId=client)
        body = pybullet.createMultiBody(0, shape, basePosition=position, baseOrientation=quaternion,
                                        physicsClientId=client)
        names[body] = f"box{k}"
    pybullet.performCollisionDetection(physicsClientId=client)
    return pybullet, client, names


def cast(pybullet, client, dirs: np.ndarray, threads: int):
    """Ranges (0: no return) and hit bodies of every beam; the engine takes
    at most a few thousand rays a call."""
    ends = (np.array(SCANNER) + RANGE * dirs).tolist()
    starts = [SCANNER] * len(ends)
    hits = []
    for lo in range(0, len(ends), 8000):
        hits += pybullet.rayTestBatch(starts[lo:lo + 8000], ends[lo:lo + 8000], numThreads=threads,
                                      physicsClientId=client)
    return hits


def exact_boxes(cell, dirs: np.ndarray):
    """The nearest box along each beam (index, range; -1 and inf for none),
    slab by slab in each box's own frame."""
    from scipy.spatial.transform import Rotation

    best = np.full(len(dirs), np.inf)
    which = np.full(len(dirs), -1)
    origin = np.array(SCANNER)
    for k, (size, position, quaternion) in enumerate(cell):
        turn = Rotation.from_quat(quaternion).inv()
        o, d = turn.apply(origin - np.array(position)), turn.apply(dirs)
        half = np.array(size) / 2
        with np.errstate(divide="ignore", invalid="ignore"):
            a, b = (-half - o) / d, (half - o) / d
        near = np.nanmax(np.maximum(np.minimum(a, b), 0), axis=1)
        far = np.nanmin(np.maximum(a, b), axis=1)
        hit = (near <= far) & (near < best)
        best[hit], which[hit] = near[hit], k
    return which, best


def compare(cell, frame, dirs, hits, names):
    ranges = np.array(frame.ranges)
    ours = [None if n is None else ("robot" if "/" in n else n) for n in frame.hits]
    on_box = np.array([n is not None and n != "robot" for n in ours])
    which, exact = exact_boxes(cell, dirs)
    assert all(f"box{which[i]}" == ours[i] for i in np.flatnonzero(on_box))
    assert np.abs(ranges - exact)[on_box].max(initial=0) < 1e-9

    theirs = np.array([h[2] * RANGE if h[0] >= 0 else 0.0 for h in hits])
    their_names = [names[h[0]] if h[0] >= 0 else None for h in hits]
    same = np.array([a == b for a, b in zip(ours, their_names)])
    assert same.mean() >= 0.97, f"{(~same).sum()} of {len(same)} beams stop on another body"
    box, arm = same & on_box, same & np.array([n == "robot" for n in ours])
    assert np.median(np.abs(ranges - theirs)[box]) < 1e-9
    assert (ranges - theirs)[arm].min(initial=0) > -1e-6
    return int(arm.sum()), int(box.sum())


def inside(urdf: pathlib.Path):
    """Sweeps from inside the bent arm: (name, scene) for a scanner set in
    the world at link 4's origin and one bolted to link 4 there."""
    import zorvane as zv

    scene = zv.Scene(zv.Robot.from_urdf(urdf))
    scene.set_joint_positions(POSTURE)
    (x, y, z), _ = scene.link_pose("lbr_iiwa_link_4")
    out = []
    for sweep, rings in (("planar", {}), ("rings", {"channels": 16, "vfov": 30})):
        scene.add_lidar(f"in-{sweep}", position=[x, y, z], fov=270, resolution=0.5, range=(0.01, RANGE), **rings)
        scene.add_lidar(f"on-{sweep}", robot=scene.robots[0], link="lbr_iiwa_link_4", fov=270, resolution=0.5,
                        range=(0.01, RANGE), **rings)
    return scene, [x, y, z]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
    args = parser.parse_args()
    import pybullet_data

    urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
    print(f"lidar sweeps, iiwa among n boxes; load average {os.getloadavg()[0]:.1f}; seconds per sweep")
    print(f"{'boxes':>6} {'sweep':>7} {'beams':>6} {'arm/box hits':>13} {'ours':>10} {'peer 1 thr':>11} "
          f"{'ratio':>6} {'peer all':>10} {'ratio':>6}")
    for n in args.sizes:
        cell = boxes(n)
        scene = ours(urdf, cell)
        pybullet, client, names = peer(urdf, cell)
        try:
            for sweep in ("planar", "rings"):
                frame = scene.lidar_scan(sweep)
                dirs = directions(frame)
                arm, box = compare(cell, frame, dirs, cast(pybullet, client, dirs, 1), names)
                t_ours = timed(lambda: scene.lidar_scan(sweep))
                t_one = timed(lambda: cast(pybullet, client, dirs, 1))
                t_all = timed(lambda: cast(pybullet, client, dirs, 0))
                print(f"{n:>6} {sweep:>7} {len(dirs):>6} {f'{arm}/{box}':>13} {t_ours:>10.2e} {t_one:>11.2e} "
                      f"{t_one / t_ours:>6.2f} {t_all:>10.2e} {t_all / t_ours:>6.2f}")
        finally:
            pybullet.disconnect(client)

    print("\nscanner inside the arm (no boxes); seconds per sweep, and our time over the sweep from 1 m off")
    print(f"{'scanner':>8} {'sweep':>7} {'beams':>6} {'returns':>8} {'ours':>10} {'/ 1 m off':>10} {'peer 1 thr':>11}")
    scene, at = inside(urdf)
    off = ours(urdf, [])
    pybullet, client, _ = peer(urdf, [])
    try:
        for sweep in ("planar", "rings"):
            t_off = timed(lambda: off.lidar_scan(sweep))
            for where in ("in", "on"):
                frame = scene.lidar_scan(f"{where}-{sweep}")
                returns = sum(1 for r in frame.ranges if r > 0)
                t_ours = timed(lambda: scene.lidar_scan(f"{where}-{sweep}"))
                dirs = directions(frame) * np.array([-1.0, -1.0, 1.0])  # these scanners are not turned
                ends = (np.array(at) + RANGE * dirs).tolist()
                t_peer = timed(lambda: pybullet.rayTestBatch([at] * len(ends), ends, numThreads=1,
                                                             physicsClientId=client))
                print(f"{where:>8} {sweep:>7} {len(frame.ranges):>6} {returns:>8} {t_ours:>10.2e} "
                      f"{t_ours / t_off:>10.2f} {t_peer:>11.2e}")
    finally:
        pybullet.disconnect(client)


if __name__ == "__main__":
    main()
