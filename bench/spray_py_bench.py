#!/usr/bin/env python3
"""Spray targets and paint checks from Python, beside embreex's ray casts.

Reported:

- patch building through `_core._coat.patches` (the target surface the
  film integrates over): a box, a sphere and a subdivided STL sheet, up to
  about 2,000,000 patches. The figure includes handing every vertex,
  triangle, normal and area to Python as lists. Before timing, the patch
  areas add up to the box's and the STL's own area (to 1e-9) and tend to
  4 pi r^2 for the sphere.
- `prepare` of the three footprint kinds (its 512 x 512 midpoint integral
  and the 10 x 10 quadrature).
- `Scene.check_paint` of a 10,000-sample raster (ten 1 m strokes, 0.25 m
  above the sheet) over a 100,000-triangle STL, probes/s, timed whole:
  sampling, the target's exact surface built from the STL, one ray per
  feed sample, the report handed to Python. Peer: embreex (Intel Embree)
  casting the same rays (the probes' positions, straight down, to the same
  range) at the same triangles in the same run, timed for its casts alone
  and with its scene built too. Before timing, every probe's standoff
  equals embreex's hit distance (1e-5 m; Embree works in single precision)
  and both miss the same rays. The probes' own rate is read off the same
  raster checked at ten times the samples: the time beyond the 10,000
  over the probes beyond them.

Buckets are not reachable from Python and are not measured here.

Usage: python3 bench/spray_py_bench.py [--repeat 3]
"""

from __future__ import annotations

import argparse
import math
import os
import tempfile

import numpy as np

from _timing import best_of

import zorvane as zv
from zorvane import _core

ROUND = {"kind": "round", "diameter": 0.2, "beta": 2}
FAN = {"beta_along": 2, "kind": "dual_beta", "width": 0.4, "height": 0.1, "beta_across": 3}
MEASURED = {"kind": "measured", "radii": [0.0, 0.02, 0.05], "weight": [1.0, 0.8, 0.0]}
STANDOFF = 0.25
BAND = (0.2, 0.3)
RANGE = 2 * BAND[1]  # check_paint's default: twice the band's high edge


def applicator(pattern):
    return {"standoff": STANDOFF, "pattern": pattern, "flow": 1e-6, "transfer_efficiency": 0.6, "max_range": 1.0}


def sheet(n, size=(1.2, 0.8)):
    """A wavy sheet of (n - 1)^2 * 2 triangles over `size` (m), its top
    within 2 cm of z = 0: vertices and faces, wound upward."""
    x = np.linspace(-size[0] / 2, size[0] / 2, n)
    y = np.linspace(-size[1] / 2, size[1] / 2, n)
    X, Y = np.meshgrid(x, y, indexing="ij")
    Z = 0.02 * np.sin(6 * X) * np.cos(5 * Y)
    v = np.column_stack([X.ravel(), Y.ravel(), Z.ravel()])
    i, j = np.meshgrid(np.arange(n - 1), np.arange(n - 1), indexing="ij")
    a = (i * n + j).ravel()
    b, c, d = a + n, a + n + 1, a + 1
    f = np.concatenate([np.column_stack([a, b, c]), np.column_stack([a, c, d])])
    return v, f


def write_stl(path, v, f):
    """A binary STL of the triangles."""
    tri = v[f].astype(np.float32)
    n = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    rec = np.zeros(len(f), dtype=[("n", "<f4", 3), ("v", "<f4", (3, 3)), ("attr", "<u2")])
    rec["n"], rec["v"] = n, tri
    with open(path, "wb") as out:
        out.write(b"\0" * 80)
        out.write(np.uint32(len(f)).tobytes())
        out.write(rec.tobytes())


def area(v, f):
    t = v[f]
    return 0.5 * float(np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1).sum())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from embreex import rtcore_scene as rtcs
    from embreex.mesh_construction import TriangleMesh

    print(f"load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as tmp:
        # ---- patches ----------------------------------------------------
        small = f"{tmp}/sheet_small.stl"
        sv, sf = sheet(32)  # 1,922 triangles, subdivided by the patcher
        write_stl(small, sv, sf)
        small_area = area(sv.astype(np.float32).astype(np.float64), sf)
        cases = [
            ("box 1 x 0.5 x 0.1 m", "box", [1.0, 0.5, 0.1], 2 * (0.5 + 0.1 + 0.05), [0.01, 0.002, 0.00115]),
            ("sphere r 0.5 m", "sphere", [0.5], 4 * math.pi * 0.25, [0.02, 0.004, 0.00225]),
            ("STL sheet, 1,922 triangles", "mesh", [1.0, 1.0, 1.0], small_area, [0.006, 0.003, 0.002]),
        ]
        print(f"{'target':28s} {'patch m':>8} {'patches':>10} {'time s':>8} {'patches/s':>11} {'area rel err':>12}")
        for label, kind, dims, expected, sizes in cases:
            for p in sizes:
                path = small if kind == "mesh" else ""
                try:
                    wall, out = best_of(1 if p <= 0.002 else args.repeat,
                                        lambda: _core._coat.patches(kind, dims, p, path))
                except RuntimeError as e:
                    print(f"{label:28s} {p:>8.4f} {e}")
                    continue
                count = len(out["areas"])
                err = abs(sum(out["areas"]) - expected) / expected
                # Spheres tend to 4 pi r^2 as the patches shrink; the flat
                # targets must add up exactly.
                assert err < (2e-2 if kind == "sphere" else 1e-9), (label, p, err)
                print(f"{label:28s} {p:>8.4f} {count:>10,} {wall:>8.3f} {count / wall:>11,.0f} {err:>12.1e}")

        # ---- prepare ----------------------------------------------------
        for name, pattern in (("round", ROUND), ("dual_beta", FAN), ("measured", MEASURED)):
            wall, prepared = best_of(args.repeat, lambda: _core._coat.prepare(applicator(pattern)))
            assert 0 < len(prepared["points"]) <= 100
            print(f"prepare {name:10s} {wall * 1e3:8.2f} ms  radius {prepared['radius']:.3f} m, "
                  f"{len(prepared['points'])} quadrature points")

        # ---- check_paint beside embreex ---------------------------------
        stl = f"{tmp}/sheet.stl"
        v, f = sheet(225)  # 100,352 triangles
        write_stl(stl, v, f)
        scene = zv.Scene()
        scene.add_mesh("panel", stl, [0.0, 0.0, 0.0])
        tp = zv.toolpath.builder()
        strokes = 10
        for i in range(strokes):
            y = -0.3 + 0.6 * i / (strokes - 1)
            xs = (-0.5, 0.5) if i % 2 == 0 else (0.5, -0.5)
            tp.rapid_to((xs[0], y, STANDOFF), axis=(0.0, 0.0, 1.0))
            tp.feed(0.5)
            tp.line_to((xs[1], y, STANDOFF), axis=(0.0, 0.0, 1.0))
        scene.add_toolpath("raster", tp.build())
        step = strokes * 1.0 / 10000

        def check(step=step):
            return scene.check_paint("raster", "panel", standoff=BAND, step_pos=step)

        report = check()
        probes = report.probes
        origins = np.array([p["position"] for p in probes], dtype=np.float32)
        down = np.tile(np.array([0.0, 0.0, -1.0], dtype=np.float32), (len(origins), 1))
        tri = v[f].astype(np.float32)

        def embree_scene():
            s = rtcs.EmbreeScene()
            TriangleMesh(s, tri)
            return s

        em = embree_scene()
        hit = em.run(origins, down, dists=np.full(len(origins), RANGE, dtype=np.float32), output=1)
        ours = np.array([np.nan if p["standoff"] is None else p["standoff"] for p in probes])
        theirs = np.where(hit["primID"] >= 0, hit["tfar"], np.nan)
        assert np.array_equal(np.isnan(ours), np.isnan(theirs)), "the two miss different rays"
        worst = float(np.nanmax(np.abs(ours - theirs)))
        assert worst < 1e-5, worst
        print(f"check_paint: {len(probes):,} probes ({report.hits:,} hits) over {len(f):,} triangles; "
              f"standoffs equal embreex's within {worst:.1e} m")

        wall, _ = best_of(args.repeat, check)

        def cast(s):
            return s.run(origins, down, dists=np.full(len(origins), RANGE, dtype=np.float32))

        cast_only, _ = best_of(args.repeat, lambda: cast(em))
        with_build, _ = best_of(args.repeat, lambda: cast(embree_scene()))
        n = len(probes)
        # The probes' own cost: the same raster at ten times the samples,
        # the surface and the sampling set-up alike.
        wall_tenth, tenth = best_of(args.repeat, lambda: check(step / 10))
        marginal = (wall_tenth - wall) / (tenth.total_samples - n)
        print(f"  zorvane check_paint (whole call) {wall * 1e3:8.1f} ms  {n / wall:>12,.0f} probes/s")
        print(f"  zorvane at {tenth.total_samples:,} probes       {wall_tenth * 1e3:8.1f} ms; beyond it "
              f"{1 / marginal:>12,.0f} probes/s, ratio to embreex's casts {(cast_only / n) / marginal:.3f}")
        print(f"  embreex casts only               {cast_only * 1e3:8.1f} ms  {n / cast_only:>12,.0f} rays/s  "
              f"ratio {cast_only / wall:.3f}")
        print(f"  embreex scene built + casts      {with_build * 1e3:8.1f} ms  {n / with_build:>12,.0f} rays/s  "
              f"ratio {with_build / wall:.3f} (target >= 0.33)")


if __name__ == "__main__":
    main()
