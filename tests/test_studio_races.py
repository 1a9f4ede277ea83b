"""Studios and Python editing one cell at once, on real sockets (127.0.0.1):
pybullet's iiwa served with `serve_studio`, `websockets` clients and Python
threads moving boxes together. Every studio must end on the cell Python
holds, whatever order the edits race in.
"""

from __future__ import annotations

import contextlib
import json
import math
import pathlib
import re
import threading
import time

import pytest
import zorvane as zv
from _build_tools import import_data
from _interrupt import child, work_script
from _studio_client import served_studio
from zorvane import seq

pytest.importorskip("websockets.sync.client")

IIWA = pathlib.Path(import_data("pybullet_data").getDataPath()) / "kuka_iiwa" / "model.urdf"


def _poses(message) -> dict:
    """An `obstacles` message as {name: position}."""
    return {o["name"]: o["pose"]["position"] for o in message["obstacles"]}


def _run_together(targets, barrier: threading.Barrier) -> None:
    """Runs every target on a thread of its own and joins them all; the
    first failure breaks the barrier they meet at, so the others end too,
    and is raised once all are joined."""
    failures = []

    def run(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - handed to the test thread
            failures.append(e)
            barrier.abort()

    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    if failures:
        raise failures[0]


def test_every_studio_ends_each_round_of_racing_edits_on_the_cell(tmp_path):
    # Each round, four clients and two Python threads each move a box of
    # their own at once, twice, forward along x; every client then reads the
    # two messages (obstacles, state) of each edit. No box may ever go back
    # in what a client receives, and the last obstacles message of a round
    # must be the cell as the round left it: a message built before another
    # writer's edit and sent after that writer's own puts a box back, and
    # leaves every studio on an older cell when it is the last.
    clients, pythons, moves, rounds = 4, 2, 2, 200
    writers = clients + pythons
    scene = zv.Scene(zv.Robot.from_urdf(IIWA))
    for i in range(writers):
        scene.add_box(f"box{i}", [0.1, 0.1, 0.1], [-1.0, 0.3 * i, 0.05])
    barrier = threading.Barrier(writers)
    stale: list[tuple[int, int]] = []
    back: list[tuple[int, int]] = []
    last: list[dict] = [{} for _ in range(clients)]

    def target(r: int, k: int) -> list[float]:
        return [0.001 * (r * moves + k), 0.3, 0.05]

    with served_studio(scene, tmp_path) as studio, contextlib.ExitStack() as stack:
        conns = [stack.enter_context(studio.connect(handshake=True)) for _ in range(clients)]

        def client(i: int):
            ws = conns[i]
            for r in range(rounds):
                barrier.wait(20)
                for k in range(moves):
                    ws.send({"type": "update_obstacle_pose", "name": f"box{i}",
                             "pose": {"position": target(r, k), "quaternion": [0, 0, 0, 1]}})
                got = ws.take(2 * writers * moves)
                seen = [_poses(m) for m in got if m["type"] == "obstacles"]
                assert len(seen) == writers * moves, [m["type"] for m in got]
                for view in seen:
                    if any(view[b][0] < last[i].get(b, view[b])[0] for b in view):
                        back.append((r, i))
                    last[i] = view
                if any(last[i][f"box{b}"] != target(r, moves - 1) for b in range(writers)):
                    stale.append((r, i))

        def python(i: int):
            for r in range(rounds):
                barrier.wait(20)
                for k in range(moves):
                    scene.set_obstacle_pose(f"box{i}", target(r, k))

        _run_together([lambda i=i: client(i) for i in range(clients)] +
                      [lambda i=i: python(i) for i in range(clients, writers)], barrier)
        with studio.connect() as fresh:
            handshake = _poses(fresh.next("obstacles"))
    assert not back and not stale, (f"{len({r for r, _ in back})} of {rounds} rounds put a box back, "
                                    f"{len({r for r, _ in stale})} ended a studio on an older cell")
    cell = {o["name"]: o["pose"]["position"] for o in json.loads(scene._project_json())["obstacles"]}
    assert all(view == handshake == cell for view in last)


def _result_label(client) -> str:
    """The label of the next `sequence_result` the client receives, read
    from the head of its text (a long bake's timeline is megabytes)."""
    while True:
        text = client.ws.recv(timeout=20)
        if text.startswith('{"type":"sequence_result"'):
            return re.match(r'{"type":"sequence_result","ok":true,"sequence":"(\w+)"', text)[1]


def test_every_studio_ends_on_the_bake_the_server_keeps(tmp_path):
    # One client asks for a long bake (a result of 1.6 MB), another for a
    # short one a few milliseconds later; the delay follows the point where
    # the two finish together (longer while the short one is stored first,
    # shorter otherwise), where the two results race to be stored and told.
    # Each client's last result must be the bake a newly connected studio is
    # replayed: the one the server stored last.
    scene = zv.Scene(zv.Robot.from_urdf(IIWA))
    scene.sequence("long").step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.4}, 45.0)],
                                transition=seq.done())
    scene.sequence("short").step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.2}, 0.5)],
                                 transition=seq.done())
    delay, step, trials = 0.004, 0.0005, 60
    disagreed, kept_ones, previous = [], set(), None
    with served_studio(scene, tmp_path) as studio, \
            studio.connect(handshake=True, max_size=None) as asker, \
            studio.connect(handshake=True, max_size=None) as other:
        for _ in range(trials):
            # A delay below zero asks for the short one first.
            first, second = ((asker, "long"), (other, "short"))[::1 if delay >= 0 else -1]
            first[0].send({"type": "simulate_sequence", "name": first[1], "max_duration": 60})
            time.sleep(abs(delay))
            second[0].send({"type": "simulate_sequence", "name": second[1], "max_duration": 60})
            told = [[_result_label(ws) for _ in range(2)] for ws in (asker, other)]
            with studio.connect(max_size=None) as fresh:
                kept = _result_label(fresh)
            kept_ones.add(kept)
            if any(t[-1] != kept for t in told):
                disagreed.append((round(delay * 1000, 2), told, kept))
            # The step doubles while the same bake is kept, as a loaded
            # machine moves the point they finish together by tens of
            # milliseconds, and is half a millisecond again once it turns.
            step = min(2 * step, 0.008) if kept == previous else 0.0005
            previous = kept
            delay += step if kept == "long" else -step
    assert kept_ones == {"long", "short"}, "the bakes never finished together"
    assert not disagreed, f"{len(disagreed)} of {trials} trials: (delay ms, told, kept) {disagreed[:3]}"


# The largest sweep a lidar may cast (4,096 beams a ring, 256 rings), from
# amid six of pybullet's Pandas, whose mesh links take each beam
# microseconds, beside 200 boxes: seconds of work for the server.
WIDEST_LIDAR = {"name": "sweep", "body_visible": True, "mount": {"kind": "world"},
                "pose": {"position": [0.0, 0.0, 0.4], "quaternion": [0.0, 0.0, 0.0, 1.0]},
                "fov_deg": 360.0, "range": [0.05, 20.0], "resolution_deg": 360.0 / 4096, "channels": 256,
                "vfov_deg": 170.0}


def _scanned_cell() -> zv.Scene:
    scene = zv.Scene()
    panda = zv.Robot.from_urdf(IIWA.parent.parent / "franka_panda" / "panda.urdf")
    for k in range(6):
        a = math.pi * k / 3
        scene.add_robot(panda, name=f"panda{k}", base_position=[0.5 * math.cos(a), 0.5 * math.sin(a), 0.0])
    for i in range(200):
        scene.add_box(f"box{i}", [0.1, 0.1, 0.1], [1.0 + 0.2 * (i % 20), -2.0 + 0.4 * (i // 20), 0.05])
    return scene


def test_a_client_sweep_holds_neither_python_nor_other_clients(tmp_path):
    scene = _scanned_cell()
    # Every studio is told the sweep's points (megabytes), the mover too: it
    # skips them whenever they come, so only the waits decide.
    with served_studio(scene, tmp_path) as studio, studio.connect(handshake=True, max_size=None) as sweeper, \
            studio.connect(handshake=True, max_size=None) as mover:
        sweeper.send({"type": "upsert_lidar", "lidar": WIDEST_LIDAR})
        sweeper.next("lidars")
        sweeper.send({"type": "scan_lidar", "name": "sweep"})
        time.sleep(0.1)  # the sweep is under way (it lasts seconds)
        waits = []
        for k in range(6):
            start = time.monotonic()
            names = scene.obstacle_names
            mover.send({"type": "update_obstacle_pose", "name": "box0",
                        "pose": {"position": [1.0, -2.0, 0.1 * k], "quaternion": [0, 0, 0, 1]}})
            moved = mover.next("obstacles", timeout=30)
            waits.append(time.monotonic() - start)
            assert len(names) == 200 and moved["obstacles"][0]["pose"]["position"][2] == pytest.approx(0.1 * k)
            time.sleep(0.2)
        swept = sweeper.next("scan_result", timeout=60)
    assert max(waits) < 1.0, [round(w, 2) for w in waits]
    # The sweep saw the cell: the Pandas around it and the boxes beyond.
    assert swept["ok"] and len(swept["points"]) > 100_000


def test_a_client_sweep_leaves_ctrl_c_to_python_at_once():
    # Python reads the cell in a loop while a client's sweep runs in the
    # same process; Ctrl-C from outside must reach it at once.
    imports = """
import contextlib, json, pathlib, tempfile, time
from websockets.sync.client import connect
from _studio_client import studio_folder
from test_studio_races import WIDEST_LIDAR, _scanned_cell
"""
    setup = """
        cell = _scanned_cell()
        server = zv.serve_studio(cell, studio_folder(pathlib.Path(tempfile.mkdtemp())))
        ws = contextlib.ExitStack().enter_context(connect(server.url.replace("http://", "ws://").replace("/?", "/ws?"),
                                                           max_size=None))
        ws.send(json.dumps({"type": "upsert_lidar", "lidar": WIDEST_LIDAR}))
        ws.send(json.dumps({"type": "scan_lidar", "name": "sweep"}))
        time.sleep(0.1)

        def work():
            while True:
                cell.obstacle_names
        """
    with child(work_script(imports, setup), pathlib.Path(__file__).parent) as running:
        word, seconds = running.interrupt("working", 0.2)
    assert (word, seconds < 1.0) == ("interrupted", True), seconds
