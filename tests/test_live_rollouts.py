"""Live rollouts from Python, as users step them: a pybullet iiwa cell opened,
ticked to its end and finished into the timeline the bake makes; a driven
robot replaying another bake's track; pinocchio beside the live link poses
and holding torques; the drag hand on a physics box; the refusals in their
order with their exact texts."""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from _build_tools import import_data
from _pin_tools import configuration

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
DATA = pathlib.Path(pybullet_data.getDataPath())
IIWA = DATA / "kuka_iiwa" / "model.urdf"
XARM = DATA / "xarm" / "xarm6_robot.urdf"
J1 = "lbr_iiwa_joint_1"


def iiwa_cell() -> zv.Scene:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("table", [0.6, 0.6, 0.05], [0.6, 0.9, 0.3])
    scene.define_signal("busy")
    cycle = scene.sequence("cycle")
    cycle.step("reach", actions=[seq.set_signal("busy", True), seq.ramp({J1: 0.6, "lbr_iiwa_joint_2": 0.4}, 1.5)],
               transition=seq.done())
    cycle.step("back", actions=[seq.ramp({J1: -0.3}, 1.2)], transition=seq.done())
    cycle.step("rest", actions=[seq.set_signal("busy", False)], transition=seq.elapsed(0.2))
    idle = scene.sequence("idle")
    idle.step("wait", transition=seq.elapsed(3.0))
    forever = scene.sequence("forever")
    forever.step("wait", transition=seq.rising("busy"))
    return scene


@pytest.fixture(scope="module")
def cell():
    return iiwa_cell()


def same_timeline(a, b):
    for prop in ("duration", "robots", "step_spans", "signals", "branches", "sequences", "scenario"):
        assert getattr(a, prop) == getattr(b, prop), prop
    for t in np.linspace(0.0, a.duration, 57):
        assert a.sample(t) == b.sample(t)


def test_a_rollout_stepped_to_its_end_finishes_into_the_bake(cell):
    live = cell.open_rollout("cycle", dt=0.00025)
    assert (live.t, live.dt, live.finished, live.steps()) == (0.0, 0.00025, False, [("cycle", "reach")])
    assert live.tick() == 0.00025 and live.tick(0) == 0.00025
    assert live.signal("busy") is True
    while not live.finished:
        live.tick()
    assert live.t / live.dt > 10000 and live.steps() == [("cycle", None)]
    snapshot = live.timeline()
    assert snapshot is not live.timeline() and live.t == snapshot.duration
    done = live.finish(publish=False)
    same_timeline(done, cell.simulate_sequence("cycle", dt=0.00025))
    same_timeline(done, snapshot)
    for probe in (lambda: live.t, lambda: live.finished, live.steps, live.timeline, live.tick,
                  lambda: live.finish(), lambda: live.joint_positions(), live.clearance):
        with pytest.raises(ValueError, match="^this rollout is finished$"):
            probe()


def test_a_driven_robot_replays_another_bakes_track_exactly(cell):
    baked = cell.simulate_sequence("cycle")
    live = cell.open_rollout("idle")
    live.drive()
    for k in range(1, int(round(baked.duration / live.dt)) + 1):
        live.command(baked.sample(k * live.dt))
        t = live.tick()
        assert live.joint_positions() == baked.sample(t), t
    # Velocities are the last tick's differences.
    q, q_prev = np.array(baked.sample(live.t)), np.array(baked.sample(live.t - live.dt))
    assert np.allclose(live.joint_velocities(), (q - q_prev) / live.dt, atol=1e-9)


def test_link_poses_follow_pinocchio_forward_kinematics(cell):
    pin = pytest.importorskip("pinocchio")
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    live = cell.open_rollout("cycle")
    assert live.joint_velocities() == [0.0] * 7
    names = [model.names[j] for j in range(1, model.njoints)]
    for _ in range(4):
        live.tick(40)
        q = configuration(pin, model, dict(zip(names, live.joint_positions())))
        pin.forwardKinematics(model, data, q)
        pin.updateFramePlacements(model, data)
        for link in ("lbr_iiwa_link_3", "lbr_iiwa_link_7"):
            placement = data.oMf[model.getFrameId(link)]
            position, quaternion = live.link_pose(link)
            assert np.allclose(position, placement.translation, atol=1e-9)
            rotation = pin.Quaternion(np.array(quaternion)).toRotationMatrix()
            assert np.allclose(rotation, placement.rotation, atol=1e-9)
    assert live.tcp_pose() == live.link_pose("lbr_iiwa_link_7")


def dynamic_cell() -> zv.Scene:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.set_robot_physics(dynamic=True)
    scene.add_box("crate", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    scene.set_physics("crate", dynamic=True, mass=2.0)
    scene.add_box("fixture", [0.2, 0.2, 0.2], [-1.0, 0.0, 0.1])
    scene.set_physics("fixture")
    return scene


def test_gravity_torques_match_pinocchio_on_a_dynamic_robot():
    pin = pytest.importorskip("pinocchio")
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    live = dynamic_cell().open_rollout([], physics=zv.Physics(world=True, ground=0.0), max_duration=5.0)
    assert live.is_dynamic()
    live.drive()
    live.command([0.3, 0.5, 0.0, -0.6, 0.0, 0.4, 0.0])
    live.tick(100)
    names = [model.names[j] for j in range(1, model.njoints)]
    q = configuration(pin, model, dict(zip(names, live.joint_positions())))
    want = pin.computeGeneralizedGravity(model, data, q)
    assert np.allclose(live.gravity_torques(), want, atol=1e-6)
    kinematic = iiwa_cell().open_rollout("idle")
    with pytest.raises(ValueError, match=r"^gravity torques need a dynamic robot \(Scene.set_robot_physics\) under physics$"):
        kinematic.gravity_torques()


def test_gravity_torques_weigh_the_links_not_a_sliding_servos_rotor():
    # The Panda's fingers slide: the engine takes their servos' armature as
    # mass, which must not count as weight in the holding torques. The
    # finger's mimic follower is a joint of its own in pinocchio.
    pin = pytest.importorskip("pinocchio")
    panda = DATA / "franka_panda" / "panda.urdf"
    model = pin.buildModelFromUrdf(str(panda))
    data = model.createData()
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(panda), name="panda")
    scene.set_robot_physics(dynamic=True)
    scene.add_box("crate", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    scene.set_physics("crate", dynamic=True, mass=2.0)
    live = scene.open_rollout([], physics=zv.Physics(world=True, ground=0.0), max_duration=5.0)
    live.drive()
    live.command([0.3, 0.5, -0.2, -1.5, 0.4, 1.2, 0.3, 0.02])
    live.tick(20)
    q = live.joint_positions()
    want = pin.computeGeneralizedGravity(model, data, np.array([*q, q[-1]]))
    assert np.abs(want).max() > 1.0
    assert np.allclose(live.gravity_torques(), want[:8], atol=1e-6)


def test_one_sided_joint_ranges_hold_a_dynamic_panda_inside_them():
    # The Panda's fourth and sixth joints range over [-3.07, 0] and
    # [-0.09, 3.82]: a range the engine took the wrong way round threw the
    # arm out of its posture in one tick, and held commands outside it.
    panda = DATA / "franka_panda" / "panda.urdf"
    posture = [0.3, 0.5, -0.2, -1.5, 0.4, 1.2, 0.3, 0.02]

    def opened(powered: bool):
        scene = zv.Scene()
        scene.add_robot(zv.Robot.from_urdf(panda), name="panda")
        scene.set_robot_physics(dynamic=True)
        scene.set_joint_positions(posture)
        return scene.open_rollout([], physics=zv.Physics(world=True, ground=0.0, powered=powered), max_duration=10.0)

    falling = opened(False)
    falling.tick(1)
    assert np.abs(falling.joint_velocities()).max() < 1.0  # a fall under gravity, not a throw
    held = opened(True)
    held.drive()
    held.command(posture)
    held.tick(100)
    assert np.allclose(held.joint_positions(), posture, atol=2e-3)
    held.command([0.3, 0.5, -0.2, 0.5, 0.4, -0.5, 0.3, 0.02])
    held.tick(300)
    q = held.joint_positions()
    assert q[3] == pytest.approx(0.0, abs=2e-3) and q[5] == pytest.approx(-0.0873, abs=2e-3)


def test_the_drag_hand_lifts_a_box_and_lets_go():
    live = dynamic_cell().open_rollout([], physics=zv.Physics(world=True, ground=0.0), max_duration=10.0)
    live.tick(20)
    rest = live.object_pose("crate")[0][2]
    assert rest == pytest.approx(0.1, abs=2e-3)
    assert live.drag("crate", (0.0, 0.0, 0.1), (1.0, 0.0, 0.8)) is True
    live.tick(150)
    assert live.object_pose("crate")[0][2] > 0.4
    assert len(live.object_velocity("crate")) == 2
    live.release()
    live.tick(200)
    assert live.object_pose("crate")[0][2] == pytest.approx(0.1, abs=2e-3)
    # A body the engine does not move is not the hand's.
    assert live.drag("fixture", (0.0, 0.0, 0.0), (-1.0, 0.0, 2.0)) is False
    live.tick(50)
    assert live.object_pose("fixture")[0] == [-1.0, 0.0, 0.1]
    for name, text in (("ghost", "no physics body is called `ghost`"),):
        with pytest.raises(ValueError) as e:
            live.drag(name, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0))
        assert str(e.value) == text
    with pytest.raises(ValueError, match="^`fixture` is not a physics-dynamic obstacle of this rollout$"):
        live.object_velocity("fixture")
    with pytest.raises(TypeError, match="^argument 'point': "):
        live.drag("crate", [0.0, 0.0, 0.0], (0.0, 0.0, 1.0))


def test_commands_are_checked_then_clamped(cell):
    # A direct call's refusal names the robot as the cell does (the name
    # robot= takes), and no program step: none issued it.
    live = cell.open_rollout("idle")
    with pytest.raises(ValueError) as e:
        live.command([0.0] * 7)
    assert str(e.value) == "robot `iiwa` is not driven; call drive first"
    live.drive(max_velocity=100.0)
    for q, text in (([0.0] * 6, "robot `iiwa` has 7 joints, got 6 targets"),
                    ([0.0] * 6 + [math.nan], "joint target NaN is not finite")):
        with pytest.raises(ValueError) as e:
            live.command(q)
        assert str(e.value) == text
    live.command(np.array([9.0, 0, 0, 0, 0, 0, 0]))
    live.tick(100)
    assert live.joint_positions()[0] == pytest.approx(2.96705972839, abs=1e-6)  # its upper limit
    assert live.collisions() == [] and live.contacts() == []
    live.undrive()
    with pytest.raises(ValueError, match="is not driven; call drive first$"):
        live.command([0.0] * 7)
    with pytest.raises(ValueError) as e:
        live.drive(group="nope")
    assert str(e.value) == "unknown group `nope`"
    with pytest.raises(ValueError, match="is not dynamic: torque control needs"):
        live.command_torque([(0, 1.0)])
    with pytest.raises(TypeError, match="^argument 'torques': "):
        live.command_torque([[0, 1.0]])


def test_robot_choice_and_name_refusals_come_before_the_finished_check():
    scene = iiwa_cell()
    scene.add_robot(zv.Robot.from_urdf(XARM), name='ar"m', base_position=[1.5, 0.0, 0.0])
    live = scene.open_rollout("idle")
    live.finish(publish=False)
    cases = [
        (lambda: live.joint_positions(), 'the scene has several robots ("iiwa", "ar\\"m"); pass robot='),
        (lambda: live.drive(robot="grip"), 'unknown robot `grip` (have: "iiwa", "ar\\"m")'),
        (lambda: live.link_pose("nope", robot="iiwa"), "unknown link `nope`"),
        (lambda: live.link_pose("lbr_iiwa_link_7", robot="iiwa"), "this rollout is finished"),
        (lambda: live.render("cam", 4, 4), "unknown camera `cam`"),
        (lambda: live.object_pose("table"), "this rollout is finished"),
        (lambda: live.observe(), "no observation bound: call set_observation first"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    with pytest.raises(TypeError, match="^No constructor defined for LiveRollout$"):
        zv.LiveRollout()
    empty = zv.Scene()
    with pytest.raises(ValueError, match="^the scene has no robot$"):
        empty.open_rollout([], physics=True).joint_positions()


def test_reads_of_the_world(cell):
    live = cell.open_rollout("cycle")
    assert live.object_pose("table") == ([0.6, 0.9, 0.3], [0.0, 0.0, 0.0, 1.0])
    assert live.clearance() == cell.min_obstacle_distance()
    assert live.is_dynamic() is False and live.contacts() == []
    for call, text in ((lambda: live.object_pose("ghost"), "unknown obstacle `ghost`"),
                       (lambda: live.signal("ghost"), "unknown signal `ghost`"),
                       (lambda: live.object_velocity("table"), "`table` is not a physics-dynamic obstacle of this rollout")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    bare = zv.Scene()
    bare.add_robot(zv.Robot.from_urdf(IIWA))
    bare.sequence("s").step("a", transition=seq.elapsed(0.1))
    assert bare.open_rollout("s").clearance() is None


def test_ticks_stop_at_a_failing_tick_and_keep_the_earlier_ones(cell):
    live = cell.open_rollout("forever", max_duration=0.025)
    with pytest.raises(ValueError, match="^timed out after 0.025s"):
        live.tick(5)
    assert live.t == pytest.approx(0.03, abs=1e-12)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((None,), {}, ValueError, "sequences must be a sequence name or a list of names"),
        ((3,), {}, ValueError, "sequences must be a sequence name or a list of names"),
        ((["cycle", 3],), {}, ValueError, "sequences must be a sequence name or a list of names"),
        (("cycle",), {"dt": 0.0}, ValueError, "dt must be positive, got 0"),
        (("cycle",), {"max_duration": math.inf}, ValueError, "max_duration must be a finite positive number of seconds, got inf"),
        (("cycle",), {"plan_resolution": 0.0}, ValueError, "plan_resolution must be positive, got 0"),
        (("cycle",), {"toolpath_spin": "x"}, ValueError, 'spin must be "greedy" or "optimize", got "x"'),
        (("cycle",), {"scenario": "ghost"}, ValueError, "unknown scenario `ghost`"),
        (([],), {}, ValueError, "a rollout with no program needs physics (physics=True or a zv.Physics)"),
        (([],), {"physics": False}, ValueError, "a rollout with no program needs physics (physics=True or a zv.Physics)"),
        (("cycle",), {"dt": "x"}, TypeError, "argument 'dt': "),
    ],
)
def test_open_rollout_refusals(cell, args, kwargs, error, text):
    with pytest.raises(error) as e:
        cell.open_rollout(*args, **kwargs)
    assert str(e.value).startswith(text)


def test_a_physics_rollout_finishes_after_its_settle_time():
    scene = dynamic_cell()
    scene.sequence("short").step("wait", transition=seq.elapsed(0.1))
    live = scene.open_rollout("short", physics=zv.Physics(world=True, ground=0.0, settle=0.5))
    live.tick(11)
    assert live.steps() == [("short", None)] and not live.finished
    while not live.finished:
        live.tick()
    # Done once the settle time has run, or the bodies have rested 0.25 s.
    assert 0.35 <= live.t <= 0.61
    kinematic = iiwa_cell().open_rollout("idle")
    kinematic.tick(300)
    assert kinematic.finished


def test_labels_and_programless_rollouts(cell):
    both = cell.open_rollout(("cycle", "idle"))
    assert both.steps() == [("cycle", "reach"), ("idle", "wait")]
    assert both.finish(publish=False).sequences == ["cycle", "idle"]
    free = cell.open_rollout([], physics=True, max_duration=0.05)
    assert free.steps() == []
    free.tick(4)
    assert not free.finished
    free.tick()
    assert free.finished and free.finish().duration == pytest.approx(0.05)


def test_controls_map_actions_and_observations_pack_the_world(cell):
    live = cell.open_rollout("idle")
    live.drive()
    with pytest.raises(ValueError) as e:
        live.set_control('{"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.1,"rotate":true,"frame":"World"}')
    assert str(e.value) == 'control: frame must be "world" or "tcp", got "World"'
    assert live.set_control('["joint_delta",[0],0.5]') == 1
    # A second binding replaces the first.
    assert live.set_control('{"kind":"tcp_delta","max_step_m":0.02,"max_step_rad":0.1,"rotate":false,'
                            '"frame":"world"}') == 3
    with pytest.raises(ValueError) as e:
        live.act([0.0])
    assert str(e.value) == "action has 1 values, the control takes 3"
    # The IK's iterations are bounded, and a robot that is not driven is
    # refused before they run.
    with pytest.raises(ValueError) as e:
        live.set_control('{"kind":"tcp_delta","max_step_m":0.02,"max_step_rad":0.1,"rotate":false,'
                         '"frame":"world","max_iters":4294967295}')
    assert str(e.value) == "control: max_iters must be at most 10000, got 4294967295"
    other = cell.open_rollout("idle")
    other.set_control('{"kind":"tcp_delta","max_step_m":0.02,"max_step_rad":0.1,"rotate":false,'
                      '"frame":"world","max_iters":10000}')
    with pytest.raises(ValueError) as e:
        other.act([1.0, 1.0, 1.0])
    assert str(e.value) == "robot `iiwa` is not driven; call drive first"
    assert live.set_observation('[["joints","iiwa",true],{"kind":"tcp_pose","robot":"iiwa"}]') == [14, 7]
    # Bent away from the straight-up singularity first.
    live.command([0.0, 0.5, 0.0, -1.0, 0.0, 0.5, 0.0])
    live.tick(300)
    before = live.observe()
    assert before.shape == (21,) and before.dtype == np.float64
    assert live.act([1.0, 0.0, 0.0]) is True
    live.tick(200)
    after = live.observe()
    # The TCP moved by the step; the joints are where the world holds them.
    assert after[14] == pytest.approx(before[14] + 0.02, abs=1e-4)
    np.testing.assert_array_equal(after[:7], live.joint_positions())
    with pytest.raises(ValueError) as e:
        live.set_observation('[{"kind":"lidar","lidar":"nope"}]')
    assert str(e.value) == "observation: unknown lidar `nope`"
    assert live.observe().shape == (21,)  # the earlier spec stays bound


def test_a_huge_tick_count_stops_on_ctrl_c(cell):
    live = cell.open_rollout("forever", max_duration=1e5)
    # An idle tick is so cheap that the whole bound passes in well under a
    # second; a driven robot gives every tick work, so the run outlasts the
    # signal's delay by far.
    live.drive()
    killer = subprocess.Popen([sys.executable, "-c",
                               f"import os, signal, time; time.sleep(0.3); os.kill({os.getpid()}, signal.SIGINT)"])
    try:
        with pytest.raises(KeyboardInterrupt):
            live.tick(10**12)
    finally:
        killer.wait()
    assert live.t > 0.0
    t = live.t
    assert live.tick() == pytest.approx(t + live.dt)


# (control spec, refusal): a NaN in any control's action is refused as not
# finite, and nothing moves.
NAN_ACTIONS = [
    ({"kind": "joint_delta", "indices": [0, 3], "max_step": 0.5}, "joint target NaN is not finite"),
    ({"kind": "joint_target", "indices": [1], "limits": [[-1.0, 1.0]]}, "joint target NaN is not finite"),
    ({"kind": "tcp_delta", "max_step_m": 0.02, "max_step_rad": 0.1, "rotate": True, "frame": "world"},
     "action value NaN is not finite"),
]


@pytest.mark.parametrize("spec,text", NAN_ACTIONS, ids=[spec["kind"] for spec, _ in NAN_ACTIONS])
def test_a_nan_action_is_refused_by_every_control(cell, spec, text):
    live = cell.open_rollout("idle")
    live.drive()
    live.command([0.0, 0.5, 0.0, -1.0, 0.0, 0.5, 0.0])
    live.tick(300)
    width = live.set_control(json.dumps(spec))
    held = live.joint_positions()
    for k in range(width):
        action = [0.25] * width
        action[k] = math.nan
        with pytest.raises(ValueError) as e:
            live.act(action)
        assert str(e.value) == text
    live.tick(50)
    assert live.joint_positions() == held
    # The control still answers a finite action, from where the arm stands.
    assert live.act([0.25] * width) is True
    live.tick(50)
    assert live.joint_positions() != held


def test_raw_torques_are_all_or_nothing():
    # Motors are decided when the world is lowered: a robot only Python
    # drives needs them powered outright.
    live = dynamic_cell().open_rollout([], physics=zv.Physics(world=True, ground=0.0, powered=True), max_duration=5.0)
    live.drive()
    live.tick(20)
    held = live.joint_positions()
    for pairs, text in (([(0, 1.0), (99, 1.0)], "joint index 99 out of range (dof 7)"),
                        ([(0, 1.0), (1, math.inf)], "joint torque inf is not finite")):
        with pytest.raises(ValueError) as e:
            live.command_torque(pairs)
        assert str(e.value) == text
    live.tick(20)
    assert np.allclose(live.joint_positions(), held, atol=1e-3)
    # Gravity held exactly, plus a push on the first joint: it turns.
    live.command_torque([(0, 20.0)], gravity_compensation=True)
    live.tick(30)
    assert live.joint_positions()[0] > held[0] + 0.05
    # A position command puts the joint back under its servo.
    live.command(held)
    live.tick(300)
    assert np.allclose(live.joint_positions(), held, atol=1e-3)


def test_a_driven_arm_swung_into_the_table_reports_its_collisions(cell):
    live = cell.open_rollout("idle")
    live.drive(max_velocity=2.0)
    live.command([0.98, 1.75, 0, 0, 0, 0, 0])
    live.tick()
    # Both moving joints at the cap, the others still.
    assert np.allclose(live.joint_velocities(), [2.0, 2.0, 0, 0, 0, 0, 0], atol=1e-9)
    before = live.clearance()
    live.tick(40)
    assert live.collisions() == [] and 0.0 < live.clearance() < before
    live.tick(50)
    # A fact reported, never an error: the ticks go on.
    assert ("iiwa/lbr_iiwa_link_6", "table") in live.collisions()
    assert live.clearance() <= 0.0
    live.undrive()
    assert live.collisions() == []
