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
from pxr import Gf, Usd, UsdGeom, UsdPhysics  # noqa: E402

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
