"""Real quadrupeds walking their vehicle's routes over floors, steps and
stairs, checked as a user would: the feet from pinocchio's forward
kinematics of the baked joints against the walkable boxes and the floor,
the joint rates against the URDFs' velocity limits, and the programs' steps
against the footfalls; what a walker cannot do is refused, naming the leg.

ANYmal C, Go1 and HyQ come from example-robot-data, the MIT Mini Cheetah
from pybullet_data; each is mounted with a trot gait over a standing
posture of its own."""

from __future__ import annotations

import pathlib
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from _build_tools import EXAMPLE_ROBOTS, import_data, missing_data
from _pin_tools import configuration

import zorvane as zv
from zorvane import seq

pin = pytest.importorskip("pinocchio")


def _stance(legs, joints):
    """{joint: value} for every leg: joints maps a name pattern to a value
    per leg (front legs first in `legs`, hind legs after)."""
    return {pattern.format(leg): values[k] for pattern, values in joints.items() for k, leg in enumerate(legs)}


# name: (URDF path under its data root, legs {leg: foot link}, stance, gait settings)
WALKERS = {
    "anymal_c": (
        "anymal_c_simple_description/urdf/anymal.urdf",
        {leg: f"{leg}_FOOT" for leg in ("LF", "RF", "LH", "RH")},
        _stance(("LF", "RF", "LH", "RH"), {"{}_HAA": [0.0] * 4, "{}_HFE": [0.4, 0.4, -0.4, -0.4],
                                           "{}_KFE": [-0.8, -0.8, 0.8, 0.8]}),
        {"period": 0.5, "lift": 0.08, "foot_radius": 0.0},
    ),
    "go1": (
        "go1_description/urdf/go1.urdf",
        {leg: f"{leg}_foot" for leg in ("FR", "FL", "RR", "RL")},
        _stance(("FR", "FL", "RR", "RL"), {"{}_hip_joint": [0.0] * 4, "{}_thigh_joint": [0.9] * 4,
                                           "{}_calf_joint": [-1.8] * 4}),
        {"period": 0.4, "lift": 0.06, "foot_radius": 0.02},
    ),
    "hyq": (
        "hyq_description/robots/hyq_no_sensors.urdf",
        {leg: f"{leg}_foot" for leg in ("lf", "rf", "lh", "rh")},
        _stance(("lf", "rf", "lh", "rh"), {"{}_haa_joint": [0.0] * 4, "{}_hfe_joint": [0.75, 0.75, -0.75, -0.75],
                                           "{}_kfe_joint": [-1.5, -1.5, 1.5, 1.5]}),
        {"period": 0.6, "lift": 0.08, "foot_radius": 0.02175},
    ),
    "mini_cheetah": (
        "mini_cheetah/mini_cheetah.urdf",
        {leg: f"toe_{leg}" for leg in ("fr", "fl", "hr", "hl")},
        _stance(("fr", "fl", "hr", "hl"), {"torso_to_abduct_{}_j": [0.0] * 4,
                                           "abduct_{0}_to_thigh_{0}_j": [-0.8] * 4,
                                           "thigh_{0}_to_knee_{0}_j": [1.6] * 4}),
        {"period": 0.4, "lift": 0.05, "foot_radius": 0.015},
    ),
}


def urdf_of(name: str) -> pathlib.Path:
    if name == "mini_cheetah":
        return pathlib.Path(import_data("pybullet_data").getDataPath()) / WALKERS[name][0]
    if not EXAMPLE_ROBOTS.is_dir():
        missing_data(f"example-robot-data (no {EXAMPLE_ROBOTS})")
    return EXAMPLE_ROBOTS / WALKERS[name][0]


class Walker:
    """A walker on a holonomic carrier driving `route` (waypoints) to its
    last point, over walkable boxes (name, size, centre), and pinocchio's
    model of the same URDF."""

    def __init__(self, name: str, route, boxes=(), speed: float = 0.5, **gait):
        path, legs, stance, settings = WALKERS[name]
        urdf = urdf_of(name)
        self.scene = zv.Scene(zv.Robot.from_urdf(urdf))
        self.scene.add_vehicle("carrier", [], route, {"home": 0, "far": len(route) - 1}, drive="holonomic",
                               speed=speed, turn_speed=1.0)
        self.scene.mount_robot("carrier", gait=zv.Gait(legs={leg: (foot, "point") for leg, foot in legs.items()},
                                                       stance=stance, **{**settings, **gait}))
        for box, size, centre in boxes:
            self.scene.add_box(box, size, centre)
            self.scene.set_obstacle_walkable(box)
        self.boxes = [(np.array(centre) - np.array(size) / 2, np.array(centre) + np.array(size) / 2)
                      for _, size, centre in boxes]
        self.foot_radius = {**settings, **gait}["foot_radius"]
        self.model = pin.buildModelFromUrdf(str(urdf))
        self.data = self.model.createData()
        self.frames = [self.model.getFrameId(foot) for foot in legs.values()]
        self.dof = list(self.scene.robot.joint_names)
        limits = {j.get("name"): float(j.find("limit").get("velocity"))
                  for j in ET.parse(urdf).getroot().iter("joint") if j.find("limit") is not None}
        self.velocity = np.array([limits.get(j, np.inf) for j in self.dof])

    def bake(self, dwell: float = 0.0):
        """The carrier sent to its far station (the step waits for
        device_done), then `dwell` seconds standing."""
        program = self.scene.sequence("route")
        program.step("go", actions=[seq.goto("carrier", "far")], transition=seq.device_done("carrier"))
        if dwell:
            program.step("stand", actions=[], transition=seq.elapsed(dwell))
        return self.scene.simulate_sequence("route")

    def soles(self, timeline, t: float) -> np.ndarray:
        """Where the feet touch down at t (the foot origins lowered by the
        foot radius), by pinocchio from the baked joints and body."""
        q = configuration(pin, self.model, dict(zip(self.dof, timeline.sample(t))))
        pin.framesForwardKinematics(self.model, self.data, q)
        xyz, (x, y, z, w) = timeline.base_pose(t)
        body = pin.SE3(pin.Quaternion(w, x, y, z).toRotationMatrix(), np.array(xyz))
        feet = np.array([(body * self.data.oMf[f]).translation for f in self.frames])
        feet[:, 2] -= self.foot_radius
        return feet

    def ground(self, xy) -> float:
        """The height of the floor or box top under (x, y)."""
        tops = [hi[2] for lo, hi in self.boxes if np.all(lo[:2] <= xy) and np.all(xy <= hi[:2])]
        return max(tops, default=0.0)

    def depth_in_boxes(self, sole) -> float:
        """How far a sole point lies inside a box (0 outside every box)."""
        inside = [hi[2] - sole[2] for lo, hi in self.boxes
                  if np.all(lo[:2] < sole[:2]) and np.all(sole[:2] < hi[:2]) and lo[2] - 1e-9 <= sole[2] < hi[2]]
        return max(inside, default=0.0)


def knots(timeline, until=None):
    """The baked track's knots up to `until`: times and joint vectors."""
    track = timeline.robot_trajectory()
    times, positions = np.array(track.times), np.array(track.positions)
    keep = times <= (timeline.duration if until is None else until) + 1e-9
    return times[keep], positions[keep]


@pytest.mark.parametrize("name", list(WALKERS))
def test_a_walk_ends_with_every_foot_down_and_the_robot_stands_on_them(name):
    """On a flat floor every foot lands where its footfall says and none
    goes below the floor; the step that waits for the carrier ends when the
    last foot lands, not when the body arrives, and the robot then stands
    still: between two equal waypoints of its track no foot bends through
    the floor."""
    walker = Walker(name, [[0, 0], [1.0, 0]])
    timeline = walker.bake(dwell=1.0)
    (_, _, go_end), (_, stand_start, stand_end) = timeline.step_spans
    footfalls = timeline.footfalls()
    last_land = max(land for _, _, land, _ in footfalls)
    assert go_end == pytest.approx(last_land, abs=0.011)
    assert go_end >= last_land - 1e-9
    # The body arrived with the route, on time.
    assert timeline.base_pose(2.0)[0][0] == pytest.approx(1.0, abs=1e-9)
    legs = list(WALKERS[name][1])
    for leg, _, land, xyz in footfalls:
        sole = walker.soles(timeline, land)[legs.index(leg)]
        assert np.linalg.norm(sole + [0, 0, walker.foot_radius] - xyz) < 1e-5, (leg, land)
    for t in knots(timeline)[0]:
        assert walker.soles(timeline, t)[:, 2].min() > -1e-6, t
    for t in np.arange(go_end, stand_end, 0.005):
        soles = walker.soles(timeline, t)
        assert np.abs(soles[:, 2]).max() < 1e-6, (t, soles)
