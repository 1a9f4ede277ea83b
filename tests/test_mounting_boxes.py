"""The clearance review's box contact against second opinions: 10,000 random
oriented box pairs in millimetres, exact face, edge and vertex contacts
among them. The depth agrees with a numpy separating-axis reference to
1e-9 times the boxes' scale, and with it the review's -1e-7 mm verdict;
away from contact the touching verdict agrees with pybullet's
getClosestPoints."""

import numpy as np
import pybullet as pb
import pytest

import zorvane._core as core

penetration = core._catalog.mounting_box_penetration


def rotation(rng):
    q = rng.normal(size=4)
    x, y, z, w = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def sat_depth(ca, ra, ha, cb, rb, hb):
    """Smallest projection overlap over the 15 axes; negative when apart."""
    axes = [ra[:, i] for i in range(3)] + [rb[:, i] for i in range(3)]
    for i in range(3):
        for j in range(3):
            c = np.cross(ra[:, i], rb[:, j])
            n = np.linalg.norm(c)
            if n > 1e-12:
                axes.append(c / n)
    d = cb - ca
    return min(np.abs(ra.T @ l) @ ha + np.abs(rb.T @ l) @ hb - abs(d @ l) for l in axes)


def ours(ca, ra, ha, cb, rb, hb):
    return penetration(list(ca), list(ra.flatten()), list(ha), list(cb), list(rb.flatten()), list(hb))


def quaternion_xyzw(r):
    w = np.sqrt(max(0.0, 1 + np.trace(r))) / 2
    if w > 1e-6:
        return [(r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w), w]
    i = int(np.argmax(np.diag(r)))
    j, k = (i + 1) % 3, (i + 2) % 3
    s = np.sqrt(1 + r[i, i] - r[j, j] - r[k, k]) * 2
    q = [0.0] * 4
    q[i] = s / 4
    q[j] = (r[j, i] + r[i, j]) / s
    q[k] = (r[k, i] + r[i, k]) / s
    q[3] = (r[k, j] - r[j, k]) / s
    return q


def random_pairs(rng, n):
    for _ in range(n):
        ha, hb = rng.uniform(1, 50, 3), rng.uniform(1, 50, 3)
        ca = rng.uniform(-20, 20, 3)
        cb = ca + rng.uniform(-1, 1, 3) * (np.linalg.norm(ha) + np.linalg.norm(hb)) * 0.8
        yield ca, rotation(rng), ha, cb, rotation(rng), hb


def contact_pairs(rng, n):
    """Boxes placed to touch exactly: face on face, an edge on a face, a vertex on a face."""
    for k in range(n):
        ra, ha, hb = rotation(rng), rng.uniform(1, 50, 3), rng.uniform(1, 50, 3)
        ca = rng.uniform(-20, 20, 3)
        kind = k % 3
        if kind == 0:  # faces, shifted sideways within the face
            rb = ra
            side = rng.uniform(-0.5, 0.5, 2) * np.minimum(ha[1:], hb[1:])
            cb = ca + ra @ np.array([ha[0] + hb[0], side[0], side[1]])
        elif kind == 1:  # an edge along z on a's +x face
            hb[1] = hb[0]
            turn = np.array([[np.sqrt(0.5), -np.sqrt(0.5), 0], [np.sqrt(0.5), np.sqrt(0.5), 0], [0, 0, 1]])
            rb = ra @ turn
            cb = ca + ra @ np.array([ha[0] + hb[0] * np.sqrt(2), 0, 0])
        else:  # the corner (hx, hy, hz) turned to point along -x
            u = hb / np.linalg.norm(hb)
            v = np.array([-1.0, 0, 0])
            axis = np.cross(u, v)
            s, c = np.linalg.norm(axis), u @ v
            kx = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]]) / s
            turn = np.eye(3) + s * kx + (1 - c) * kx @ kx
            rb = ra @ turn
            cb = ca + ra @ np.array([ha[0] + np.linalg.norm(hb), 0, 0])
        yield ca, ra, ha, cb, rb, hb


def test_depth_and_verdict_agree_with_numpy_reference():
    rng = np.random.default_rng(7)
    overlaps = apart = 0
    for pair in random_pairs(rng, 9_000):
        scale = max(pair[2].max(), pair[5].max())
        ref = sat_depth(*pair)
        got = ours(*pair)
        if got is None:
            assert ref < 1e-9 * scale
            apart += 1
        else:
            assert got == pytest.approx(ref, abs=1e-9 * scale)
            assert (got > 1e-7) == (ref > 1e-7) or abs(ref - 1e-7) < 1e-9 * scale
            overlaps += 1
    assert overlaps > 1000 and apart > 1000
    for pair in contact_pairs(rng, 1_000):
        scale = max(pair[2].max(), pair[5].max())
        got = ours(*pair)
        # Touching within rounding: never an overlap verdict.
        assert got is None or got <= 1e-9 * scale
        assert abs(sat_depth(*pair)) <= 1e-9 * scale


def test_touching_verdict_agrees_with_pybullet_away_from_contact():
    client = pb.connect(pb.DIRECT)
    try:
        rng = np.random.default_rng(11)
        compared = 0
        for ca, ra, ha, cb, rb, hb in random_pairs(rng, 2_000):
            ref = sat_depth(ca, ra, ha, cb, rb, hb)
            scale = max(ha.max(), hb.max())
            if abs(ref) < 1e-3 * scale:
                continue  # the separating-axis gap only bounds the distance of separated boxes from below
            bodies = []
            for c, r, h in ((ca, ra, ha), (cb, rb, hb)):
                shape = pb.createCollisionShape(pb.GEOM_BOX, halfExtents=list(h), physicsClientId=client)
                bodies.append(pb.createMultiBody(0, shape, basePosition=list(c),
                                                 baseOrientation=quaternion_xyzw(r), physicsClientId=client))
            touching = len(pb.getClosestPoints(bodies[0], bodies[1], 0.0, physicsClientId=client)) > 0
            for b in bodies:
                pb.removeBody(b, physicsClientId=client)
            assert touching == (ours(ca, ra, ha, cb, rb, hb) is not None) == (ref > 0)
            compared += 1
        assert compared > 1500
    finally:
        pb.disconnect(client)
