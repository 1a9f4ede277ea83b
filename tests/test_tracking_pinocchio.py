"""A part-tracking bake against pinocchio on a real arm.

The test-only tool `tracking_bake_dump` bakes pybullet's KUKA iiwa latched
onto a box that moves at 0.1 m/s along x while the program holds the arm
still, and prints the arm's joints at every tick. pinocchio loads the same
file and places the servoed link for those joints: at every tick the link
must stand where it stood at the latch, carried by the box's displacement
(well within 1 mm: the solver's own tolerance is 1e-7 m), and it must have
turned nowhere.
"""

from __future__ import annotations

import json
import pathlib
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, import_data, skip_reason

pin = pytest.importorskip("pinocchio")
pybullet_data = import_data("pybullet_data")

TOOL = find_tool("zorvane_scene/rollout", "tracking_bake_dump")
KUKA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
Q0 = [0.1, 0.7, 0.0, -1.3, 0.0, 0.9, 0.2]


@pytest.mark.skipif(TOOL is None, reason=skip_reason("tracking_bake_dump"))
@pytest.mark.parametrize("link", ["lbr_iiwa_link_7", "lbr_iiwa_link_6"])
def test_tracking_arm_follows_the_part_as_pinocchio_places_it(link: str) -> None:
    out = subprocess.run(
        [str(TOOL), str(KUKA), link, *[repr(v) for v in Q0]], capture_output=True, text=True, check=True
    )
    bake = json.loads(out.stdout)
    model = pin.buildModelFromUrdf(str(KUKA))
    data = model.createData()
    frame = model.getFrameId(link, pin.FrameType.BODY)

    def place(q: list[float]) -> pin.SE3:
        q_pin = pin.neutral(model)
        for name, value in zip(bake["dof"], q):
            q_pin[model.joints[model.getJointId(name)].idx_q] = value
        pin.framesForwardKinematics(model, data, q_pin)
        return data.oMf[frame].copy()

    ticks = bake["ticks"]
    assert len(ticks) == 101
    np.testing.assert_allclose(ticks[0]["q"], Q0, atol=0)
    start = place(ticks[0]["q"])
    part0 = np.array(ticks[0]["part"])
    moved = 0.0
    for tick in ticks[1:]:
        link_pose = place(tick["q"])
        shift = np.array(tick["part"]) - part0
        assert np.linalg.norm(link_pose.translation - (start.translation + shift)) < 1e-6, tick["t"]
        assert np.abs(link_pose.rotation - start.rotation).max() < 2e-6, tick["t"]
        moved = max(moved, float(np.linalg.norm(shift)))
    assert moved == pytest.approx(0.1, abs=1e-9)
