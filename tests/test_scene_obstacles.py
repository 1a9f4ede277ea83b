"""Obstacles, frames and attachments of a Scene as scripts use them:
creation and naming, display properties read back as stored, walkable
floors, legends, visual assets, removal, named frames, attaching and
detaching. Bounds of meshes are held against trimesh's reading of the file."""

from __future__ import annotations

import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from _build_tools import import_data

import zorvane as zv

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())
FINGER = PB / "l_finger.stl"

F32 = lambda v: float(np.float32(v))  # noqa: E731


@pytest.fixture(autouse=True)
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    return tmp_path / "cache"


def rot_x(deg: float) -> list:
    h = math.radians(deg) / 2
    return [math.sin(h), 0.0, 0.0, math.cos(h)]


def rot_z(deg: float) -> list:
    h = math.radians(deg) / 2
    return [0.0, 0.0, math.sin(h), math.cos(h)]


# ---------------------------------------------------------------- creation

def test_names_are_made_unique_among_obstacles_only():
    scene = zv.Scene()
    scene.add_frame("crate", [0, 0, 0])
    assert scene.add_box("", [1, 1, 1], [0, 0, 0]) == "obstacle"
    assert scene.add_sphere("", 0.1, [0, 0, 0]) == "obstacle_2"
    assert [scene.add_box("crate", (1, 1, 1), np.array([0, 0, 0])) for _ in range(3)] == ["crate", "crate_2", "crate_3"]
    scene.remove_obstacle("crate_2")
    assert scene.add_cylinder("crate", 0.1, 0.5, [0, 0, 0]) == "crate_2"
    assert scene.obstacle_names == ["obstacle", "obstacle_2", "crate", "crate_3", "crate_2"]


def test_poses_colours_and_bounds_read_back():
    scene = zv.Scene()
    scene.add_box("a", [0.2, 0.4, 0.6], [1, 2, 3], [0, 0, 0, 2], color=(2.0, -1.0, 0.5))
    assert scene.obstacle_pose("a") == ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0, 1.0])
    assert scene.obstacle_color("a") == [2.0, -1.0, 0.5]
    assert np.allclose(scene.obstacle_bounds("a"), ([0.9, 1.8, 2.7], [1.1, 2.2, 3.3]), rtol=0, atol=1e-15)
    scene.add_box("b", [1, 1, 1], [0, 0, 0], [1, 1, 0, 0])
    assert scene.obstacle_pose("b")[1] == pytest.approx([math.sqrt(0.5), math.sqrt(0.5), 0, 0])
    # A box turned 45 degrees about z: the box around it, not its own extents.
    scene.add_box("c", [1, 1, 1], [0, 0, 0], rot_z(45))
    lo, hi = scene.obstacle_bounds("c")
    assert lo[0] == pytest.approx(-math.sqrt(0.5)) and hi[2] == pytest.approx(0.5)
    scene.set_obstacle_color("a", [0.8, 0.1, 0.2])
    assert scene.obstacle_color("a") == [F32(0.8), F32(0.1), F32(0.2)]
    scene.set_obstacle_color("a", None)
    assert scene.obstacle_color("a") is None
    for reader in (scene.obstacle_pose, scene.obstacle_bounds, scene.obstacle_color, scene.obstacle_material,
                   scene.obstacle_enabled, scene.remove_obstacle):
        with pytest.raises(ValueError, match=r"^unknown obstacle `nope`$"):
            reader("nope")


@pytest.mark.parametrize("call, text", [
    (lambda s: s.add_box("b", [1, float("nan"), 1], [0, 0, 0]),
     "size must be three finite, non-negative numbers, got [1, NaN, 1]"),
    (lambda s: s.add_box("b", [1, 1, -0.5], [0, 0, 0]),
     "size must be three finite, non-negative numbers, got [1, 1, -0.5]"),
    (lambda s: s.add_sphere("s", float("inf"), [0, 0, 0]), "radius must be finite and non-negative, got inf"),
    (lambda s: s.add_cylinder("c", 0.1, -1, [0, 0, 0]), "length must be finite and non-negative, got -1"),
    (lambda s: s.add_mesh("m", FINGER, [0, 0, 0], scale=[1, 1, float("-inf")]),
     "scale must be three finite, non-negative numbers, got [1, 1, -inf]"),
])
def test_sizes_that_are_not_finite_or_negative_are_refused(call, text):
    scene = zv.Scene()
    with pytest.raises(ValueError) as err:
        call(scene)
    assert str(err.value) == text
    assert scene.obstacle_names == []


def test_argument_shapes_are_refused_before_anything_changes():
    scene = zv.Scene()
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        scene.add_box("b", [1, 1], [0, 0, 0])
    with pytest.raises(TypeError, match=r"^argument 'position': "):
        scene.add_box("b", [1, 1, 1], 5)
    with pytest.raises(TypeError, match=r"^argument 'size': "):
        scene.add_box("b", "abc", [0, 0, 0])
    with pytest.raises(ValueError, match=r"^mesh collision shape failed: "):
        scene.add_mesh("m", PB / "plane.urdf", [0, 0, 0])
    assert scene.obstacle_names == []


def test_a_mesh_is_decomposed_once_then_read_from_the_cache(cache):
    trimesh = pytest.importorskip("trimesh")
    scene = zv.Scene()
    assert scene.add_mesh("finger", FINGER, [1, 0, 0], scale=[2, 2, 2]) == "finger"
    stored = list((cache / "vhacd").glob("*.json"))
    assert len(stored) == 1
    # The hulls of the mesh's own points: their bounds are the mesh's.
    mesh = trimesh.load(FINGER)
    lo, hi = scene.obstacle_bounds("finger")
    assert np.allclose(lo, 2 * mesh.bounds[0] + [1, 0, 0], atol=1e-6)
    assert np.allclose(hi, 2 * mesh.bounds[1] + [1, 0, 0], atol=1e-6)
    # Replace the cached parts by one small cube. This process keeps the
    # shape it built; a fresh process reads the cache and takes the cube.
    stored[0].write_text(json.dumps([[[x, y, z] for x in (0, 0.01) for y in (0, 0.01) for z in (0, 0.01)]]))
    assert scene.add_mesh("finger", FINGER, [1, 0, 0], scale=[2, 2, 2]) == "finger_2"
    assert np.allclose(scene.obstacle_bounds("finger_2"), (lo, hi))
    assert scene.obstacle_pose("finger_2")[0] == [1.0, 0.0, 0.0]
    fresh = subprocess.run(
        [sys.executable, "-c", "import json, sys, zorvane as zv; s = zv.Scene(); "
         f"s.add_mesh('f', {str(FINGER)!r}, [1, 0, 0], scale=[2, 2, 2]); print(json.dumps(s.obstacle_bounds('f')))"],
        capture_output=True, text=True, check=True)
    assert np.allclose(json.loads(fresh.stdout), ([1, 0, 0], [1.01, 0.01, 0.01]))


# ---------------------------------------------------------------- properties

def test_materials_and_finishes():
    scene = zv.Scene()
    scene.add_box("b", [1, 1, 1], [0, 0, 0])
    assert scene.obstacle_material("b") is None and scene.obstacle_finish("b") is None
    scene.set_obstacle_material("b", finish="wood")
    assert scene.obstacle_material("b") == (0.0, F32(0.65)) and scene.obstacle_finish("b") == "wood"
    scene.set_obstacle_material("b", 0.3, finish="wood")
    assert scene.obstacle_material("b") == (0.30000001192092896, 0.6499999761581421)
    scene.set_obstacle_material("b", opacity=0.5)
    assert scene.obstacle_material("b") == (F32(0.05), F32(0.8))
    assert scene.obstacle_opacity("b") == 0.5 and scene.obstacle_finish("b") is None
    scene.set_obstacle_material("b", 2.0, -1.0)
    assert scene.obstacle_material("b") == (1.0, 0.0) and scene.obstacle_opacity("b") is None
    with pytest.raises(ValueError, match=r"^opacity must be finite and in 0\.\.1$"):
        scene.set_obstacle_material("b", opacity=1.5, finish="Marble")
    with pytest.raises(ValueError) as err:
        scene.set_obstacle_material("b", finish='Wood"\n')
    assert str(err.value) == r'finish must be one of wood, checker_plate, plastic, not "Wood\"\n"'
    with pytest.raises(TypeError):
        scene.set_obstacle_material("b", 0.1, 0.2, 0.5)  # opacity is keyword-only
    assert scene.obstacle_material("b") == (1.0, 0.0)
    scene.set_obstacle_material("b")
    assert scene.obstacle_material("b") is None and scene.obstacle_finish("b") is None


def test_walkable_boxes_must_stand_upright():
    scene = zv.Scene()
    scene.add_box("yawed", [1, 1, 0.1], [0, 0, 0], rot_z(30))
    scene.add_box("half", [1, 1, 0.1], [0, 0, 0], rot_x(0.5))
    scene.add_box("tilted", [1, 1, 0.1], [0, 0, 0], rot_x(2))
    scene.add_sphere("ball", 0.1, [0, 0, 0])
    scene.set_obstacle_walkable("yawed")
    scene.set_obstacle_walkable("half", True)
    with pytest.raises(ValueError) as err:
        scene.set_obstacle_walkable("tilted")
    assert str(err.value) == ("`tilted` is tilted 2.0° — a walkable box must stand upright (yaw only), "
                              "or its top face is not a floor")
    with pytest.raises(ValueError) as err:
        scene.set_obstacle_walkable("ball")
    assert str(err.value) == "`ball` is not a box — only an upright box has the flat top face a foothold needs"
    scene.set_obstacle_walkable("ball", walkable=False)


def test_flags_legends_and_visual_assets():
    scene = zv.Scene()
    scene.add_box("b", [1, 1, 1], [0, 0, 0])
    assert scene.obstacle_enabled("b") and scene.obstacle_visible("b")
    scene.set_obstacle_enabled("b", False)
    scene.set_obstacle_visible("b", np.False_)
    assert not scene.obstacle_enabled("b") and not scene.obstacle_visible("b")
    with pytest.raises(TypeError, match=r"^argument 'enabled': 'int' object cannot be converted to 'bool'$"):
        scene.set_obstacle_enabled("b", 1)

    scene.set_obstacle_legend("b", "depth", [((0.0, 0.0, 1.0), "0 mm"), ((1.0, 0.0, 0.0), "")])
    scene.set_obstacle_legend("b", "empty", [])
    scene.set_obstacle_legend("b", "cleared")
    with pytest.raises(TypeError, match=r"^argument 'stops': 'list' object cannot be converted to 'tuple'$"):
        scene.set_obstacle_legend("b", "t", [[(0, 0, 1), "x"]])
    with pytest.raises(TypeError, match=r"^argument 'stops': 'list' object cannot be converted to 'tuple'$"):
        scene.set_obstacle_legend("b", "t", [([0, 0, 1], "x")])
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        scene.set_obstacle_legend("b", "t", [((0, 0, 1), "x", "y")])
    with pytest.raises(TypeError, match=r"^argument 'title': "):
        scene.set_obstacle_legend("b", None, [])
    with pytest.raises(TypeError, match=r"^argument 'stops': "):
        scene.set_obstacle_legend("b", "t", "stops")

    identity = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
    for transform, prim in ((identity[:15] + [math.inf], "/World/b"), (identity, "World/b")):
        with pytest.raises(ValueError, match=r"^visual asset requires a finite transform and absolute prim path$"):
            scene.set_obstacle_visual_asset("b", "b.usda", prim, transform)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 16 \(got 15\)$"):
        scene.set_obstacle_visual_asset("b", "b.usda", "/World/b", identity[:15])
    scene.set_obstacle_visual_asset("b", pathlib.Path("b.usda"), "/World/b", np.eye(4).ravel())


def test_frames():
    scene = zv.Scene()
    scene.add_box("fixture", [1, 1, 1], [0, 0, 0])
    scene.add_frame("/World/mount", [1, 2, 3])
    scene.add_frame("/World/mount", [4, 5, 6])
    scene.add_frame("teach", (0, 0, 1), [0, 0, 0, 2])
    assert scene.frames == {"/World/mount": ([4.0, 5.0, 6.0], [0.0, 0.0, 0.0, 1.0]),
                            "teach": ([0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 1.0])}
    for name in ("fixture", "nope"):
        with pytest.raises(ValueError, match=rf"^unknown frame `{name}`$"):
            scene.frame(name)
    scene.remove_frame("teach")
    with pytest.raises(ValueError, match=r"^unknown frame `teach`$"):
        scene.remove_frame("teach")
    with pytest.raises(ValueError, match=r"^unknown frame `teach`$"):
        scene.frame("teach")


# ---------------------------------------------------------------- attachments

@pytest.fixture(scope="module")
def panda():
    return zv.Robot.from_urdf(PB / "franka_panda" / "panda.urdf")


def test_attach_carries_and_detach_releases(panda):
    scene = zv.Scene(panda)
    hand = scene.link_pose("panda_hand")
    scene.add_box("part", [0.02, 0.02, 0.02], hand[0])
    scene.attach("part", link="panda_hand", touch_links=["panda_rightfinger", "panda_leftfinger"], group="no such group")
    assert scene.attachments == [("part", "panda_hand")]
    with pytest.raises(ValueError, match=r"^obstacle `part` is already attached$"):
        scene.attach("part", link="panda_hand")
    q = scene.joint_positions
    q[0] = 1.0
    scene.set_joint_positions(q)
    carried = scene.obstacle_pose("part")[0]
    assert np.allclose(carried, scene.link_pose("panda_hand")[0])
    scene.detach("part")
    assert scene.obstacle_pose("part")[0] == carried
    q[0] = 0.0
    scene.set_joint_positions(q)
    assert scene.obstacle_pose("part")[0] == carried  # no longer follows
    for name in ("part", "ghost"):
        with pytest.raises(ValueError, match=rf"^obstacle `{name}` is not attached$"):
            scene.detach(name)
    with pytest.raises(ValueError, match=r"^unknown link `gripper`$"):
        scene.attach("part", touch_links=["gripper"])
    with pytest.raises(TypeError, match=r"^argument 'touch_links': "):
        scene.attach("part", touch_links="panda_hand")
    assert scene.attachments == []
