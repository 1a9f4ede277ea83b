#!/usr/bin/env python3
"""Preparing a mesh for collision (`Scene.add_mesh` on a cold cache: read,
convex decomposition, hulls) as the file grows, beside trimesh reading the
same file and taking its convex hull with qhull, in the same run.

Two families of binary STL, written by trimesh as they are:

  repeated  400 / 2,000 / 20,000 triangles repeating three shapes (the
            faces of a corner), up to a 1 MB file
  soup      250 / 500 / 1,000 / 2,000 / 10,000 / 100,000 random triangles
            spanning their box, each meeting about a thousand voxels: the
            costliest triangles there are, none repeated. From 1,000 on they
            meet the voxels more than a million times in all and are cut on
            the voxels alone, without exact hulls; below, every part is the
            exact hull of its triangles (seconds, the bound of that road)

Every case runs in a fresh process with a fresh cache folder, so nothing is
shared or cached; the figure is the add_mesh call alone, and the child's
peak resident memory is reported beside it. The peer loads the file with
trimesh (process=False) and takes `convex_hull`, a linear pass every
reader of the file pays.

Before timing, the answers are checked: the obstacle's box equals the box of
the peer's hull (the decomposition's hulls reach every extreme corner of the
mesh, both bit for bit from the file's float32 values).

Growth is time at this size over time at the previous size of its family,
beside the growth in triangles: equal means linear. Ratios are peer time /
our time (above 1: zorvane is faster).

Usage: python3 bench/mesh_prepare_py_bench.py [--rounds 3]
Prints figures only; never fails on them.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import trimesh

CORNER = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 0, 0], [0, 1, 0], [0, 0, 1]],
                   [[0, 0, 0], [0, 0, 1], [1, 0, 0]]], dtype=float)

# One case in a fresh process: add_mesh timed alone on a cold cache, then
# the peer on the same file; the boxes of both, the peak resident memory.
CHILD = r"""
import json, os, resource, sys, time
path = sys.argv[1]
os.environ["ZORVANE_CACHE_DIR"] = sys.argv[2]
import numpy as np, trimesh
import zorvane as zv
scene = zv.Scene()
t0 = time.perf_counter()
name = scene.add_mesh("m", path, [0, 0, 0])
ours = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
t0 = time.perf_counter()
hull = trimesh.load(path, process=False, force="mesh").convex_hull
peer = time.perf_counter() - t0
lo, hi = scene.obstacle_bounds(name)
print(json.dumps({"ours": ours, "peer": peer, "peak": peak, "box": [lo, hi], "peer_box": hull.bounds.tolist()}))
"""


def write_stl(path: Path, triangles: np.ndarray) -> Path:
    mesh = trimesh.Trimesh(triangles.reshape(-1, 3), np.arange(3 * len(triangles)).reshape(-1, 3), process=False)
    mesh.export(path)
    return path


def run_case(path: Path, rounds: int) -> dict:
    best = None
    for _ in range(rounds):
        with tempfile.TemporaryDirectory() as cache:
            out = subprocess.run([sys.executable, "-c", CHILD, str(path), cache], check=True, capture_output=True,
                                 text=True).stdout
        got = json.loads(out)
        if got["box"] != got["peer_box"]:
            raise SystemExit(f"{path.name}: obstacle box {got['box']} differs from the peer's {got['peer_box']}")
        if best is None or got["ours"] < best["ours"]:
            best = {**got, "peer": min(got["peer"], best["peer"]) if best else got["peer"]}
        else:
            best["peer"] = min(best["peer"], got["peer"])
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(2025)
    families = {
        "repeated": [(n, CORNER[np.arange(n) % 3]) for n in (400, 2000, 20000)],
        "soup": [(n, rng.random((n, 3, 3))) for n in (250, 500, 1000, 2000, 10_000, 100_000)],
    }
    print(f"{'family':9} {'triangles':>9} {'add_mesh':>10} {'per tri':>9} {'growth':>13} {'peak RSS':>9} "
          f"{'peer':>9} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for family, cases in families.items():
            previous = None
            for n, triangles in cases:
                path = write_stl(Path(tmp) / f"{family}_{n}.stl", triangles)
                got = run_case(path, args.rounds)
                growth = "" if previous is None else f"{got['ours'] / previous[1]:5.2f} / {n / previous[0]:4.1f}"
                print(f"{family:9} {n:9,} {got['ours'] * 1e3:8.1f} ms {got['ours'] / n * 1e6:6.1f} µs {growth:>13} "
                      f"{got['peak'] / 2**20:6.0f} MB {got['peer'] * 1e3:6.1f} ms {got['peer'] / got['ours']:7.3f}")
                previous = (n, got["ours"])


if __name__ == "__main__":
    main()
