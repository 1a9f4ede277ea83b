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
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import zorvane as zv
from _build_tools import import_data
from _studio_client import Studio, served_studio, studio_folder
from zorvane import seq

pytest.importorskip("websockets.sync.client")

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


def stream_threads() -> int:
    count = 0
    for task in pathlib.Path("/proc/self/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "comm").read_text().strip() == STREAM_THREAD:
                count += 1
    return count


def connect(studio: Studio):
    """A studio past its handshake; bake chunks may be large."""
    return studio.connect(handshake=True, ping_interval=None, max_size=None)


def chunks(messages):
    return [m for m in messages if m["type"] == "bake_chunk"]


@pytest.fixture
def served(tmp_path):
    scene = crate_cell()
    with served_studio(scene, tmp_path) as studio:
        yield scene, studio


def test_a_physics_stream_goes_live_lets_the_crate_be_dragged_and_stops(served):
    _, studio = served
    with connect(studio) as ws:
        ws.send({"type": "start_bake", "names": ["short"], "physics": True, "stream": 7})
        before = ws.until("bake_chunk", where=lambda m: "live_from" in m)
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
            ws.send({"type": "drag", "name": "crate", "local": [0, 0, 0], "target": [0.8, 0.0, 1.5]})
            seen += ws.collect(0.3)
        seen += ws.collect(1.0)
        grabs = [m for m in seen if m["type"] == "grab"]
        assert grabs == [{"type": "grab", "name": "crate", "held": True}]
        live = chunks(seen)
        assert live and all(c["live_from"] == live_from for c in live)
        crate = [o for o in live[-1]["timeline"]["objects"] if o["name"] == "crate"][0]
        assert crate["poses"][-1]["position"][2] > 0.2

        ws.send({"type": "stop_bake"})
        tail = ws.until("bake_chunk", where=lambda m: m["done"])
        tail += ws.drain(QUIET)
    assert [c["done"] for c in chunks(tail)].count(True) == 1
    assert not [m for m in tail if m["type"] == "sequence_result"]
    assert stream_threads() == 0


def test_a_kinematic_stream_ends_by_itself_and_becomes_the_last_bake(served):
    _, studio = served
    with connect(studio) as ws:
        ws.send({"type": "start_bake", "names": ["short"]})
        seen = ws.until("bake_chunk", where=lambda m: m["done"])
        seen += ws.drain(QUIET)
    assert "stream" not in seen[0]
    assert all("live_from" not in c for c in chunks(seen))
    assert not [m for m in seen if m["type"] == "sequence_result"]
    # A studio connecting afterwards is shown the streamed cycle.
    with connect(studio) as late:
        (result,) = [m for m in late.until("sequence_result") if m["type"] == "sequence_result"]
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
        with served_studio(crate_cell(), tmp_path / str(attempt)) as studio:
            with connect(studio) as ws:
                ws.send({"type": "start_bake", "names": ["short"], "physics": True, "stream": 5})
                ws.send({"type": "stop_bake"})
                seen = ws.until("bake_chunk", where=lambda m: m["done"])
                seen += ws.drain(QUIET)
            streamed = chunks(seen)
            assert [m["done"] for m in streamed] == [False] * (len(streamed) - 1) + [True]
            assert not [m for m in seen if m["type"] == "sequence_result"]
            assert stream_threads() == 0
            if len(streamed) > 1:
                continue
            (last,) = streamed
            assert (last["stream"], last["from"], last["done"]) == (5, 0, True)
            assert [r["trajectory"]["times"] for r in last["timeline"]["robots"]] == [[]]
            with connect(studio) as late:
                assert not [m for m in late.drain(QUIET) if m["type"] == "sequence_result"]
            return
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
    with served_studio(crate_cell(), tmp_path, physics=False) as studio, connect(studio) as ws:
        ws.send(frame)
        (result,) = [m for m in ws.until("sequence_result") if m["type"] == "sequence_result"]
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
    _, studio = served
    with connect(studio) as ws:
        ws.send(frame)
        result = ws.next("sequence_result")
    assert (result["ok"], result["sequence"]) == (True, label), result.get("error")
    assert result["timeline"]["physics"] == "tarvex"
    crate = [o for o in result["timeline"]["objects"] if o["name"] == "crate"][0]
    assert crate["poses"][-1]["position"][2] < 0.6


def test_a_sandbox_stream_is_live_from_the_start_and_ends_at_its_limit(served):
    _, studio = served
    with connect(studio) as ws:
        ws.send({"type": "start_bake", "max_duration": 0.5})
        seen = ws.until("bake_chunk", where=lambda m: m["done"])
    got = chunks(seen)
    assert all(c["live_from"] == 0 for c in got)
    assert got[-1]["timeline"]["duration"] == pytest.approx(0.5, abs=0.011)


def test_racing_starts_leave_at_most_one_stream_and_dropping_everything_leaves_none(tmp_path):
    # Crates only: a world without the arm opens in milliseconds.
    scene = zv.Scene()
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.0, 0.0, 0.6])
    scene.set_physics("crate", dynamic=True, mass=1.0)
    studio = Studio(zv.serve_studio(scene, studio_folder(tmp_path)))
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
        with connect(studio) as a, connect(studio) as b:
            for k in range(50):
                for ws in (a, b):
                    ws.send({"type": "start_bake", "stream": k})
            # Commands run in order per connection: once each connection's
            # marker is told, all its starts have run.
            a.send({"type": "define_signal", "name": "a_done", "initial": False})
            b.send({"type": "define_signal", "name": "b_done", "initial": False})
            told = 0
            deadline = time.monotonic() + 120
            while told < 2 and time.monotonic() < deadline:
                told += sum(m["type"] == "sequences" for m in a.collect(0.2))
                b.collect(0.05)
            assert told == 2
            assert stream_threads() == 1
    except BaseException:
        studio.server.stop()  # not left streaming while the failure's traceback holds it
        raise
    finally:
        sampling = False
        sampler.join()
    assert most <= 1
    # The sandbox is live and endless: dropping the server and the scene ends it.
    del studio, scene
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
    moving = True
    moves = 0

    def move_post(studio: Studio):
        nonlocal moves
        with connect(studio) as ws:
            while moving:
                for place in (far, near):
                    ws.send({"type": "update_obstacle_pose", "name": "post",
                             "pose": {"position": place, "quaternion": [0, 0, 0, 1]}})
                    moves += 1
                ws.collect(0.002)

    seen = set()
    with served_studio(scene, tmp_path) as studio:
        mover = threading.Thread(target=move_post, args=(studio,))
        mover.start()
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
    # Bakes ran on both sides of the studio's moves.
    assert seen == {True, False}


def test_the_debug_switch_prints_the_three_stream_lines(tmp_path):
    script = textwrap.dedent(f"""
        import json, sys, urllib.parse
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import zorvane as zv
        from websockets.sync.client import connect
        from test_bake_stream import crate_cell
        server = zv.serve_studio(crate_cell(), {str(studio_folder(tmp_path))!r})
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
    scene, studio = served
    scene.add_lidar("eye", position=[0.0, 0.5, 0.3], fov=90, resolution=2)
    expect = [[round(v, 4) for v in p] for p in scene.lidar_scan("eye").points()]
    with connect(studio) as ws:
        answers = []
        for frame in ({"type": "scan_lidar", "name": "eye"}, {"type": "scan_lidar", "name": "eye", "t": 0.1},
                      {"type": "scan_lidar", "name": "ghost"}):
            ws.send(frame)
            answers.append(ws.next("scan_result"))
    now, timed, ghost = answers
    assert (now["ok"], now["lidar"]) == (True, "eye")
    assert now["points"] == pytest.approx(expect, abs=1e-12)
    assert all(round(v * 1e4) == pytest.approx(v * 1e4, abs=1e-6) for p in now["points"] for v in p)
    assert (timed["ok"], timed["error"]) == (False, "scan at t: nothing baked yet \u2014 simulate a sequence first")
    assert (ghost["ok"], ghost["points"]) == (False, [])
