"""Planted legs of real walkers, checked by pinocchio.

The test-only tool `planted_legs_dump` resolves a walker's gait, plants its
stance feet, moves the body over them and solves the legs; it prints the
joint vector, the body pose and each foot's target. pinocchio loads the same
description, takes the joint vector by name (continuous joints as cos/sin
pairs), and places each foot frame under the body pose: every foot must
stand at its target within the solver's acceptance, 1e-4 m (and 1e-3 rad for
sole feet held in full pose).
"""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, data_required, find_tool, skip_reason
from _pin_tools import configuration

pin = pytest.importorskip("pinocchio")

TOOL = find_tool("zorvane_scene/gait", "planted_legs_dump")


def _quat_matrix(x: float, y: float, z: float, w: float) -> np.ndarray:
    return pin.Quaternion(w, x, y, z).toRotationMatrix()


def _walkers() -> list[str]:
    out = []
    try:
        import pybullet_data  # noqa: F401

        out += ["a1", "laikago"]
    except ImportError:
        if data_required():
            raise
    if EXAMPLE_ROBOTS.is_dir():
        out += ["talos"]
    elif data_required():
        raise RuntimeError(f"example-robot-data is not installed (no {EXAMPLE_ROBOTS})")
    return out


@pytest.mark.skipif(TOOL is None, reason=skip_reason("planted_legs_dump"))
@pytest.mark.parametrize("walker", _walkers())
def test_feet_stand_on_their_targets(walker: str) -> None:
    out = json.loads(subprocess.run([TOOL, walker], capture_output=True, text=True, check=True).stdout)
    model = pin.buildModelFromUrdf(out["urdf"])
    data = model.createData()
    # Mimic followers (TALOS's grippers) carry no DOF of ours; they are off
    # every leg's chain and stay at zero.
    q = configuration(pin, model, dict(zip(out["dof"], out["q"])))
    pin.framesForwardKinematics(model, data, q)
    body = pin.SE3(_quat_matrix(*out["body"]["quat"]), np.array(out["body"]["xyz"]))
    for foot in out["feet"]:
        placed = body * data.oMf[model.getFrameId(foot["link"])]
        target = foot["target"]
        assert np.linalg.norm(placed.translation - np.array(target["xyz"])) < 1e-4, foot["link"]
        if foot["whole_pose"]:
            turn = pin.log3(placed.rotation.T @ _quat_matrix(*target["quat"]))
            assert np.linalg.norm(turn) < 1e-3, foot["link"]
