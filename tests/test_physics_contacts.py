"""Contacts under physics bakes: bounces against e^2 h, and the materials of a pair.

A 1 kg ball (r 0.05 m) or cube (0.1 m) dropped 1 m onto a static floor box,
both given restitution e, rises to e^2 h after its first bounce. A ball's
contact is found before it touches, and the engine used to take the rest of
the gap off its rebound: at e = 0.3 / 0.6 / 0.9 it rose 0.011 / 0.161 /
0.490 m of 0.090 / 0.360 / 0.810.

Where two bodies touch, the contact's friction and restitution are the
averages of the two bodies'. The ground plane has friction 0.5 and
restitution 0: a cube of friction 0.1 slides on it as at 0.3, a ball of
restitution 0.9 bounces off it as at 0.45. A static floor box given the
body's own figures gives them whole. Figures past their range are refused.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv

G = 9.81
TICK = 0.01
DROP = 1.0


def drop_cell(shape: str, e: float, floor: float | None) -> zv.Scene:
    """The body 1 m above z = 0, on a static floor box of restitution
    `floor` (None: no box, the ground plane is the floor)."""
    scene = zv.Scene()
    if floor is not None:
        scene.add_box("floor", [2.0, 2.0, 0.1], [0.0, 0.0, -0.05])
        scene.set_physics("floor", restitution=floor)
    if shape == "ball":
        scene.add_sphere("body", 0.05, [0.0, 0.0, 0.05 + DROP])
    else:
        scene.add_box("body", [0.1] * 3, [0.0, 0.0, 0.05 + DROP])
    scene.set_physics("body", dynamic=True, mass=1.0, restitution=e)
    return scene


def first_rise(scene: zv.Scene, ground: float, e_seen: float) -> float:
    """How high the body's bottom rises after its first bounce (to the tick)."""
    hit = math.sqrt(2 * DROP / G)
    flight = 2 * e_seen * math.sqrt(2 * G * DROP) / G
    seconds = hit + flight + 0.1
    baked = scene.simulate_physics(seconds, physics=zv.Physics(ground=ground))
    times = np.arange(0.0, seconds, TICK)
    z = np.array([baked.object_pose("body", float(t))[0][2] for t in times]) - 0.05
    # The bounce is the lowest tick near the time of the hit; the rise the
    # highest before the body comes down again.
    near = (times > hit - 0.05) & (times < hit + 0.05)
    low = int(np.flatnonzero(near)[np.argmin(z[near])])
    return float(z[low : low + int(0.9 * flight / TICK) + 2].max())


CASES = [(shape, e) for shape in ("ball", "cube") for e in (0.3, 0.6, 0.9)]


@pytest.mark.parametrize("shape,e", CASES, ids=[f"{s} e {e}" for s, e in CASES])
def test_a_dropped_body_rises_to_e_squared_its_drop(shape, e):
    rise = first_rise(drop_cell(shape, e, floor=e), ground=-5.0, e_seen=e)
    assert rise == pytest.approx(e * e * DROP, rel=0.10)


def tilted_gravity(theta: float) -> tuple[float, float, float]:
    return (G * math.sin(theta), 0.0, -G * math.cos(theta))


def slide(own_floor: bool) -> float:
    """How far a cube of friction 0.1 slides in 1 s under a gravity tilted
    20 degrees, on the ground plane or on a floor box of friction 0.1."""
    scene = zv.Scene()
    if own_floor:
        scene.add_box("floor", [4.0, 4.0, 0.1], [0.0, 0.0, -0.05])
        scene.set_physics("floor", friction=0.1)
    scene.add_box("body", [0.1] * 3, [0.0, 0.0, 0.05])
    scene.set_physics("body", dynamic=True, mass=1.0, friction=0.1)
    physics = zv.Physics(ground=-1.0 if own_floor else 0.0, gravity=tilted_gravity(math.radians(20)))
    baked = scene.simulate_physics(1.0, physics=physics)
    return baked.object_pose("body", 1.0)[0][0] - baked.object_pose("body", 0.0)[0][0]


def coulomb(mu: float) -> float:
    theta = math.radians(20)
    return 0.5 * G * (math.sin(theta) - mu * math.cos(theta))


@pytest.mark.parametrize("own_floor,mu", [(False, 0.3), (True, 0.1)], ids=["ground plane", "floor box"])
def test_a_pair_slides_on_the_mean_of_its_frictions(own_floor, mu):
    assert slide(own_floor) == pytest.approx(coulomb(mu), rel=0.01)


@pytest.mark.parametrize("own_floor,e", [(False, 0.45), (True, 0.9)], ids=["ground plane", "floor box"])
def test_a_pair_bounces_on_the_mean_of_its_restitutions(own_floor, e):
    scene = drop_cell("ball", 0.9, floor=0.9 if own_floor else None)
    rise = first_rise(scene, ground=-1.0 if own_floor else 0.0, e_seen=e)
    assert rise == pytest.approx(e * e * DROP, rel=0.10)


@pytest.fixture
def cell():
    urdf = f"{import_data('pybullet_data').getDataPath()}/kuka_iiwa/model.urdf"
    scene = zv.Scene(zv.Robot.from_urdf(urdf), name="iiwa")
    scene.add_box("crate", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    return scene


REFUSED = [
    ("set_physics", ("crate",), {"restitution": 1.5}, "restitution must be at most 1, got 1.5"),
    ("set_physics", ("crate",), {"restitution": -0.1}, "restitution must be finite and not negative, got -0.1"),
    ("set_link_material", ("lbr_iiwa_link_7",), {"restitution": 1.01}, "restitution must be at most 1, got 1.01"),
    ("set_robot_physics", (), {"armature": -0.5}, "armature must be zero or more, got -0.5"),
    ("set_robot_physics", (), {"armature": math.nan}, "armature must be zero or more, got NaN"),
]


@pytest.mark.parametrize("method,args,kwargs,text", REFUSED, ids=[r[3] for r in REFUSED])
def test_figures_past_their_range_are_refused_and_change_nothing(cell, method, args, kwargs, text):
    before = cell._project_json()
    with pytest.raises(ValueError) as raised:
        getattr(cell, method)(*args, **kwargs)
    assert str(raised.value) == text
    assert cell._project_json() == before


def test_the_ends_of_the_ranges_are_accepted(cell):
    cell.set_physics("crate", restitution=1.0)
    cell.set_link_material("lbr_iiwa_link_7", restitution=0.0)
    cell.set_robot_physics(armature=0.0)
    assert cell.robot_physics()
