"""A cell's equipment built from Python on real robots: pybullet's R2-D2
brought in as the body of an AGV with stations and an xArm 6 mounted on it,
the racecar's wheels spun as rotors,
a Unitree A1 walking as a vehicle's legs, a lift, a feeder whose parts ride
a conveyor into a sink, and presence sensors around them; every refusal of
the equipment methods from a table of bad calls, with its exception type
and exact text; and the devices and sensors messages a studio receives,
held against the record schema by jsonschema and read back through the
scene model."""

from __future__ import annotations

import inspect
import json
import math
import pathlib
import re
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, import_data, skip_reason

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "cache"))


@pytest.fixture
def agv():
    """An xArm 6 beside an R2-D2 brought in as scenery under agv/, and a
    vehicle carrying it round three stations."""
    scene = zv.Scene(zv.Robot.from_urdf(PB / "xarm" / "xarm6_robot.urdf"))
    scene.load_urdf(PB / "r2d2.urdf", prefix="agv", position=[1, 0, 0], geometry="collision")
    scene.add_vehicle("agv", ["agv"], [[1, 0], [1, 3], [4, 3, 0.0]], {"press": 2, "load": 0, "wash": 1})
    return scene


def _close(a, b, tol=1e-12):
    return np.allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float), atol=tol, rtol=0)


def test_every_equipment_method_publishes_its_signature():
    expected = {
        "add_vehicle": ["name", "body", "path", "stations", "speed", "turn_speed", "start", "ring", "allow_reverse",
                        "max_grade", "drive", "climb_speed", "descent_speed", "fixed_yaw", "tray_position",
                        "tray_size", "tray_quaternion", "reverse_speed", "prefer", "arrive", "turn_radius"],
        "set_vehicle_wheel": ["vehicle", "object", "*radius", "*axis", "*pivot", "*lateral_ratio"],
        "mount_robot": ["device", "offset_position", "offset_quaternion", "robot", "gait", "spin", "*wheels",
                        "*carrier", "*flange", "*mount"],
        "add_lift": ["name", "car", "zone_position", "zone_size", "stops", "speed", "axis", "zone_quaternion", "start"],
        "add_beam_sensor": ["name", "frm", "to", "radius", "watch", "watch_robot", "watch_robots", "mount",
                            "watch_groups"],
    }
    for method, params in expected.items():
        sig = inspect.signature(getattr(zv.Scene, method))
        got = [("*" if p.kind is p.KEYWORD_ONLY else "") + p.name for p in sig.parameters.values()]
        assert got == ["self", *params], method
    assert inspect.signature(zv.Scene.add_vehicle).parameters["turn_speed"].default is Ellipsis
    assert inspect.signature(zv.Scene.add_beam_sensor).parameters["radius"].default == 0.005


def test_an_arm_rides_the_agv_from_its_start_station(agv):
    assert agv.device_names == ["agv"]
    # Without an offset the base stands on the vehicle frame: at the start
    # station (the lowest waypoint index), facing along the path (+y).
    agv.mount_robot("agv")
    position, quaternion = agv.robot_base_pose
    assert _close(position, [1, 0, 0])
    assert _close(quaternion, [0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)])
    # An offset is taken in the vehicle frame; its quaternion is normalised.
    agv.mount_robot("agv", offset_position=[0.2, 0, 0.3], offset_quaternion=[0, 0, 0, 3])
    assert _close(agv.robot_base_pose[0], [1, 0.2, 0.3])
    agv.mount_robot("agv", offset_quaternion=[0, 0, 0, 2])
    assert _close(agv.robot_base_pose[0], [1, 0, 0])
    # A vehicle started elsewhere carries a new mount there.
    agv.add_vehicle("agv", ["agv/base_link"], [[0, 0], [0, 5]], {"a": 1, "b": 1}, prefer="reverse",
                    allow_reverse=True, arrive={"b": "reverse"})
    agv.mount_robot("agv", robot="xarm6")
    assert _close(agv.robot_base_pose[0], [0, 5, 0])


def test_placing_the_agv_carries_its_body_and_its_arm(agv):
    agv.mount_robot("agv", offset_position=[0, 0, 0.5])
    agv.add_box("bolt", [0.05, 0.05, 0.05], [3, 3, 0])
    body = agv.obstacle_pose("agv/head")
    # At the last station the path runs along +x: the vehicle turns a
    # quarter right from its start, which faced +y.
    agv.place_vehicle("agv", "press")
    turn = [0, 0, -math.sin(math.pi / 4), math.cos(math.pi / 4)]
    assert _close(agv.robot_base_pose[0], [4, 3, 0.5]) and _close(agv.robot_base_pose[1], [0, 0, 0, 1])
    assert _close(agv.obstacle_pose("agv/base_link")[0], [4, 3, 0]) and _close(agv.obstacle_pose("agv/base_link")[1], turn)
    assert agv.obstacle_pose("bolt")[0] == [3, 3, 0]
    # Placed back where it started, everything is where it was.
    agv.place_vehicle("agv", "load")
    assert _close(agv.obstacle_pose("agv/head")[0], body[0]) and _close(agv.obstacle_pose("agv/head")[1], body[1])
    assert _close(agv.robot_base_pose[0], [1, 0, 0.5])
    agv.add_conveyor("belt", [0, 0, 0], [1, 1, 1], [0.1, 0, 0])
    for args, message in [
        (("agv", "dock"), "vehicle `agv` has no station `dock` (stations: load, press, wash)"),
        (("ghost", "load"), "unknown device `ghost`"),
        (("belt", "load"), "`belt` is not a vehicle; only a vehicle is placed at a station"),
    ]:
        with pytest.raises(ValueError) as err:
            agv.place_vehicle(*args)
        assert str(err.value) == message


def test_a_wheel_is_a_disabled_horizontal_visual_of_the_body(agv):
    wheel = "agv/right_front_wheel"
    agv.add_box("crate", [0.1, 0.1, 0.1], [3, 0, 0])
    agv.add_conveyor("belt", [0, 0, 0], [1, 1, 1], [0.1, 0, 0])
    refusals = [
        (("agv", wheel), {"radius": 0.035}, "use a disabled, non-dynamic visual; keep collisions separate"),
        (("agv", wheel), {"radius": -1.0}, "radius must be finite and positive"),
        (("agv", wheel), {"radius": 0.035, "axis": (0, 0, 0)},
         "axis must be non-zero; axis, pivot and lateral_ratio must be finite"),
        (("agv", wheel), {"radius": 0.035, "lateral_ratio": math.nan},
         "axis must be non-zero; axis, pivot and lateral_ratio must be finite"),
        (("agv", "crate"), {"radius": 0.035}, "visual must belong to the vehicle body"),
    ]
    for args, kwargs, fault in refusals:
        with pytest.raises(ValueError) as err:
            agv.set_vehicle_wheel(*args, **kwargs)
        assert str(err.value) == f"wheel `{args[1]}`: {fault}"
    agv.set_obstacle_enabled(wheel, False)
    # The cylinder's own axis is its local z, which stands along x here;
    # its local y is the horizontal axle.
    with pytest.raises(ValueError, match="the axle must be horizontal$"):
        agv.set_vehicle_wheel("agv", wheel, radius=0.035, axis=(0.0, 0.0, 1.0))
    agv.set_vehicle_wheel("agv", wheel, radius=0.035, axis=(0.0, 1.0, 0.0), lateral_ratio=1.0)
    agv.set_vehicle_wheel("agv", wheel, radius=0.035)
    for args, message in [(("ghost", wheel), "unknown vehicle `ghost`"), (("belt", wheel), "device `belt` is not a vehicle")]:
        with pytest.raises(ValueError) as err:
            agv.set_vehicle_wheel(*args, radius=0.035)
        assert str(err.value) == message


def test_a_rotor_spins_and_other_joints_are_refused(agv):
    agv.add_robot(zv.Robot.from_urdf(PB / "racecar" / "racecar.urdf"), name="rover")
    agv.mount_robot("agv", robot="rover", spin={"right_rear_wheel_joint": -3.0, "left_rear_wheel_joint": 3.0})
    limited = "has position limits — a spun joint must be continuous (a rotor), or the spin would drive it through its stops"
    refusals = [
        ({"joint1": 1.0}, "xarm6", f"spin joint `joint1` {limited}"),
        ({"left_rear_wheel_joint": 1.0, "left_steering_hinge_joint": 1.0}, "rover",
         f"spin joint `left_steering_hinge_joint` {limited}"),
        ({"left_rear_wheel_joint": 0.0}, "rover",
         "spin joint `left_rear_wheel_joint`: rate 0 rad/s — state a finite, non-zero signed rate, or drop the joint"),
        ({"left_rear_wheel_joint": math.inf}, "rover",
         "spin joint `left_rear_wheel_joint`: rate inf rad/s — state a finite, non-zero signed rate, or drop the joint"),
        ({"hokuyo_joint": 1.0}, "rover",
         "spin joint `hokuyo_joint` is not an actuated joint of this robot (joints: left_rear_wheel_joint, "
         "right_rear_wheel_joint, left_steering_hinge_joint, right_steering_hinge_joint, left_front_wheel_joint, "
         "right_front_wheel_joint)"),
    ]
    for spin, robot, message in refusals:
        before = (agv.robot_base_pose_of(robot), agv.joint_positions_of(robot))
        with pytest.raises(ValueError) as err:
            agv.mount_robot("agv", robot=robot, spin=spin)
        assert str(err.value) == message
        # A refused spin refuses the whole mount: the robot is as it was
        # (the xArm stays unmounted at the origin, the rover on its mount).
        after = (agv.robot_base_pose_of(robot), agv.joint_positions_of(robot))
        assert all(_close(a, b, 0) for a, b in zip(before[0] + (before[1],), after[0] + (after[1],)))
    assert _close(agv.robot_base_pose_of("xarm6")[0], [0, 0, 0])
    # Rolling on its own wheels, the racecar's wheels turn with the route.
    wheels = {"wheels": [(f"{side}_{end}_wheel_joint", 0.05, 0.0, None) for end in ("rear", "front")
                         for side in ("left", "right")]}
    # Mounted on its wheels, it stands in their posture.
    steer = agv.robot_of("rover").joint_names.index("left_steering_hinge_joint")
    agv.mount_robot("agv", robot="rover", wheels={**wheels, "posture": [("left_steering_hinge_joint", 0.25)]})
    assert agv.joint_positions_of("rover")[steer] == 0.25
    with pytest.raises(ValueError) as err:
        agv.mount_robot("agv", robot="rover", wheels={**wheels, "posture": [("hokuyo_joint", 0.25)]})
    assert str(err.value) == "wheels: posture joint `hokuyo_joint` is not an actuated joint of this robot"
    with pytest.raises(ValueError) as err:
        agv.mount_robot("agv", robot="rover", wheels=wheels, spin={"left_rear_wheel_joint": 2.0})
    assert str(err.value) == ("spin joint `left_rear_wheel_joint` is a wheel of this mount: it turns by what the "
                              "vehicle drives, not at a rate")


A1_STANCE = [(f"{leg}_{joint}", value) for leg in ("FR", "FL", "RR", "RL")
             for joint, value in (("hip_joint", 0.0), ("upper_joint", 0.8), ("lower_joint", -1.6))]


def a1_gait(**extra):
    gait = {"legs": [(leg, f"{leg}_toe", "point") for leg in ("FR", "FL", "RR", "RL")], "stance": A1_STANCE,
            "foot_radius": 0.02}
    gait.update(extra)
    return gait


class Declaration:
    """Any declaration object: read through its _spec()."""

    def __init__(self, spec):
        self.spec = spec

    def _spec(self):
        return self.spec


def test_a_walker_is_its_vehicles_legs():
    a1 = zv.Robot.from_urdf(PB / "a1" / "a1.urdf")
    scene = zv.Scene(a1)
    scene.add_vehicle("dog", [], [[0, 0], [2, 0]], {"home": 0, "gate": 1}, drive="holonomic", max_grade=0.1)
    joints = {name: value for name, value in A1_STANCE}
    for gait in (a1_gait(), Declaration(a1_gait(pattern="walk", duty=7, period=None)), a1_gait(pattern="custom", duty=0.75,
                                                                                      phases=[0, 0.5, 0.25, 0.75])):
        scene.mount_robot("dog", gait=gait)
        # Mounted, the walker stands in its stance above the vehicle frame.
        q = scene.joint_positions
        names = [n for n, _ in A1_STANCE]
        order = {n: i for i, n in enumerate(a1.joint_names)}
        assert [q[order[n]] for n in names] == [joints[n] for n in names]
        assert scene.robot_base_pose[0][2] > 0.1
    # Crouched, the body goes down by the depth and pitches nose-down by the
    # lean; only the legs move, and the scene stays as it was.
    standing = scene.robot_base_pose
    (position, quaternion), crouched = scene.crouch_pose(0.05, lean=0.1)
    assert _close(position, [standing[0][0], standing[0][1], standing[0][2] - 0.05])
    assert _close(quaternion, [0, math.sin(0.05), 0, math.cos(0.05)])
    legs = {order[n] for n in names}
    assert len(crouched) == len(q)
    assert all(crouched[i] == q[i] for i in range(len(q)) if i not in legs)
    assert any(abs(crouched[i] - q[i]) > 1e-3 for i in legs)
    assert scene.robot_base_pose == standing and scene.joint_positions == q
    with pytest.raises(ValueError) as err:
        scene.crouch_pose(0.6)
    assert re.fullmatch(r"`a1_description` cannot crouch to 0\.600 m \(lean 0\.000 rad\): leg `FR` cannot keep "
                        r"its foot planted [0-9.]+% of the way \([0-9.]+e-?[0-9]+ m / [0-9.]+e-?[0-9]+ rad short\) — "
                        r"crouch less deep, or lean less", str(err.value)), str(err.value)
    with pytest.raises(ValueError) as err:
        scene.crouch_pose(-0.1)
    assert str(err.value) == "a crouch is a depth >= 0 (m) and a finite lean (rad), got -0.1 / 0"
    scene.mount_robot("dog")
    with pytest.raises(ValueError) as err:
        scene.crouch_pose(0.05)
    assert str(err.value) == "`a1_description` has no gait to crouch on — mount it with `gait=`"


def test_a_crouch_bakes_to_the_posture_the_scene_gives():
    a1 = zv.Robot.from_urdf(PB / "a1" / "a1.urdf")
    scene = zv.Scene(a1)
    scene.add_vehicle("dog", [], [[0, 0], [2, 0]], {"home": 0, "gate": 1}, drive="holonomic")
    scene.mount_robot("dog", gait=a1_gait())
    standing = scene.robot_base_pose
    (position, quaternion), joints = scene.crouch_pose(0.08, lean=0.1)
    program = scene.sequence("down")
    program.step("down", actions=[seq.crouch(None, 0.08, lean=0.1)], transition=seq.done())
    timeline = scene.simulate_sequence("down")
    # 1.5 × 0.08 / 0.3 = 0.4 s and 1.5 × 0.1 / 0.6 = 0.25 s are under the 0.6 s floor.
    assert timeline.duration == pytest.approx(0.6, abs=1e-9)
    assert np.allclose(timeline.sample(0.6), joints, atol=1e-5)
    # The body goes down by the depth: the bake keeps it in the height keyframes.
    assert _close(position, [standing[0][0], standing[0][1], standing[0][2] - 0.08])
    assert scene.robot_base_pose == standing


@pytest.fixture
def line():
    """A feeder of three crates, a conveyor carrying them to a sink, and an
    elevator whose car is a subtree of boxes."""
    scene = zv.Scene()
    for i in range(3):
        scene.add_box(f"crate{i}", [0.2, 0.2, 0.2], [-1, i * 0.3, 0.1])
    scene.add_box("lift/car", [1, 1, 0.05], [3, 0, 0])
    scene.add_box("lift/car/gate", [1, 0.02, 0.5], [3, 0.5, 0.25])
    scene.add_box("liftoff", [1, 1, 0.05], [5, 0, 0])
    return scene


def test_a_conveyor_feeds_a_sink_and_devices_keep_their_places(line):
    line.add_source("feeder", ["crate0", "crate1", "crate0"], park=[-1, 0, 0.1], position=(0, 0, 0.1),
                    pitch=[0, 0.3, 0], interval=2.0, running=True)
    line.add_conveyor("belt", [1, 0, 0.05], [2, 0.4, 0.1], [0.3, 0, 0], zone_quaternion=[0, 0, 0, 2])
    line.add_sink("sink", [2.2, 0, 0.1], [0.4, 0.4, 0.4], "feeder")
    line.add_sink("bin", [2.2, 0, 0.1], [0, 0, 0], source="belt")
    line.add_linear_axis("door", ["crate2", "not-checked"], [0, 0, 1], 0.2, (0, 0.76), position=0.76,
                         stops={"closed": 0.0, "open": 0.76 + 1e-10})
    line.add_lift("lift", ["lift/car"], [3, 0, 3.0], [1, 1, 1], {"1F": 0.0, "2F": 3.0}, axis=(0, 0, 2), start="2F")
    assert line.device_names == ["feeder", "belt", "sink", "bin", "door", "lift"]
    # Any kind replaces any other under its name, in its place.
    line.add_vehicle("belt", ["crate1"], [[0, 0], [1, 0]], {"a": 0})
    line.add_conveyor("lift", [0, 0, 0], [1, 1, 1], [0, 0, 0], running=False)
    assert line.device_names == ["feeder", "belt", "sink", "bin", "door", "lift"]
    line.remove_device("sink")
    assert line.device_names == ["feeder", "belt", "bin", "door", "lift"]
    with pytest.raises(ValueError) as err:
        line.remove_device("sink")
    assert str(err.value) == "unknown device `sink`"


def test_presence_sensors_are_listed_replaced_and_removed(line):
    line.add_zone_sensor("guard", [0, 0, 1], [2, 2, 2], quaternion=[0, 0, 0, 2], watch=[], watch_robot=True)
    line.add_beam_sensor("curtain", [0, -1, 0.5], [0, 1, 0.5], watch=["crate0"], mount="belt")
    line.add_zone_sensor("arms", [0, 0, 1], [1, 1, 1], watch_groups=[("arm", "left")])
    assert line.sensor_names == ["guard", "curtain", "arms"]
    line.add_beam_sensor("guard", (1, 0, 0), (1, 1, 0), 0.01)
    assert line.sensor_names == ["guard", "curtain", "arms"]
    line.remove_sensor("curtain")
    assert line.sensor_names == ["guard", "arms"]


BAD_CALLS = [
    # (method, args, kwargs, exception, message)
    ("add_vehicle", ("v", [], [[0, 0]], {}), {}, ValueError, "path needs at least 2 waypoints, got 1"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0], [2, 0]], {"end": 3}), {}, ValueError,
     "station `end` points at waypoint 3, but the path has 3"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"speed": math.nan}, ValueError,
     "speed must be positive, got NaN"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"prefer": "Forward"}, ValueError,
     'prefer must be "forward" or "reverse", got "Forward"'),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"dock": 0}), {"arrive": {"dock": "back"}}, ValueError,
     'arrive["dock"] must be "forward" or "reverse", got "back"'),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0, 0, 0]], {"a": 0}), {}, ValueError,
     "path waypoint 1 needs 2 or 3 coordinates (x, y[, z]), got 4"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"drive": "aerial", "climb_speed": 1.0}, ValueError,
     'drive="aerial" needs climb_speed and descent_speed (m/s)'),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"drive": "Holonomic", "turn_radius": 1}, ValueError,
     'turn_radius belongs to drive="steered" — a machine that rounds its corners instead of pivoting'),
    ("add_vehicle", ("v", ["lift"], [[0, 0], [1, 0]], {"a": 0, "b": 1}), {"start": "c"}, ValueError,
     "start `c` is not a station (stations: `a`, `b`)"),
    ("add_vehicle", ("v", ["lift/ca"], [[0, 0], [1, 0]], {"a": 0}), {}, ValueError,
     "body entry `lift/ca` matches no obstacle (exactly or as a prefix)"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"tray_position": [0, 0, 1], "tray_size": [1, 0, 1]},
     ValueError, "tray_size must be positive, got [1, 0, 1]"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"tray_size": [1, 1, 1]}, ValueError,
     "a tray needs both tray_position and tray_size"),
    ("add_vehicle", ("v", "lift", [[0, 0], [1, 0]], {"a": 0}), {}, TypeError,
     "argument 'body': can't read a 'str' as a list"),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": -1}), {}, OverflowError, None),
    ("add_vehicle", ("v", [], [[0, 0], [1, 0]], {"a": 0}), {"tray_position": [0, 0]}, ValueError,
     "expected a sequence of length 3 (got 2)"),
    ("set_vehicle_wheel", ("v", "w"), {"radius": 0.1, "axis": [0, 1, 0]}, TypeError, None),
    ("set_vehicle_wheel", ("v", "w"), {"radius": 0.1, "axis": (0, 1, 0)}, ValueError, "unknown vehicle `v`"),
    ("add_linear_axis", ("door", [], [0, 0, 0], 0.2, (0, 1)), {}, ValueError, "axis must be a nonzero vector"),
    ("add_linear_axis", ("door", [], [0, 0, 1], 0.0, (0, 1)), {}, ValueError, "speed must be positive, got 0"),
    ("add_linear_axis", ("door", [], [0, 0, 1], 0.2, (0, 0.76)), {"stops": {"door/closed": 0}}, ValueError,
     'stop name "door/closed" must be non-empty and contain no `/`'),
    ("add_linear_axis", ("door", [], [0, 0, 1], 0.2, (0, 0.76)), {"stops": {"open": 0.77}}, ValueError,
     'stop "open" at 0.77 is outside the axis range [0, 0.76]'),
    ("add_linear_axis", ("door", [], [0, 0, 1], 0.2, (1, 0)), {}, ValueError,
     "range [1, 0] is reversed; give the axis range as [min, max]"),
    ("add_linear_axis", ("door", [], [0, 0, 1], 0.2, (0, 1)), {"position": 5}, ValueError,
     "position 5 is outside the axis range [0, 1]"),
    ("add_lift", ("l", ["lift/car"], [0, 0, 0], [1, 1, 1], {}), {"axis": [0, 0, 0]}, ValueError,
     "axis must be a nonzero vector"),
    ("add_lift", ("l", ["lift/car"], [0, 0, 0], [1, 1, 1], {}), {}, ValueError,
     "stops is empty; name at least the stop the car starts at"),
    ("add_lift", ("l", ["lift/car"], [0, 0, 0], [1, 1, 1], {"1F": 0}), {"speed": -1}, ValueError,
     "speed must be positive, got -1"),
    ("add_lift", ("l", ["lift/car"], [0, 0, 0], [1, 1, 1], {"2F": 3, "1F": 0}), {"start": "3F"}, ValueError,
     "start `3F` is not a stop (stops: `1F`, `2F`)"),
    ("add_lift", ("l", ["lift/car/gat"], [0, 0, 0], [1, 1, 1], {"1F": 0}), {}, ValueError,
     "car entry `lift/car/gat` matches no obstacle (exactly or as a prefix)"),
    ("add_source", ("f", ["crate0", "ghost"], [0, 0, 0], [0, 0, 0]), {}, ValueError, "unknown obstacle `ghost`"),
    ("add_sink", ("s", [0, 0, 0], [1, 1, 1], "ghost"), {}, ValueError, "unknown source device `ghost`"),
    ("remove_device", ("ghost",), {}, ValueError, "unknown device `ghost`"),
    ("add_beam_sensor", ("b", [0, 0, 0], [1, 0, 0]), {"radius": None}, TypeError, None),
    ("add_zone_sensor", ("z", [0, 0, 0], [1, 1, 1]), {"watch": "crate0"}, TypeError,
     "argument 'watch': can't read a 'str' as a list"),
    ("add_zone_sensor", ("z", [0, 0, 0], [1, 1, 1]), {"watch_groups": [["arm", "left"]]}, TypeError, None),
    ("add_vision_sensor", ("eye", "cam"), {}, ValueError, "unknown camera `cam`"),
    ("add_field_sensor", ("field", "scanner"), {"sector": (-10, 10)}, ValueError, "unknown lidar `scanner`"),
    ("remove_sensor", ("ghost",), {}, ValueError, "unknown sensor `ghost`"),
    ("place_vehicle", ("v",), {}, TypeError, None),
    # Numbers the scene could not simulate or save are refused before it changes.
    ("add_conveyor", ("c", [0, 0, 0], [-1, 1, 1], [0.1, 0, 0]), {}, ValueError,
     "device `c`: zone_size[0] must be finite and not negative, got -1"),
    ("add_conveyor", ("c", [0, 0, 0], [1, 1, math.nan], [0.1, 0, 0]), {}, ValueError,
     "device `c`: zone_size[2] must be finite and not negative, got NaN"),
    ("add_conveyor", ("c", [0, 0, 0], [1, 1, 1], [math.inf, 0, 0]), {}, ValueError,
     "device `c`: velocity[0] must be finite, got inf"),
    ("add_lift", ("l", ["lift/car"], [0, 0, 0], [1, -1, 1], {"1F": 0}), {}, ValueError,
     "device `l`: zone_size[1] must be finite and not negative, got -1"),
    ("add_source", ("f", [], [0, 0, 0], [0, 0, 0]), {"interval": math.inf}, ValueError,
     "device `f`: interval must be finite and not negative, got inf"),
    ("add_zone_sensor", ("z", [0, 0, 0], [-1, 1, 1]), {}, ValueError,
     "sensor `z`: size[0] must be finite and not negative, got -1"),
    ("add_beam_sensor", ("b", [0, 0, 0], [1, 0, 0]), {"radius": -0.1}, ValueError,
     "sensor `b`: radius must be finite and not negative, got -0.1"),
    ("add_beam_sensor", ("b", [0, 0, math.nan], [1, 0, 0]), {}, ValueError, "sensor `b`: from[2] must be finite, got NaN"),
]


@pytest.mark.parametrize(("method", "args", "kwargs", "exc", "message"), BAD_CALLS)
def test_refusals(line, method, args, kwargs, exc, message):
    devices, sensors = line.device_names, line.sensor_names
    with pytest.raises(exc) as err:
        getattr(line, method)(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert (line.device_names, line.sensor_names) == (devices, sensors)


MOUNT_REFUSALS = [
    # (kwargs, exception, message)
    ({"flange": "tool0", "gait": {"legs": "bad"}}, ValueError, "flange= and mount= require carrier="),
    ({"mount": "base"}, ValueError, "flange= and mount= require carrier="),
    ({"gait": "trot"}, ValueError, "gait must be a zv.Gait (or the dict its _spec() builds)"),
    ({"gait": Declaration([])}, TypeError, None),
    ({"gait": {}}, ValueError, "gait spec lacks `legs`"),
    ({"gait": {"legs": None}}, TypeError, None),
    ({"gait": {"legs": "FR"}}, TypeError, "argument 'gait': can't read a 'str' as a list"),
    ({"gait": {"legs": [["FR", "FR_toe", "point"]]}}, TypeError, None),
    ({"gait": {"legs": [("fl", "fl_foot", "heel")]}}, ValueError,
     "leg `fl`: contact must be point, sole or sole_yaw_free, got `heel`"),
    ({"gait": {"legs": [], "pattern": "Trot"}}, ValueError, "pattern must be walk, trot, biped or custom, got `Trot`"),
    ({"gait": {"legs": [], "pattern": "custom", "phases": []}}, ValueError, "gait spec lacks `duty`"),
    ({"wheels": {"mode": "drive"}}, ValueError, 'wheels: mode must be "auto", "roll" or "walk", got "drive"'),
    ({"wheels": 3}, ValueError, "wheels must be a zv.Wheels (or the dict its _spec() builds)"),
    ({"wheels": {}, "gait": None, "device": "ghost"}, ValueError, "unknown device `ghost`"),
    ({"robot": "nobody"}, ValueError, "unknown robot `nobody` (robots: xarm6)"),
]


@pytest.mark.parametrize(("kwargs", "exc", "message"), MOUNT_REFUSALS)
def test_mount_refusals(agv, kwargs, exc, message):
    before = agv.robot_base_pose
    kwargs = {"device": "agv", **kwargs}
    with pytest.raises(exc) as err:
        agv.mount_robot(**kwargs)
    if message is not None:
        assert str(err.value) == message
    assert agv.robot_base_pose == before


STUDIO_CLI = find_tool("_core/hub", "studio_cli")
WIRE_CLI = find_tool("zorvane_scene", "wire_json_cli")


@pytest.mark.skipif(STUDIO_CLI is None or WIRE_CLI is None, reason=skip_reason("studio_cli"))
def test_the_studio_receives_records_the_schema_and_the_model_accept():
    jsonschema = pytest.importorskip("jsonschema")
    out = subprocess.run([str(STUDIO_CLI), "equipment"], capture_output=True, text=True, check=True).stdout
    # Each of the two edits is followed by the IO picture it changes.
    messages = [json.loads(line) for line in out.splitlines()]
    assert [m["type"] for m in messages] == ["devices", "io", "sensors", "io"]
    devices, sensors = messages[0], messages[2]
    assert (devices["type"], sensors["type"]) == ("devices", "sensors")
    lists = {"devices": devices["devices"], "sensors": sensors["sensors"]}
    schema = json.loads(subprocess.run([str(WIRE_CLI), "schema", "CellLists"], capture_output=True, text=True,
                                       check=True).stdout)
    jsonschema.Draft202012Validator(schema).validate(lists)
    text = json.dumps(lists, separators=(",", ":"))
    back = subprocess.run([str(WIRE_CLI), "write", "CellLists", "compact", "model"], input=text, capture_output=True,
                          text=True, check=True).stdout
    assert {k: v for k, v in json.loads(back).items() if k in lists} == lists
    by_name = {d["name"]: d["kind"] for d in devices["devices"]}
    # Prefixes take their subtree once, never a sibling that only shares
    # the letters; the lift's zone is kept with the car at height 0.
    assert by_name["agv"]["body"] == ["agv/deck", "agv/mast/top"]
    assert by_name["agv"]["start"] == "load"
    assert by_name["lift"]["zone_pose"]["position"] == [3.0, 0.0, 0.0]
    assert [w["watch"]["kind"] for w in sensors["sensors"]] == ["all_objects", "robot", "objects", "robots", "groups",
                                                                "all"]
