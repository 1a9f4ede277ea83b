"""Real quadrupeds walking their vehicle's routes over floors, steps and
stairs, checked as a user would: the feet from pinocchio's forward
kinematics of the baked joints against the walkable boxes and the floor,
the joint rates against the URDFs' velocity limits, and the programs' steps
against the footfalls; what a walker cannot do is refused, naming the leg.

ANYmal C, Go1 and HyQ come from example-robot-data, the MIT Mini Cheetah
from pybullet_data; Solo 12, ANYmal B, A1, Go2 and Laikago (example-robot-
data too) walk where the baked track is sampled between its knots. Each is
mounted with a trot gait over a standing posture of its own."""

from __future__ import annotations

import pathlib
import re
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


UNITREE = ("FR", "FL", "RR", "RL")

MORE_WALKERS = {
    "solo12": (
        "solo_description/robots/solo12.urdf",
        {leg: f"{leg}_FOOT" for leg in ("FL", "FR", "HL", "HR")},
        _stance(("FL", "FR", "HL", "HR"), {"{}_HAA": [0.0] * 4, "{}_HFE": [0.8, 0.8, -0.8, -0.8],
                                           "{}_KFE": [-1.6, -1.6, 1.6, 1.6]}),
        {"period": 0.4, "lift": 0.05, "foot_radius": 0.016},
    ),
    "anymal_b": (
        "anymal_b_simple_description/robots/anymal.urdf",
        {leg: f"{leg}_FOOT" for leg in ("LF", "RF", "LH", "RH")},
        _stance(("LF", "RF", "LH", "RH"), {"{}_HAA": [0.0] * 4, "{}_HFE": [0.4, 0.4, -0.4, -0.4],
                                           "{}_KFE": [-0.8, -0.8, 0.8, 0.8]}),
        {"period": 0.5, "lift": 0.08, "foot_radius": 0.0},
    ),
    **{name: (path, {leg: f"{leg}_foot" for leg in UNITREE},
              _stance(UNITREE, {"{}_hip_joint": [0.0] * 4, "{}_thigh_joint": [thigh] * 4, "{}_calf_joint": [calf] * 4}),
              {"period": period, "lift": 0.06, "foot_radius": 0.02})
       for name, path, thigh, calf, period in (("a1", "a1_description/urdf/a1.urdf", 0.8, -1.6, 0.4),
                                               ("go2", "go2_description/urdf/go2.urdf", 0.8, -1.6, 0.4),
                                               ("laikago", "laikago_description/urdf/laikago.urdf", 0.67, -1.25, 0.5))},
}


def described(name: str):
    return WALKERS[name] if name in WALKERS else MORE_WALKERS[name]


def urdf_of(name: str) -> pathlib.Path:
    if name == "mini_cheetah":
        return pathlib.Path(import_data("pybullet_data").getDataPath()) / WALKERS[name][0]
    if not EXAMPLE_ROBOTS.is_dir():
        missing_data(f"example-robot-data (no {EXAMPLE_ROBOTS})")
    return EXAMPLE_ROBOTS / described(name)[0]


class Walker:
    """A walker on a holonomic carrier driving `route` (waypoints) to its
    last point, over walkable boxes (name, size, centre), and pinocchio's
    model of the same URDF."""

    def __init__(self, name: str, route, boxes=(), speed: float = 0.5, **gait):
        path, legs, stance, settings = described(name)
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

    def bake(self, dwell: float = 0.0, wait: float = 0.0):
        """After `wait` seconds standing, the carrier sent to its far station
        (the step waits for device_done), then `dwell` seconds standing."""
        program = self.scene.sequence("route")
        if wait:
            program.step("wait", actions=[], transition=seq.elapsed(wait))
        program.step("go", actions=[seq.goto("carrier", "far")], transition=seq.device_done("carrier"))
        if dwell:
            program.step("stand", actions=[], transition=seq.elapsed(dwell))
        return self.scene.simulate_sequence("route")

    def feet(self, timeline, t: float) -> np.ndarray:
        """The foot origins at t, by pinocchio from the baked joints and body."""
        q = configuration(pin, self.model, dict(zip(self.dof, timeline.sample(t))))
        pin.framesForwardKinematics(self.model, self.data, q)
        xyz, (x, y, z, w) = timeline.base_pose(t)
        body = pin.SE3(pin.Quaternion(w, x, y, z).toRotationMatrix(), np.array(xyz))
        return np.array([(body * self.data.oMf[f]).translation for f in self.frames])

    def soles(self, timeline, t: float) -> np.ndarray:
        """Where the feet touch down at t: the foot origins lowered by the
        foot radius."""
        return self.feet(timeline, t) - [0, 0, self.foot_radius]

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


PLATFORM = ("platform", [1.0, 2.0, 0.5], [1.5, 0.0, 0.25])


@pytest.mark.parametrize("name", list(WALKERS))
def test_a_box_too_tall_to_step_onto_refuses_the_walk(name):
    """A walkable 1 x 2 x 0.5 m platform across a 3 m route, taller than any
    step the walker may take: the walk is refused, naming the leg that would
    land in it, the height and the limit, whether the gait states a max_step
    or not."""
    legs = "|".join(WALKERS[name][1])
    for gait, limit in (({}, "the 0.300 m a walker without a max_step steps up"),
                        ({"max_step": 0.1}, "the gait's max_step 0.100 m")):
        walker = Walker(name, [[0, 0], [3.0, 0]], boxes=[PLATFORM], **gait)
        with pytest.raises(ValueError) as refused:
            walker.bake()
        pattern = (rf"robot `{walker.scene.robot.name}`: leg `({legs})` would land inside `platform` at "
                   r"\(1\.\d{3}, -?0\.\d{3}, 0\.\d{3}\) on the walk dispatched at t = 0\.000s: its top stands "
                   rf"0\.500 m above the foot, over {re.escape(limit)}; route round it, or smaller risers")
        assert re.fullmatch(pattern, str(refused.value)), str(refused.value)


def step_box(height, length=1.0):
    """A walkable step `length` long across the route from x = 1 m: the
    walker steps up onto it and, at its far end, down."""
    return ("step", [length, 2.0, height], [1.0 + length / 2, 0.0, height / 2])


def stairs(riser, depth, x0, treads=3):
    """Stairs of `treads` risers from x = x0, every tread a box standing on
    the floor and running on 0.5 m past the top riser."""
    return [(f"tread{i}", [depth * (treads - i) + 0.5, 2.0, riser * (i + 1)],
             [x0 + depth * i + (depth * (treads - i) + 0.5) / 2, 0.0, riser * (i + 1) / 2]) for i in range(treads)]


STEPS = {
    "mini_cheetah up and down a 0.10 m step": ("mini_cheetah", [[0, 0], [3.0, 0]], [step_box(0.10)]),
    "mini_cheetah up 0.05 m stairs": ("mini_cheetah", [[0, 0], [2.05, 0]], stairs(0.05, 0.25, 1.0)),
    "go1 up and down a 0.10 m step": ("go1", [[0, 0], [3.0, 0]], [step_box(0.10)]),
    "hyq up and down a 0.15 m step": ("hyq", [[0, 0], [3.0, 0]], [step_box(0.15)]),
    "hyq stopping on 0.05 m stairs": ("hyq", [[0, 0], [2.0, 0]], stairs(0.05, 0.3, 0.8)),
}


@pytest.mark.parametrize("case", list(STEPS))
def test_walkers_over_steps_keep_their_feet_out_of_the_treads(case):
    """Over steps and stairs within their reach, at every waypoint of the
    baked track: no sole inside a tread (a swing lifts over the edge between
    two footholds), none below the floor, no joint faster than its URDF
    velocity limit; and once the walk is over, every foot on the surface
    under it, the hind feet of a walker stopped on stairs a riser below the
    front ones."""
    name, route, boxes = STEPS[case]
    walker = Walker(name, route, boxes=boxes)
    timeline = walker.bake(dwell=0.5)
    times, positions = knots(timeline)
    for t in times:
        soles = walker.soles(timeline, t)
        assert max(walker.depth_in_boxes(sole) for sole in soles) < 1e-6, (t, soles)
        assert soles[:, 2].min() > -1e-6, (t, soles)
    rates = np.abs(np.diff(positions, axis=0)) / np.diff(times)[:, None]
    assert np.all(rates <= walker.velocity * (1 + 1e-6)), times[1 + np.argmax(np.max(rates / walker.velocity, 1))]
    (_, _, go_end), (_, _, stand_end) = timeline.step_spans
    for t in np.arange(go_end, stand_end, 0.05):
        for sole in walker.soles(timeline, t):
            assert sole[2] == pytest.approx(walker.ground(sole[:2]), abs=1e-6), (t, sole)


def test_a_swing_that_cannot_clear_a_riser_is_refused():
    """The Mini Cheetah stepping off a 0.10 m step whose edge lies 1.7 mm
    before its foothold on the floor: its swing would have to rise 0.59 m to
    pass over the edge, so the walk is refused, naming the leg and the limit
    with its basis: twice the step's swing, the gait's 0.05 m lift and half
    the 0.10 m drop."""
    walker = Walker("mini_cheetah", [[0, 0], [2.4, 0]], boxes=[step_box(0.10, length=0.6175)])
    with pytest.raises(ValueError) as refused:
        walker.bake()
    assert str(refused.value) == (
        "robot `mini_cheetah`: leg `fl` cannot swing over the edge of `step` lifting off at t = 2.600s: its foot "
        "would have to rise 0.591 m, over the 0.200 m a swing may rise (twice this step's swing of 0.100 m: the "
        "gait's lift of 0.050 m and half its 0.100 m drop); move the path, the stride or the stairs so the feet "
        "stand clear of the riser")


def test_a_climb_too_fast_for_the_legs_is_refused():
    """ANYmal C up a 0.10 m step at 0.3 m/s would drive its knees past the
    URDF's 7.5 rad/s: refused, naming the leg, the joint, the rate and the
    limit."""
    walker = Walker("anymal_c", [[0, 0], [3.0, 0]], boxes=[step_box(0.10)], speed=0.3)
    with pytest.raises(ValueError) as refused:
        walker.bake()
    found = re.fullmatch(
        r"robot `anymal`: leg `(LF|RF|LH|RH)` would drive joint `\1_(HAA|HFE|KFE)` at (\d+\.\d{3}) rad/s at "
        r"t = \d+\.\d{3}s, over its velocity limit 7\.500 rad/s; lengthen the gait period, lower its lift, or take "
        r"the climb in smaller risers", str(refused.value))
    assert found, str(refused.value)
    assert float(found[3]) > 7.5


def planted(timeline, legs):
    """Per leg, the spans its foot stands: (from, to, foothold), the foothold
    None before its first step (where it stood)."""
    spans = {}
    for leg in legs:
        start, at, spans[leg] = 0.0, None, []
        for _, lift, land, xyz in sorted((f for f in timeline.footfalls() if f[0] == leg), key=lambda f: f[1]):
            spans[leg].append((start, lift, at))
            start, at = land, np.array(xyz)
        spans[leg].append((start, timeline.duration, at))
    return spans


# name: (walker, route, boxes, seconds it stands before it walks)
BETWEEN = {
    **{f"{name} on the floor": (name, [[0, 0], [1.0, 0]], [], 0.0) for name in [*MORE_WALKERS, *WALKERS]},
    "go1 walking off after standing 0.33 s": ("go1", [[0, 0], [1.0, 0]], [], 0.33),
    "a1 up and down a 0.08 m step": ("a1", [[0, 0], [3.0, 0]], [step_box(0.08)], 0.0),
    "solo12 up 0.05 m stairs": ("solo12", [[0, 0], [1.8, 0]], stairs(0.05, 0.3, 0.7), 0.0),
}


@pytest.mark.parametrize("case", list(BETWEEN))
def test_between_the_knots_planted_feet_stay_put_and_joints_keep_their_limits(case):
    """The baked track sampled every millisecond, as the studio, USD export
    and the cloth and rope passes replay it: every foot stays within 0.1 mm
    of its foothold while it stands (landings, the walk's start and end and
    the dwell included), no sole goes more than that below the floor or into
    a tread, no joint runs faster than its URDF velocity limit, and the
    robot stands still between two equal waypoints."""
    name, route, boxes, wait = BETWEEN[case]
    walker = Walker(name, route, boxes=boxes)
    timeline = walker.bake(dwell=0.5, wait=wait)
    ts = np.arange(0.0, timeline.duration, 1e-3)
    feet = np.array([walker.feet(timeline, t) for t in ts])
    for k, (leg, spans) in enumerate(planted(timeline, described(name)[1]).items()):
        for start, end, at in spans:
            standing = feet[(ts >= start) & (ts <= end), k]
            if len(standing):
                drift = np.linalg.norm(standing - (standing[0] if at is None else at), axis=1).max()
                assert drift < 1e-4, (leg, start, end, drift)
    for t, soles in zip(ts, feet - [0, 0, walker.foot_radius]):
        for sole in soles:
            assert sole[2] > walker.ground(sole[:2]) - 1e-4, (t, sole)
            assert walker.depth_in_boxes(sole) < 1e-4, (t, sole)
    q = np.array([timeline.sample(t) for t in ts])
    rates = np.abs(np.diff(q, axis=0)) / 1e-3
    assert np.all(rates <= walker.velocity * (1 + 1e-9)), ts[1 + np.argmax(np.max(rates / walker.velocity, 1))]
    times, positions = knots(timeline)
    for k in np.flatnonzero(np.all(positions[1:] == positions[:-1], axis=1)):
        for t in np.linspace(times[k], times[k + 1], 7):
            np.testing.assert_allclose(timeline.sample(t), positions[k], rtol=0, atol=1e-12)


def test_a_foot_landing_near_a_treads_edge_is_refused_at_its_landing_time():
    """Go2 walking 3 m over a 3 cm walkable strip laid under one of its
    footfalls a second or more into the walk: a foot landing within its
    0.02 m foothold of the strip's edge refuses the walk when it is
    dispatched, naming the leg, how far inside the edge it lands and when
    it would land (the first such footfall, leg by leg)."""
    flat = Walker("go2", [[0, 0], [3.0, 0]])
    footfalls = flat.bake().footfalls()
    legs = list(described("go2")[1])
    later = sorted((f for f in footfalls if f[2] >= 1.0), key=lambda f: (legs.index(f[0]), f[2]))
    centre = later[0][3][0]
    walker = Walker("go2", [[0, 0], [3.0, 0]], boxes=[("narrow", [0.03, 1.0, 0.01], [centre, 0.0, 0.005])])
    with pytest.raises(ValueError) as refused:
        walker.bake()
    leg, _, land, (x, _, _) = min((f for f in footfalls if abs(f[3][0] - centre) <= 0.015),
                                  key=lambda f: (legs.index(f[0]), f[2]))
    assert land >= 1.0
    assert str(refused.value) == (
        f"robot `{walker.scene.robot.name}`: leg `{leg}` lands {0.015 - abs(x - centre):.3f} m inside the edge of "
        f"`narrow` at t = {land:.3f}s (the foot needs 0.020 m); move the path, the stride or the stairs so the foot "
        "is on the tread")
