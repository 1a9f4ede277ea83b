"""USD import as users meet it: robots converted from pybullet_data's URDFs by
urdf-usd-converter against the same URDFs (pinocchio as a third opinion),
articulations and scenes authored with usd-core in the test, projects that
carry a USD robot, and hostile stages. Poses of imported nodes are checked
against usd-core's XformCache turned to metres and z up."""
from __future__ import annotations

import json
import math
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import Robot

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom, UsdPhysics  # noqa: E402

pin = pytest.importorskip("pinocchio")
pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())
ROBOTS = pathlib.Path(__file__).parent / "fixtures" / "usd_robots"
CONVERTED = [
    pytest.param(ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda", PB / "kuka_iiwa" / "model.urdf", id="kuka_iiwa"),
    pytest.param(ROBOTS / "franka_panda" / "panda.usda", PB / "franka_panda" / "panda.urdf", id="franka_panda"),
    pytest.param(ROBOTS / "xarm6" / "xarm6.usda", PB / "xarm" / "xarm6_robot.urdf", id="xarm6"),
]
# z up from y up: +90 degrees about x.
UP = np.array([[1.0, 0, 0], [0, 0, -1], [0, 1, 0]])


def last(path: str) -> str:
    return path.rsplit("/", 1)[-1]


def rot(q_xyzw) -> np.ndarray:
    x, y, z, w = q_xyzw
    return pin.Quaternion(w, x, y, z).normalized().matrix()


def stderr_lines(capfd) -> list[str]:
    return [line for line in capfd.readouterr().err.splitlines() if line]


@pytest.fixture(autouse=True)
def mesh_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    return tmp_path / "cache" / "usd-meshes"


# ---------------------------------------------------------------- converted robots


@pytest.mark.parametrize("usd, urdf", CONVERTED)
def test_converted_robot_matches_its_urdf(usd, urdf, capfd):
    robot = Robot.from_usd(usd)
    assert all(line.startswith("zorvane: usd robot import: ") for line in stderr_lines(capfd))
    ref = Robot.from_urdf(urdf)
    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()

    # Names are prim paths; their last segments are the URDF's names.
    assert [last(n) for n in robot.joint_names] == ref.joint_names
    # Limits are stored as 32-bit floats in the stage.
    assert np.abs(np.array(robot.joint_limits) - np.array(ref.joint_limits)).max() < 1e-6
    assert {last(f): (last(d), m, o) for f, (d, m, o) in robot.mimic_joints.items()} == ref.mimic_joints
    links = {last(n): n for n in robot.link_names}
    assert set(links) <= set(ref.link_names) and len(links) >= len(ref.link_names) - 1

    # A link's frame is its prim's, where the converter puts the URDF's link
    # frame, also where it turns the joint's frames (the Panda's right
    # finger, whose joint frames are a half turn about x, was once turned
    # so against the URDF).
    ours, theirs = zv.Scene(robot), zv.Scene(ref)
    rng = np.random.default_rng(20)
    for _ in range(20):
        q = [float(rng.uniform(lo, hi)) for lo, hi in ref.joint_limits]
        ours.set_joint_positions(q)
        theirs.set_joint_positions(q)
        values = ref.joint_values(q)
        pq = pin.neutral(model)
        for jid in range(1, model.njoints):
            pq[model.joints[jid].idx_q] = values[model.names[jid]]
        pin.framesForwardKinematics(model, data, pq)
        for name, path in links.items():
            (p, r), (p_ref, r_ref) = ours.link_pose(path), theirs.link_pose(name)
            M = data.oMf[model.getFrameId(name)]
            for position, R in ((p_ref, rot(r_ref)), (M.translation, M.rotation)):
                assert np.abs(np.array(p) - position).max() < 1e-6, (name, p, position)
                assert np.linalg.norm(pin.log3(rot(r).T @ R)) < 1e-6, name


def test_converted_panda_fingers_keep_their_coupling_and_source():
    robot = Robot.from_usd(ROBOTS / "franka_panda" / "panda.usda")
    assert robot.name == "panda_link0"  # the articulation root's last segment
    assert robot.mimic_joints == {
        "/panda/Physics/panda_finger_joint2": ("/panda/Physics/panda_finger_joint1", 1.0, 0.0)}
    scene = zv.Scene(robot)
    source = json.loads(scene._project_json())["robots"][0]["source"]
    assert source == {"kind": "usd", "path": str(ROBOTS / "franka_panda" / "panda.usda"),
                      "articulation_root": "/panda/Geometry/panda_link0"}
    files = scene._asset_paths()
    assert ROBOTS / "franka_panda" / "panda.usda" in files
    assert ROBOTS / "franka_panda" / "Payload" / "GeometryLibrary.usdc" in files
    assert all(f.is_file() for f in files)


def test_bundled_usd_robot_loads_from_anywhere(tmp_path, capfd):
    robot = Robot.from_usd(ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda")
    scene = zv.Scene(robot)
    q = [0.3, -0.5, 0.7, 1.1, -0.2, 0.4, 0.9]
    scene.set_joint_positions(q)
    bundle = tmp_path / "cell.zorvane"
    scene.save_project(bundle)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = (
        "import json, sys, zorvane as zv\n"
        "s = zv.Scene.load_project(sys.argv[1])\n"
        "r = s.robot_of(json.loads(s._project_json())['robots'][0]['name'])\n"
        "print(json.dumps([r.joint_names, s.joint_positions, [s.link_pose(n) for n in r.link_names]]))\n")
    out = subprocess.run([sys.executable, "-c", script, str(bundle)], cwd=elsewhere, capture_output=True, text=True,
                         env={**os.environ, "ZORVANE_CACHE_DIR": str(tmp_path / "other-cache")}, timeout=120)
    assert out.returncode == 0, out.stderr
    names, positions, poses = json.loads(out.stdout)
    assert names == robot.joint_names and positions == pytest.approx(q, abs=1e-12)
    for link, (p, r) in zip(robot.link_names, poses):
        p0, r0 = scene.link_pose(link)
        assert p == pytest.approx(p0, abs=1e-12) and np.abs(rot(r) - rot(r0)).max() < 1e-12


# ---------------------------------------------------------------- usd-core-authored articulations


def new_stage(path, up="Z", meters=1.0):
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, up)
    UsdGeom.SetStageMetersPerUnit(stage, meters)
    return stage


def body(stage, path, translate=None):
    xf = UsdGeom.Xform.Define(stage, path)
    if translate is not None:
        xf.AddTranslateOp().Set(Gf.Vec3d(*translate))
    UsdPhysics.RigidBodyAPI.Apply(xf.GetPrim())
    return xf.GetPrim()


def joint(stage, path, kind, body0, body1, pos0=(0, 0, 0), axis=None, limits=None):
    j = {"revolute": UsdPhysics.RevoluteJoint, "prismatic": UsdPhysics.PrismaticJoint,
         "fixed": UsdPhysics.FixedJoint, "spherical": UsdPhysics.SphericalJoint}[kind].Define(stage, path)
    if body0:
        j.CreateBody0Rel().SetTargets([body0])
    if body1:
        j.CreateBody1Rel().SetTargets([body1])
    j.CreateLocalPos0Attr().Set(Gf.Vec3f(*pos0))
    if axis:
        j.CreateAxisAttr().Set(axis)
    if limits:
        j.CreateLowerLimitAttr().Set(limits[0])
        j.CreateUpperLimitAttr().Set(limits[1])
    return j.GetPrim()


def test_y_up_centimetre_arm_in_metres_and_radians(tmp_path):
    path = tmp_path / "arm.usda"
    stage = new_stage(path, "Y", 0.01)
    UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/arm").GetPrim())
    body(stage, "/arm/base")
    body(stage, "/arm/upper", (0, 100, 0))
    body(stage, "/arm/slide", (0, 200, 0))
    joint(stage, "/arm/elbow", "revolute", "/arm/base", "/arm/upper", (0, 100, 0), "X", (-90, 45))
    joint(stage, "/arm/extend", "prismatic", "/arm/upper", "/arm/slide", (0, 100, 0), "Y", (0, 50))
    stage.Save()

    robot = Robot.from_usd(path, search_paths=[tmp_path])
    assert robot.joint_names == ["/arm/elbow", "/arm/extend"]
    assert robot.joint_limits == pytest.approx([(-math.pi / 2, math.pi / 4), (0, 0.5)])
    scene = zv.Scene(robot)
    for theta, d in [(0.0, 0.0), (0.4, 0.2), (-1.2, 0.45)]:
        scene.set_joint_positions([theta, d])
        rx = pin.AngleAxis(theta, np.array([1.0, 0, 0])).matrix()
        p, _ = scene.link_pose("/arm/slide")
        assert p == pytest.approx(np.array([0, 0, 1.0]) + rx @ [0, 0, 1 + d], abs=1e-9)
    with pytest.raises(TypeError):
        Robot.from_usd(path, search_paths=str(tmp_path))


def chain(tmp_path, name="m.usda"):
    """A root with the bodies b0..b3 in a chain: a (revolute about z), b
    (revolute about z) and p (prismatic along z)."""
    stage = new_stage(tmp_path / name)
    UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/r").GetPrim())
    for i in range(4):
        body(stage, f"/r/b{i}", (0, 0, i))
    joint(stage, "/r/a", "revolute", "/r/b0", "/r/b1", (0, 0, 1), "Z", (-90, 90))
    joint(stage, "/r/b", "revolute", "/r/b1", "/r/b2", (0, 0, 1), "Z", (-90, 90))
    joint(stage, "/r/p", "prismatic", "/r/b2", "/r/b3", (0, 0, 1), "Z", (0, 1))
    return stage


def newton(prim, source, coef1=None, coef0=None, enabled=None):
    prim.AddAppliedSchema("NewtonMimicAPI")
    prim.CreateRelationship("newton:mimicJoint").SetTargets([source])
    for name, value, kind in (("coef1", coef1, Sdf.ValueTypeNames.Float), ("coef0", coef0, Sdf.ValueTypeNames.Float),
                              ("enabled", enabled, Sdf.ValueTypeNames.Bool)):
        if value is not None:
            attr = "newton:mimicEnabled" if name == "enabled" else f"newton:mimic{name.capitalize()}"
            prim.CreateAttribute(attr, kind).Set(value)


def physx(prim, instance, source, gearing=1.0, offset=0.0):
    prim.AddAppliedSchema(f"PhysxMimicJointAPI:{instance}")
    prim.CreateRelationship(f"physxMimicJoint:{instance}:referenceJoint").SetTargets([source])
    prim.CreateAttribute(f"physxMimicJoint:{instance}:gearing", Sdf.ValueTypeNames.Float).Set(gearing)
    prim.CreateAttribute(f"physxMimicJoint:{instance}:offset", Sdf.ValueTypeNames.Float).Set(offset)


def custom(prim, nested=None, flat=None):
    data = {}
    if nested is not None:
        data["zorvane"] = {"mimic": nested}
    if flat is not None:
        data["zorvane:mimic"] = flat
    prim.SetMetadata("customData", data)


MIMICS = [
    ("newton", lambda s: newton(s.GetPrimAtPath("/r/b"), "/r/a", 2.0, 90.0),
     {"/r/b": ("/r/a", 2.0, math.pi / 2)}, []),
    ("newton disabled", lambda s: newton(s.GetPrimAtPath("/r/b"), "/r/a", 2.0, 90.0, enabled=False), {}, []),
    ("physx", lambda s: physx(s.GetPrimAtPath("/r/b"), "rotZ", "/r/a", 1.0, 10.0),
     {"/r/b": ("/r/a", -1.0, -10 * math.pi / 180)}, []),
    ("physx on another axis", lambda s: physx(s.GetPrimAtPath("/r/b"), "rotX", "/r/a"), {},
     ["/r/b: mimic joint authored on `rotX` but the joint moves about `rotZ`; ignored"]),
    ("custom flat", lambda s: custom(s.GetPrimAtPath("/r/b"), flat={"joint": "a", "multiplier": 3.0, "offset": 0.5}),
     {"/r/b": ("/r/a", 3.0, 0.5)}, []),
    ("custom nested over flat", lambda s: custom(s.GetPrimAtPath("/r/b"), nested={"joint": "a", "multiplier": 2},
                                                 flat={"joint": "a", "multiplier": 3.0}),
     {"/r/b": ("/r/a", 2.0, 0.0)}, []),
    ("newton and custom agree", lambda s: (newton(s.GetPrimAtPath("/r/b"), "/r/a", 1.0, 90.0),
                                           custom(s.GetPrimAtPath("/r/b"), flat={"joint": "a", "offset": math.pi / 2})),
     {"/r/b": ("/r/a", 1.0, math.pi / 2)}, []),
    ("newton and custom disagree", lambda s: (newton(s.GetPrimAtPath("/r/b"), "/r/a", 1.0, 90.0),
                                              custom(s.GetPrimAtPath("/r/b"), flat={"joint": "a", "offset": 90.0})),
     {"/r/b": ("/r/a", 1.0, math.pi / 2)},
     ["/r/b: mimic authored as NewtonMimicAPI and zorvane:mimic customData, and they disagree; using NewtonMimicAPI"]),
    ("newton across kinds", lambda s: newton(s.GetPrimAtPath("/r/p"), "/r/a"), {},
     ["/r/p: mimic couples a Prismatic joint to a Revolute reference; ignored"]),
    ("custom unknown source", lambda s: custom(s.GetPrimAtPath("/r/b"), flat={"joint": "nope"}), {},
     ["/r/b: zorvane:mimic source `nope` is not part of this articulation; ignored"]),
    ("custom source itself", lambda s: custom(s.GetPrimAtPath("/r/b"), flat={"joint": "b"}), {},
     ["/r/b: zorvane:mimic source is the joint itself; ignored"]),
]


@pytest.mark.parametrize("author, relations, warnings", [m[1:] for m in MIMICS], ids=[m[0] for m in MIMICS])
def test_mimic_encodings(tmp_path, capfd, author, relations, warnings):
    stage = chain(tmp_path)
    author(stage)
    stage.Save()
    capfd.readouterr()
    robot = Robot.from_usd(tmp_path / "m.usda")
    for follower, (source, multiplier, offset) in relations.items():
        got = robot.mimic_joints[follower]
        assert got[0] == source and got[1:] == pytest.approx((multiplier, offset), abs=1e-9)
    assert set(robot.mimic_joints) == set(relations)
    assert stderr_lines(capfd) == [f"zorvane: usd robot import: {w}" for w in warnings]


def failing(tmp_path, build, root=None):
    path = tmp_path / f"f{len(list(tmp_path.glob('f*.usda')))}.usda"
    stage = new_stage(path)
    build(stage)
    stage.Save()
    with pytest.raises(ValueError) as err:
        Robot.from_usd(path, articulation_root=root)
    return str(err.value)


def test_articulation_refusals(tmp_path, capfd):
    def root(stage, path="/r"):
        UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, path).GetPrim())

    assert failing(tmp_path, root, "/nope") == "articulation import failed: articulation root `/nope` not found"
    assert failing(tmp_path, lambda s: UsdGeom.Xform.Define(s, "/r")) == (
        "articulation import failed: no prim with PhysicsArticulationRootAPI found (pass articulation_root)")
    assert failing(tmp_path, root) == "articulation import failed: no physics joints or rigid bodies under `/r`"

    def ghost(stage):
        root(stage)
        body(stage, "/r/b")
        joint(stage, "/r/j", "revolute", "/r/b", "/r/ghost")
    assert failing(tmp_path, ghost) == (
        "articulation import failed: joint references body `/r/ghost` which is not in the stage")

    def loop(stage):
        root(stage)
        body(stage, "/r/a")
        body(stage, "/r/b")
        joint(stage, "/r/ab", "revolute", "/r/a", "/r/b")
        joint(stage, "/r/ba", "revolute", "/r/b", "/r/a")
    assert failing(tmp_path, loop).startswith("articulation import failed: ")

    def loose(stage):  # a body no joint reaches is a second root link
        root(stage)
        for name in ("a", "b", "c"):
            body(stage, f"/r/{name}")
        joint(stage, "/r/ab", "revolute", "/r/a", "/r/b")
    assert failing(tmp_path, loose).startswith("articulation import failed: ")
    assert "/r/c" in failing(tmp_path, loose)

    missing = tmp_path / "missing.usda"
    with pytest.raises(ValueError, match=f"^failed to open USD stage `{missing}`: "):
        Robot.from_usd(missing)
    assert stderr_lines(capfd) == []  # nothing is printed on failure


def test_articulation_warnings(tmp_path, capfd):
    path = tmp_path / "w.usda"
    stage = new_stage(path)
    for r in ("/r", "/s"):
        UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, r).GetPrim())
    body(stage, "/r/a")
    body(stage, "/r/b", (0, 0, 1))
    body(stage, "/other")
    joint(stage, "/r/ab", "revolute", "/r/a", "/r/b", (0, 0, 1), "Y", (-10, 10))
    joint(stage, "/r/out", "fixed", "/r/a", "/other")
    joint(stage, "/r/ball", "spherical", "/r/a", "/r/b")
    j = joint(stage, "/r/lone", "revolute", "/r/a", None)
    stage.Save()
    capfd.readouterr()
    robot = Robot.from_usd(path)
    assert robot.joint_names == ["/r/ab"] and robot.link_names == ["/r/a", "/r/b"]
    assert stderr_lines(capfd) == ["zorvane: usd robot import: " + w for w in [
        "stage has multiple articulation roots \u2014 importing `/r` (also found: /s); pass articulation_root to choose",
        "/r/ball: unsupported joint type `PhysicsSphericalJoint`; skipped",
        "/r/lone: joint has no body1; skipped",
        "/r/out: child body `/other` is outside `/r`; joint skipped",
    ]]
    assert j.IsValid()


def test_axis_tokens(tmp_path):
    """Unauthored means the schema's X; any other token than X, Y or Z is
    refused (see test_bad_values_are_refused_naming_prim_attribute_and_value)."""
    poses = {}
    for label, token in (("unauthored", None), ("Z", "Z"), ("Y", "Y")):
        path = tmp_path / f"{label}.usda"
        stage = new_stage(path)
        UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/r").GetPrim())
        body(stage, "/r/a")
        body(stage, "/r/b", (1, 0, 0))
        joint(stage, "/r/j", "revolute", "/r/a", "/r/b", (0, 0, 0), token)
        stage.Save()
        robot = Robot.from_usd(path)
        scene = zv.Scene(robot)
        scene.set_joint_positions([math.pi / 2])
        poses[label] = np.round(rot(scene.link_pose("/r/b")[1]), 9)
    assert (poses["unauthored"] == np.round(pin.AngleAxis(math.pi / 2, np.array([1.0, 0, 0])).matrix(), 9)).all()
    assert (poses["Z"] == np.round(pin.AngleAxis(math.pi / 2, np.array([0, 0, 1.0])).matrix(), 9)).all()
    assert (poses["Y"] == np.round(pin.AngleAxis(math.pi / 2, np.array([0, 1.0, 0])).matrix(), 9)).all()



def turned_frames(path):
    """A turntable whose revolute joint's frames are both turned -90° about
    z, the table itself tilted 30° about x, and a slide on it whose
    prismatic joint's frames are a half turn about x and lie off the
    slide's origin: the frames agree where the bodies stand."""
    stage = new_stage(path)
    UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/r").GetPrim())
    body(stage, "/r/base")
    table = body(stage, "/r/table", (0.3, 0.1, 0.2))
    UsdGeom.Xform(table).AddRotateXOp().Set(30.0)
    body(stage, "/r/table/slide", (0.0, 0.05, 0.1))
    cache = UsdGeom.XformCache()
    for path_, kind, parent, child, pos1, rot1, axis in [
            ("/r/turn", "revolute", "/r/base", "/r/table", (0, 0, 0), Gf.Quatd(0.5 ** 0.5, 0, 0, -(0.5 ** 0.5)), "X"),
            ("/r/push", "prismatic", "/r/table", "/r/table/slide", (0.02, -0.01, 0.03), Gf.Quatd(0, 1, 0, 0), "Y")]:
        prim = joint(stage, path_, kind, parent, child, axis=axis)
        # Frame 0 where frame 1 stands: (frame 1 in child) x child x parent^-1.
        frame1 = Gf.Matrix4d().SetTransform(Gf.Rotation(rot1), Gf.Vec3d(*pos1))
        frame0 = (frame1 * cache.GetLocalToWorldTransform(stage.GetPrimAtPath(child))
                  * cache.GetLocalToWorldTransform(stage.GetPrimAtPath(parent)).GetInverse())
        j = UsdPhysics.Joint(prim)
        j.CreateLocalPos0Attr().Set(Gf.Vec3f(frame0.ExtractTranslation()))
        j.CreateLocalRot0Attr().Set(Gf.Quatf(frame0.ExtractRotationQuat()))
        j.CreateLocalPos1Attr().Set(Gf.Vec3f(*pos1))
        j.CreateLocalRot1Attr().Set(Gf.Quatf(rot1))
    stage.Save()
    return path


def poses_through_joints(stage, values):
    """Each body's pose relative to the articulation's root body, as usd-core
    composes the stage at rest and each joint moves its body1 about its
    authored frames by its value (radians or metres): a point of the body
    goes through frame 1, the joint's motion, frame 0 and the parent."""
    cache = UsdGeom.XformCache()
    moved = {}
    joints = [UsdPhysics.Joint(p) for p in stage.Traverse() if p.IsA(UsdPhysics.Joint)]
    parent_of = {str(j.GetBody1Rel().GetTargets()[0]): j for j in joints if j.GetBody0Rel().GetTargets()}

    def frame(j, side):
        pos = (j.GetLocalPos1Attr() if side else j.GetLocalPos0Attr()).Get()
        quat = (j.GetLocalRot1Attr() if side else j.GetLocalRot0Attr()).Get()
        rotation = Gf.Rotation(Gf.Quatd(quat) if quat else Gf.Quatd(1))
        return Gf.Matrix4d().SetTransform(rotation, Gf.Vec3d(pos or (0, 0, 0)))

    def world(path):
        if path not in moved:
            j = parent_of.get(path)
            if j is None:
                moved[path] = cache.GetLocalToWorldTransform(stage.GetPrimAtPath(path)).RemoveScaleShear()
            else:
                value = values.get(str(j.GetPath()), 0.0)
                axis = Gf.Vec3d(*{"X": (1, 0, 0), "Y": (0, 1, 0)}.get(j.GetPrim().GetAttribute("physics:axis").Get(),
                                                                           (0, 0, 1)))
                motion = Gf.Matrix4d(1)
                if j.GetPrim().IsA(UsdPhysics.RevoluteJoint):
                    motion.SetRotate(Gf.Rotation(axis, math.degrees(value)))
                elif j.GetPrim().IsA(UsdPhysics.PrismaticJoint):
                    motion.SetTranslate(axis * value)
                parent = world(str(j.GetBody0Rel().GetTargets()[0]))
                moved[path] = frame(j, 1).GetInverse() * motion * frame(j, 0) * parent
        return moved[path]
    return world


def own_panda_export(path):
    """pybullet_data's Panda written by our own physics export, where the
    right finger's joint frames come out turned -90° about z."""
    scene = zv.Scene(Robot.from_urdf(PB / "franka_panda" / "panda.urdf"), name="panda")
    assert scene.export_usd(path, physics=True) == []
    return path


def panda_fixture(_):
    return ROBOTS / "franka_panda" / "panda.usda"


@pytest.mark.parametrize("stage_of", [turned_frames, panda_fixture, own_panda_export],
                         ids=["authored", "franka_panda", "own export"])
def test_a_link_keeps_its_prims_pose_however_its_joint_frames_turn(tmp_path, stage_of):
    # A link once took its joint's body1 frame: a link whose joint frames
    # are turned was turned so against its prim (the Panda's right finger
    # by 90° about z once exported and read back), though positions, axes
    # and shapes were right.
    path = stage_of(tmp_path / "robot.usda")
    robot = Robot.from_usd(path)
    stage = Usd.Stage.Open(str(path))
    scene = zv.Scene(robot)
    root = robot.link_names[0]
    rng = np.random.default_rng(7)
    for k in range(4):
        q = [0.0 if k == 0 else float(rng.uniform(*(limits or (-math.pi, math.pi)))) for limits in robot.joint_limits]
        world = poses_through_joints(stage, robot.joint_values(q))
        for link in robot.link_names:
            t, r = scene.link_pose_at(link, q)
            ours = Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(r[3], r[0], r[1], r[2])), Gf.Vec3d(*t))
            theirs = world(link) * world(root).GetInverse()
            assert Gf.IsClose(ours, theirs, 1e-6), (k, link, ours, theirs)


# ---------------------------------------------------------------- the articulation as usd-core's parser reads it

JOINT_KINDS = {UsdPhysics.ObjectType.RevoluteJoint: "revolute", UsdPhysics.ObjectType.PrismaticJoint: "prismatic",
               UsdPhysics.ObjectType.FixedJoint: "fixed"}
AXES = {UsdPhysics.Axis.X: (1, 0, 0), UsdPhysics.Axis.Y: (0, 1, 0), UsdPhysics.Axis.Z: (0, 0, 1)}


def usd_core_parsed(stage):
    """usd-core's physics parser on the whole stage: {object type name:
    {prim path: description}}."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        parsed = UsdPhysics.LoadUsdPhysicsFromRange(stage, ["/"])
    return {kind.name: {str(p): d for p, d in zip(paths, descs)} for kind, (paths, descs) in parsed.items()}


def usd_core_world(stage, values):
    """Each body's world pose (stage units and axes) as usd-core's physics
    parser reads the stage: a body no joint moves where the parser places
    it, and each joint between two bodies moving its body1 about the frames
    the parser gives (scaled with their bodies) by its value (radians, or
    metres turned into stage units)."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        parsed = UsdPhysics.LoadUsdPhysicsFromRange(stage, ["/"])
    m = UsdGeom.GetStageMetersPerUnit(stage)
    placed, moving = {}, {}
    for kind, (paths, descs) in parsed.items():
        for path, d in zip(paths, descs):
            if kind == UsdPhysics.ObjectType.RigidBody:
                placed[str(path)] = Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(d.rotation)), Gf.Vec3d(d.position))
            elif kind in JOINT_KINDS and not d.body0.isEmpty and not d.body1.isEmpty:
                moving[str(d.body1)] = (JOINT_KINDS[kind], str(path), d)

    def frame(position, orientation):
        return Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(orientation)), Gf.Vec3d(position))

    poses = {}

    def world(body):
        if body not in poses:
            if body not in moving:
                poses[body] = placed[body]
            else:
                kind, path, d = moving[body]
                motion = Gf.Matrix4d(1)
                if kind == "revolute":
                    motion.SetRotate(Gf.Rotation(Gf.Vec3d(*AXES[d.axis]), math.degrees(values.get(path, 0.0))))
                elif kind == "prismatic":
                    motion.SetTranslate(Gf.Vec3d(*AXES[d.axis]) * (values.get(path, 0.0) / m))
                poses[body] = (frame(d.localPose1Position, d.localPose1Orientation).GetInverse() * motion
                               * frame(d.localPose0Position, d.localPose0Orientation) * world(str(d.body0)))
        return poses[body]
    return world


def assert_links_where_usd_core_puts_them(robot, stage, qs, tol=1e-6):
    """Every link's world pose in a scene given the robot without a base
    pose, at each configuration, against usd-core's parser: its position
    C·(m·t) and its frame C·R·Cᵀ (C turns a y-up stage z up)."""
    scene = zv.Scene(robot)
    m = UsdGeom.GetStageMetersPerUnit(stage)
    C = np.eye(3) if UsdGeom.GetStageUpAxis(stage) == "Z" else UP
    for q in qs:
        world = usd_core_world(stage, robot.joint_values(q))
        for link in robot.link_names:
            p, r = scene.link_pose_at(link, q)
            M = world(link)
            R = np.array(M.ExtractRotationMatrix()).T
            assert np.abs(np.array(p) - C @ (m * np.array(M.ExtractTranslation()))).max() < tol, (link, q)
            assert np.linalg.norm(pin.log3(rot(r).T @ (C @ R @ C.T))) < tol, (link, q)


def random_configurations(robot, n, seed):
    rng = np.random.default_rng(seed)
    return [[0.0] * robot.dof] + [[float(rng.uniform(*(lim or (-math.pi, math.pi)))) for lim in robot.joint_limits]
                                  for _ in range(n)]


IIWA_ROOT_JOINT = "/lbr_iiwa/Physics/root_joint"


def iiwa_rooted_on_its_root_joint(stage):
    """The converted iiwa with its articulation root moved from the base
    link onto the fixed joint that anchors it: a fixed-base articulation."""
    stage.GetPrimAtPath("/lbr_iiwa/Geometry/lbr_iiwa_link_0").RemoveAPI(UsdPhysics.ArticulationRootAPI)
    UsdPhysics.ArticulationRootAPI.Apply(stage.GetPrimAtPath(IIWA_ROOT_JOINT))


def referencing(path, asset, prim, place=None):
    """A cell stage holding `asset`'s `prim` at /World/R, placed by `place`
    (called with the Xform) when given."""
    stage = new_stage(path)
    holder = UsdGeom.Xform.Define(stage, "/World/R")
    if place:
        place(holder)
    holder.GetPrim().GetReferences().AddReference(str(asset), prim)
    stage.Save()
    return stage


def test_an_articulation_rooted_on_its_anchoring_joint_imports_as_usd_core_reads_it(tmp_path, capfd):
    # A root on the joint that fixes the base to the world once found "no
    # physics joints or rigid bodies" below the joint; usd-core gathers the
    # whole arm from it, directly and through a reference.
    direct = iiwa_edited(tmp_path, "rooted", iiwa_rooted_on_its_root_joint)
    cell = referencing(tmp_path / "cell.usda", direct, "/lbr_iiwa")
    reference = Robot.from_usd(ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda")
    for path, prefix in ((direct, "/lbr_iiwa"), (tmp_path / "cell.usda", "/World/R")):
        stage = Usd.Stage.Open(str(path))
        articulation, = usd_core_parsed(stage)["Articulation"].values()
        assert [str(p) for p in articulation.rootPrims] == [prefix + IIWA_ROOT_JOINT[len("/lbr_iiwa"):]]
        robot = Robot.from_usd(path)
        assert robot.name == "lbr_iiwa_link_0"  # named after its base, as a root on the base would be
        bodies = {str(b) for b in articulation.articulatedBodies if not b.isEmpty}
        assert set(robot.link_names) == bodies and len(bodies) == 8
        moving = {str(j) for j in articulation.articulatedJoints} - {prefix + "/Physics/root_joint"}
        assert set(robot.joint_names) == moving
        assert [n[len(prefix):] for n in robot.joint_names] == [n[len("/lbr_iiwa"):] for n in reference.joint_names]
        assert robot.joint_limits == reference.joint_limits
        assert_links_where_usd_core_puts_them(robot, stage, random_configurations(robot, 4, 11))
    assert cell.GetPrimAtPath("/World/R/Physics/root_joint").HasAPI(UsdPhysics.ArticulationRootAPI)

    # The project and its export keep the root: the cell reloads from its
    # source, and the export, read back, stands every link where it stood.
    robot = Robot.from_usd(tmp_path / "cell.usda")
    scene = zv.Scene(robot)
    q = random_configurations(robot, 1, 3)[1]
    scene.set_joint_positions(q)
    assert json.loads(scene._project_json())["robots"][0]["source"]["articulation_root"] == "/World/R/Physics/root_joint"
    out = tmp_path / "export" / "cell.usda"
    out.parent.mkdir()
    scene.export_usd(out, physics=True)
    again = zv.Scene(Robot.from_usd(out))
    again.set_joint_positions(q)
    for link in robot.link_names:
        exported = "/World/Robot" + link[len("/World/R"):]  # a cell's only robot is exported as Robot
        (p, r), (p0, r0) = again.link_pose(exported), scene.link_pose(link)
        assert np.abs(np.array(p) - p0).max() < 1e-6 and np.linalg.norm(pin.log3(rot(r).T @ rot(r0))) < 1e-6, link
    assert "zorvane: usd robot import: " not in capfd.readouterr().err


@pytest.mark.parametrize("scale", [0.5, 2.0])
def test_a_scale_above_the_robot_sizes_it_as_usd_core_reads_it(tmp_path, scale):
    # A scale on a parent prim once left the arm at its own size (scale 0.5:
    # 1.2855 m from base to tip where usd-core gives 0.6428 m).
    def place(xf):
        xf.AddTranslateOp().Set(Gf.Vec3d(0.3, -0.2, 0.1))
        xf.AddRotateZOp().Set(40.0)
        xf.AddScaleOp().Set(Gf.Vec3f(scale, scale, scale))
    stage = referencing(tmp_path / "scaled.usda", ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda", "/lbr_iiwa", place)
    robot = Robot.from_usd(tmp_path / "scaled.usda")
    assert_links_where_usd_core_puts_them(robot, stage, random_configurations(robot, 4, 5))
    reference = Robot.from_usd(ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda")
    ours, theirs = zv.Scene(robot), zv.Scene(reference)
    base, tip = robot.link_names[0], robot.link_names[-1]
    length = np.linalg.norm(np.subtract(ours.link_pose(tip)[0], ours.link_pose(base)[0]))
    full = np.linalg.norm(np.subtract(theirs.link_pose(reference.link_names[-1])[0], theirs.link_pose(reference.link_names[0])[0]))
    assert length == pytest.approx(scale * full, rel=1e-6)


def test_the_own_export_of_a_centimetre_robot_reads_back_in_metres_and_z_up(tmp_path):
    # The export stands a robot from a y-up centimetre stage in its metre,
    # z-up stage by an orient and a scale of 0.01 above it; read back, the
    # robot once came 100 times too large and lying on its back.
    path = tmp_path / "arm.usda"
    stage = new_stage(path, "Y", 0.01)
    UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/arm").GetPrim())
    body(stage, "/arm/base")
    body(stage, "/arm/upper", (0, 100, 0))
    body(stage, "/arm/slide", (0, 200, 30))
    joint(stage, "/arm/elbow", "revolute", "/arm/base", "/arm/upper", (0, 100, 0), "X", (-90, 45))
    joint(stage, "/arm/extend", "prismatic", "/arm/upper", "/arm/slide", (0, 100, 30), "Y", (0, 50))
    stage.Save()
    robot = Robot.from_usd(path)
    scene = zv.Scene(robot, base_position=(0.5, 0, 0))
    out = tmp_path / "out" / "cell.usda"
    out.parent.mkdir()
    scene.export_usd(out, physics=True)
    exported = Usd.Stage.Open(str(out))
    ops = {op.GetOpName(): op.Get() for op in UsdGeom.Xformable(exported.GetPrimAtPath("/World/Robot")).GetOrderedXformOps()}
    assert tuple(ops["xformOp:scale"]) == pytest.approx((0.01, 0.01, 0.01)) and "xformOp:orient" in ops
    again = Robot.from_usd(out)
    assert_links_where_usd_core_puts_them(again, exported, [[0.0, 0.0], [0.4, 0.2], [-1.2, 0.45]])
    back = zv.Scene(again)
    for q in ([0.0, 0.0], [0.4, 0.2], [-1.2, 0.45]):
        for link in robot.link_names:
            p0, _ = scene.link_pose_at(link, q)
            p, _ = back.link_pose_at("/World/Robot" + link[len("/arm"):], q)
            assert p == pytest.approx(p0, abs=1e-6), (q, link)


SCALE_REFUSALS = [
    ("uneven above", lambda s: UsdGeom.Xform(s.GetPrimAtPath("/r")).AddScaleOp().Set(Gf.Vec3f(1, 2, 1)),
     "`/r` scales link `/r/b0` unevenly ([1.0, 2.0, 1.0]); only a uniform scale keeps a robot's links rigid"),
    ("one link", lambda s: UsdGeom.Xform(s.GetPrimAtPath("/r/b2")).AddScaleOp().Set(Gf.Vec3f(2, 2, 2)),
     "`/r/b2` scales link `/r/b2` to 2 and link `/r/b0` to 1; a scale applies to the whole robot or to none of its links"),
    ("one link unevenly", lambda s: UsdGeom.Xform(s.GetPrimAtPath("/r/b1")).AddScaleOp().Set(Gf.Vec3f(1, 1, 3)),
     "`/r/b1` scales link `/r/b1` unevenly ([1.0, 1.0, 3.0]); only a uniform scale keeps a robot's links rigid"),
    ("a prim between links", lambda s: (UsdGeom.Xform.Define(s, "/r/mid").AddScaleOp().Set(Gf.Vec3f(2, 2, 2)),
                                        body(s, "/r/mid/b4", (0, 0, 2)),
                                        joint(s, "/r/f", "fixed", "/r/b3", "/r/mid/b4")),
     "`/r/mid` scales link `/r/mid/b4` to 2 and link `/r/b0` to 1; a scale applies to the whole robot or to none of its "
     "links"),
]


@pytest.mark.parametrize("author, message", [c[1:] for c in SCALE_REFUSALS], ids=[c[0] for c in SCALE_REFUSALS])
def test_a_scale_that_cannot_make_a_rigid_robot_is_refused_naming_its_prim(tmp_path, author, message):
    stage = chain(tmp_path)
    author(stage)
    stage.Save()
    with pytest.raises(ValueError) as err:
        Robot.from_usd(tmp_path / "m.usda")
    assert str(err.value) == "articulation import failed: " + message


def test_a_joint_is_read_on_the_bodies_usd_core_finds_for_its_targets(tmp_path, capfd):
    # body1 on a Scope without RigidBodyAPI once made the Scope a fourth
    # link with a third joint; usd-core ties the joint's body0 to the world.
    # A target inside a rigid body is that body, the frame carried into it.
    path = tmp_path / "bodies.usda"
    stage = new_stage(path)
    UsdPhysics.ArticulationRootAPI.Apply(UsdGeom.Xform.Define(stage, "/r").GetPrim())
    body(stage, "/r/b0")
    body(stage, "/r/b1", (0, 0, 1))
    tip = UsdGeom.Xform.Define(stage, "/r/b1/tip")
    tip.AddTranslateOp().Set(Gf.Vec3d(0.2, 0, 0.1))
    tip.AddRotateZOp().Set(90.0)
    body(stage, "/r/b2", (0.2, 0, 1.6))
    UsdGeom.Scope.Define(stage, "/r/S")
    joint(stage, "/r/a", "revolute", "/r/b0", "/r/b1", (0, 0, 1), "X", (-90, 90))
    UsdPhysics.Joint(joint(stage, "/r/b", "revolute", "/r/b1/tip", "/r/b2", (0, 0, 0.5), "Y", (-90, 90))) \
        .CreateLocalPos1Attr().Set(Gf.Vec3f(0, 0, 0))
    UsdPhysics.Joint(stage.GetPrimAtPath("/r/b")).CreateLocalRot0Attr().Set(Gf.Quatf(0.5 ** 0.5, 0, 0, -(0.5 ** 0.5)))
    joint(stage, "/r/s", "revolute", "/r/b2", "/r/S", (0, 0, 0), "Z", (-90, 90))
    stage.Save()

    parsed = usd_core_parsed(stage)["RevoluteJoint"]
    assert str(parsed["/r/b"].body0) == "/r/b1" and parsed["/r/s"].body1.isEmpty
    capfd.readouterr()
    robot = Robot.from_usd(path)
    assert robot.link_names == ["/r/b0", "/r/b1", "/r/b2"] and robot.joint_names == ["/r/a", "/r/b"]
    assert stderr_lines(capfd) == ["zorvane: usd robot import: /r/s: body1 `/r/S` is not a rigid body; the joint "
                                   "holds `/r/b2` to the world and moves no link"]
    assert_links_where_usd_core_puts_them(robot, stage, [[0.0, 0.0], [0.7, -0.4], [-1.1, 1.3]])


def bad(attr, value_type, value, prim="/r/b"):
    """Authors `attr` on `prim` as a `value_type` holding `value`, in place
    of what the stage held (through Sdf: usd-core's Usd API keeps to the
    schema's type)."""
    def author(stage):
        spec = stage.GetRootLayer().GetPrimAtPath(prim)
        if attr in spec.properties:
            spec.RemoveProperty(spec.properties[attr])
        Sdf.AttributeSpec(spec, attr, value_type).default = value
    return author


BAD_VALUES = [
    ("negative mass", bad("physics:mass", Sdf.ValueTypeNames.Float, -5.0, "/r/b1"),
     "link `/r/b1` has `physics:mass` = -5, not a finite mass of zero or more"),
    ("NaN mass", bad("physics:mass", Sdf.ValueTypeNames.Float, math.nan, "/r/b1"),
     "link `/r/b1` has `physics:mass` = NaN, not a finite mass of zero or more"),
    ("negative inertia", bad("physics:diagonalInertia", Sdf.ValueTypeNames.Float3, Gf.Vec3f(-1, 2, math.nan), "/r/b2"),
     "link `/r/b2` has `physics:diagonalInertia` = [-1.0, 2.0, NaN], not finite moments of zero or more"),
    ("zero principal axes", bad("physics:principalAxes", Sdf.ValueTypeNames.Quatf, Gf.Quatf(0, 0, 0, 0), "/r/b2"),
     "link `/r/b2` has `physics:principalAxes` = [0.0, 0.0, 0.0, 0.0], not a rotation"),
    ("NaN centre of mass", bad("physics:centerOfMass", Sdf.ValueTypeNames.Point3f, Gf.Vec3f(0.1, math.nan, 0), "/r/b0"),
     "link `/r/b0` has `physics:centerOfMass` = [0.1, NaN, 0.0], not a finite point"),
    ("NaN lower limit", bad("physics:lowerLimit", Sdf.ValueTypeNames.Float, math.nan),
     "joint `/r/b` has `physics:lowerLimit` = NaN, not a limit"),
    ("axis W", bad("physics:axis", Sdf.ValueTypeNames.Token, "W"),
     "joint `/r/b` has `physics:axis` = `W`, not X, Y or Z"),
    ("axis in lower case", bad("physics:axis", Sdf.ValueTypeNames.Token, "x"),
     "joint `/r/b` has `physics:axis` = `x`, not X, Y or Z"),
    ("zero localRot0", bad("physics:localRot0", Sdf.ValueTypeNames.Quatf, Gf.Quatf(0, 0, 0, 0)),
     "joint `/r/b` has `physics:localRot0` = [0.0, 0.0, 0.0, 0.0], not a rotation"),
    ("infinite localPos1", bad("physics:localPos1", Sdf.ValueTypeNames.Point3f, Gf.Vec3f(0, math.inf, 0)),
     "joint `/r/b` has `physics:localPos1` = [0.0, inf, 0.0], not a finite point"),
    ("string lowerLimit", bad("physics:lowerLimit", Sdf.ValueTypeNames.String, "-90"),
     "joint `/r/b` has `physics:lowerLimit` of type string, not float"),
    ("float3[] localPos0", bad("physics:localPos0", Sdf.ValueTypeNames.Float3Array, [Gf.Vec3f(0, 0, 1)]),
     "joint `/r/b` has `physics:localPos0` of type float3[], not point3f"),
    ("string mass", bad("physics:mass", Sdf.ValueTypeNames.String, "5", "/r/b1"),
     "link `/r/b1` has `physics:mass` of type string, not float"),
]


@pytest.mark.parametrize("author, message", [c[1:] for c in BAD_VALUES], ids=[c[0] for c in BAD_VALUES])
def test_bad_values_are_refused_naming_prim_attribute_and_value(tmp_path, capfd, author, message):
    # Such values were taken (a negative mass, an inertia with a NaN),
    # replaced without a word (a NaN lower limit made the joint unlimited,
    # axis "W" turned about Z, a zero rotation read as none), or dropped the
    # joint whole, the refusal then naming two root links.
    stage = chain(tmp_path)
    author(stage)
    stage.Save()
    capfd.readouterr()
    with pytest.raises(ValueError) as err:
        Robot.from_usd(tmp_path / "m.usda")
    assert str(err.value) == "articulation import failed: " + message
    assert stderr_lines(capfd) == []


@pytest.mark.parametrize("up, meters", [("Z", 1.0), ("Y", 0.01)])
def test_a_scene_stands_the_robot_where_its_stage_stands_the_base(tmp_path, up, meters):
    # The base at (1, 2, 0.5) turned to stand on a wall once came in at the
    # origin, upright.
    path = tmp_path / "wall.usda"
    stage = new_stage(path, up, meters)
    root = UsdGeom.Xform.Define(stage, "/r")
    UsdPhysics.ArticulationRootAPI.Apply(root.GetPrim())
    base = body(stage, "/r/base", (v / meters for v in (1, 2, 0.5)))
    UsdGeom.Xform(base).AddRotateYOp().Set(90.0)
    body(stage, "/r/base/arm", (0, 0, 0.3 / meters))
    joint(stage, "/r/j", "revolute", "/r/base", "/r/base/arm", (0, 0, 0.3 / meters), "X", (-90, 90))
    stage.Save()
    robot = Robot.from_usd(path)
    assert_links_where_usd_core_puts_them(robot, stage, [[0.0], [0.6]])
    scene = zv.Scene(robot)
    C = np.eye(3) if up == "Z" else UP
    p, r = scene.robot_base_pose
    assert p == pytest.approx(C @ [1, 2, 0.5], abs=1e-12)
    assert np.abs(rot(r) - C @ pin.AngleAxis(math.pi / 2, np.array([0, 1.0, 0])).matrix() @ C.T).max() < 1e-12
    assert scene.robot_base_pose_of(scene.add_robot(robot)) == scene.robot_base_pose
    moved = scene.add_robot(robot, base_position=(0, 0, 0))
    assert scene.robot_base_pose_of(moved) == ([0, 0, 0], [0, 0, 0, 1])
    # A script rebuilding the cell states every pose, the origin too.
    script = scene.generate_python()
    assert script.count("base_position=") == 3 and "base_position=(0.0, 0.0, 0.0)" in script



# ---------------------------------------------------------------- scene import


def scenery(path):
    stage = new_stage(path, "Y", 0.01)
    UsdGeom.Xform.Define(stage, "/World")
    cube = UsdGeom.Cube.Define(stage, "/World/Table")
    cube.CreateSizeAttr().Set(100.0)
    cube.AddTranslateOp().Set(Gf.Vec3d(0, 100, 0))
    cube.AddRotateZOp().Set(30.0)
    cube.AddScaleOp().Set(Gf.Vec3f(2, 1, 0.5))
    UsdGeom.Sphere.Define(stage, "/World/Ball").AddScaleOp().Set(Gf.Vec3f(1, 2, 1))
    pipe = UsdGeom.Cylinder.Define(stage, "/World/Pipe")
    pipe.CreateAxisAttr().Set("X")
    pipe.AddTranslateOp().Set(Gf.Vec3d(50, 0, 20))
    group = UsdGeom.Xform.Define(stage, "/World/Group")
    group.AddRotateXYZOp().Set(Gf.Vec3f(10, 20, 30))
    group.GetPrim().CreateAttribute("primvars:displayColor", Sdf.ValueTypeNames.Color3fArray).Set([(1, 0, 0)])
    # A closed box of quads, so the scene can build its collider.
    quad = UsdGeom.Mesh.Define(stage, "/World/Group/Quad")
    quad.CreatePointsAttr().Set([(x, y, z) for z in (0, 10) for y in (0, 10) for x in (0, 10)])
    quad.CreateFaceVertexCountsAttr().Set([4] * 6)
    quad.CreateFaceVertexIndicesAttr().Set([0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5])
    UsdGeom.Capsule.Define(stage, "/World/Capsule")
    UsdGeom.Xform.Define(stage, "/World/Marks/A").AddTranslateOp().Set(Gf.Vec3d(0, 0, 100))
    UsdGeom.Scope.Define(stage, "/World/Marks/B")
    cam = UsdGeom.Camera.Define(stage, "/World/Cam")
    cam.AddTranslateOp().Set(Gf.Vec3d(0, 50, 300))
    cam.CreateClippingRangeAttr().Set(Gf.Vec2f(10, 1000))
    hidden = UsdGeom.Xform.Define(stage, "/World/Hidden")
    hidden.CreateVisibilityAttr().Set("invisible")
    UsdGeom.Mesh.Define(stage, "/World/Hidden/Guide").CreatePurposeAttr().Set("guide")
    UsdGeom.Camera.Define(stage, "/World/Hidden/Spy").CreateClippingRangeAttr().Set(Gf.Vec2f(10, 1000))
    bad = UsdGeom.Mesh.Define(stage, "/World/Bad")
    bad.CreatePointsAttr().Set([(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    bad.CreateFaceVertexCountsAttr().Set([2147483647])
    bad.CreateFaceVertexIndicesAttr().Set([0, 1, 2])
    neg = UsdGeom.Mesh.Define(stage, "/World/Negative")
    neg.CreatePointsAttr().Set([(0, 0, 0), (1, 0, 0), (0, 1, 0)])
    neg.CreateFaceVertexCountsAttr().Set([3])
    neg.CreateFaceVertexIndicesAttr().Set([-1, 1, 2])
    robot = UsdGeom.Xform.Define(stage, "/World/Robot")
    UsdPhysics.ArticulationRootAPI.Apply(robot.GetPrim())
    UsdGeom.Cube.Define(stage, "/World/Robot/Part")
    stage.Save()
    return stage


def test_load_usd_as_users_see_it(tmp_path, capfd, mesh_cache):
    path = tmp_path / "cell.usda"
    stage = scenery(path)
    capfd.readouterr()
    scene = zv.Scene()
    names = scene.load_usd(path, prefix="site", search_paths=[tmp_path])
    assert names == ["site/World/Table", "site/World/Ball", "site/World/Pipe",
                     "site/World/Group/Quad"]
    assert stderr_lines(capfd) == ["zorvane: usd import: " + w for w in [
        "/World/Ball: non-uniform scale on Sphere; using the largest axis",
        "/World/Capsule: unsupported gprim type `Capsule`; skipped",
        "/World/Bad: mesh: faceVertexIndices shorter than faceVertexCounts",
        "/World/Negative: mesh: face index out of range: [-1, 1, 2]",
    ]] + ["zorvane: usd import: skipped robot articulation at `/World/Robot` \u2014 import it with "
          "zv.Robot.from_usd(path, articulation_root=\"/World/Robot\")"]

    doc = json.loads(scene._project_json())
    obstacles = {o["name"]: o for o in doc["obstacles"]}
    assert obstacles["site/World/Table"]["geometry"] == {"kind": "box", "size": pytest.approx([2.0, 1.0, 0.5])}
    assert obstacles["site/World/Ball"]["geometry"] == {"kind": "sphere", "radius": pytest.approx(0.02)}
    assert obstacles["site/World/Pipe"]["geometry"] == {"kind": "cylinder", "radius": pytest.approx(0.01),
                                                        "length": pytest.approx(0.02)}
    quad = obstacles["site/World/Group/Quad"]
    assert quad["geometry"]["kind"] == "mesh" and pathlib.Path(quad["geometry"]["url"]).parent == mesh_cache
    assert quad["color"] == [1.0, 0.0, 0.0]
    assert quad["visual_asset"]["url"] == str(path) and quad["visual_asset"]["prim_path"] == "/World/Group/Quad"
    # Frames keep the identity rotation of an unrotated Xform in a y-up stage.
    assert set(scene.frames) == {"site/World/Marks/A", "site/World/Marks/B"}
    frame_a = scene.frames["site/World/Marks/A"]
    assert frame_a[0] == pytest.approx([0, -1.0, 0], abs=1e-12) and frame_a[1] == pytest.approx([0, 0, 0, 1])
    assert scene.camera_names == ["site/World/Cam", "site/World/Hidden/Spy"]
    cams = {c["name"]: c for c in doc["cameras"]}
    assert cams["site/World/Cam"]["near"] == pytest.approx(0.1) and cams["site/World/Cam"]["far"] == pytest.approx(10)

    # Node and camera poses against usd-core: C·(m·t) and C·R, with the
    # cylinder's z laid along its X axis.
    cache = UsdGeom.XformCache()
    expected = {"site/World/Table": "/World/Table", "site/World/Ball": "/World/Ball",
                "site/World/Pipe": "/World/Pipe", "site/World/Group/Quad": "/World/Group/Quad"}
    for name, prim in expected.items():
        M = np.array(cache.GetLocalToWorldTransform(stage.GetPrimAtPath(prim)))
        A = M[:3, :3].T
        u, _, vt = np.linalg.svd(A)
        R = UP @ (u @ vt)
        if name.endswith("Pipe"):
            R = R @ pin.AngleAxis(math.pi / 2, np.array([0, 1.0, 0])).matrix()
        pose = obstacles[name]["pose"]
        assert pose["position"] == pytest.approx(UP @ (0.01 * M[3, :3]), abs=1e-12), name
        assert np.abs(rot(pose["quaternion"]) - R).max() < 1e-9, name
        # The visual transform maps prim points into the node frame in metres.
        T = np.array(obstacles[name].get("visual_asset", {}).get("transform", np.eye(4).flatten())).reshape(4, 4).T
        if "visual_asset" in obstacles[name]:
            world = np.eye(4)
            world[:3, :3], world[:3, 3] = rot(pose["quaternion"]), pose["position"]
            corner = np.array([1.0, 1.0, 1.0, 1.0])
            stage_point = corner @ M
            want = np.append(UP @ (0.01 * stage_point[:3]), 1.0)
            assert world @ T @ corner == pytest.approx(want, abs=1e-12), name
    with pytest.raises(TypeError, match=r"^argument 'search_paths': "):
        scene.load_usd(path, search_paths=str(tmp_path))


def test_load_usd_refusals_and_empty_stage(tmp_path, capfd):
    scene = zv.Scene()
    missing = tmp_path / "none.usda"
    with pytest.raises(ValueError, match=f"^failed to open USD stage `{missing}`: "):
        scene.load_usd(missing)
    empty = tmp_path / "empty.usda"
    Usd.Stage.CreateNew(str(empty)).Save()
    assert scene.load_usd(empty) == [] and scene.frames == {} and scene.camera_names == []
    assert stderr_lines(capfd) == []


def test_inline_stage_mesh_is_cached_once(tmp_path, mesh_cache):
    path = tmp_path / "cell.usda"
    scenery(path)
    scene = zv.Scene()
    scene.load_usd(path, prefix="a")
    scene.load_usd(path, prefix="b")
    assert len(list(mesh_cache.iterdir())) == 1


# ---------------------------------------------------------------- what the traversal yields


def usd_core_scene(path) -> tuple[dict, dict]:
    """usd-core's view of a scene import: the gprims its default traversal
    yields (instance proxies included) that are visible with the default
    purpose, and its childless Xforms and Scopes, each with its world
    matrix."""
    stage = Usd.Stage.Open(str(path))
    cache = UsdGeom.XformCache()
    nodes, frames = {}, {}
    it = iter(Usd.PrimRange(stage.GetPseudoRoot(), Usd.TraverseInstanceProxies()))
    for prim in it:
        if prim.IsPseudoRoot():
            continue
        if prim.HasAPI(UsdPhysics.ArticulationRootAPI):
            it.PruneChildren()
            continue
        world = np.array(cache.GetLocalToWorldTransform(prim))
        kind = str(prim.GetTypeName())
        img = UsdGeom.Imageable(prim)
        if kind in ("Cube", "Sphere", "Cylinder", "Mesh") and img.ComputeVisibility() != "invisible" \
                and img.ComputePurpose() == "default":
            nodes[str(prim.GetPath())] = world
        if kind in ("Xform", "Scope") and not prim.GetFilteredChildren(Usd.TraverseInstanceProxies()):
            frames[str(prim.GetPath())] = world
    return nodes, frames


def assert_scene_is_usd_cores(path, scene_names, scene):
    """Obstacles and frames of a z-up metre stage loaded without a prefix,
    against usd-core: the same prims in traversal order, at usd-core's
    world positions and rotations."""
    nodes, frames = usd_core_scene(path)
    assert scene_names == list(nodes)
    assert sorted(scene.frames) == sorted(frames)
    obstacles = {o["name"]: o for o in json.loads(scene._project_json())["obstacles"]}
    poses = [(obstacles[n]["pose"]["position"], obstacles[n]["pose"]["quaternion"], nodes[n]) for n in nodes]
    poses += [(*scene.frames[n], frames[n]) for n in frames]
    for position, quaternion, M in poses:
        u, _, vt = np.linalg.svd(M[:3, :3].T)
        assert np.abs(np.array(position) - M[3, :3]).max() < 1e-12
        assert np.abs(rot(quaternion) - u @ vt).max() < 1e-9


def test_load_usd_takes_only_what_the_traversal_yields_where_usd_core_places_it(tmp_path, capfd):
    # Classes, overs and what is defined below them, inactive prims and
    # their subtrees are left out; a prim that resets its transform stack
    # stands where its own ops put it, its children with it, whatever its
    # parent's transform.
    path = tmp_path / "cell.usda"
    path.write_text("""#usda 1.0
(
    metersPerUnit = 1
    upAxis = "Z"
)

def Xform "W" {
    double3 xformOp:translate = (5, 6, 7)
    float xformOp:rotateZ = 30
    uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateZ"]
    def Cube "Kept" {
        double3 xformOp:translate = (1, 0, 0)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
    def Cube "Reset" {
        double3 xformOp:translate = (1, 2, 3)
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
        def Sphere "Kid" {
            double3 xformOp:translate = (0, 0, 1)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
    }
    def Cylinder "Bare" {
        uniform token[] xformOpOrder = ["!resetXformStack!"]
    }
    def Xform "Mark" {
        float xformOp:rotateX = 90
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:rotateX"]
    }
    def Xform "Off" (active = false) {
        def Cube "Below" {}
    }
    def Cube "OffCube" (active = false) {}
    over "Over" {
        def Cube "Below" {}
    }
    def Xform "Kept2" (active = true) {
        def Cube "Box" {}
    }
}

class Xform "_Template" {
    def Cube "Below" {}
}

over "Top" {
    def Cube "Below" {}
}
""")
    capfd.readouterr()
    scene = zv.Scene()
    names = scene.load_usd(path)
    assert names == ["/W/Kept", "/W/Reset", "/W/Reset/Kid", "/W/Bare", "/W/Kept2/Box"]
    assert stderr_lines(capfd) == []
    assert_scene_is_usd_cores(path, names, scene)
    obstacles = {o["name"]: o for o in json.loads(scene._project_json())["obstacles"]}
    assert obstacles["/W/Reset"]["pose"]["position"] == pytest.approx([1, 2, 3], abs=1e-12)


def test_scaled_cylinders_are_as_long_as_usd_cores_bound_and_said_when_elliptic(tmp_path, capfd):
    # Scaled along its axis a cylinder is as long as usd-core's bound; scaled
    # unevenly across it, its radius covers the larger side, with a warning
    # as a sphere gets.
    path = tmp_path / "pipes.usda"
    stage = new_stage(path)
    for name, axis, scale in (("Even", "Z", (2, 2, 0.5)), ("Uneven", "X", (1, 2, 3))):
        pipe = UsdGeom.Cylinder.Define(stage, f"/{name}")
        pipe.CreateAxisAttr().Set(axis)
        pipe.CreateRadiusAttr().Set(0.5)
        pipe.CreateHeightAttr().Set(4.0)
        pipe.AddScaleOp().Set(Gf.Vec3f(*scale))
    stage.Save()
    capfd.readouterr()
    scene = zv.Scene()
    assert scene.load_usd(path) == ["/Even", "/Uneven"]
    assert stderr_lines(capfd) == ["zorvane: usd import: /Uneven: non-uniform scale across Cylinder's axis; using the "
                                   "larger radius"]
    obstacles = {o["name"]: o for o in json.loads(scene._project_json())["obstacles"]}
    bounds = UsdGeom.BBoxCache(Usd.TimeCode.Default(), ["default"])
    for name, along in (("/Even", 2), ("/Uneven", 0)):
        prim = stage.GetPrimAtPath(name)
        box = bounds.ComputeLocalBound(prim).ComputeAlignedRange().GetSize()
        across = [box[i] for i in range(3) if i != along]
        geometry = obstacles[name]["geometry"]
        assert geometry["length"] == pytest.approx(box[along], rel=1e-12)
        assert 2 * geometry["radius"] == pytest.approx(max(across), rel=1e-12)
    assert obstacles["/Even"]["geometry"] == {"kind": "cylinder", "radius": pytest.approx(1.0), "length": pytest.approx(2.0)}


IIWA_LINK_6 = "/lbr_iiwa/Geometry/" + "/".join(f"lbr_iiwa_link_{i}" for i in range(7))


def iiwa_edited(tmp_path, name, edit):
    """A copy of the converted iiwa, opened through a root layer whose
    opinions `edit` authors over it."""
    own = tmp_path / "iiwa"
    if not own.exists():
        shutil.copytree(ROBOTS / "kuka_iiwa", own)
    path = own / f"{name}.usda"
    stage = new_stage(path)
    stage.GetRootLayer().subLayerPaths.append("./lbr_iiwa.usda")
    edit(stage)
    stage.Save()
    return path


def test_converted_iiwa_without_its_inactive_joint_and_class_template(tmp_path, capfd):
    # The last joint and its link deactivated by an over, and a class
    # joint template naming two links: usd-core's traversal holds six
    # revolute joints and seven bodies, and so does the robot.
    def trimmed(stage):
        stage.OverridePrim("/lbr_iiwa/Physics/lbr_iiwa_joint_7").SetActive(False)
        stage.OverridePrim(IIWA_LINK_6 + "/lbr_iiwa_link_7").SetActive(False)
        template = stage.CreateClassPrim("/lbr_iiwa/Physics/Template")
        template.SetTypeName("PhysicsRevoluteJoint")
        template.CreateRelationship("physics:body0").SetTargets([IIWA_LINK_6.rsplit("/", 1)[0]])
        template.CreateRelationship("physics:body1").SetTargets([IIWA_LINK_6])

    path = iiwa_edited(tmp_path, "trimmed", trimmed)
    stage = Usd.Stage.Open(str(path))
    joints = [str(p.GetPath()) for p in stage.Traverse() if p.IsA(UsdPhysics.RevoluteJoint)]
    bodies = [str(p.GetPath()) for p in stage.Traverse() if p.HasAPI(UsdPhysics.RigidBodyAPI)]
    assert len(joints) == 6 and len(bodies) == 7
    robot = Robot.from_usd(path)
    assert robot.joint_names == joints and robot.link_names == bodies
    assert robot.joint_limits == Robot.from_usd(ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda").joint_limits[:6]

    # The joint alone deactivated leaves its link joined to nothing: a
    # second root, refused by name.
    alone = iiwa_edited(tmp_path, "alone",
                        lambda s: s.OverridePrim("/lbr_iiwa/Physics/lbr_iiwa_joint_7").SetActive(False))
    with pytest.raises(ValueError) as err:
        Robot.from_usd(alone)
    assert str(err.value).startswith("articulation import failed: robot has multiple root links: ")
    assert IIWA_LINK_6 + "/lbr_iiwa_link_7" in str(err.value)


# ---------------------------------------------------------------- broken arcs


def told_arcs(texts) -> list[tuple]:
    """(kind, asset file name, introducing layer, prim path) of each arc a
    text says could not be opened: usd-core's composition errors and our
    warnings name the same four things."""
    import re

    found = []
    for t in texts:
        m = re.search(r"[Cc]ould not open asset @([^@]*)@ for (reference|payload) introduced by @([^@]*)@<([^>]*)>", t)
        if m:
            found.append((m[2], pathlib.PurePath(m[1]).name, m[3], m[4]))
        m = re.search(r"[Cc]ould not load sublayer @([^@]*)@ of layer @([^@]*)@", t)
        if m:
            found.append(("sublayer", pathlib.PurePath(m[1]).name, m[2], ""))
        m = re.search(r"[Uu]nresolved (reference|payload) prim path @([^@]*)@<([^>]*)> introduced by @([^@]*)@<([^>]*)>", t)
        if m:
            found.append((m[1], f"{pathlib.PurePath(m[2]).name}<{m[3]}>", pathlib.PurePath(m[4]).name, m[5]))
    return sorted(found)


def test_broken_arcs_are_told_as_usd_core_tells_them(tmp_path, capfd):
    # A reference to a missing file, one to a truncated crate, a missing
    # payload and a missing sublayer: the rest of the stage imports.
    full = tmp_path / "full.usdc"
    lib = Sdf.Layer.CreateNew(str(full))
    Sdf.CreatePrimInLayer(lib, "/T").specifier = Sdf.SpecifierDef
    lib.Save()
    (tmp_path / "trunc.usdc").write_bytes(full.read_bytes()[:200])
    path = tmp_path / "cell.usda"
    stage = new_stage(path, "Z", 1.0)
    stage.GetRootLayer().subLayerPaths.append("./missing_sub.usda")
    UsdGeom.Cube.Define(stage, "/World/Table")
    stage.DefinePrim("/World/A").GetReferences().AddReference("./missing.usda")
    stage.DefinePrim("/World/B").GetReferences().AddReference("./trunc.usdc", "/T")
    stage.DefinePrim("/World/C").GetPayloads().AddPayload("./missing_payload.usda")
    stage.Save()
    capfd.readouterr()
    assert zv.Scene().load_usd(path) == ["/World/Table"]
    told = [line.removeprefix("zorvane: usd import: ") for line in stderr_lines(capfd)]
    opened = Usd.Stage.Open(str(path))
    theirs = told_arcs([str(e) for e in opened.GetCompositionErrors()])
    assert len(theirs) == 4 and told_arcs(told) == theirs
    assert told[0] == f"could not load sublayer @./missing_sub.usda@ of layer @{path}@"
    assert told[1] == f"/World/A: could not open asset @./missing.usda@ for reference introduced by @{path}@</World/A>"
    assert told[2].startswith(f"/World/B: could not open asset @./trunc.usdc@ for reference introduced by @{path}@"
                              f"</World/B>: `{tmp_path / 'trunc.usdc'}`: usdc read: ")

    # A converted robot whose mesh library is gone: every link prim that
    # references it is told, and the robot still imports.
    own = tmp_path / "panda"
    shutil.copytree(ROBOTS / "franka_panda", own)
    (own / "Payload" / "GeometryLibrary.usdc").unlink()
    capfd.readouterr()
    robot = Robot.from_usd(own / "panda.usda")
    told = [line.removeprefix("zorvane: usd robot import: ") for line in stderr_lines(capfd)]
    opened = Usd.Stage.Open(str(own / "panda.usda"))
    theirs = told_arcs([str(e) for e in opened.GetCompositionErrors()])
    assert len(theirs) > 10 and told_arcs(told) == theirs
    assert len(robot.joint_names) == 8


def test_relocates_are_said_not_to_be_composed(tmp_path, capfd):
    (tmp_path / "asset.usda").write_text('#usda 1.0\ndef "P"\n{\n    def Cube "x"\n    {\n    }\n}\n')
    path = tmp_path / "cell.usda"
    path.write_text("#usda 1.0\n(\n    relocates = {\n        </A/x>: </A/y>,\n        </A/q>: </A/r>\n    }\n)\n"
                    'def Xform "A" (\n    references = @./asset.usda@</P>\n)\n{\n}\n')
    opened = Usd.Stage.Open(str(path))
    assert [str(p.GetPath()) for p in opened.Traverse()] == ["/A", "/A/y"]
    capfd.readouterr()
    assert zv.Scene().load_usd(path) == ["/A/x"]
    assert stderr_lines(capfd) == [f"zorvane: usd import: relocates of @{path}@ are not composed: </A/x> stays at its "
                                   "authored path, not </A/y> (and 1 more)"]


def test_arcs_to_prims_that_do_not_exist_are_told_as_usd_core_tells_them(tmp_path, capfd):
    # A typo, a default prim naming no prim, an internal reference to a
    # missing prim, a missing prim below a root, a payload; an instanceable
    # prim whose only reference is unresolved is no instance and keeps its
    # own child; beside a missing target, a good one still composes, and so
    # does a target only its ancestor's payload holds.
    (tmp_path / "other.usda").write_text("""#usda 1.0
(
    defaultPrim = "Nope"
)

def Xform "A" (
    prepend payload = @./pay.usda@</P>
)
{
    def Cube "c"
    {
    }
}
""")
    (tmp_path / "pay.usda").write_text("""#usda 1.0
def Xform "P"
{
    def Xform "X"
    {
        def Sphere "s"
        {
        }
    }
}
""")
    path = tmp_path / "cell.usda"
    path.write_text("""#usda 1.0
(
    metersPerUnit = 1
    upAxis = "Z"
)

def Xform "T1" (
    references = @./other.usda@</Nope>
)
{
}

def Xform "T2" (
    references = @./other.usda@
)
{
}

def Xform "T3" (
    references = </Missing>
)
{
}

def Xform "T4" (
    references = @./other.usda@</A/missing>
)
{
}

def Xform "T5" (
    payload = @./other.usda@</Nope>
)
{
}

def Xform "T6" (
    instanceable = true
    references = @./other.usda@</Nope>
)
{
    def Cube "own"
    {
    }
}

def Xform "T7" (
    references = [@./other.usda@</Nope>, @./other.usda@</A>]
)
{
}

def Xform "T8" (
    references = @./other.usda@</A/X>
)
{
}
""")
    capfd.readouterr()
    scene = zv.Scene()
    names = scene.load_usd(path)
    told = [line.removeprefix("zorvane: usd import: ") for line in stderr_lines(capfd)]
    assert names == ["/T6/own", "/T7/X/s", "/T7/c", "/T8/s"]
    assert_scene_is_usd_cores(path, names, scene)
    opened = Usd.Stage.Open(str(path))
    theirs = told_arcs([str(e) for e in opened.GetCompositionErrors()])
    assert len(theirs) == 7 and told_arcs(told) == theirs and len(told) == 7
    assert told[0] == (f"/T1: unresolved reference prim path @{tmp_path / 'other.usda'}@</Nope> introduced by "
                       f"@{path}@</T1>")


def test_a_flat_mesh_collides_as_a_thin_box_and_the_rest_imports(tmp_path, capfd):
    # A 2 m x 1 m floor quad tilted 20 degrees in a y-up centimetre stage,
    # beside a cube: the floor is drawn from the stage and collides as a
    # box 1 mm thick around it.
    path = tmp_path / "floor.usda"
    stage = new_stage(path, "Y", 0.01)
    floor = UsdGeom.Mesh.Define(stage, "/World/Floor")
    floor.CreatePointsAttr().Set([(0, 0, 0), (200, 0, 0), (200, 0, 100), (0, 0, 100)])
    floor.CreateFaceVertexCountsAttr().Set([4])
    floor.CreateFaceVertexIndicesAttr().Set([0, 1, 2, 3])
    floor.AddTranslateOp().Set(Gf.Vec3d(10, 20, 30))
    floor.AddRotateXOp().Set(20.0)
    UsdGeom.Cube.Define(stage, "/World/Crate")
    stage.Save()
    capfd.readouterr()
    scene = zv.Scene()
    assert scene.load_usd(path) == ["/World/Floor", "/World/Crate"]
    assert stderr_lines(capfd) == ["zorvane: usd import: /World/Floor: mesh is flat; it collides as a box 0.001 m thick"]
    floor_obstacle = {o["name"]: o for o in json.loads(scene._project_json())["obstacles"]}["/World/Floor"]
    assert floor_obstacle["geometry"] == {"kind": "box", "size": pytest.approx([2.0, 1.0, 0.001])}
    pose = floor_obstacle["pose"]
    R, t = rot(pose["quaternion"]), np.array(pose["position"])
    # usd-core's corners of the quad, in metres and z up, lie in the box's
    # mid-plane at its corners.
    M = np.array(UsdGeom.XformCache().GetLocalToWorldTransform(stage.GetPrimAtPath("/World/Floor")))
    corners = [UP @ (0.01 * (np.array([*p, 1.0]) @ M)[:3]) for p in floor.GetPointsAttr().Get()]
    local = sorted(tuple(np.round(R.T @ (c - t), 9)) for c in corners)
    assert local == sorted((x, y, 0.0) for x in (-1.0, 1.0) for y in (-0.5, 0.5))
    # The visual still draws the prim itself, mapped into the box's frame.
    T = np.array(floor_obstacle["visual_asset"]["transform"]).reshape(4, 4).T
    world = np.eye(4)
    world[:3, :3], world[:3, 3] = R, t
    for p, c in zip(floor.GetPointsAttr().Get(), corners):
        assert world @ T @ np.array([*p, 1.0]) == pytest.approx([*c, 1.0], abs=1e-12)
