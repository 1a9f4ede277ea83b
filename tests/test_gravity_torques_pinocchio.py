"""Holding torques against gravity, beside pinocchio's generalized gravity.

The test-only tool `gravity_torques_dump` computes the torque each actuated
joint needs to hold a URDF robot still, from the link masses and centres of
mass its inertials state (the masses a dynamic robot's lowering records for
links that state them). pinocchio loads the same file and computes
`computeGeneralizedGravity` at the same joints; the two must agree to 1e-9
N·m on pybullet's KUKA iiwa and Franka Panda (a hand on fixed joints, a
mimic finger: pinocchio keeps the follower as a joint of its own, set here
from its driver) and example-robot-data's UR5 at several configurations.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, data_required, find_tool, skip_reason

pin = pytest.importorskip("pinocchio")

TOOL = find_tool("zorvane_scene/rollout/lowering", "gravity_torques_dump")
TOL = 1e-9


def _robots() -> list[pathlib.Path]:
    out = []
    try:
        import pybullet_data
    except ImportError:
        if data_required():
            raise
    else:
        data = pathlib.Path(pybullet_data.getDataPath())
        out += [data / "kuka_iiwa" / "model.urdf", data / "franka_panda" / "panda.urdf"]
    ur5 = EXAMPLE_ROBOTS / "ur_description" / "urdf" / "ur5_robot.urdf"
    if ur5.is_file() or data_required():
        out.append(ur5)
    return out


def _mimics(urdf: pathlib.Path) -> list[tuple[str, str, float, float]]:
    """(follower, driver, multiplier, offset) of each mimic joint."""
    out = []
    for joint in ET.parse(urdf).getroot().iter("joint"):
        if (m := joint.find("mimic")) is not None:
            out.append((joint.get("name"), m.get("joint"), float(m.get("multiplier", 1)), float(m.get("offset", 0))))
    return out


def _ours(urdf: pathlib.Path, q: list[float]) -> dict:
    out = subprocess.run(
        [str(TOOL), str(urdf), *[repr(float(v)) for v in q]], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


@pytest.mark.skipif(TOOL is None, reason=skip_reason("gravity_torques_dump"))
@pytest.mark.parametrize("urdf", _robots(), ids=lambda p: p.parent.parent.name if p.parent.name == "urdf" else p.parent.name)
def test_holding_torques_match_pinocchio_generalized_gravity(urdf: pathlib.Path) -> None:
    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()
    dof = _ours(urdf, [])["dof"]
    rng = np.random.default_rng(5)
    for _ in range(5):
        q = rng.uniform(-2.0, 2.0, len(dof))
        ours = _ours(urdf, list(q))
        q_pin = pin.neutral(model)
        for name, value in zip(dof, q):
            q_pin[model.joints[model.getJointId(name)].idx_q] = value
        for follower, driver, multiplier, offset in _mimics(urdf):
            q_pin[model.joints[model.getJointId(follower)].idx_q] = multiplier * q[dof.index(driver)] + offset
        want = pin.computeGeneralizedGravity(model, data, q_pin)
        got = np.array(ours["tau"])
        want_ours = np.array([want[model.joints[model.getJointId(name)].idx_v] for name in dof])
        assert np.abs(got - want_ours).max() < TOL, (q, got, want_ours)
        assert np.abs(want_ours).max() > 1.0  # the arm is loaded
