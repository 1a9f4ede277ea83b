"""Cloth sheets and T-shirts against trimesh.

The test-only tool `cloth_mesh_dump` writes the 0.6 × 0.4 m sheet at 0.02 m
and T-shirts (single, sewn with shared and with stitched seams, both necks)
as OBJ files and prints the edges, hinges, rest angles and lumped areas the
cloth core derived. trimesh reads the OBJ without processing: the winding
must be consistent, its unique edges and face adjacencies must be our edges
and hinges, its adjacency angles our rest angles in magnitude, and its face
areas our total and lumped areas. The same tool's closest points of a
triangle must agree with trimesh's.
"""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason

trimesh = pytest.importorskip("trimesh")

TOOL = find_tool("tarvex_cloth_core", "cloth_mesh_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("cloth_mesh_dump"))

CASES = [
    "sheet",
    "shirt_single",
    "shirt_shared",
    "shirt_stitched",
    "shirt_single_round",
    "shirt_shared_round",
    "shirt_stitched_round",
]


@pytest.mark.parametrize("case", CASES)
def test_mesh_matches_trimesh(case, tmp_path):
    obj = tmp_path / f"{case}.obj"
    out = subprocess.run([TOOL, "mesh", case, str(obj)], check=True, capture_output=True, text=True)
    ours = json.loads(out.stdout)
    mesh = trimesh.load(obj, process=False, maintain_order=True)
    assert len(mesh.vertices) == len(ours["vertex_areas"])

    assert mesh.is_winding_consistent
    edges = {tuple(e) for e in ours["edges"]}
    assert edges == {tuple(e) for e in np.sort(mesh.edges_unique, axis=1).tolist()}
    assert len(edges) == len(ours["edges"])

    hinges = {tuple(sorted(h[:2])): h[4] for h in ours["hinges"]}
    shared = np.sort(mesh.face_adjacency_edges, axis=1)
    assert set(hinges) == {tuple(e) for e in shared.tolist()}
    for edge, angle in zip(shared.tolist(), mesh.face_adjacency_angles):
        # trimesh takes the angle by arccos, good to about 1e-8 near 0 and π.
        assert abs(hinges[tuple(edge)]) == pytest.approx(angle, abs=1e-7)
    if case in ("shirt_shared", "shirt_shared_round"):
        assert max(abs(a) for a in hinges.values()) == pytest.approx(np.pi)

    assert ours["area"] == pytest.approx(mesh.area, rel=1e-12)
    lumped = np.zeros(len(mesh.vertices))
    for k in range(3):
        np.add.at(lumped, mesh.faces[:, k], mesh.area_faces / 3.0)
    np.testing.assert_allclose(ours["vertex_areas"], lumped, rtol=1e-12)
    if case.startswith("shirt_stitched"):
        assert ours["stitches"] > 0


def test_closest_triangle_matches_trimesh():
    out = subprocess.run([TOOL, "closest", "2000", "7"], check=True, capture_output=True, text=True)
    rows = np.array(json.loads(out.stdout))
    points = rows[:, 0:3]
    triangles = rows[:, 3:12].reshape(-1, 3, 3)
    theirs = trimesh.triangles.closest_point(triangles, points)
    np.testing.assert_allclose(rows[:, 12:15], theirs, atol=1e-12)
