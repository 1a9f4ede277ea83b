"""USD export checked as users would: a cell with pybullet's iiwa and Panda,
a shelf holding a box, an STL and the duck OBJ with its MTL colours, a
camera on a link and a part that a source keeps hidden until it feeds it,
baked and written as .usda, .usdc, .USD, .txt and .usdz. usd-core opens what
is written; pinocchio poses the exported joints; the studio's document is
read back by usd-core."""

from __future__ import annotations

import contextlib
import json
import math
import os
import pathlib
import shutil
import re
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, import_data, missing_data
from _pin_tools import configuration
from _studio_client import studio_client

import zorvane as zv
from zorvane import seq

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom  # noqa: E402

PB = pathlib.Path(import_data("pybullet_data").getDataPath())
IIWA = PB / "kuka_iiwa" / "model.urdf"
PANDA = PB / "franka_panda" / "panda.urdf"
PANDA_BASE = [1.5, 0.0, 0.0]
GOAL = [0.4, 0.6, 0.0, -1.0, 0.0, 0.8, 0.0]


def example_cell() -> zv.Scene:
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="panda", base_position=PANDA_BASE)
    scene.add_box("shelf", [0.4, 0.8, 0.05], [0.0, -1.0, 0.5])
    scene.add_box("shelf/box", [0.1, 0.1, 0.1], [0.0, -1.0, 0.6])
    scene.add_mesh("finger", PB / "l_finger.stl", [0.5, 1.0, 0.0])
    scene.add_mesh("duck", PB / "duck.obj", [0.8, 1.0, 0.0], scale=[0.01] * 3)
    scene.add_camera("wrist", robot="iiwa", link="lbr_iiwa_link_7", fov=70, resolution=(640, 480))
    for j, name in enumerate(["b0", "b1"]):
        scene.add_box(name, [0.1] * 3, [-2.0 + 0.2 * j, 0.0, 0.05])
    scene.add_source("feed", ["b0", "b1"], [-2.0, 0.0, 0.05], [0.0, 1.5, 0.55], pitch=[0.2, 0.0, 0.0], interval=1.5)
    scene.add_segment("reach", goal=GOAL, robot="iiwa")
    cycle = scene.sequence("cycle")
    cycle.step("run", actions=[seq.start("feed"), seq.motion("reach")], transition=seq.elapsed(3.0))
    return scene


@pytest.fixture(scope="module")
def baked():
    scene = example_cell()
    return scene, scene.simulate_sequence("cycle")


@pytest.fixture(scope="module")
def written(baked, tmp_path_factory):
    """The cycle written once per extension; the warnings by extension."""
    _, timeline = baked
    root = tmp_path_factory.mktemp("usd")
    return root, {ext: timeline.export_usd(root / f"cell.{ext}") for ext in ("usda", "usdc", "USD", "txt")}


def test_each_form_opens_with_its_prims_metadata_and_samples(baked, written):
    _, timeline = baked
    root, warnings = written
    assert timeline.duration == 3.0
    assert warnings == {"usda": [], "usdc": [], "USD": [],
                        "txt": ["unknown extension `.txt`: wrote usda text; use .usda, .usdc or .usd"]}
    assert (root / "cell.usdc").read_bytes()[:8] == b"PXR-USDC"
    assert (root / "cell.USD").read_bytes()[:8] == b"PXR-USDC"
    assert (root / "cell.usda").read_text().startswith("#usda 1.0")
    text = Sdf.Layer.FindOrOpen(str(root / "cell.usda")).ExportToString()
    assert Sdf.Layer.FindOrOpen(str(root / "cell.usdc")).ExportToString() == text
    txt = Sdf.Layer.CreateAnonymous(".usda")
    assert txt.ImportFromString((root / "cell.txt").read_text())
    assert txt.ExportToString().split("\n", 1)[1] == text.split("\n", 1)[1]

    stage = Usd.Stage.Open(str(root / "cell.usda"))
    layer = stage.GetRootLayer()
    assert (layer.defaultPrim, layer.timeCodesPerSecond, layer.framesPerSecond) == ("World", 60, 60)
    assert (stage.GetStartTimeCode(), stage.GetEndTimeCode()) == (0, 180)
    assert UsdGeom.GetStageUpAxis(stage) == "Z" and UsdGeom.GetStageMetersPerUnit(stage) == 1
    kinds = {str(p.GetPath()): p.GetTypeName() for p in stage.Traverse()}
    for path, kind in {"/World/iiwa": "Xform", "/World/panda/panda_hand": "Xform", "/World/Env/shelf": "Xform",
                       "/World/Env/shelf/geom": "Cube", "/World/Env/shelf/box": "Cube", "/World/Env/finger": "Mesh",
                       "/World/Env/duck": "Mesh", "/World/Env/b1": "Cube", "/World/Cameras/wrist": "Camera"}.items():
        assert kinds[path] == kind, path
    link = stage.GetAttributeAtPath("/World/iiwa/lbr_iiwa_link_7.xformOp:translate")
    assert len(link.GetTimeSamples()) == 181
    # The shelf never moves: one pose, no samples.
    assert stage.GetAttributeAtPath("/World/Env/shelf.xformOp:translate").GetTimeSamples() == []
    # b1 waits in the source's magazine, hidden, until fed at 1.5 s.
    visibility = stage.GetAttributeAtPath("/World/Env/b1.visibility")
    assert visibility.GetTimeSamples() == [0.0, 91.0]
    assert visibility.Get(0) == "invisible" and visibility.Get(91) == "inherited"
    # The duck keeps its MTL colours per face; the STL gets the default colour.
    duck = stage.GetPrimAtPath("/World/Env/duck")
    assert duck.GetAttribute("primvars:displayColor").GetMetadata("interpolation") == "uniform"
    finger = stage.GetAttributeAtPath("/World/Env/finger.primvars:displayColor").Get()
    assert finger[0] == pytest.approx((0.604, 0.639, 0.698), abs=1e-6)

    meshes = sorted((root / "cell_assets" / "meshes").iterdir())
    assert {m.name for m in meshes} >= {"duck.usdc", "finger.usdc", "lbr_iiwa_link_0.usdc", "panda_link0.usdc"}
    for m in meshes:
        assert Sdf.CrateInfo.Open(str(m)).GetFileVersion() == "0.8.0", m.name


def test_usdz_and_windows_are_refused_and_write_nothing(baked, tmp_path):
    _, timeline = baked
    with pytest.raises(ValueError) as info:
        timeline.export_usd(tmp_path / "cell.usdz")
    assert str(info.value) == ("invalid export input: usdz output is not supported (it is an asset package, "
                               "not a layer); write .usda or .usdc")
    assert not (tmp_path / "cell.usdz").exists()
    for kwargs, message in [
        ({"fps": 0}, "fps must be positive, got 0"),
        ({"fps": -2}, "fps must be positive, got -2"),
        ({"fps": math.nan}, "fps must be positive, got NaN"),
        ({"fps": math.inf}, "fps must be positive, got inf"),
        ({"start": 2.0, "end": 1.0}, "export window [2, 1] is empty"),
        ({"start": 1.0, "end": 1.0}, "export window [1, 1] is empty"),
        ({"start": 5.0}, "export window [3, 3] is empty"),
    ]:
        with pytest.raises(ValueError) as info:
            timeline.export_usd(tmp_path / "w.usda", **kwargs)
        assert str(info.value) == message, kwargs
    assert not (tmp_path / "w.usda").exists()
    # A negative start clamps to 0 and an end past the cycle to its end; the
    # window [1, 1.5] holds 31 frames.
    timeline.export_usd(tmp_path / "window.usda", start=-4.0, end=99.0)
    assert Usd.Stage.Open(str(tmp_path / "window.usda")).GetEndTimeCode() == 180
    timeline.export_usd(tmp_path / "half.usda", start=1.0, end=1.5)
    stage = Usd.Stage.Open(str(tmp_path / "half.usda"))
    assert len(stage.GetAttributeAtPath("/World/iiwa/lbr_iiwa_link_7.xformOp:orient").GetTimeSamples()) == 31


def _pin_link_poses(pin, urdf, values, base):
    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()
    pin.framesForwardKinematics(model, data, configuration(pin, model, values))
    out = {}
    for fid, frame in enumerate(model.frames):
        if frame.type == pin.FrameType.BODY:
            m = data.oMf[fid]
            out[frame.name] = (np.array(base) + m.translation, m.rotation)
    return out


def test_link_transforms_match_pinocchio_and_the_camera_its_field_of_view(baked, written):
    pin = pytest.importorskip("pinocchio")
    scene, timeline = baked
    root, _ = written
    stage = Usd.Stage.Open(str(root / "cell.usdc"))
    robots = {"iiwa": (IIWA, [0.0, 0.0, 0.0]), "panda": (PANDA, PANDA_BASE)}
    for frame in (0, 37, 120, 180):
        t = frame / 60
        cache = UsdGeom.XformCache(frame)
        for name, (urdf, base) in robots.items():
            robot = zv.Robot.from_urdf(urdf)
            values = robot.joint_values(timeline.sample(t, robot=name))
            expected = _pin_link_poses(pin, urdf, values, base)
            for link in robot.link_names:
                m = cache.GetLocalToWorldTransform(stage.GetPrimAtPath(f"/World/{name}/{link}"))
                translation = np.array(m.ExtractTranslation())
                rotation = np.array(m.ExtractRotationMatrix()).T  # USD rows are the images of the axes
                p, r = expected[link]
                assert np.abs(translation - p).max() < 1e-6, (name, link, frame)
                assert np.abs(rotation - r).max() < 1e-6, (name, link, frame)
    camera = UsdGeom.Camera(stage.GetPrimAtPath("/World/Cameras/wrist")).GetCamera(0)
    assert camera.horizontalFieldOfView == pytest.approx(70.0, abs=1e-4)
    assert camera.verticalAperture == pytest.approx(20.955 * 480 / 640, rel=1e-6)
    assert stage.GetAttributeAtPath("/World/Cameras/wrist.zorvane:resolution").Get() == Gf.Vec2i(640, 480)


def test_static_and_trajectory_exports(tmp_path):
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_box("table", [0.6, 0.8, 0.05], [0.7, 0.0, 0.3])
    scene.add_box("hidden", [0.1] * 3, [0.0, 2.0, 0.0])
    scene.set_obstacle_visible("hidden", False)
    assert scene.export_usd(tmp_path / "cell.usda") == []
    stage = Usd.Stage.Open(str(tmp_path / "cell.usda"))
    assert stage.GetPrimAtPath("/World/Robot").IsValid() and not stage.GetPrimAtPath("/World/Env/hidden").IsValid()
    assert stage.GetEndTimeCode() == 0

    # A 1 s trajectory at 2 fps: time codes 0, 1 and 2; a box attached to
    # the last link follows it.
    robot = zv.Robot.from_urdf(IIWA)
    ramp = scene.sequence("ramp")
    ramp.step("r", actions=[seq.ramp({n: 0.3 for n in robot.joint_names}, 1.0)], transition=seq.done())
    fast = scene.simulate_sequence("ramp").robot_trajectory("arm")
    assert fast.duration == 1.0
    scene.add_box("carried", [0.05] * 3, [0.0, 0.0, 1.3])
    scene.attach("carried", "lbr_iiwa_link_7")
    warnings = scene.export_usd(tmp_path / "traj.usdc", trajectory=fast, fps=2)
    assert warnings == []
    stage = Usd.Stage.Open(str(tmp_path / "traj.usdc"))
    times = stage.GetAttributeAtPath("/World/Robot/lbr_iiwa_link_7.xformOp:translate").GetTimeSamples()
    assert times == [0.0, 1.0, 2.0]
    carried = stage.GetPrimAtPath("/World/Env/carried")
    link = stage.GetPrimAtPath("/World/Robot/lbr_iiwa_link_7")
    for code in times:
        cache = UsdGeom.XformCache(code)
        offset = cache.GetLocalToWorldTransform(carried) * cache.GetLocalToWorldTransform(link).GetInverse()
        first = UsdGeom.XformCache(0)
        start = first.GetLocalToWorldTransform(carried) * first.GetLocalToWorldTransform(link).GetInverse()
        assert Gf.IsClose(offset, start, 1e-9)
    assert stage.GetAttributeAtPath("/World/Env/table.xformOp:translate").GetTimeSamples() == []

    for fps, text in [(0, "0"), (-2, "-2"), (math.nan, "NaN"), (math.inf, "inf")]:
        with pytest.raises(ValueError) as info:
            scene.export_usd(tmp_path / "bad.usda", trajectory=fast, fps=fps)
        assert str(info.value) == f"fps must be positive, got {text}"
    assert not (tmp_path / "bad.usda").exists()


def test_a_static_stage_shows_the_cell_at_the_default_time(tmp_path):
    # A reader that asks for no time (usd-core's XformCache()) reads default
    # values only: the static cell's poses must be there, not in samples at 0.
    pin = pytest.importorskip("pinocchio")
    base = [0.3, -0.2, 0.1]
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm", base_position=base)
    scene.set_joint_positions(GOAL)
    scene.add_box("table", [0.6, 0.8, 0.05], [0.7, 0.0, 0.3])
    assert scene.export_usd(tmp_path / "cell.usdc") == []
    stage = Usd.Stage.Open(str(tmp_path / "cell.usdc"))
    robot = zv.Robot.from_urdf(IIWA)
    expected = _pin_link_poses(pin, IIWA, robot.joint_values(GOAL), base)
    for cache in (UsdGeom.XformCache(), UsdGeom.XformCache(0)):
        for link in robot.link_names:
            prim = stage.GetPrimAtPath(f"/World/Robot/{link}")
            assert prim.GetAttribute("xformOp:translate").GetNumTimeSamples() == 0, link
            m = cache.GetLocalToWorldTransform(prim)
            p, r = expected[link]
            assert np.abs(np.array(m.ExtractTranslation()) - p).max() < 1e-9, link
            assert np.abs(np.array(m.ExtractRotationMatrix()).T - r).max() < 1e-9, link
        table = cache.GetLocalToWorldTransform(stage.GetPrimAtPath("/World/Env/table"))
        assert np.allclose(table.ExtractTranslation(), [0.7, 0.0, 0.3], atol=1e-12)
    # Our own playback reads the defaults back as the one frame.
    assert scene.play_usd_animation(tmp_path / "cell.usdc") == {
        "mode": "transforms", "duration": 0.0, "warnings": [], "object_tracks": []}


@pytest.mark.parametrize("arm", ["ur3", "ur10"])
def test_collada_visuals_are_drawn_by_their_collision_meshes(tmp_path, arm):
    # example-robot-data's UR arms draw every link with a COLLADA file, which
    # no mesh reader here takes: each link shows its collision STL instead,
    # and a warning names every .dae, in the static stage and the cycle alike.
    trimesh = pytest.importorskip("trimesh")
    urdf = EXAMPLE_ROBOTS / "ur_description" / "urdf" / f"{arm}_robot.urdf"
    if not urdf.is_file():
        missing_data(f"example-robot-data ({arm})")
    package = EXAMPLE_ROBOTS.parent.parent  # package://example-robot-data/ lies here
    shapes = {}  # link → (visual .dae, collision .stl), as the URDF names them
    for link in ET.parse(urdf).getroot().iter("link"):
        files = [m.get("filename").replace("package://", f"{package}/") for m in link.iter("mesh")]
        if files:
            shapes[link.get("name")] = (pathlib.Path(files[0]).resolve(), pathlib.Path(files[1]).resolve())
    assert len(shapes) >= 7 and all(v.suffix == ".dae" and c.suffix == ".stl" for v, c in shapes.values())

    robot = zv.Robot.from_urdf(urdf)
    scene = zv.Scene(robot, name="arm")
    ramp = scene.sequence("ramp")
    ramp.step("r", actions=[seq.ramp({n: 0.2 for n in robot.joint_names}, 0.5)], transition=seq.done())
    timeline = scene.simulate_sequence("ramp")
    for path, warnings in ((tmp_path / "cell.usda", scene.export_usd(tmp_path / "cell.usda")),
                           (tmp_path / "cycle.usdc", timeline.export_usd(tmp_path / "cycle.usdc", fps=10))):
        named = {}
        for w in warnings:
            m = re.fullmatch(r"link `(\w+)`: visual mesh `(.+)` is in a format the export cannot read; "
                             r"its collision geometry is drawn instead", w)
            assert m, w
            named[m[1]] = pathlib.Path(m[2]).resolve()
        assert named == {link: dae for link, (dae, _) in shapes.items()}
        stage = Usd.Stage.Open(str(path))
        for link, (_, stl) in shapes.items():
            prim = stage.GetPrimAtPath(f"/World/Robot/{link}/Visual_0")
            assert prim.GetTypeName() == "Mesh" and prim.HasAuthoredReferences(), (path.name, link)
            points = np.array(UsdGeom.Mesh(prim).GetPointsAttr().Get())
            expected = trimesh.load(stl, force="mesh").bounds
            assert np.allclose([points.min(axis=0), points.max(axis=0)], expected, atol=1e-6), (path.name, link)


def test_links_whose_every_mesh_is_collada_are_left_out_and_named(tmp_path):
    # A copy of example-robot-data's UR5 whose collision meshes are COLLADA
    # too, but the forearm's: the scene loads and bakes (those links do not
    # collide), and every export writes the stage, drawing the forearm by
    # its collision STL and naming each link it leaves out.
    trimesh = pytest.importorskip("trimesh")
    urdf = EXAMPLE_ROBOTS / "ur_description" / "urdf" / "ur5_robot.urdf"
    if not urdf.is_file():
        missing_data("example-robot-data (UR5)")
    text = urdf.read_text().replace("package://example-robot-data/robots", str(EXAMPLE_ROBOTS))
    text = re.sub(r"meshes/ur5/collision/(?!forearm)(\w+)\.stl", r"meshes/ur5/visual/\1.dae", text)
    copy = tmp_path / "ur5_dae.urdf"
    copy.write_text(text)
    daes = {}  # link → its .dae, visual and collision alike
    for link in ET.parse(copy).getroot().iter("link"):
        files = [pathlib.Path(m.get("filename")) for m in link.iter("mesh")]
        if files and files[1].suffix == ".dae":
            assert files[0] == files[1]
            daes[link.get("name")] = files[0]
    assert len(daes) == 6 and "forearm_link" not in daes
    forearm_stl = EXAMPLE_ROBOTS / "ur_description" / "meshes" / "ur5" / "collision" / "forearm.stl"

    robot = zv.Robot.from_urdf(copy)
    scene = zv.Scene(robot, name="arm")
    assert len(scene.collision_warnings) == 6
    ramp = scene.sequence("ramp")
    ramp.step("r", actions=[seq.ramp({n: 0.2 for n in robot.joint_names}, 0.5)], transition=seq.done())
    timeline = scene.simulate_sequence("ramp")
    left_out = re.compile(r"link `(\w+)` is left out: its visual mesh `(.+)` is in a format the export cannot "
                          r"read, and its collision geometry cannot be read either \(mesh `(.+)`: unsupported mesh "
                          r"format `dae` \(supported: stl, obj\)\)")
    no_collider = re.compile(r"link `(\w+)`: mesh `(.+)`: unsupported mesh format `dae` \(supported: stl, obj\); "
                             r"that collision shape is left out")
    for path, warnings in ((tmp_path / "cell.usda", scene.export_usd(tmp_path / "cell.usda")),
                           (tmp_path / "cycle.usdc", timeline.export_usd(tmp_path / "cycle.usdc", fps=10)),
                           (tmp_path / "sim.usda", scene.export_usd(tmp_path / "sim.usda", physics=True))):
        named, colliders = {}, {}
        for w in warnings:
            if m := left_out.fullmatch(w):
                assert m[2] == m[3], w
                named[m[1]] = pathlib.Path(m[2])
            elif m := no_collider.fullmatch(w):
                colliders[m[1]] = pathlib.Path(m[2])
            else:
                assert w == (f"link `forearm_link`: visual mesh `{daes['shoulder_link'].parent / 'forearm.dae'}` is "
                             "in a format the export cannot read; its collision geometry is drawn instead"), w
        assert named == daes, path.name
        assert colliders == (daes if path.name == "sim.usda" else {}), path.name
        stage = Usd.Stage.Open(str(path))
        assert not stage.GetCompositionErrors()
        for link in daes:
            prim = stage.GetPrimAtPath(f"/World/Robot/{link}")
            assert prim.GetTypeName() == "Xform" and not prim.GetChildren(), (path.name, link)
        forearm = stage.GetPrimAtPath("/World/Robot/forearm_link/Visual_0")
        points = np.array(UsdGeom.Mesh(forearm).GetPointsAttr().Get())
        assert np.allclose([points.min(axis=0), points.max(axis=0)], trimesh.load(forearm_stl, force="mesh").bounds,
                           atol=1e-6), path.name
    collider = stage.GetPrimAtPath("/World/Robot/forearm_link/Collision_0")
    assert "PhysicsCollisionAPI" in collider.GetAppliedSchemas()


def test_crates_are_no_larger_than_usd_cores_and_read_back_as_authored(tmp_path):
    # A 10 s iiwa cycle at 60 fps: the standing base repeats one pose, every
    # sampled attribute has the same 601 times, and the link meshes' indices
    # compress. usd-core reads our crates as the text export says, and its
    # own crate of the same layer is no smaller.
    robot = zv.Robot.from_urdf(IIWA)
    scene = zv.Scene(robot, name="arm")
    cycle = scene.sequence("cycle")
    for k in range(5):
        goal = {n: 0.3 if k % 2 == 0 else -0.3 for n in robot.joint_names}
        cycle.step(f"s{k}", actions=[seq.ramp(goal, 2.0)], transition=seq.done())
    timeline = scene.simulate_sequence("cycle")
    assert timeline.duration == pytest.approx(10.0)
    (tmp_path / "text").mkdir()
    assert timeline.export_usd(tmp_path / "text" / "cycle.usda") == []
    assert timeline.export_usd(tmp_path / "cycle.usdc") == []
    meshes = sorted((tmp_path / "cycle_assets" / "meshes").glob("*.usdc"))
    assert len(meshes) == 8
    authored = (tmp_path / "text" / "cycle.usda").read_text(encoding="utf-8")
    assert Sdf.Layer.FindOrOpen(str(tmp_path / "cycle.usdc")).ExportToString() == authored
    for ours in [tmp_path / "cycle.usdc", *meshes]:
        layer = Sdf.Layer.FindOrOpen(str(ours))
        theirs = tmp_path / f"theirs_{ours.name}"
        layer.Export(str(theirs))
        assert Sdf.Layer.OpenAsAnonymous(str(theirs)).ExportToString() == layer.ExportToString()
        assert ours.stat().st_size <= 1.01 * theirs.stat().st_size, (ours.name, ours.stat().st_size, theirs.stat().st_size)


LIMITED_EXPORT = textwrap.dedent("""
    import resource, sys
    import zorvane as zv
    from zorvane import seq
    robot = zv.Robot.from_urdf(sys.argv[1])
    scene = zv.Scene(robot, name="arm")
    scene.sequence("swing").step("s", actions=[seq.ramp({n: 0.3 for n in robot.joint_names}, 1.0)],
                                 transition=seq.done())
    timeline = scene.simulate_sequence("swing")
    trajectory = timeline.robot_trajectory("arm")
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30,) * 2)
    for export in (lambda: scene.export_usd(sys.argv[2], trajectory=trajectory, fps=9e6),
                   lambda: timeline.export_usd(sys.argv[2], fps=9e6)):
        try:
            print(export())
        except Exception as e:
            print(type(e).__name__, e)
""")


def test_an_export_is_bounded_by_its_frames_times_posed_prims(tmp_path):
    # 9,000,000 frames of the iiwa's 8 links would need far more than the
    # 4 GiB this child has: both exports refuse before sampling a frame.
    out = subprocess.run([sys.executable, "-c", LIMITED_EXPORT, str(IIWA), str(tmp_path / "long.usdc")],
                         capture_output=True, text=True, timeout=300, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal = ("ValueError an export of 1 s at 9000000 fps samples 9000001 frames of 8 prims, 72000008 poses "
               "(cap 4000000); lower fps or export a shorter span")
    assert out.stdout.splitlines() == [refusal, refusal]
    assert not (tmp_path / "long.usdc").exists()


def test_mode_table_refusals(tmp_path):
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_box("table", [0.6, 0.8, 0.05], [0.7, 0.0, 0.3])
    plan = scene.plan(GOAL)
    cases = [
        ({"physics": True, "trajectory": plan, "robot": "arm"},
         "`physics=` writes a simulation stage, which has no animation: export the trajectory on its own, "
         "without `physics=`"),
        ({"physics": True, "robot": "arm"},
         "`robot` names the instance a trajectory belongs to; a simulation stage takes the whole scene"),
        ({"physics": False, "robot": "arm"},
         "`robot` names the instance a trajectory belongs to; a static export takes the whole scene"),
        ({"physics": 3}, "physics must be a bool or an engine name string"),
        ({"trajectory": plan, "robot": "nope"}, "unknown robot `nope` (robots: arm)"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as info:
            scene.export_usd(tmp_path / "x.usda", **kwargs)
        assert str(info.value) == message, kwargs
    assert not (tmp_path / "x.usda").exists()
    # fps is only read with a trajectory.
    assert scene.export_usd(tmp_path / "x.usda", fps=0) == []


def test_the_simulation_stage_reads_back_in_usd_core(tmp_path):
    """Robots standing, riding a vehicle and joining its rider; a dynamic
    box, a static mesh, a part on a running belt and the ground, read back
    through usd-core's physics parser."""
    from pxr import UsdPhysics

    s = math.sqrt(0.5)
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="panda", base_position=PANDA_BASE)
    scene.add_box("crate", [0.2] * 3, [0.6, 0.6, 0.1])
    scene.set_physics("crate", dynamic=True, mass=2.0)
    scene.add_mesh("finger", PB / "l_finger.stl", [0.5, 1.0, 0.0])
    scene.add_box("agv/deck", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_vehicle("agv", ["agv"], [[0, 3], [2, 3]], {"dock": 0, "far": 1})
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="rider")
    scene.mount_robot("agv", offset_position=[0.15, 0.0, 0.3], robot="rider")
    scene.add_robot(zv.Robot.from_urdf(PANDA), name="joiner")
    scene.mount_robot("agv", offset_position=[-0.15, 0.0, 0.3], robot="joiner")
    # A part yawed 90° on a belt running along world +x.
    scene.add_box("part", [0.1] * 3, [3.0, 0.0, 0.6], quaternion=[0, 0, s, s])
    scene.add_conveyor("belt", [3.0, 0.0, 0.45], [2.0, 0.4, 0.2], [0.3, 0.0, 0.0])
    warnings = scene.export_usd(tmp_path / "sim.usda", physics=zv.Physics(ground=0.0))
    assert warnings[-1].startswith("conveyor belt bodies (part) carry PhysxSurfaceVelocityAPI")
    stage = Usd.Stage.Open(str(tmp_path / "sim.usda"))
    assert stage.GetRootLayer().customLayerData == {} and stage.GetMetadata("kilogramsPerUnit") == 1
    roots = sorted(str(p.GetPath()) for p in stage.Traverse() if p.HasAPI(UsdPhysics.ArticulationRootAPI))
    assert roots == ["/World/iiwa", "/World/panda", "/World/rider"]  # the joiner is bolted on
    kinds = {}
    for p in stage.GetPrimAtPath("/World/iiwa/joints").GetChildren():
        kinds[p.GetTypeName()] = kinds.get(p.GetTypeName(), 0) + 1
    assert kinds == {"PhysicsFixedJoint": 1, "PhysicsRevoluteJoint": 7}  # the root joint and seven axes
    j1 = UsdPhysics.RevoluteJoint(stage.GetPrimAtPath("/World/iiwa/joints/lbr_iiwa_joint_1"))
    assert j1.GetUpperLimitAttr().Get() == pytest.approx(170.0, abs=1e-3)  # 2.96706 rad in the URDF
    drive = UsdPhysics.DriveAPI(j1.GetPrim(), "angular")
    assert drive.GetStiffnessAttr().Get() == pytest.approx(100000 / 57.29577951308232, rel=1e-6)
    finger = stage.GetPrimAtPath("/World/panda/joints/panda_finger_joint2")
    assert finger.GetAttribute("physxMimicJoint:transX:gearing").Get() == -1.0
    assert finger.GetRelationship("physxMimicJoint:transX:referenceJoint").GetTargets() == [
        "/World/panda/joints/panda_finger_joint1"]
    mount = stage.GetPrimAtPath("/World/joiner/joints/joiner_mount_joint")
    assert mount.GetRelationship("physics:body0").GetTargets() == ["/World/Env/agv/deck"]
    velocity = stage.GetAttributeAtPath("/World/Env/part.physxSurfaceVelocity:surfaceVelocity").Get()
    assert tuple(velocity) == pytest.approx((0.0, -0.3, 0.0), abs=1e-6)
    assert UsdPhysics.MassAPI(stage.GetPrimAtPath("/World/Env/crate")).GetMassAttr().Get() == 2.0
    assert stage.GetPrimAtPath("/World/Ground").GetTypeName() == "Plane"
    parsed = UsdPhysics.UsdPhysicsLoadStageFromPrimRange(stage, ["/"])
    counts = {str(k): len(v[0]) for k, v in parsed.items()}
    assert counts["Articulation"] == 3 and counts["RevoluteJoint"] == 7 + 7 + 7 + 7 + 3
    # Fixed joints join their bodies where they stand.
    cache = UsdGeom.XformCache(0)
    for p in stage.Traverse():
        if p.GetTypeName() != "PhysicsFixedJoint":
            continue
        j = UsdPhysics.Joint(p)
        ends = []
        for rel, pos, rot in ((j.GetBody0Rel(), j.GetLocalPos0Attr(), j.GetLocalRot0Attr()),
                              (j.GetBody1Rel(), j.GetLocalPos1Attr(), j.GetLocalRot1Attr())):
            local = Gf.Matrix4d().SetTransform(Gf.Rotation(Gf.Quatd(rot.Get())), Gf.Vec3d(pos.Get()))
            targets = rel.GetTargets()
            world = cache.GetLocalToWorldTransform(stage.GetPrimAtPath(targets[0])) if targets else Gf.Matrix4d(1)
            ends.append(local * world)
        assert Gf.IsClose(ends[0], ends[1], 1e-5), p.GetPath()


def test_link_inertia_as_written_equals_pinocchios(tmp_path):
    """R·Λ·Rᵀ of each moving link's principal axes and moments is the URDF's
    inertia about its centre of mass in the link frame, as pinocchio reads it
    (the xArm's inertias have every product of inertia)."""
    pin = pytest.importorskip("pinocchio")
    xarm = PB / "xarm" / "xarm6_robot.urdf"
    scene = zv.Scene(zv.Robot.from_urdf(xarm), name="xarm")
    scene.export_usd(tmp_path / "sim.usda", physics=True)
    stage = Usd.Stage.Open(str(tmp_path / "sim.usda"))
    model = pin.buildModelFromUrdf(str(xarm))
    links = [f for f in model.frames if f.type == pin.FrameType.BODY and f.parentJoint > 0 and f.placement.isIdentity()]
    assert len(links) == 6
    for link in links:
        jid = link.parentJoint
        prim = stage.GetPrimAtPath(f"/World/Robot/{link.name}")
        axes = Gf.Matrix3d(Gf.Rotation(Gf.Quatd(prim.GetAttribute("physics:principalAxes").Get())))
        rotation = np.array(axes).T  # Gf keeps row vectors
        moments = np.diag(list(prim.GetAttribute("physics:diagonalInertia").Get()))
        expected = model.inertias[jid].inertia
        assert rotation @ moments @ rotation.T == pytest.approx(expected, abs=1e-6 * np.abs(expected).max()), link.name
        assert prim.GetAttribute("physics:mass").Get() == pytest.approx(model.inertias[jid].mass, rel=1e-7)
        com = prim.GetAttribute("physics:centerOfMass").Get()
        assert tuple(com) == pytest.approx(tuple(model.inertias[jid].lever), abs=1e-7)


def test_hostile_names_give_distinct_prims(tmp_path):
    scene = zv.Scene()
    for name in ["", "Env", "2nd arm", "ü", "a//b", "a", "a", "a_2", "a b", "a_b"]:
        scene.add_robot(zv.Robot.from_urdf(IIWA), name=name or None)
    names = scene.robots
    assert len(set(names)) == len(names)
    scene.add_box("box", [0.1] * 3, [3.0, 0.0, 0.0])
    scene.export_usd(tmp_path / "names.usda")
    stage = Usd.Stage.Open(str(tmp_path / "names.usda"))
    robots = [p for p in stage.GetPrimAtPath("/World").GetChildren() if p.GetName() not in ("Env",)]
    assert len(robots) == len(names)
    assert stage.GetPrimAtPath("/World/Env_2").IsValid()  # the robot named Env
    assert stage.GetPrimAtPath("/World/Env/box").GetTypeName() == "Cube"


def test_the_studio_document_reads_back(tmp_path):
    scene = example_cell()
    with studio_client(scene, tmp_path, max_size=None) as client:
        client.until("state")
        client.send({"type": "export_usd", "fps": 30})
        refused = client.next("usd_document", 120)
        assert (refused["ok"], refused["name"], refused["error"], refused["warnings"]) == (
            False, "", "nothing to export yet \u2014 simulate a sequence first", [])
        client.send({"type": "simulate_sequence", "name": "cycle"})
        client.next("sequence_result", 120)
        client.send({"type": "export_usd", "fps": 30})
        document = client.next("usd_document", 120)
    assert document["ok"] and document["name"] == "cycle.usda" and document["warnings"] == []
    layer = Sdf.Layer.CreateAnonymous(".usda")
    assert layer.ImportFromString(document["text"])
    stage = Usd.Stage.Open(layer)
    assert stage.GetEndTimeCode() == 90
    # Meshes are inline: no side layers to carry.
    assert stage.GetPrimAtPath("/World/Env/duck").GetAttribute("points").Get() is not None
    assert not stage.GetPrimAtPath("/World/Env/duck").HasAuthoredReferences()


def test_a_file_name_that_is_not_utf8_exports_loads_and_plays_back(tmp_path):
    # Python hands such a name over as a str with surrogate escapes: the
    # file takes its bytes, the stem's bad byte becomes U+FFFD in the side
    # folder's name and in the layer's references to it.
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_box("table", [0.6, 0.8, 0.05], [0.7, 0.0, 0.3])
    folder = bytes(tmp_path) + b"/"
    name = os.fsdecode(folder + b"ce\xffll.usda")
    assert scene.export_usd(name, trajectory=scene.plan(GOAL), fps=10) == []
    assert sorted(os.listdir(bytes(tmp_path))) == [b"ce\xef\xbf\xbdll_assets", b"ce\xffll.usda"]
    os.symlink(name, tmp_path / "alias.usda")  # usd-core takes UTF-8 names only
    stage = Usd.Stage.Open(str(tmp_path / "alias.usda"))
    assert stage.GetCompositionErrors() == []
    refs = {str(p.GetPath()): p.GetPrimStack()[0].referenceList.prependedItems for p in stage.Traverse()
            if p.GetPrimStack()[0].referenceList.prependedItems}
    assert refs and all(r[0].assetPath.startswith("./ce\ufffdll_assets/") for r in refs.values())

    result = scene.play_usd_animation(name)
    assert (result["mode"], result["warnings"]) == ("transforms", [])
    loaded = zv.Scene()
    assert "/World/Env/table" in loaded.load_usd(name)
    # A warning naming the file (a broken reference names the layer that
    # introduced it) shows its bad byte as U+FFFD too.
    with open(os.fsencode(name), "a", encoding="utf-8") as f:
        f.write('\ndef Xform "Extra" (\n    prepend references = @./missing.usda@\n)\n{\n}\n')
    warned = scene.play_usd_animation(name)["warnings"]
    assert warned == [f"/Extra: could not open asset @./missing.usda@ for reference introduced by "
                      f"@{tmp_path}/ce\ufffdll.usda@</Extra>"]
    with pytest.raises(ValueError) as info:
        scene.play_usd_animation(os.fsdecode(folder + b"gone\xff.usda"))
    assert str(info.value).startswith(f"recording import failed: failed to open `{tmp_path}/gone\ufffd.usda`: ")

    # A name holding a NUL would write the file its first part names.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        scene.export_usd(str(tmp_path / "cut\0.usda"))
    assert not (tmp_path / "cut").exists()

    # A path that names a folder, not a file, is refused before anything
    # is written.
    for path in (str(tmp_path / "out") + "/", tmp_path / "out" / ".."):
        with pytest.raises(ValueError) as info:
            scene.export_usd(path)
        assert str(info.value) == f"invalid export input: output path `{path}` has no file name"
    assert not (tmp_path / "out").exists()


def test_a_robot_stage_whose_path_is_not_utf8_imports(tmp_path):
    # The stage is opened by the name's bytes; a project cannot keep such a
    # path as text, so saving one says which stage it could not find.
    folder = pathlib.Path(os.fsdecode(bytes(tmp_path) + b"/iiwa\xff"))
    shutil.copytree(pathlib.Path(__file__).parent / "fixtures" / "usd_robots" / "kuka_iiwa", folder)
    robot = zv.Robot.from_usd(folder / "lbr_iiwa.usda")
    assert robot.dof == 7
    with pytest.raises(ValueError, match="failed to open USD stage `.*iiwa\ufffd/lbr_iiwa.usda`"):
        zv.Scene(robot, name="arm").save_project(tmp_path / "cell.zorvane")
