"""Our mesh writers' files read back by a second reader (trimesh), and mesh
files written by trimesh prepared for collision as `Scene.add_mesh` does.

The files of the first tests are produced by the test-only converter
`zorvane_mesh_tool`, built with the C++ test suites.
"""

import hashlib
import json
import os
import subprocess

import numpy as np
import pytest
from _interrupt import child
from scipy.spatial import ConvexHull
from _build_tools import EXAMPLE_ROBOTS, find_tool, import_data, missing_data, skip_reason

trimesh = pytest.importorskip("trimesh")
pybullet_data = import_data("pybullet_data")

DATA = pybullet_data.getDataPath()
TOOL = find_tool("zorvane_mesh", "zorvane_mesh_tool")
needs_tool = pytest.mark.skipif(TOOL is None, reason=skip_reason("zorvane_mesh_tool"))


def _convert(src, dst, scale=None):
    args = [TOOL, src, str(dst)] + ([str(s) for s in scale] if scale else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1]), out[2] == "1"


@needs_tool
@pytest.mark.parametrize(
    "src",
    [
        "kuka_iiwa/meshes/link_0.stl",
        "kuka_iiwa/meshes/finger_tip_left.stl",
        "franka_panda/meshes/collision/link4.obj",
        "franka_panda/meshes/visual/link1.obj",
    ],
)
def test_binary_stl_reads_back_with_same_triangles(tmp_path, src):
    src = os.path.join(DATA, src)
    n_tri, _, _ = _convert(src, tmp_path / "out.stl", scale=(1.0, -2.0, 0.5))
    with open(tmp_path / "out.stl", "rb") as f:
        assert len(f.read()) == 84 + 50 * n_tri
    ours = trimesh.load(tmp_path / "out.stl", process=False, force="mesh")
    ref = trimesh.load(src, process=False, force="mesh")
    assert len(ours.faces) == n_tri == len(ref.faces)
    # Same corners in the same order, scaled and narrowed to float32.
    corners = ref.vertices[ref.faces] * np.array([1.0, -2.0, 0.5])
    np.testing.assert_allclose(ours.vertices[ours.faces], corners.astype(np.float32), rtol=0, atol=1e-6)
    # Stored facet normals are the unit normals of the (mirrored, not rewound) corners.
    raw = np.frombuffer(open(tmp_path / "out.stl", "rb").read()[84:], dtype=np.uint8).reshape(-1, 50)
    normals = raw[:, :12].copy().view(np.float32).reshape(-1, 3)
    n = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    length = np.linalg.norm(n, axis=1)
    ok = length > 1e-9
    np.testing.assert_allclose(normals[ok], (n[ok] / length[ok, None]), atol=1e-4)


@needs_tool
def test_obj_with_mtl_reads_back_with_colours(tmp_path):
    src = os.path.join(DATA, "kuka_iiwa/meshes/link_3.obj")
    n_tri, n_vert, colored = _convert(src, tmp_path / "part.obj")
    assert colored
    text = (tmp_path / "part.obj").read_text()
    assert text.startswith("mtllib part.mtl\n") and text.endswith("\n")
    assert "e+" not in text and "e-" not in text
    ours = trimesh.load(tmp_path / "part.obj", process=False, force="mesh")
    ref = trimesh.load(src, process=False, force="mesh")
    assert len(ours.faces) == n_tri == len(ref.faces)
    np.testing.assert_allclose(ours.area, ref.area, rtol=1e-9)
    np.testing.assert_allclose(ours.volume, ref.volume, rtol=1e-9)
    mtl = (tmp_path / "part.mtl").read_text().splitlines()
    assert mtl[0] == "newmtl m0" and mtl[1].startswith("Kd ")
    # The diffuse colour of the source material survives (trimesh keeps it
    # as the material's diffuse colour in 0..255).
    src_kd = [l for l in open(os.path.join(DATA, "kuka_iiwa/meshes/link_3.mtl")) if l.startswith("Kd")][0]
    assert [float(x) for x in mtl[1].split()[1:]] == pytest.approx([float(x) for x in src_kd.split()[1:]], abs=1e-6)
    assert n_vert == len(ours.vertices)


# Three triangles meeting at a corner: the shapes a file may repeat.
CORNER = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 0], [0, 1, 0], [0, 0, 1]],
                   [[0, 0, 0], [0, 0, 1], [1, 0, 0]]], dtype=float)


def _write_stl(path, triangles):
    """Binary STL of the triangles, written by trimesh as they are (no
    merging, no removal of repeats)."""
    triangles = np.asarray(triangles, dtype=float)
    mesh = trimesh.Trimesh(triangles.reshape(-1, 3), np.arange(3 * len(triangles)).reshape(-1, 3), process=False)
    mesh.export(path)
    return path


def _decomposition(scene, path, cache):
    """The obstacle `path` becomes on a cold cache: the decomposition the
    cache then holds (its only file) and the obstacle's bounds."""
    name = scene.add_mesh("", str(path), [0, 0, 0])
    (stored,) = (cache / "vhacd").iterdir()
    text = stored.read_text()
    stored.unlink()
    return text, scene.obstacle_bounds(name)


@pytest.mark.parametrize("copies", [400, 20000])
def test_a_mesh_repeating_a_few_triangles_prepares_as_those_triangles(tmp_path, monkeypatch, copies):
    # Every copy of a triangle meets the same voxels as the triangle: the
    # repeats add nothing to the decomposition, and cost nothing either
    # (20,000 of them, a 1 MB file, once took minutes and gigabytes).
    cache = tmp_path / "cache"
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(cache))
    import zorvane as zv

    repeated = _write_stl(tmp_path / "repeated.stl", CORNER[np.arange(copies) % 3])
    assert repeated.stat().st_size == 84 + 50 * copies
    once = _write_stl(tmp_path / "once.stl", CORNER)
    scene = zv.Scene()
    assert _decomposition(scene, repeated, cache) == _decomposition(scene, once, cache)


# Real meshes that repeat some of their triangles: UR3's upper arm (one of
# 10,263) and the iris drone, whose surface is written twice over. Their
# decompositions stay those the cache files written for them hold (SHA-256
# of the file): the repeats kept, as a file repeating a few shapes does not.
KEPT_DECOMPOSITIONS = [
    ("ur_description/meshes/ur3/collision/upperarm.stl",
     "bc24b4c807c39a5240d7c1a529ae60d4ca2233c590a7e27e588cdb44c84bdb63"),
    ("iris_description/meshes/iris.stl", "b2e55257847d1c738f4db4b0edcd5bcb22b4435bd2501db2c27062b21d2d8295"),
]


@pytest.mark.parametrize("mesh, digest", KEPT_DECOMPOSITIONS)
def test_real_meshes_repeating_some_triangles_decompose_as_their_caches_hold(tmp_path, monkeypatch, mesh, digest):
    path = EXAMPLE_ROBOTS / mesh
    if not path.is_file():
        missing_data("example-robot-data")
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path))
    import zorvane as zv

    zv.Scene().add_mesh("m", str(path), [0, 0, 0])
    (stored,) = (tmp_path / "vhacd").iterdir()
    assert hashlib.sha256(stored.read_bytes()).hexdigest() == digest


# A mesh prepared in a child, told to stop by SIGINT from this process as a
# terminal's Ctrl-C would: added as an obstacle, or as the link meshes of a
# robot, which are prepared on the pool's threads. The child prints the
# monotonic clock, shared by both processes, when KeyboardInterrupt reaches
# it, then what the scene and the cache hold, then adds a small mesh whole.
PREPARE_TO_STOP = """
import os, sys, time
import zorvane as zv
scene = zv.Scene()
robot = zv.Robot.from_urdf(sys.argv[1]) if sys.argv[1].endswith(".urdf") else None
print("adding", flush=True)
try:
    if robot is None:
        scene.add_mesh("soup", sys.argv[1], [0, 0, 0])
    else:
        scene = zv.Scene(robot)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    print("finished", time.monotonic(), flush=True)
print(scene.obstacle_names, sorted(os.listdir(os.environ["ZORVANE_CACHE_DIR"])), flush=True)
print(scene.add_mesh("corner", sys.argv[2], [0, 0, 0]), flush=True)
"""


def _soups(folder, count, triangles, seed):
    """`count` binary STL files of `triangles` random triangles spanning
    their box, seeded: the meshes whose exact hulls cost the most, short of
    the meetings budget, so each takes seconds."""
    rng = np.random.default_rng(seed)
    return [_write_stl(folder / f"soup{i}.stl", rng.random((triangles, 3, 3))) for i in range(count)]


def _robot_of(folder, meshes):
    """A URDF of a chain of links whose collision shapes are `meshes`."""
    links, joints = ['<link name="base"/>'], []
    for i, mesh in enumerate(meshes):
        links.append(f'<link name="l{i}"><collision><geometry><mesh filename="{mesh}"/></geometry></collision></link>')
        joints.append(f'<joint name="j{i}" type="revolute"><parent link="{"base" if i == 0 else f"l{i - 1}"}"/>'
                      f'<child link="l{i}"/><axis xyz="0 0 1"/>'
                      '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')
    path = folder / "soups.urdf"
    path.write_text('<robot name="soups">' + "".join(links + joints) + "</robot>")
    return path


@pytest.mark.parametrize("owner", ["obstacle", "robot"])
def test_ctrl_c_stops_a_mesh_being_prepared_and_leaves_the_scene_as_it_was(tmp_path, owner):
    # 700 random triangles: seconds of exact hulls each, which Ctrl-C cuts
    # short, also on the pool's threads that prepare a robot's four links.
    soups = _soups(tmp_path, 1 if owner == "obstacle" else 4, 700, 5)
    target = soups[0] if owner == "obstacle" else _robot_of(tmp_path, soups)
    corner = _write_stl(tmp_path / "corner.stl", CORNER)
    cache = tmp_path / "cache"
    cache.mkdir()
    with child(PREPARE_TO_STOP, target, corner, env={**os.environ, "ZORVANE_CACHE_DIR": str(cache)}) as running:
        word, answered = running.interrupt("adding")
        held, added = running.line(), running.line()
    # Within a tenth of a second or so on a quiet machine; the bound leaves
    # room for a loaded one.
    assert word == "interrupted" and answered < 2.0
    # Nothing added, nothing cached, and the scene takes the next mesh.
    assert (held, added) == ("[] []", "corner")


def _inside_some(parts, points, tolerance):
    """Whether each point lies in the hull of one of the parts (point lists),
    up to `tolerance` off a face."""
    inside = np.zeros(len(points), dtype=bool)
    for part in parts:
        planes = ConvexHull(np.asarray(part)).equations
        inside |= np.all(points @ planes[:, :3].T + planes[:, 3] <= tolerance, axis=1)
    return inside


def test_a_triangle_soup_is_prepared_from_its_voxels(tmp_path, monkeypatch):
    # 10,000 random triangles meet the decomposition's voxels ten million
    # times, past its budget: the parts are hulls of voxels, which span the
    # soup's box bit for bit (the box of trimesh's hull) and hold every
    # corner of it, for an obstacle and for a robot's link alike (seconds,
    # where exact hulls took 40).
    cache = tmp_path / "cache"
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(cache))
    import zorvane as zv

    (soup,) = _soups(tmp_path, 1, 10_000, 7)
    scene = zv.Scene()
    lo, hi = scene.obstacle_bounds(scene.add_mesh("soup", str(soup), [0, 0, 0]))
    peer = trimesh.load(soup, process=False, force="mesh")
    assert [lo, hi] == peer.convex_hull.bounds.tolist()
    (stored,) = (cache / "vhacd").iterdir()
    assert _inside_some(json.loads(stored.read_text()), peer.vertices, 1e-9).all()

    robot = zv.Robot.from_urdf(str(_robot_of(tmp_path, [soup])))
    cell = zv.Scene(robot)
    assert cell.collision_warnings == []
    cell.add_box("probe", [0.01, 0.01, 0.01], [0.5, 0.5, 0.5])
    assert cell.check_collisions() == [(("link", "l0"), ("obstacle", "probe"))]


def test_what_a_mesh_cannot_be_prepared_from_is_named(tmp_path, monkeypatch):
    # A corner that is not a number (as trimesh writes it), a scale that
    # carries the iiwa's base past a billion metres, and a mesh past the
    # million triangles a collision mesh may have are refused naming the
    # figure, before anything is decomposed or cached.
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    import zorvane as zv

    corners = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, np.nan]])
    nan = tmp_path / "nan.obj"
    trimesh.Trimesh(corners, [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]], process=False).export(nan)
    base = os.path.join(DATA, "kuka_iiwa/meshes/link_0.stl")
    big = _soups(tmp_path, 1, 1_000_001, 3)[0]
    cases = [
        (nan, [1, 1, 1], f"{nan}: vertex 4 is (0, 0, NaN), not a finite point", ""),
        (base, [1e150, 1, 1], f"{base}: scaled by (1e150, 1, 1), vertex 1 lies at (",
         ", more than 1000000000 m from the mesh's origin"),
        (big, [1, 1, 1], f"{big}: 1000001 triangles, more than the 1000000 a collision mesh may have", ""),
    ]
    scene = zv.Scene()
    for path, scale, start, end in cases:
        with pytest.raises(ValueError) as refused:
            scene.add_mesh("m", str(path), [0, 0, 0], scale=scale)
        text = str(refused.value)
        assert text.startswith("mesh collision shape failed: " + start) and text.endswith(end or start)
    assert scene.obstacle_names == [] and not (tmp_path / "cache" / "vhacd").exists()
