"""A line cell built and baked from Python as a user would write it.

A source feeds a part onto a belt; the part runs through a beam into a
zone at the belt's end, where the program stops the belt and raises the
part on a lift to an upper belt, which carries it through an exit beam into
a sink that returns it to the source. Meanwhile an AGV carrying pybullet's
KUKA and a tote in its tray waits for the part to be seen, then drives its
loop out to the far station and back; pybullet's A1 stands in its gait on a
vehicle that stays parked. The program is written with `zorvane.seq`.

Every sensor edge and arrival is checked at the tick its speeds and
distances give, worked out here from the device parameters alone; two bakes
give the same timeline; and refused edits leave the cell as it was.
"""

from __future__ import annotations

import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())

DT = 0.01
HALF = 0.05            # the part's half size, m
BELT = 0.25            # lower belt, m/s
UPPER = 0.4            # upper belt, m/s
FEED = (0.0, 0.0, 0.55)
BEAM_X = 1.0013        # the lower beam's plane
LIFT_X = 2.9013        # the near face of the zone at the belt's end
ZONE_TOP = 0.0487      # that zone's half height
RISE = 1.0             # the lift's travel, m
LIFT_SPEED = 0.5
EXIT_X = 3.6013        # the exit beam's plane on the upper belt
SINK_X = 4.2013        # the near face of the sink's zone
RADIUS = 0.005         # beam radius
LOOP = [[0, 3], [2, 3], [2, 5], [0, 5]]
AGV_SPEED, AGV_TURN = 0.5, 1.0

A1_STANCE = [(f"{leg}_{joint}", value) for leg in ("FR", "FL", "RR", "RL")
             for joint, value in (("hip_joint", 0.0), ("upper_joint", 0.8), ("lower_joint", -1.6))]


def build() -> zv.Scene:
    scene = zv.Scene(zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf"), name="arm")
    scene.add_robot(zv.Robot.from_urdf(PB / "a1" / "a1.urdf"), name="dog")
    scene.add_box("part", [2 * HALF] * 3, [-1.0, -1.0, HALF])
    scene.add_box("lift/car", [0.6, 0.6, 0.02], [3.0, 0.0, 0.40])
    scene.add_box("agv/deck", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_box("tote", [0.2, 0.2, 0.1], [-0.15, 3.0, 0.36])

    scene.add_source("feed", ["part"], park=[-1.0, -1.0, HALF], position=FEED)
    # The lower belt runs from x = 0 to 3.4; the upper one from 2.6 to 5.
    scene.add_conveyor("belt", [1.7, 0.0, 0.55], [3.4, 0.4, 0.2], [BELT, 0.0, 0.0])
    scene.add_conveyor("upper", [3.8, 0.0, 0.55 + RISE], [2.4, 0.4, 0.2], [UPPER, 0.0, 0.0], running=False)
    scene.add_lift("lift", ["lift"], [3.0, 0.0, 0.55], [0.6, 0.6, 0.3], {"low": 0.0, "high": RISE},
                   speed=LIFT_SPEED)
    scene.add_sink("drain", [SINK_X + 0.05, 0.0, 0.55 + RISE], [0.1, 0.4, 0.2], "feed")
    scene.add_vehicle("agv", ["agv"], LOOP, {"dock": 0, "far": 2}, speed=AGV_SPEED, turn_speed=AGV_TURN, ring=True,
                      tray_position=[-0.15, 0.0, 0.36], tray_size=[0.25, 0.35, 0.1])
    scene.mount_robot("agv", offset_position=[0.15, 0.0, 0.3], robot="arm")
    scene.add_vehicle("kennel", [], [[6, 3], [7, 3]], {"home": 0, "gate": 1}, drive="holonomic")
    gait = {"legs": [(leg, f"{leg}_toe", "point") for leg in ("FR", "FL", "RR", "RL")], "stance": A1_STANCE,
            "foot_radius": 0.02}
    scene.mount_robot("kennel", robot="dog", gait=gait)

    scene.add_beam_sensor("beam", [BEAM_X, -0.3, 0.55], [BEAM_X, 0.3, 0.55], watch=["part"])
    scene.add_zone_sensor("at_lift", [LIFT_X + 0.05, 0.0, 0.55], [0.1, 0.4, 2 * ZONE_TOP], watch=["part"])
    scene.add_beam_sensor("exit", [EXIT_X, -0.3, 0.55 + RISE], [EXIT_X, 0.3, 0.55 + RISE], watch=["part"])
    scene.define_signal("part_seen")

    line = scene.sequence("line")
    line.step("feed", actions=[seq.start("feed")], transition=seq.rising("beam"))
    line.step("seen", actions=[seq.set_signal("part_seen", True)], transition=seq.signal("at_lift", True))
    line.step("hold", actions=[seq.stop("belt")], transition=seq.immediately())
    line.step("raise", actions=[seq.move_to("lift", "high")], transition=seq.device_done("lift"))
    line.step("pass", actions=[seq.start("upper")], transition=seq.falling("exit"))
    line.step("lower", actions=[seq.move_to("lift", "low")], transition=seq.device_done("lift"))

    shuttle = scene.sequence("shuttle")
    shuttle.step("wait", transition=seq.signal("part_seen", True))
    shuttle.step("out", actions=[seq.goto("agv", "far")], transition=seq.device_done("agv"))
    shuttle.step("back", actions=[seq.goto("agv", "dock")], transition=seq.device_done("agv"))
    return scene


@pytest.fixture(scope="module")
def baked():
    return build().simulate_sequences(["line", "shuttle"])


# ---- the times the speeds and distances give ------------------------------------
#
# The source is started at 0 and feeds in the first tick; the belt carries
# the part from the next tick on, BELT * DT per tick. A sensor switches in
# the tick whose motion takes the part's face past the sensor's face; the
# program reacts in that same tick.

def ticks_past(distance: float, speed: float) -> int:
    """The first tick after which a point moved at `speed` from where it
    stood lies beyond `distance`."""
    return math.floor(distance / (speed * DT)) + 1


def whole_ticks(seconds: float) -> int:
    """A device finishes on the tick that ends its motion."""
    return math.ceil(seconds / DT - 1e-9)


FED = DT
BEAM_ON = FED + DT * ticks_past(BEAM_X - RADIUS - HALF, BELT)
BEAM_OFF = FED + DT * ticks_past(BEAM_X + RADIUS + HALF, BELT)
AT_LIFT = FED + DT * ticks_past(LIFT_X - HALF, BELT)
# The belt stops in the tick the part reaches the zone: it stands there.
STOPPED_X = ticks_past(LIFT_X - HALF, BELT) * BELT * DT
OFF_LIFT_ZONE = AT_LIFT + DT * ticks_past(ZONE_TOP + HALF, LIFT_SPEED)
UP = AT_LIFT + DT * whole_ticks(RISE / LIFT_SPEED)
EXIT_ON = UP + DT * ticks_past(EXIT_X - RADIUS - HALF - STOPPED_X, UPPER)
EXIT_OFF = UP + DT * ticks_past(EXIT_X + RADIUS + HALF - STOPPED_X, UPPER)
DOWN = EXIT_OFF + DT * whole_ticks(RISE / LIFT_SPEED)
# The sink sees the part's origin in its zone at the start of the next tick.
IN_SINK = UP + DT * ticks_past(SINK_X - STOPPED_X, UPPER)
# The AGV leaves when the part is seen: 2 m, a quarter turn, 2 m out to the
# far station; a quarter turn, 2 m, a quarter turn and 2 m back round the
# loop to the dock.
DRIVE_OUT = 4.0 / AGV_SPEED + (math.pi / 2) / AGV_TURN
DRIVE_BACK = 4.0 / AGV_SPEED + math.pi / AGV_TURN
AT_FAR = BEAM_ON + DT * whole_ticks(DRIVE_OUT)
AT_DOCK = AT_FAR + DT * whole_ticks(DRIVE_BACK)


def yaw(angle: float) -> list[float]:
    return [0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2)]


def same_pose(got, position, quaternion, tol=1e-9) -> bool:
    q = np.asarray(got[1])
    # q and -q are one rotation.
    return (np.allclose(got[0], position, atol=tol, rtol=0)
            and min(np.abs(q - quaternion).max(), np.abs(q + quaternion).max()) <= tol)


def lane(timeline, name):
    return dict(timeline.signals)[name]


def assert_edges(got, expected):
    assert [v for _, v in got] == [v for _, v in expected], got
    assert [t for t, _ in got] == pytest.approx([t for t, _ in expected], abs=1e-9), got


def test_the_part_goes_from_source_to_sink_at_the_times_its_speeds_give(baked):
    assert_edges(lane(baked, "feed"), [(0, False), (0, True), (FED, False)])
    assert_edges(lane(baked, "beam"), [(0, False), (BEAM_ON, True), (BEAM_OFF, False)])
    assert_edges(lane(baked, "at_lift"), [(0, False), (AT_LIFT, True), (OFF_LIFT_ZONE, False)])
    assert_edges(lane(baked, "belt"), [(0, True), (AT_LIFT, False)])
    assert_edges(lane(baked, "lift"), [(0, False), (AT_LIFT, True), (UP, False), (EXIT_OFF, True), (DOWN, False)])
    assert_edges(lane(baked, "upper"), [(0, False), (UP, True)])
    assert_edges(lane(baked, "exit"), [(0, False), (EXIT_ON, True), (EXIT_OFF, False)])
    assert_edges(lane(baked, "part_seen"), [(0, False), (BEAM_ON, True)])
    # Where the part stands: on the belt, raised on the lift, and taken by
    # the sink back to the source's slot, hidden there.
    assert baked.object_pose("part", AT_LIFT)[0] == pytest.approx([STOPPED_X, 0, 0.55], abs=1e-9)
    assert baked.object_pose("part", UP)[0] == pytest.approx([STOPPED_X, 0, 0.55 + RISE], abs=1e-9)
    assert baked.object_visible("part", IN_SINK + DT / 2)
    assert not baked.object_visible("part", IN_SINK + 1.5 * DT)
    assert baked.object_pose("part", IN_SINK + 1.5 * DT)[0] == [-1.0, -1.0, HALF]
    assert [(n, pytest.approx(a, abs=1e-9), pytest.approx(b, abs=1e-9)) for n, a, b in baked.step_spans] == [
        ("line/feed", 0, BEAM_ON), ("shuttle/wait", 0, BEAM_ON), ("line/seen", BEAM_ON, AT_LIFT),
        ("shuttle/out", BEAM_ON, AT_FAR), ("line/hold", AT_LIFT, AT_LIFT), ("line/raise", AT_LIFT, UP),
        ("shuttle/back", AT_FAR, AT_DOCK), ("line/pass", UP, EXIT_OFF), ("line/lower", EXIT_OFF, DOWN)]
    assert baked.duration == pytest.approx(AT_DOCK, abs=1e-9)


def test_the_agv_arrives_with_its_tote_and_arm(baked):
    assert_edges(lane(baked, "agv"), [(0, False), (BEAM_ON, True), (AT_FAR, False), (AT_FAR, True), (AT_DOCK, False)])
    assert baked.vehicle_airborne("agv") == pytest.approx(DRIVE_OUT + DRIVE_BACK, abs=1e-9)
    # At the far station (2, 5) it faces +y, having turned left once; back
    # at the dock (0, 3) it faces -y. The deck, the tote in the tray and the
    # KUKA's base keep their places in the vehicle frame.
    for t, (x, y), heading in [(AT_FAR, LOOP[2], math.pi / 2), (AT_DOCK, LOOP[0], -math.pi / 2)]:
        ahead = np.array([math.cos(heading), math.sin(heading)])
        at = lambda forward, z: [x + forward * ahead[0], y + forward * ahead[1], z]  # noqa: E731
        assert same_pose(baked.object_pose("agv/deck", t), at(0, 0.15), yaw(heading))
        assert same_pose(baked.object_pose("tote", t), at(-0.15, 0.36), yaw(heading))
        assert same_pose(baked.base_pose(t, robot="arm"), at(0.15, 0.3), yaw(heading))


def test_the_walker_stands_on_its_parked_vehicle(baked):
    scene = build()
    stance = scene.joint_positions_of("dog")
    assert baked.vehicle_airborne("kennel") == 0.0
    assert lane(baked, "kennel") == [(0.0, False)]
    assert baked.footfalls(robot="dog") == [] and baked.locomotion(robot="dog") == []
    for t in (0.0, AT_LIFT, AT_DOCK):
        assert baked.sample(t, robot="dog") == pytest.approx(stance, abs=1e-12)


def _fingerprint(timeline) -> list:
    out = [timeline.duration, timeline.signals, timeline.step_spans]
    for k in range(int(timeline.duration / 0.05) + 2):
        t = k * 0.05
        out.append([timeline.object_pose(n, t) for n in ("part", "tote", "agv/deck", "lift/car")])
        out.append([timeline.object_visible("part", t), timeline.base_pose(t, robot="arm"),
                    timeline.sample(t, robot="arm"), timeline.sample(t, robot="dog")])
    return out


def test_two_bakes_are_identical(baked):
    assert _fingerprint(build().simulate_sequences(["line", "shuttle"])) == _fingerprint(baked)


def description(scene: zv.Scene) -> str:
    """What the cell holds, as far as Python can read it; which vehicle each
    robot rides shows in the bake that follows the refusals."""
    return json.dumps({
        "devices": scene.device_names, "sensors": scene.sensor_names, "signals": scene.signals,
        "sequences": scene.sequence_names, "robots": scene.robots,
        "obstacles": {name: scene.obstacle_pose(name) for name in scene.obstacle_names},
        "states": {name: [scene.robot_base_pose_of(name), scene.joint_positions_of(name)] for name in scene.robots},
    }, sort_keys=True)


LIMITED = "has position limits — a spun joint must be continuous (a rotor), or the spin would drive it through its stops"
REFUSALS = [
    # (method, args, kwargs, message)
    ("add_vehicle", ("agv", ["agv"], LOOP, {"dock": 0, "far": 9}), {},
     "station `far` points at waypoint 9, but the path has 4"),
    ("add_vehicle", ("agv", ["agv"], LOOP, {"dock": 0}), {"speed": -0.5}, "speed must be positive, got -0.5"),
    ("add_vehicle", ("agv", ["agv"], LOOP, {"dock": 0}), {"tray_position": [0, 0, 0.3], "tray_size": [0.2, math.inf, 0.1]},
     "tray_size must be positive, got [0.2, inf, 0.1]"),
    # A start stop at no finite height is named as the stop it is.
    ("add_lift", ("lift", ["lift"], [3.0, 0.0, 0.55], [0.6, 0.6, 0.3], {"low": math.nan, "high": RISE}),
     {"start": "low"}, "device `lift`: stops[1].at must be finite, got NaN"),
    ("add_lift", ("lift", ["lift"], [3.0, 0.0, 0.55], [0.6, 0.6, 0.3], {"low": -math.inf, "high": RISE}), {},
     "device `lift`: stops[1].at must be finite, got -inf"),
    ("add_source", ("feed", ["part", "ghost"], [-1, -1, HALF], FEED), {}, "unknown obstacle `ghost`"),
    ("add_sink", ("drain", [4, 0, 1.55], [0.1, 0.4, 0.2], "hopper"), {}, "unknown source device `hopper`"),
    ("add_zone_sensor", ("at_lift", [3, 0, 0.55], [0.1, -0.4, 0.1]), {},
     "sensor `at_lift`: size[1] must be finite and not negative, got -0.4"),
    ("add_beam_sensor", ("beam", [1, -0.3, 0.55], [1, 0.3, 0.55]), {"radius": math.inf},
     "sensor `beam`: radius must be finite and not negative, got inf"),
    ("mount_robot", ("agv",), {"robot": "arm", "spin": {"lbr_iiwa_joint_1": 1.0}},
     f"spin joint `lbr_iiwa_joint_1` {LIMITED}"),
    ("mount_robot", ("kennel",), {"robot": "dog", "gait": {"legs": [("FR", "FR_toe", "heel")]}},
     "leg `FR`: contact must be point, sole or sole_yaw_free, got `heel`"),
    ("mount_robot", ("belt",), {"robot": "arm"}, "`belt` is not a vehicle; only vehicles carry robots"),
    ("place_vehicle", ("agv", "nowhere"), {}, "vehicle `agv` has no station `nowhere` (stations: dock, far)"),
    ("set_vehicle_wheel", ("agv", "agv/deck"), {"radius": 0.1},
     "wheel `agv/deck`: use a disabled, non-dynamic visual; keep collisions separate"),
    ("remove_device", ("ghost",), {}, "unknown device `ghost`"),
    ("remove_sensor", ("ghost",), {}, "unknown sensor `ghost`"),
]


def test_refused_edits_leave_the_cell_as_it_was(baked):
    scene = build()
    before = description(scene)
    for method, args, kwargs, message in REFUSALS:
        with pytest.raises(ValueError) as err:
            getattr(scene, method)(*args, **kwargs)
        assert str(err.value) == message
        assert description(scene) == before, method
    # Nothing a bake reads changed either.
    again = scene.simulate_sequences(["line", "shuttle"])
    assert (again.signals, again.step_spans) == (baked.signals, baked.step_spans)


def test_zv_seq_is_there_right_after_import():
    # A fresh interpreter: no scene has asked for a sequence builder yet.
    probe = "import zorvane as zv; print(zv.seq.goto('agv', 'far')['command'])"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "{'type': 'goto', 'station': 'far'}"
