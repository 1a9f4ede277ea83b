"""Composed USD stages beside usd-core in the same run.

- open + traversal of a 10k-prim stage (text and crate: a root layer whose
  prims reference a crate library, with a sublayer) against Usd.Stage.Open +
  Usd.PrimRange;
- per-frame world transforms of every prim against UsdGeom.XformCache;
- stage_dependencies of the converted robots against
  UsdUtils.ComputeAllDependencies;
- the mesh cache's SipHash-1-3 in MB/s.

Both sides must give the same answers before they are timed. Figures only,
never a pass/fail: run `python bench/usd_stage_bench.py`.
"""

import pathlib
import sys
import tempfile
import time

from pxr import Gf, Sdf, Usd, UsdGeom, UsdUtils

import zorvane._core as core

ROBOTS = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "usd_robots"


def best(fn, repeat=5):
    out = None
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def build(d: pathlib.Path, ext: str, frames: int) -> pathlib.Path:
    lib = Sdf.Layer.CreateNew(str(d / f"lib.{ext}"))
    ls = Usd.Stage.Open(lib)
    part = ls.DefinePrim("/Part", "Xform")
    ls.SetDefaultPrim(part)
    for k in range(9):
        c = ls.DefinePrim(f"/Part/c{k}", "Cube")
        x = UsdGeom.Xformable(c)
        x.AddTranslateOp().Set(Gf.Vec3d(k, 0, 0))
        x.AddRotateXYZOp().Set(Gf.Vec3f(k, 2 * k, 3 * k))
    lib.Save()
    root = Sdf.Layer.CreateNew(str(d / f"root.{ext}"))
    rs = Usd.Stage.Open(root)
    rs.DefinePrim("/World", "Xform")
    for i in range(1000):
        p = rs.DefinePrim(f"/World/p{i}", "Xform")
        p.GetReferences().AddReference(f"lib.{ext}")
        op = UsdGeom.Xformable(p).AddTranslateOp()
        for f in range(frames):
            op.Set(Gf.Vec3d(i, f * 0.1, 0), f)
    root.Save()
    return d / f"root.{ext}"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        for ext in ["usda", "usdc"]:
            (d / ext).mkdir()
            path = str(build(d / ext, ext, 4))
            ours_t, ours = best(lambda: core._usd_stage_traverse(path))
            def walk():
                stage = Usd.Stage.Open(path)
                return [str(p.GetPath()) for p in Usd.PrimRange(stage.GetPseudoRoot()) if not p.IsPseudoRoot()]

            theirs_t, theirs = best(walk)
            assert ours == theirs, "traversals differ"
            print(f"open + traverse {len(ours)} prims ({ext}): ours {ours_t * 1e3:.1f} ms, usd-core {theirs_t * 1e3:.1f} ms, "
                  f"ratio {theirs_t / ours_t:.2f}x")
            Usd.Stage.Open(path)  # warm the peer's layer registry alike
            times = [0.0, 1.0, 2.5, 3.0]

            def peer():
                stage = Usd.Stage.Open(path)
                prims = [p for p in Usd.PrimRange(stage.GetPseudoRoot()) if not p.IsPseudoRoot()]
                sums = []
                for t in times:
                    cache = UsdGeom.XformCache(t)
                    s = 0.0
                    for p in prims:
                        m = cache.GetLocalToWorldTransform(p)
                        s += m[3][0] + m[3][1] + m[3][2]
                    sums.append(s)
                return sums

            ours_t, ours = best(lambda: core._usd_stage_world(path, times), 3)
            theirs_t, theirs = best(peer, 3)
            assert all(abs(a - b) <= 1e-9 * max(1.0, abs(b)) for a, b in zip(ours, theirs)), (ours, theirs)
            print(f"world transforms, {len(times)} frames ({ext}): ours {ours_t * 1e3:.1f} ms, usd-core {theirs_t * 1e3:.1f} ms, "
                  f"ratio {theirs_t / ours_t:.2f}x (open included on both sides)")
    for robot in sorted(ROBOTS.glob("*/*.usda")):
        ours_t, (files, _) = best(lambda: core._usd_stage_dependencies(str(robot)))

        def peer():
            layers, assets, _ = UsdUtils.ComputeAllDependencies(str(robot))
            return sorted({str(robot)} | {lay.realPath for lay in layers} | set(assets))

        theirs_t, theirs = best(peer)
        assert sorted(files) == theirs
        print(f"stage_dependencies {robot.parent.name}: ours {ours_t * 1e3:.2f} ms, usd-core {theirs_t * 1e3:.2f} ms, "
              f"ratio {theirs_t / ours_t:.2f}x")
    data = bytes(range(256)) * (64 * 4096)
    t, _ = best(lambda: core._usd_mesh_cache_hash(data))
    print(f"mesh cache SipHash-1-3: {len(data) / t / 1e6:.0f} MB/s")


if __name__ == "__main__":
    sys.exit(main())
