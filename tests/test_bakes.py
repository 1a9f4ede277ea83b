"""Sequence bakes from Python, as users run them: programs written with
zorvane.seq on a cell of two pybullet arms, baked into timelines that
repeat exactly, answer their queries, and fail with the exact texts; the
argument checks in order; the result classes' algorithms and texts; and
the clearance replay beside pybullet's own distance query."""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np
import pytest
from _two_arms import two_arms

import zorvane as zv
from zorvane import seq


# ---- a two-robot cell --------------------------------------------------------

def two_arm_cell() -> zv.Scene:
    """The iiwa feeds, the xArm checks: the feeder raises `go` and ramps;
    the checker waits for the rising edge, ramps, and picks its branch by
    `part_ok`, which the feeder writes after its ramp."""
    scene = two_arms()
    scene.add_box("table", [0.6, 0.6, 0.05], [0.6, 0.9, 0.3])
    scene.define_signal("go")
    scene.define_signal("part_ok")

    feeder = scene.sequence("feeder")
    feeder.step("arm", actions=[seq.set_signal("go", True)], transition=seq.elapsed(0.2))
    feeder.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.6, "lbr_iiwa_joint_2": 0.3}, 0.5, robot="iiwa")],
                transition=seq.done())
    feeder.step("report", actions=[seq.set_signal("part_ok", True), seq.set_signal("go", False)],
                transition=seq.elapsed(0.1))

    checker = scene.sequence("checker")
    checker.step("wait", transition=seq.rising("go"))
    checker.step("look", actions=[seq.ramp({"joint1": -0.5}, 1.0, robot="xarm")], transition=seq.done())
    route = checker.select("route")
    good = route.when(seq.signal("part_ok", True))
    good.step("pass", actions=[seq.ramp({"joint1": 0.0}, 0.4, robot="xarm")],
              transition=seq.all_of(seq.done(), seq.elapsed(0.4)))
    bad = route.when(seq.immediately())
    bad.step("reject", transition=seq.elapsed(1.0))
    checker.step("end", transition=seq.immediately())
    return scene


@pytest.fixture(scope="module")
def cell():
    return two_arm_cell()


@pytest.fixture(scope="module")
def baked(cell):
    return cell.simulate_sequences(["feeder", "checker"])


def test_a_cell_bakes_to_the_same_timeline_twice(cell, baked):
    again = cell.simulate_sequences(("feeder", "checker"), scenario="baseline")
    for prop in ("duration", "robots", "step_spans", "signals", "branches", "sequences"):
        assert getattr(again, prop) == getattr(baked, prop), prop
    for t in np.linspace(-0.1, baked.duration + 0.1, 23):
        for robot in baked.robots:
            assert again.sample(t, robot=robot) == baked.sample(t, robot=robot)
    assert baked.sequences == ["feeder", "checker"]
    assert baked.robots == ["iiwa", "xarm"]
    assert (baked.scenario, baked.physics, baked.physics_scope, baked.contacts, baked.cloths, baked.ropes) == (
        None, None, None, [], [], [])


def test_the_program_runs_as_written(baked):
    # With several programs a step is named after its program too.
    names = [name for name, _, _ in baked.step_spans]
    assert names == ["feeder/arm", "checker/wait", "checker/look", "feeder/reach", "feeder/report", "checker/route",
                     "checker/pass", "checker/end"]
    # part_ok was written before the checker reached its branch: arm 0.
    assert baked.branches == [("checker", "route", 0)]
    go, ok = baked.signal("go"), baked.signal("part_ok")
    reach, report, look = (baked.step_span(f) for f in ("feeder/reach", "feeder/report", "checker/look"))
    assert go.kind == "signal" and go.edges[0] == (0.0, False)
    assert go.high_spans() == [(0.0, report.start)]
    assert go.rising_edges() == [0.0]
    assert ok.rising_edges() == [report.start] and ok.high_spans() == [(report.start, baked.duration)]
    # The checker leaves `wait` at the rising edge, in the first scan.
    assert baked.step_span("checker/wait").end == 0.0
    assert reach.duration == pytest.approx(0.5, abs=0.011) and look.duration == pytest.approx(1.0, abs=0.011)
    # The ramps reached their targets and the moves were recorded.
    assert baked.sample(baked.duration, robot="iiwa")[:2] == pytest.approx([0.6, 0.3])
    assert baked.sample(baked.duration, robot="xarm")[0] == pytest.approx(0.0, abs=1e-12)
    assert baked.sample(look.end, robot="xarm")[0] == pytest.approx(-0.5)
    assert baked.moves(robot="xarm") == [("ramp", look.start, look.end), ("ramp", 1.0, pytest.approx(1.4))]
    # A ramp's move lasts its duration; the step waits for the tick after.
    (_, start, end), = baked.moves(robot="iiwa")
    assert (start, end) == (reach.start, pytest.approx(reach.end))
    assert baked.robot_busy(robot="iiwa") == [(start, end)]
    assert baked.busy_seconds(robot="iiwa") == end - start
    # The xArm's two ramps meet end to start: one busy interval.
    assert baked.robot_busy(robot="xarm") == [(0.0, baked.moves(robot="xarm")[1][2])]
    util = baked.utilizations()
    assert list(util) == ["iiwa", "xarm"]
    assert util == {"iiwa": (end - start) / baked.duration, "xarm": baked.utilization(robot="xarm")}
    assert baked.base_pose(0.3, robot="iiwa") is None
    assert baked.footfalls(robot="xarm") == [] and baked.locomotion(robot="xarm") == []
    assert baked.process_spans(robot="xarm") == [] and baked.conveyor_stalls() == []


def test_a_stuck_input_makes_the_program_wait_until_it_times_out(cell):
    cell.add_scenario("jammed", faults=[{"target": "go", "kind": "stuck", "value": False}])
    try:
        with pytest.raises(ValueError) as raised:
            cell.simulate_sequences(["feeder", "checker"], max_duration=2.0, scenario="jammed")
        assert str(raised.value) == "timed out after 2s; programs waiting at: checker/wait — forced: go=false"
        # The scenario name is compared exactly: this one is unknown.
        with pytest.raises(ValueError) as raised:
            cell.simulate_sequence("feeder", scenario="Baseline")
        assert str(raised.value) == "unknown scenario `Baseline`"
    finally:
        cell.remove_scenario("jammed")


def test_the_timeline_chooses_robots_and_arms_with_its_own_texts(cell, baked):
    several = "the timeline has 2 robots; pass robot=<name> (one of: `iiwa`, `xarm`)"
    for call in (lambda: baked.sample(0.0), lambda: baked.moves(), lambda: baked.utilization(),
                 lambda: baked.robot_busy(), lambda: baked.trajectory):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == several
    with pytest.raises(ValueError) as raised:
        baked.sample(0.0, robot="IIWA")
    assert str(raised.value) == "unknown robot `IIWA` (robots: `iiwa`, `xarm`)"
    groups = cell.robot_of("xarm").groups
    with pytest.raises(ValueError) as raised:
        baked.moves(robot="xarm", group="left")
    assert str(raised.value) == "unknown group `left`; groups: [" + ", ".join(f'"{g}"' for g in groups) + "]"
    with pytest.raises(ValueError) as raised:
        baked.busy_seconds(robot="xarm", group="left")
    assert str(raised.value).startswith("unknown group `left`; groups: [")
    assert baked.busy_seconds(robot="xarm", group=groups[0]) == 0.0  # the ramps name no arm
    with pytest.raises(ValueError) as raised:
        baked.robot_trajectory(robot="xarm", group="left")
    assert str(raised.value) == "unknown group `left`"
    with pytest.raises(TypeError, match=r"^argument 'robot': "):
        baked.sample(0.0, robot=1)


def test_lookups_by_name_list_what_there_is(baked):
    with pytest.raises(ValueError) as raised:
        baked.step_span("pick")
    assert str(raised.value) == ("unknown step `pick` (steps: feeder/arm, checker/wait, checker/look, feeder/reach, "
                                 "feeder/report, checker/route, checker/pass, checker/end)")
    with pytest.raises(ValueError) as raised:
        baked.signal("stop")
    assert str(raised.value) == "unknown signal `stop` (lanes: go, part_ok)"
    for call, text in [
        (lambda: baked.object_pose("table", 0.0), "`table` is not tracked by this timeline"),
        (lambda: baked.object_visible("table", 0.0), "`table` is not tracked by this timeline"),
        (lambda: baked.vehicle_airborne("table"), "`table` is not a vehicle of this timeline's scene"),
    ]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == text
    assert baked.settled_at("table") is None


def test_results_are_fresh_copies_and_the_live_scene_is_left_alone(cell, baked):
    robots = baked.robots
    robots.append("ghost")
    assert baked.robots == ["iiwa", "xarm"]
    spans = baked.step_spans
    spans.clear()
    assert baked.step_spans
    # The bake ran on a copy: the live robots stand where they stood.
    assert cell.joint_positions_of("iiwa") == [0.0] * 7
    assert cell.joint_positions_of("xarm") == [0.0] * 6


# ---- the argument checks -----------------------------------------------------

def policy(channels="[]", control=None):
    def act(obs):
        return []
    act.channels = channels
    if control is not None:
        act.control = control
    return act


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"dt": 0}, ValueError, "dt must be positive, got 0"),
        ({"dt": float("nan")}, ValueError, "dt must be positive, got NaN"),
        ({"dt": -0.0, "max_duration": float("nan")}, ValueError, "dt must be positive, got -0"),
        ({"max_duration": float("inf")}, ValueError, "max_duration must be a finite positive number of seconds, got inf"),
        ({"max_duration": float("nan"), "plan_resolution": 0}, ValueError,
         "max_duration must be a finite positive number of seconds, got NaN"),
        ({"max_duration": -float("inf")}, ValueError,
         "max_duration must be a finite positive number of seconds, got -inf"),
        ({"max_duration": 0}, ValueError, "max_duration must be a finite positive number of seconds, got 0"),
        ({"max_duration": -1, "physics": 1}, ValueError,
         "max_duration must be a finite positive number of seconds, got -1"),
        ({"dt": 1e-300}, ValueError,
         "dt = 1e-300 s over up to 120 s asks for more than 10000000 ticks; take a larger dt"),
        ({"dt": 1e-4, "max_duration": 1000.5}, ValueError,
         "dt = 0.0001 s over up to 1000.5 s asks for more than 10000000 ticks; take a larger dt"),
        ({"physics": zv.Physics(substeps=2**32 - 1)}, ValueError,
         "substeps = 4294967295 asks for more than 1000 engine steps per tick; take fewer substeps"),
        ({"dt": 1e-3, "physics": zv.Physics(settle=9881)}, ValueError,
         "dt = 0.001 s over up to 10001 s asks for more than 10000000 ticks; take a larger dt"),
        ({"plan_resolution": 0, "toolpath_spin": "x"}, ValueError, "plan_resolution must be positive, got 0"),
        ({"plan_resolution": 1e-7 * -1}, ValueError, "plan_resolution must be positive, got -0.0000001"),
        ({"toolpath_spin": "Greedy", "physics": 1}, ValueError, 'spin must be "greedy" or "optimize", got "Greedy"'),
        ({"physics": 1, "policies": {1: None}}, ValueError, "physics must be a bool or an engine name string"),
        ({"physics": "Tarvex"}, ValueError, 'unknown physics engine `Tarvex` (available: "tarvex")'),
        ({"policies": {1: policy()}}, ValueError, "policies: keys are the policy names (str)"),
        ({"policies": {"pick": 3}}, ValueError,
         'policies["pick"] is not callable: pass a zorvane.rl.Policy (or any callable with a `channels` attribute)'),
        ({"policies": {"pick": policy(channels=None)}}, ValueError,
         'policies["pick"] has no `channels` attribute (the JSON channel list a zorvane.rl.Policy carries)'),
        ({"policies": {"pick": policy(control=b"{}")}}, ValueError,
         'policies["pick"].control must be the JSON control spec (str)'),
        ({"policies": [("pick", policy())]}, TypeError, "argument 'policies': "),
        ({"dt": "0.01", "max_duration": float("nan")}, TypeError, "argument 'dt': "),
        ({"scenario": 1, "dt": 0}, TypeError, "argument 'scenario': "),
    ],
)
def test_sequence_bakes_check_their_arguments_in_order(kwargs, error, text):
    scene = zv.Scene()
    with pytest.raises(error) as raised:
        scene.simulate_sequence("cycle", **kwargs)
    assert str(raised.value).startswith(text)
    if error is ValueError:
        assert str(raised.value) == text


def test_names_must_be_a_list_and_past_the_checks_the_rollout_decides():
    scene = zv.Scene()
    with pytest.raises(TypeError, match=r"^argument 'names': "):
        scene.simulate_sequences("cycle")
    scene.define_signal("x")
    scene.sequence("cycle").step("w", transition=seq.signal("x", True))
    # Past the checks the rollout's own refusals arrive unchanged: an empty
    # list, a policy whose control spec does not read, and a limit applied from the first
    # tick.
    for kwargs, text in [
        ({"names": []}, "step -: no sequences to simulate"),
        ({"names": ["cycle"], "policies": {"p": policy(control="{}")}, "toolpath_spin": "optimize"},
         "step -: policy `p`: control spec: missing field `kind` at line 1 column 2"),
        ({"names": ["cycle"], "max_duration": 5e-324, "physics": False},
         "timed out after 5e-324s waiting in step 0 (`w`)"),
        ({"names": ["nope"], "max_duration": 1}, "unknown sequence `nope`"),
    ]:
        with pytest.raises(ValueError) as raised:
            scene.simulate_sequences(**kwargs)
        assert str(raised.value) == text


# ---- signals, spans and clearance on a program of known timing ---------------

@pytest.fixture(scope="module")
def pulse():
    """A lane high from 1 s to 3 s of a 5 s cycle, no robot."""
    scene = zv.Scene()
    scene.define_signal("lane")
    s = scene.sequence("pulse")
    s.step("low", transition=seq.elapsed(1.0))
    s.step("high", actions=[seq.set_signal("lane", True)], transition=seq.elapsed(2.0))
    s.step("again", actions=[seq.set_signal("lane", False)], transition=seq.elapsed(2.0))
    return scene.simulate_sequence("pulse")


def test_a_signal_track_reads_its_edges_and_high_time(pulse):
    assert pulse.duration == pytest.approx(5.0, abs=1e-9)
    lane = pulse.signal("lane")
    assert lane.edges == [(0.0, False), (1.0, True), (3.0, False)]
    cases = [(0.5, False), (1.0, True), (1.0 - 1e-13, True), (1.0 - 1e-11, False), (3.0, False), (-1.0, False),
             (2.999, True), (7.0, False)]
    assert [lane.value_at(t) for t, _ in cases] == [want for _, want in cases]
    assert (lane.rising_edges(), lane.falling_edges()) == ([1.0], [3.0])
    assert lane.high_spans() == [(1.0, 3.0)] and lane.high_total() == 2.0
    assert repr(lane) == f"SignalTrack('lane', 1 rising, on 2.000s of {pulse.duration:.3f}s)"
    with pytest.raises(TypeError, match=r"^argument 't': "):
        lane.value_at("1")
    span = pulse.step_span("high")
    assert (span.name, span.start, span.end, span.duration) == ("high", 1.0, 3.0, 2.0)
    assert repr(span) == "Span('high', 1.000s..3.000s)"
    assert pulse.signals == [("lane", [(0.0, False), (1.0, True), (3.0, False)])]
    assert pulse.utilizations() == {} and pulse.robots == []
    with pytest.raises(ValueError) as raised:
        pulse.sample(1.0)
    assert str(raised.value) == "the timeline has 0 robots; pass robot=<name> (one of: )"


def test_result_classes_are_documented_and_cannot_be_made_from_python():
    assert zv.SequenceTimeline.__doc__ == (
        "A baked sequence rollout: per-robot joint tracks, grasped-object\n"
        "motion, signal waveforms, and step spans (the timing chart).")
    assert zv.Span.__doc__ == "One step's baked interval on a timeline."
    assert zv.SignalTrack.__doc__ == "A signal/sensor/device waveform lane on a baked timeline."
    for cls in (zv.SequenceTimeline, zv.Span, zv.SignalTrack, zv.Clearance):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}"):
            cls()


def test_min_clearance_refuses_a_bad_step_and_a_cell_with_nothing_to_measure(pulse):
    for dt, shown in [(0, "0"), (-0.01, "-0.01"), (float("inf"), "inf"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError) as raised:
            pulse.min_clearance(dt)
        assert str(raised.value) == f"dt must be positive, got {shown}"
    with pytest.raises(ValueError) as raised:
        pulse.min_clearance()
    assert str(raised.value) == "nothing to measure: the cell has no enabled environment obstacle with collision geometry"
    # A step that would need more samples than the replay takes is refused.
    with pytest.raises(ValueError, match=r"clearance samples; take a larger dt$"):
        pulse.min_clearance(1e-9)


# A one-joint arm whose only collision shape is a ball on a 0.5 m lever:
# pybullet measures a ball against boxes exactly, so both must agree to
# rounding.
LEVER = """<robot name="lever">
  <link name="base"/>
  <link name="arm">
    <inertial><mass value="1"/><inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial>
    <collision><origin xyz="0.5 0 0"/><geometry><sphere radius="0.05"/></geometry></collision>
  </link>
  <joint name="swing" type="revolute">
    <parent link="base"/><child link="arm"/><origin xyz="0 0 0.3"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" effort="10" velocity="2"/>
  </joint>
</robot>
"""


def test_min_clearance_agrees_with_pybullet_at_the_same_samples(tmp_path):
    pybullet = pytest.importorskip("pybullet")
    urdf = tmp_path / "lever.urdf"
    urdf.write_text(LEVER)
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf), name="lever")
    boxes = {"post": ([0.1, 0.1, 0.6], [0.2, 0.62, 0.3]), "wall": ([0.05, 1.0, 0.6], [0.8, 0.0, 0.3])}
    for name, (size, position) in boxes.items():
        scene.add_box(name, size, position)
    s = scene.sequence("sweep")
    s.step("out", actions=[seq.ramp({"swing": 1.2}, 0.7)], transition=seq.done())
    s.step("in", actions=[seq.ramp({"swing": -0.3}, 0.9)], transition=seq.done())
    timeline = scene.simulate_sequence("sweep")
    dt = 0.05
    clearance = timeline.min_clearance(dt)

    client = pybullet.connect(pybullet.DIRECT)
    try:
        arm = pybullet.loadURDF(str(urdf), useFixedBase=True, physicsClientId=client)
        ids = [pybullet.createMultiBody(0, pybullet.createCollisionShape(
            pybullet.GEOM_BOX, halfExtents=[v / 2 for v in size], physicsClientId=client),
            basePosition=position, physicsClientId=client) for size, position in boxes.values()]
        n = math.ceil(timeline.duration / dt)
        best = None
        for k in range(n + 1):
            t = min(k * dt, timeline.duration)
            pybullet.resetJointState(arm, 0, timeline.sample(t)[0], physicsClientId=client)
            d = min(p[8] for body in ids
                    for p in pybullet.getClosestPoints(arm, body, 10.0, physicsClientId=client))
            if best is None or d < best[0]:
                best = (d, t)
    finally:
        pybullet.disconnect(client)
    assert clearance.pair is None
    assert clearance.distance == pytest.approx(best[0], abs=1e-6)
    assert clearance.t == best[1]
    assert repr(clearance) == f"Clearance({clearance.distance:.4f} m at t={clearance.t:.3f}s)"


def test_a_touch_names_the_pair_at_the_time_it_touched(tmp_path):
    urdf = tmp_path / "lever.urdf"
    urdf.write_text(LEVER)
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf), name="lever")
    scene.add_box("post", [0.1, 0.1, 0.6], [0.0, 0.5, 0.3])
    s = scene.sequence("hit")
    s.step("swing", actions=[seq.ramp({"swing": 1.6}, 1.0)], transition=seq.done())
    timeline = scene.simulate_sequence("hit")
    c = timeline.min_clearance(0.01)
    assert c.pair == ("arm", "post") and c.distance <= 0.0
    # The sample before it was still clear.
    assert 0.0 < c.t < timeline.duration
    assert repr(c) == f"Clearance(contact at t={c.t:.3f}s: arm <-> post)"


# ---- the program builder -------------------------------------------------------

def test_the_builder_hands_the_scene_the_records_the_core_reads():
    scene = zv.Scene()
    builder = scene.sequence("cycle")
    assert scene.sequence_names == ["cycle"]  # held from the start
    builder.step("a", actions=[seq.motion("m"), seq.toolpath("tp", robot="r"), seq.policy("p", 10, 2.0, group="left"),
                               seq.attach("box", touch_links=["f1"]), seq.detach("box"), seq.track("box", link="l"),
                               seq.untrack(group="left"), seq.crouch(None, 0.1, duration=1.0),
                               seq.start("belt"), seq.stop("belt"), seq.set_speed("belt", 0.2),
                               seq.move_to("axis", 0.4), seq.move_to("lift", "2F"), seq.goto("cart", "dock"),
                               seq.advance("belt", 0.3), seq.ramp({"j": 1}, 2, check=True)],
                 transition=seq.any_of(seq.robot_done("r"), seq.robot_done("r", group="left"),
                                       seq.device_done("axis"), seq.falling("x")))
    sel = builder.select("branch")
    inner = sel.when(seq.signal("x", False))
    inner.select("deeper").when(seq.elapsed(1)).step("leaf")
    record = json.loads(builder.to_json())
    actions = [a["type"] for a in record["steps"][0]["actions"]]
    assert actions[:8] == ["start_motion", "start_toolpath", "policy", "attach", "detach", "track", "untrack", "crouch"]
    assert [a["command"]["type"] for a in record["steps"][0]["actions"][8:15]] == [
        "start", "stop", "set_speed", "move_to", "move_to_stop", "goto", "advance"]
    assert record["steps"][1]["select"][0]["steps"][0]["select"][0]["steps"][0]["name"] == "leaf"
    assert record["steps"][0]["transition"]["conditions"][1] == {"type": "group_done", "robot": "r", "group": "left"}
    # Every change replaces the stored program; the core accepted each.
    assert scene.sequence_names == ["cycle"]
    for bad, error in [(lambda: builder.step("x", actions=[{"type": "nope"}]), TypeError),
                       (lambda: builder.step("x", transition="done"), TypeError),
                       (lambda: seq.elapsed(float("inf")), ValueError),
                       (lambda: seq.signal("x", 1), TypeError)]:
        with pytest.raises(error):
            bad()


def test_busy_time_merges_overlapping_and_touching_moves_only():
    """One arm: two ramps at once (the shorter inside the longer), a pause,
    then one more ramp that starts when the last ended."""
    fixture = pathlib.Path(__file__).parent / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"
    scene = zv.Scene(zv.Robot.from_urdf(fixture), name="iiwa")
    s = scene.sequence("busy")
    s.step("both", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.4}, 0.6), seq.ramp({"lbr_iiwa_joint_2": 0.2}, 0.3)],
           transition=seq.done())
    s.step("pause", transition=seq.elapsed(0.25))
    s.step("one", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.0}, 0.5)], transition=seq.done())
    s.step("two", actions=[seq.ramp({"lbr_iiwa_joint_3": 0.1}, 0.5)], transition=seq.done())
    tl = scene.simulate_sequence("busy")
    moves = tl.moves()
    assert [(m[1], m[2]) for m in moves[:2]] == [(0.0, 0.6), (0.0, 0.3)]
    one, two = tl.step_span("one"), tl.step_span("two")
    (a0, a1), (b0, b1) = tl.robot_busy()
    # The inner ramp does not shorten the outer one; the pause splits; the
    # last two ramps meet (within 1e-12 s of the tick clock) and join.
    assert (a0, a1) == (0.0, 0.6)
    assert b0 == one.start and b1 == pytest.approx(two.end)
    assert tl.busy_seconds() == pytest.approx(0.6 + (b1 - b0))
    assert tl.utilization() == pytest.approx(tl.busy_seconds() / tl.duration)
    assert tl.utilizations() == {"iiwa": tl.utilization()}
    # One robot answers without robot=, its cycle track too.
    assert tl.sample(-1.0) == [0.0] * 7
    track = tl.trajectory
    assert track.positions == tl.robot_trajectory().positions and track.duration == tl.duration
    assert track.sample(tl.duration / 3) == tl.sample(tl.duration / 3)
