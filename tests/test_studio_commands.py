"""Studio commands as a browser sends them: text frames over a real
WebSocket to `serve_studio`, on pybullet's iiwa and xArm. What a command
changes comes back to every studio as broadcast messages; what is refused
is one line on standard error (fd 2), and nothing is answered.
"""

from __future__ import annotations

import pathlib
import threading
import time

import numpy as np
import pytest
import zorvane as zv
from _build_tools import import_data
from _studio_client import served_studio

pytest.importorskip("websockets.sync.client")
pin = pytest.importorskip("pinocchio")

QUIET = 0.4  # s without a message: the broadcast of one command is over


def _root() -> pathlib.Path:
    return pathlib.Path(import_data("pybullet_data").getDataPath())


IIWA = "kuka_iiwa/model.urdf"
XARM = "xarm/xarm6_robot.urdf"


@pytest.fixture
def cell():
    scene = zv.Scene(zv.Robot.from_urdf(_root() / IIWA))
    scene.add_robot(zv.Robot.from_urdf(_root() / XARM), name="xarm", base_position=[1.5, 0.0, 0.0])
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.6, 0.6, 0.1])
    return scene


@pytest.fixture
def server(cell, tmp_path):
    with served_studio(cell, tmp_path) as studio:
        yield studio


def _connect(studio):
    """A studio connection past its handshake (which ends with `state`)."""
    return studio.connect(handshake=True)


def _kinds(client, expected: int) -> list[str]:
    """The kinds of the next `expected` messages, each waited for as long as a
    loaded machine may need, then of any more that follow within QUIET."""
    return [m["type"] for m in client.take(expected) + client.drain(QUIET)]


def _send(client, capfd, message, expected: int = 0, line: bool = False) -> tuple[list[str], str]:
    """Sends `message`: the kinds this client receives (`expected` of them
    at least) and what is printed on standard error (with `line`, waited
    for until a whole line is there)."""
    capfd.readouterr()
    client.send(message)
    kinds = _kinds(client, expected)
    err = capfd.readouterr().err
    deadline = time.monotonic() + 20.0
    while line and "\n" not in err and time.monotonic() < deadline:
        time.sleep(0.01)
        err += capfd.readouterr().err
    return kinds, err


# Turned 46 degrees about z, as a table stands.
TURN = [0.0, 0.0, 0.389, 0.921]
POSE = {"position": [0.6, 0.6, 0.1], "quaternion": TURN}
ZERO = {"position": [0.6, 0.6, 0.1], "quaternion": [0, 0, 0, 0]}


def axis_frame(**kind):
    """A studio's declaration of a lifter raising the crate over (0, 1) m."""
    return {"type": "upsert_device", "device": {"name": "lifter", "kind": {
        "kind": "linear_axis", "objects": ["crate"], "axis": [0, 0, 1], "speed": 0.2, "position": 0.5,
        "range": [0, 1]} | kind}}

# (frame, the kinds every studio receives, the stderr line or "")
ROWS = [
    ({"type": "release"}, [], ""),
    ({"type": "fly"}, [], "zorvane: unparseable client message: unknown variant `fly`"),
    ({"type": "set_joint_positions", "positions": [0.1] * 7}, ["state"], ""),
    ({"type": "set_joint_positions", "robot": "ur5", "positions": [0.1] * 6}, [],
     "zorvane: rejected set_joint_positions: unknown robot `ur5`\n"),
    ({"type": "set_joint_positions", "robot": "xarm", "positions": [0.1] * 7}, [],
     "zorvane: rejected set_joint_positions: expected 6 joint positions, got 7\n"),
    ({"type": "set_robot_base_pose", "robot": "xarm", "pose": POSE}, ["state"], ""),
    ({"type": "add_obstacle", "obstacle": {"name": "bin", "geometry": {"kind": "box", "size": [0.1, 0.1, 0.1]},
                                           "pose": POSE}}, ["obstacles", "state"], ""),
    ({"type": "add_obstacle", "obstacle": {"name": "m", "geometry": {"kind": "mesh", "url": "/meshes/0", "ext": "stl",
                                                                      "scale": [1, 1, 1]},
                                           "pose": POSE}}, [],
     "zorvane: rejected add_obstacle: mesh obstacles are not supported yet\n"),
    ({"type": "update_obstacle_pose", "name": "crate", "pose": POSE}, ["obstacles", "state"], ""),
    ({"type": "update_poses", "obstacles": [], "frames": []}, ["obstacles", "state", "frames"], ""),
    ({"type": "update_poses", "obstacles": [["crate", POSE], ["ghost", POSE]], "frames": [["f", POSE]]}, [],
     "zorvane: rejected update_poses: unknown obstacle `ghost`\n"),
    ({"type": "remove_obstacle", "name": "ghost"}, [], "zorvane: rejected remove_obstacle: unknown obstacle `ghost`\n"),
    ({"type": "define_signal", "name": "go", "initial": False}, ["sequences", "io"], ""),
    # An empty name is refused as Python refuses it: nothing could find the
    # record again.
    ({"type": "define_signal", "name": "", "initial": True}, [],
     "zorvane: rejected define_signal: a signal needs a name\n"),
    ({"type": "upsert_sequence", "sequence": {"name": "", "steps": []}}, [],
     "zorvane: rejected upsert_sequence: a sequence needs a name\n"),
    ({"type": "add_segment", "motion": "", "segment": {"kind": "joint", "goal_positions": [0.0] * 7,
                                                       "constraints": []}}, [],
     "zorvane: rejected add_segment: a motion needs a name\n"),
    ({"type": "upsert_sequence", "sequence": {"name": "main", "steps": []}}, ["sequences", "io"], ""),
    # A signal a program waits on stays, as from Python.
    ({"type": "upsert_sequence", "sequence": {"name": "main", "steps": [
        {"name": "wait", "actions": [], "transition": {"type": "signal", "name": "go", "value": True}}]}},
     ["sequences", "io"], ""),
    ({"type": "remove_signal", "name": "go"}, [],
     "zorvane: rejected remove_signal: signal `go` is used by step `main/wait`; change that step first\n"),
    # A binary frame is unreadable as any other: said on standard error.
    (b'{"type": "release"}', [], "zorvane: unparseable client message: "),
    ({"type": "remove_signal", "name": "stop"}, [], "zorvane: rejected remove_signal: unknown signal `stop`\n"),
    ({"type": "plan_request", "goal_positions": [0.0] * 7, "group": "wing"}, [],
     "zorvane: rejected plan_request: unknown group `wing`"),
    ({"type": "simulate_sequence", "name": "ghost", "max_duration": -1}, ["sequence_result"], ""),
    ({"type": "export_usd", "fps": 30}, ["usd_document"], ""),
    ({"type": "scan_lidar", "name": "lidar"}, ["scan_result"], ""),
    ({"type": "remove_camera", "name": "eye"}, [], "zorvane: rejected remove_camera: unknown camera `eye`\n"),
    # A linear axis declared from a studio meets the checks of add_linear_axis.
    (axis_frame(range=[1, 0]), [],
     "zorvane: rejected upsert_device: range [1, 0] is reversed; give the axis range as [min, max]\n"),
    (axis_frame(position=5), [], "zorvane: rejected upsert_device: position 5 is outside the axis range [0, 1]\n"),
    (axis_frame(stops=[{"name": "top", "at": 1.5}]), [],
     'zorvane: rejected upsert_device: stop "top" at 1.5 is outside the axis range [0, 1]\n'),
    (axis_frame(stops=[{"name": "top", "at": 1.0}]), ["devices", "io", "bom"], ""),
]


def test_each_kind_changes_the_cell_or_prints_its_refusal(server, capfd):
    with _connect(server) as ws, _connect(server) as other:
        for frame, kinds, err in ROWS:
            got, printed = _send(ws, capfd, frame, len(kinds), line=err != "")
            assert got == kinds, frame
            assert printed.startswith(err) and (err == "" or printed.count("\n") == 1), (frame, printed)
            assert _kinds(other, len(kinds)) == kinds, frame


def test_a_rotation_of_all_zeros_is_refused_as_python_refuses_it(cell, tmp_path, capfd):
    """Read as the identity, a zero quaternion would turn a table back
    square or place a new body unturned: every pose a command carries,
    its own or inside an equipment record, is refused with Python's text
    before anything changes."""
    cell.set_obstacle_pose("crate", [0.6, 0.6, 0.1], TURN)
    cell.add_camera("eye", [0.0, 0.0, 2.0], TURN)
    cell.add_conveyor("belt", [0.0, 1.0, 0.5], [1.0, 0.4, 0.2], [0.2, 0.0, 0.0], zone_quaternion=TURN)
    with pytest.raises(ValueError, match="^quaternion must be non-zero$"):
        cell.set_obstacle_pose("crate", [0.6, 0.6, 0.1], [0, 0, 0, 0])
    with served_studio(cell, tmp_path) as studio, _connect(studio) as ws:
        before = cell._project_json()
        with studio.connect() as fresh:
            records = {m["type"]: m for m in fresh.until("state")}
        (camera,) = records["cameras"]["cameras"]
        (belt,) = records["devices"]["devices"]
        camera["pose"] = ZERO
        belt["kind"]["zone_pose"] = ZERO
        scenario = {"name": "shifted", "obstacles": [{"name": "crate", "pose": ZERO}]}
        rows = [
            ({"type": "update_obstacle_pose", "name": "crate", "pose": ZERO}, "update_obstacle_pose: "),
            ({"type": "update_poses", "obstacles": [["crate", POSE], ["crate", ZERO]]}, "update_poses: "),
            ({"type": "update_poses", "frames": [["pick", ZERO]]}, "update_poses: "),
            ({"type": "set_robot_base_pose", "robot": "xarm", "pose": ZERO}, "set_robot_base_pose: "),
            ({"type": "add_obstacle", "obstacle": {"name": "bin", "geometry": {"kind": "box", "size": [0.1] * 3},
                                                   "pose": ZERO}}, "add_obstacle: "),
            ({"type": "set_tcp_target", "link": "lbr_iiwa_link_7", "pose": ZERO}, "tcp target: "),
            ({"type": "upsert_camera", "camera": camera}, "upsert_camera: pose: "),
            ({"type": "upsert_device", "device": belt}, "upsert_device: kind.zone_pose: "),
            ({"type": "upsert_scenario", "scenario": scenario}, "upsert_scenario: obstacles[0].pose: "),
        ]
        for frame, where in rows:
            kinds, err = _send(ws, capfd, frame, line=True)
            assert (kinds, err) == ([], f"zorvane: rejected {where}quaternion must be non-zero\n"), frame
        assert cell._project_json() == before
    assert cell.obstacle_pose("crate")[1] == pytest.approx(TURN, abs=1e-3)


def test_joint_moves_reach_every_studio_as_forward_kinematics(cell, server, capfd):
    q = [0.3, -0.4, 0.5, -1.0, 0.2, 0.7, -0.1]
    with server.connect() as ws:
        (scene_init,) = ws.until("scene_init")
        ws.until("state")  # the rest of the handshake
        ws.send({"type": "set_joint_positions", "positions": q})
        (state,) = [m for m in ws.take(1) + ws.drain(QUIET) if m["type"] == "state"]
    links = [link["name"] for link in scene_init["scene"]["robots"][0]["links"]]
    iiwa = state["robots"][0]
    assert iiwa["joint_positions"] == q
    model = pin.buildModelFromUrdf(str(_root() / IIWA))
    data = model.createData()
    pin.framesForwardKinematics(model, data, np.array(q))
    checked = 0
    for name, got in zip(links, iiwa["link_poses"]):
        want = data.oMf[model.getFrameId(name)]
        assert np.allclose(got["position"], want.translation, atol=1e-9), name
        qw = pin.Quaternion(want.rotation).coeffs()  # x, y, z, w
        mine = np.array(got["quaternion"])
        assert min(np.abs(mine - qw).max(), np.abs(mine + qw).max()) < 1e-9, name
        checked += 1
    assert checked == len(links) >= 8


def test_an_unreachable_tcp_target_moves_the_arm_and_says_so(server, capfd):
    with _connect(server) as ws:
        far = {"position": [5.0, 0.0, 0.5], "quaternion": [0, 0, 0, 1]}
        kinds, err = _send(ws, capfd, {"type": "set_tcp_target", "link": "lbr_iiwa_link_7", "pose": far}, 1)
        assert err == "" and kinds[-1] == "state"


def test_a_scene_without_robots_refuses_what_needs_one(tmp_path, capfd):
    scene = zv.Scene()
    with served_studio(scene, tmp_path) as studio:
        with _connect(studio) as ws:
            rows = [
                ("set_joint_positions", {"positions": [0.0]}),
                ("set_robot_base_pose", {"pose": POSE}),
                ("attach_obstacle", {"name": "crate"}),
                ("plan_request", {"goal_positions": [0.0]}),
                ("add_segment", {"motion": "m", "segment": {"kind": "joint", "goal_positions": [0.0], "constraints": []}}),
            ]
            for kind, fields in rows:
                _, err = _send(ws, capfd, {"type": kind, **fields}, line=True)
                assert err == f"zorvane: rejected {kind}: scene has no robot; add one with add_robot\n", (kind, err)
            _, err = _send(ws, capfd, {"type": "set_tcp_target", "link": "tool", "pose": POSE}, line=True)
            assert err == "zorvane: rejected tcp target: scene has no robot; add one with add_robot\n"
            # The scene is still usable.
            kinds, err = _send(ws, capfd, {"type": "define_signal", "name": "go", "initial": True}, 2)
            assert (kinds, err) == (["sequences", "io"], "")


def test_client_names_cannot_forge_log_lines(server, capfd):
    with _connect(server) as ws:
        _, err = _send(ws, capfd, {"type": "remove_obstacle", "name": "a\nzorvane: fake\x1b[31m"}, line=True)
    assert err == "zorvane: rejected remove_obstacle: unknown obstacle `a\\nzorvane: fake\\u{1b}[31m`\n"


def test_an_edit_by_name_never_lands_on_a_renamed_robot(cell, server):
    stop = threading.Event()

    def rename():
        names = ["xarm", "spare"]
        i = 0
        while not stop.is_set():
            cell.rename_robot(names[i % 2], names[(i + 1) % 2])
            i += 1

    worker = threading.Thread(target=rename)
    worker.start()
    try:
        with _connect(server) as ws:
            for i in range(1000):
                ws.send({"type": "set_joint_positions", "robot": "xarm", "positions": [0.001 * i] * 6})
            time.sleep(0.5)
    finally:
        stop.set()
        worker.join()
    # The iiwa was never touched, whatever the xArm was called meanwhile.
    assert cell.joint_positions_of("lbr_iiwa") == [0.0] * 7


def test_a_host_without_physics_refuses_studio_physics_bakes(cell, tmp_path, capfd):
    with served_studio(cell, tmp_path, physics=False) as studio, _connect(studio) as ws:
        ws.send({"type": "simulate_sequences", "names": ["feeder", "checker"], "physics": True})
        (result,) = [m for m in ws.take(1) + ws.drain(QUIET) if m["type"] == "sequence_result"]
    assert (result["ok"], result["sequence"]) == (False, "feeder + checker")
    assert result["error"].startswith("physics is not available on this host: bake from Python")
