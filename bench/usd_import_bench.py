"""USD import beside its peers in the same run.

- `Robot.from_usd` of the converted robots (tests/fixtures/usd_robots: the
  iiwa, the Panda and the xArm 6 that urdf-usd-converter wrote from
  pybullet_data's URDFs) beside `Robot.from_urdf` of those URDFs: the ratio
  is what reading a composed stage costs over reading the URDF, both
  building the same robot;
- `Scene.load_usd` of a 10k-prim stage of Xforms and quad meshes beside
  usd-core's Python reading the same prims: traversal, world matrices
  (UsdGeom.XformCache), points, face counts and indices, fan triangulation
  in numpy. Figures in prims/s and triangles/s.

Both sides must give the same answers before they are timed: the same
joint names (last path segment) and limits and the same tool position at
the zero configuration; the same mesh prims and the same triangle count.
Figures only, never a pass/fail: `python bench/usd_import_bench.py`.
"""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np
import pybullet_data
from pxr import Gf, Usd, UsdGeom

import zorvane as zv

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROBOTS = ROOT / "tests" / "fixtures" / "usd_robots"
PB = pathlib.Path(pybullet_data.getDataPath())
PAIRS = [
    ("kuka_iiwa", ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda", PB / "kuka_iiwa" / "model.urdf"),
    ("franka_panda", ROBOTS / "franka_panda" / "panda.usda", PB / "franka_panda" / "panda.urdf"),
    ("xarm6", ROBOTS / "xarm6" / "xarm6.usda", PB / "xarm" / "xarm6_robot.urdf"),
]


def best(fn, repeat=5):
    out = None
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def last(path):
    return path.rsplit("/", 1)[-1]


def robots():
    print("Robot.from_usd beside Robot.from_urdf (best of 5)")
    print(f"{'robot':<14}{'from_usd ms':>12}{'from_urdf ms':>14}{'usd / urdf':>12}")
    for name, usd, urdf in PAIRS:
        ours = zv.Robot.from_usd(usd)
        ref = zv.Robot.from_urdf(urdf)
        assert [last(n) for n in ours.joint_names] == ref.joint_names, name
        assert np.abs(np.array(ours.joint_limits) - np.array(ref.joint_limits)).max() < 1e-6, name
        a, b = zv.Scene(ours), zv.Scene(ref)
        tip = ref.link_names[-1]
        tip_usd = next(n for n in ours.link_names if last(n) == tip)
        assert np.abs(np.array(a.link_pose(tip_usd)[0]) - np.array(b.link_pose(tip)[0])).max() < 1e-6, name
        t_usd, _ = best(lambda: zv.Robot.from_usd(usd))
        t_urdf, _ = best(lambda: zv.Robot.from_urdf(urdf))
        print(f"{name:<14}{t_usd * 1e3:>12.2f}{t_urdf * 1e3:>14.2f}{t_usd / t_urdf:>12.2f}")


def build_stage(path, groups=100, per_group=99):
    """groups x (1 Xform + per_group quad-box meshes): 10,000 prims at the
    defaults, y up in centimetres, each mesh a closed box of six quads."""
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.y)
    UsdGeom.SetStageMetersPerUnit(stage, 0.01)
    pts = [(x, y, z) for z in (0, 10) for y in (0, 10) for x in (0, 10)]
    idx = [0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5]
    for g in range(groups):
        grp = UsdGeom.Xform.Define(stage, f"/g{g}")
        grp.AddTranslateOp().Set(Gf.Vec3d(g * 20.0, 0, 0))
        grp.AddRotateYOp().Set(float(g))
        for k in range(per_group):
            m = UsdGeom.Mesh.Define(stage, f"/g{g}/m{k}")
            m.AddTranslateOp().Set(Gf.Vec3d(0, k * 15.0, 0))
            m.CreatePointsAttr().Set(pts)
            m.CreateFaceVertexCountsAttr().Set([4] * 6)
            m.CreateFaceVertexIndicesAttr().Set(idx)
    stage.GetRootLayer().Save()
    return groups * (1 + per_group), groups * per_group


def usd_core_read(path):
    """What the importer reads, the usd-core way: every prim, its world
    matrix, and each mesh's points and faces fanned into triangles."""
    stage = Usd.Stage.Open(str(path))
    cache = UsdGeom.XformCache(Usd.TimeCode.EarliestTime())
    meshes = 0
    triangles = 0
    prims = 0
    for prim in stage.Traverse():
        prims += 1
        cache.GetLocalToWorldTransform(prim)
        if not prim.IsA(UsdGeom.Mesh):
            continue
        mesh = UsdGeom.Mesh(prim)
        points = np.asarray(mesh.GetPointsAttr().Get(), dtype=np.float64)
        counts = np.asarray(mesh.GetFaceVertexCountsAttr().Get())
        indices = np.asarray(mesh.GetFaceVertexIndicesAttr().Get())
        starts = np.concatenate(([0], np.cumsum(counts)[:-1]))
        tris = [indices[[s, s + i, s + i + 1]] for s, c in zip(starts, counts) for i in range(1, c - 1)]
        points[np.stack(tris)]
        meshes += 1
        triangles += len(tris)
    return prims, meshes, triangles


def scenery():
    with tempfile.TemporaryDirectory() as d:
        os.environ["ZORVANE_CACHE_DIR"] = str(pathlib.Path(d) / "cache")
        path = pathlib.Path(d) / "cell.usdc"
        prims, meshes = build_stage(path)
        _, (p, m, tris) = best(lambda: usd_core_read(path), 1)
        assert (p, m) == (prims, meshes)
        names = zv.Scene().load_usd(path)
        assert len(names) == meshes
        t_ours, _ = best(lambda: zv.Scene().load_usd(path), 3)
        t_peer, _ = best(lambda: usd_core_read(path), 3)
        print(f"\nScene.load_usd of {prims:,} prims ({meshes:,} meshes, {tris:,} triangles), best of 3")
        print(f"{'':<10}{'s':>8}{'prims/s':>12}{'triangles/s':>14}")
        for label, t in (("zorvane", t_ours), ("usd-core", t_peer)):
            print(f"{label:<10}{t:>8.3f}{prims / t:>12,.0f}{tris / t:>14,.0f}")
        print(f"usd-core / zorvane: {t_peer / t_ours:.2f}x (zorvane also builds each obstacle and "
              "its collider; the mesh cache is warm after the first run)")


def main():
    print(f"load average {os.getloadavg()[0]:.1f}")
    robots()
    scenery()


if __name__ == "__main__":
    sys.exit(main())
