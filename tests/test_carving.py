"""Stock carving as users meet it: a G-code slot and circular pocket milled
by pybullet's iiwa through a box stock, checked against a brute-force NumPy
carve over pinocchio's tool poses at the same instants; the written meshes
read back by trimesh; a convex mesh stock filled as its half-spaces say; the
carve animation's stage obstacles, windows, cache files and studio
messages; and the hostile inputs refused cleanly."""

from __future__ import annotations

import json
import math
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from _machines import SPINDLE, gantry_urdf
from _studio_client import studio_client

import zorvane as zv

trimesh = pytest.importorskip("trimesh")
pin = pytest.importorskip("pinocchio")
pybullet_data = pytest.importorskip("pybullet_data")

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
PROGRAM = """G21 G90
G0 X-20 Y-10 Z5
G1 Z-2 F600
G1 X20
G0 Z5
G0 X10 Y12
G1 Z-3 F600
G3 X10 Y12 I-8 J0
G0 Z5
"""
PART = np.array([0.55, 0.0, 0.3])
BILLET_SIZE = np.array([0.06, 0.05, 0.02])
BILLET_AT = PART - [0, 0, 0.01]  # its top face is the program's Z0
SKIN = (0.58, 0.60, 0.63)
CUT = (0.92, 0.94, 0.98)


def build_cell(gem_path=None):
    robot = zv.Robot.from_urdf(str(IIWA))
    robot = robot.attach_tool(zv.Robot.from_urdf_string(SPINDLE), flange="lbr_iiwa_link_7", tcp="tip")
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", PART.tolist(), [0.0, 0.0, 0.0, 1.0])
    scene.add_box("billet", BILLET_SIZE.tolist(), BILLET_AT.tolist())
    if gem_path is not None:
        scene.add_mesh("gem", str(gem_path), [0.0, -0.7, 0.05])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scene.add_toolpath("job", zv.toolpath.from_gcode(PROGRAM, frame="part"))
    prog = scene.sequence("cycle")
    prog.step("cut", actions=[zv.seq.toolpath("job", robot="iiwa")], transition=zv.seq.done())
    return scene


@pytest.fixture(scope="module")
def gem_path(tmp_path_factory):
    gem = trimesh.creation.icosphere(subdivisions=1, radius=0.021)
    path = tmp_path_factory.mktemp("gem") / "gem.stl"
    gem.export(path)
    return path


@pytest.fixture(scope="module")
def job(gem_path):
    scene = build_cell(gem_path)
    return scene, scene.simulate_sequence("cycle")


# ---- oracles ---------------------------------------------------------------------------


def material_from_mesh(mesh, origin, voxel, n):
    """The material cells a boundary mesh encloses, read off its horizontal
    rectangles: each rectangle's first triangle spans it corner to corner,
    a downward face opens material at its layer and an upward one closes it."""
    v = (np.asarray(mesh.vertices) - origin) / voxel
    tris = np.asarray(mesh.faces)[0::2]
    starts = np.zeros((n[2] + 1, n[1], n[0]), dtype=np.int64)
    for tri in tris:
        p = v[tri]
        if np.ptp(p[:, 2]) > 1e-6:
            continue
        normal = np.cross(p[1] - p[0], p[2] - p[0])[2]
        lo = np.rint(p.min(axis=0)).astype(int)
        hi = np.rint(p.max(axis=0)).astype(int)
        layer = int(round(p[0, 2]))
        starts[layer, lo[1]:hi[1], lo[0]:hi[0]] += 1 if normal < 0 else -1
    return np.cumsum(starts, axis=0)[:-1] > 0  # [k, j, i]


def tool_poses(timeline, times):
    """The tip's world rotation and position at each instant: the baked
    joints through pinocchio's forward kinematics of the bare arm, and the
    spindle's offset on the flange."""
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    flange = model.getFrameId("lbr_iiwa_link_7")
    offset = pin.SE3(pin.rpy.rpyToMatrix(math.pi, 0, 0), np.array([0, 0, 0.1]))
    out = []
    for t in times:
        q = np.array(timeline.sample(t))
        pin.framesForwardKinematics(model, data, q)
        tip = data.oMf[flange] * offset
        out.append((tip.rotation.copy(), tip.translation.copy()))
    return out


def numpy_carve(timeline, origin, voxel, n, radius, length, dt, stock_at):
    """Every cell the cutter covers over the walk, by brute force."""
    times, t, end = [0.0], 0.0, timeline.duration
    while t < end - 1e-9:
        t = min(t + dt, end)
        times.append(t)
    poses = [(R[:, 2], p - stock_at) for R, p in tool_poses(timeline, times)]
    # Cell centres along each axis; every cutter position is tested against
    # the cells of its own bounding box only (the cylinder of points c + s u
    # + w, 0 <= s <= length, |w| <= radius, lies within c + [min(0, length
    # u), max(0, length u)] +- radius), a margin of a cell either side.
    axes = [origin[a] + voxel * (np.arange(n[a]) + 0.5) for a in range(3)]
    removed = np.zeros((n[2], n[1], n[0]), dtype=bool)
    for (u0, c0), (u1, c1) in zip(poses, poses[1:]):
        steps = max(math.ceil(np.linalg.norm(c1 - c0) / (voxel / 2)), 1)
        for m in range(steps + 1):
            f = m / steps
            c = c1 if m == steps else c0 * (1 - f) + c1 * f
            u = u0 * (1 - f) + u1 * f
            u = u / np.linalg.norm(u)
            lo = c + np.minimum(0, length * u) - radius
            hi = c + np.maximum(0, length * u) + radius
            first = np.clip(np.floor((lo - origin) / voxel).astype(int) - 1, 0, n)
            last = np.clip(np.ceil((hi - origin) / voxel).astype(int) + 1, 0, n)
            if np.any(last <= first):
                continue
            x = axes[0][first[0]:last[0]] - c[0]
            y = axes[1][first[1]:last[1]] - c[1]
            z = axes[2][first[2]:last[2]] - c[2]
            d = np.stack(np.meshgrid(z, y, x, indexing="ij")[::-1], axis=-1)  # [k, j, i] -> (x, y, z)
            s = d @ u
            radial = np.linalg.norm(d - s[..., None] * u, axis=-1)
            removed[first[2]:last[2], first[1]:last[1], first[0]:last[0]] |= (s >= 0) & (s <= length) & (radial <= radius)
    return ~removed


def signed_volume(mesh):
    v = np.asarray(mesh.vertices)[np.asarray(mesh.faces)]
    return float(np.einsum("ij,ij->i", v[:, 0], np.cross(v[:, 1], v[:, 2])).sum() / 6)


def fnv1a_of_obj(obj_path):
    """The cache key of the mesh an OBJ/MTL pair holds: FNV-1a 64 over the
    vertices as little-endian doubles, the 0-based triangle indices as u32
    and the face colours as f32, in file order."""
    import struct

    kd, name = {}, None
    for line in obj_path.with_suffix(".mtl").read_text().splitlines():
        if line.startswith("newmtl "):
            name = line.split()[1]
        elif line.startswith("Kd "):
            kd[name] = [float(x) for x in line.split()[1:]]
    verts, tris, colors, current = [], [], [], None
    for line in obj_path.read_text().splitlines():
        if line.startswith("v "):
            verts.append([float(x) for x in line.split()[1:4]])
        elif line.startswith("usemtl "):
            current = kd[line.split()[1]]
        elif line.startswith("f "):
            tris.append([int(w.split("/")[0]) - 1 for w in line.split()[1:4]])
            colors.append(current)
    data = (struct.pack(f"<{3 * len(verts)}d", *np.ravel(verts)) + struct.pack(f"<{3 * len(tris)}I", *np.ravel(tris))
            + struct.pack(f"<{3 * len(colors)}f", *np.ravel(colors)))
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


# ---- carving -------------------------------------------------------------------------------


def test_a_milled_slot_and_pocket_match_a_brute_force_carve(job, tmp_path):
    _, timeline = job
    carve = timeline.carve_stock("billet")
    voxel = 0.001
    n = np.rint(BILLET_SIZE / voxel).astype(int)
    assert carve.voxel_size == voxel
    assert carve.initial_volume == pytest.approx(BILLET_SIZE.prod(), rel=1e-12)
    assert carve.pose[0] == pytest.approx(BILLET_AT.tolist()) and carve.pose[1] == pytest.approx([0, 0, 0, 1])
    assert repr(carve) == (f"StockCarve(removed {carve.removed_volume * 1e6:.2f} cm3 of "
                           f"{carve.initial_volume * 1e6:.2f} cm3, {carve.triangle_count} tris at 1.0 mm voxels)")

    carve.save_obj(tmp_path / "part.obj")
    carve.save_stl(tmp_path / "part.stl")
    assert "mtllib part.mtl" in (tmp_path / "part.obj").read_text()
    assert (tmp_path / "part.mtl").is_file()
    obj = trimesh.load(tmp_path / "part.obj", process=False, force="mesh")
    stl = trimesh.load(tmp_path / "part.stl", process=False, force="mesh")
    assert len(obj.faces) == len(stl.faces) == carve.triangle_count
    assert signed_volume(obj) == pytest.approx(carve.remaining_volume, rel=1e-9)
    assert signed_volume(stl) == pytest.approx(carve.remaining_volume, rel=1e-6)  # f32 vertices
    assert carve.remaining_volume > 0

    origin = -BILLET_SIZE / 2
    local = trimesh.Trimesh(stl.vertices, stl.faces, process=False)
    ours = material_from_mesh(local, origin, voxel, n)
    theirs = numpy_carve(timeline, origin, voxel, n, 0.004, 0.03, 0.01, BILLET_AT)
    assert ours.sum() * voxel**3 == pytest.approx(carve.remaining_volume, rel=1e-12)
    assert np.array_equal(ours, theirs), np.argwhere(ours != theirs)[:10]
    # A slot 40 + 8 mm long, 8 wide, 2 deep, and a ring 8 mm wide around a
    # 16 mm circle, 3 deep: the cells within half a voxel of those walls.
    slot = 48 * 8 * 2 + math.pi * (12**2 - 4**2) * 3
    assert carve.removed_volume * 1e9 == pytest.approx(slot, rel=0.08)

    # Cut-coloured faces lie on machined surfaces only: next to a cell the
    # cutter removed, never on the block's own skin.
    kd, name = {}, None
    for line in (tmp_path / "part.mtl").read_text().splitlines():
        if line.startswith("newmtl "):
            name = line.split()[1]
        elif line.startswith("Kd "):
            kd[name] = tuple(float(x) for x in line.split()[1:])
    face_kd, current = [], None
    for line in (tmp_path / "part.obj").read_text().splitlines():
        if line.startswith("usemtl "):
            current = kd[line.split()[1]]
        elif line.startswith("f "):
            face_kd.append(current)
    assert set(face_kd) <= {SKIN, CUT} and len(face_kd) == carve.triangle_count
    cut = np.array([c == CUT for c in face_kd])
    skin = ~cut
    assert cut.any() and skin.any()
    # (trimesh regroups an OBJ's faces by material; the STL keeps our order.)
    centroids = (np.asarray(stl.vertices)[np.asarray(stl.faces)].mean(axis=1) - origin) / voxel
    on_outer = np.any(np.isclose(centroids, 0) | np.isclose(centroids, n), axis=1)
    assert not np.any(cut & on_outer)
    removed = ~theirs
    for c in centroids[cut]:
        lo = np.maximum(np.floor(c - 0.5).astype(int), 0)
        hi = np.floor(c + 0.5).astype(int) + 1
        assert removed[lo[2]:hi[2], lo[1]:hi[1], lo[0]:hi[0]].any(), c


GANTRY = gantry_urdf()
SLOT_AND_POCKET = """G21 G90
G0 X-20 Y-12 Z5
G1 Z-2 F600
G1 X20
G0 Z5
G0 X18 Y10
G1 Z-3 F600
G3 X18 Y10 I-8 J0
G0 Z5
"""


def test_a_gantry_bake_cuts_to_the_programmed_depth(tmp_path):
    # The slot once swung half a millimetre below its floor at the corner
    # and carved 2.5 mm deep where 2.0 mm was programmed.
    scene = zv.Scene(zv.Robot.from_urdf_string(GANTRY), name="gantry")
    top = -0.05  # below the head at rest
    scene.add_frame("part", [0.0, 0.0, top])
    scene.add_box("billet", [0.06, 0.05, 0.02], [0.0, 0.0, top - 0.01])
    toolpath = zv.toolpath.from_gcode(SLOT_AND_POCKET, frame="part")
    scene.add_toolpath("job", toolpath)
    prog = scene.sequence("cycle")
    prog.step("cut", actions=[zv.seq.toolpath("job")], transition=zv.seq.done())
    timeline = scene.simulate_sequence("cycle")
    # Densely, from the first cut to the last, the baked tool point keeps
    # within 0.1 mm of the programmed polyline, rapids between included.
    polyline = np.array([t["position"] for m in toolpath["moves"] for t in m["targets"]]) + [0, 0, top]
    spans = timeline.process_spans()
    tool = np.array([timeline.sample(float(t)) for t in np.linspace(spans[0][0], spans[-1][1], 20_001)])
    a, b = polyline[:-1], polyline[1:]
    f = np.clip(np.einsum("psk,sk->ps", tool[:, None] - a, b - a) / np.einsum("sk,sk->s", b - a, b - a), 0, 1)
    off = np.linalg.norm(a + f[..., None] * (b - a) - tool[:, None], axis=2).min(axis=1)
    assert off.max() <= 1e-4
    # Carved at 0.25 mm, the machined floors lie at the programmed depths:
    # 2 mm in the slot, 3 mm in the pocket.
    voxel = 0.00025
    carve = timeline.carve_stock("billet", voxel_size=voxel, cutter_length=0.006)
    carve.save_obj(tmp_path / "part.obj")
    mesh = trimesh.load(tmp_path / "part.obj", process=False, force="mesh")
    up = mesh.face_normals[:, 2] > 0.999
    levels = np.unique(np.round(mesh.triangles_center[up, 2] / voxel).astype(int))
    assert levels.tolist() == [round(0.007 / voxel), round(0.008 / voxel), round(0.01 / voxel)]  # stock frame


def test_a_convex_mesh_stock_fills_as_its_half_spaces_say(job, gem_path):
    _, timeline = job
    carve = timeline.carve_stock("gem", voxel_size=0.002)
    assert carve.removed_volume == 0.0
    gem = trimesh.load(gem_path, process=False, force="mesh")
    lo = gem.bounds[0]
    n = np.maximum(np.ceil((gem.bounds[1] - lo) / 0.002 - 1e-12), 1).astype(int)
    idx = np.indices((n[2], n[1], n[0])).reshape(3, -1).T[:, ::-1]
    centres = lo + 0.002 * (idx + 0.5)
    offsets = np.einsum("nfk,fk->nf", centres[:, None, :] - gem.triangles[None, :, 0, :], gem.face_normals)
    inside = np.all(offsets <= 1e-12, axis=1)
    expected = inside.reshape(n[2], n[1], n[0])
    assert carve.initial_volume == pytest.approx(expected.sum() * 0.002**3, rel=1e-12)


def test_carving_refusals_and_the_robot_and_link_rules(job):
    scene, timeline = job
    cases = [
        (dict(stock="nowhere", voxel_size=0.0), "voxel size must be positive, got 0"),
        (dict(stock="billet", voxel_size=float("nan")), "voxel size must be positive, got NaN"),
        (dict(stock="billet", cutter_radius=0.0), "cutter radius/length must be positive"),
        (dict(stock="billet", dt=0.0), "dt must be positive, got 0"),
        (dict(stock="billet", dt=float("nan")), "dt must be positive, got NaN"),
        (dict(stock="billet", dt=1e-12), "steps (cap 10000000); use a larger dt"),
        (dict(stock="nowhere"), "unknown obstacle `nowhere`"),
        (dict(stock="billet", robot="ghost"), "unknown robot `ghost` (robots: `iiwa`)"),
        (dict(stock="billet", tcp_link="nope"), "unknown link `nope`"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as err:
            timeline.carve_stock(**kwargs)
        assert str(err.value).endswith(message) or str(err.value) == message, (kwargs, str(err.value))
    with pytest.raises(TypeError, match="voxel_size"):
        timeline.carve_stock("billet", voxel_size=None)
    # The flange itself cuts nothing: it stays 0.1 m above the stock.
    assert timeline.carve_stock("billet", tcp_link="lbr_iiwa_link_7").removed_volume == 0.0


def test_save_obj_and_save_stl_refusals(job, tmp_path):
    _, timeline = job
    carve = timeline.carve_stock("billet", voxel_size=0.002)
    with pytest.raises(ValueError, match="^path has no file name$"):
        carve.save_obj(str(tmp_path) + "/")
    carve.save_obj(tmp_path / "noext")
    assert (tmp_path / "noext.mtl").is_file()
    with pytest.raises(OSError) as err:
        carve.save_obj(tmp_path / "missing" / "part.obj")
    assert str(err.value) == f"{tmp_path / 'missing' / 'part.obj'}: folder `{tmp_path / 'missing'}` does not exist"
    assert not (tmp_path / "missing").exists()
    with pytest.raises(OSError):
        carve.save_stl(tmp_path / "missing" / "part.stl")


def test_huge_grids_are_refused_before_anything_is_allocated():
    scene = build_cell()
    scene.add_box("cube", [1.0, 1.0, 1.0], [0.0, 2.0, 0.5])
    timeline = scene.simulate_sequence("cycle")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError) as err:
        timeline.carve_stock("cube", voxel_size=0.00001)
    assert str(err.value) == ("voxel size 0.00001 m over the stock needs 1000000000000000 cells "
                              "(cap 50000000); use a coarser voxel")
    with pytest.raises(ValueError, match="cells \\(cap 50000000\\)"):
        scene.animate_carve(timeline, "cube", voxel_size=1e-300)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 20_000  # kB


# ---- the carve animation ----------------------------------------------------------------


def stage_names(scene, stock="billet"):
    return sorted(n for n in scene.obstacle_names if n.startswith(f"{stock}_cut/"))


def test_the_animation_shows_the_stock_being_cut(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = build_cell()
    timeline = scene.simulate_sequence("cycle")
    staged = scene.animate_carve(timeline, "billet", stages=6)
    assert staged.duration == timeline.duration
    names = stage_names(scene)
    assert names and names == [f"billet_cut/{i:03}" for i in range(len(names))]
    assert len(names) <= 6
    for name in names:
        assert scene.obstacle_enabled(name) is False
        assert scene.obstacle_material(name) == pytest.approx((0.75, 0.35))
        assert scene.obstacle_pose(name)[0] == pytest.approx(BILLET_AT.tolist())
    assert "billet" in scene.obstacle_names and scene.obstacle_enabled("billet")

    # At every instant exactly one of the stock and its stages shows, and
    # the shown one carves on: the stage times are increasing windows.
    shown_at = []
    for t in np.linspace(0, staged.duration, 97):
        visible = [n for n in ["billet", *names] if staged.object_visible(n, float(t))]
        assert len(visible) == 1, (t, visible)
        shown_at.append(visible[0])
    order = ["billet", *names]
    seen = [order.index(n) for n in shown_at]
    assert seen == sorted(seen) and seen[0] == 0 and seen[-1] == len(names)

    files = sorted((tmp_path / "cache" / "carve").iterdir())
    objs = [f for f in files if f.suffix == ".obj"]
    assert len(objs) == len(names) and all(f.with_suffix(".mtl").is_file() for f in objs)
    assert [fnv1a_of_obj(f) for f in objs] == [f.stem for f in objs]
    last = trimesh.load(objs[0], process=False, force="mesh")
    assert len(last.faces) > 0
    final = timeline.carve_stock("billet")
    assert any(len(trimesh.load(f, process=False, force="mesh").faces) == final.triangle_count for f in objs)

    # Again: the same files, nothing written, one set of stages.
    stamps = {f: f.stat().st_mtime_ns for f in files}
    time.sleep(0.01)
    scene.animate_carve(timeline, "billet", stages=6)
    assert {f: f.stat().st_mtime_ns for f in (tmp_path / "cache" / "carve").iterdir()} == stamps
    assert stage_names(scene) == names
    # A file at its cache name is reused only when it holds its mesh: a
    # truncated OBJ, a foreign MTL and a link to an outside copy of the
    # right bytes are each written anew, the outside files left alone.
    outside = tmp_path / "outside.obj"
    outside.write_bytes(objs[2 % len(objs)].read_bytes())
    foreign = tmp_path / "foreign.mtl"
    foreign.write_text("newmtl m0\nKd 1 0 0\n")
    good = {f.name: f.read_bytes() for f in files}
    objs[0].write_bytes(objs[0].read_bytes()[:-40])
    objs[1 % len(objs)].with_suffix(".mtl").unlink()
    objs[1 % len(objs)].with_suffix(".mtl").symlink_to(foreign)
    objs[2 % len(objs)].unlink()
    objs[2 % len(objs)].symlink_to(outside)
    scene.animate_carve(timeline, "billet", stages=6)
    again = sorted((tmp_path / "cache" / "carve").iterdir())
    assert [f.name for f in again] == [f.name for f in files]
    assert all(not f.is_symlink() and f.read_bytes() == good[f.name] for f in again)
    assert foreign.read_text() == "newmtl m0\nKd 1 0 0\n" and outside.read_bytes() == good[objs[2 % len(objs)].name]
    # Fewer stages: the earlier run's higher-numbered stages go too.
    scene.animate_carve(timeline, "billet", stages=1)
    assert stage_names(scene) == ["billet_cut/000"]
    # No count: one slice per started second of the cycle.
    default = scene.animate_carve(timeline, "billet")
    by_second = scene.animate_carve(timeline, "billet", stages=math.ceil(timeline.duration))
    assert stage_names(scene) == [f"billet_cut/{i:03}" for i in range(len(stage_names(scene)))]
    assert [default.object_visible("billet", t) for t in np.linspace(0, timeline.duration, 50)] == [
        by_second.object_visible("billet", t) for t in np.linspace(0, timeline.duration, 50)]


def test_two_robots_need_a_name_before_anything_is_carved():
    scene = build_cell()
    scene.add_robot(zv.Robot.from_urdf(str(IIWA)), name="other", base_position=[0.0, 1.5, 0.0])
    timeline = scene.simulate_sequence("cycle")
    obstacles = list(scene.obstacle_names)
    for call in (lambda: timeline.carve_stock("nowhere"), lambda: scene.animate_carve(timeline, "nowhere")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == "the timeline has 2 robots; pass robot=<name> (one of: `iiwa`, `other`)"
    assert timeline.carve_stock("billet", robot="iiwa").removed_volume > 0
    assert timeline.carve_stock("billet", robot="other").removed_volume == 0
    assert list(scene.obstacle_names) == obstacles


def test_animation_refusals_change_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = build_cell()
    scene.add_box('odd/"name"', [0.05, 0.05, 0.05], [0.0, -0.8, 0.2])
    timeline = scene.simulate_sequence("cycle")
    obstacles = list(scene.obstacle_names)
    cases = [
        (dict(stock="billet", dt=0.0), ValueError, "dt must be positive, got 0"),
        (dict(stock="billet", stages=10**9), ValueError, "stage count 1000000000 is above the cap of 10000"),
        (dict(stock="billet", stages=10**30), ValueError, "stage count 18446744073709551615 is above the cap of 10000"),
        (dict(stock="billet", stages=-1), ValueError, "stages must be a whole number from 0 up, got -1"),
        (dict(stock="billet", stages=-10**30), ValueError,
         "stages must be a whole number from 0 up, got -1000000000000000000000000000000"),
        (dict(stock="billet", stages=2.5), TypeError,
         "argument 'stages': 'float' object cannot be interpreted as an integer"),
        (dict(stock="billet", voxel_size=-1.0), ValueError, "voxel size must be positive, got -1"),
        (dict(stock="ghost"), ValueError, "unknown obstacle `ghost`"),
        (dict(stock='odd/"name"'), ValueError, 'the cycle never cuts `odd/"name"` \u2014 nothing to animate'),
        (dict(stock="billet", robot="ghost"), ValueError, "unknown robot `ghost` (robots: `iiwa`)"),
    ]
    for kwargs, kind, message in cases:
        with pytest.raises(kind) as err:
            scene.animate_carve(timeline, **kwargs)
        assert str(err.value) == message
    assert list(scene.obstacle_names) == obstacles
    assert not (tmp_path / "cache" / "carve").exists() or not any((tmp_path / "cache" / "carve").iterdir())

    # An unwritable cache: IOError, nothing registered, nothing written
    # outside the folder.
    (tmp_path / "cache").mkdir(exist_ok=True)
    (tmp_path / "cache" / "carve").write_text("not a folder")
    before = sorted(tmp_path.rglob("*"))
    with pytest.raises(OSError):
        scene.animate_carve(timeline, "billet", stages=2)
    assert list(scene.obstacle_names) == obstacles
    assert sorted(tmp_path.rglob("*")) == before


def test_a_killed_writer_never_leaves_an_obj_without_its_mtl(tmp_path):
    cache = tmp_path / "cache"
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_carving import build_cell
        scene = build_cell()
        timeline = scene.simulate_sequence("cycle")
        print("ready", flush=True)
        while True:
            scene.animate_carve(timeline, "billet", stages=int(sys.argv[1]), voxel_size=float(sys.argv[2]))
    """)
    env = dict(os.environ, ZORVANE_CACHE_DIR=str(cache))
    for round_, delay in enumerate([0.0, 0.003, 0.01, 0.03, 0.08]):
        # Leaving the block waits for the child, killed however the round ends.
        with subprocess.Popen([sys.executable, "-c", script, str(20 + round_), str(0.0005 + 0.0001 * round_)],
                              env=env, stdout=subprocess.PIPE) as proc:
            try:
                assert proc.stdout.readline().strip() == b"ready"
                time.sleep(delay)
            finally:
                proc.send_signal(signal.SIGKILL)
        for obj in (cache / "carve").glob("*.obj"):
            assert obj.with_suffix(".mtl").is_file(), obj


def test_a_studio_is_shown_the_stages_and_the_staged_timeline(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = build_cell()
    timeline = scene.simulate_sequence("cycle")
    with studio_client(scene, tmp_path) as client:
        # The handshake: the cell up to its state, then the last bake.
        client.until("state")
        client.until("sequence_result")
        scene.animate_carve(timeline, "billet", stages=3)
        got = client.until("sequence_result") + client.drain()
    kinds = [m["type"] for m in got]
    assert "obstacles" in kinds and "state" in kinds
    shown = next(m for m in got if m["type"] == "obstacles")
    names = [o["name"] for o in shown["obstacles"]]
    assert "billet_cut/000" in names
    result = [m for m in got if m["type"] not in ("obstacles", "state")]
    text = json.dumps(result)
    assert "billet_cut/000" in text and kinds.index("obstacles") < kinds.index(result[-1]["type"])


def test_a_usd_export_of_the_staged_cycle_shows_the_stock_being_cut(tmp_path, monkeypatch):
    Usd = pytest.importorskip("pxr.Usd")
    UsdGeom = pytest.importorskip("pxr.UsdGeom")
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = build_cell()
    staged = scene.animate_carve(scene.simulate_sequence("cycle"), "billet", stages=3)
    staged.export_usd(tmp_path / "cut.usda", fps=10)
    stage = Usd.Stage.Open(str(tmp_path / "cut.usda"))
    fps = stage.GetTimeCodesPerSecond()
    names = stage_names(scene)
    prims = {"billet": stage.GetPrimAtPath("/World/Env/billet")}
    for name in names:
        prims[name] = stage.GetPrimAtPath("/World/Env/billet_cut/_" + name.rsplit("/", 1)[1])
        assert prims[name].IsValid() and prims[name].GetTypeName() == "Mesh"
        assert len(UsdGeom.Mesh(prims[name]).GetPointsAttr().Get()) > 0
    for code in range(0, int(staged.duration * fps) + 1):
        t = code / fps
        for name, prim in prims.items():
            shown = UsdGeom.Imageable(prim).GetVisibilityAttr().Get(code) != "invisible"
            assert shown == staged.object_visible(name, t), (name, t)
