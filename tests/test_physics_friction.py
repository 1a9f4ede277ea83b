"""Boxes on slopes under physics bakes, against Coulomb's law and pybullet.

A 0.1 m cube of 1 kg is let go on a static ramp tilted by theta, box and
ramp of the same friction mu (the engine averages the pair's). Where
mu < tan(theta) it slides down the slope with a = g (sin theta - mu cos
theta), so it covers a t^2 / 2 in t seconds; where mu > tan(theta) it stays
where it was put. A cube this size tips only past 45 degrees, so every case
up to mu = 1 at 45 degrees slides flat. The same holds on a flat ground
plane under a gravity tilted by theta, at any number of engine steps per
tick. pybullet, which multiplies the two frictions, slides the same box on
the same ramp. Stacks of 5 and 10 cubes stand still, and a bake repeats to
the bit.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import zorvane as zv

G = 9.81
SIDE = 0.1
SECONDS = 1.0


def tilt(theta: float) -> list[float]:
    """The turn by theta about +y: a ramp so turned descends along its +x."""
    return [0.0, math.sin(theta / 2), 0.0, math.cos(theta / 2)]


def downhill(theta: float) -> np.ndarray:
    return np.array([math.cos(theta), 0.0, -math.sin(theta)])


def ramp_cell(theta: float, mu: float) -> zv.Scene:
    scene = zv.Scene()
    scene.add_box("ramp", [3.0, 0.5, 0.1], [0.0, 0.0, 1.0], quaternion=tilt(theta))
    normal = np.array([math.sin(theta), 0.0, math.cos(theta)])
    centre = np.array([0.0, 0.0, 1.0]) + normal * (0.05 + SIDE / 2)
    scene.add_box("box", [SIDE] * 3, centre.tolist(), quaternion=tilt(theta))
    scene.set_physics("box", dynamic=True, mass=1.0, friction=mu)
    scene.set_physics("ramp", friction=mu)
    return scene


def plane_cell(mu: float) -> zv.Scene:
    scene = zv.Scene()
    scene.add_box("box", [SIDE] * 3, [0.0, 0.0, SIDE / 2])
    scene.set_physics("box", dynamic=True, mass=1.0, friction=mu)
    return scene


def travel(baked, kind: str, theta: float) -> float:
    """How far the box went down the slope in SECONDS (along +x on the plane)."""
    start = np.array(baked.object_pose("box", 0.0)[0])
    end = np.array(baked.object_pose("box", SECONDS)[0])
    return float((end - start) @ downhill(theta if kind == "ramp" else 0.0))


def law(theta: float, mu: float) -> float:
    return max(0.0, 0.5 * G * (math.sin(theta) - mu * math.cos(theta)) * SECONDS**2)


def bake(kind: str, theta: float, mu: float):
    if kind == "ramp":
        return ramp_cell(theta, mu).simulate_physics(SECONDS, physics=zv.Physics(ground=-5.0))
    # The ground plane's own friction is the default 0.5: the box's makes the pair's mean mu.
    gravity = (G * math.sin(theta), 0.0, -G * math.cos(theta))
    physics = zv.Physics(ground=0.0, substeps=16, gravity=gravity)
    return plane_cell(2 * mu - 0.5).simulate_physics(SECONDS, physics=physics)


# (where, slope in degrees, mu): the box slides, within 2 % of the law.
SLIDES = [
    ("ramp", 40, 0.7),
    ("ramp", 45, 0.8),
    ("ramp", 45, 0.95),
    ("ramp", 40, 0.5),
    ("ramp", 30, 0.4),
    ("plane", 40, 0.7),
    ("plane", 45, 0.8),
]


@pytest.mark.parametrize("kind,degrees,mu", SLIDES, ids=[f"{k} {d} deg mu {m}" for k, d, m in SLIDES])
def test_a_box_slides_as_coulomb_says(kind, degrees, mu):
    theta = math.radians(degrees)
    assert travel(bake(kind, theta, mu), kind, theta) == pytest.approx(law(theta, mu), rel=0.02)


# (where, slope in degrees, mu): mu > tan(slope), the box holds.
HOLDS = [("ramp", 30, 0.7), ("ramp", 40, 0.9), ("ramp", 20, 0.5), ("plane", 40, 0.9)]


@pytest.mark.parametrize("kind,degrees,mu", HOLDS, ids=[f"{k} {d} deg mu {m}" for k, d, m in HOLDS])
def test_a_box_within_its_friction_limit_holds(kind, degrees, mu):
    theta = math.radians(degrees)
    assert abs(travel(bake(kind, theta, mu), kind, theta)) < 2e-3


def test_pybullet_slides_the_same_box_down_the_same_ramp():
    p = pytest.importorskip("pybullet")
    theta, mu = math.radians(40), 0.7
    ours = travel(bake("ramp", theta, mu), "ramp", theta)

    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -G, physicsClientId=cid)
        p.setTimeStep(0.0025, physicsClientId=cid)
        q = tilt(theta)
        ramp = p.createMultiBody(0, p.createCollisionShape(p.GEOM_BOX, halfExtents=[1.5, 0.25, 0.05],
                                                            physicsClientId=cid),
                                 basePosition=[0, 0, 1], baseOrientation=q, physicsClientId=cid)
        normal = np.array([math.sin(theta), 0.0, math.cos(theta)])
        start = np.array([0.0, 0.0, 1.0]) + normal * (0.05 + SIDE / 2)
        box = p.createMultiBody(1.0, p.createCollisionShape(p.GEOM_BOX, halfExtents=[SIDE / 2] * 3,
                                                             physicsClientId=cid),
                                basePosition=start.tolist(), baseOrientation=q, physicsClientId=cid)
        # pybullet multiplies the pair's frictions.
        p.changeDynamics(ramp, -1, lateralFriction=1.0, physicsClientId=cid)
        p.changeDynamics(box, -1, lateralFriction=mu, linearDamping=0.0, angularDamping=0.05, physicsClientId=cid)
        for _ in range(round(SECONDS / 0.0025)):
            p.stepSimulation(physicsClientId=cid)
        end = np.array(p.getBasePositionAndOrientation(box, physicsClientId=cid)[0])
    finally:
        p.disconnect(cid)
    peer = float((end - start) @ downhill(theta))
    assert peer == pytest.approx(law(theta, mu), rel=0.03)
    assert ours == pytest.approx(peer, rel=0.03)


@pytest.mark.parametrize("count", [5, 10])
def test_a_stack_of_boxes_stands_still(count):
    scene = zv.Scene()
    for i in range(count):
        scene.add_box(f"b{i}", [SIDE] * 3, [0.0, 0.0, SIDE / 2 + SIDE * i])
        scene.set_physics(f"b{i}", dynamic=True, mass=1.0)
    baked = scene.simulate_physics(3.0, physics=zv.Physics(ground=0.0))
    for i in range(count):
        start = np.array(baked.object_pose(f"b{i}", 0.0)[0])
        end = np.array(baked.object_pose(f"b{i}", 3.0)[0])
        assert np.abs(end[:2] - start[:2]).max() < 1e-3, f"b{i} drifted"
        assert abs(end[2] - start[2]) < 1.5e-3 * (i + 1), f"b{i} sank"


def test_a_sliding_bake_repeats_to_the_bit():
    theta = math.radians(40)
    runs = [bake("ramp", theta, 0.7) for _ in range(2)]
    times = np.linspace(0.0, SECONDS, 101)
    poses = [[r.object_pose("box", float(t)) for t in times] for r in runs]
    assert poses[0] == poses[1]
