"""Camera pictures of the software renderer held against two references: a
NumPy ray cast through every pixel centre of a known scene (unit boxes, an
upright cylinder and a sphere at measured distances, 640 x 480, fov 60),
and pybullet's TinyRenderer at the same intrinsics, its depth buffer
linearised to metres and its segmentation mapped to our ids.

Python cannot open a live rollout yet, so the pictures come from a test
tool that renders the scene through the same renderer a live rollout uses."""

from __future__ import annotations

import math
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason

import zorvane as zv

RENDER_DUMP = find_tool("zorvane_scene/raster", "render_dump")
W, H, FOV = 640, 480, 60.0
EYE, TARGET = np.array([0.0, 0.0, 1.0]), np.array([5.0, 0.0, 1.0])
NEAR, FAR = 0.05, 30.0

# (kind, numbers) in obstacle order: ids 1, 2, ...
SCENE = [
    ("box", [1, 1, 1, 4, -1.2, 1, 0]),
    ("box", [1, 1, 1, 6.5, 1.6, 1.2, 30]),
    ("cylinder", [0.4, 2, 5, 0.3, 1]),
    ("sphere", [0.6, 3, 1.1, 0.8]),
    ("box", [20, 20, 0.2, 5, 0, -0.1, 0]),  # the floor
]


def _render(rgb=False):
    text = "\n".join(f"{k} " + " ".join(map(str, v)) for k, v in SCENE)
    text += f"\ncamera {W} {H} {FOV} {' '.join(map(str, EYE))} {' '.join(map(str, TARGET))}\n"
    out = subprocess.run([str(RENDER_DUMP)] + (["rgb"] if rgb else []), input=text.encode(), capture_output=True,
                         check=True).stdout
    depth = np.frombuffer(out[:4 * W * H], dtype="<f4").reshape(H, W)
    ids = np.frombuffer(out[4 * W * H:8 * W * H], dtype="<i4").reshape(H, W)
    colour = np.frombuffer(out[8 * W * H:], dtype=np.uint8).reshape(H, W, 3) if rgb else None
    return depth, ids, colour


def _camera_basis():
    z = (EYE - TARGET) / np.linalg.norm(EYE - TARGET)
    x = np.cross([0, 0, 1], z)
    x /= np.linalg.norm(x)
    return x, np.cross(z, x), z


def _rays():
    """World direction of each pixel centre, scaled so that its component
    along the optical axis is 1 (a hit at parameter t is at depth t)."""
    f = (W / 2) / math.tan(math.radians(FOV) / 2)
    c, r = np.meshgrid(np.arange(W) + 0.5, np.arange(H) + 0.5)
    x, y, z = _camera_basis()
    return ((c - W / 2) / f)[..., None] * x + ((H / 2 - r) / f)[..., None] * y - z


def _rot_z(deg):
    a = math.radians(deg)
    return np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])


def _triangles(kind, v):
    """The shape's triangles as the renderer tessellates them, in the world."""
    if kind == "box":
        hx, hy, hz = v[0] / 2, v[1] / 2, v[2] / 2
        corners = np.array([[sx * hx, sy * hy, sz * hz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)])
        idx = lambda sx, sy, sz: (sx > 0) * 4 + (sy > 0) * 2 + (sz > 0)  # noqa: E731
        faces = []
        for axis in range(3):
            for s in (-1, 1):
                quad = []
                for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                    p = [0, 0, 0]
                    p[axis] = s
                    p[(axis + 1) % 3], p[(axis + 2) % 3] = a, b
                    quad.append(idx(*p))
                faces += [[quad[0], quad[1], quad[2]], [quad[0], quad[2], quad[3]]]
        tris = corners[np.array(faces)]
        return tris @ _rot_z(v[6]).T + np.array(v[3:6])
    if kind == "cylinder":
        r, h = v[0], v[1] / 2
        q = lambda a, z: [r * math.cos(a), r * math.sin(a), z]  # noqa: E731
        tris = []
        for k in range(24):
            a0, a1 = 2 * math.pi * k / 24, 2 * math.pi * (k + 1) / 24
            tris += [[q(a0, -h), q(a1, -h), q(a1, h)], [q(a0, -h), q(a1, h), q(a0, h)],
                     [[0, 0, h], q(a0, h), q(a1, h)], [[0, 0, -h], q(a1, -h), q(a0, -h)]]
        return np.array(tris) + np.array(v[2:5])
    r = v[0]
    p = lambda i, j: [r * math.sin(math.pi * i / 12) * math.cos(2 * math.pi * j / 24),  # noqa: E731
                      r * math.sin(math.pi * i / 12) * math.sin(2 * math.pi * j / 24), r * math.cos(math.pi * i / 12)]
    tris = []
    for i in range(12):
        for j in range(24):
            if i != 0:
                tris.append([p(i, j), p(i + 1, j), p(i, j + 1)])
            if i != 11:
                tris.append([p(i + 1, j), p(i + 1, j + 1), p(i, j + 1)])
    return np.array(tris) + np.array(v[1:4])


def _ray_cast():
    """Nearest hit of every pixel ray over every triangle (Möller–Trumbore),
    the earlier body winning an exact tie; depth 0 and id 0 for none."""
    d = _rays().reshape(-1, 3)
    best = np.full(len(d), np.inf)
    ids = np.zeros(len(d), dtype=np.int32)
    for body, (kind, v) in enumerate(SCENE, start=1):
        tris = _triangles(kind, v)
        # Only the rays that pass the body's bounding sphere meet its triangles.
        centre = tris.reshape(-1, 3).mean(axis=0)
        radius = np.linalg.norm(tris.reshape(-1, 3) - centre, axis=1).max() * (1 + 1e-9)
        s0 = centre - EYE
        along = (d @ s0) / np.einsum("ij,ij->i", d, d)
        miss = np.linalg.norm(d * along[:, None] - s0, axis=1) > radius
        rays = np.flatnonzero(~miss)
        dr = d[rays]
        for a, b, c in tris:
            e1, e2 = b - a, c - a
            p = np.cross(dr, e2)
            det = p @ e1
            ok = np.abs(det) > 1e-15
            inv = np.where(ok, 1.0 / np.where(ok, det, 1.0), 0.0)
            s = EYE - a
            u = (p @ s) * inv
            q = np.cross(s, e1)
            w = (dr @ q) * inv
            t = (q @ e2) * inv
            hit = ok & (u >= 0) & (w >= 0) & (u + w <= 1) & (t > NEAR) & (t <= FAR) & (t < best[rays])
            best[rays] = np.where(hit, t, best[rays])
            ids[rays] = np.where(hit, body, ids[rays])
    depth = np.where(np.isfinite(best), best, 0.0)
    return depth.reshape(H, W), ids.reshape(H, W)


def _interior(ids):
    """Pixels whose 3 x 3 neighbourhood shows one body: away from silhouettes."""
    same = np.ones_like(ids, dtype=bool)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            same &= ids == np.roll(np.roll(ids, dr, 0), dc, 1)
    same[[0, -1], :] = False
    same[:, [0, -1]] = False
    return same


@pytest.mark.skipif(RENDER_DUMP is None, reason=skip_reason("render_dump"))
def test_depth_and_ids_match_a_ray_cast_through_pixel_centres():
    depth, ids, _ = _render()
    assert depth.dtype == np.float32 and ids.dtype == np.int32 and depth.shape == (H, W)
    ref_depth, ref_ids = _ray_cast()
    inside = _interior(ref_ids) & _interior(ids)
    assert inside.sum() > 0.9 * W * H
    assert np.array_equal(ids[inside], ref_ids[inside])
    assert set(np.unique(ids)) == {0, 1, 2, 3, 4, 5}
    assert np.abs(depth[inside] - ref_depth[inside]).max() < 1e-5
    # Everywhere the two agree on what a pixel shows but the rare pixel
    # centre that falls on a silhouette.
    assert (ids != ref_ids).mean() < 1e-3
    # The first box's near face, x = 3.5, seen straight along the axis.
    r, c = np.argwhere(ref_ids == 1)[0]
    assert ids[r, c] == 1
    # The segmentation names: obstacles in scene order.
    scene = zv.Scene()
    for k, (kind, _) in enumerate(SCENE):
        scene.add_box(f"{kind}{k}", [1, 1, 1], [0, 0, 0])
    assert [i for _, i in scene._segmentation_ids()] == [1, 2, 3, 4, 5]


@pytest.mark.skipif(RENDER_DUMP is None, reason=skip_reason("render_dump"))
def test_pictures_agree_with_pybullet_tiny_renderer():
    pybullet = pytest.importorskip("pybullet")
    depth, ids, colour = _render(rgb=True)
    assert colour.shape == (H, W, 3) and colour[ids == 0].max() == 0
    client = pybullet.connect(pybullet.DIRECT)
    try:
        bodies = []
        for kind, v in SCENE:
            if kind == "box":
                shape = pybullet.createVisualShape(pybullet.GEOM_BOX, halfExtents=[v[0] / 2, v[1] / 2, v[2] / 2],
                                                   physicsClientId=client)
                pos, orn = v[3:6], pybullet.getQuaternionFromEuler([0, 0, math.radians(v[6])])
            elif kind == "cylinder":
                shape = pybullet.createVisualShape(pybullet.GEOM_CYLINDER, radius=v[0], length=v[1],
                                                   physicsClientId=client)
                pos, orn = v[2:5], [0, 0, 0, 1]
            else:
                shape = pybullet.createVisualShape(pybullet.GEOM_SPHERE, radius=v[0], physicsClientId=client)
                pos, orn = v[1:4], [0, 0, 0, 1]
            bodies.append(pybullet.createMultiBody(0, baseVisualShapeIndex=shape, basePosition=pos,
                                                   baseOrientation=orn, physicsClientId=client))
        vfov = 2 * math.degrees(math.atan(math.tan(math.radians(FOV) / 2) * H / W))
        view = pybullet.computeViewMatrix(EYE.tolist(), TARGET.tolist(), [0, 0, 1])
        proj = pybullet.computeProjectionMatrixFOV(vfov, W / H, NEAR, FAR)
        _, _, _, buffer, seg = pybullet.getCameraImage(W, H, view, proj, renderer=pybullet.ER_TINY_RENDERER,
                                                       physicsClientId=client)
    finally:
        pybullet.disconnect(client)
    buffer = np.reshape(buffer, (H, W))
    seg = np.reshape(seg, (H, W))
    theirs = FAR * NEAR / (FAR - (FAR - NEAR) * buffer)
    theirs_ids = np.zeros_like(ids)
    for k, body in enumerate(bodies, start=1):
        theirs_ids[seg == body] = k
    inside = _interior(ids) & _interior(theirs_ids)
    assert inside.mean() > 0.85
    # What each pixel shows agrees away from the silhouettes; the depths of
    # the flat faces to their renderer's precision, the curved ones to the
    # difference of the two tessellations.
    assert (ids[inside] == theirs_ids[inside]).mean() > 0.995
    both = inside & (ids == theirs_ids)
    # TinyRenderer interpolates depth linearly across the screen and draws a
    # coarser sphere, so faces it sees at a slant (the floor, the turned box)
    # and the curved bodies agree to centimetres; faces seen head-on agree
    # to its float precision.
    err = np.abs(depth - theirs)
    head_on = both & (ids == 1)
    assert np.median(err[head_on]) < 1e-4
    for body, tol in ((2, 5e-3), (3, 1e-2), (4, 5e-2), (5, 2e-2)):
        assert np.median(err[both & (ids == body)]) < tol, body
