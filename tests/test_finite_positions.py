"""Positions are numbers: NaN or an infinity in a position, quaternion, base
pose, joint vector, offset or placement is refused with ValueError naming
the argument, and the cell is left exactly as it was (its project document
compared before and after) — a box at y = inf would otherwise "collide"
with the arm, and a bake would sample NaN. The same holds for the colours
and material figures the project keeps (NaN there made the cell
unsaveable), for a quaternion of zeros, which names no rotation (an IK
target "met" at any orientation), and for plan goals and targets."""

from __future__ import annotations

import math
import pathlib

import pytest

import zorvane as zv

IIWA = pathlib.Path(__file__).parent / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"
NAN, INF = math.nan, math.inf


@pytest.fixture
def cell():
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("crate", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    scene.add_box("cart", [0.4, 0.4, 0.2], [2.0, 0.0, 0.1])
    scene.add_vehicle("agv", ["cart"], [[2, 0], [2, 3]], {"a": 0, "b": 1})
    return scene


CASES = [
    ("add_box", ("b", [1, 1, 1], [0, INF, 0]), {}, "position must be finite, got [0, inf, 0]"),
    ("add_box", ("b", [1, 1, 1], [0, 0, 0], [0, 0, NAN, 1]), {}, "quaternion must be finite, got [0, 0, NaN, 1]"),
    ("add_sphere", ("s", 0.1, [NAN, 0, 0]), {}, "position must be finite, got [NaN, 0, 0]"),
    ("add_cylinder", ("c", 0.1, 0.2, [0, 0, -INF]), {}, "position must be finite, got [0, 0, -inf]"),
    ("set_obstacle_pose", ("crate", [0, 0, 0], [INF, 0, 0, 1]), {}, "quaternion must be finite, got [inf, 0, 0, 1]"),
    ("set_obstacle_pose", ("crate", [0, NAN, 0]), {}, "position must be finite, got [0, NaN, 0]"),
    ("add_frame", ("f", [0, 0, INF]), {}, "position must be finite, got [0, 0, inf]"),
    ("set_robot_base_pose", ([0, 0, 0], [0, 0, 0, NAN]), {}, "quaternion must be finite, got [0, 0, 0, NaN]"),
    ("set_joint_positions", ([0, 0, 0, NAN, 0, 0, 0],), {}, "positions must be finite, got [0, 0, 0, NaN, 0, 0, 0]"),
    ("set_tcp_target", ([0.5, INF, 0.5],), {}, "position must be finite, got [0.5, inf, 0.5]"),
    ("add_robot", (zv.Robot.from_urdf(IIWA),), {"base_position": [INF, 0, 0]},
     "base_position must be finite, got [inf, 0, 0]"),
    ("load_urdf", (IIWA,), {"position": [0, 0, NAN]}, "position must be finite, got [0, 0, NaN]"),
    ("mount_robot", ("agv",), {"offset_position": [0, 0, NAN]}, "offset_position must be finite, got [0, 0, NaN]"),
    ("mount_robot", ("agv",), {"offset_quaternion": [0, 0, 0, INF]},
     "offset_quaternion must be finite, got [0, 0, 0, inf]"),
    ("add_vehicle", ("cart2", [], [[0, 0], [1, 0]], {"a": 0}), {"tray_position": [0, NAN, 0], "tray_size": [1, 1, 1]},
     "tray_position must be finite, got [0, NaN, 0]"),
    ("add_conveyor", ("belt", [0, INF, 0], [1, 1, 1], [0.1, 0, 0]), {}, "zone_position must be finite, got [0, inf, 0]"),
    ("add_sink", ("sink", [0, 0, 0], [1, 1, 1], "nothing"), {"zone_quaternion": [NAN, 0, 0, 1]},
     "zone_quaternion must be finite, got [NaN, 0, 0, 1]"),
    # Colours and material figures.
    ("add_box", ("b", [1, 1, 1], [0, 0, 0]), {"color": [NAN, 0, 0]}, "color must be finite, got [NaN, 0, 0]"),
    ("add_sphere", ("s", 0.1, [0, 0, 0]), {"color": [0, 1e39, 0]},
     "color must be finite in single precision, got [0, 1e39, 0]"),
    ("set_obstacle_color", ("crate", [0, INF, 0]), {}, "color must be finite, got [0, inf, 0]"),
    ("set_obstacle_legend", ("crate", "load", [((0, 0, 1), "low"), ((NAN, 0, 0), "high")]), {},
     "stops[1] color must be finite, got [NaN, 0, 0]"),
    ("set_obstacle_material", ("crate",), {"metalness": NAN}, "metalness must be finite, got NaN"),
    ("set_obstacle_material", ("crate", 0.5, -INF), {}, "roughness must be finite, got -inf"),
    ("set_link_material", ("lbr_iiwa_link_7",), {"friction": NAN}, "friction must be finite and not negative, got NaN"),
    ("set_link_material", ("lbr_iiwa_link_7",), {"restitution": -0.5},
     "restitution must be finite and not negative, got -0.5"),
    # A quaternion of zeros.
    ("add_box", ("b", [1, 1, 1], [0, 0, 0], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("set_obstacle_pose", ("crate", [0, 0, 0], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("add_frame", ("f", [0, 0, 0], [0, 0, 0, 1e-10]), {}, "quaternion must be non-zero"),
    ("set_robot_base_pose", ([0, 0, 0], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("add_robot", (zv.Robot.from_urdf(IIWA),), {"base_quaternion": [0, 0, 0, 0]}, "base_quaternion must be non-zero"),
    ("mount_robot", ("agv",), {"offset_quaternion": [0, 0, 0, 0]}, "offset_quaternion must be non-zero"),
    ("set_tcp_target", ([0.5, 0, 0.5], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("plan_to_pose", ([0.5, 0, 0.5], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("add_camera", ("cam", [0, 0, 1], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("add_zone_sensor", ("zone", [0, 0, 1], [1, 1, 1], [0, 0, 0, 0]), {}, "quaternion must be non-zero"),
    ("add_scenario", ("s",), {"obstacles": {"crate": ([0, 0, 0], [0, 0, 0, 0])}},
     'obstacles["crate"] quaternion must be non-zero'),
    # Plan goals and targets, and counts.
    ("plan", ([0, 0, NAN, 0, 0, 0, 0],), {}, "goal must be finite, got [0, 0, NaN, 0, 0, 0, 0]"),
    ("plan_to_pose", ([0.5, NAN, 0.5],), {}, "position must be finite, got [0.5, NaN, 0.5]"),
    ("plan", ([0] * 7,), {"max_iters": -1}, "max_iters must be a non-negative whole number, got -1"),
    ("set_tcp_target", ([0.5, 0, 0.5],), {"max_iters": -3}, "max_iters must be a non-negative whole number, got -3"),
]


@pytest.mark.parametrize("method, args, kwargs, text", CASES, ids=[f"{c[0]}-{c[3]}" for c in CASES])
def test_a_position_that_is_not_a_number_changes_nothing(cell, method, args, kwargs, text):
    before = cell._project_json()
    with pytest.raises(ValueError) as raised:
        getattr(cell, method)(*args, **kwargs)
    assert str(raised.value) == text
    assert cell._project_json() == before


@pytest.mark.parametrize("kwargs, text", [
    ({"base_position": [NAN, 0, 0]}, "base_position must be finite, got [NaN, 0, 0]"),
    ({"base_quaternion": [INF, 0, 0, 1]}, "base_quaternion must be finite, got [inf, 0, 0, 1]"),
])
def test_a_scene_made_around_a_robot_refuses_a_base_that_is_not_a_number(kwargs, text):
    with pytest.raises(ValueError) as raised:
        zv.Scene(zv.Robot.from_urdf(IIWA), **kwargs)
    assert str(raised.value) == text
