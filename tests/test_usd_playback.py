"""USD recordings played on the cell as users would: a baked cycle of
pybullet's iiwa and Panda, named so their prim names collide, exported with
`SequenceTimeline.export_usd` and played back to a real WebSocket client;
recordings authored with usd-core (y up, centimetres, visibility, time
metadata of every kind); and hostile ones. usd-core's `XformCache` is the
second opinion on every pose."""

from __future__ import annotations

import json
import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from _build_tools import import_data
from _studio_client import served_studio

import zorvane as zv
from zorvane import seq

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom  # noqa: E402

pytest.importorskip("websockets.sync.client")

PB = pathlib.Path(import_data("pybullet_data").getDataPath())
IIWA = PB / "kuka_iiwa" / "model.urdf"
PANDA = PB / "franka_panda" / "panda.urdf"
KEYS = ["mode", "duration", "warnings", "object_tracks"]


def world_pose(cache: UsdGeom.XformCache, prim) -> tuple[np.ndarray, np.ndarray]:
    """usd-core's world pose of a prim: position, quaternion x, y, z, w."""
    m = Gf.Matrix4d(cache.GetLocalToWorldTransform(prim))
    q = m.ExtractRotationQuat()
    return np.array(m.ExtractTranslation()), np.array([*q.GetImaginary(), q.GetReal()])


def same_pose(msg: dict, position, quaternion, tol: float) -> bool:
    q = np.array(msg["quaternion"])
    return np.allclose(msg["position"], position, atol=tol) and (
        np.allclose(q, quaternion, atol=tol) or np.allclose(q, -np.asarray(quaternion), atol=tol))


# ---- a baked cycle, exported and played back -----------------------------------------


@pytest.fixture(scope="module")
def cycle():
    # "arm a" and "arm-a" both sanitise to arm_a: the export writes the
    # second at /World/arm_a_2, and playback must look there.
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm a")
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="arm-a", base_position=[1.5, 0.0, 0.0])
    scene.add_box("shelf", [0.4, 0.8, 0.05], [0.0, -1.0, 0.5])
    for j, name in enumerate(["b0", "b1"]):
        scene.add_box(name, [0.1] * 3, [-2.0 + 0.2 * j, 0.0, 0.05])
    scene.add_source("feed", ["b0", "b1"], [-2.0, 0.0, 0.05], [0.0, 1.5, 0.55], pitch=[0.2, 0.0, 0.0], interval=1.5)
    scene.add_segment("reach", goal=[0.4, 0.6, 0.0, -1.0, 0.0, 0.8, 0.0], robot="arm a")
    cycle = scene.sequence("cycle")
    cycle.step("run", actions=[seq.start("feed"), seq.motion("reach")], transition=seq.elapsed(3.0))
    return scene, scene.simulate_sequence("cycle")


@pytest.mark.parametrize("ext", ["usda", "usdc"])
def test_an_exported_cycle_plays_back_pose_for_pose_to_every_studio(cycle, tmp_path, ext):
    scene, timeline = cycle
    path = tmp_path / f"cell.{ext}"
    assert timeline.export_usd(path, fps=30) == []
    with served_studio(scene, tmp_path) as studio:
        with studio.connect(handshake=True) as ws:
            result = scene.play_usd_animation(path)
            assert list(result) == KEYS
            assert result == {"mode": "transforms", "duration": 3.0, "warnings": [], "object_tracks": ["b0", "b1"]}
            msg = ws.next("recording_result")
            if msg["source"] != str(path):  # the one the hub kept from before
                msg = ws.next("recording_result")
            assert (msg["ok"], msg["source"], msg["mode"], msg["error"]) == (True, str(path), "transforms", None)

            # A missing file is told as a failure; the kept recording stays.
            with pytest.raises(ValueError, match=r"^recording import failed: failed to open `.*missing\.usda`: "):
                scene.play_usd_animation(tmp_path / "missing.usda")
            failed = ws.next("recording_result")
            assert failed["ok"] is False and failed["timeline"] is None and failed["mode"] is None
            assert failed["error"].startswith("recording import failed: failed to open")
        with studio.connect() as late:
            assert late.next("recording_result") == msg

    tl = msg["timeline"]
    stage = Usd.Stage.Open(str(path))
    codes = [stage.GetStartTimeCode() + k for k in range(int(stage.GetEndTimeCode() - stage.GetStartTimeCode()) + 1)]
    assert tl["duration"] == 3.0 and len(codes) == 91
    for robot, prim_root, links in (("arm a", "/World/arm_a", 8), ("arm-a", "/World/arm_a_2", 13)):
        (rec,) = [r for r in tl["robots"] if r["name"] == robot]
        track = rec["trajectory"]
        assert track["times"] == pytest.approx([c / 30 for c in codes], abs=1e-12)
        assert track["joint_positions"] == [] and "base" not in rec
        prims = [p for p in stage.GetPrimAtPath(prim_root).GetChildren() if p.GetTypeName() == "Xform"]
        assert len(prims) == links == len(track["link_poses"][0])
        for f, code in enumerate(codes):
            cache = UsdGeom.XformCache(code)
            for prim, pose in zip(prims, track["link_poses"][f]):
                assert same_pose(pose, *world_pose(cache, prim), 1e-9), (robot, prim.GetPath(), code)
    # The fed boxes ride and hide until fed; the shelf stands and is no track.
    objects = {o["name"]: o for o in tl["objects"]}
    assert sorted(objects) == ["b0", "b1"]
    assert len(objects["b1"]["poses"]) == 91 and False in [v for v in objects["b1"]["visible"]]


# ---- recordings authored with usd-core ------------------------------------------------


def author(path: pathlib.Path, *, meta: dict | None = None, up: str | None = None, links: dict | None = None,
           prims: dict | None = None) -> pathlib.Path:
    """A recording: root metadata, link prims of a baked "arm" (iiwa link
    index → {time code: translation}) and other prims ({path: callable})."""
    stage = Usd.Stage.CreateNew(str(path))
    if up:
        UsdGeom.SetStageUpAxis(stage, up)
    layer = stage.GetRootLayer()
    for key, value in (meta or {}).items():
        layer.pseudoRoot.SetInfo(key, value)
    UsdGeom.Xform.Define(stage, "/World")
    UsdGeom.Xform.Define(stage, "/World/arm")
    for i in range(8):
        xf = UsdGeom.Xform.Define(stage, f"/World/arm/lbr_iiwa_link_{i}")
        samples = (links or {}).get(i)
        if samples:
            op = xf.AddTranslateOp()
            for code, t in samples.items():
                op.Set(Gf.Vec3d(*t), code)
    for prim_path, make in (prims or {}).items():
        make(stage, prim_path)
    stage.Save()
    return path


def box_at(samples: dict | None = None, visibility: dict | None = None, default_visibility: str | None = None):
    def make(stage, prim_path):
        xf = UsdGeom.Xform.Define(stage, prim_path)
        if samples:
            op = xf.AddTranslateOp()
            for code, t in samples.items():
                op.Set(Gf.Vec3d(*t), code)
        vis = xf.CreateVisibilityAttr()
        for code, v in (visibility or {}).items():
            vis.Set(v, code)
        if default_visibility:
            vis.Set(default_visibility)
    return make


@pytest.fixture
def arm():
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    for name in ("crate", "table", "fixtures/table", "/World/Box", "/World/Gone"):
        scene.add_box(name, [0.1] * 3, [0.0, 0.0, 0.0])
    return scene


def test_a_y_up_centimetre_capture_with_hiding_and_moving_obstacles(arm, tmp_path):
    path = author(tmp_path / "cap.usda", up="Y", links={0: {0: (0, 100, 0), 10: (0, 200, 0)}}, prims={
        "/World/Env/crate": box_at(visibility={0: "inherited", 5: "invisible"}),
        "/World/Env/table": box_at(),
        "/World/Env/fixtures/table": box_at({0: (0, 0, 0), 10: (50, 0, 0)}),
        "/World/Box": box_at(default_visibility="invisible"),
    })
    with served_studio(arm, tmp_path) as studio, studio.connect(handshake=True) as ws:
        result = arm.play_usd_animation(str(path))
        msg = ws.next("recording_result")
    assert result == {"mode": "transforms", "duration": 10 / 24,
                      "warnings": ["obstacle `/World/Gone` has no prim in the recording; left static"],
                      "object_tracks": ["crate", "fixtures/table", "/World/Box"]}
    tl = msg["timeline"]
    (robot,) = tl["robots"]
    base = robot["trajectory"]["link_poses"]
    half = math.sqrt(0.5)
    # 1 m up the stage's y, which is the cell's z; the stage's axes turned.
    assert same_pose(base[0][0], [0, 0, 1], [half, 0, 0, half], 1e-12)
    assert same_pose(base[10][0], [0, 0, 2], [half, 0, 0, half], 1e-12)
    objects = {o["name"]: o for o in tl["objects"]}
    # Standing still: one pose; hidden from time code 5 on.
    assert len(objects["crate"]["poses"]) == 1
    assert [v for v in objects["crate"]["visible"]] == [True] * 5 + [False] * 6
    assert len(objects["/World/Box"]["poses"]) == 1 and objects["/World/Box"]["visible"] == [False] * 11
    assert "visible" not in objects["fixtures/table"]
    assert objects["fixtures/table"]["poses"][10]["position"] == pytest.approx([0.5, 0, 0], abs=1e-12)


def test_links_and_obstacles_that_reset_their_transform_stack_play_where_usd_core_puts_them(arm, tmp_path):
    # The arm and an obstacle hang below prims moved 5 m away, but every
    # link and the obstacle reset their transform stack: only their own
    # samples place them.
    def reset(stage, prim_path, samples):
        xf = UsdGeom.Xform.Define(stage, prim_path)
        xf.SetResetXformStack(True)
        op = xf.AddTranslateOp()
        for code, t in samples.items():
            op.Set(Gf.Vec3d(*t), code)

    def moved(stage, _):
        UsdGeom.Xform(stage.GetPrimAtPath("/World")).AddTranslateOp().Set(Gf.Vec3d(5, 0, 0))
        for i in range(8):
            reset(stage, f"/World/arm/lbr_iiwa_link_{i}", {0: (0, 0, 0.1 * i), 4: (1, 0, 0.1 * i)})
        reset(stage, "/World/Env/crate", {0: (0, 1, 0), 4: (0, 2, 0)})

    path = author(tmp_path / "reset.usda", up="Z", meta={"metersPerUnit": 1.0}, prims={"/World": moved})
    with served_studio(arm, tmp_path) as studio, studio.connect(handshake=True) as ws:
        assert arm.play_usd_animation(str(path))["object_tracks"] == ["crate"]
        tl = ws.next("recording_result")["timeline"]
    stage = Usd.Stage.Open(str(path))
    (robot,) = tl["robots"]
    crate = {o["name"]: o for o in tl["objects"]}["crate"]
    for code in range(5):
        cache = UsdGeom.XformCache(code)
        for i, pose in enumerate(robot["trajectory"]["link_poses"][code]):
            assert same_pose(pose, *world_pose(cache, stage.GetPrimAtPath(f"/World/arm/lbr_iiwa_link_{i}")), 1e-12)
        assert same_pose(crate["poses"][code], *world_pose(cache, stage.GetPrimAtPath("/World/Env/crate")), 1e-12)
    assert robot["trajectory"]["link_poses"][4][0]["position"] == pytest.approx([1, 0, 0], abs=1e-12)


TIME_RANGES = [
    # (metadata, link samples, duration or the error text)
    ({"startTimeCode": 0.0, "endTimeCode": 100.0}, None, 100 / 24),
    # Frames run over whole codes from 0 to 3; the recording ends at 2.5.
    ({"startTimeCode": 0.5, "endTimeCode": 2.5}, None, 2.5 / 24),
    ({"startTimeCode": 10.0}, {12: (0, 0, 0), 40: (0, 0, 1)}, 30 / 24),
    ({"startTimeCode": 0.0, "endTimeCode": 60.0, "timeCodesPerSecond": 0.0}, None, 60 / 24),
    ({"startTimeCode": 0.0, "endTimeCode": 60.0, "timeCodesPerSecond": -5.0}, None, 60 / 24),
    ({"startTimeCode": 0.0, "endTimeCode": 60.0, "timeCodesPerSecond": math.inf}, None, 60 / 24),
    ({"startTimeCode": 5.0, "endTimeCode": 1.0}, None, "bad time range [5, 1]"),
    ({"startTimeCode": math.nan, "endTimeCode": 10.0}, None, "bad time range [NaN, 10]"),
    ({"startTimeCode": 0.0, "endTimeCode": 1e15}, None,
     "recording spans 1000000000000001 frames of 8 tracked prims, 8000000000000008 poses; at most 5000000 are read"),
    ({}, None, "no time range: the stage has neither start/endTimeCode metadata nor timeSamples on the robot or "
               "obstacle prims"),
]


@pytest.mark.parametrize(("meta", "samples", "expected"), TIME_RANGES)
def test_time_ranges(arm, tmp_path, meta, samples, expected):
    path = author(tmp_path / "t.usda", meta=meta, links={3: samples} if samples else None)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as e:
            arm.play_usd_animation(path)
        assert str(e.value) == f"recording import failed: {expected}"
    else:
        assert arm.play_usd_animation(path)["duration"] == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("fps", [30, 60])
def test_a_cycle_that_ends_between_frames_plays_for_its_own_duration(tmp_path, fps):
    # A 0.31 s cycle ends at time code 9.3 at 30 fps (18.6 at 60): its
    # duration is that end, not the whole frame after it.
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    names = zv.Robot.from_urdf(IIWA).joint_names
    scene.sequence("short").step("r", actions=[seq.ramp({n: 0.2 for n in names}, 0.31)], transition=seq.done())
    timeline = scene.simulate_sequence("short")
    assert timeline.duration == pytest.approx(0.31, abs=1e-12)
    path = tmp_path / "short.usdc"
    assert timeline.export_usd(path, fps=fps) == []
    stage = Usd.Stage.Open(str(path))
    end = stage.GetEndTimeCode() / stage.GetTimeCodesPerSecond()
    assert end == pytest.approx(0.31, abs=1e-12) and stage.GetEndTimeCode() % 1 != 0
    assert scene.play_usd_animation(path)["duration"] == end


def test_time_codes_per_second_written_as_an_int(arm, tmp_path):
    path = tmp_path / "int.usda"
    author(path)
    # usd-core writes the rate as a double; an int rate comes from other writers.
    text = path.read_text().replace("#usda 1.0\n", "#usda 1.0\n(\n    startTimeCode = 0\n    endTimeCode = 60\n    timeCodesPerSecond = 60\n)\n", 1)
    path.write_text(text)
    assert Sdf.Layer.OpenAsAnonymous(str(path)).timeCodesPerSecond == 60
    assert arm.play_usd_animation(path)["duration"] == 1.0


def test_robots_are_found_or_refused_by_name(tmp_path):
    moved = author(tmp_path / "moved.usda", meta={"startTimeCode": 0.0, "endTimeCode": 1.0})
    stage = Usd.Stage.Open(str(moved))
    Sdf.CopySpec(stage.GetRootLayer(), "/World/arm", stage.GetRootLayer(), "/Cell")
    stage.RemovePrim("/World/arm")
    stage.Save()

    one = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    assert one.play_usd_animation(moved)["mode"] == "transforms"  # found by its links
    with pytest.raises(ValueError, match=r"^recording import failed: robot root `/Nowhere` \(for `arm`\) not found "
                                         r"in the recording$"):
        one.play_usd_animation(moved, robot_roots={"arm": "/Nowhere"})

    two = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    two.add_robot(zv.Robot.from_urdf(IIWA), name="Env", base_position=[1.0, 0.0, 0.0])
    with pytest.raises(ValueError) as e:
        two.play_usd_animation(moved)
    assert str(e.value) == ("recording import failed: cannot locate robot `arm` in the recording (no `/World/arm`); "
                            "pass robot_roots with its prim path")
    # A robot named like a folder /World keeps is looked for beside it.
    with pytest.raises(ValueError, match=r"robot `Env` in the recording \(no `/World/Env_2`\)"):
        two.play_usd_animation(moved, robot_roots={"arm": "/Cell"})
    assert two.play_usd_animation(moved, robot_roots={"arm": "/Cell", "Env": "/Cell"})["mode"] == "transforms"

    with pytest.raises(ValueError, match="^recording import failed: no robots$"):
        zv.Scene().play_usd_animation(tmp_path / "does-not-exist.usda")


@pytest.mark.parametrize(("kwargs", "text"), [
    ({"path": 3}, "argument 'path'"),
    ({"path": "x.usda", "force_transforms": "yes"}, "argument 'force_transforms'"),
    ({"path": "x.usda", "robot_roots": [("arm", "/World/arm")]}, "argument 'robot_roots'"),
])
def test_argument_types(arm, kwargs, text):
    with pytest.raises(TypeError, match=text):
        arm.play_usd_animation(**kwargs)


# ---- a robot built from USD, referenced by the recording ------------------------------

XARM = pathlib.Path(__file__).parent / "fixtures" / "usd_robots" / "xarm6" / "xarm6.usda"


def xarm_recording(path: pathlib.Path, states: int, *, q_of=lambda f, k: 8.0 * f + 5.0 * k) -> pathlib.Path:
    """A y-up centimetre capture (no metersPerUnit) of the xArm referenced
    from its own z-up metre stage at its own path, the cell's frame restored
    by the root's turn and scale; over five frames each link turns about its
    joint by q_of(frame, joint) degrees, and `states` joints record their
    state. (The converter puts the joints beside the articulation root, so
    they are found only where the robot's own stage has them.)"""
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, "Y")
    stage.SetStartTimeCode(0)
    stage.SetEndTimeCode(4)
    root = UsdGeom.Xform.Define(stage, "/xarm6")
    root.GetPrim().GetReferences().AddReference(str(XARM), "/xarm6")
    root.ClearXformOpOrder()
    root.AddRotateXOp().Set(-90.0)
    root.AddScaleOp().Set(Gf.Vec3f(100.0))
    from pxr import UsdPhysics

    for k in range(1, 7):
        joint = UsdPhysics.RevoluteJoint(stage.GetPrimAtPath(f"/xarm6/Physics/joint{k}"))
        child = UsdGeom.Xformable(stage.GetPrimAtPath(joint.GetBody1Rel().GetTargets()[0]))
        assert joint.GetAxisAttr().Get() == "Z" and joint.GetLocalRot1Attr().Get() == Gf.Quatf(1)
        frame0 = Gf.Matrix4d(Gf.Rotation(Gf.Quatd(joint.GetLocalRot0Attr().Get())), Gf.Vec3d(joint.GetLocalPos0Attr().Get()))
        child.ClearXformOpOrder()
        op = child.AddTransformOp()
        state = joint.GetPrim().CreateAttribute("state:angular:physics:position", Sdf.ValueTypeNames.Float)
        for f in range(5):
            turn = Gf.Matrix4d(Gf.Rotation(Gf.Vec3d(0, 0, 1), q_of(f, k)), Gf.Vec3d(0))
            op.Set(turn * frame0, f)
            if k <= states:
                state.Set(q_of(f, k), f)
    stage.Save()
    return path


@pytest.mark.parametrize(("states", "force", "mode", "warnings"), [
    (6, False, "joint_state", []),
    (5, False, "transforms", ["JointState covers only 5/6 actuated joints; playing transforms instead"]),
    (0, False, "transforms", []),
    (6, True, "transforms", []),
])
def test_a_usd_robot_plays_by_its_joint_states_where_every_joint_has_one(tmp_path, states, force, mode, warnings):
    scene = zv.Scene(zv.Robot.from_usd(XARM), name="xarm6")
    path = xarm_recording(tmp_path / "xarm.usda", states)
    result = scene.play_usd_animation(path, force_transforms=force)
    # No joint-state deviation warning: the turned links are where the
    # model's kinematics puts them for the recorded angles.
    assert result == {"mode": mode, "duration": 4 / 24, "warnings": warnings, "object_tracks": []}


def test_joint_states_off_the_transforms_are_said_and_play_as_transforms(tmp_path):
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_robot(zv.Robot.from_usd(XARM), name="xarm6", base_position=[1.0, 0.0, 0.0])
    path = xarm_recording(tmp_path / "xarm.usda", 6)
    stage = Usd.Stage.Open(str(path))
    # Joint 5's state runs 1 degree ahead of its link: link 6's origin,
    # (0.076, 0.097) off joint 5's axis, is recorded a chord of that turn away.
    attr = stage.GetPrimAtPath("/xarm6/Physics/joint5").GetAttribute("state:angular:physics:position")
    for f in range(5):
        attr.Set(attr.Get(f) + 1.0, f)
    UsdGeom.Xform.Define(stage, "/World/iiwa")
    for i in range(8):
        UsdGeom.Xform.Define(stage, f"/World/iiwa/lbr_iiwa_link_{i}")
    stage.Save()
    chord_mm = 2 * math.hypot(0.076, 0.097) * math.sin(math.radians(0.5)) * 1000
    result = scene.play_usd_animation(path, robot_roots={"xarm6": "/xarm6/Geometry/world/link_base"})
    assert (result["mode"], f"{chord_mm:.1f}") == ("transforms", "2.2")
    assert result["warnings"] == [f"joint-state FK deviates from the recorded transforms by up to {chord_mm:.1f} mm — "
                                  "the recording may not match this robot model"]


# ---- another simulator's capture ----------------------------------------------------


def test_a_mujoco_capture_plays_with_its_prims_as_a_robot_and_an_obstacle(tmp_path):
    mujoco = pytest.importorskip("mujoco")
    exporter = pytest.importorskip("mujoco.usd.exporter")
    model = mujoco.MjModel.from_xml_string("""<mujoco><option timestep="0.01"/><worldbody>
      <body name="box" pos="0 0 1"><freejoint/><geom name="box" type="box" size="0.1 0.1 0.1"/></body>
      <body name="arm" pos="0.5 0 0.5"><joint type="hinge" axis="0 1 0"/>
        <geom name="arm" type="capsule" fromto="0 0 0 0.3 0 0" size="0.03"/></body>
    </worldbody></mujoco>""")
    data = mujoco.MjData(model)
    data.qvel[6] = 2.0
    out = exporter.USDExporter(model=model, output_directory="cap", output_directory_root=str(tmp_path), verbose=False)
    expected = []  # per frame: (box, arm) geom poses, position and quaternion x, y, z, w
    for _ in range(20):
        mujoco.mj_step(model, data)
        out.update_scene(data=data)
        frame = []
        for g in range(2):
            q = np.empty(4)
            mujoco.mju_mat2Quat(q, data.geom_xmat[g])
            frame.append((data.geom_xpos[g].copy(), np.array([q[1], q[2], q[3], q[0]])))
        expected.append(frame)
    out.save_scene(filetype="usda")
    (path,) = (tmp_path / "cap" / "frames").glob("*.usda")
    stage = Usd.Stage.Open(str(path))
    assert not stage.HasAuthoredMetadata("metersPerUnit")  # read as centimetres, as usd-core reads it

    # The arm's geom prim is the one link of a robot; the box an obstacle at its prim.
    arm = zv.Robot.from_urdf_string('<robot name="arm"><link name="Mesh_Xform_arm_id1_geom"/></robot>')
    scene = zv.Scene(arm, name="mj")
    scene.add_box("/World/Mesh_Xform_box_id0_geom", [0.2] * 3, [0.0, 0.0, 0.0])
    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True) as ws:
        result = scene.play_usd_animation(path, robot_roots={"mj": "/World"})
        msg = ws.next("recording_result")
    codes = range(int(stage.GetStartTimeCode()), int(stage.GetEndTimeCode()) + 1)
    assert result == {"mode": "transforms", "duration": codes[-1] / stage.GetTimeCodesPerSecond(), "warnings": [],
                      "object_tracks": ["/World/Mesh_Xform_box_id0_geom"]}
    tl = msg["timeline"]
    assert tl["robots"][0]["trajectory"]["times"] == pytest.approx([c / stage.GetTimeCodesPerSecond() for c in codes])
    box = tl["objects"][0]
    link = [frame[0] for frame in tl["robots"][0]["trajectory"]["link_poses"]]
    # The exporter writes a sample per update from time code 0; later codes hold the last.
    for f, (box_pose, arm_pose) in enumerate(expected):
        assert same_pose(box["poses"][f], box_pose[0] * 0.01, box_pose[1], 1e-7), f
        assert same_pose(link[f], arm_pose[0] * 0.01, arm_pose[1], 1e-7), f


# ---- a centimetre robot's slide, exported and played back --------------------------


def slider_stage(path: pathlib.Path) -> pathlib.Path:
    """A y-up centimetre stage (usd-core authored) of a carriage sliding
    0 to 50 cm along a rail's x, a slide whose length is in centimetres."""
    from pxr import UsdPhysics

    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, "Y")
    UsdGeom.SetStageMetersPerUnit(stage, 0.01)
    root = UsdGeom.Xform.Define(stage, "/slider")
    stage.SetDefaultPrim(root.GetPrim())
    UsdPhysics.ArticulationRootAPI.Apply(root.GetPrim())
    for name, at in (("rail", 0.0), ("carriage", 10.0)):
        body = UsdGeom.Xform.Define(stage, f"/slider/{name}")
        body.AddTranslateOp().Set(Gf.Vec3d(at, 5.0, 0.0))
        UsdPhysics.RigidBodyAPI.Apply(body.GetPrim())
        UsdGeom.Cube.Define(stage, f"/slider/{name}/box").GetSizeAttr().Set(4.0)
    joint = UsdPhysics.PrismaticJoint.Define(stage, "/slider/slide")
    joint.CreateBody0Rel().SetTargets(["/slider/rail"])
    joint.CreateBody1Rel().SetTargets(["/slider/carriage"])
    joint.CreateAxisAttr("X")
    joint.CreateLocalPos0Attr(Gf.Vec3f(10.0, 0.0, 0.0))
    joint.CreateLowerLimitAttr(0.0)
    joint.CreateUpperLimitAttr(50.0)
    stage.Save()
    return path


def test_a_centimetre_robot_slides_as_far_after_a_round_trip(tmp_path):
    robot = zv.Robot.from_usd(slider_stage(tmp_path / "slider.usda"))
    scene = zv.Scene(robot, name="slider")
    plan = scene.plan([0.3])
    out = tmp_path / "out" / "slide.usda"
    out.parent.mkdir()
    assert scene.export_usd(out, trajectory=plan, fps=10) == []
    # The state is authored in the layer's metres, under the prim that
    # scales the robot's centimetre stage into them, as are its limits.
    stage = Usd.Stage.Open(str(out))
    state = stage.GetAttributeAtPath("/World/Robot/slide.state:linear:physics:position")
    end = state.GetTimeSamples()[-1]
    assert state.Get(end) == pytest.approx(0.3, abs=1e-6)
    assert stage.GetAttributeAtPath("/World/Robot/slide.physics:upperLimit").Get() == pytest.approx(0.5)
    world = UsdGeom.XformCache(end).GetLocalToWorldTransform(stage.GetPrimAtPath("/World/Robot"))
    assert world.GetDeterminant3() == pytest.approx(1e-6)
    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True) as ws:
        result = scene.play_usd_animation(out)
        msg = ws.next("recording_result")
    assert (result["mode"], result["warnings"]) == ("joint_state", [])
    played = msg["timeline"]["robots"][0]["trajectory"]["joint_positions"]
    assert played[-1] == pytest.approx([0.3], abs=1e-7)
    assert played == [pytest.approx(list(plan.sample(min(c / 10, plan.duration))), abs=1e-7)
                      for c in state.GetTimeSamples()]


def test_a_slide_whose_bodies_reset_their_transform_stack_exports_and_plays_at_its_own_scale(tmp_path):
    # The slider's root is scaled by 2, but its bodies reset their transform
    # stack: usd-core gives them no scale, so the carriage's recorded 40 cm
    # slide is 0.4 m, as its joint states say; nothing is non-rigid.
    path = slider_stage(tmp_path / "slider.usda")
    stage = Usd.Stage.Open(str(path))
    UsdGeom.Xform(stage.GetPrimAtPath("/slider")).AddScaleOp().Set(Gf.Vec3f(2, 2, 2))
    for name in ("rail", "carriage"):
        body = UsdGeom.Xform(stage.GetPrimAtPath(f"/slider/{name}"))
        body.SetResetXformStack(True)
        at = 10.0 if name == "carriage" else 0.0
        for code, slid in ((0, 0.0), (4, 40.0 if name == "carriage" else 0.0)):
            body.GetOrderedXformOps()[0].Set(Gf.Vec3d(at + slid, 5.0, 0.0), code)
    state = stage.GetPrimAtPath("/slider/slide").CreateAttribute("state:linear:physics:position", Sdf.ValueTypeNames.Float)
    state.Set(0.0, 0)
    state.Set(40.0, 4)
    stage.SetStartTimeCode(0)
    stage.SetEndTimeCode(4)
    stage.Save()
    carriage = stage.GetPrimAtPath("/slider/carriage")
    assert UsdGeom.XformCache(0).GetLocalToWorldTransform(carriage).GetDeterminant3() == pytest.approx(1.0)
    slide = [0.01 * (UsdGeom.XformCache(c).GetLocalToWorldTransform(carriage).ExtractTranslation()[0] - 10.0)
             for c in range(5)]
    scene = zv.Scene(zv.Robot.from_usd(path), name="slider")
    (tmp_path / "out").mkdir()
    assert scene.export_usd(tmp_path / "out" / "cell.usda") == []
    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True) as ws:
        result = scene.play_usd_animation(path)
        msg = ws.next("recording_result")
    assert (result["mode"], result["warnings"]) == ("joint_state", [])
    played = msg["timeline"]["robots"][0]["trajectory"]["joint_positions"]
    assert played == [pytest.approx([q], abs=1e-7) for q in slide]


# ---- memory bounded by what a recording asks for --------------------------------------

ARM5 = ('<robot name="arm">' + "".join(f'<link name="link{i}"/>' for i in range(5)) + "".join(
    f'<joint name="j{i}" type="revolute"><parent link="link{i - 1}"/><child link="link{i}"/><origin xyz="0 0 0.2"/>'
    f'<axis xyz="0 1 0"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>' for i in range(1, 5))
        + "</robot>")


def long_small_recording(path: pathlib.Path, end: int) -> pathlib.Path:
    """A crate of a few kilobytes spanning time codes 0 to `end`: a five-link
    arm and 20 prims that slide and turn between two samples each."""
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, "Z")
    UsdGeom.SetStageMetersPerUnit(stage, 1.0)
    stage.SetStartTimeCode(0)
    stage.SetEndTimeCode(end)
    UsdGeom.Xform.Define(stage, "/World/arm")
    for i in range(5):
        op = UsdGeom.Xform.Define(stage, f"/World/arm/link{i}").AddTranslateOp()
        op.Set(Gf.Vec3d(0, 0, 0.2 * i), 0)
        op.Set(Gf.Vec3d(1, 0, 0.2 * i), end)
    for i in range(20):
        prim = UsdGeom.Xform.Define(stage, f"/World/Env/p{i}")
        translate, orient = prim.AddTranslateOp(), prim.AddOrientOp()
        translate.Set(Gf.Vec3d(i, 0, 0), 0)
        translate.Set(Gf.Vec3d(i, 5, 0), end)
        orient.Set(Gf.Quatf(1, 0, 0, 0), 0)
        orient.Set(Gf.Quatf(0, 0, 0, 1), end)
    stage.Save()
    return path


LIMITED_PLAYBACK = textwrap.dedent("""
    import json, resource, sys
    import zorvane as zv
    scene = zv.Scene(zv.Robot.from_urdf_string(sys.argv[2]), name="arm")
    for i in range(20):
        scene.add_box(f"p{i}", [0.1] * 3, [0, 0, 0])
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30,) * 2)
    try:
        result = scene.play_usd_animation(sys.argv[1])
        print(json.dumps([result["mode"], len(result["object_tracks"]), result["duration"]]))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")


@pytest.mark.parametrize(("end", "expected"), [
    (999_998, ["ValueError", "recording import failed: recording spans 999999 frames of 25 tracked prims, "
                             "24999975 poses; at most 5000000 are read"]),
    (199_999, ["transforms", 20, 199_999 / 24]),  # 5,000,000 poses, the most a playback takes
], ids=["refused", "at the bound"])
def test_a_small_recording_asks_for_no_more_memory_than_its_poses_take(tmp_path, end, expected):
    # A 4 GiB address space: a few kilobytes naming a million frames are
    # refused before anything per frame is allocated, and a recording at
    # the bound plays within it.
    path = long_small_recording(tmp_path / "long.usdc", end)
    assert path.stat().st_size < 4096
    out = subprocess.run([sys.executable, "-c", LIMITED_PLAYBACK, str(path), ARM5], capture_output=True, text=True,
                         timeout=300, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert json.loads(out.stdout) == expected
