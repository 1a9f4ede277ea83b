"""Studio messages held against second opinions.

The test-only tool `studio_cli` builds a cell in a scene hub and prints the
messages a studio would receive through the hub's broadcast. Python's json
reads every one with `object_pairs_hook`, so member order and absent keys
are checked as written, not as a dict would hold them; pinocchio poses the
same real robots, and every link pose of the `state` message must agree
with its body frame placed on the robot's base to 1e-12 m and rad.
"""

from __future__ import annotations

import json
import math
import pathlib
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, import_data, skip_reason

pin = pytest.importorskip("pinocchio")
jsonschema = pytest.importorskip("jsonschema")

CLI = find_tool("_core/hub", "studio_cli")
WIRE_CLI = find_tool("zorvane_scene", "wire_json_cli")
TOL = 1e-12


def _pairs(text: str):
    """Parses one message keeping every object as its list of (key, value)."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def _keys(obj) -> list[str]:
    return [k for k, _ in obj]


def _get(obj, key):
    return dict(obj)[key]


def _run(*args, doc: str | None = None) -> list[str]:
    out = subprocess.run([str(CLI), *args], input=doc, capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def _robots() -> list[pathlib.Path]:
    pybullet_data = import_data("pybullet_data")
    root = pathlib.Path(pybullet_data.getDataPath())
    return [root / "kuka_iiwa" / "model.urdf", root / "xarm" / "xarm6_robot.urdf"]


def _quat_to_matrix(x: float, y: float, z: float, w: float) -> np.ndarray:
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )


ROBOT_DESC_KEYS = ["name", "usd_asset", "base_pose", "links", "joints", "tcp_link", "groups"]
JOINT_KEYS = ["name", "joint_type", "q_index", "limits", "mimic"]
GROUP_KEYS = ["name", "joints", "tip_link", "base_link", "flange_link"]
ROBOT_STATE_KEYS = ["name", "joint_positions", "base_pose", "link_poses", "ik_status"]
POSE_KEYS = ["position", "quaternion"]


@pytest.mark.skipif(CLI is None, reason=skip_reason("studio_cli"))
def test_two_robot_cell_messages_match_pinocchio():
    """scene_init and state of a cell of two real arms: every member in its
    place, and every link pose equal to pinocchio's."""
    paths = _robots()
    rng = np.random.default_rng(20240612)
    bases = [
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0],
        [1.5, -0.5, 0.2, 0.0, 0.0, math.sin(0.6), math.cos(0.6)],
    ]
    cell = {"robots": [], "obstacles": [{"name": "table", "size": [0.8, 0.8, 0.05], "position": [0.7, 0.0, 0.3]}]}
    models = []
    for i, path in enumerate(paths):
        model = pin.buildModelFromUrdf(str(path))
        models.append(model)
        cell["robots"].append({"urdf": str(path), "name": f"r{i}", "base": bases[i], "q": [0.0] * model.nq})
    # Our joint vector is in our DOF order: learn it from a first run.
    init, _ = _run("cell", doc=json.dumps(cell))
    for i, robot in enumerate(_get(_get(_pairs(init), "scene"), "robots")):
        q_index = {_get(j, "name"): _get(j, "q_index") for j in _get(robot, "joints")}
        limits = {_get(j, "name"): _get(j, "limits") for j in _get(robot, "joints")}
        q = [0.0] * sum(v is not None for v in q_index.values())
        for name, k in q_index.items():
            if k is not None:
                lo, hi = limits[name] or (-math.pi, math.pi)
                q[k] = float(rng.uniform(lo, hi))
        cell["robots"][i]["q"] = q

    init, state = _run("cell", doc=json.dumps(cell))
    init, state = _pairs(init), _pairs(state)
    assert _keys(init) == ["type", "scene"] and _get(init, "type") == "scene_init"
    assert _keys(state) == ["type", "robots", "collisions", "min_distance"] and _get(state, "type") == "state"
    descs = _get(_get(init, "scene"), "robots")
    states = _get(state, "robots")
    assert [_get(r, "name") for r in descs] == ["r0", "r1"] == [_get(r, "name") for r in states]

    for i, (desc, robot_state, model) in enumerate(zip(descs, states, models)):
        assert _keys(desc) == ROBOT_DESC_KEYS
        assert _get(desc, "usd_asset") is None and _get(desc, "tcp_link") is not None
        for joint in _get(desc, "joints"):
            assert _keys(joint) == JOINT_KEYS
            if _get(joint, "joint_type") == "fixed":
                assert _get(joint, "q_index") is None and _get(joint, "limits") is None
        for group in _get(desc, "groups"):
            assert _keys(group) == GROUP_KEYS
        for link in _get(desc, "links"):
            assert _keys(link) == ["name", "visuals"]
            for visual in _get(link, "visuals"):
                assert _keys(visual)[:2] == ["origin", "geometry"]
                geometry = _get(visual, "geometry")
                assert _keys(geometry)[0] == "kind"
                if _get(geometry, "kind") == "mesh":
                    assert _get(geometry, "url").startswith("/meshes/")
        assert _keys(robot_state) == ROBOT_STATE_KEYS
        assert _get(robot_state, "ik_status") is None

        # pinocchio at the same joint values, by joint name.
        q_ours = _get(robot_state, "joint_positions")
        q_index = {_get(j, "name"): _get(j, "q_index") for j in _get(desc, "joints")}
        data = model.createData()
        q_pin = pin.neutral(model)
        for jid in range(1, model.njoints):
            jm = model.joints[jid]
            assert jm.nq == 1
            q_pin[jm.idx_q] = q_ours[q_index[model.names[jid]]]
        pin.forwardKinematics(model, data, q_pin)
        pin.updateFramePlacements(model, data)
        b = bases[i]
        R_WB, p_WB = _quat_to_matrix(*b[3:]), np.array(b[:3])
        link_names = [_get(link, "name") for link in _get(desc, "links")]
        link_poses = _get(robot_state, "link_poses")
        assert len(link_poses) == len(link_names)
        for name, pose in zip(link_names, link_poses):
            assert _keys(pose) == POSE_KEYS
            oMf = data.oMf[model.getFrameId(name, pin.FrameType.BODY)]
            p = p_WB + R_WB @ oMf.translation
            R = R_WB @ oMf.rotation
            dp = np.abs(np.array(_get(pose, "position")) - p).max()
            dR = np.abs(_quat_to_matrix(*_get(pose, "quaternion")) - R).max()
            assert dp < TOL and dR < TOL, f"r{i}/{name}: translation off by {dp:.3e}, rotation by {dR:.3e}"

    for pair in _get(state, "collisions"):
        assert _keys(pair) == ["a", "b"]
        for side in (_get(pair, "a"), _get(pair, "b")):
            assert _keys(side) in (["kind", "robot", "name"], ["kind", "name"])
    assert isinstance(_get(state, "min_distance"), float)


# Members after `type` of every declared server kind, in writing order, and
# the members each may leave out.
KINDS = {
    "scene_init": (["scene"], set()),
    "obstacles": (["obstacles"], set()),
    "frames": (["frames"], set()),
    "state": (["robots", "collisions", "min_distance"], set()),
    "sequences": (["sequences", "signals"], set()),
    "scan_result": (["ok", "lidar", "error", "points"], {"error"}),
    "grab": (["name", "held"], set()),
    "usd_document": (["ok", "name", "text", "error", "warnings"], set()),
}
OBSTACLE_KEYS = [
    "name", "geometry", "visual_asset", "pose", "enabled", "visible", "walkable",
    "color", "material", "legend", "attached_to", "physics",
]  # fmt: skip


def _in_order(keys: list[str], declared: list[str]) -> bool:
    return keys == [k for k in declared if k in keys]


@pytest.mark.skipif(CLI is None, reason=skip_reason("studio_cli"))
def test_every_server_kind_writes_its_members_in_order():
    lines = _run("kinds")
    seen = set()
    for line in lines:
        # Compact: Python's own compact writing of the same value.
        assert line == json.dumps(json.loads(line), separators=(",", ":"), ensure_ascii=False)
        message = _pairs(line)
        keys = _keys(message)
        assert keys[0] == "type"
        kind = _get(message, "type")
        declared, may_leave_out = KINDS[kind]
        assert _in_order(keys[1:], declared)
        assert set(declared) - set(keys[1:]) <= may_leave_out, f"{kind}: missing {set(declared) - set(keys[1:])}"
        seen.add(kind)
        if kind == "scan_result":
            assert ("error" in keys) == (_get(message, "ok") is False)
        if kind == "usd_document" and not _get(message, "ok"):
            assert _get(message, "text") is None
        if kind == "state":
            for robot in _get(message, "robots"):
                assert _keys(robot) == ROBOT_STATE_KEYS
                status = _get(robot, "ik_status")
                assert status is None or _keys(status) == ["converged", "pos_error", "rot_error"]
        if kind == "obstacles":
            for obstacle in _get(message, "obstacles"):
                keys = _keys(obstacle)
                assert _in_order(keys, OBSTACLE_KEYS)
                # Always there: the required three, the two flags and the attachment.
                assert {"name", "geometry", "pose", "enabled", "visible", "attached_to"} <= set(keys)
                assert "walkable" not in keys or _get(obstacle, "walkable") is True
                physics = _get(obstacle, "physics") if "physics" in keys else None
                if physics is not None:
                    assert _keys(physics)[-1] == "ccd" and _get(physics, "ccd") is True
    assert seen == set(KINDS)


@pytest.mark.skipif(CLI is None or WIRE_CLI is None, reason=skip_reason("studio_cli"))
def test_written_obstacles_validate_against_their_schema():
    """The obstacle records the studio receives are also the project file's:
    they validate against the record's own JSON Schema, and read back."""
    obstacles = json.loads(_run("kinds")[1])["obstacles"]
    plain = json.loads(_run_wire("write", "ObstacleList", "compact", doc=json.dumps(obstacles)))
    assert plain == obstacles
    schema = json.loads(_run_wire("schema", "ObstacleList"))
    jsonschema.Draft202012Validator(schema).validate(plain)


def _run_wire(*args, doc: str | None = None) -> str:
    out = subprocess.run([str(WIRE_CLI), *args], input=doc, capture_output=True, text=True, check=True)
    return out.stdout
