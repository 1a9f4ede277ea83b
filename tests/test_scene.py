"""The Scene class as scripts use it: construction, representation and
snapshots, robots and their naming, URDF scenery, robot state and the
asset list. pinocchio is the second opinion on link poses and IK answers."""

from __future__ import annotations

import inspect
import math
import pathlib

import numpy as np
import pytest

from _build_tools import import_data

import zorvane as zv

pin = pytest.importorskip("pinocchio")
pybullet_data = import_data("pybullet_data")

PB = pathlib.Path(pybullet_data.getDataPath())
XARM = PB / "xarm" / "xarm6_robot.urdf"
IIWA = PB / "kuka_iiwa" / "model.urdf"


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    # Convex decompositions of the robots' meshes go to a cache of this run.
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "cache"))


@pytest.fixture(scope="module")
def xarm():
    return zv.Robot.from_urdf(XARM)


@pytest.fixture(scope="module")
def iiwa():
    return zv.Robot.from_urdf(IIWA)


def two_arms(xarm) -> zv.Scene:
    scene = zv.Scene(xarm, name="a")
    scene.add_robot(xarm, name="b", base_position=[1, 0, 0])
    return scene


# ---------------------------------------------------------------- the class

SIGNATURES = {
    "add_robot": "(robot, name=None, base_position=None, base_quaternion=None)",
    "load_urdf": "(path, prefix=None, position=None, quaternion=None, args=None, geometry='visual', frames=True, "
                 "package_paths=None)",
    "load_usd": "(path, prefix=None, search_paths=None)",
    **{f"bind_{d}": "(name, node, channel, tag=None, field=None, invert=False, contact=None, safety=False, "
                    "voltage=None, logic=None, note=None, auto=False)" for d in ("input", "output")},
    "rename_robot": "(robot, name)",
    "set_tcp_target": "(position, quaternion=None, link=None, max_iters=100, robot=None, group=None, centering=None)",
    "link_pose_at": "(link_name, joints, robot=None)",
    "set_physics": "(name, dynamic=None, mass=None, friction=None, restitution=None, linear_damping=None, "
                   "angular_damping=None, ccd=None)",
    "set_obstacle_material": "(name, metalness=None, roughness=None, *, opacity=None, finish=None)",
    "set_obstacle_legend": "(name, title='', stops=None)",
    "attach": "(name, link=None, touch_links=None, robot=None, group=None)",
    "allow_object_obstacle_contact": "(object, obstacle, window=None)",
    "_asset_paths": "()",
}


def test_class_surface():
    assert str(inspect.signature(zv.Scene)) == "(robot=None, base_position=None, base_quaternion=None, name=None)"
    assert zv.Scene.__doc__.startswith("The cell: one or more robots in a workspace, with the obstacles,\nframes,")
    for name, sig in SIGNATURES.items():
        expected = "(self, /)" if sig == "()" else "(self, /, " + sig[1:]
        assert str(inspect.signature(getattr(zv.Scene, name))) == expected, name
    scene = zv.Scene()
    assert str(inspect.signature(scene.check_collisions)) == "()"
    for prop in ("robot", "robots", "joint_positions", "robot_base_pose", "obstacle_names", "frames",
                 "attachments", "collision_warnings"):
        assert isinstance(inspect.getattr_static(zv.Scene, prop), type(inspect.getattr_static(zv.Scene, "robots")))


def test_construction_rules_and_representation(xarm):
    empty = zv.Scene()
    assert repr(empty) == "Scene(robots=[])" and empty.robots == []
    with pytest.raises(ValueError, match=r"^scene has no robot; add one with add_robot$"):
        empty.robot
    for kwargs in ({"name": "a"}, {"base_position": [0, 0, 0]}, {"base_quaternion": [0, 0, 0, 1]}):
        with pytest.raises(ValueError) as err:
            zv.Scene(**kwargs)
        assert str(err.value) == ("base_position/base_quaternion/name describe the robot; pass them with one, "
                                  "or place robots via add_robot")
    assert zv.Scene(name=None).robots == []
    with pytest.raises(TypeError, match=r"^argument 'robot': 'str' object cannot be converted to 'Robot'$"):
        zv.Scene("xarm6")
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        zv.Scene(xarm, base_position=[0, 0])

    one = zv.Scene(xarm, name='it\'s "arm"', base_quaternion=[0, 0, 0, 3])
    assert one.robots == ['it\'s "arm"'] and repr(one) == 'Scene(robot=\'it\'s "arm"\')'
    assert one.robot_base_pose == ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])
    two = two_arms(xarm)
    two.add_robot(xarm, name='q"\\')
    assert repr(two) == r'Scene(robots=["a", "b", "q\"\\"])'
    assert two.robot.name == xarm.name  # the first robot's model, not an error


def test_snapshot_is_independent(xarm):
    scene = zv.Scene(xarm)
    scene.add_box("crate", [0.1, 0.1, 0.1], [2, 0, 0])
    copy = scene._snapshot()
    assert copy.robots == scene.robots and copy.obstacle_names == ["crate"]
    copy.add_sphere("ball", 0.1, [3, 0, 0])
    copy.set_joint_positions([0.1] * 6)
    assert scene.obstacle_names == ["crate"] and scene.joint_positions == [0.0] * 6
    scene.remove_obstacle("crate")
    assert copy.obstacle_names == ["crate", "ball"]


# ---------------------------------------------------------------- robots and naming

def test_robot_naming_and_renaming(xarm, iiwa):
    scene = zv.Scene()
    assert [scene.add_robot(xarm) for _ in range(3)] == ["xarm6", "xarm6_2", "xarm6_3"]
    assert scene.add_robot(iiwa, name="") == "robot"
    assert scene.rename_robot("xarm6_2", "xarm6_2") == "xarm6_2"
    assert scene.rename_robot("xarm6", "xarm6_3") == "xarm6_3_2"
    assert scene.robots == ["xarm6_3_2", "xarm6_2", "xarm6_3", "robot"]
    assert scene.robot_of("robot").name == iiwa.name
    with pytest.raises(ValueError) as err:
        scene.robot_of("nope")
    assert str(err.value) == "unknown robot `nope` (robots: xarm6_3_2, xarm6_2, xarm6_3, robot)"
    with pytest.raises(ValueError) as err:
        scene.set_joint_positions([0.0] * 6)
    assert str(err.value) == ("scene has 4 robots; pass robot=<name> (one of: xarm6_3_2, xarm6_2, xarm6_3, robot)")
    with pytest.raises(ValueError, match=r"^unknown robot `a` \(robots: \)$"):
        zv.Scene().set_joint_positions([], robot="a")


TWO_VISUALS = """<robot name="stand">
  <link name="world_link"/>
  <joint name="fix" type="fixed"><parent link="world_link"/><child link="table"/><origin xyz="0 0 0.5"/></joint>
  <link name="table">
    <visual><geometry><box size="1 1 0.05"/></geometry></visual>
    <visual><origin xyz="0 0 -0.25"/><geometry><cylinder radius="0.05" length="0.5"/></geometry></visual>
    <collision><geometry><box size="1 1 0.05"/></geometry></collision>
  </link>
  <joint name="hinge" type="revolute"><parent link="table"/><child link="lid"/><origin xyz="0 0 0.1"/>
    <axis xyz="1 0 0"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
  <link name="lid"><visual><geometry><sphere radius="0.05"/></geometry></visual></link>
</robot>"""


@pytest.mark.parametrize("prefix, expected_prefix", [(None, ""), ("", ""), ("cell", "cell/"), ("cell//", "cell/"),
                                                     ("/", "/")])
def test_load_urdf_names_obstacles_and_frames(tmp_path, prefix, expected_prefix):
    path = tmp_path / "stand.urdf"
    path.write_text(TWO_VISUALS)
    scene = zv.Scene()
    names = scene.load_urdf(path, prefix=prefix, position=[1, 0, 0])
    p = expected_prefix
    assert names == [f"{p}table/0", f"{p}table/1", f"{p}lid"]
    assert list(scene.frames) == [f"{p}world_link"]
    assert scene.obstacle_pose(f"{p}table/1")[0] == pytest.approx([1.0, 0.0, 0.25])
    assert scene.frame(f"{p}world_link") == ([1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])

    collision = zv.Scene()
    assert collision.load_urdf(path, geometry="collision", frames=False) == ["table"]
    assert collision.frames == {}
    with pytest.raises(ValueError) as err:
        collision.load_urdf(path, geometry="Visual")
    assert str(err.value) == 'geometry must be "visual" or "collision", not `Visual`'
    with pytest.raises(ValueError):
        collision.load_urdf(tmp_path / "missing.urdf")
    assert collision.obstacle_names == ["table"]


# ---------------------------------------------------------------- robot state

def test_joint_and_base_state_are_stored_as_given(xarm):
    scene = two_arms(xarm)
    beyond = [10.0, -10.0, 0.5, 0.0, 0.0, 7.0]  # far outside the limits
    scene.set_joint_positions(np.array(beyond), robot="b")
    assert scene.joint_positions_of("b") == beyond and scene.joint_positions_of("a") == [0.0] * 6
    with pytest.raises(ValueError, match=r"^expected 6 joint positions, got 7$"):
        scene.set_joint_positions([0.0] * 7, robot="b")
    assert scene.joint_positions_of("b") == beyond
    scene.set_robot_base_pose((0, 1, 2), [0, 0, 0, 2], robot="a")
    assert scene.robot_base_pose == ([0.0, 1.0, 2.0], [0.0, 0.0, 0.0, 1.0])
    scene.set_robot_base_pose([0, 0, 0], [1, 1, 0, 0], robot="b")
    assert scene.robot_base_pose_of("b")[1] == pytest.approx([math.sqrt(0.5), math.sqrt(0.5), 0, 0])
    with pytest.raises(TypeError, match=r"^argument 'position': "):
        scene.set_robot_base_pose(5, robot="a")


def pin_pose(path: pathlib.Path, link: str, q: list, base) -> tuple[np.ndarray, np.ndarray]:
    """The link's world pose by pinocchio: the base's pose times the link's."""
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    pin.framesForwardKinematics(model, data, np.array(q))
    M = data.oMf[model.getFrameId(link, pin.FrameType.BODY)]
    x, y, z, w = base[1]
    B = pin.SE3(pin.Quaternion(w, x, y, z).normalized().matrix(), np.array(base[0]))
    W = B * M
    return W.translation, W.rotation


def rotation(quaternion_xyzw) -> np.ndarray:
    x, y, z, w = quaternion_xyzw
    return pin.Quaternion(w, x, y, z).matrix()


def test_link_poses_agree_with_pinocchio(xarm):
    scene = two_arms(xarm)
    base = ([0.3, -0.2, 0.1], [0.0, 0.0, math.sin(0.4), math.cos(0.4)])
    scene.set_robot_base_pose(*base, robot="b")
    rng = np.random.default_rng(7)
    for _ in range(5):
        q = [float(rng.uniform(lo, hi)) for lo, hi in xarm.joint_limits]
        for link in ("link3", "link6"):
            position, quaternion = scene.link_pose_at(link, q, robot="b")
            p, R = pin_pose(XARM, link, q, base)
            assert np.allclose(position, p, atol=1e-12) and np.allclose(rotation(quaternion), R, atol=1e-12)
    assert scene.joint_positions_of("b") == [0.0] * 6  # link_pose_at moves nothing
    scene.set_joint_positions(q, robot="b")
    assert scene.link_pose("link6", robot="b") == scene.link_pose_at("link6", q, robot="b")
    with pytest.raises(ValueError, match=r"^unknown link `tool0`$"):
        scene.link_pose("tool0", robot="b")
    with pytest.raises(ValueError, match=r"^expected 6 joint positions, got 2$"):
        scene.link_pose_at("link6", [0, 0], robot="b")


def test_tcp_targets_reachable_and_not(xarm):
    scene = two_arms(xarm)
    scene.set_robot_base_pose([1, 0, 0], [0, 0, 1, 0], robot="b")
    target = ([1.3, 0.1, 0.35], [1.0, 0.0, 0.0, 0.0])  # flange pointing down
    r = scene.set_tcp_target(*target, robot="b")
    assert isinstance(r, zv.IkResult) and r.converged
    assert scene.joint_positions_of("b") == r.q and scene.joint_positions_of("a") == [0.0] * 6
    p, R = pin_pose(XARM, xarm.tcp_link, r.q, scene.robot_base_pose_of("b"))
    assert np.linalg.norm(p - target[0]) < 1e-4 and np.allclose(R, rotation(target[1]), atol=1e-3)

    far = scene.set_tcp_target([5.0, 0.0, 0.3], robot="a", max_iters=30)
    assert not far.converged and far.pos_error > 3.0
    assert scene.joint_positions_of("a") == far.q != [0.0] * 6  # the best answer is applied
    assert scene.set_tcp_target([0.3, 0.0, 0.3], robot="a", centering=0).converged
    for bad, text in ((-0.5, "-0.5"), (float("nan"), "NaN"), (-1.0, "-1"), (float("inf"), "inf")):
        with pytest.raises(ValueError) as err:
            scene.set_tcp_target([0.3, 0.0, 0.3], robot="a", centering=bad)
        assert str(err.value) == f"centering must be a non-negative number, got {text}"
    with pytest.raises(ValueError, match=r'^unknown group `left`; groups: \["arm"\]$'):
        scene.set_tcp_target([0.3, 0.0, 0.3], robot="a", group="left")


def test_tcp_target_with_declared_arms_needs_a_group(xarm):
    dual = zv.Robot.dual_arm(xarm, xarm, left_position=[0, 0.3, 0], right_position=[0, -0.3, 0])
    scene = zv.Scene(dual)
    with pytest.raises(ValueError) as err:
        scene.set_tcp_target([0.3, 0.3, 0.3])
    assert str(err.value) == 'the robot has several arms (["left", "right"]); pass group='
    before = scene.joint_positions
    r = scene.set_tcp_target([0.3, 0.3, 0.4], group="left")
    moved = [i for i, (a, b) in enumerate(zip(before, r.q)) if a != b]
    names = dual.joint_names
    assert moved and all(names[i].startswith("left_") for i in moved)


def test_asset_paths_are_sorted_and_listed_once(xarm, iiwa, tmp_path):
    scene = zv.Scene(iiwa)
    scene.add_robot(iiwa)
    scene.add_mesh("finger", PB / "l_finger.stl", [3, 0, 0])
    paths = scene._asset_paths()
    assert all(isinstance(p, pathlib.Path) for p in paths)
    assert paths == sorted(set(paths), key=lambda p: p.parts)
    assert pathlib.Path(PB / "l_finger.stl") in paths
    assert sum(p.name == "link_0.obj" for p in paths) == 1
    assert zv.Scene()._asset_paths() == []
