"""A carried object's track against pinocchio on a real arm.

The test-only tool `span_pose_dump` evaluates a timeline track whose span
at t = 1.5 carries an object on a link of pybullet's KUKA iiwa (the track's
closed-form evaluation over our forward kinematics). pinocchio loads the
same file, places the link's body frame for the same joints, and composes
the object's offset: the two poses must agree to 1e-12 m and rad.
"""

from __future__ import annotations

import json
import pathlib
import subprocess

import numpy as np
import pytest
from _build_tools import data_required, find_tool, skip_reason

pin = pytest.importorskip("pinocchio")

TOOL = find_tool("zorvane_scene/rollout", "span_pose_dump")
TOL = 1e-12


def _kuka() -> pathlib.Path | None:
    try:
        import pybullet_data
    except ImportError:
        if data_required():
            raise
        return None
    return pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"


KUKA = _kuka()


def _ours(link: str, offset: pin.SE3, q: list[float]) -> dict:
    quat = pin.Quaternion(offset.rotation)
    args = [*offset.translation, quat.x, quat.y, quat.z, quat.w, *q]
    out = subprocess.run(
        [str(TOOL), str(KUKA), link, *[repr(float(v)) for v in args]], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


@pytest.mark.skipif(TOOL is None, reason=skip_reason("span_pose_dump"))
@pytest.mark.skipif(KUKA is None, reason="pybullet_data is not installed")
@pytest.mark.parametrize("link", ["lbr_iiwa_link_4", "lbr_iiwa_link_7"])
def test_carried_object_rides_the_link_as_pinocchio_places_it(link: str) -> None:
    model = pin.buildModelFromUrdf(str(KUKA))
    data = model.createData()
    frame = model.getFrameId(link, pin.FrameType.BODY)
    offset = pin.SE3(pin.exp3(np.array([0.3, -0.5, 0.9])), np.array([0.02, -0.01, 0.13]))
    dof = _ours(link, offset, [])["dof"]
    rng = np.random.default_rng(11)
    for _ in range(4):
        q = rng.uniform(-2.0, 2.0, len(dof))
        ours = _ours(link, offset, list(q))
        q_pin = pin.neutral(model)
        for name, value in zip(dof, q):
            q_pin[model.joints[model.getJointId(name)].idx_q] = value
        pin.framesForwardKinematics(model, data, q_pin)
        want = data.oMf[frame] * offset
        got_rotation = pin.Quaternion(*[ours["quat"][i] for i in (3, 0, 1, 2)]).toRotationMatrix()
        assert np.abs(np.array(ours["xyz"]) - want.translation).max() < TOL
        assert np.abs(got_rotation - want.rotation).max() < TOL
