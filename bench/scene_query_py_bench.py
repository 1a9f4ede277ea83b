#!/usr/bin/env python3
"""The scene's collision queries as users call them from Python, beside
pinocchio + coal doing the same queries from Python with coal's broad phase,
in the same run.

The cell: pybullet's Panda at its ready posture among n boxes (10, 100,
1,000) of random size and turn, seeded, scattered on a ring 0.9 to 4 m out
(so the arm touches none and most lie far from it). Each side answers, with
its models built once and kept across calls:

  in_collision    does any pair touch (ours: Scene.in_collision())
  check           every touching pair (ours: Scene.check_collisions())
  distance        the smallest robot-to-obstacle distance (ours:
                  Scene.min_obstacle_distance())
  moving          the same distance with the arm set to another posture
                  before each call (two postures in turn; ours:
                  Scene.set_joint_positions, then the query)

The peer keeps the boxes in one coal DynamicAABBTree manager, built once,
and the arm's shapes in another that pinocchio's placements move at every
call (forward kinematics included, as in ours); each query is one
manager-against-manager call (collide stopping at the first pair, collide
collecting every pair, distance).

The arm's collision meshes are given to coal as their convex hulls, the
shapes zorvane tests too. Both sides check the arm against itself as well
(in_collision and check): ours its pairs less its allowed-collision matrix,
the peer every pair of shapes on joints that are neither the same nor
parent and child, tested pair by pair (pinocchio's computeCollisions).
Ratios are peer time / our time (above 1: zorvane is faster).

Usage: python3 bench/scene_query_py_bench.py [--sizes 10 100 1000]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import random
import time

import numpy as np

READY = [0, -0.785, 0, -2.356, 0, 1.571, 0.785, 0.02]
# The ready posture with the first joint turned a little: "moving" queries
# alternate between the two, so that every link but the base moves from one
# call to the next and nothing measured at the last call can be reused.
TURNED = [0.05, *READY[1:]]


def boxes(n: int) -> list[tuple[list[float], list[float], list[float]]]:
    rng = random.Random(2024)
    out = []
    for _ in range(n):
        size = [0.04 + 0.16 * rng.random() for _ in range(3)]
        angle, radius = 2 * math.pi * rng.random(), 0.9 + 3.1 * rng.random()
        position = [radius * math.cos(angle), radius * math.sin(angle), 1.3 * rng.random()]
        axis = np.array([rng.random() - 0.5, rng.random() - 0.5, rng.random() - 0.5])
        axis /= np.linalg.norm(axis)
        turn = rng.random() * math.pi
        quaternion = [*(axis * math.sin(turn / 2)), math.cos(turn / 2)]
        out.append((size, position, quaternion))
    return out


def timed(fn, min_time: float = 0.3) -> float:
    """Fastest seconds per call of seven batches of about min_time / 7 (the
    machine is shared: the fastest batch is the one least disturbed)."""
    fn()
    n, start = 1, time.perf_counter()
    while time.perf_counter() - start < min_time / 20:
        fn()
        n += 1
    batch = max(1, n * 4)
    runs = []
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        runs.append((time.perf_counter() - start) / batch)
    return min(runs)


def ours(urdf: pathlib.Path, cell) -> tuple[dict[str, float], tuple]:
    import zorvane as zv

    scene = zv.Scene(zv.Robot.from_urdf(urdf))
    scene.set_joint_positions(READY)
    for k, (size, position, quaternion) in enumerate(cell):
        scene.add_box(f"box{k}", size, position, quaternion)
    answers = [scene.in_collision(), len(scene.check_collisions()), scene.min_obstacle_distance()]
    postures = [TURNED, READY]
    scene.set_joint_positions(TURNED)
    answers.append(scene.min_obstacle_distance())
    scene.set_joint_positions(READY)

    def moving():
        postures.reverse()
        scene.set_joint_positions(postures[0])
        return scene.min_obstacle_distance()

    return {
        "in_collision": timed(scene.in_collision),
        "check": timed(scene.check_collisions),
        "distance": timed(scene.min_obstacle_distance),
        "moving": timed(moving),
    }, answers


def peer(urdf: pathlib.Path, cell) -> tuple[dict[str, float], tuple]:
    import coal
    import pinocchio as pin

    model, geoms, _ = pin.buildModelsFromUrdf(str(urdf), package_dirs=[str(urdf.parent.parent), str(urdf.parent)])
    for g in geoms.geometryObjects:
        g.geometry.buildConvexHull(True, "Qt")
        g.geometry = g.geometry.convex
    first_box = geoms.ngeoms
    for k, (size, position, quaternion) in enumerate(cell):
        placement = pin.XYZQUATToSE3(np.array([*position, *quaternion]))
        geoms.addGeometryObject(pin.GeometryObject(f"box{k}", 0, placement, coal.Box(*size)))
    # The arm's own pairs: every two shapes on joints that are neither the
    # same nor parent and child.
    for i in range(first_box):
        for j in range(i + 1, first_box):
            a, b = geoms.geometryObjects[i].parentJoint, geoms.geometryObjects[j].parentJoint
            if a != b and model.parents[a] != b and model.parents[b] != a:
                geoms.addCollisionPair(pin.CollisionPair(i, j))
    data, gdata = model.createData(), pin.GeometryData(geoms)
    q = np.array(READY[:7] + [0.02, 0.02])
    # The boxes in one tree, built once; the arm's hulls in another, moved
    # to the arm's placements at every call.
    pin.updateGeometryPlacements(model, data, geoms, gdata, q)
    objects = [coal.CollisionObject(geoms.geometryObjects[i].geometry, gdata.oMg[i]) for i in range(geoms.ngeoms)]
    boxes_tree, arm_tree = coal.DynamicAABBTreeCollisionManager(), coal.DynamicAABBTreeCollisionManager()
    for o in objects[first_box:]:
        boxes_tree.registerObject(o)
    for o in objects[:first_box]:
        arm_tree.registerObject(o)
    boxes_tree.setup()
    arm_tree.setup()

    def pose_arm():
        pin.updateGeometryPlacements(model, data, geoms, gdata, q)
        for i in range(first_box):
            objects[i].setTransform(gdata.oMg[i])
            # coal keeps an object's box apart from its transform: without
            # this the tree prunes with the boxes of the last posture.
            objects[i].computeAABB()
        arm_tree.update()

    def in_collision():
        pose_arm()
        if pin.computeCollisions(geoms, gdata, True):
            return True
        callback = coal.CollisionCallBackDefault()
        boxes_tree.collide(arm_tree, callback)
        return callback.data.result.isCollision()

    def check():
        pose_arm()
        pin.computeCollisions(geoms, gdata, False)
        own = sum(1 for r in gdata.collisionResults if r.isCollision())
        # The default callback tests each pair whose boxes overlap exactly
        # and adds its contacts to one result; asked for enough contacts it
        # visits every pair (a convex pair gives one contact).
        callback = coal.CollisionCallBackDefault()
        callback.data.request.num_max_contacts = first_box * (geoms.ngeoms - first_box)
        boxes_tree.collide(arm_tree, callback)
        return own + callback.data.result.numContacts()

    def distance():
        pose_arm()
        callback = coal.DistanceCallBackDefault()
        boxes_tree.distance(arm_tree, callback)
        return callback.data.result.min_distance

    postures = [np.array(TURNED[:7] + [0.02, 0.02]), q.copy()]

    def moving():
        postures.reverse()
        q[:] = postures[0]
        return distance()

    answers = [in_collision(), check(), distance()]
    ready = q.copy()
    q[:] = np.array(TURNED[:7] + [0.02, 0.02])
    answers.append(distance())
    q[:] = ready
    timings = {"in_collision": timed(in_collision), "check": timed(check), "distance": timed(distance),
               "moving": timed(moving)}
    return timings, answers


def agree(n: int, mine: list, theirs: list) -> None:
    """Both sides must answer the same question before their times mean
    anything: the same verdict, the same touching pairs, and distances
    within the hull computations' rounding."""
    labels = ("in_collision", "check", "distance", "moving distance")
    for label, a, b in zip(labels, mine, theirs):
        same = math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6) if isinstance(a, float) else a == b
        if not same:
            raise SystemExit(f"{n} boxes: {label} differs: zorvane {a}, pinocchio+coal {b}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[10, 100, 1000])
    args = parser.parse_args()
    import pybullet_data

    urdf = pathlib.Path(pybullet_data.getDataPath()) / "franka_panda" / "panda.urdf"
    rows = []
    for n in args.sizes:
        cell = boxes(n)
        mine, my_answers = ours(urdf, cell)
        theirs, their_answers = peer(urdf, cell)
        print(f"{n} boxes: zorvane {my_answers}, pinocchio+coal {their_answers}")
        agree(n, my_answers, their_answers)
        for query in ("in_collision", "check", "distance", "moving"):
            rows.append((query, n, mine[query], theirs[query]))
    print(f"\n{'query':<14}{'boxes':>6}{'zorvane us':>12}{'pin+coal us':>13}{'ratio':>8}")
    for query, n, a, b in rows:
        print(f"{query:<14}{n:>6}{a * 1e6:>12.2f}{b * 1e6:>13.2f}{b / a:>8.2f}")


if __name__ == "__main__":
    main()
