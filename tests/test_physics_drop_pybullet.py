"""Boxes dropped through a physics rollout, beside pybullet.

The test-only tool `physics_drop_dump` drops one box onto the ground plane of
a physics rollout (ticks of 0.01 s, four engine steps each) and prints where
it came to rest, its mass and its resting contact force. pybullet drops the
same box (same size, density 1000 kg/m³, friction 0.5, no restitution, the
same start pose) onto a plane, stepping 0.0025 s. The two must rest at the
same height to 2 mm, with the same mass, and the contact must carry the
box's weight.
"""

from __future__ import annotations

import json
import subprocess

import pytest
from _build_tools import find_tool, skip_reason

p = pytest.importorskip("pybullet")

TOOL = find_tool("zorvane_scene/rollout", "physics_drop_dump")
SECONDS = 2.5

CASES = {
    "flat cube": ((0.2, 0.2, 0.2), (0.0, 0.0, 0.5), (0.0, 0.0, 0.0)),
    "slab on its face": ((0.4, 0.3, 0.05), (0.1, -0.2, 0.3), (0.0, 0.0, 0.7)),
    "tilted bar": ((0.3, 0.1, 0.1), (0.0, 0.0, 0.4), (0.4, 0.0, 0.0)),
}


def _ours(size, xyz, rpy) -> dict:
    args = [str(TOOL), *[repr(float(v)) for v in (*size, *xyz, *rpy)], repr(SECONDS)]
    return json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)


def _pybullet(size, xyz, rpy) -> tuple[list[float], float]:
    cid = p.connect(p.DIRECT)
    try:
        p.setGravity(0, 0, -9.81, physicsClientId=cid)
        p.setTimeStep(0.0025, physicsClientId=cid)
        plane = p.createCollisionShape(p.GEOM_PLANE, physicsClientId=cid)
        p.createMultiBody(0, plane, physicsClientId=cid)
        mass = 1000.0 * size[0] * size[1] * size[2]
        shape = p.createCollisionShape(p.GEOM_BOX, halfExtents=[s / 2 for s in size], physicsClientId=cid)
        body = p.createMultiBody(mass, shape, basePosition=xyz, baseOrientation=p.getQuaternionFromEuler(rpy),
                                 physicsClientId=cid)
        for b in (0, body):
            p.changeDynamics(b, -1, lateralFriction=0.5, restitution=0.0, physicsClientId=cid)
        p.changeDynamics(body, -1, linearDamping=0.0, angularDamping=0.05, physicsClientId=cid)
        for _ in range(round(SECONDS / 0.0025)):
            p.stepSimulation(physicsClientId=cid)
        pos, _ = p.getBasePositionAndOrientation(body, physicsClientId=cid)
        return list(pos), mass
    finally:
        p.disconnect(cid)


@pytest.mark.skipif(TOOL is None, reason=skip_reason("physics_drop_dump"))
@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_box_comes_to_rest_where_pybullet_puts_it(case: str) -> None:
    size, xyz, rpy = CASES[case]
    ours = _ours(size, xyz, rpy)
    peer, mass = _pybullet(size, xyz, rpy)
    assert ours["mass"] == pytest.approx(mass, rel=1e-9)
    assert ours["xyz"][2] == pytest.approx(peer[2], abs=2e-3)
    assert ours["force"] == pytest.approx(mass * 9.81, rel=0.05)
