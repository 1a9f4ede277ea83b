#!/usr/bin/env python3
"""The spray film from Python beside embreex's ray casts.

A gantry sprays a raster (six strokes along x, 10 cm apart, with
overtravel) over a 1 m x 0.5 m panel with a 100 mm round bell; the film is
integrated at 5 mm patches every 10 ms of the baked cycle
(`SequenceTimeline.spray_coat`) three ways: the panel as a box with
occlusion on (a fixture box beside it catching overspray), the same
without occlusion, and the panel as a mesh target, which also shadows
itself.

Peer: embreex (Intel Embree) casts the self-shadow rays of the mesh run,
one from the gun to every patch the footprint reaches at every sub-step,
on the mesh's own triangles. Before timing, the bench checks both give the
same answer on one stroke: a NumPy walk over the same sub-steps (the tool poses from the
timeline's samples, the trigger from its process spans) lays the film,
dropping what embreex says is shadowed, and it must match zorvane's
mesh-target film patch by patch within 1e-9 of the thickest.

Reported: wall time per run, sub-steps, patches visited per sub-step (the
patches the footprint reaches, counted by the NumPy walk), the mesh run's
ray rate (its rays over its time beyond the same run without occlusion)
beside embreex's on the same rays, and the peak memory of a film at the
2,000,000-patch cap (a 3.5 m x 3.5 m sheet at 5 mm).

Usage: python3 bench/film_py_bench.py [--repeat 3]
"""

from __future__ import annotations

import argparse
import math
import resource
import tempfile
import time

import numpy as np

from _timing import best_of

import zorvane as zv
from zorvane import _core

GANTRY = """<robot name="gantry">
  <link name="base"/>
  <link name="cx"/><link name="cy"/><link name="head"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-2" upper="2" effort="100" velocity="2"/></joint>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-2" upper="2" effort="100" velocity="2"/></joint>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="head"/><axis xyz="0 0 1"/>
    <limit lower="-2" upper="2" effort="100" velocity="2"/></joint>
</robot>"""
STANDOFF = 0.25
BELL = {"standoff": STANDOFF, "pattern": {"kind": "round", "diameter": 0.1, "beta": 2}, "flow": 2e-6,
        "transfer_efficiency": 0.6, "max_range": 0.6}
PATCH = 0.005
DT = 0.01
TOP = 0.005  # the panel's top face; the panel is 1 x 0.5 x 0.01 m about the origin


def panel_obj(path):
    """The panel as an OBJ: 8 corners, 12 triangles."""
    hx, hy, hz = 0.5, 0.25, 0.005
    v = [(sx * hx, sy * hy, sz * hz) for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]
    faces = [(0, 1, 3), (0, 3, 2), (4, 6, 7), (4, 7, 5), (0, 4, 5), (0, 5, 1),
             (2, 3, 7), (2, 7, 6), (0, 2, 6), (0, 6, 4), (1, 5, 7), (1, 7, 3)]
    with open(path, "w") as f:
        for p in v:
            f.write("v %r %r %r\n" % p)
        for a, b, c in faces:
            f.write(f"f {a + 1} {b + 1} {c + 1}\n")
    return np.array(v), np.array(faces)


def cell(panel, strokes=6):
    """The raster over `panel`: "box", an OBJ path, or "sheet" (the
    panel-cap sheet under the same raster)."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf_string(GANTRY), name="gantry")
    if panel == "box":
        scene.add_box("panel", [1.0, 0.5, 0.01], [0.0, 0.0, 0.0])
    elif panel == "sheet":
        scene.add_box("panel", [3.5, 3.5, 0.005], [0.0, 0.0, TOP - 0.0025])
    else:
        scene.add_mesh("panel", panel, [0.0, 0.0, 0.0])
    scene.add_box("beside", [0.1, 0.6, 0.2], [0.6, 0.0, -0.05])
    scene.define_applicator("bell", BELL)
    scene.define_brush("coat", "bell")
    tp = zv.toolpath.builder()
    for i in range(strokes):
        y = -0.25 + 0.1 * i
        xs = (-0.6, 0.6) if i % 2 == 0 else (0.6, -0.6)
        tp.rapid_to((xs[0], y, TOP + STANDOFF), axis=(0.0, 0.0, 1.0))
        tp.feed(0.8, brush="coat")
        tp.line_to((xs[1], y, TOP + STANDOFF), axis=(0.0, 0.0, 1.0))
    scene.add_toolpath("raster", tp.build())
    scene.sequence("cycle").step("paint", actions=[zv.seq.toolpath("raster")], transition=zv.seq.done())
    return scene


def substeps(timeline):
    """The walk's spraying sub-steps: (h, P)."""
    spans = [(a, b) for a, b, _ in timeline.process_spans()]
    out = []
    t = 0.0
    duration = timeline.duration
    previous = np.array(timeline.sample(0.0))
    while t < duration - 1e-9:
        t1 = min(t + DT, duration)
        q = np.array(timeline.sample(t1))
        n = max(1, math.ceil(np.linalg.norm(q - previous) / (PATCH / 2)))
        h = (t1 - t) / n
        for i in range(n):
            tau = t + h * (i + 0.5)
            if any(a <= tau <= b for a, b in spans):
                s = (i + 0.5) / n
                out.append((h, (1 - s) * previous + s * q))
        previous = q
        t = t1
    return out


def numpy_film(steps, patches, embree_scene):
    """The film the walk lays on the mesh panel with embreex's shadows; the
    rays, the patch visits and embreex's time."""
    from scipy.spatial import cKDTree

    verts = np.array(patches["vertices"])
    tris = np.array(patches["triangles"])
    centroids = verts[tris].mean(axis=1)
    normals = np.array(patches["normals"])
    film = np.zeros(len(tris))
    kappa = BELL["flow"] * BELL["transfer_efficiency"] / _core._coat.prepare(BELL)["integral"]
    tree = cKDTree(centroids[:, :2])
    near, reach, radius = 0.2 * STANDOFF, BELL["max_range"], BELL["pattern"]["diameter"] / 2
    rays = 0
    ray_time = 0.0
    for h, P in steps:
        # The gun looks straight down: every patch the footprint reaches lies
        # within its widest radius of the gun, seen from above.
        idx = np.array(tree.query_ball_point(P[:2], radius * reach / STANDOFF), dtype=np.int64)
        if idx.size == 0:
            continue
        d = centroids[idx] - P
        a = -d[:, 2]
        g = -(d * normals[idx]).sum(axis=1) / np.where(a != 0, a, 1)
        keep = (a <= reach) & (a >= near) & (g > 0)
        idx, d, a, g = idx[keep], d[keep], a[keep], g[keep]
        sigma = STANDOFF / a
        e = d + a[:, None] * np.array([0.0, 0.0, 1.0])
        phi = 1 - ((sigma * e[:, 0]) ** 2 + (sigma * e[:, 1]) ** 2) / radius**2
        keep = phi > 0
        idx, d, g, sigma, phi = idx[keep], d[keep], g[keep], sigma[keep], phi[keep]
        lam = 1 - np.minimum(PATCH / np.linalg.norm(d, axis=1), 0.5)
        origins = np.repeat(P[None, :], idx.size, axis=0).astype(np.float32)
        start = time.perf_counter()
        hit = embree_scene.run(origins, d.astype(np.float32), dists=lam.astype(np.float32))
        ray_time += time.perf_counter() - start
        rays += idx.size
        lit = np.asarray(hit) == -1
        np.add.at(film, idx[lit], (h * g * sigma * sigma * kappa * phi)[lit])
    return film, rays, ray_time


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from embreex import rtcore_scene as rtcs
    from embreex.mesh_construction import TriangleMesh

    with tempfile.TemporaryDirectory() as tmp:
        obj = f"{tmp}/panel.obj"
        v, f = panel_obj(obj)
        box = cell("box").simulate_sequence("cycle")
        mesh = cell(obj).simulate_sequence("cycle")
        print(f"raster: {box.duration:.2f} s cycle, {len(box.process_spans())} strokes, dt {DT} s, "
              f"{PATCH * 1000:.0f} mm patches")

        # The same answer first, on one stroke: the mesh panel's film
        # against NumPy with embreex's shadows over the same sub-steps.
        embree = rtcs.EmbreeScene()
        TriangleMesh(embree, v[f].astype(np.float32))
        patches = _core._coat.patches("mesh", [1, 1, 1], PATCH, obj)
        one = cell(obj, strokes=1).simulate_sequence("cycle")
        ours = np.array(one.spray_coat("panel", patch_size=PATCH, dt=DT).thickness)
        peer, checked, _ = numpy_film(substeps(one), patches, embree)
        worst = np.abs(ours - peer).max() / ours.max()
        assert worst < 1e-9, f"the films differ by {worst:.3g} of the thickest"
        print(f"same film over one stroke on {len(ours):,} patches (within {worst:.1e} of the thickest), "
              f"{checked:,} self-shadow rays")
        steps = substeps(mesh)

        runs = {}
        for label, timeline, occlusion in [("box, occlusion", box, True), ("box, no occlusion", box, False),
                                           ("mesh, self-shadow", mesh, True), ("mesh, no occlusion", mesh, False)]:
            wall, film = best_of(args.repeat, lambda: timeline.spray_coat("panel", patch_size=PATCH, dt=DT,
                                                                          occlusion=occlusion))
            runs[label] = wall
            print(f"  {label:18s} {wall:7.2f} s  {film.patch_count:>9,} patches  "
                  f"overspray {sum(film.overspray().values()) * 1e6:.3f} cc")
        _, rays, embree_time = numpy_film(steps, patches, embree)
        print(f"sub-steps: {len(steps):,} spraying; {rays / max(len(steps), 1):,.0f} mesh patches under the "
              "footprint each")
        extra = runs["mesh, self-shadow"] - runs["mesh, no occlusion"]
        ours_rate = rays / extra if extra > 0 else math.inf
        peer_rate = rays / embree_time
        print(f"rays/s: zorvane {ours_rate / 1e6:.2f} M (the mesh run beyond the same without occlusion), "
              f"embreex {peer_rate / 1e6:.2f} M in batches of one sub-step; ratio {ours_rate / peer_rate:.2f} "
              "(target >= 0.33)")
        print(f"whole raster, mesh target: {runs['mesh, self-shadow']:.2f} s (target < 10 s)")

        # Peak memory at the patch cap.
        sheet = cell("sheet").simulate_sequence("cycle")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        wall, film = best_of(1, lambda: sheet.spray_coat("panel", patch_size=PATCH, dt=DT))
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"patch cap: {film.patch_count:,} patches in {wall:.2f} s, peak RSS {after / 1024:.0f} MB "
              f"(+{(after - before) / 1024:.0f} MB over the run)")


if __name__ == "__main__":
    main()
