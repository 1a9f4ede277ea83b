"""A real quadruped walking up stairs, its planted feet checked by pinocchio.

The test-only tool `walk_dump` mounts pybullet's Laikago on a vehicle as
its legs, lays walkable stairs of three 5 cm risers across the route,
dispatches the route and runs the gait tick by tick; every fifth tick it
prints the joint vector, the body pose and the foothold of every leg the
plan holds planted. pinocchio loads the same description, takes the joint
vector by name and places each foot frame under the body pose: every
planted foot must stand on its foothold within 1e-4 m, and the walk must
end with every foot on the top tread.
"""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest
from _build_tools import data_required, find_tool, skip_reason
from _pin_tools import configuration

pin = pytest.importorskip("pinocchio")

TOOL = find_tool("zorvane_scene/rollout", "walk_dump")


def _have_pybullet_data() -> bool:
    try:
        import pybullet_data  # noqa: F401
    except ImportError:
        if data_required():
            raise
        return False
    return True


@pytest.mark.skipif(TOOL is None, reason=skip_reason("walk_dump"))
@pytest.mark.skipif(not _have_pybullet_data(), reason="pybullet_data is not installed")
def test_planted_feet_stay_on_their_footholds() -> None:
    out = json.loads(subprocess.run([TOOL], capture_output=True, text=True, check=True).stdout)
    model = pin.buildModelFromUrdf(out["urdf"])
    data = model.createData()
    checked = 0
    for sample in out["samples"]:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(out["dof"], sample["q"]))))
        x, y, z, w = sample["body"]["quat"]
        body = pin.SE3(pin.Quaternion(w, x, y, z).toRotationMatrix(), np.array(sample["body"]["xyz"]))
        for foot in sample["planted"]:
            placed = body * data.oMf[model.getFrameId(foot["link"])]
            assert np.linalg.norm(placed.translation - np.array(foot["xyz"])) < 1e-4, (sample["t"], foot["link"])
            checked += 1
    assert checked > 100
    last = out["samples"][-1]
    assert len(last["planted"]) == 4
    assert all(abs(foot["xyz"][2] - 0.17) < 1e-9 for foot in last["planted"])
