"""Pictures and lidar sweeps of a live rollout from Python: a unit box under
a camera looking straight down and a planar scanner beside it. Depths and
ranges are checked against the distances the geometry gives; the NumPy
shapes and types, the render settings, the noise seed and the refusals in
their order are checked as users meet them."""

from __future__ import annotations

import json
import math
import pathlib
import re
import warnings
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, import_data, missing_data

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"


def optics_cell() -> zv.Scene:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa", base_position=[-3.0, 0.0, 0.0])
    scene.add_box("box", [1.0, 1.0, 1.0], [0.0, 0.0, 0.5])
    scene.add_camera("top", position=[0.0, 0.0, 3.0], look_at=[0.0, 0.0, 0.0], fov=60.0)
    # A planar scanner 2 m from the box's +x face, looking back at it.
    scene.add_lidar("scan", position=[2.5, 0.0, 0.5], yaw=180.0, fov=90.0, range=[0.05, 10.0], resolution=1.0)
    scene.add_lidar("rings", position=[2.5, 0.0, 0.5], yaw=180.0, fov=90.0, channels=4, vfov=20.0,
                    resolution=1.0)
    scene.sequence("idle").step("wait", transition=seq.elapsed(1.0))
    return scene


@pytest.fixture()
def live():
    return optics_cell().open_rollout("idle")


def test_depth_and_ids_of_a_box_seen_from_above(live):
    depth, ids = live.render("top", 64, 48)
    assert (depth.shape, depth.dtype, ids.shape, ids.dtype) == ((48, 64), np.float32, (48, 64), np.int32)
    # Pixel centres around the optical axis see the top face 2 m away.
    assert np.allclose(depth[22:26, 30:34], 2.0, atol=1e-5)
    assert set(np.unique(ids[22:26, 30:34])) == {1}  # the first obstacle
    assert depth[0, 0] == 0.0 and ids[0, 0] == 0
    rgb = live.render_rgb("top", 64, 48)
    assert (rgb.shape, rgb.dtype) == ((48, 64, 3), np.uint8)
    assert rgb[24, 32].any() and not rgb[0, 0].any()
    assert live.camera_fov("top") == 60.0
    position, quaternion = live.camera_pose("top")
    assert np.allclose(position, [0.0, 0.0, 3.0])


def test_render_settings(live):
    assert live.render_triangles() is None
    live.render("top", 8, 8)
    assert isinstance(live.render_triangles(), int) and live.render_triangles() > 12  # the box and the links
    assert live.render_triangles("collision") is None
    live.set_render_decimate(0.05)
    assert live.render_triangles() is None
    live.set_render_decimate(None)
    for cell in (0.0, -1.0, math.inf, math.nan):
        with pytest.raises(ValueError, match=r"^decimate cell must be positive \(or None\)$"):
            live.set_render_decimate(cell)
    live.set_lighting((0.3, -0.5, 0.8))
    default = live.render_rgb("top", 16, 16)
    live.set_lighting((0.0, 0.0, 0.0))
    assert np.array_equal(live.render_rgb("top", 16, 16), default)
    live.set_lighting((0.0, 0.0, 1.0), ambient=1.7)
    bright = live.render_rgb("top", 16, 16)
    live.set_lighting((1.0, 0.0, 0.0), ambient=1.0)
    assert np.array_equal(live.render_rgb("top", 16, 16), bright)


def test_picture_refusals_in_order(live):
    cases = [
        (lambda: live.render("nope", 0, 0, geometry="x"), "unknown camera `nope`"),
        (lambda: live.render("top", 0, 0, geometry="x"), 'geometry must be "visual" or "collision", got "x"'),
        (lambda: live.render_rgb("top", 0, 8), "width and height must be positive"),
        (lambda: live.render("top", 4097, 8), "width and height must be at most 4096"),
        (lambda: live.camera_pose("nope"), "unknown camera `nope`"),
        (lambda: live.render_triangles("x"), 'geometry must be "visual" or "collision", got "x"'),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    live.finish(publish=False)
    assert live.camera_fov("top") == 60.0
    for call in (lambda: live.render("top", 8, 8), lambda: live.camera_pose("top"), live.render_triangles,
                 lambda: live.set_lighting((0, 0, 1)), lambda: live.set_render_decimate(None),
                 lambda: live.lidar("nope"), lambda: live.set_noise_seed(3)):
        with pytest.raises(ValueError, match="^this rollout is finished$"):
            call()
    with pytest.raises(ValueError, match="^unknown camera `nope`$"):
        live.render("nope", 8, 8)


def test_lidar_ranges_points_and_noise(live):
    ranges = live.lidar("scan")
    assert (ranges.shape, ranges.dtype) == ((91,), np.float64)
    # Beam k points 45 - k degrees off the scanner's +x; the face is 2 m
    # ahead and half a metre to each side.
    azimuth = np.radians(np.arange(91) - 45.0)
    hits = np.abs(2.0 * np.tan(azimuth)) < 0.5 - 1e-9
    assert np.allclose(ranges[hits], 2.0 / np.cos(azimuth[hits]), atol=1e-9)
    assert np.all(ranges[~hits & (np.abs(2.0 * np.tan(azimuth)) > 0.5 + 1e-9)] == 10.0)
    points = live.lidar("scan", points=True)
    assert points.shape == (91, 3)
    assert np.allclose(points[hits], np.stack([ranges[hits] * np.cos(azimuth[hits]),
                                               ranges[hits] * np.sin(azimuth[hits]), 0 * azimuth[hits]], 1))
    assert not points[~hits & (np.abs(2.0 * np.tan(azimuth)) > 0.5 + 1e-9)].any()
    assert np.array_equal(live.lidar("scan", stride=3), ranges[::3])
    # What a lidar observation channel refuses, a reading refuses too (JSON
    # has no NaN or infinity to give a channel).
    for kwargs, reason in (({"stride": 0}, "stride must be at least 1"),
                           ({"noise": -1.0}, "noise must be finite and non-negative"),
                           ({"noise": math.nan}, "noise must be finite and non-negative"),
                           ({"noise": math.inf}, "noise must be finite and non-negative")):
        with pytest.raises(ValueError) as reading:
            live.lidar("scan", **kwargs)
        assert str(reading.value) == f"lidar `scan`: {reason}"
        if math.isfinite(kwargs.get("noise", 0.0)):
            with pytest.raises(ValueError) as observing:
                live.set_observation(json.dumps([{"kind": "lidar", "lidar": "scan", **kwargs}]))
            assert str(observing.value) == f"observation: lidar `scan`: {reason}"
    assert live.lidar("scan", noise=-0.0).shape == (91,)
    assert live.lidar("rings", rings=[0, 3]).shape == (2 * 91,)
    with pytest.raises(TypeError, match="^argument 'rings': "):
        live.lidar("rings", rings="03")
    with pytest.raises(ValueError, match="^unknown lidar `nope`$"):
        live.lidar("nope")
    noisy = live.lidar("scan", noise=0.01)
    assert np.array_equal(noisy, live.lidar("scan", noise=0.01)) and not np.array_equal(noisy, ranges)
    live.set_noise_seed(7)
    assert not np.array_equal(live.lidar("scan", noise=0.01), noisy)


def test_pictures_agree_with_pybullets_tiny_renderer():
    pybullet = pytest.importorskip("pybullet")
    w, h, fov, near, far = 160, 120, 60.0, 0.05, 30.0
    eye, target = [2.0, -2.5, 2.0], [0.0, 0.0, 0.5]
    boxes = [([0.5, 0.5, 0.5], [0.0, 0.0, 0.5]), ([0.3, 0.2, 0.15], [0.9, 0.4, 0.15])]
    scene = zv.Scene()
    for i, (half, at) in enumerate(boxes):
        scene.add_box(f"b{i}", [2 * v for v in half], at)
    scene.add_camera("cam", position=eye, look_at=target, fov=fov, near=near, far=far)
    scene.sequence("idle").step("wait", transition=seq.elapsed(1.0))
    depth, ids = scene.open_rollout("idle").render("cam", w, h)

    client = pybullet.connect(pybullet.DIRECT)
    try:
        for half, at in boxes:
            pybullet.createMultiBody(0, pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=half),
                                     pybullet.createVisualShape(pybullet.GEOM_BOX, halfExtents=half), at,
                                     physicsClientId=client)
        vfov = math.degrees(2 * math.atan(math.tan(math.radians(fov / 2)) * h / w))
        _, _, _, buffer, seg = pybullet.getCameraImage(
            w, h, pybullet.computeViewMatrix(eye, target, [0, 0, 1]),
            pybullet.computeProjectionMatrixFOV(vfov, w / h, near, far),
            renderer=pybullet.ER_TINY_RENDERER, physicsClientId=client)
    finally:
        pybullet.disconnect(client)
    theirs = far * near / (far - (far - near) * np.reshape(buffer, (h, w)))
    seg = np.reshape(seg, (h, w))
    # Away from silhouettes: a pixel whose 3x3 neighbourhood shows one body.
    interior = np.ones((h, w), bool)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            interior &= np.roll(np.roll(ids, dy, 0), dx, 1) == ids
    interior[[0, -1], :] = interior[:, [0, -1]] = False
    assert (interior & (ids > 0)).sum() > 0.8 * (ids > 0).sum()
    assert np.array_equal((ids - 1)[interior], seg[interior])
    hit = interior & (ids > 0)
    # The tiny renderer's depth buffer is good to a few centimetres here.
    assert np.abs(theirs[hit] - depth[hit]).max() < 0.06


def test_a_robot_with_collada_visuals_is_drawn_by_its_collision_shapes():
    # example-robot-data's UR5 draws every link with a COLLADA file, which no
    # mesh reader here takes: pictures of its visuals show each link by its
    # collision STL instead, and one warning names every link and file.
    urdf = EXAMPLE_ROBOTS / "ur_description" / "urdf" / "ur5_robot.urdf"
    if not urdf.is_file():
        missing_data("example-robot-data (UR5)")
    package = EXAMPLE_ROBOTS.parent.parent  # package://example-robot-data/ lies here
    daes = {}
    for link in ET.parse(urdf).getroot().iter("link"):
        for visual in link.iter("visual"):
            for mesh in visual.iter("mesh"):
                daes[link.get("name")] = pathlib.Path(mesh.get("filename").replace("package://", f"{package}/"))
    assert len(daes) == 7 and all(p.suffix == ".dae" for p in daes.values())
    scene = zv.Scene(zv.Robot.from_urdf(urdf), name="ur5")
    scene.set_joint_positions([0.3, -1.2, 1.5, -0.6, 0.4, 0.0])
    scene.add_camera("cam", position=[1.4, 0.6, 0.6], look_at=[0.0, 0.0, 0.4], fov=60.0)
    scene.sequence("idle").step("wait", transition=seq.elapsed(1.0))
    assert scene.collision_warnings == []
    live = scene.open_rollout("idle")

    with pytest.warns(UserWarning) as caught:
        depth, ids = live.render("cam", 96, 72)
    (warning,) = [str(w.message) for w in caught]
    head = "pictures draw these links by their collision shapes, as their visual meshes cannot be read: "
    assert warning.startswith(head)
    named = dict(re.findall(r"`ur5/(\w+)` \((.+?): unsupported mesh format `dae` \(stl/obj\)\)",
                            warning[len(head):]))
    assert {link: pathlib.Path(p).resolve() for link, p in named.items()} == {
        link: p.resolve() for link, p in daes.items()}
    collision_depth, collision_ids = live.render("cam", 96, 72, geometry="collision")
    assert np.array_equal(depth, collision_depth) and np.array_equal(ids, collision_ids)
    names = dict((i, n) for n, i in scene._segmentation_ids())
    assert {names[i] for i in np.unique(ids) if i} >= {"ur5/shoulder_link", "ur5/upper_arm_link", "ur5/forearm_link"}

    # Said once: later pictures, colour ones and rebuilt scenes stay quiet.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rgb = live.render_rgb("cam", 96, 72)
        live.set_render_decimate(0.01)
        live.render("cam", 96, 72)
    assert rgb[ids > 0].any(axis=-1).all() and not rgb[ids == 0].any()

    # A vectorised rollout's worlds say it once between them.
    with pytest.warns(UserWarning) as caught:
        rows = zv.VecRollout([scene] * 3, ["idle"], '[{"kind":"depth","camera":"cam","width":96,"height":72}]'
                             ).observe_all()
    assert [str(w.message) for w in caught] == [warning]
    assert np.array_equal(rows[2].reshape(72, 96) > 0, ids > 0)


def test_finishing_publishes_the_timeline_as_the_latest_bake():
    scene = optics_cell()
    scene.open_rollout("idle").finish(publish=False)
    with pytest.raises(ValueError, match="^nothing baked yet"):
        scene.lidar_scan("scan", t=0.0)
    live = scene.open_rollout("idle")
    live.tick(10)
    live.finish()
    assert scene.lidar_scan("scan", t=0.05).t == pytest.approx(0.05)
