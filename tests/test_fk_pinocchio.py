"""Forward kinematics against pinocchio on real robots.

The test-only tool `fk_dump` (built with the C++ test suites) prints every
link pose of a URDF robot for a joint vector in our DOF order (breadth-first
actuated joints). pinocchio loads the same file; its joints are filled from
our vector by name (continuous joints as cos/sin pairs, mimic followers from
their driver, since pinocchio loads them as free joints), and each link's
body frame is compared with our pose: translation and rotation must agree to
1e-12 m and rad.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, data_required, find_tool, skip_reason

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOL = 1e-12

pin = pytest.importorskip("pinocchio")


TOOL = find_tool("zorvane_kin", "fk_dump")


def _robot_paths() -> list[pathlib.Path]:
    out = []
    try:
        import pybullet_data

        pb = pathlib.Path(pybullet_data.getDataPath())
        out += [pb / p for p in ("kuka_iiwa/model.urdf", "franka_panda/panda.urdf", "xarm/xarm6_robot.urdf", "r2d2.urdf")]
    except ImportError:
        if data_required():
            raise
    if EXAMPLE_ROBOTS.is_dir():
        out += [
            EXAMPLE_ROBOTS / p
            for p in (
                "panda_description/urdf/panda.urdf",
                "ur_description/urdf/ur5_robot.urdf",
                "xarm_description/urdf/xarm7.urdf",
                "baxter_description/urdf/baxter.urdf",
                "talos_data/robots/talos_full_v2.urdf",
                "pr2_description/urdf/pr2.urdf",
                "tiago_description/robots/tiago.urdf",
            )
        ]
    elif data_required():
        raise RuntimeError(f"example-robot-data is not installed (no {EXAMPLE_ROBOTS})")
    return [p for p in out if p.is_file()]


ROBOTS = _robot_paths()


def _ours(path: pathlib.Path, q: list[float]) -> dict:
    out = subprocess.run([str(TOOL), str(path), *[repr(float(v)) for v in q]], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def _mimics(path: pathlib.Path) -> dict[str, tuple[str, float, float]]:
    """Mimic relations as the file writes them: follower -> (driver, multiplier, offset)."""
    out = {}
    for j in ET.parse(path).getroot().findall("joint"):
        m = j.find("mimic")
        if m is not None:
            out[j.get("name")] = (m.get("joint"), float(m.get("multiplier", 1)), float(m.get("offset", 0)))
    return out


def _quat_to_matrix(x: float, y: float, z: float, w: float) -> np.ndarray:
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )


@pytest.mark.skipif(TOOL is None, reason=skip_reason("fk_dump"))
@pytest.mark.skipif(not ROBOTS, reason="no robot data (pybullet_data, example-robot-data) installed")
@pytest.mark.parametrize("path", ROBOTS, ids=lambda p: p.name)
def test_link_poses_match_pinocchio(path: pathlib.Path) -> None:
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    mimics = _mimics(path)
    dof_names = _ours(path, [])["dof"]
    rng = np.random.default_rng(20240611)
    for trial in range(8):
        q_ours = rng.uniform(-np.pi, np.pi, len(dof_names)) if trial else np.zeros(len(dof_names))
        value = dict(zip(dof_names, q_ours))
        for follower, (driver, mult, off) in mimics.items():
            value[follower] = mult * value[driver] + off
        ours = _ours(path, list(q_ours))

        q_pin = pin.neutral(model)
        for jid in range(1, model.njoints):
            name = model.names[jid]
            jm = model.joints[jid]
            v = value[name]
            if jm.nq == 2:  # continuous joints take (cos, sin)
                q_pin[jm.idx_q : jm.idx_q + 2] = [np.cos(v), np.sin(v)]
            else:
                assert jm.nq == 1, f"unexpected joint {name} with nq {jm.nq}"
                q_pin[jm.idx_q] = v
        pin.forwardKinematics(model, data, q_pin)
        pin.updateFramePlacements(model, data)

        compared = 0
        for link in ours["links"]:
            if not model.existFrame(link["name"], pin.FrameType.BODY):
                continue
            oMf = data.oMf[model.getFrameId(link["name"], pin.FrameType.BODY)]
            dp = np.abs(np.array(link["xyz"]) - oMf.translation).max()
            dR = np.abs(_quat_to_matrix(*link["quat"]) - oMf.rotation).max()
            assert dp < TOL and dR < TOL, f"{link['name']}: translation off by {dp:.3e}, rotation by {dR:.3e}"
            compared += 1
        assert compared == len(ours["links"]), "every link has a body frame in pinocchio"
