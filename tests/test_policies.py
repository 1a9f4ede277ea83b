"""Policies in bakes: a program step hands pybullet's iiwa to a Python
controller that decides at its own rate from an observation row, through
the robot's joints or an RL control; the timeline carries the run's span
and the step's Done time; the refusals of the driver and of the specs come
back as the bake's error. Also the widths of an observation spec sized
against a cell, and the documented examples of every spec kind, run as
written."""

from __future__ import annotations

import inspect
import json
import pathlib
import re
import textwrap

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import rl, seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
GOAL = np.array([0.4, 0.6, 0.0, -1.0, 0.0, 0.5, 0.0])


def cell(hz=30.0, max_duration=2.0):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_box("crate", [0.3, 0.3, 0.3], [1.2, 0.0, 0.15])
    scene.sequence("cycle").step("reach", actions=[seq.policy("reach", hz, max_duration)],
                                 transition=seq.done()).step("rest")
    return scene


def reacher(calls):
    """A P-controller on the joints that stops once within 1e-3 rad."""
    def act(inputs):
        calls.append(inputs)
        q = np.asarray(inputs["obs"][:7])
        if np.max(np.abs(GOAL - q)) < 1e-3:
            return None
        return list(q + 0.5 * (GOAL - q))
    return rl.Policy(act, channels=[{"kind": "joints", "robot": "arm", "velocities": False}])


def test_a_policy_reaches_its_goal_at_its_rate_and_ends_the_step():
    calls = []
    timeline = cell().simulate_sequence("cycle", dt=0.01, policies={"reach": reacher(calls)})
    # Every third tick at 30 Hz with dt 0.01, the first on entering the step.
    times = [c["t"] for c in calls]
    assert times[:3] == pytest.approx([0.0, 0.03, 0.06])
    assert [c["step"] for c in calls] == list(range(len(calls)))
    assert list(calls[0]) == ["t", "step", "obs", "q", "tcp", "collisions", "contacts"]
    assert calls[0]["q"] == calls[0]["obs"]
    position, quaternion = calls[0]["tcp"]
    assert len(position) == 3 and len(quaternion) == 4
    # The run ended when the policy answered None: its span and the step's
    # Done time are that tick.
    end = times[-1]
    (span,) = [m for m in timeline.moves("arm") if m[0] == "policy reach"]
    assert span[1] == pytest.approx(0.0) and span[2] == pytest.approx(end)
    assert timeline.step_span("reach").end == pytest.approx(end)
    reached = timeline.sample(end, "arm")
    np.testing.assert_allclose(reached, GOAL, atol=2e-3)


def test_a_policy_through_a_joint_target_control_and_its_time_limit():
    seen = []

    def act(inputs):
        seen.append(inputs["t"])
        return [1.0, -1.0]

    control = {"kind": "joint_target", "indices": [0, 1], "limits": [[-0.5, 0.5], [0.0, 0.4]]}
    policy = rl.Policy(act, channels=[], control=control)
    timeline = cell(hz=10.0, max_duration=0.5).simulate_sequence("cycle", dt=0.01, policies={"reach": policy})
    # Decisions at 0, 0.1, ... while the clock is below the end; the run ends
    # by its limit.
    assert seen == pytest.approx([0.0, 0.1, 0.2, 0.3, 0.4])
    assert timeline.step_span("reach").end == pytest.approx(0.5)
    q = timeline.sample(0.5, "arm")
    assert q[0] == pytest.approx(0.5) and q[1] == pytest.approx(0.0)


def commands(k):
    """The 100 Hz command k: joint 0 along a sine of 0.4 rad, joint 3 sent
    between -0.2 and -1.0 rad every 20 commands, which it reaches at its
    10 rad/s and holds."""
    q = [0.0] * 7
    q[0] = 0.4 * np.sin(0.3 * k)
    q[3] = -1.0 if (k // 20) % 2 else -0.2
    return q


def between(track, ts):
    """The track at the times ts, one row per time."""
    return np.array([track.sample(t, "arm") for t in ts])


@pytest.mark.parametrize("control", [None, {"kind": "joint_delta", "indices": [0, 3], "max_step": 0.05}],
                         ids=["joints", "joint_delta"])
def test_a_policy_bakes_the_track_its_commands_make_live(control):
    """The same commands at 100 Hz, from a policy in a bake and from Python
    stepping a live rollout, make the same track; the bake's track passes
    through what the policy saw at each decision, and between two decisions
    stays between them (a held joint holds)."""
    def action(k):
        if control is None:
            return commands(k)
        return [np.sin(0.3 * k), -1.0 if (k // 20) % 2 else 1.0]

    seen = []

    def act(inputs):
        seen.append((inputs["t"], np.array(inputs["q"])))
        return action(inputs["step"])

    scene = cell(hz=100.0, max_duration=1.0)
    baked = scene.simulate_sequence("cycle", dt=0.01, policies={"reach": rl.Policy(act, channels=[], control=control)})

    live_scene = cell()
    live_scene.sequence("wait").step("wait", transition=seq.elapsed(1.0))
    live = live_scene.open_rollout(["wait"], dt=0.01)
    live.drive()
    if control is not None:
        live.set_control(json.dumps(control))
    for k in range(100):
        if control is None:
            live.command(action(k))
        else:
            live.act(action(k))
        live.tick()
    lived = live.finish(publish=False)

    ts = np.arange(0, 1.0 + 1e-9, 1e-3)
    np.testing.assert_allclose(between(baked, ts), between(lived, ts), rtol=0, atol=1e-12)
    assert [t for t, _ in seen] == pytest.approx(0.01 * np.arange(100))
    for (t0, q0), (t1, q1) in zip(seen, seen[1:]):
        np.testing.assert_allclose(baked.sample(t0, "arm"), q0, rtol=0, atol=1e-12)
        inside = between(baked, np.linspace(t0, t1, 11))
        assert np.all(inside >= np.minimum(q0, q1) - 1e-12) and np.all(inside <= np.maximum(q0, q1) + 1e-12), t0


@pytest.mark.parametrize("act, text", [
    (lambda inputs: 1 / 0, "policy `reach`: reach (ZeroDivisionError: division by zero)"),
    (lambda inputs: "go", "policy `reach`: reach (ValueError: a policy must return its action (a sequence of floats) "
                          "or None)"),
    (lambda inputs: 2.0, "policy `reach`: reach (ValueError: a policy must return its action (a sequence of floats) "
                         "or None)"),
    (lambda inputs: [0.0], "policy `reach`: reach (ValueError: the policy answered 1 values, its robot takes 7)"),
    # The length is judged before a value is read.
    (lambda inputs: np.zeros(10**8), "policy `reach`: reach (ValueError: the policy answered 100000000 values, "
                                     "its robot takes 7)"),
])
def test_driver_failures_fail_the_bake(act, text):
    policy = rl.Policy(act, channels="[]")
    with pytest.raises(ValueError) as raised:
        cell().simulate_sequence("cycle", policies={"reach": policy})
    assert str(raised.value) == "step 0 (`reach`): " + text


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, MemoryError])
def test_an_interrupt_exit_or_full_memory_in_a_policy_leaves_the_bake_as_it_is(raised):
    def act(inputs):
        raise raised("from the policy")

    with pytest.raises(raised, match="^from the policy$"):
        cell().simulate_sequence("cycle", policies={"reach": rl.Policy(act, channels="[]")})


def leaning(calls):
    """Leans the arm forward onto whatever stands in front of it."""
    def act(inputs):
        calls.append(inputs)
        return [0.0, 1.2, 0.0, 0.0, 0.0, 0.0, 0.0]
    return rl.Policy(act, channels="[]")


def test_a_policy_sees_its_robot_touch_a_table_kinematic_and_a_box_settle_under_physics():
    # Kinematic: the arm leans onto a table; every decision after the touch
    # is told the pairs.
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_box("table", [0.4, 0.4, 0.05], [0.5, 0.0, 0.9])
    scene.sequence("p").step("pol", actions=[seq.policy("pp", 10.0, 1.0)], transition=seq.done())
    calls = []
    scene.simulate_sequence("p", policies={"pp": leaning(calls)})
    touched = [c["collisions"] for c in calls if c["collisions"]]
    assert touched and all(("arm", "table") in {(a.split("/")[0], b) for a, b in pairs} for pairs in touched)
    # Physics: a dynamic crate resting on the ground is a contact from the
    # second decision on.
    scene = cell()
    scene.set_physics("crate", dynamic=True, mass=2.0)
    calls = []
    scene.simulate_sequence("cycle", policies={"reach": leaning(calls)}, physics=zv.Physics(world=True, ground=0.0))
    contacts = calls[1]["contacts"]
    assert contacts and all(isinstance(a, str) and isinstance(b, str) and f >= 0.0 for a, b, f in contacts)
    assert any("crate" in (a, b) for a, b, _ in contacts)


@pytest.mark.parametrize("policies, text", [
    ({"reach": rl.Policy(lambda i: None, channels='[{"kind":"tcp_pose","robot":"nope"}]')},
     "step -: policy `reach`: observation: unknown robot `nope`"),
    ({"reach": rl.Policy(lambda i: None, channels="[]", control='{"kind":"joint_delta"}')},
     "step -: policy `reach`: control spec: missing field `indices`"),
    ({"spare": rl.Policy(lambda i: None, channels="[")},
     "step -: policy `spare`: observation spec: EOF while parsing a list at line 1 column 1"),
])
def test_specs_are_checked_when_the_bake_is_prepared(policies, text):
    scene = cell()
    scene.sequence("idle").step("wait")
    with pytest.raises(ValueError) as raised:
        scene.simulate_sequence("idle", policies=policies)
    assert str(raised.value) == text


def test_a_control_that_does_not_bind_fails_the_step():
    policy = rl.Policy(lambda i: [0.0], channels="[]", control='["joint_delta",[9],0.1]')
    with pytest.raises(ValueError) as raised:
        cell().simulate_sequence("cycle", policies={"reach": policy})
    assert str(raised.value) == "step 0 (`reach`): policy `reach`: control: joint index 9 out of range (dof 7)"


def test_observation_dims_size_a_spec_against_the_cell():
    scene = cell()
    spec = [{"kind": "joints", "robot": "arm", "velocities": True}, {"kind": "tcp_pose", "robot": "arm"},
            ["relative", "arm/tcp", "crate"], {"kind": "collision"}]
    assert scene._observation_dims(json.dumps(spec)) == [14, 7, 7, 1]
    with pytest.raises(ValueError, match=r"^observation spec: "):
        scene._observation_dims("not json")
    with pytest.raises(ValueError, match=r"^observation: unknown lidar `l`$"):
        scene._observation_dims('[{"kind":"lidar","lidar":"l"}]')


# ---- the documented specs -------------------------------------------------------------

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.md"


def docstring_example(doc: str) -> str:
    """The indented block after the line "Example:" of a docstring."""
    lines = inspect.cleandoc(doc).splitlines()
    start = lines.index("Example:") + 1
    return textwrap.dedent("\n".join(lines[start:]))


def guide_examples(section: str) -> list[str]:
    text = GUIDE.read_text(encoding="utf-8")
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, flags=re.S)


@pytest.mark.parametrize("doc", [zv.LiveRollout.set_observation.__doc__, zv.LiveRollout.set_control.__doc__,
                                 rl.Policy.__doc__, rl.VecEnv.__doc__],
                         ids=["set_observation", "set_control", "Policy", "VecEnv"])
def test_the_docstring_examples_run(doc, capsys):
    exec(compile(docstring_example(doc), "<example>", "exec"), {})


def test_the_guides_learning_examples_run():
    # One cell for the section: its blocks follow on from each other.
    blocks = guide_examples("Learning specs")
    assert len(blocks) == 2
    namespace: dict = {}
    for block in blocks:
        exec(compile(block, "<guide>", "exec"), namespace)
