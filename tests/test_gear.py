"""zv.Gait and zv.Wheels, the declaration objects of a mount's running gear:
each mounts and bakes exactly as the dict its _spec() builds (pybullet's
Unitree A1 walking a route, its racecar rolling one on steered wheels), and
what they cannot hold is refused where it is written."""

from __future__ import annotations

import pathlib

import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import seq

PB = pathlib.Path(import_data("pybullet_data").getDataPath())
LEGS = ("FR", "FL", "RR", "RL")
STANCE = {f"{leg}_{joint}": value for leg in LEGS
          for joint, value in (("hip_joint", 0.0), ("upper_joint", 0.8), ("lower_joint", -1.6))}


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path_factory.getbasetemp() / "cache"))


def bake_route(urdf, **mount):
    """Mounts the robot on a vehicle, drives it to the far station and
    answers what a user reads back: the mounted posture and the baked walk."""
    scene = zv.Scene(zv.Robot.from_urdf(urdf))
    scene.add_vehicle("carrier", [], [[0, 0], [1.0, 0], [1.0, 0.6]], {"home": 0, "far": 2}, drive="holonomic")
    scene.mount_robot("carrier", **mount)
    mounted = (scene.robot_base_pose, scene.joint_positions)
    program = scene.sequence("route")
    program.step("go", actions=[seq.goto("carrier", "far")], transition=seq.device_done("carrier"))
    timeline = scene.simulate_sequence("route")
    times = [timeline.duration * k / 20 for k in range(21)]
    return mounted, timeline.duration, [timeline.sample(t) for t in times], [timeline.base_pose(t) for t in times]


def test_a_gait_declaration_walks_as_its_dict():
    gait = zv.Gait(legs={leg: (f"{leg}_toe", "point") for leg in LEGS}, stance=STANCE, period=0.4, lift=0.05,
                   foot_radius=0.02, pattern="custom", duty=0.75, phases=[0, 0.5, 0.25, 0.75], bob=0.004)
    spec = {"legs": [(leg, f"{leg}_toe", "point") for leg in LEGS], "stance": list(STANCE.items()), "period": 0.4,
            "lift": 0.05, "foot_radius": 0.02, "pattern": "custom", "duty": 0.75, "phases": [0, 0.5, 0.25, 0.75],
            "bob": 0.004}
    assert gait._spec()["legs"] == spec["legs"]
    urdf = PB / "a1" / "a1.urdf"
    declared = bake_route(urdf, gait=gait)
    assert declared == bake_route(urdf, gait=spec)
    assert declared[1] > 1.0  # it walked the route, it did not stand still


@pytest.mark.parametrize("route", [[[0, 0], [1.0, 0], [1.0, 0.6]], [[0, 0], [2.0, 0]]])
def test_a_walks_footfalls_end_with_its_bake(route):
    """The A1 walks its carrier's route to the end: every footfall it lists
    lifted and landed within the cycle, each leg's last one included."""
    scene = zv.Scene(zv.Robot.from_urdf(PB / "a1" / "a1.urdf"))
    scene.add_vehicle("carrier", [], route, {"home": 0, "far": len(route) - 1}, drive="holonomic")
    scene.mount_robot("carrier", gait=zv.Gait(legs={leg: (f"{leg}_toe", "point") for leg in LEGS}, stance=STANCE,
                                              period=0.4, lift=0.05, foot_radius=0.02))
    scene.sequence("route").step("go", actions=[seq.goto("carrier", "far")], transition=seq.device_done("carrier"))
    timeline = scene.simulate_sequence("route")
    footfalls = timeline.footfalls()
    assert {leg for leg, *_ in footfalls} == set(LEGS)
    assert all(0.0 <= lift < land <= timeline.duration + 1e-9 for _, lift, land, _ in footfalls), timeline.duration
    # Landing order, and each leg walked up to the last stride of the cycle.
    assert [land for _, _, land, _ in footfalls] == sorted(land for _, _, land, _ in footfalls)
    for leg in LEGS:
        assert max(land for name, _, land, _ in footfalls if name == leg) > timeline.duration - 0.4 - 1e-9, leg


def test_a_wheels_declaration_rolls_as_its_dict():
    ends = ("rear", "front")
    wheels = zv.Wheels({f"{side}_{end}_wheel_joint": 0.05 for end in ends for side in ("left", "right")},
                       steer={"left_front_wheel_joint": "left_steering_hinge_joint",
                              "right_front_wheel_joint": "right_steering_hinge_joint"},
                       posture={"left_steering_hinge_joint": 0.1})
    spec = {"wheels": [(f"{side}_{end}_wheel_joint", 0.05, 0.0,
                        f"{side}_steering_hinge_joint" if end == "front" else None)
                       for end in ends for side in ("left", "right")],
            "posture": [("left_steering_hinge_joint", 0.1)], "mode": "auto"}
    assert wheels._spec() == spec
    urdf = PB / "racecar" / "racecar.urdf"
    declared = bake_route(urdf, wheels=wheels)
    assert declared == bake_route(urdf, wheels=spec)
    # The rear wheels turned with the distance driven.
    assert declared[2][-1] != declared[2][0]


def test_what_a_declaration_cannot_hold_is_refused():
    cases = [
        (lambda: zv.Gait(legs={"FR": "FR_toe"}), ValueError, "leg `FR`: give (foot link, contact), got 'FR_toe'"),
        (lambda: zv.Gait(legs=[("FR", "FR_toe", "point")]), TypeError, "legs must be a dict, got list"),
        (lambda: zv.Wheels({"w": (0.05, 0.0, 1.0)}), ValueError,
         "wheel `w`: give a radius or (radius, lateral ratio), got (0.05, 0.0, 1.0)"),
        (lambda: zv.Wheels({"w": 0.05}, steer={"v": "s"}), ValueError, "steer names `v`, which is not one of the wheels"),
    ]
    for make, exc, message in cases:
        with pytest.raises(exc) as err:
            make()
        assert str(err.value) == message
    # What the values mean is the scene's to judge, with its own texts.
    scene = zv.Scene(zv.Robot.from_urdf(PB / "a1" / "a1.urdf"))
    scene.add_vehicle("carrier", [], [[0, 0], [1, 0]], {"home": 0, "far": 1}, drive="holonomic")
    refusals = [
        ({"gait": zv.Gait(legs={"FR": ("FR_toe", "heel")})},
         "leg `FR`: contact must be point, sole or sole_yaw_free, got `heel`"),
        ({"gait": zv.Gait(legs={}, pattern="custom", phases=[0.0])}, "gait spec lacks `duty`"),
        ({"wheels": zv.Wheels({}, mode="drive")}, 'wheels: mode must be "auto", "roll" or "walk", got "drive"'),
    ]
    for kwargs, message in refusals:
        with pytest.raises(ValueError) as err:
            scene.mount_robot("carrier", **kwargs)
        assert str(err.value) == message


def test_a_declaration_reads_back_as_it_is_written():
    gait = zv.Gait(legs={"FR": ("FR_toe", "point")}, stance={"FR_hip_joint": 0.25}, pattern="walk",
                   arm_swing={"j": 0.5}, body_link="trunk", speed=0.3)
    assert repr(gait) == ("zv.Gait(legs={'FR': ('FR_toe', 'point')}, stance={'FR_hip_joint': 0.25}, period=0.5, "
                          "lift=0.06, max_stride=0.4, foot_radius=0.0, pattern='walk', arm_swing={'j': 0.5}, "
                          "body_link='trunk', speed=0.3)")
    wheels = zv.Wheels({"l": 0.05, "r": (0.05, 1.0)}, steer={"l": "s"}, mode="roll", max_step=0.02)
    assert repr(wheels) == "zv.Wheels({'l': 0.05, 'r': (0.05, 1.0)}, steer={'l': 's'}, mode='roll', max_step=0.02)"
