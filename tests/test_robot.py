"""Robot, Group and IkResult as scripts use them, on real robot descriptions.

pinocchio loads the same files and is the oracle for names, limits and link
poses. A link pose is read back through `ik`: seeded with a configuration q,
with no restarts and no centering, and aimed at the link's pose that
pinocchio computes for q, the solver must find the target already met, return
q untouched and report the remaining errors our own forward kinematics sees,
which must be at rounding level. Answers of real IK solves are checked by
pinocchio's forward kinematics.
"""

from __future__ import annotations

import functools
import inspect
import math
import os
import pathlib
import re
import shutil

import numpy as np
import pytest

from _build_tools import EXAMPLE_ROBOTS as ERD, RTB_DATA, import_data, missing_data

import zorvane
from zorvane import Group, IkResult, Robot

pin = pytest.importorskip("pinocchio")
pybullet_data = import_data("pybullet_data")

PB = pathlib.Path(pybullet_data.getDataPath())
IIWA = PB / "kuka_iiwa" / "model.urdf"
RTB = RTB_DATA / "xacro" if RTB_DATA else None
HAND_XACRO = RTB / "qut_frankie_description" / "robots" / "hand.urdf.xacro" if RTB else None


def needs(path):
    """The test reads `path`: it fails under scripts/test when the file is
    missing, and skips when run by hand."""

    def wrap(test):
        @functools.wraps(test)
        def run(*args, **kwargs):
            if path is None or not pathlib.Path(path).is_file():
                missing_data(str(path) if path is not None else "rtb-data")
            return test(*args, **kwargs)

        return run

    return wrap


def husky_text() -> str:
    # pybullet's husky keeps two `$(optenv NAME default)` substitutions in
    # its origins; put in their defaults, as an expander would.
    text = (PB / "husky" / "husky.urdf").read_text()
    return re.sub(r"\$\(optenv \S+ ([^)]*)\)", r"\1", text)


@pytest.fixture(scope="module")
def iiwa():
    return Robot.from_urdf(IIWA)


@pytest.fixture(scope="module")
def hand():
    if HAND_XACRO is None or not HAND_XACRO.is_file():
        missing_data("rtb-data")
    return Robot.from_xacro(HAND_XACRO)


# ---------------------------------------------------------------- pinocchio side

def pin_model(source) -> "pin.Model":
    if isinstance(source, pathlib.Path):
        return pin.buildModelFromUrdf(str(source))
    return pin.buildModelFromXML(source)


def pin_q(model, values: dict) -> np.ndarray:
    """pinocchio's configuration from our joint values by name (continuous
    joints as cos/sin; mimic followers, which pinocchio loads as joints of
    their own, from their relation)."""
    q = pin.neutral(model)
    for jid in range(1, model.njoints):
        j, v = model.joints[jid], values[model.names[jid]]
        if j.nq == 1:
            q[j.idx_q] = v
        else:
            q[j.idx_q], q[j.idx_q + 1] = math.cos(v), math.sin(v)
    return q


def pin_link_poses(model, values: dict) -> dict:
    data = model.createData()
    pin.framesForwardKinematics(model, data, pin_q(model, values))
    return {f.name: data.oMf[i].copy() for i, f in enumerate(model.frames) if f.type == pin.FrameType.BODY}


def se3(position, quaternion_xyzw=(0, 0, 0, 1)) -> "pin.SE3":
    x, y, z, w = quaternion_xyzw
    return pin.SE3(pin.Quaternion(w, x, y, z).normalized().matrix(), np.array(position, dtype=float))


def xyzw(M) -> list:
    return list(pin.Quaternion(M.rotation).coeffs())


def rot_dist(A, B) -> float:
    return float(np.linalg.norm(pin.log3(A.rotation.T @ B.rotation)))


def random_q(robot: Robot, rng) -> list:
    return [rng.uniform(*lim) if lim else rng.uniform(-math.pi, math.pi) for lim in robot.joint_limits]


def assert_link_poses(robot: Robot, q: list, expected: dict, tol=1e-9):
    """Every link of `expected` sits where it says, by our kinematics."""
    assert expected
    for link, M in expected.items():
        r = robot.ik(list(M.translation), xyzw(M), link=link, seed=q, restarts=0, centering=0)
        assert r.converged and r.iters == 0 and r.q == q, (link, r)
        assert r.pos_error < tol and r.rot_error < tol, (link, r)


def assert_reaches(model, robot: Robot, q: list, link: str, target, with_rotation=True):
    M = pin_link_poses(model, robot.joint_values(q))[link]
    assert np.linalg.norm(M.translation - target.translation) < 1e-5
    if with_rotation:
        assert rot_dist(M, target) < 1e-4


# ---------------------------------------------------------------- class surface

MEMBERS = {
    "from_urdf": "(path)",
    "from_urdf_string": "(xml)",
    "from_xacro": "(path)",
    "from_usd": "(path, articulation_root=None, search_paths=None)",
    "joint_values": "($self, positions)",
    "group": "($self, name)",
    "define_group": "($self, name, tip, joints=None, flange=None)",
    "allow_collisions": "($self, pairs)",
    "mount": "($self, part, at, offset_position=None, offset_quaternion=None, prefix=None, group=None)",
    "dual_arm": ("(left, right, left_position=None, left_quaternion=None, right_position=None, "
                 "right_quaternion=None, body=None, left_mount=None, right_mount=None)"),
    "ik": ("($self, position, quaternion=None, link=None, seed=None, max_iters=100, restarts=None, "
           "group=None, centering=None)"),
    "attach_tool": ("($self, tool, flange=None, mount=None, offset_position=None, offset_quaternion=None, "
                    "tcp=None, prefix=None, group=None)"),
}
PROPERTIES = ["name", "dof", "joint_names", "joint_limits", "mimic_joints", "link_names", "tcp_link",
              "flange_link", "mount_link", "grasp_frames", "groups", "allowed_collisions"]


def test_class_surface():
    assert Robot.__doc__ == "A parsed robot model (kinematic tree + geometry). Immutable."
    assert Group.__doc__ == ("A planning group of a robot \u2014 an arm: the joints one planned motion\n"
                             "drives and the link it drives to.")
    assert IkResult.__doc__ == "Result of an IK solve."
    for name, sig in MEMBERS.items():
        member = getattr(Robot, name)
        assert member.__text_signature__ == sig, name
        assert member.__doc__.strip(), name
        inspect.signature(member)
    assert [n for n in vars(Robot) if n in MEMBERS] == list(MEMBERS)
    assert [n for n in vars(Robot) if n in PROPERTIES] == PROPERTIES
    assert list(inspect.signature(Robot.ik).parameters)[1:4] == ["position", "quaternion", "link"]
    for cls in (Robot, Group, IkResult):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    assert zorvane.Robot is Robot


# ---------------------------------------------------------------- real robots vs pinocchio

REAL = [
    pytest.param(IIWA, id="pybullet-kuka_iiwa"),
    pytest.param(PB / "franka_panda" / "panda.urdf", id="pybullet-franka_panda"),
    pytest.param(PB / "xarm" / "xarm6_robot.urdf", id="pybullet-xarm6"),
    pytest.param("husky", id="pybullet-husky-defaults"),
    pytest.param(ERD / "ur_description" / "urdf" / "ur5_robot.urdf", id="erd-ur5"),
    pytest.param(ERD / "panda_description" / "urdf" / "panda.urdf", id="erd-panda"),
    pytest.param(ERD / "xarm_description" / "urdf" / "xarm7.urdf", id="erd-xarm7"),
    pytest.param(ERD / "baxter_description" / "urdf" / "baxter.urdf", id="erd-baxter"),
]


def load_both(which):
    if which == "husky":
        text = husky_text()
        return Robot.from_urdf_string(text), pin_model(text)
    if not which.is_file():
        missing_data(str(which))
    return Robot.from_urdf(which), pin_model(which)


@pytest.mark.parametrize("which", REAL)
def test_real_robot_matches_pinocchio(which):
    robot, model = load_both(which)
    rng = np.random.default_rng(7)

    # Links and joints by name; our joint vector lists every moving joint
    # that is not a mimic follower, parents before children.
    assert sorted(robot.link_names) == sorted(pin_link_poses(model, robot.joint_values([0.0] * robot.dof)))
    pin_joints = list(model.names)[1:]
    assert sorted(robot.joint_names + list(robot.mimic_joints)) == sorted(pin_joints)
    assert robot.dof == len(robot.joint_names) == len(robot.joint_limits)
    position = {name: i for i, name in enumerate(robot.joint_names)}
    for jid in range(1, model.njoints):
        parent = model.parents[jid]
        name, parent_name = model.names[jid], model.names[parent]
        if parent and name in position and parent_name in position:
            assert position[parent_name] < position[name]

    for name, lim in zip(robot.joint_names, robot.joint_limits):
        j = model.joints[model.getJointId(name)]
        if j.nq == 2:  # continuous
            assert lim is None
        else:
            lo, hi = model.lowerPositionLimit[j.idx_q], model.upperPositionLimit[j.idx_q]
            assert lim == pytest.approx((lo, hi), abs=1e-12)
    for follower, (driver, mult, offset) in robot.mimic_joints.items():
        q = random_q(robot, rng)
        values = robot.joint_values(q)
        assert values[follower] == mult * q[robot.joint_names.index(driver)] + offset

    # Every link's pose at two random configurations.
    for _ in range(2):
        q = random_q(robot, rng)
        assert_link_poses(robot, q, pin_link_poses(model, robot.joint_values(q)))


def test_husky_description_with_substitutions_is_refused_like_pinocchio():
    path = PB / "husky" / "husky.urdf"
    with pytest.raises(ValueError, match=r"^failed to parse robot description: .*imu_joint"):
        Robot.from_urdf(path)
    with pytest.raises(ValueError):
        pin.buildModelFromUrdf(str(path))
    husky = Robot.from_urdf_string(husky_text())
    assert husky.joint_limits == [None] * 4  # four continuous wheels


# ---------------------------------------------------------------- IK

IK_ARMS = [
    pytest.param(IIWA, id="kuka_iiwa"),
    pytest.param(PB / "xarm" / "xarm6_robot.urdf", id="xarm6"),
    pytest.param(ERD / "ur_description" / "urdf" / "ur5_robot.urdf", id="ur5"),
    pytest.param(ERD / "panda_description" / "urdf" / "panda.urdf", id="erd-panda"),
]


@pytest.mark.parametrize("path", IK_ARMS)
def test_ik_reaches_seeded_targets_by_pinocchio(path):
    robot, model = load_both(path)
    group = robot.group(robot.groups[0])
    rng = np.random.default_rng(2024)
    for trial in range(6):
        q_star = random_q(robot, rng)
        target = pin_link_poses(model, robot.joint_values(q_star))[group.tip]
        with_rotation = trial % 2 == 0
        quat = xyzw(target) if with_rotation else None
        r = robot.ik(target.translation, quat)
        assert r.converged, (trial, r)
        assert len(r.q) == robot.dof
        for v, lim in zip(r.q, robot.joint_limits):
            assert lim is None or lim[0] <= v <= lim[1]
        assert_reaches(model, robot, r.q, group.tip, target, with_rotation)
        assert r.pos_error < 1e-5 and (r.rot_error < 1e-4 if with_rotation else r.rot_error == 0)
        again = robot.ik(tuple(target.translation), quat)
        assert (again.q, again.iters, again.pos_error, again.rot_error) == (r.q, r.iters, r.pos_error, r.rot_error)


def test_ik_settings(iiwa):
    model = pin_model(IIWA)
    rng = np.random.default_rng(5)
    q_star = random_q(iiwa, rng)
    target = pin_link_poses(model, iiwa.joint_values(q_star))["lbr_iiwa_link_7"]
    seed = [0.1] * 7
    # Every spelling of the defaults gives the same answer.
    base = iiwa.ik(target.translation, xyzw(target), seed=seed)
    for kwargs in ({"restarts": 4, "centering": 0.1, "max_iters": 100}, {"restarts": None, "group": None},
                   {"link": "lbr_iiwa_link_7", "group": "arm"}, {"centering": np.float64(0.1)}):
        r = iiwa.ik(np.array(target.translation), xyzw(target), seed=np.array(seed), **kwargs)
        assert r.q == base.q, kwargs
    # No restarts and a few iterations: the best configuration from that seed.
    short = iiwa.ik(target.translation, xyzw(target), seed=seed, max_iters=3, restarts=0)
    assert not short.converged and short.iters <= 3 and short.pos_error > 1e-5
    # Without centering the free joints are not drawn to mid-range.
    free = iiwa.ik(target.translation, seed=seed, centering=-0.0)
    assert free.converged and free.q != iiwa.ik(target.translation, seed=seed).q
    # A target nobody reaches still answers, with its best configuration.
    far = iiwa.ik([5.0, 0.0, 0.0])
    assert not far.converged and far.pos_error > 3.0 and len(far.q) == 7


IK_REFUSALS = [
    ({"centering": -0.5}, ValueError, "centering must be a non-negative number, got -0.5"),
    ({"centering": math.nan}, ValueError, "centering must be a non-negative number, got NaN"),
    ({"centering": math.inf}, ValueError, "centering must be a non-negative number, got inf"),
    ({"seed": [0.0] * 5}, ValueError, "expected 7 joint positions, got 5"),
    ({"group": "left"}, ValueError, 'unknown group `left`; groups: ["arm"]'),
    ({"link": "flange"}, ValueError, "unknown link `flange`"),
    ({"group": "arm", "link": "nope"}, ValueError, "unknown link `nope`"),
    # Checked in that order: group and link, then centering, then the seed.
    ({"group": "x", "centering": -1, "seed": [0]}, ValueError, 'unknown group `x`; groups: ["arm"]'),
    ({"centering": -1, "seed": [0]}, ValueError, "centering must be a non-negative number, got -1"),
    ({"max_iters": None}, TypeError, "argument 'max_iters': "),
    ({"max_iters": 2.0}, TypeError, "argument 'max_iters': "),
    ({"restarts": -1}, ValueError, "restarts must be a non-negative whole number, got -1"),
    ({"max_iters": -5}, ValueError, "max_iters must be a non-negative whole number, got -5"),
    ({"max_iters": 2**32}, OverflowError, ""),
    ({"quaternion": [0, 0, 0, 0]}, ValueError, "quaternion must be non-zero"),
    ({"quaternion": [math.nan, 0, 0, 1]}, ValueError, "quaternion must be finite, got [NaN, 0, 0, 1]"),
    ({"seed": "0000000"}, TypeError, "argument 'seed': "),
    ({"quaternion": [0, 0, 1]}, ValueError, "expected a sequence of length 4 (got 3)"),
    ({"centering": "0.1"}, TypeError, "argument 'centering': "),
    ({"link": 3}, TypeError, "argument 'link': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize(("kwargs", "exc", "text"), IK_REFUSALS)
def test_ik_refusals(iiwa, kwargs, exc, text):
    with pytest.raises(exc) as err:
        iiwa.ik([0.4, 0.0, 0.6], **kwargs)
    assert str(err.value).startswith(text) and (exc is not ValueError or str(err.value) == text)


def test_ik_position_shapes(iiwa):
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        iiwa.ik([0.4, 0.1])
    with pytest.raises(TypeError, match="^argument 'position': "):
        iiwa.ik(5)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'position'"):
        iiwa.ik()
    # A quaternion's length does not matter.
    assert iiwa.ik([0.4, 0, 0.6], [0, 0, 0, 2]).q == iiwa.ik([0.4, 0, 0.6], [0, 0, 0, 1]).q


def test_ik_result_repr_and_values(iiwa):
    r = iiwa.ik([0.4, 0.1, 0.6], [0, 1, 0, 0], seed=[0.2] * 7)
    assert isinstance(r.q, list) and all(type(v) is float for v in r.q)
    assert type(r.converged) is bool and type(r.iters) is int

    def exp2(v):
        mantissa, exponent = f"{v:.2e}".split("e")
        return f"{mantissa}e{int(exponent)}"

    assert repr(r) == (f"IkResult(converged={str(r.converged).lower()}, pos_error={exp2(r.pos_error)}, "
                       f"rot_error={exp2(r.rot_error)}, iters={r.iters})")
    exact = iiwa.ik([0.0, 0.0, 0.0], [0, 0, 0, 1], link="lbr_iiwa_link_0")  # the base is where it is
    assert repr(exact) == "IkResult(converged=true, pos_error=0.00e0, rot_error=0.00e0, iters=0)"
    far = iiwa.ik([5.0, 0, 0], max_iters=1, restarts=0)
    assert repr(far).startswith("IkResult(converged=false, pos_error=")


# ---------------------------------------------------------------- queries

def test_queries_of_a_real_arm(iiwa):
    assert repr(iiwa) == "Robot(name='lbr_iiwa', dof=7, links=8)"
    assert iiwa.name == "lbr_iiwa" and iiwa.dof == 7
    assert iiwa.joint_names == [f"lbr_iiwa_joint_{i}" for i in range(1, 8)]
    assert iiwa.link_names == [f"lbr_iiwa_link_{i}" for i in range(8)]
    assert iiwa.tcp_link == "lbr_iiwa_link_7"
    assert (iiwa.flange_link, iiwa.mount_link, iiwa.grasp_frames, iiwa.allowed_collisions) == (None, None, [], [])
    assert iiwa.groups == ["arm"]
    g = iiwa.group("arm")
    assert repr(g) == "Group(name='arm', joints=7, tip='lbr_iiwa_link_7', derived)"
    assert (g.name, g.joints, g.tip, g.flange, g.base, g.first_link, g.derived) == (
        "arm", iiwa.joint_names, "lbr_iiwa_link_7", None, "lbr_iiwa_link_0", "lbr_iiwa_link_1", True)
    with pytest.raises(ValueError, match=r'^unknown group `left`; groups: \["arm"\]$'):
        iiwa.group("left")
    with pytest.raises(ValueError, match=r"^expected 7 joint positions, got 5$"):
        iiwa.joint_values([0.0] * 5)
    assert Robot.from_urdf(str(IIWA)).joint_names == Robot.from_urdf(os.fspath(IIWA)).joint_names


def test_names_are_listed_in_byte_order():
    urdf = """<robot name="order">
      <link name="base"/><link name="l1"/><link name="l2"/><link name="l3"/><link name="l4"/><link name="l5"/>
      <joint name="joint_1" type="revolute"><parent link="base"/><child link="l1"/>
        <limit lower="-1" upper="1" effort="1" velocity="1"/></joint>
      <joint name="b_joint" type="revolute"><parent link="l1"/><child link="l2"/>
        <limit lower="-1" upper="1" effort="1" velocity="1"/><mimic joint="joint_1" multiplier="2" offset="0.5"/></joint>
      <joint name="a_joint" type="revolute"><parent link="l2"/><child link="l3"/>
        <limit lower="-1" upper="1" effort="1" velocity="1"/><mimic joint="b_joint" multiplier="-1"/></joint>
      <joint name="Z_fixed" type="fixed"><parent link="l3"/><child link="l4"/></joint>
      <joint name="spin" type="continuous"><parent link="l4"/><child link="l5"/></joint>
    </robot>"""
    r = Robot.from_urdf_string(urdf)
    assert r.joint_names == ["joint_1", "spin"] and r.joint_limits == [(-1.0, 1.0), None]
    # a_joint follows b_joint, which follows joint_1: stored against joint_1.
    assert list(r.mimic_joints.items()) == [("a_joint", ("joint_1", -2.0, -0.5)), ("b_joint", ("joint_1", 2.0, 0.5))]
    values = r.joint_values([0.25, 3.0])
    assert list(values) == ["Z_fixed", "a_joint", "b_joint", "joint_1", "spin"]
    assert values == {"Z_fixed": 0.0, "a_joint": -1.0, "b_joint": 1.0, "joint_1": 0.25, "spin": 3.0}
    fixed = Robot.from_urdf_string('<robot name="f"><link name="a"/><link name="b"/>'
                                   '<joint name="j" type="fixed"><parent link="a"/><child link="b"/></joint></robot>')
    assert (fixed.dof, fixed.joint_names, fixed.joint_limits, fixed.joint_values(())) == (0, [], [], {"j": 0.0})


LOAD_REFUSALS = [
    (lambda: Robot.from_urdf_string(""), ValueError, "failed to parse robot description: "),
    (lambda: Robot.from_urdf(PB / "no_such_robot.urdf"), ValueError, "failed to parse robot description: "),
    (lambda: Robot.from_urdf_string('<robot name="x"><link name="a"/><link name="b"/></robot>'), ValueError,
     'robot has multiple root links: ["a", "b"]'),
    # A real description whose fixed gripper joint declares a mimic.
    (lambda: Robot.from_urdf(ERD / "talos_data" / "robots" / "talos_left_arm.urdf"), ValueError,
     "fixed joint `gripper_left_inner_double_joint` cannot mimic another joint"),
    (lambda: Robot.from_urdf(5), TypeError, "argument 'path': "),
    (lambda: Robot.from_urdf_string(b"<robot/>"), TypeError, "argument 'xml': "),
    (lambda: Robot.from_xacro(None), TypeError, "argument 'path': "),
    (lambda: Robot.from_urdf(), TypeError, "from_urdf() missing 1 required positional argument: 'path'"),
    (lambda: Robot.from_urdf(IIWA, IIWA), TypeError, "from_urdf() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize(("call", "exc", "text"), LOAD_REFUSALS)
def test_load_refusals(call, exc, text):
    with pytest.raises(exc) as err:
        call()
    assert text in str(err.value)


# ---------------------------------------------------------------- xacro

@needs(RTB / "kuka_description" / "kuka_lbr_iiwa" / "urdf" / "lbr_iiwa_14_r820.xacro" if RTB else None)
def test_from_xacro_matches_the_vendors_urdf(tmp_path, monkeypatch):
    folder = RTB / "kuka_description"
    xacro_file = folder / "kuka_lbr_iiwa" / "urdf" / "lbr_iiwa_14_r820.xacro"
    # Without its packages the refusal names the construct, its line and
    # where packages are looked for.
    for var in ("ROS_PACKAGE_PATH", "AMENT_PREFIX_PATH", "COLCON_PREFIX_PATH"):
        monkeypatch.delenv(var, raising=False)
    with pytest.raises(ValueError) as err:
        Robot.from_xacro(xacro_file)
    assert str(err.value) == (f"failed to parse robot description: while processing xacro file `{xacro_file}`, line 3: "
                              "package `kuka_lbr_iiwa_support` not found in the package map, ROS_PACKAGE_PATH, "
                              "AMENT_PREFIX_PATH or COLCON_PREFIX_PATH")
    # The description finds its macros, and its meshes by package://, as
    # packages kuka_lbr_iiwa_support and kuka_resources; a package root with
    # those names points at them.
    (tmp_path / "kuka_lbr_iiwa_support").symlink_to(folder / "kuka_lbr_iiwa")
    (tmp_path / "kuka_resources").symlink_to(folder / "kuka_resources")
    monkeypatch.setenv("ROS_PACKAGE_PATH", str(tmp_path))
    robot = Robot.from_xacro(xacro_file)
    meshes = zorvane.Scene(robot)._asset_paths()
    assert len(meshes) == 16 and all(m.is_file() for m in meshes)
    model = pin_model(folder / "kuka_lbr_iiwa" / "urdf" / "lbr_iiwa_14_r820.urdf")
    assert repr(robot) == "Robot(name='kuka_lbr_iiwa_14_r820', dof=7, links=10)"
    assert robot.joint_names == [f"joint_a{i}" for i in range(1, 8)]
    assert robot.joint_limits == pytest.approx([(lo, hi) for lo, hi in zip(model.lowerPositionLimit,
                                                                               model.upperPositionLimit)])
    rng = np.random.default_rng(3)
    q = random_q(robot, rng)
    assert_link_poses(robot, q, pin_link_poses(model, robot.joint_values(q)))


@needs(HAND_XACRO)
def test_from_xacro_agrees_with_the_xacro_package(hand):
    xacro = pytest.importorskip("xacro")
    text = xacro.process_file(str(HAND_XACRO)).toxml()
    model = pin_model(text)
    assert hand.link_names == ["panda_hand", "panda_leftfinger", "panda_rightfinger"]
    assert hand.joint_names == ["panda_finger_joint1"]
    assert hand.mimic_joints == {"panda_finger_joint2": ("panda_finger_joint1", 1.0, 0.0)}
    assert Robot.from_urdf_string(text).link_names == hand.link_names
    for q in ([0.0], [0.013], [0.04]):
        assert_link_poses(hand, q, pin_link_poses(model, hand.joint_values(q)))


@needs(HAND_XACRO)
@pytest.mark.parametrize("doctype", [False, True], ids=["undeclared", "declared"])
def test_every_reader_refuses_an_entity_it_does_not_expand(tmp_path, doctype):
    """pybullet's iiwa and the Franka hand's xacro pair with `&j;` put into
    a name (and into the included file), with and without a DOCTYPE that
    declares it: no reader here expands entities, so from_urdf_string,
    from_urdf and from_xacro all refuse the reference, naming it and its
    place, where pugixml alone would keep a link named `&j;`. The xacro
    package refuses the undeclared one too."""
    declared = '<!DOCTYPE robot [<!ENTITY j "x">]>\n' if doctype else ""

    def entity(text: str, old: str, new: str) -> str:
        assert old in text
        text = text.replace(old, new)
        head, sep, rest = text.partition("?>\n") if text.startswith("<?xml") else ("", "", text)
        return f"{head}{sep}{declared}{rest}"

    urdf = entity(IIWA.read_text(), '"lbr_iiwa_link_0"', '"&j;"')
    (tmp_path / "iiwa.urdf").write_text(urdf)
    for name in ("hand.urdf.xacro", "hand.xacro"):
        shutil.copy(HAND_XACRO.parent / name, tmp_path / name)
    top, inner = tmp_path / "hand.urdf.xacro", tmp_path / "hand.xacro"
    top.write_text(entity(top.read_text(), 'ns="panda"', 'ns="&j;"'))
    here = {"string": lambda: Robot.from_urdf_string(urdf), "file": lambda: Robot.from_urdf(tmp_path / "iiwa.urdf"),
            "xacro": lambda: Robot.from_xacro(top)}
    said = {}
    for reader, call in here.items():
        with pytest.raises(ValueError) as err:
            call()
        said[reader] = str(err.value)
    before = urdf[:urdf.index('"&j;"') + 1]
    line, column = before.count("\n") + 1, len(before) - before.rfind("\n")
    assert said["string"] == said["file"] == \
        f"failed to parse robot description: unknown entity reference `&j;` at {line}:{column}"
    assert said["xacro"].startswith("failed to parse robot description: failed to parse xacro XML: "
                                    "unknown entity reference `&j;` at line ")
    assert said["xacro"].endswith(f" of `{top}`")
    # The included file is read as strictly.
    top.write_text((HAND_XACRO.parent / "hand.urdf.xacro").read_text())
    inner.write_text(entity(inner.read_text(), "${ns}_hand", "${ns}&j;"))
    with pytest.raises(ValueError, match=rf"unknown entity reference `&j;` at line \d+, column \d+ of `{re.escape(str(inner))}`$"):
        Robot.from_xacro(top)
    if not doctype:
        xacro = pytest.importorskip("xacro")
        with pytest.raises(Exception, match="undefined entity"):
            xacro.process_file(str(top))


# ---------------------------------------------------------------- composition

def composed_pin(arm_path, hand_text, at_link, offset):
    arm, tool = pin_model(arm_path), pin_model(hand_text)
    return pin.appendModel(arm, tool, arm.getFrameId(at_link, pin.FrameType.BODY), offset)


def snapshot(robot):
    return (robot.joint_names, robot.link_names, robot.groups, robot.allowed_collisions, robot.tcp_link)


@needs(HAND_XACRO)
def test_attach_tool_welds_a_real_gripper(iiwa, hand):
    xacro = pytest.importorskip("xacro")
    before = snapshot(iiwa), snapshot(hand)
    with pytest.raises(ValueError, match=r"^the robot declares no flange frame to mount a tool on \(catalog "
                                         r"packages do\); pass `flange=` explicitly$"):
        iiwa.attach_tool(hand)
    quat = [0, 0, math.sin(-math.pi / 8), math.cos(-math.pi / 8)]
    tool = iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", offset_position=(0, 0, 0.045), offset_quaternion=quat)
    assert (snapshot(iiwa), snapshot(hand)) == before
    assert tool.joint_names == iiwa.joint_names + hand.joint_names
    assert tool.link_names == iiwa.link_names + hand.link_names
    assert tool.mimic_joints == hand.mimic_joints
    assert tool.tcp_link == "panda_leftfinger"

    model = composed_pin(IIWA, xacro.process_file(str(HAND_XACRO)).toxml(), "lbr_iiwa_link_7",
                         se3([0, 0, 0.045], quat))
    rng = np.random.default_rng(11)
    for _ in range(2):
        q = random_q(tool, rng)
        assert_link_poses(tool, q, pin_link_poses(model, tool.joint_values(q)))
    # The composite solves for its TCP like any arm.
    q_star = random_q(tool, rng)
    target = pin_link_poses(model, tool.joint_values(q_star))["panda_leftfinger"]
    r = tool.ik(target.translation, xyzw(target))
    assert r.converged
    assert_reaches(model, tool, r.q, "panda_leftfinger", target)

    # The TCP named; an unnormalised quaternion; one that names no rotation.
    assert iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", tcp="panda_rightfinger").tcp_link == "panda_rightfinger"
    plain = iiwa.attach_tool(hand, flange="lbr_iiwa_link_7")
    q = random_q(plain, rng)
    other = iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", offset_quaternion=[0, 0, 0, 2])
    assert_link_poses(other, q, pin_link_poses(composed_pin(IIWA, xacro.process_file(str(HAND_XACRO)).toxml(),
                                                            "lbr_iiwa_link_7", pin.SE3.Identity()),
                                               plain.joint_values(q)))
    for odd, text in (([0, 0, 0, 0], "offset_quaternion must be non-zero"),
                      ([math.nan, 0, 0, 1], "offset_quaternion must be finite, got [NaN, 0, 0, 1]")):
        with pytest.raises(ValueError) as err:
            iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", offset_quaternion=odd)
        assert str(err.value) == text


@needs(HAND_XACRO)
def test_attach_tool_refusals(iiwa, hand):
    tool = iiwa.attach_tool(hand, flange="lbr_iiwa_link_7")
    cases = [
        (lambda: tool.attach_tool(hand, flange="lbr_iiwa_link_7"),
         "`panda_hand` names both a robot and a tool link; pass a prefix to keep them apart"),
        (lambda: iiwa.attach_tool(hand, flange="lbr_iiwa_link_9"),
         "flange link `lbr_iiwa_link_9` does not exist on the robot"),
        (lambda: iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", mount="panda_leftfinger"),
         "mount link `panda_leftfinger` is not the tool's root link (`panda_hand`); zorvane welds the tool by its "
         "root \u2014 re-root the tool model or mount it by `panda_hand`"),
        (lambda: iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", mount="palm"),
         "mount link `palm` does not exist on the tool"),
        (lambda: iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", tcp="tip"), "TCP link `tip` does not exist on the tool"),
        (lambda: iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", group="left"), "unknown group `left`"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == text
    with pytest.raises(TypeError, match="^argument 'tool': 'str' object cannot be converted to 'Robot'$"):
        iiwa.attach_tool("hand")
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 4\)$"):
        iiwa.attach_tool(hand, flange="lbr_iiwa_link_7", offset_position=[0, 0, 0, 1])
    two = tool.attach_tool(hand, flange="lbr_iiwa_link_0", prefix="g2_")
    assert two.link_names[-3:] == ["g2_panda_hand", "g2_panda_leftfinger", "g2_panda_rightfinger"]
    # Joints are numbered breadth-first from the root: the finger of a gripper
    # welded to the base link, two joints deep, follows the arm's second joint.
    assert sorted(two.joint_names) == sorted(tool.joint_names + ["g2_panda_finger_joint1"])
    assert two.joint_names.index("g2_panda_finger_joint1") == 2 and "g2_panda_finger_joint2" in two.mimic_joints


def test_dual_arm_of_two_real_arms(iiwa):
    model = pin_model(IIWA)
    lp, rp, rq = [0.0, 0.4, 0.2], [0.0, -0.4, 0.2], [0.0, 0.0, 1.0, 0.0]
    before = snapshot(iiwa)
    dual = Robot.dual_arm(iiwa, iiwa, left_position=lp, right_position=rp, right_quaternion=rq)
    assert snapshot(iiwa) == before
    assert repr(dual) == "Robot(name='lbr_iiwa_dual', dof=14, links=17)"
    assert dual.link_names[0] == "body"
    # Numbered breadth-first from the body, the two alike arms' joints alternate.
    assert dual.joint_names == [f"{side}_{n}" for n in iiwa.joint_names for side in ("left", "right")]
    assert dual.groups == ["left", "right"]
    left = dual.group("left")
    assert repr(left) == "Group(name='left', joints=7, tip='left_lbr_iiwa_link_7')"
    assert (left.base, left.first_link, left.derived) == ("left_lbr_iiwa_link_0", "left_lbr_iiwa_link_1", False)
    assert left.joints == [f"left_{n}" for n in iiwa.joint_names]
    assert dual.group("right").joints == [f"right_{n}" for n in iiwa.joint_names]

    # Both arms' links where each arm's own kinematics puts them, from their mounts.
    rng = np.random.default_rng(9)
    q = random_q(dual, rng)
    expected = {"body": pin.SE3.Identity()}
    for side, pose, qs in (("left", se3(lp), q[0::2]), ("right", se3(rp, rq), q[1::2])):
        for link, M in pin_link_poses(model, iiwa.joint_values(qs)).items():
            expected[f"{side}_{link}"] = pose * M
    assert_link_poses(dual, q, expected)

    # Solving one arm leaves the other where the seed has it.
    q_star = random_q(iiwa, rng)
    target = se3(rp, rq) * pin_link_poses(model, iiwa.joint_values(q_star))["lbr_iiwa_link_7"]
    seed = random_q(dual, rng)
    for kwargs in ({"group": "right"}, {"link": "right_lbr_iiwa_link_7"}):
        r = dual.ik(target.translation, xyzw(target), seed=seed, **kwargs)
        assert r.converged and r.q[0::2] == seed[0::2], kwargs
        reached = se3(rp, rq) * pin_link_poses(model, iiwa.joint_values(r.q[1::2]))["lbr_iiwa_link_7"]
        assert np.linalg.norm(reached.translation - target.translation) < 1e-5 and rot_dist(reached, target) < 1e-4

    names = r'\["left", "right"\]'
    with pytest.raises(ValueError, match=rf"^the robot has several arms \({names}\); pass group=$"):
        dual.ik(target.translation)
    with pytest.raises(ValueError, match=rf"^the robot has several arms \({names}\); use group\(name\).tip$"):
        dual.tcp_link
    with pytest.raises(ValueError, match=rf"^unknown group `arm`; groups: {names}$"):
        dual.group("arm")
    with pytest.raises(ValueError, match=rf"^unknown group `arm`; groups: {names}$"):
        dual.ik(target.translation, group="arm")
    with pytest.raises(TypeError, match="^argument 'body': "):
        Robot.dual_arm(iiwa, iiwa, body="base")


@needs(HAND_XACRO)
def test_tools_on_a_dual_arm_go_to_the_named_arm(iiwa, hand):
    dual = Robot.dual_arm(iiwa, iiwa)
    with pytest.raises(ValueError, match=r'^the robot has several groups \(\["left", "right"\]\); pass `group=` '
                                         r"to say which arm$"):
        dual.attach_tool(hand, flange=None)
    with_hand = dual.attach_tool(hand, group="left", flange="left_lbr_iiwa_link_7")
    assert with_hand.group("left").tip == "panda_leftfinger"
    assert with_hand.group("right").tip == "right_lbr_iiwa_link_7"
    assert with_hand.joint_names[-1] == "panda_finger_joint1"


def test_mount_and_declared_groups(iiwa):
    husky = Robot.from_urdf_string(husky_text())
    model = pin_model(IIWA)
    offset = se3([0.1, 0.0, 0.05], [0, 0, math.sin(0.3), math.cos(0.3)])
    rover = husky.mount(iiwa, "top_plate_link", offset.translation, xyzw(offset), prefix="iiwa_")
    assert rover.groups[-1] == "iiwa" and husky.groups == ["arm"] and husky.group("arm").derived
    g = rover.group("iiwa")
    assert (g.joints, g.tip, g.derived) == ([f"iiwa_{n}" for n in iiwa.joint_names], "iiwa_lbr_iiwa_link_7", False)
    assert rover.joint_names == husky.joint_names + g.joints
    # The arm's links sit on the plate at the offset.
    hmodel = pin_model(husky_text())
    rng = np.random.default_rng(4)
    q = random_q(rover, rng)
    plate = pin_link_poses(hmodel, husky.joint_values(q[:4]))["top_plate_link"]
    expected = {f"iiwa_{k}": plate * offset * M for k, M in pin_link_poses(model, iiwa.joint_values(q[4:])).items()}
    assert_link_poses(rover, q, expected)
    named = husky.mount(iiwa, "top_plate_link", prefix="a_", group="manip")
    assert named.groups[-1] == "manip" and named.group("manip").joints == [f"a_{n}" for n in iiwa.joint_names]
    with pytest.raises(ValueError, match="^`iiwa` names both a robot and a tool group; pass a prefix"):
        rover.mount(iiwa, "user_rail_link", prefix="iiwa2_", group="iiwa")
    with pytest.raises(ValueError, match="^flange link `roof` does not exist on the robot$"):
        husky.mount(iiwa, "roof")


def test_define_group(iiwa):
    panda = Robot.from_urdf(PB / "franka_panda" / "panda.urdf")
    arm_joints = [f"panda_joint{i}" for i in range(1, 8)]
    one = panda.define_group("left", "panda_hand", arm_joints)
    assert one.groups == ["left"] and panda.groups == ["arm"]
    g = one.group("left")
    assert (repr(g), g.joints, g.flange, g.base, g.first_link) == (
        "Group(name='left', joints=7, tip='panda_hand')", arm_joints, None, "panda_link0", "panda_link1")
    two = one.define_group("fingers", "panda_leftfinger", ("panda_finger_joint1",), flange="panda_hand")
    assert two.groups == ["left", "fingers"] and two.group("fingers").flange == "panda_hand"
    assert two.define_group("left", "panda_link4").group("left").joints == arm_joints[:4]
    refusals = [
        (("g", "nope"), "group `g`: link `nope` does not exist on the robot"),
        (("g", "panda_hand", ["panda_joint9"]), "group `g`: joint `panda_joint9` does not exist on the robot"),
        (("g", "panda_hand", ["panda_finger_joint2"]), "group `g`: joint `panda_finger_joint2` carries no degree of "
         "freedom (fixed, or a mimic follower \u2014 name the joint that drives it)"),
        (("g", "panda_hand", None, "nope"), "group `g`: link `nope` does not exist on the robot"),
    ]
    for args, text in refusals:
        with pytest.raises(ValueError) as err:
            panda.define_group(*args)
        assert str(err.value) == text
    with pytest.raises(TypeError, match="^argument 'joints': "):
        panda.define_group("g", "panda_hand", "panda_joint1")
    # Declared groups: the IK of one arm moves its joints only.
    r = two.ik([0.4, 0.1, 0.5], group="left")
    assert r.converged and r.q[7] == 0.0


def test_allow_collisions(iiwa):
    a, b, c = "lbr_iiwa_link_2", "lbr_iiwa_link_5", "lbr_iiwa_link_0"
    r = iiwa.allow_collisions([(b, a), (a, b), (c, b)])
    assert r.allowed_collisions == [(a, b), (c, b)] and iiwa.allowed_collisions == []
    assert r.allow_collisions([(a, b)]).allowed_collisions == [(a, b), (c, b)]
    refusals = [
        ([(a, b), (a, a)], ValueError, f"allowed collision `{a}` x `{a}`: a link does not collide with itself"),
        ([(a, "x")], ValueError, f"allowed collision `{a}` x `x`: link `x` does not exist on the robot"),
        ([("x", "y")], ValueError, "allowed collision `x` x `y`: link `x` does not exist on the robot"),
        ([[a, b]], TypeError, "argument 'pairs': 'list' object cannot be converted to 'tuple'"),
        ([(a, b, c)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ("ab", TypeError, "argument 'pairs': "),
        ([(a, 1)], TypeError, "argument 'pairs': "),
    ]
    for pairs, exc, text in refusals:
        with pytest.raises(exc) as err:
            iiwa.allow_collisions(pairs)
        assert str(err.value).startswith(text), pairs
    assert iiwa.allowed_collisions == []


def test_group_snapshots_outlive_their_robot():
    robot = Robot.from_urdf(PB / "xarm" / "xarm6_robot.urdf")
    g = robot.group("arm")
    del robot
    assert (g.name, g.tip, len(g.joints)) == ("arm", "link6", 6)


@needs(ERD / "baxter_description" / "urdf" / "baxter.urdf")
def test_several_derived_groups_fall_back_to_the_default_tcp():
    path = ERD / "baxter_description" / "urdf" / "baxter.urdf"
    robot, model = Robot.from_urdf(path), pin_model(path)
    assert len(robot.groups) > 1 and all(robot.group(g).derived for g in robot.groups)
    tcp = robot.tcp_link  # groups read off the tree do not make the TCP ambiguous
    assert tcp == "r_gripper_l_finger_tip"
    rng = np.random.default_rng(8)
    q_star = [min(max(rng.uniform(-0.3, 0.3), lo), hi) for lo, hi in robot.joint_limits]
    target = pin_link_poses(model, robot.joint_values(q_star))[tcp]
    # The fingertip hangs off a prismatic finger that is clamped at its
    # limits; the answer is checked for the link it places, not for the
    # solver's last digits.
    r = robot.ik(target.translation)
    assert r.pos_error < 1e-4
    reached = pin_link_poses(model, robot.joint_values(r.q))[tcp]
    assert np.linalg.norm(reached.translation - target.translation) == pytest.approx(r.pos_error, abs=1e-12)


def test_example_cell_runs(tmp_path):
    import subprocess  # noqa: PLC0415
    import sys  # noqa: PLC0415

    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "cell.py"
    env = {**os.environ, "ZORVANE_CACHE_DIR": str(tmp_path / "cache")}
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert "Robot(name='lbr_iiwa', dof=7, links=8)" in out.stdout and "IkResult(converged=true" in out.stdout
    assert "Scene(robot='arm')" in out.stdout and "('obstacle', 'fixture')" in out.stdout
