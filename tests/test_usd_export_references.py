"""Robots imported from USD exported as references to their own stage: the
converted iiwa and Panda written static, animated and as simulation stages,
opened by usd-core from another folder, their composed link prims against
our kinematics, joint states in degrees, shared and confined layer copies,
and the Panda's export played back."""

from __future__ import annotations

import math
import os
import pathlib
import shutil

import pytest

import zorvane as zv
from _studio_client import served_studio

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom, UsdPhysics  # noqa: E402

ROBOTS = pathlib.Path(__file__).parent / "fixtures" / "usd_robots"
IIWA = ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda"
PANDA = ROBOTS / "franka_panda" / "panda.usda"
Q = [0.3, -0.5, 0.2, -1.1, 0.4, 0.9, -0.6]


def iiwa(root="/lbr_iiwa"):
    return zv.Robot.from_usd(IIWA, articulation_root=root)


def moved(tmp_path, written: pathlib.Path) -> Usd.Stage:
    """The export's folder moved elsewhere and opened by a relative path from
    a third working directory: only its own copies can resolve."""
    away = tmp_path / "away"
    shutil.move(str(written.parent), str(away))
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    cwd = os.getcwd()
    os.chdir(elsewhere)
    try:
        stage = Usd.Stage.Open(os.path.relpath(away / written.name))
        assert stage, written
        stage.Flatten()  # every layer it names must open
        return stage
    finally:
        os.chdir(cwd)


def assert_links_where_fk_puts_them(stage, scene, robot, prim_root, joints_at, own_root="/lbr_iiwa"):
    """Each link prim composed through the reference sits at our FK pose:
    the link frame is the prim's own, however its joint's frames are turned
    (the Panda's right finger's by a half turn about x)."""
    for code, joints in joints_at:
        cache = UsdGeom.XformCache(code)
        for link in robot.link_names:
            prim = stage.GetPrimAtPath(prim_root + link[len(own_root):])
            assert prim.IsValid(), link
            world = cache.GetLocalToWorldTransform(prim).RemoveScaleShear()
            t, q = scene.link_pose_at(link, joints)
            want = Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(q[3], q[0], q[1], q[2])), Gf.Vec3d(*t))
            assert Gf.IsClose(world, want, 1e-5), (code, link)


def test_a_referenced_iiwa_static_and_animated(tmp_path):
    robot = iiwa()
    scene = zv.Scene(robot, name="iiwa")
    scene.set_joint_positions(Q)
    out = tmp_path / "static" / "cell.usda"
    out.parent.mkdir()
    assert scene.export_usd(out) == []
    assert sorted(p.name for p in (out.parent / "cell_assets" / "robot").iterdir()) == ["Payload", "lbr_iiwa.usda"]
    stage = moved(tmp_path / "s", out)
    root = stage.GetPrimAtPath("/World/Robot")
    assert root.GetPrimStack()[0].referenceList.prependedItems[0].assetPath == "./cell_assets/robot/lbr_iiwa.usda"
    assert_links_where_fk_puts_them(stage, scene, robot, "/World/Robot", [(0, Q)])
    for k, q in enumerate(Q, start=1):
        state = stage.GetAttributeAtPath(f"/World/Robot/Physics/lbr_iiwa_joint_{k}.state:angular:physics:position")
        assert state.Get(0) == pytest.approx(math.degrees(q), abs=1e-4)

    plan = scene.plan([0.0] * 7)
    out = tmp_path / "anim" / "move.usdc"
    out.parent.mkdir()
    assert scene.export_usd(out, trajectory=plan, fps=10) == []
    stage = moved(tmp_path / "a", out)
    codes = stage.GetAttributeAtPath(
        "/World/Robot/Physics/lbr_iiwa_joint_4.state:angular:physics:position").GetTimeSamples()
    assert len(codes) >= 3 and codes[0] == 0
    samples = [(c, plan.sample(min(c / 10, plan.duration))) for c in codes]
    assert_links_where_fk_puts_them(stage, scene, robot, "/World/Robot", samples)
    state = stage.GetAttributeAtPath("/World/Robot/Physics/lbr_iiwa_joint_4.state:angular:physics:position")
    assert [state.Get(c) for c, _ in samples] == pytest.approx([math.degrees(q[3]) for _, q in samples], abs=1e-4)


def test_a_stage_rooted_on_its_base_link_is_referenced_at_its_top_prim_and_rides(tmp_path):
    # The converter puts the articulation root on the base link and the
    # joints beside the links: the export references the stage's top prim,
    # which holds both, writes the joint states there, and switches off the
    # stage's own tie of the base link to that top prim when it mounts the
    # robot on the vehicle.
    scene = zv.Scene(iiwa(root=None), name="iiwa")
    scene.add_box("agv", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_vehicle("cart", ["agv"], [[0, 3], [2, 3]], {"dock": 0, "far": 1})
    scene.mount_robot("cart", offset_position=[0.0, 0.0, 0.3], robot="iiwa")
    scene.set_joint_positions(Q)
    assert scene.export_usd(tmp_path / "sim.usda", physics=True) == []
    stage = Usd.Stage.Open(str(tmp_path / "sim.usda"))
    assert stage.GetCompositionErrors() == []
    assert not stage.GetPrimAtPath("/World/Robot/Physics/root_joint").IsActive()
    mount = UsdPhysics.Joint(stage.GetPrimAtPath("/World/Robot/joints/mount_joint"))
    assert ([str(t) for t in mount.GetBody0Rel().GetTargets()], [str(t) for t in mount.GetBody1Rel().GetTargets()]) == (
        ["/World/Env/agv"], ["/World/Robot/Geometry/lbr_iiwa_link_0"])
    for k, q in enumerate(Q, start=1):
        state = stage.GetAttributeAtPath(f"/World/Robot/Physics/lbr_iiwa_joint_{k}.state:angular:physics:position")
        assert state.Get() == pytest.approx(math.degrees(q), abs=1e-4)


def freed(tmp_path, stage: pathlib.Path, root: str) -> pathlib.Path:
    """A copy of a converted robot whose root joint ties the base link to the
    world alone (no body0), so the stage's root prim is no link."""
    own = tmp_path / stage.parent.name
    shutil.copytree(stage.parent, own)
    physics = own / "Payload" / "Physics.usda"
    text = physics.read_text()
    tie = f"rel physics:body0 = <{root}>\n"
    assert text.count(tie) == 1
    physics.write_text(text.replace(tie, ""))
    return own / stage.name


def test_a_referenced_robot_rides_a_vehicle_in_the_simulation_stage(tmp_path):
    robot = zv.Robot.from_usd(freed(tmp_path, IIWA, "/lbr_iiwa"), articulation_root="/lbr_iiwa")
    scene = zv.Scene(robot, name="iiwa")
    scene.add_box("agv", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_vehicle("cart", ["agv"], [[0, 3], [2, 3]], {"dock": 0, "far": 1})
    scene.mount_robot("cart", offset_position=[0.0, 0.0, 0.3], robot="iiwa")
    scene.add_robot(zv.Robot.from_usd(freed(tmp_path, PANDA, "/panda"), articulation_root="/panda"), name="panda")
    scene.mount_robot("cart", offset_position=[-0.2, 0.0, 0.3], robot="panda")
    out = tmp_path / "sim" / "cell.usda"
    out.parent.mkdir()
    warnings = scene.export_usd(out, physics=True)
    assert not any("outside" in w for w in warnings), warnings
    stage = moved(tmp_path, out)
    # The stage's own tie of the base to the world is switched off; the
    # carrier chain moves the vehicle's deck and the base is bolted to it.
    assert not stage.GetPrimAtPath("/World/iiwa/Physics/root_joint").IsActive()
    base, deck = "/World/iiwa/Geometry/lbr_iiwa_link_0", "/World/Env/agv"

    def ends(path):
        j = UsdPhysics.Joint(stage.GetPrimAtPath(path))
        return [str(t) for t in j.GetBody0Rel().GetTargets()], [str(t) for t in j.GetBody1Rel().GetTargets()]

    assert ends("/World/iiwa/joints/base_roll")[1] == [deck]
    assert ends("/World/iiwa/joints/mount_joint") == ([deck], [base])
    assert stage.GetPrimAtPath("/World/iiwa/carrier_anchor").HasAPI(UsdPhysics.RigidBodyAPI)
    # The Panda joins the iiwa on the deck: bolted to it, its own
    # articulation root deleted.
    assert ends("/World/panda/joints/mount_joint") == ([deck], ["/World/panda/Geometry/panda_link0"])
    assert "PhysicsArticulationRootAPI" in stage.GetPrimAtPath("/World/panda").GetPrimStack()[0].GetInfo(
        "apiSchemas").deletedItems
    parsed = UsdPhysics.UsdPhysicsLoadStageFromPrimRange(stage, ["/World"])
    kinds = {str(k): len(v[0]) for k, v in parsed.items()}
    assert kinds["RevoluteJoint"] == 7 + 7 + 3 and kinds["PrismaticJoint"] == 2 + 3
    # Fixed and carrier joints meet their bodies where they stand.
    cache = UsdGeom.XformCache(0)
    for path in ("/World/iiwa/joints/base_roll", "/World/iiwa/joints/mount_joint", "/World/panda/joints/mount_joint"):
        j = UsdPhysics.Joint(stage.GetPrimAtPath(path))
        ends = []
        for rel, pos, rot in ((j.GetBody0Rel(), j.GetLocalPos0Attr(), j.GetLocalRot0Attr()),
                              (j.GetBody1Rel(), j.GetLocalPos1Attr(), j.GetLocalRot1Attr())):
            local = Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(rot.Get())), Gf.Vec3d(pos.Get()))
            body = cache.GetLocalToWorldTransform(stage.GetPrimAtPath(rel.GetTargets()[0])).RemoveScaleShear()
            ends.append(local * body)
        assert Gf.IsClose(ends[0], ends[1], 1e-5), path


def test_robot_layers_are_shared_per_stage_and_confined_to_its_folder(tmp_path):
    # A copy of the iiwa's stage whose folder holds a link to a file outside.
    own = tmp_path / "own"
    shutil.copytree(IIWA.parent, own)
    secret = tmp_path / "secret.txt"
    secret.write_text("not for export\n")
    (own / "Payload" / "notes.txt").symlink_to(secret)
    stage = Usd.Stage.Open(str(own / "lbr_iiwa.usda"))
    prim = stage.GetPrimAtPath("/lbr_iiwa")
    prim.CreateAttribute("notes", pxr.Sdf.ValueTypeNames.Asset).Set("./Payload/notes.txt")
    prim.CreateAttribute("host", pxr.Sdf.ValueTypeNames.Asset).Set("/etc/hostname")
    stage.Save()

    scene = zv.Scene(iiwa(), name="Arm")
    scene.add_robot(iiwa(), name="arm", base_position=[1.0, 0.0, 0.0])
    scene.add_robot(zv.Robot.from_usd(own / "lbr_iiwa.usda", articulation_root="/lbr_iiwa"), name="ARM",
                    base_position=[2.0, 0.0, 0.0])
    out = tmp_path / "out" / "cell.usda"
    out.parent.mkdir()
    warnings = scene.export_usd(out)
    assert sorted(w for w in warnings if "outside" in w) == sorted(
        f"robot layer `{p}` lies outside the stage directory; not copied (the reference may not resolve elsewhere)"
        for p in (own / "Payload" / "notes.txt", pathlib.Path("/etc/hostname")))
    assets = out.parent / "cell_assets"
    assert sorted(p.name for p in assets.iterdir()) == ["arm", "arm_2"]
    assert not (assets / "arm_2" / "Payload" / "notes.txt").exists()
    assert not list(assets.rglob("hostname"))
    stage = Usd.Stage.Open(str(out))
    refs = [stage.GetPrimAtPath(f"/World/{n}").GetPrimStack()[0].referenceList.prependedItems[0].assetPath
            for n in ("Arm", "arm", "ARM")]
    assert refs == ["./cell_assets/arm/lbr_iiwa.usda"] * 2 + ["./cell_assets/arm_2/lbr_iiwa.usda"]


@pytest.mark.parametrize("root", [None, "/panda"], ids=["automatic root", "top prim"])
def test_an_exported_usd_panda_plays_back(tmp_path, root):
    # The converter roots the articulation on the base link, inside the
    # payload of /panda, with the joints in a scope beside the links: the
    # export references /panda so that the joint states have prims.
    robot = zv.Robot.from_usd(PANDA, articulation_root=root)
    scene = zv.Scene(robot, name="panda")
    goal = [0.2, -0.3, 0.1, -1.8, 0.0, 1.6, 0.5, 0.02]
    plan = scene.plan(goal[: len(scene.joint_positions)])
    out = tmp_path / "out" / "panda.usda"
    out.parent.mkdir()
    assert scene.export_usd(out, trajectory=plan, fps=20) == []
    stage = Usd.Stage.Open(str(out))
    assert stage.GetCompositionErrors() == []
    assert stage.GetPrimAtPath("/World/Robot").GetPrimStack()[0].referenceList.prependedItems[0].primPath == "/panda"
    codes = stage.GetAttributeAtPath(
        "/World/Robot/Physics/panda_joint4.state:angular:physics:position").GetTimeSamples()
    samples = [(c, plan.sample(min(c / 20, plan.duration))) for c in codes]
    assert_links_where_fk_puts_them(stage, scene, robot, "/World/Robot", samples, own_root="/panda")

    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True) as ws:
        result = scene.play_usd_animation(out)
        msg = ws.next("recording_result")
    assert result["mode"] == "joint_state" and result["warnings"] == []
    assert result["duration"] == pytest.approx(plan.duration, abs=1 / 20)
    played = msg["timeline"]["robots"][0]["trajectory"]["joint_positions"]
    assert len(played) == len(codes)
    # Degrees in single precision.
    assert played == [pytest.approx(list(q), abs=1e-6) for _, q in samples]
    # Named by the robot's prim or by its articulation root's, it plays alike.
    articulation = "/World/Robot" + (root or "/panda/Geometry/panda_link0")[len("/panda"):]
    for at in ("/World/Robot", articulation):
        assert scene.play_usd_animation(out, robot_roots={"panda": at}) == result, at


# ---- a robot whose stage measures in other units ------------------------------------


def unit_arm(path: pathlib.Path, up: str, meters: float, kilograms: float) -> pathlib.Path:
    """A usd-core stage in `meters` and `kilograms` per unit: a base, an
    upper arm turning about an elbow and a carriage sliding -0.1 to 0.3 m,
    with masses, inertias, drives, speed caps and a slide state, each value
    authored in the stage's units (a 0.3 m limit is 0.3 / meters)."""
    L, M = 1.0 / meters, 1.0 / kilograms
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, up)
    UsdGeom.SetStageMetersPerUnit(stage, meters)
    UsdPhysics.SetStageKilogramsPerUnit(stage, kilograms)
    stage.SetDefaultPrim(UsdGeom.Xform.Define(stage, "/arm").GetPrim())
    UsdPhysics.ArticulationRootAPI.Apply(stage.GetPrimAtPath("/arm"))
    up_axis = Gf.Vec3d(0, 1, 0) if up == "Y" else Gf.Vec3d(0, 0, 1)
    for name, height, mass, moments in (("base", 0.0, None, None), ("upper", 0.4, 2.0, (0.01, 0.02, 0.03)),
                                        ("slide", 0.8, 1.0, (0.002, 0.003, 0.004))):
        xf = UsdGeom.Xform.Define(stage, f"/arm/{name}")
        xf.AddTranslateOp().Set(up_axis * height * L)
        UsdPhysics.RigidBodyAPI.Apply(xf.GetPrim())
        UsdGeom.Cube.Define(stage, f"/arm/{name}/box").GetSizeAttr().Set(0.05 * L)
        if mass:
            m = UsdPhysics.MassAPI.Apply(xf.GetPrim())
            m.CreateMassAttr(mass * M)
            m.CreateDiagonalInertiaAttr(Gf.Vec3f(*(v * M * L * L for v in moments)))
            m.CreateCenterOfMassAttr(Gf.Vec3f(0.0, 0.0, 0.05 * L))
    elbow = UsdPhysics.RevoluteJoint.Define(stage, "/arm/elbow")
    slide = UsdPhysics.PrismaticJoint.Define(stage, "/arm/extend")
    for joint, body0, body1, at, axis, limits in ((elbow, "base", "upper", 0.4, "X", (-90, 90)),
                                                   (slide, "upper", "slide", 0.4, up, (-0.1 * L, 0.3 * L))):
        joint.CreateBody0Rel().SetTargets([f"/arm/{body0}"])
        joint.CreateBody1Rel().SetTargets([f"/arm/{body1}"])
        joint.CreateLocalPos0Attr().Set(Gf.Vec3f(up_axis * at * L))
        joint.CreateAxisAttr().Set(axis)
        joint.CreateLowerLimitAttr().Set(limits[0])
        joint.CreateUpperLimitAttr().Set(limits[1])
    turn = UsdPhysics.DriveAPI.Apply(elbow.GetPrim(), "angular")
    turn.CreateMaxForceAttr(20.0 * M * L * L)  # 20 N·m
    turn.CreateStiffnessAttr(50.0 * M * L * L)  # 50 N·m per degree
    push = UsdPhysics.DriveAPI.Apply(slide.GetPrim(), "linear")
    push.CreateMaxForceAttr(5.0 * M * L)  # 5 N
    push.CreateStiffnessAttr(400.0 * M)  # 400 N/m
    push.CreateDampingAttr(30.0 * M)  # 30 N·s/m
    push.CreateTargetPositionAttr(0.1 * L)
    slide.GetPrim().CreateAttribute("physxJoint:maxJointVelocity", Sdf.ValueTypeNames.Float).Set(0.5 * L)
    stage.Save()
    return path


# What a reader of the export reads, in metres, kilograms and degrees.
UNIT_ARM_VALUES = {
    ("extend", "physics:lowerLimit"): -0.1, ("extend", "physics:upperLimit"): 0.3,
    ("extend", "drive:linear:physics:maxForce"): 5.0, ("extend", "drive:linear:physics:stiffness"): 400.0,
    ("extend", "drive:linear:physics:damping"): 30.0, ("extend", "drive:linear:physics:targetPosition"): 0.1,
    ("extend", "physxJoint:maxJointVelocity"): 0.5, ("elbow", "physics:upperLimit"): 90.0,
    ("elbow", "drive:angular:physics:maxForce"): 20.0, ("elbow", "drive:angular:physics:stiffness"): 50.0,
    ("upper", "physics:mass"): 2.0, ("upper", "physics:diagonalInertia"): (0.01, 0.02, 0.03),
    ("slide", "physics:mass"): 1.0, ("slide", "physics:diagonalInertia"): (0.002, 0.003, 0.004),
}


def assert_link_prims_at(stage, scene, robot, root, moves, up):
    """Each link prim of the unit arm composed where our FK puts its link:
    a y-up stage's prims keep its axes, turned +90° about x from the link
    frame's."""
    axes = Gf.Matrix4d().SetRotate(Gf.Rotation(Gf.Vec3d(1, 0, 0), 90 if up == "Y" else 0))
    for code, joints in moves:
        cache = UsdGeom.XformCache(code)
        for link in robot.link_names:
            world = cache.GetLocalToWorldTransform(stage.GetPrimAtPath(root + link[len("/arm"):])).RemoveScaleShear()
            t, q = scene.link_pose_at(link, joints)
            want = axes * Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(q[3], q[0], q[1], q[2])), Gf.Vec3d(*t))
            assert Gf.IsClose(world, want, 1e-5), (code, link)


def assert_read_in_metres(stage, root):
    for (prim, name), want in UNIT_ARM_VALUES.items():
        got = stage.GetAttributeAtPath(f"{root}/{prim}.{name}").Get()
        assert (tuple(got) if isinstance(want, tuple) else got) == pytest.approx(want, rel=1e-6), (prim, name)
    # usd-core's own mass computation of a body under the scaled robot prim.
    for body, mass, moments in (("upper", 2.0, (0.01, 0.02, 0.03)), ("slide", 1.0, (0.002, 0.003, 0.004))):
        computed = UsdPhysics.RigidBodyAPI(stage.GetPrimAtPath(f"{root}/{body}")).ComputeMassProperties(
            lambda prim: UsdPhysics.RigidBodyAPI.MassInformation())
        assert computed[0] == pytest.approx(mass, rel=1e-6) and tuple(computed[1]) == pytest.approx(moments, rel=1e-6)
        assert computed[2][2] == pytest.approx(0.05, rel=1e-6)  # the centre of mass, scaled with its body


@pytest.mark.parametrize(("up", "meters", "kilograms"), [("Y", 0.01, 1.0), ("Z", 0.001, 0.001)],
                         ids=["y-up centimetres", "millimetres and grams"])
def test_a_robot_from_a_stage_in_other_units_exports_every_value_in_metres(tmp_path, up, meters, kilograms):
    # The exports once kept the stage's own values under their metre units:
    # a -0.1..0.3 m slide read -10..30 m, a joint at 0.2 m read 20 m, a 5 N
    # force cap 500 N, an inertia of 0.01 kg·m² 100. Read back by usd-core
    # and by Robot.from_usd, each is the system's own value; exported again,
    # the robot keeps its values and its size, with nothing non-rigid.
    robot = zv.Robot.from_usd(unit_arm(tmp_path / "arm.usda", up, meters, kilograms))
    assert robot.joint_limits == [pytest.approx((-math.pi / 2, math.pi / 2)), pytest.approx((-0.1, 0.3))]
    scene = zv.Scene(robot, name="arm")
    q = [0.4, 0.2]
    scene.set_joint_positions(q)
    plan = scene.plan([-0.3, 0.25])
    for kind, export in (("static", {}), ("physics", {"physics": True}), ("animated", {"trajectory": plan, "fps": 10})):
        out = tmp_path / kind / "cell.usda"
        out.parent.mkdir()
        assert scene.export_usd(out, **export) == [], kind
        stage = Usd.Stage.Open(str(out))
        assert_read_in_metres(stage, "/World/Robot")
        state = stage.GetAttributeAtPath("/World/Robot/extend.state:linear:physics:position")
        if kind == "animated":
            codes = state.GetTimeSamples()
            moves = [(c, plan.sample(min(c / 10, plan.duration))) for c in codes]
            assert [state.Get(c) for c, _ in moves] == pytest.approx([m[1] for _, m in moves], abs=1e-6)
        else:
            moves = [(0, q)]
            assert state.Get() == pytest.approx(q[1], abs=1e-6)
        assert_link_prims_at(stage, scene, robot, "/World/Robot", moves, up)
        again = zv.Robot.from_usd(out)
        assert again.joint_limits == [pytest.approx(lim, abs=1e-7) for lim in robot.joint_limits], kind

    # The static export, imported and exported again.
    back = zv.Scene(zv.Robot.from_usd(tmp_path / "static" / "cell.usda"), name="arm")
    back.set_joint_positions(q)
    out = tmp_path / "again" / "cell.usda"
    out.parent.mkdir()
    assert back.export_usd(out) == []
    stage = Usd.Stage.Open(str(out))
    assert_read_in_metres(stage, "/World/Robot")
    assert_link_prims_at(stage, scene, robot, "/World/Robot", [(0, q)], up)
