"""Lidar sweeps from Python as ScanFrames: a 270° planar scanner and a
16-ring scanner inside a closed box room with a post, their ranges held
against analytic plane and cylinder distances and against pybullet's
rayTestBatch on the same room; noisy sweeps repeated bit for bit, their
error through a normality test; sweeps over a baked cycle; the PLY file read
back by trimesh; and the refusals with their texts."""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np
import pytest
from _build_tools import import_data
from _interrupt import child, work_script

import zorvane as zv
from zorvane import seq

DATA = pathlib.Path(import_data("pybullet_data").getDataPath())

# Inner half extents of the room (x, y, z), wall thickness, and the post.
HX, HY, HZ, WALL = 2.0, 3.0, 1.0, 0.2
POST = ((1.0, 1.0), 0.25)


def _room(scene, *, post=True):
    t = WALL
    scene.add_box("east", [t, 2 * HY + 2 * t, 2 * HZ], position=[HX + t / 2, 0, 0])
    scene.add_box("west", [t, 2 * HY + 2 * t, 2 * HZ], position=[-HX - t / 2, 0, 0])
    scene.add_box("north", [2 * HX, t, 2 * HZ], position=[0, HY + t / 2, 0])
    scene.add_box("south", [2 * HX, t, 2 * HZ], position=[0, -HY - t / 2, 0])
    scene.add_box("floor", [2 * HX + 2 * t, 2 * HY + 2 * t, t], position=[0, 0, -HZ - t / 2])
    scene.add_box("ceiling", [2 * HX + 2 * t, 2 * HY + 2 * t, t], position=[0, 0, HZ + t / 2])
    if post:
        scene.add_cylinder("post", POST[1], 2 * HZ, position=[*POST[0], 0])


def _analytic(directions, origin):
    """Distance along each unit direction from `origin` to the room's inner
    faces and the post, with the name of what is hit."""
    out, names = [], []
    faces = [(0, HX, "east"), (0, -HX, "west"), (1, HY, "north"), (1, -HY, "south"), (2, -HZ, "floor"),
             (2, HZ, "ceiling")]
    for d in directions:
        best, name = math.inf, None
        for axis, at, face in faces:
            if abs(d[axis]) > 1e-12:
                t = (at - origin[axis]) / d[axis]
                if 0 < t < best:
                    best, name = t, face
        c = np.array(POST[0]) - origin[:2]
        a = d[0] ** 2 + d[1] ** 2
        if a > 1e-15:
            b = d[0] * c[0] + d[1] * c[1]
            disc = b * b - a * (c @ c - POST[1] ** 2)
            if disc >= 0:
                t = (b - math.sqrt(disc)) / a
                if 0 < t < best and abs(origin[2] + t * d[2]) <= HZ:
                    best, name = t, "post"
        out.append(best)
        names.append(name)
    return np.array(out), names


def _directions(frame):
    a = np.radians(frame.angles)
    e = np.radians(frame.elevations)
    return np.stack([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)], axis=1)


@pytest.fixture
def room():
    scene = zv.Scene()
    _room(scene)
    scene.add_lidar("planar", position=[-0.5, 0.25, 0.1], yaw=30, range=(0.05, 20))
    scene.add_lidar("rings", position=[0.3, -0.4, 0.2], channels=16, vfov=30, fov=360, resolution=1)
    return scene


def test_planar_and_ring_sweeps_match_analytic_distances(room):
    planar = room.lidar_scan("planar")
    assert len(planar.ranges) == 541
    assert (planar.angles[0], planar.angles[-1]) == (-135.0, 135.0)
    assert planar.t is None and planar.range == (0.05, 20.0)
    assert planar.position == (-0.5, 0.25, 0.1)
    yaw = math.radians(30)
    rot = np.array([[math.cos(yaw), -math.sin(yaw), 0], [math.sin(yaw), math.cos(yaw), 0], [0, 0, 1]])
    expect, names = _analytic(_directions(planar) @ rot.T, np.array([-0.5, 0.25, 0.1]))
    assert np.abs(np.array(planar.ranges) - expect).max() < 1e-9
    assert planar.hits == names
    assert repr(planar) == "ScanFrame('planar', 541 beams, 541 returns)"

    rings = room.lidar_scan("rings")
    assert len(rings.ranges) == 16 * 360
    assert sorted(set(rings.elevations)) == [-15 + 2 * i for i in range(16)]
    expect, names = _analytic(_directions(rings), np.array([0.3, -0.4, 0.2]))
    assert np.abs(np.array(rings.ranges) - expect).max() < 1e-9
    assert rings.hits == names
    assert repr(rings) == "ScanFrame('rings', 16 rings x 360 beams, 5760 returns)"


def test_ranges_agree_with_pybullet_ray_test_batch(room):
    pybullet = pytest.importorskip("pybullet")
    client = pybullet.connect(pybullet.DIRECT)
    try:
        t = WALL
        boxes = [([t / 2, HY + t, HZ], [HX + t / 2, 0, 0]), ([t / 2, HY + t, HZ], [-HX - t / 2, 0, 0]),
                 ([HX, t / 2, HZ], [0, HY + t / 2, 0]), ([HX, t / 2, HZ], [0, -HY - t / 2, 0]),
                 ([HX + t, HY + t, t / 2], [0, 0, -HZ - t / 2]), ([HX + t, HY + t, t / 2], [0, 0, HZ + t / 2])]
        for half, pos in boxes:
            shape = pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=half, physicsClientId=client)
            pybullet.createMultiBody(0, shape, basePosition=pos, physicsClientId=client)
        post = pybullet.createCollisionShape(pybullet.GEOM_CYLINDER, radius=POST[1], height=2 * HZ,
                                             physicsClientId=client)
        pybullet.createMultiBody(0, post, basePosition=[*POST[0], 0], physicsClientId=client)
        frame = room.lidar_scan("rings")
        origin = np.array(frame.position)
        dirs = _directions(frame)
        ends = origin + 20 * dirs
        fractions = []
        for lo in range(0, len(dirs), 1000):  # the batch limit of the engine
            hits = pybullet.rayTestBatch([origin.tolist()] * len(dirs[lo:lo + 1000]), ends[lo:lo + 1000].tolist(),
                                         physicsClientId=client)
            fractions += [h[2] if h[0] >= 0 else 0.0 for h in hits]
        theirs = 20 * np.array(fractions)
        ours = np.array(frame.ranges)
        assert np.all(theirs > 0)
        # Bullet casts against its convex cylinder by iteration, to a few
        # millimetres; its boxes it meets exactly, as we do.
        post = np.array([h == "post" for h in frame.hits])
        assert post.sum() > 100
        assert np.abs(ours - theirs)[~post].max() < 1e-9
        assert np.abs(ours - theirs)[post].max() < 5e-3
    finally:
        pybullet.disconnect(client)


def test_noisy_sweeps_repeat_and_their_error_is_gaussian(room):
    stats = pytest.importorskip("scipy.stats")
    exact = np.array(room.lidar_scan("rings").ranges)
    a = room.lidar_scan("rings", noise=0.01, seed=3)
    b = room.lidar_scan("rings", noise=0.01, seed=3)
    c = room.lidar_scan("rings", noise=0.01, seed=4)
    assert a.ranges == b.ranges and a.ranges != c.ranges
    assert a.hits == b.hits
    err = (np.array(a.ranges) - exact) / 0.01
    assert abs(err.mean()) < 0.1 and abs(err.std() - 1) < 0.05
    assert stats.normaltest(err).pvalue > 1e-3
    assert room.lidar_scan("rings", noise=0.0).ranges == exact.tolist()


def test_sweeps_over_a_baked_cycle_follow_the_clock():
    scene = zv.Scene()
    _room(scene, post=False)
    scene.add_lidar("l", fov=10, resolution=10)
    scene.sequence("wait").step("hold", transition=seq.elapsed(1.0))
    with pytest.raises(ValueError, match=r"^nothing baked yet — simulate a sequence first$"):
        scene.lidar_scan("l", t=0.5)
    with pytest.raises(ValueError, match=r"^nothing baked yet — simulate a sequence first$"):
        scene.scan_sweep("l")
    timeline = scene.simulate_sequence("wait")
    frames = scene.scan_sweep("l", fps=10)
    times = [f.t for f in frames]
    below = [k / 10 for k in range(100) if k / 10 < timeline.duration - 1e-9]
    assert times == below + [timeline.duration]
    assert all(f.lidar == "l" and len(f.ranges) == 2 for f in frames)
    # The instant enters the noise: two frames of one sweep draw differently.
    noisy = scene.scan_sweep("l", fps=10, noise=0.01, seed=1)
    assert noisy[0].ranges != noisy[1].ranges
    assert [f.ranges for f in noisy] == [f.ranges for f in scene.scan_sweep("l", fps=10, noise=0.01, seed=1)]
    assert scene.lidar_scan("l", t=-3).t == 0.0
    assert scene.lidar_scan("l", t=99).t == timeline.duration
    # A lidar added after the bake is not in the baked scene, but is in the cell.
    scene.add_lidar("late")
    with pytest.raises(ValueError, match=r"^unknown lidar `late`$"):
        scene.lidar_scan("late", t=0.5)
    assert len(scene.lidar_scan("late").ranges) == 541


SCAN_REFUSALS = [
    (lambda s: s.lidar_scan("l", noise=-0.01), ValueError,
     "noise is a 1-sigma range error in meters — need >= 0, got -0.01"),
    (lambda s: s.lidar_scan("l", noise=math.nan), ValueError,
     "noise is a 1-sigma range error in meters — need >= 0, got NaN"),
    (lambda s: s.scan_sweep("l", noise=math.inf), ValueError,
     "noise is a 1-sigma range error in meters — need a finite value, got inf"),
    (lambda s: s.lidar_scan("ghost"), ValueError, "unknown lidar `ghost`"),
    (lambda s: s.scan_sweep("l", fps=0), ValueError, "scan sweep: fps must be positive, got 0"),
    (lambda s: s.scan_sweep("l", fps=200000), ValueError,
     "scan sweep: 200001 frames at 200000 fps is too many (at most 100000)"),
    (lambda s: s.lidar_scan("l", seed=-1), OverflowError, None),
]


@pytest.mark.parametrize(("call", "exc", "message"), SCAN_REFUSALS)
def test_scan_refusals(call, exc, message):
    scene = zv.Scene()
    scene.add_lidar("l")
    scene.sequence("wait").step("hold", transition=seq.elapsed(1.0))
    scene.simulate_sequence("wait")
    with pytest.raises(exc) as err:
        call(scene)
    if message is not None:
        assert str(err.value) == message


TOO_FINE = "lidar `l`: a sweep must have at most 1048576 beams (azimuths x channels), got 270000000001"


def test_a_lidar_whose_sweep_has_too_many_beams_is_refused(tmp_path):
    # At add_lidar, naming the figure, before anything is stored: a step of
    # 1e-9 degrees would cast 2.7e11 beams at the first scan.
    scene = zv.Scene()
    scene.add_lidar("l", resolution=0.25)
    with pytest.raises(ValueError) as err:
        scene.add_lidar("l", resolution=1e-9)
    assert str(err.value) == TOO_FINE
    assert len(scene.lidar_scan("l").ranges) == 1081
    # A project saved before the limit still opens; its scans are refused
    # with the same text rather than asking for terabytes.
    scene.sequence("wait").step("hold", transition=seq.elapsed(0.1))
    path = tmp_path / "cell.zorvane"
    scene.save_project(str(path))
    doc = json.loads(path.read_text())
    doc["lidars"][0]["resolution_deg"] = 1e-9
    path.write_text(json.dumps(doc))
    old = zv.Scene.load_project(str(path))
    old.simulate_sequence("wait")
    live = old.open_rollout("wait")
    for scan in (lambda: old.lidar_scan("l"), lambda: old.lidar_scan("l", t=0.05),
                 lambda: old.scan_sweep("l", fps=10), lambda: live.lidar("l")):
        with pytest.raises(ValueError) as err:
            scan()
        assert str(err.value) == TOO_FINE
    with pytest.raises(ValueError) as err:
        live.set_observation('[{"kind":"lidar","lidar":"l"}]')
    assert str(err.value) == "observation: " + TOO_FINE


def test_a_read_of_repeated_rings_is_held_to_the_same_bound():
    # A ring listed again is swept again, so a lidar within the bound (two
    # rings of 524,288 azimuths) read with a ring repeated would cast past
    # it; a ring the lidar lacks reads nothing and counts nothing.
    scene = zv.Scene()
    scene.add_lidar("l", fov=360, resolution=360 / 2**19, channels=2, vfov=10)
    scene.sequence("wait").step("hold", transition=seq.elapsed(0.1))
    live = scene.open_rollout("wait")
    for rings, stride, beams in [([0, 1, 0], 1, 1572864), ([1, 1, 1, 1, 1], 2, 1310720), ([0] * 4096, 1, 2**31)]:
        text = f"lidar `l`: a sweep must have at most 1048576 beams (rings read x azimuths read), got {beams}"
        with pytest.raises(ValueError) as err:
            live.lidar("l", rings=rings, stride=stride)
        assert str(err.value) == text
        with pytest.raises(ValueError) as err:
            live.set_observation(json.dumps([{"kind": "lidar", "lidar": "l", "rings": rings, "stride": stride}]))
        assert str(err.value) == "observation: " + text
    assert len(live.lidar("l", rings=[1, 0, 1, 1, 9, 9], stride=4)) == 4 * 2**17
    live.set_observation(json.dumps([{"kind": "lidar", "lidar": "l", "rings": [1, 1], "stride": 1}]))
    assert len(live.observe()) == 2**20


# Long sweeps in a child, told to stop by SIGINT from this process as a
# terminal's Ctrl-C would: a 128-ring scanner of a million beams amid six
# Pandas, whose mesh links take each beam microseconds (a sweep lasts
# seconds). One sweep, the sweeps over a baked cycle, and a live read.
SCANNING_CELL = """
    import math, pathlib
    import pybullet_data
    from zorvane import seq
    scene = zv.Scene()
    panda = zv.Robot.from_urdf(pathlib.Path(pybullet_data.getDataPath()) / "franka_panda" / "panda.urdf")
    for k in range(6):
        a = math.pi * k / 3
        scene.add_robot(panda, name=f"panda{k}", base_position=[0.5 * math.cos(a), 0.5 * math.sin(a), 0.0])
    scene.add_lidar("l", position=[0.0, 0.0, 0.4], fov=360, resolution=360 / 8192, channels=128, vfov=170)
    scene.sequence("wait").step("hold", transition=seq.elapsed(1.0))
    scene.simulate_sequence("wait")
    live = scene.open_rollout("wait")
"""
LONG_SCANS = {
    "one sweep": 'work = lambda: scene.lidar_scan("l")',
    "sweeps over a cycle": 'work = lambda: scene.scan_sweep("l", fps=100)',
    "live read": 'work = lambda: live.lidar("l")',
}


@pytest.mark.parametrize("scan", LONG_SCANS)
def test_ctrl_c_stops_a_long_sweep(scan):
    code = work_script("", SCANNING_CELL + "    " + LONG_SCANS[scan])
    with child(code, pathlib.Path(__file__).parent) as running:
        word, seconds = running.interrupt("working", 0.3)
        unchanged = running.line()
    # Within a few tens of milliseconds on a quiet machine (a sweep takes
    # seconds); the bound leaves room for a loaded one.
    assert (word, seconds < 2.0, unchanged) == ("interrupted", True, "True")


def test_ply_is_read_back_by_trimesh(room, tmp_path):
    trimesh = pytest.importorskip("trimesh")
    frame = room.lidar_scan("rings")
    path = tmp_path / "rings.ply"
    assert frame.save_ply(path, stride=7) is None
    points = np.array(frame.points(stride=7))
    data = path.read_bytes()
    n = len(points)
    assert len(data) == 114 + len(str(n)) + 12 * n
    cloud = trimesh.load(path)
    assert np.array_equal(np.asarray(cloud.vertices), points.astype(np.float32).astype(np.float64))
    # The scan frame: points relative to the scanner.
    local = np.array(frame.points(world=False, stride=7))
    assert np.allclose(local + np.array(frame.position), points, atol=1e-12)
    assert frame.points(stride=0) == frame.points(stride=1)

    empty = zv.Scene()
    empty.add_lidar("l")
    none = empty.lidar_scan("l")
    assert none.points() == [] and set(none.ranges) == {0.0} and set(none.hits) == {None}
    none.save_ply(tmp_path / "empty.ply")
    assert (tmp_path / "empty.ply").read_bytes() == (b"ply\nformat binary_little_endian 1.0\nelement vertex 0\n"
                                                     b"property float x\nproperty float y\nproperty float z\n"
                                                     b"end_header\n")
    assert repr(none) == "ScanFrame('l', 541 beams, 0 returns)"
    with pytest.raises(OSError, match=r"^.*/missing/x\.ply: folder `.*/missing` does not exist$"):
        none.save_ply(tmp_path / "missing" / "x.ply")


def test_scan_frames_are_results_of_the_scene_only():
    with pytest.raises(TypeError, match=r"^No constructor defined for ScanFrame$"):
        zv.ScanFrame()
    assert zv.ScanFrame.__module__ == "zorvane._core"


# ---- scanners inside bodies ------------------------------------------------------

def test_a_scanner_inside_a_cube_sees_its_faces_as_a_camera_does():
    """Inside a 0.5 m cube with a wall 2.95 m off, every beam leaves by the
    cube's face, as the exact distance to it says and as a camera at the
    same point sees it; the wall behind stays hidden."""
    scene = zv.Scene()
    scene.add_box("cube", [0.5] * 3, [0.0, 0.0, 1.0])
    scene.add_box("wall", [0.1, 4.0, 4.0], [3.0, 0.0, 1.0])
    scene.add_lidar("in", position=[0.0, 0.0, 1.0], fov=40, resolution=2)
    scene.add_camera("eye", position=[0.0, 0.0, 1.0], look_at=[1.0, 0.0, 1.0], fov=40.0)
    scene.sequence("idle").step("wait", transition=seq.elapsed(1.0))
    frame = scene.lidar_scan("in")
    assert len(frame.ranges) == 21 and frame.hits == ["cube"] * 21
    assert np.abs(np.array(frame.ranges) - 0.25 / np.cos(np.radians(frame.angles))).max() < 1e-12
    live = scene.open_rollout("idle")
    assert np.array_equal(live.lidar("in"), frame.ranges)
    depth, _ = live.render("eye", 33, 33)
    assert abs(depth[16, 16] - 0.25) < 1e-6


def _a1_ray_cast(stance, origins, dirs, skip_link=None):
    """The nearest face each ray crosses among the A1's collision shapes
    (boxes, cylinders, spheres) placed by pinocchio: where it enters a
    shape, or where it leaves one it starts in. Ranges and link names,
    inf and None for no face."""
    pin = pytest.importorskip("pinocchio")
    urdf = DATA / "a1" / "a1.urdf"
    model = pin.buildModelFromUrdf(str(urdf))
    geom = pin.buildGeomFromUrdf(model, str(urdf), pin.GeometryType.COLLISION, package_dirs=[str(urdf.parent)])
    data, gdata = model.createData(), pin.GeometryData(geom)
    pin.forwardKinematics(model, data, np.array([stance[model.names[j]] for j in range(1, model.njoints)]))
    pin.updateGeometryPlacements(model, data, geom, gdata)
    best = np.full(len(dirs), np.inf)
    names = [None] * len(dirs)
    for g, placement in zip(geom.geometryObjects, gdata.oMg):
        link = model.frames[g.parentFrame].name
        if link == skip_link:
            continue
        o = np.broadcast_to((origins - placement.translation) @ placement.rotation, dirs.shape)
        d = dirs @ placement.rotation
        shape = g.geometry
        with np.errstate(divide="ignore", invalid="ignore"):
            if type(shape).__name__ == "Box":
                h = np.array(shape.halfSide)
                a, b = (-h - o) / d, (h - o) / d
                near = np.nanmax(np.minimum(a, b), axis=1)
                far = np.nanmin(np.maximum(a, b), axis=1)
                meets = near <= far
            else:
                radius = shape.radius
                if type(shape).__name__ == "Sphere":
                    qa, qb, qc = (d * d).sum(1), (o * d).sum(1), (o * o).sum(1) - radius ** 2
                    lo, hi = np.full(len(d), -np.inf), np.full(len(d), np.inf)
                else:  # a cylinder along its z
                    half = shape.halfLength
                    qa = d[:, 0] ** 2 + d[:, 1] ** 2
                    qb = o[:, 0] * d[:, 0] + o[:, 1] * d[:, 1]
                    qc = o[:, 0] ** 2 + o[:, 1] ** 2 - radius ** 2
                    za, zb = (-half - o[:, 2]) / d[:, 2], (half - o[:, 2]) / d[:, 2]
                    lo, hi = np.minimum(za, zb), np.maximum(za, zb)
                disc = qb * qb - qa * qc
                root = np.sqrt(np.maximum(disc, 0))
                near = np.maximum((-qb - root) / qa, lo)
                far = np.minimum((-qb + root) / qa, hi)
                meets = (disc >= 0) & (near <= far)
        t = np.where(near > 0, near, far)
        hit = meets & (far > 0) & (t < best)
        best[hit] = t[hit]
        for i in np.flatnonzero(hit):
            names[i] = f"a1/{link}"
    return best, names


STANCE = {f"{leg}_{joint}_joint": q for leg in ("FR", "FL", "RR", "RL")
          for joint, q in (("hip", 0.0), ("upper", 0.8), ("lower", -1.6))}


@pytest.mark.parametrize("mount", ["world", "trunk"])
def test_a_scanner_inside_a_robot_body_against_an_exact_ray_cast(mount):
    """pybullet's A1 (boxes, cylinders and spheres) inside a ring of walls,
    a 16-ring scanner in its trunk: set in the world, its beams leave by the
    trunk's faces (or meet the hips within it first); bolted to the trunk,
    they see past the trunk to the legs and the walls. Every range is the
    exact ray cast's, with pinocchio's placements."""
    scene = zv.Scene()
    a1 = zv.Robot.from_urdf(DATA / "a1" / "a1.urdf")
    scene.add_robot(a1, name="a1")
    scene.set_joint_positions([STANCE[j] for j in a1.joint_names], robot="a1")
    # Walls 2 m off on every side, tall enough for every ring.
    for name, size, position in (("e", [0.2, 6, 6], [2.1, 0, 0]), ("w", [0.2, 6, 6], [-2.1, 0, 0]),
                                 ("n", [4, 0.2, 6], [0, 2.1, 0]), ("s", [4, 0.2, 6], [0, -2.1, 0])):
        scene.add_box(name, size, position)
    inside = [0.07, 0.03, 0.01]  # in the trunk, clear of the IMU's millimetre box at its centre
    if mount == "world":
        scene.add_lidar("l", position=inside, channels=16, vfov=60, fov=360, resolution=2, range=(0.01, 20))
    else:
        scene.add_lidar("l", position=inside, robot="a1", link="trunk", channels=16, vfov=60, fov=360, resolution=2,
                        range=(0.01, 20))
    frame = scene.lidar_scan("l")
    dirs = _directions(frame)
    exact, names = _a1_ray_cast(STANCE, np.array(frame.position), dirs,
                                skip_link="trunk" if mount == "trunk" else None)
    for name, axis, position in (("e", 0, 2.0), ("w", 0, -2.0), ("n", 1, 2.0), ("s", 1, -2.0)):
        with np.errstate(divide="ignore"):
            t = (position - frame.position[axis]) / dirs[:, axis]
        wall = (t > 0) & (t < exact)
        exact[wall], names = t[wall], [name if w else n for w, n in zip(wall, names)]
    shown = exact >= 0.01
    assert np.abs(np.array(frame.ranges)[shown] - exact[shown]).max() < 1e-9
    assert [h for h, s in zip(frame.hits, shown) if s] == [n for n, s in zip(names, shown) if s]
    assert not np.array(frame.ranges)[~shown].any()
    seen = set(frame.hits)
    if mount == "world":
        assert seen <= {"a1/trunk", "a1/FL_hip", "a1/FR_hip", "a1/RL_hip", "a1/RR_hip", None}
        assert "a1/trunk" in seen
    else:
        assert "a1/trunk" not in seen and {"e", "w", "n", "s"} <= seen
