"""Convex hulls of the cloth coupling against trimesh.

The test-only tool `convex_hull_dump` prints the hull the coupling builds
with qhull for seeded point clouds: its points, its faces (outward normal
and vertex cycle, coplanar triangles merged) and its edges. trimesh's
`convex.convex_hull` of the same points must have the same vertices and the
same face planes, and our faces must be closed polygons wound
counter-clockwise about their normals with every point of the cloud behind
every plane.
"""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason

trimesh = pytest.importorskip("trimesh")

TOOL = find_tool("tarvex_cloth", "convex_hull_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("convex_hull_dump"))


def planes(normals, offsets):
    return sorted((tuple(np.round(n, 9)), round(float(d), 9)) for n, d in zip(normals, offsets))


@pytest.mark.parametrize(("kind", "seed"), [("ball", 1), ("ball", 2), ("cube", 3)])
def test_hull_planes_match_trimesh(kind, seed):
    out = subprocess.run([TOOL, kind, str(seed)], check=True, capture_output=True, text=True)
    ours = json.loads(out.stdout)
    cloud = np.array(ours["input"])
    points = np.array(ours["points"])
    hull = trimesh.convex.convex_hull(cloud)

    assert {tuple(p) for p in points.tolist()} == {tuple(p) for p in hull.vertices.tolist()}

    normals = np.array([f["normal"] for f in ours["faces"]])
    offsets = np.array([normals[i] @ points[f["vertices"][0]] for i, f in enumerate(ours["faces"])])
    # trimesh keeps triangles; coplanar ones share one plane.
    theirs = {}
    for n, tri in zip(hull.face_normals, hull.faces):
        key = (tuple(np.round(n, 9)), round(float(n @ hull.vertices[tri[0]]), 9))
        theirs[key] = True
    assert planes(normals, offsets) == sorted(theirs)
    if kind == "cube":
        assert len(ours["faces"]) == 6

    for f, n, d in zip(ours["faces"], normals, offsets):
        assert np.linalg.norm(n) == pytest.approx(1.0, abs=1e-12)
        cycle = points[f["vertices"]]
        assert np.all(np.abs(cycle @ n - d) < 1e-9)
        area = sum(np.cross(a, b) for a, b in zip(cycle, np.roll(cycle, -1, axis=0)))
        assert area @ n > 0
        assert np.all(cloud @ n - d < 1e-9)

    # Euler's formula for the merged polyhedron.
    assert len(points) - len(ours["edges"]) + len(ours["faces"]) == 2
