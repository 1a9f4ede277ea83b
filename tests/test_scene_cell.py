"""A small fenced cell built from pybullet's robots, as the README's job
builds it: two xArm 6 arms, a KUKA iiwa brought in as scenery under a
prefix, a real STL part, a floor that must stand upright, a part carried
with its touch links; then the collision queries, the exemptions that
excuse what the process needs and the physics declarations."""

from __future__ import annotations

import math
import pathlib

import numpy as np
import pytest

from _build_tools import import_data

import zorvane as zv

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "cache"))


@pytest.fixture
def cell():
    xarm = zv.Robot.from_urdf(PB / "xarm" / "xarm6_robot.urdf")
    scene = zv.Scene(xarm, base_position=[0, 0, 0])
    assert scene.add_robot(xarm, base_position=[0.8, 0, 0], base_quaternion=[0, 0, 1, 0]) == "xarm6_2"
    for name, x, y in (("fence_n", 0.4, 1.0), ("fence_s", 0.4, -1.0)):
        scene.add_box(name, [2.0, 0.05, 1.2], [x, y, 0.6], color=[0.9, 0.8, 0.1])
    scene.add_box("floor", [3, 3, 0.02], [0.4, 0, -0.011], [0, 0, math.sin(0.3), math.cos(0.3)])
    scene.set_obstacle_walkable("floor")
    return scene


def test_the_cell_builds_with_scenery_and_a_mesh(cell):
    names = cell.load_urdf(PB / "kuka_iiwa" / "model.urdf", prefix="cell/", position=[0.4, 2.0, 0])
    assert names == [f"cell/lbr_iiwa_link_{i}" for i in range(8)]
    assert cell.robots == ["xarm6", "xarm6_2"]
    assert cell.add_mesh("finger", PB / "l_finger.stl", [0.4, 0.5, 0.1]) == "finger"
    ramp = cell.add_box("ramp", [1, 1, 0.05], [2, 0, 0], [math.sin(math.radians(1)), 0, 0, math.cos(math.radians(1))])
    with pytest.raises(ValueError) as err:
        cell.set_obstacle_walkable(ramp)
    assert str(err.value).startswith("`ramp` is tilted 2.0° — a walkable box must stand upright")
    assert cell.collision_warnings == []


def test_collisions_before_and_after_exemptions(cell):
    assert not cell.in_collision()
    clear = cell.min_obstacle_distance()
    assert clear > 0.0
    # Fold the second arm into the first: they meet between the bases.
    flange = cell.link_pose("link6", robot="xarm6")[0]
    cell.add_box("stock", [0.1, 0.1, 0.1], flange)
    pairs = cell.check_collisions()
    assert (("link", "link6"), ("obstacle", "stock")) in pairs or (("obstacle", "stock"), ("link", "link6")) in pairs
    assert cell.in_collision() and cell.min_obstacle_distance() == 0.0
    touching = {p for pair in pairs for p in pair if p[0] == "link"}
    for kind, link in touching:
        cell.allow_link_obstacle_contact(link, "stock", robot="xarm6")
    assert not cell.in_collision()
    cell.disallow_link_obstacle_contact("link6", "stock", robot="xarm6")
    assert cell.in_collision()
    with pytest.raises(ValueError) as err:
        cell.disallow_link_obstacle_contact("link6", "stock", robot="xarm6")
    assert str(err.value) == "no allowed contact for link `link6` and obstacle `stock`"


def test_arms_that_meet_are_excused_pair_by_pair(cell):
    cell.set_robot_base_pose([0.35, 0, 0], [0, 0, 1, 0], robot="xarm6_2")
    pairs = [p for p in cell.check_collisions() if p[0][0] == p[1][0] == "link"]
    assert pairs
    for (_, a), (_, b) in pairs:
        cell.allow_inter_robot_collision("xarm6", a, "xarm6_2", b)
        cell.allow_inter_robot_collision("xarm6_2", b, "xarm6", a)  # the same pair
    assert not [p for p in cell.check_collisions() if p[0][0] == p[1][0] == "link"]
    with pytest.raises(ValueError) as err:
        cell.allow_inter_robot_collision("xarm6", "link1", "xarm6", "link3")
    assert str(err.value).startswith("`xarm6` is on both sides: this excuses a pair of *different* robots")
    with pytest.raises(ValueError, match=r'^unknown robot `ur5` \(robots: \["xarm6", "xarm6_2"\]\)$'):
        cell.allow_inter_robot_collision("xarm6", "link1", "ur5", "link3")
    with pytest.raises(ValueError, match=r"^robot `xarm6_2` has no link `tool0`$"):
        cell.allow_inter_robot_collision("xarm6", "link1", "xarm6_2", "tool0")


def test_a_part_carried_with_its_touch_links(cell):
    flange = cell.link_pose("link6", robot="xarm6")
    cell.add_box("part", [0.04, 0.04, 0.04], flange[0], flange[1])
    assert cell.in_collision()
    cell.attach("part", touch_links=["link6", "link5"], robot="xarm6")
    assert cell.attachments == [("part", "link6")]
    assert not cell.in_collision()
    # Carried onto a post: the part, reported as an obstacle, hits it.
    cell.add_box("post", [0.05, 0.05, 0.05], [0.3, 0.3, 0.3])
    assert cell.set_tcp_target([0.3, 0.3, 0.3], robot="xarm6").converged
    pairs = cell.check_collisions()
    assert {frozenset(p) for p in pairs} >= {frozenset({("obstacle", "part"), ("obstacle", "post")})}
    assert np.allclose(cell.obstacle_pose("part")[0], cell.link_pose("link6", robot="xarm6")[0], atol=1e-9)


def test_carried_objects_may_meet_obstacles_inside_a_window(cell):
    cell.add_box("peg", [0.02, 0.02, 0.1], [0.4, 0.5, 0.05])
    cell.add_box("hole", [0.1, 0.1, 0.1], [0.4, 0.5, 0.05])
    window = ((0.4, 0.5, 0.0), (0.0, 0.0, 2.0), 0.0, 0.1)
    cell.allow_object_obstacle_contact("peg", "hole", window)
    cell.allow_object_obstacle_contact("peg", "hole")  # re-declared: anywhere
    cell.disallow_object_obstacle_contact("peg", "hole")
    with pytest.raises(ValueError, match=r"^no allowed contact for object `peg` and obstacle `hole`$"):
        cell.disallow_object_obstacle_contact("peg", "hole")
    for bad, text in (
        (((0, 0, 0), (0, 0, 0), 0.1, 0.1), "window axis must not be zero"),
        (((0, 0, 0), (0, 0, 1), -0.1, 0.1),
         "contact window for `peg` in `hole`: radius and angle must be finite and non-negative"),
        (((0, 0, 0), (0, 0, 1), 0.1, math.inf),
         "contact window for `peg` in `hole`: radius and angle must be finite and non-negative"),
    ):
        with pytest.raises(ValueError) as err:
            cell.allow_object_obstacle_contact("peg", "hole", bad)
        assert str(err.value) == text
    with pytest.raises(ValueError, match=r"^`peg` cannot be allowed to meet itself$"):
        cell.allow_object_obstacle_contact("peg", "peg")
    with pytest.raises(ValueError, match=r"^unknown obstacle `pin`$"):
        cell.allow_object_obstacle_contact("pin", "hole")
    with pytest.raises(TypeError, match=r"^argument 'window': 'list' object cannot be converted to 'tuple'$"):
        cell.allow_object_obstacle_contact("peg", "hole", [(0, 0, 0), (0, 0, 1), 0.1, 0.1])
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
        cell.allow_object_obstacle_contact("peg", "hole", ((0, 0, 0), (0, 0, 1), 0.1))


def test_physics_declarations(cell):
    cell.set_physics("floor", friction=0.9)
    cell.set_physics("floor", dynamic=True, mass=None)
    with pytest.raises(ValueError, match=r"^mass must be positive, got 0$"):
        cell.set_physics("floor", mass=0)
    with pytest.raises(ValueError, match=r"^mass must be positive, got NaN$"):
        cell.set_physics("nope", mass=float("nan"))
    with pytest.raises(ValueError, match=r"^unknown obstacle `nope`$"):
        cell.set_physics("nope", friction=0.1)

    assert not cell.robot_physics(robot="xarm6")
    cell.set_robot_physics(robot="xarm6", dynamic=False)
    assert not cell.robot_physics(robot="xarm6")
    cell.set_robot_physics(robot="xarm6", max_force=100.0, floating=False)
    assert cell.robot_physics(robot="xarm6") and not cell.robot_physics(robot="xarm6_2")
    for name in ("max_force", "damping", "mass_floor"):
        with pytest.raises(ValueError, match=rf"^{name} must be positive, got 0$"):
            cell.set_robot_physics(robot="xarm6_2", **{name: 0})
    assert not cell.robot_physics(robot="xarm6_2")
    cell.set_robot_physics(robot="xarm6", dynamic=False, max_force=-1)  # the settings are not read
    assert not cell.robot_physics(robot="xarm6")
    with pytest.raises(ValueError, match=r"^scene has 2 robots; pass robot=<name> \(one of: xarm6, xarm6_2\)$"):
        cell.robot_physics()
    limp = zv.Robot.from_urdf_string(
        '<robot name="limp"><link name="a"/><link name="b"/><joint name="j" type="revolute">'
        '<parent link="a"/><child link="b"/><limit lower="-1" upper="1" effort="0" velocity="1"/></joint></robot>')
    cell.add_robot(limp)
    with pytest.raises(ValueError, match=r"^joint `j` declares no effort limit — pass max_force=$"):
        cell.set_robot_physics(robot="limp")
    cell.set_robot_physics(robot="limp", max_force=5.0)

    cell.set_link_material("link6", friction=1.2, robot="xarm6")
    with pytest.raises(ValueError, match=r"^unknown link `tool0`$"):
        cell.set_link_material("tool0", robot="xarm6")
    # The bare arm has nothing below its tool mount to drive.
    with pytest.raises(ValueError, match=r"^no drive joints under the tool mount `link6` — is a gripper attached"):
        cell.set_gripper_drive(robot="xarm6")
    with pytest.raises(ValueError, match=r"^max_force must be positive, got -1$"):
        cell.set_gripper_drive(joints=["joint6"], robot="xarm6", max_force=-1)
    cell.set_gripper_drive(joints=["joint6"], robot="xarm6", max_force=4.0)
    with pytest.raises(ValueError, match=r"^finger_mass must be positive, got 0$"):
        cell.set_gripper_drive(joints=["joint6"], robot="xarm6", max_force=4.0, finger_mass=0)
    with pytest.raises(ValueError, match=r"^unknown joint `finger`$"):
        cell.set_gripper_drive(joints=["finger"], robot="xarm6")
