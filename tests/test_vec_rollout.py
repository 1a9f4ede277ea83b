"""Vectorised rollouts of pybullet's iiwa: a reaching task through a
Cartesian control is the same on every rerun, its TCP channel matches
pinocchio's forward kinematics, episodes reset with `reopen` and settle
with `tick_all`; the construction's and the arrays' refusals; an empty
slot after `take`; one changing call at a time."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import rl, seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
SPEC = [{"kind": "tcp_pose", "robot": "arm"}, {"kind": "joints", "robot": "arm", "velocities": False}]
CONTROL = {"kind": "tcp_delta", "max_step_m": 0.01, "max_step_rad": 0.05, "rotate": False, "frame": "world"}
START = [0.1, 0.5, 0.0, -1.2, 0.0, 0.8, 0.0]


def cell(q0=0.0):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="arm")
    scene.set_joint_positions([START[0] + q0] + START[1:])
    scene.sequence("hold").step("wait", transition=seq.elapsed(1000.0))
    return scene


def reach(n=8, steps=100):
    env = rl.VecEnv([cell(0.01 * i) for i in range(n)], ["hold"], SPEC, CONTROL, max_duration=2000.0, seed=3)
    obs = env.rollout.observe_all()
    goal = np.array([0.5, 0.2, 0.6])
    seen = []
    for _ in range(steps):
        obs, reports = env.step(20.0 * (goal - obs[:, :3]))
        assert all(r[2] is None for r in reports)
        seen.append(obs.copy())
    return env, np.stack(seen)


def test_a_reach_repeats_bit_for_bit_and_reaches_its_goal():
    env, first = reach()
    _, second = reach()
    np.testing.assert_array_equal(first, second)
    np.testing.assert_allclose(first[-1][:, :2], np.tile([0.5, 0.2], (8, 1)), atol=5e-3)
    # Every report has six elements; t advances a tick per step.
    obs, reports = env.step(np.zeros((8, 3)))
    assert len(reports[0]) == 6 and reports[0][0] == pytest.approx(1.01)
    np.testing.assert_array_equal(env.rollout.tcp_all(), obs[:, :7])
    np.testing.assert_array_equal(env.rollout.joints_all(), obs[:, 7:])
    # An episode restarts where its scene stands, then settles.
    again = env.reset([2])
    assert again[2, 7] == pytest.approx(START[0] + 0.02)
    assert env.rollout.tick_all(3, only=[i == 2 for i in range(8)]) == [None] * 8


def test_the_tcp_channel_is_pinocchio_forward_kinematics():
    pin = pytest.importorskip("pinocchio")
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    v = zv.VecRollout([cell()], ["hold"], '[["tcp_pose","arm"],["joints","arm",false]]')
    row = v.observe_all()[0]
    pin.framesForwardKinematics(model, data, row[7:])
    frame = data.oMf[model.getFrameId("lbr_iiwa_link_7")]
    np.testing.assert_allclose(row[:3], frame.translation, atol=1e-12)
    quat = pin.Quaternion(frame.rotation)
    assert abs(abs(np.dot(row[3:7], [quat.x, quat.y, quat.z, quat.w])) - 1.0) < 1e-12


def test_construction_refuses_in_order():
    scene = cell()
    cases = [
        (([], ["hold"], "[]"), {}, "a VecRollout needs at least one scene"),
        (([scene], ["hold"], "[]"), {"dt": 0.0}, "dt must be positive, got 0"),
        (([scene], ["hold"], "[]"), {"max_duration": float("inf")},
         "max_duration must be a finite positive number of seconds, got inf"),
        (([scene], ["hold"], "[]"), {"robot": "nope"}, 'unknown robot `nope` (have: "arm")'),
        (([scene], ["hold"], "[]"), {"group": "nope"}, "unknown group `nope`"),
        (([scene], ["hold"], "[x"), {}, None),
        (([scene], ["hold"], "[]"), {"control": '["joint_delta",[9],0.1]'},
         "control: joint index 9 out of range (dof 7)"),
        (([scene], ["nope"], "[]"), {}, "unknown sequence `nope`"),
    ]
    for args, kw, text in cases:
        with pytest.raises(ValueError) as raised:
            zv.VecRollout(*args, **kw)
        if text is None:
            assert str(raised.value).startswith("observation spec: ")
        else:
            assert str(raised.value) == text


def test_arrays_slots_and_reopening():
    v = zv.VecRollout([cell(), cell()], ["hold"], '[["joints","arm",false]]')
    assert (len(v), v.obs_dim, v.dims, v.dof, v.robot, v.action_dim) == (2, 7, [7], 7, "arm", 0)
    for bad in ([0.0] * 14, np.zeros((2, 7)), np.zeros(14, dtype=np.float32)):
        with pytest.raises(TypeError):
            v.step_all(1, bad)
    with pytest.raises(ValueError, match=r"^commands: expected 2 × 7 values, got 13$"):
        v.step_all(1, np.zeros(13))
    with pytest.raises(ValueError, match=r"^step_actions needs a control \(open the rollout with one\)$"):
        v.step_actions(1, np.zeros(0))
    with pytest.raises(ValueError, match=r"^actions: expected 2 × 0 values, got 3$"):
        v.step_actions(1, np.zeros(3))
    commands = np.tile(np.array(START), 2)
    commands[9] = np.nan
    obs, reports = v.step_all(0, commands)
    assert reports[0] == (0.0, False, None, [], [], False)
    assert reports[1][2] == "joint target NaN is not finite"
    np.testing.assert_array_equal(obs[1], np.zeros(7))
    live = v.take(1)
    assert live.t == 0.0
    obs, reports = v.step_all(1, np.tile(np.array(START), 2), skip=[False, True])
    assert reports[1] == (0.0, False, "no world (finished or never opened)", [], [], False)
    np.testing.assert_array_equal(v.tcp_all()[1], np.zeros(7))
    with pytest.raises(ValueError, match=r"^no live world at index 1$"):
        v.take(1)
    with pytest.raises(ValueError, match=r"^no world at index 2$"):
        v.reopen([2], [cell()])
    with pytest.raises(ValueError, match=r"^2 indices for 1 scenes$"):
        v.reopen([0, 1], [cell()])
    v.reopen([1], [cell()])
    assert v.step_all(0, np.tile(np.array(START), 2))[1][1][2] is None
    # Every world's scene must be the first one's cell: the indices the spec
    # and the control resolved address the same things in each.
    other = cell()
    other.add_camera("top", position=[0.0, 0.0, 2.0], look_at=[0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"^step -: world 1: its scene is not the first scene's cell "
                                         r"\(1 cameras, not 0\)$"):
        v.reopen([0, 1], [cell(), other])
    with pytest.raises(ValueError, match=r"^step -: world 2: its scene is not the first scene's cell"):
        zv.VecRollout([cell(), cell(), other], ["hold"], "[]")


def test_one_changing_call_at_a_time():
    v = zv.VecRollout([cell() for _ in range(4)], ["hold"], "[]", max_duration=2000.0)
    errors = []
    started = threading.Event()

    def long_ticks():
        started.set()
        v.tick_all(20000)

    worker = threading.Thread(target=long_ticks)
    worker.start()
    started.wait()
    for _ in range(200):
        try:
            v.tick_all(1)
        except RuntimeError as e:
            errors.append(str(e))
            break
    worker.join()
    assert errors == ["Already borrowed"]


def test_each_world_has_its_own_light_and_detail():
    scene = cell()
    scene.add_box("box", [0.4, 0.4, 0.4], [0.8, 0.0, 0.2])
    scene.add_camera("top", position=[0.8, 0.0, 2.0], look_at=[0.8, 0.0, 0.0], fov=60.0)
    v = zv.VecRollout([scene, scene], ["hold"], '[{"kind":"rgb","camera":"top","width":16,"height":16}]')
    same = v.observe_all()
    np.testing.assert_array_equal(same[0], same[1])
    # A zero light is the default direction; the ambient share is clamped.
    v.set_lighting(0, [0.0, 0.0, 0.0], ambient=1.7)
    v.set_lighting(1, [0.3, -0.5, 0.8], ambient=1.0)
    lit = v.observe_all()
    np.testing.assert_array_equal(lit[0], lit[1])
    assert not np.array_equal(lit[0], same[0])
    v.set_lighting(1, [1.0, 0.0, 0.0], ambient=-2.0, shadows=True)
    assert not np.array_equal(v.observe_all()[1], lit[1])
    v.set_render_decimate(0, 0.05)
    v.set_render_decimate(0, None)
    np.testing.assert_array_equal(v.observe_all()[0], lit[0])
    with pytest.raises(ValueError):
        v.set_lighting(0, [1.0, 0.0])
    for cell_size in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match=r"^decimate cell must be positive \(or None\)$"):
            v.set_render_decimate(5, cell_size)
    v.take(1)
    for call in (lambda: v.set_lighting(1, [0, 0, 1]), lambda: v.set_render_decimate(1, None),
                 lambda: v.set_lighting(2, [0, 0, 1]), lambda: v.set_render_decimate(2, 0.1)):
        with pytest.raises(ValueError, match=r"^no live world at index [12]$"):
            call()


def test_a_taken_world_finishes_into_the_timeline_of_a_live_rollout():
    scene = cell()
    targets = [np.array(START) + 0.02 * k for k in range(1, 6)]
    v = zv.VecRollout([scene], ["hold"], "[]", max_duration=2000.0)
    for q in targets:
        v.step_all(3, q)
    taken = v.take(0).finish(publish=False)
    live = scene.open_rollout("hold", max_duration=2000.0)
    live.drive()
    for q in targets:
        live.command(list(q))
        live.tick(3)
    alone = live.finish(publish=False)
    assert (taken.scenario, taken.sequences) == (None, ["hold"])
    assert taken.duration == alone.duration == pytest.approx(0.15)
    assert taken.step_spans == alone.step_spans
    for t in np.linspace(0.0, taken.duration, 16):
        assert repr(taken.sample(t)) == repr(alone.sample(t))


def test_reports_carry_collisions_and_contacts():
    scene = cell()
    scene.add_box("wall", [0.2, 2.0, 2.0], [0.0, 0.0, 1.0])
    v = zv.VecRollout([scene], ["hold"], '[["collision"]]', max_duration=2000.0)
    obs, [report] = v.step_all(1, np.array(START))
    assert obs[0, 0] == 1.0 and report[2] is None
    assert ("arm/lbr_iiwa_link_0", "wall") in report[3]
    assert all(isinstance(a, str) and isinstance(b, str) for a, b in report[3])
    scene = cell()
    scene.add_box("crate", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    scene.set_physics("crate", dynamic=True, mass=2.0)
    v = zv.VecRollout([scene], ["hold"], "[]", max_duration=2000.0, physics=zv.Physics(world=True, ground=0.0))
    _, [report] = v.step_all(10, np.array(START))
    assert report[2] is None and report[4]
    for a, b, force in report[4]:
        assert isinstance(a, str) and isinstance(b, str) and force >= 0.0
    # The docstring names every element of the report, the IK flag last.
    named = re.search(r"`\(([^)]*)\)` per world", " ".join(zv.VecRollout.step_all.__doc__.split()))
    assert [n.strip() for n in named[1].split(",")] == ["t", "finished", "error", "collisions", "contacts", "ik_failed"]
    assert len(report) == 6 and report[5] is False


def test_a_finished_world_advances_like_a_live_rollout():
    scene = cell()
    scene.sequence("short").step("wait", transition=seq.elapsed(0.12))
    v = zv.VecRollout([scene, scene], ["short"], "[]")
    live = scene.open_rollout("short")
    live.drive()
    # Each world runs through its program's end and on; the live rollout
    # given the same commands keeps the same clock and joints every tick.
    for k in range(1, 41):
        q = np.array(START) - 0.015 * k * np.eye(7)[0]
        _, reports = v.step_all(1, np.concatenate([q, q]))
        live.command(list(q))
        live.tick()
        assert reports[0][:3] == reports[1][:3] == (live.t, live.finished, None)
        np.testing.assert_array_equal(v.joints_all(), [live.joint_positions()] * 2)
    assert live.finished and live.t == pytest.approx(0.40)
    assert v.joints_all()[0][0] < START[0] - 0.3
    # Ticks without a command hold the joints where they stand and move the
    # clock, up to the time limit.
    assert v.tick_all(30) == [None, None]
    live.tick(30)
    assert v.take(0).t == live.t == pytest.approx(0.70)


# Driven robots holding still in vector worlds whose program has ended and
# in a live rollout, under an address-space limit in a child: 800,000
# world-ticks that kept a knot each would need hundreds of megabytes.
HELD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import zorvane as zv
    from zorvane import seq
    from test_vec_rollout import cell

    def status(key):
        return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key + ":"))

    def short():
        scene = cell()
        scene.sequence("short").step("wait", transition=seq.elapsed(0.05))
        return scene

    v = zv.VecRollout([short() for _ in range(6)], ["short"], "[]", max_duration=2000.0)
    live = cell().open_rollout("hold", max_duration=2000.0)
    live.drive()
    v.tick_all(10)
    live.tick(10)
    resident = status("VmRSS")
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 128 * 2**20,) * 2)
    try:
        v.tick_all(100_000)
        live.tick(200_000)
    except MemoryError:
        print("MemoryError")
    else:
        print("held", (status("VmRSS") - resident) // 2**20, live.finish(publish=False).duration,
              v.take(0).finish(publish=False).duration)
""")


def test_a_held_robot_records_no_knot_per_tick():
    out = subprocess.run([sys.executable, "-c", HELD, str(pathlib.Path(__file__).parent)],
                         capture_output=True, text=True, timeout=600, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    word, grown, duration, finished = out.stdout.split()
    assert word == "held" and int(grown) < 32 and float(duration) == pytest.approx(2000.1)
    assert float(finished) == pytest.approx(1000.1)
