"""Our mesh writers' files read back by a second reader (trimesh).

The files are produced by the test-only converter `zorvane_mesh_tool`, built
with the C++ test suites.
"""

import os
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, import_data, skip_reason

trimesh = pytest.importorskip("trimesh")
pybullet_data = import_data("pybullet_data")

DATA = pybullet_data.getDataPath()
TOOL = find_tool("zorvane_mesh", "zorvane_mesh_tool")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("zorvane_mesh_tool"))


def _convert(src, dst, scale=None):
    args = [TOOL, src, str(dst)] + ([str(s) for s in scale] if scale else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1]), out[2] == "1"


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
