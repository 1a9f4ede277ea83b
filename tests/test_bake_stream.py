"""Studio bakes and the live bake stream as a browser drives them: text
frames over a real WebSocket to `serve_studio`, on pybullet's iiwa beside a
crate that falls. A stream sends its windows as it computes them, goes live
once its cycle is over, lets the studio drag the crate, and stops on
`stop_bake`; at most one stream thread ever runs, and none outlives the
server and the scene.
"""

from __future__ import annotations

import contextlib
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest
import zorvane as zv
from _build_tools import import_data
from zorvane import seq

websockets_sync = pytest.importorskip("websockets.sync.client")

TIMEOUT = 20.0
QUIET = 0.4
STREAM_THREAD = "zorvane-bake-st"
IIWA = pathlib.Path(import_data("pybullet_data").getDataPath()) / "kuka_iiwa" / "model.urdf"


def crate_cell() -> zv.Scene:
    scene = zv.Scene(zv.Robot.from_urdf(IIWA))
    scene.add_box("floor", [3.0, 3.0, 0.1], [0.0, 0.0, -0.05])
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.8, 0.0, 0.6])
    scene.set_physics("crate", dynamic=True, mass=1.0)
    short = scene.sequence("short")
    short.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.4}, 0.3)], transition=seq.done())
    return scene


def client_dir(path: pathlib.Path) -> pathlib.Path:
    """A folder the server takes for the studio client's files."""
    path.mkdir(parents=True, exist_ok=True)
    (path / "index.html").write_text("<!doctype html>\n")
    return path


def stream_threads() -> int:
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "comm").read_text().strip() == STREAM_THREAD:
                count += 1
    return count


@contextlib.contextmanager
def connect(server):
    url = urllib.parse.urlsplit(server.url)
    token = urllib.parse.parse_qs(url.query)["token"][0]
    with websockets_sync.connect(f"ws://{url.netloc}/ws?token={token}", open_timeout=TIMEOUT, ping_interval=None,
                                 max_size=None) as ws:
        while json.loads(ws.recv(timeout=TIMEOUT))["type"] != "state":
            pass
        yield ws


def drain(ws, quiet=QUIET) -> list[dict]:
    out = []
    while True:
        try:
            out.append(json.loads(ws.recv(timeout=quiet)))
        except TimeoutError:
            return out


def gather(ws, seconds) -> list[dict]:
    """Everything that arrives within the next `seconds` (a live stream is
    never quiet)."""
    out = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            out.append(json.loads(ws.recv(timeout=left)))
        except TimeoutError:
            break
    return out


def until(ws, accept, limit=TIMEOUT) -> list[dict]:
    """Messages up to and including the first `accept` takes."""
    out = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        m = json.loads(ws.recv(timeout=TIMEOUT))
        out.append(m)
        if accept(m):
            return out
    raise AssertionError("no such message in time")


def chunks(messages):
    return [m for m in messages if m["type"] == "bake_chunk"]


@pytest.fixture
def served(tmp_path):
    scene = crate_cell()
    server = zv.serve_studio(scene, client_dir(tmp_path))
    yield scene, server
    server.stop()


def test_a_physics_stream_goes_live_lets_the_crate_be_dragged_and_stops(served):
    _, server = served
    with connect(server) as ws:
        ws.send(json.dumps({"type": "start_bake", "names": ["short"], "physics": True, "stream": 7}))
        before = until(ws, lambda m: m["type"] == "bake_chunk" and "live_from" in m)
        cycle = chunks(before)
        assert all(c["stream"] == 7 and not c["done"] for c in cycle)
        first = cycle[0]
        assert first["from"] == 0
        assert first["timeline"]["robots"][0]["trajectory"]["times"][0] == pytest.approx(1 / 30)
        # Windows of 0.25 s while the cycle runs.
        starts = [c["from"] for c in cycle[:-1]]
        assert starts == pytest.approx([0.25 * k for k in range(len(starts))])
        live_from = cycle[-1]["live_from"]
        assert live_from >= 0.3

        # Dragging the same body twice is one grab; the crate follows.
        seen = []
        for _ in range(2):
            ws.send(json.dumps({"type": "drag", "name": "crate", "local": [0, 0, 0], "target": [0.8, 0.0, 1.5]}))
            seen += gather(ws, 0.3)
        seen += gather(ws, 1.0)
        grabs = [m for m in seen if m["type"] == "grab"]
        assert grabs == [{"type": "grab", "name": "crate", "held": True}]
        live = chunks(seen)
        assert live and all(c["live_from"] == live_from for c in live)
        crate = [o for o in live[-1]["timeline"]["objects"] if o["name"] == "crate"][0]
        assert crate["poses"][-1]["position"][2] > 0.2

        ws.send(json.dumps({"type": "stop_bake"}))
        tail = until(ws, lambda m: m["type"] == "bake_chunk" and m["done"])
        tail += drain(ws)
    assert [c["done"] for c in chunks(tail)].count(True) == 1
    assert not [m for m in tail if m["type"] == "sequence_result"]
    assert stream_threads() == 0


def test_a_kinematic_stream_ends_by_itself_and_becomes_the_last_bake(served):
    _, server = served
    with connect(server) as ws:
        ws.send(json.dumps({"type": "start_bake", "names": ["short"]}))
        seen = until(ws, lambda m: m["type"] == "bake_chunk" and m["done"])
        seen += drain(ws)
    assert "stream" not in seen[0]
    assert all("live_from" not in c for c in chunks(seen))
    assert not [m for m in seen if m["type"] == "sequence_result"]
    # A studio connecting afterwards is shown the streamed cycle.
    with connect(server) as late:
        (result,) = [m for m in drain(late) if m["type"] == "sequence_result"]
    assert (result["ok"], result["sequence"]) == (True, "short")
    assert result["timeline"]["duration"] == pytest.approx(0.3, abs=0.02)


def test_a_stream_stopped_while_its_world_opens_ends_there_and_keeps_nothing(tmp_path):
    # A stop sent right behind the start ends the stream before it computes
    # anything, while the arm's world opens or before its first tick: one
    # done chunk at 0 with no sample, no result, no thread, and no cycle
    # becomes the last bake. The opening takes only milliseconds, and on a
    # busy machine the stop command may reach the stream after its first
    # chunk: each try opens a cell of its own (new hulls) until a stop lands
    # in time; every try ends with its one done chunk, no result and no
    # thread.
    for attempt in range(20):
        server = zv.serve_studio(crate_cell(), client_dir(tmp_path / str(attempt)))
        try:
            with connect(server) as ws:
                ws.send(json.dumps({"type": "start_bake", "names": ["short"], "physics": True, "stream": 5}))
                ws.send(json.dumps({"type": "stop_bake"}))
                seen = until(ws, lambda m: m["type"] == "bake_chunk" and m["done"])
                seen += drain(ws)
            streamed = chunks(seen)
            assert [m["done"] for m in streamed] == [False] * (len(streamed) - 1) + [True]
            assert not [m for m in seen if m["type"] == "sequence_result"]
            assert stream_threads() == 0
            if len(streamed) > 1:
                continue
            (last,) = streamed
            assert (last["stream"], last["from"], last["done"]) == (5, 0, True)
            assert [r["trajectory"]["times"] for r in last["timeline"]["robots"]] == [[]]
            with connect(server) as late:
                assert not [m for m in drain(late) if m["type"] == "sequence_result"]
            return
        finally:
            server.stop()
    pytest.fail("no stop landed while the world opened in 20 tries")


@pytest.mark.parametrize(
    "frame, label, error",
    [
        ({"type": "start_bake", "stream": 3}, "physics", "physics is not available on this host"),
        ({"type": "start_bake", "names": ["short"], "physics": True, "stream": 3}, "short",
         "physics is not available on this host"),
        ({"type": "simulate_physics", "duration": 0.5}, "physics", "physics is not available on this host"),
    ],
)
def test_a_host_without_physics_refuses_physics_streams(tmp_path, frame, label, error):
    server = zv.serve_studio(crate_cell(), client_dir(tmp_path), physics=False)
    try:
        with connect(server) as ws:
            ws.send(json.dumps(frame))
            (result,) = [m for m in drain(ws) if m["type"] == "sequence_result"]
    finally:
        server.stop()
    assert (result["ok"], result["sequence"]) == (False, label)
    assert result["error"].startswith(error)
    assert result.get("stream") == frame.get("stream")
    assert stream_threads() == 0


@pytest.mark.parametrize(
    "frame, label",
    [
        ({"type": "simulate_sequence", "name": "short", "physics": True}, "short"),
        ({"type": "simulate_physics", "duration": 0.5}, "physics"),
    ],
)
def test_studio_physics_bakes_run_on_the_engine(served, frame, label):
    _, server = served
    with connect(server) as ws:
        ws.send(json.dumps(frame))
        (result,) = until(ws, lambda m: m["type"] == "sequence_result")[-1:]
    assert (result["ok"], result["sequence"]) == (True, label), result.get("error")
    assert result["timeline"]["physics"] == "tarvex"
    crate = [o for o in result["timeline"]["objects"] if o["name"] == "crate"][0]
    assert crate["poses"][-1]["position"][2] < 0.6


def test_a_sandbox_stream_is_live_from_the_start_and_ends_at_its_limit(served):
    _, server = served
    with connect(server) as ws:
        ws.send(json.dumps({"type": "start_bake", "max_duration": 0.5}))
        seen = until(ws, lambda m: m["type"] == "bake_chunk" and m["done"])
    got = chunks(seen)
    assert all(c["live_from"] == 0 for c in got)
    assert got[-1]["timeline"]["duration"] == pytest.approx(0.5, abs=0.011)


def test_racing_starts_leave_at_most_one_stream_and_dropping_everything_leaves_none(tmp_path):
    # Crates only: a world without the arm opens in milliseconds.
    scene = zv.Scene()
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.0, 0.0, 0.6])
    scene.set_physics("crate", dynamic=True, mass=1.0)
    server = zv.serve_studio(scene, client_dir(tmp_path))
    most = 0
    sampling = True

    def sample():
        nonlocal most
        while sampling:
            most = max(most, stream_threads())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        with connect(server) as a, connect(server) as b:
            for k in range(50):
                for ws in (a, b):
                    ws.send(json.dumps({"type": "start_bake", "stream": k}))
            # Commands run in order per connection: once each connection's
            # marker is told, all its starts have run.
            a.send(json.dumps({"type": "define_signal", "name": "a_done", "initial": False}))
            b.send(json.dumps({"type": "define_signal", "name": "b_done", "initial": False}))
            told = 0
            deadline = time.monotonic() + 120
            while told < 2 and time.monotonic() < deadline:
                told += sum(m["type"] == "sequences" for m in gather(a, 0.2))
                gather(b, 0.05)
            assert told == 2
            assert stream_threads() == 1
    finally:
        sampling = False
        sampler.join()
    assert most <= 1
    # The sandbox is live and endless: dropping the server and the scene ends it.
    del server, scene
    gc.collect()
    assert stream_threads() == 0


def test_a_python_bake_returns_the_scene_it_was_baked_from_while_a_studio_moves_things(tmp_path):
    # A zone sensor watches the post: its lane in the timeline says where the
    # post stood in the scene the bake ran on, and the clearance measured on
    # the timeline's own scene says where it stands there. A studio moves the
    # post back and forth from another thread the whole time; the two must
    # agree after every bake.
    near, far = [0.5, 0.0, 0.5], [2.5, 0.0, 0.5]
    scene = zv.Scene(zv.Robot.from_urdf(IIWA))
    scene.add_box("post", [0.1, 0.1, 1.0], near)
    scene.add_zone_sensor("eye", near, [0.3, 0.3, 0.3], watch=["post"])
    short = scene.sequence("short")
    short.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.4}, 0.1)], transition=seq.done())
    server = zv.serve_studio(scene, client_dir(tmp_path))
    moving = True
    moves = 0

    def studio():
        nonlocal moves
        with connect(server) as ws:
            while moving:
                for place in (far, near):
                    ws.send(json.dumps({"type": "update_obstacle_pose", "name": "post",
                                        "pose": {"position": place, "quaternion": [0, 0, 0, 1]}}))
                    moves += 1
                gather(ws, 0.002)

    mover = threading.Thread(target=studio)
    mover.start()
    seen = set()
    try:
        deadline = time.monotonic() + 60
        while (len(seen) < 2 or moves < 100) and time.monotonic() < deadline:
            baked = scene.simulate_sequence("short")
            eye_high = baked.signal("eye").value_at(0.0)
            post_near = baked.min_clearance().distance < 0.4
            assert eye_high == post_near
            seen.add(eye_high)
    finally:
        moving = False
        mover.join()
        server.stop()
    # Bakes ran on both sides of the studio's moves.
    assert seen == {True, False}


def test_the_debug_switch_prints_the_three_stream_lines(tmp_path):
    script = textwrap.dedent(f"""
        import json, sys, urllib.parse
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import zorvane as zv
        from websockets.sync.client import connect
        from test_bake_stream import crate_cell
        server = zv.serve_studio(crate_cell(), {str(client_dir(tmp_path))!r})
        url = urllib.parse.urlsplit(server.url)
        token = urllib.parse.parse_qs(url.query)["token"][0]
        with connect(f"ws://{{url.netloc}}/ws?token={{token}}", max_size=None) as ws:
            ws.send(json.dumps({{"type": "start_bake", "max_duration": 0.3}}))
            while True:
                m = json.loads(ws.recv(timeout=20))
                if m["type"] == "bake_chunk" and m["done"]:
                    break
        server.stop()
    """)
    env = dict(os.environ, ZV_PHYS_DEBUG="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stderr.splitlines() if line.startswith("STREAM")]
    patterns = [
        r"STREAM open: \d+\.\d ms \(2 obstacles, 0 programs\)",
        r"STREAM first chunk: ticks \d+\.\d ms, window\+emit \d+\.\d ms, t = \d+\.\d\d s",
        r"STREAM end: \d+ chunks, 0\.30 s simulated in \d+\.\d ms",
    ]
    assert len(lines) == 3
    import re
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), line


def test_studio_lidar_scans_agree_with_python_on_the_tenth_of_a_millimetre_grid(served):
    scene, server = served
    scene.add_lidar("eye", position=[0.0, 0.5, 0.3], fov=90, resolution=2)
    expect = [[round(v, 4) for v in p] for p in scene.lidar_scan("eye").points()]
    with connect(server) as ws:
        answers = []
        for frame in ({"type": "scan_lidar", "name": "eye"}, {"type": "scan_lidar", "name": "eye", "t": 0.1},
                      {"type": "scan_lidar", "name": "ghost"}):
            ws.send(json.dumps(frame))
            answers += [m for m in until(ws, lambda m: m["type"] == "scan_result") if m["type"] == "scan_result"]
    now, timed, ghost = answers
    assert (now["ok"], now["lidar"]) == (True, "eye")
    assert now["points"] == pytest.approx(expect, abs=1e-12)
    assert all(round(v * 1e4) == pytest.approx(v * 1e4, abs=1e-6) for p in now["points"] for v in p)
    assert (timed["ok"], timed["error"]) == (False, "scan at t: nothing baked yet \u2014 simulate a sequence first")
    assert (ghost["ok"], ghost["points"]) == (False, [])
