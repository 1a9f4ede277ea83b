"""The clearance replay of a pick against pinocchio and hpp-fcl.

The test-only tool `clearance_dump` replays a cycle in which pybullet's KUKA
iiwa carries a box on its flange among a box, a ball and a cylinder, and
prints every sample: the joints, the replay's smallest distance, and the
distance of the bare arm alone (its links are mesh hulls, which no second
reader builds the same way). pinocchio places the flange for the same
joints and hpp-fcl measures the carried box against each primitive: at
every sample the replay's distance must be the smaller of that and the bare
arm's, to 1e-6 m, and the replay's result must be the tightest sample.
"""

from __future__ import annotations

import json
import pathlib
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, import_data, skip_reason

pin = pytest.importorskip("pinocchio")
hppfcl = pytest.importorskip("hppfcl")
pybullet_data = import_data("pybullet_data")

TOOL = find_tool("zorvane_scene/analysis", "clearance_dump")
KUKA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
TOL = 1e-6


def _se3(pose: dict) -> pin.SE3:
    x, y, z, w = pose["quat"]
    return pin.SE3(pin.Quaternion(w, x, y, z).toRotationMatrix(), np.array(pose["xyz"]))


def _shape(fixture: dict):
    size = fixture["size"]
    if fixture["kind"] == "box":
        return hppfcl.Box(*size)
    if fixture["kind"] == "sphere":
        return hppfcl.Sphere(size[0])
    return hppfcl.Cylinder(size[0], size[1])


def _distance(a, X_a: pin.SE3, b, X_b: pin.SE3) -> float:
    result = hppfcl.DistanceResult()
    hppfcl.distance(
        hppfcl.CollisionObject(a, hppfcl.Transform3f(X_a.rotation, X_a.translation)),
        hppfcl.CollisionObject(b, hppfcl.Transform3f(X_b.rotation, X_b.translation)),
        hppfcl.DistanceRequest(),
        result,
    )
    return max(result.min_distance, 0.0)


@pytest.mark.skipif(TOOL is None, reason=skip_reason("clearance_dump"))
def test_replayed_clearance_agrees_with_pinocchio_and_hppfcl() -> None:
    ours = json.loads(subprocess.run([str(TOOL), str(KUKA)], capture_output=True, text=True, check=True).stdout)
    model = pin.buildModelFromUrdf(str(KUKA))
    data = model.createData()
    frame = model.getFrameId(ours["link"], pin.FrameType.BODY)
    part = hppfcl.Box(*ours["part"]["size"])
    offset = _se3(ours["part"]["offset"])
    fixtures = [(_shape(f), _se3(f["pose"])) for f in ours["fixtures"]]

    expected = []
    part_closest = 0
    for sample in ours["samples"]:
        q = pin.neutral(model)
        for name, value in zip(ours["dof"], sample["q"]):
            q[model.joints[model.getJointId(name)].idx_q] = value
        pin.framesForwardKinematics(model, data, q)
        X_part = data.oMf[frame] * offset
        carried = min(_distance(part, X_part, shape, X) for shape, X in fixtures)
        want = min(carried, sample["arm"])
        part_closest += carried < sample["arm"]
        assert abs(sample["distance"] - want) < TOL, sample["t"]
        expected.append((want, sample["t"]))

    # The carried box decides most samples, so the comparison has teeth.
    assert part_closest >= len(expected) // 2
    best = min(expected, key=lambda e: e[0])
    assert not ours["clearance"]["touching"]
    assert abs(ours["clearance"]["distance"] - best[0]) < TOL
    # Samples at the same configuration tie within rounding: the reported
    # time is one whose distance is the best.
    at_time = {t: d for d, t in expected}
    assert abs(at_time[ours["clearance"]["t"]] - best[0]) < TOL
