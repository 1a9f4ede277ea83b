"""Toolpaths as users script them: declared with the builder or as JSON,
checked against a robot (marks reaching a studio), planned into a
`Trajectory` whose configurations pinocchio puts on the path, saved in
projects and rebuilt by the generated script, and hostile input refused
cleanly."""

from __future__ import annotations

import json
import math
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np
import pytest
from _interrupt import child, work_script
from _studio_client import studio_client
from _build_tools import EXAMPLE_ROBOTS, import_data
from _machines import SPINDLE, gantry_urdf
from _pin_tools import configuration

import zorvane as zv

pin = pytest.importorskip("pinocchio")

DOWN = (0.0, 0.0, -1.0)
# The part frame: 10° about y, so every world axis and point differs from
# the authored one.
TILT = [0.0, math.sin(math.radians(5)), 0.0, math.cos(math.radians(5))]


def _robots():
    pb = pathlib.Path(import_data("pybullet_data").getDataPath())
    return {
        "iiwa": (pb / "kuka_iiwa/model.urdf", None, [0.55, 0.0, 0.3]),
        "panda": (pb / "franka_panda/panda.urdf", "panda_hand", [0.5, 0.0, 0.25]),
        "ur5": (EXAMPLE_ROBOTS / "ur_description/urdf/ur5_robot.urdf", "tool0", [0.45, 0.15, 0.2]),
    }


def raster(frame="part", passes=5, feeds=(0.05, 0.2)):
    """A 0.3 x 0.2 m raster of `passes` passes, the feed changing halfway."""
    tp = zv.toolpath.builder(frame=frame)
    tp.rapid_to((0.15, -0.1, 0.05), axis=DOWN)
    tp.feed(feeds[0])
    for i in range(passes):
        if i == passes // 2 + 1:
            tp.feed(feeds[1])
        y = -0.1 + 0.2 * i / (passes - 1)
        a, b = (0.15, -0.15) if i % 2 == 0 else (-0.15, 0.15)
        tp.line_to((a, y, 0.0), axis=DOWN)
        tp.line_to((b, y, 0.0), axis=DOWN)
    return tp.build()


def cell(name):
    path, tcp, part = _robots()[name]
    robot = zv.Robot.from_urdf(str(path))
    if name == "panda":
        # pybullet's Panda has no collision exemptions: its fingers touch
        # each other and its wrist touches link 5 at rest.
        robot = robot.allow_collisions([("panda_leftfinger", "panda_rightfinger"), ("panda_link5", "panda_link7"),
                                        ("panda_link5", "panda_hand")])
    scene = zv.Scene(robot, name=name)
    scene.add_frame("part", part, TILT)
    return scene, robot, tcp, path


def world_rotation(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def world_polyline(scene, toolpath):
    position, quaternion = scene.frame(toolpath["frame"])
    R = world_rotation(quaternion)
    return [R @ np.array(t["position"]) + np.array(position) for m in toolpath["moves"] for t in m["targets"]], R


def distance_to_polyline(p, points):
    best = math.inf
    for a, b in zip(points, points[1:]):
        ab = b - a
        f = 0.0 if not ab.any() else min(max(np.dot(p - a, ab) / np.dot(ab, ab), 0.0), 1.0)
        best = min(best, float(np.linalg.norm(a + f * ab - p)))
    return best


@pytest.mark.parametrize("name", ["iiwa", "panda", "ur5"])
@pytest.mark.parametrize("spin", ["greedy", "optimize"])
def test_a_raster_in_a_tilted_frame_stays_on_the_path(name, spin):
    scene, robot, tcp, path = cell(name)
    toolpath = raster()
    scene.add_toolpath("raster", toolpath)
    traj = scene.plan_toolpath("raster", tcp_link=tcp, spin=spin)
    points, R = world_polyline(scene, toolpath)
    axis = R @ np.array(DOWN)
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    frame = model.getFrameId(tcp or robot.tcp_link)
    names = traj.joint_names
    configs = [traj.segments[0][1][0]] + [s[1][1] for s in traj.segments]
    for q in configs:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, q))))
        placement = data.oMf[frame]
        assert distance_to_polyline(placement.translation, points) < 1e-5
        assert math.acos(min(1.0, float(placement.rotation[:, 2] @ axis))) < 1e-4
    # Joints within limits, and the timed path within the velocity limits
    # (finite differences of the played trajectory).
    vmax = []
    for j, jid in enumerate(names):
        jm = model.joints[model.getJointId(jid)]
        lo, hi = model.lowerPositionLimit[jm.idx_q], model.upperPositionLimit[jm.idx_q]
        assert all(lo - 1e-9 <= q[j] <= hi + 1e-9 for q in configs)
        v = model.velocityLimit[jm.idx_v]
        vmax.append(v if v > 0 else 1.0)
    dt = 1e-3
    ts = np.arange(0.0, traj.duration, dt)
    qs = np.array([traj.sample(float(t)) for t in ts])
    vel = np.abs(np.diff(qs, axis=0)) / dt
    assert (vel <= np.array(vmax) * 1.05 + 1e-6).all()
    # Each feed move lasts at least its length over its feed.
    ends = [0.0] + list(traj.segment_ends)
    moves = toolpath["moves"]
    world = [[R @ np.array(t["position"]) for t in m["targets"]] for m in moves]
    last = world[0][-1]
    for k, m in enumerate(moves[1:], start=1):
        pts = [last] + world[k]
        length = sum(float(np.linalg.norm(b - a)) for a, b in zip(pts, pts[1:]))
        assert ends[k + 1] - ends[k] >= length / m["feed"] * (1 - 1e-9)
        last = pts[-1]
    # ... and the tool never runs faster than its feed while playing, not
    # only on average: between samples too, from rest and around corners.
    tool = []
    for q in qs:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, q))))
        tool.append(data.oMf[frame].translation.copy())
    speed = np.linalg.norm(np.diff(np.array(tool), axis=0), axis=1) / dt
    for k, m in enumerate(moves[1:], start=1):
        inside = (ts[:-1] >= ends[k]) & (ts[1:] <= ends[k + 1])
        assert speed[inside].max() <= m["feed"] * 1.01
    report = traj.feed_report
    assert report.commanded_cut_seconds <= report.achieved_cut_seconds * (1 + 1e-12)
    assert 0 < report.hold_ratio <= 1.0 + 1e-12
    for span in report.slow_spans:
        assert list(span) == ["start", "end", "move", "commanded_feed", "achieved_feed", "limiting_joint", "limit"]
        assert span["achieved_feed"] < span["commanded_feed"]
        assert span["limit"] in ("velocity", "acceleration", "feed")
        assert span["limiting_joint"] in (names if span["limit"] != "feed" else [None])


# ---- four arms carrying a spindle: the played trajectory against its limits --------------

UP = (0.0, 0.0, 1.0)  # the spindle's tip looks back up at the flange
# Arm, its flange, where the part sits, and the spin a half turn starts at
# (within the last joint's range).
SPINDLE_ARMS = {
    "iiwa": ("iiwa", "lbr_iiwa_link_7", [0.55, 0.0, 0.25], 0.0),
    "panda": ("panda", "panda_link8", [0.5, 0.0, 0.15], -math.pi / 2),
    "ur5": ("ur5", "tool0", [0.45, 0.15, 0.1], 0.0),
    "ur10": ("ur10", "tool0", [0.6, 0.2, 0.1], 0.0),
}
# The tip 0.1 m past the flange, turned half about x (as the spindle).
X_FLANGE_TIP = (np.array([[1.0, 0, 0], [0, -1.0, 0], [0, 0, -1.0]]), np.array([0.0, 0.0, 0.1]))


def spindle_cell(name):
    """An arm from pybullet_data or example-robot-data carrying the spindle,
    with the part frame; the arm's pinocchio model and its flange frame."""
    key, flange, part, _ = SPINDLE_ARMS[name]
    if key in _robots():
        path = _robots()[key][0]
    else:
        path = EXAMPLE_ROBOTS / f"ur_description/urdf/{key}_robot.urdf"
    robot = zv.Robot.from_urdf(str(path))
    if name == "panda":
        robot = robot.allow_collisions([("panda_leftfinger", "panda_rightfinger"), ("panda_link5", "panda_link7"),
                                        ("panda_link5", "panda_hand")])
    robot = robot.attach_tool(zv.Robot.from_urdf_string(SPINDLE), flange=flange, tcp="tip")
    scene = zv.Scene(robot, name=name)
    scene.add_frame("part", part)
    model = pin.buildModelFromUrdf(str(path))
    return scene, model, model.getFrameId(flange)


def machining_paths(spin_from):
    """The paths of the check, in the part frame: a raster changing feed, a
    G2/G3 pocket, an ellipse of 0.2 mm segments, a 10 mm polyline turning
    by 10° to 150°, a five-axis tilt and a half turn of spin; two cuts
    joined by G0 rapids; and five-axis APT points leaning along and across
    a wavy cut."""
    paths = {"raster": raster(), "pocket": zv.toolpath.from_gcode(
        "G21 G90\nG0 X0 Y0 Z5\nG1 Z-1 F1500\nG1 X10 F3000\nG3 X10 Y0 I-10 J0\nG1 X20\nG3 X20 Y0 I-20 J0\n"
        "G2 X-20 Y0 I-20 J0\nG0 Z5\n", frame="part")}
    # (the raster above is authored for a bare flange: turned for the tip)
    for move in paths["raster"]["moves"]:
        for t in move["targets"]:
            t["tool_axis"] = list(UP)
            t["position"] = [0.6 * t["position"][0], 0.6 * t["position"][1], t["position"][2]]
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((0.06, 0.0, 0.01), axis=UP)
    tp.feed(0.05)
    for k in range(1451):
        tp.line_to((0.06 * math.cos(2 * math.pi * k / 1450), 0.03 * math.sin(2 * math.pi * k / 1450), 0.0), axis=UP)
    paths["ellipse"] = tp.build()
    tp = zv.toolpath.builder(frame="part")
    p, heading, turn = np.array([-0.05, -0.03, 0.0]), 0.0, 1
    tp.rapid_to(p + [0, 0, 0.01], axis=UP)
    tp.feed(0.25)
    tp.line_to(p, axis=UP)
    for degrees in (10, 30, 50, 70, 90, 110, 130, 150, 0):
        p = p + 0.01 * np.array([math.cos(heading), math.sin(heading), 0.0])
        tp.line_to(p, axis=UP)
        heading, turn = heading + turn * math.radians(degrees), -turn
    paths["polyline"] = tp.build()
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((-0.08, 0.0, 0.01), axis=UP)
    tp.feed(0.05)
    for k in range(9):
        tilt = math.radians(30) * math.sin(math.pi * k / 4)
        tp.line_to((-0.08 + 0.02 * k, 0.0, 0.0), axis=(math.sin(tilt), 0.0, math.cos(tilt)))
    paths["tilt"] = tp.build()
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((-0.02, 0.0, 0.01), axis=UP, spin=spin_from)
    tp.feed(0.02)
    tp.line_to((-0.02, 0.0, 0.0), axis=UP, spin=spin_from)
    tp.line_to((0.02, 0.0, 0.0), axis=UP, spin=spin_from + math.pi)
    paths["spin"] = tp.build()
    paths["two cuts"] = zv.toolpath.from_gcode(
        "G21 G90\nG0 X-30 Y-20 Z5\nG1 Z0 F1200\nG1 X30 F3000\nG0 Z10\nG0 X-30 Y20\nG0 Z5\nG1 Z0 F1200\n"
        "G1 X30 F3000\nG0 Z5\n", frame="part")
    apt = ["UNITS/MM", "FROM/-40, 0, 20", "RAPID", "GOTO/-40, 0, 5", "FEDRAT/MMPM, 1200", "GOTO/-40, 0, 0, 0, 0, 1"]
    for k in range(1, 21):
        lean, side = 0.35 * math.sin(k / 4), 0.2 * math.sin(0.35 * math.cos(k / 6))
        apt.append(f"GOTO/{-40 + 4 * k}, {10 * math.sin(k / 3):.4f}, {2 * math.sin(k / 5):.4f}, "
                   f"{math.sin(lean):.5f}, {side:.5f}, {math.cos(lean):.5f}")
    apt.append("FEDRAT/MMPM, 3000")
    apt += [f"GOTO/{40 - 4 * k}, {-10 + 0.5 * k}, 0, {math.sin(0.3):.5f}, 0, {math.cos(0.3):.5f}" for k in range(21)]
    paths["five-axis APT"] = zv.toolpath.from_apt("\n".join(apt + ["RAPID", "GOTO/-40, 0, 20", "FINI"]), frame="part")
    return paths


def played_peaks(times, positions, velocities):
    """Per span and joint, the peak acceleration of the cubic played between
    knots (at its ends: it is linear in between) and its peak speed (at its
    ends or where the acceleration passes zero)."""
    t, p, v = np.asarray(times), np.asarray(positions), np.asarray(velocities)
    h = np.diff(t)[:, None]
    keep = h[:, 0] > 0
    t, h, dp, v0, v1 = t[:-1][keep], h[keep], np.diff(p, axis=0)[keep], v[:-1][keep], v[1:][keep]
    a0 = (6 * dp - h * (4 * v0 + 2 * v1)) / h**2
    a1 = (-6 * dp + h * (2 * v0 + 4 * v1)) / h**2
    with np.errstate(divide="ignore", invalid="ignore"):
        tau = np.clip(np.where(a1 != a0, -a0 * h / (a1 - a0), 0.0), 0.0, h)
    speed = np.maximum.reduce([np.abs(v0), np.abs(v1), np.abs(v0 + a0 * tau + (a1 - a0) * tau**2 / (2 * h))])
    return t, t + h[:, 0], np.maximum(np.abs(a0), np.abs(a1)), speed


def urdf_limits(model, names):
    """Each joint's URDF velocity limit as pinocchio reads it, and the
    acceleration limit the planner derives from it (twice the velocity)."""
    vmax = np.array([model.velocityLimit[model.joints[model.getJointId(j)].idx_v] for j in names])
    return vmax, 2 * vmax


def tip_points(model, flange, names, qs):
    data = model.createData()
    R, x = X_FLANGE_TIP
    out = np.empty((len(qs), 3))
    for k, q in enumerate(qs):
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, q))))
        placement = data.oMf[flange]
        out[k] = placement.rotation @ x + placement.translation
    return out


def off_polyline(points, polyline):
    """Each point's distance to the nearest segment of the polyline (one
    segment at a time: a long path's points by its segments at once would
    not fit)."""
    best = np.full(len(points), np.inf)
    for a, b in zip(polyline[:-1], polyline[1:]):
        ab = b - a
        f = np.clip((points - a) @ ab / max(ab @ ab, 1e-300), 0.0, 1.0)
        best = np.minimum(best, np.linalg.norm(a + f[:, None] * ab - points, axis=1))
    return best


@pytest.mark.parametrize("name", list(SPINDLE_ARMS))
def test_a_played_toolpath_keeps_the_limits_it_was_timed_against(name):
    # Once, the cubic played between knots ran joints at up to 9x the
    # acceleration the planner timed against (the ramps into stops, knots
    # passed slower than their pieces), and slow spans blamed joints that
    # peaked at 3 % of the named limit. Checked against pinocchio's FK of
    # the same URDF, the cubics' exact peaks and the feed report.
    scene, model, flange = spindle_cell(name)
    for path_name, toolpath in machining_paths(SPINDLE_ARMS[name][3]).items():
        scene.add_toolpath(path_name, toolpath)
        traj = scene.plan_toolpath(path_name)
        names = traj.joint_names
        vmax = np.array([max(model.velocityLimit[model.joints[model.getJointId(j)].idx_v], 0.0) or 1.0 for j in names])
        amax = 2 * vmax
        start, end, accel, speed = played_peaks(traj.times, traj.positions, traj.velocities)
        assert (accel <= amax * (1 + 1e-6)).all(), (path_name, (accel / amax).max())
        assert (speed <= vmax * (1 + 1e-3)).all(), (path_name, (speed / vmax).max())
        # On the programmed polyline within 0.1 mm, eight looks per span.
        times = np.concatenate([np.linspace(a, b, 8, endpoint=False) for a, b in zip(start, end)] + [end[-1:]])
        tool = tip_points(model, flange, names, [traj.sample(float(t)) for t in times])
        polyline = np.array(world_polyline(scene, toolpath)[0])
        assert off_polyline(tool, polyline).max() <= 1e-4, path_name
        # Never over a feed move's feed (the chords of the looks); at the
        # knots, where the tool runs as fast as anywhere and the planner
        # looks exactly, within the half percent it allows itself (five-axis
        # paths once ended their rounds at up to 1.2 % over).
        ends = [0.0] + list(traj.segment_ends)
        chord = np.linalg.norm(np.diff(tool, axis=0), axis=1) / np.diff(times)
        q, v, knot_times = np.asarray(traj.positions), np.asarray(traj.velocities), np.asarray(traj.times)
        knot_speed = np.linalg.norm(tip_points(model, flange, names, q + 1e-6 * v) - tip_points(model, flange, names, q),
                                    axis=1) / 1e-6
        for k, move in enumerate(toolpath["moves"]):
            inside = (times[:-1] >= ends[k]) & (times[1:] <= ends[k + 1])
            if move["type"] == "feed" and inside.any():
                assert chord[inside].max() <= move["feed"] * 1.01, (path_name, k)
                at = (knot_times > ends[k]) & (knot_times < ends[k + 1])
                assert knot_speed[at].max() <= move["feed"] * 1.0051, (path_name, k)
        # A slow span names a joint only where the played trajectory takes
        # it to that limit (within 5 %) during the span.
        for span in traj.feed_report.slow_spans:
            if span["limit"] == "feed":
                assert span["limiting_joint"] is None
                continue
            j = names.index(span["limiting_joint"])
            within = (end > span["start"]) & (start < span["end"])
            peak, limit = (speed, vmax) if span["limit"] == "velocity" else (accel, amax)
            assert peak[within, j].max() >= 0.95 * limit[j], (path_name, span)
    # Baked: the cycle plays the same toolpath after an approach from where
    # the robot stands, one move within the limits from its start (the
    # approach once peaked at twice the acceleration limit).
    scene.sequence("cycle").step("cut", actions=[zv.seq.toolpath("two cuts")], transition=zv.seq.done())
    timeline = scene.simulate_sequence("cycle")
    track = timeline.robot_trajectory()
    assert timeline.process_spans()[0][0] > 0.1  # after the approach
    _, _, accel, speed = played_peaks(track.times, track.positions, track.velocities)
    assert (accel <= amax * (1 + 1e-6)).all(), (accel / amax).max()
    assert (speed <= vmax * (1 + 1e-6)).all(), (speed / vmax).max()


# example-robot-data's Kinova j2s6s200: joints 1, 4 and 6 are continuous,
# with velocity limits of 0.628 and 0.838 rad/s in their <limit> elements.
KINOVA = "kinova_description/robots/kinova.urdf"
LONG_TOOL = """<robot name="long_tool"><link name="holder"/><link name="tip"/>
  <joint name="to_tip" type="fixed"><parent link="holder"/><child link="tip"/>
    <origin xyz="0 0 0.25" rpy="3.141592653589793 0 0"/></joint></robot>"""


def test_continuous_joints_are_timed_by_their_own_limits_from_any_angle():
    # Continuous joints once lost their <limit>: timed at the 1 rad/s
    # default, the Kinova's joint 1 ran this circle at 1.59x its
    # acceleration limit. And a continuous joint wound past ±pi was refused
    # as a bake's start, as "start configuration is invalid".
    path = EXAMPLE_ROBOTS / KINOVA
    robot = zv.Robot.from_urdf(str(path)).attach_tool(zv.Robot.from_urdf_string(LONG_TOOL),
                                                      flange="j2s6s200_end_effector", tcp="tip")
    assert robot.joint_limits[0] is None  # a continuous joint has no position limits
    scene = zv.Scene(robot, name="kinova")
    scene.add_frame("part", [0.4, 0.0, 0.1])
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((0.01, 0.0, 0.01), axis=UP)
    tp.feed(0.25)
    for k in range(73):
        a = 2 * math.pi * k / 72
        tp.line_to((0.01 * math.cos(a), 0.01 * math.sin(a), 0.0), axis=UP)
    circle = tp.build()
    scene.add_toolpath("circle", circle)
    traj = scene.plan_toolpath("circle")
    model = pin.buildModelFromUrdf(str(path))
    names = traj.joint_names
    vmax, amax = urdf_limits(model, names)
    start, end, accel, speed = played_peaks(traj.times, traj.positions, traj.velocities)
    assert (accel <= amax * (1 + 1e-6)).all(), (accel / amax).max(axis=0)
    assert (speed <= vmax * (1 + 1e-3)).all(), (speed / vmax).max(axis=0)
    flange = model.getFrameId("j2s6s200_end_effector")
    data = model.createData()
    times = np.concatenate([np.linspace(a, b, 8, endpoint=False) for a, b in zip(start, end)] + [end[-1:]])
    tool = []
    for t in times:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, traj.sample(float(t))))))
        tool.append(data.oMf[flange].rotation @ np.array([0.0, 0.0, 0.25]) + data.oMf[flange].translation)
    assert off_polyline(np.array(tool), np.array(world_polyline(scene, circle)[0])).max() <= 1e-4

    # The bake starts with joint 1 a turn past where the plan began and a
    # little off the path: the approach plans from there and the cut is
    # followed a turn on, within the same limits.
    wound = list(traj.positions[0])
    wound[0] += 2 * math.pi
    wound[3] += 0.2
    assert wound[0] > math.pi
    scene.set_joint_positions(wound)
    scene.sequence("cycle").step("cut", actions=[zv.seq.toolpath("circle")], transition=zv.seq.done())
    track = scene.simulate_sequence("cycle").robot_trajectory()
    assert track.positions[0] == wound
    turned = np.array(traj.positions[-1]) + [2 * math.pi, 0, 0, 0, 0, 0]
    assert np.abs(np.array(track.sample(track.duration)) - turned).max() < 1e-6
    _, _, accel, speed = played_peaks(track.times, track.positions, track.velocities)
    assert (accel <= amax * (1 + 1e-6)).all(), (accel / amax).max(axis=0)
    assert (speed <= vmax * (1 + 1e-6)).all(), (speed / vmax).max(axis=0)


# A tool bent 63° off the flange's axis, its tip 6 cm to the side.
BENT_TOOL = """<robot name="bent_tool"><link name="holder"/><link name="tip"/>
  <joint name="to_tip" type="fixed"><parent link="holder"/><child link="tip"/>
    <origin xyz="0.06 0 0.15" rpy="3.141592653589793 1.1 0"/></joint></robot>"""


@pytest.mark.parametrize("part", [[0.61, 0.075, 0.31], [0.625, 0.09, 0.3]])
def test_a_program_with_its_number_plays_on_a_bent_tool_naming_only_limits_reached(part):
    # The plunge's slow span once named joint 6's acceleration, which peaks
    # at 48 % of its limit in the span: the arc after it starts with joint 6
    # at its limit, and the span's end knot counted that. The program
    # number on the first line was once refused as a malformed word.
    path = pathlib.Path(import_data("pybullet_data").getDataPath()) / "kuka_iiwa" / "model.urdf"
    robot = zv.Robot.from_urdf(str(path)).attach_tool(zv.Robot.from_urdf_string(BENT_TOOL), flange="lbr_iiwa_link_7",
                                                      tcp="tip")
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", part)
    program = zv.toolpath.from_gcode("%\nO1000 (CIRCLE)\nG21 G90\nG0 X10 Y0 Z5\nG1 Z0 F15000\nG3 X10 Y0 I-10 J0\n"
                                     "G0 Z5\nM30\n%\n", frame="part")
    scene.add_toolpath("circle", program)
    traj = scene.plan_toolpath("circle")
    model = pin.buildModelFromUrdf(str(path))
    names = traj.joint_names
    vmax, amax = urdf_limits(model, names)
    start, end, accel, speed = played_peaks(traj.times, traj.positions, traj.velocities)
    assert (accel <= amax * (1 + 1e-6)).all() and (speed <= vmax * (1 + 1e-3)).all()
    flange, data = model.getFrameId("lbr_iiwa_link_7"), model.createData()
    times = np.concatenate([np.linspace(a, b, 8, endpoint=False) for a, b in zip(start, end)] + [end[-1:]])
    tool = []
    for t in times:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(names, traj.sample(float(t))))))
        tool.append(data.oMf[flange].rotation @ np.array([0.06, 0.0, 0.15]) + data.oMf[flange].translation)
    assert off_polyline(np.array(tool), np.array(world_polyline(scene, program)[0])).max() <= 1e-4
    spans = traj.feed_report.slow_spans
    assert spans
    for span in spans:
        if span["limit"] != "feed":
            j = names.index(span["limiting_joint"])
            within = (end > span["start"]) & (start < span["end"])
            peak, limit = (speed, vmax) if span["limit"] == "velocity" else (accel, amax)
            assert peak[within, j].max() >= 0.95 * limit[j], span


def test_the_same_path_sampled_finer_plans_about_as_long():
    # The iiwa raster at 10x the samples: following settles each sample only
    # to the IK's tolerance, and timing every sample as its own knot once
    # read that noise as acceleration (1.17x as long at 10,000 samples, 1.72x
    # at 100,000). The tool still keeps to its feed as it plays.
    scene, robot, tcp, path = cell("iiwa")
    toolpath = raster()
    scene.add_toolpath("raster", toolpath)
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    frame = model.getFrameId(robot.tcp_link)
    feeds = [m.get("feed", math.inf) for m in toolpath["moves"]]
    plans = [scene.plan_toolpath("raster", step_pos=step) for step in (0.002, 0.0002)]
    assert len(plans[1].segments) > 9 * len(plans[0].segments)
    assert plans[1].duration == pytest.approx(plans[0].duration, rel=0.01)
    assert min(traj.feed_report.hold_ratio for traj in plans) > 0.95
    fine = plans[1]
    dt = 1e-3
    ts = np.arange(0.0, fine.duration, dt)
    idx = [model.joints[model.getJointId(n)].idx_q for n in fine.joint_names]
    q = pin.neutral(model)
    tool = []
    for t in ts:
        q[idx] = fine.sample(float(t))
        pin.framesForwardKinematics(model, data, q)
        tool.append(data.oMf[frame].translation.copy())
    speed = np.linalg.norm(np.diff(np.array(tool), axis=0), axis=1) / dt
    ends = [0.0] + list(fine.segment_ends)
    for k in range(1, len(feeds)):
        inside = (ts[:-1] >= ends[k]) & (ts[1:] <= ends[k + 1])
        # The plan holds 0.5 % on chords an eighth of a sample gap long;
        # these chords are a millisecond.
        assert speed[inside].max() <= feeds[k] * 1.006


def test_a_circle_with_a_fixed_spin_holds_the_whole_pose():
    scene, robot, tcp, path = cell("iiwa")
    spin = 0.4
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((0.08, 0.0, 0.0), axis=DOWN, spin=spin)
    tp.feed(0.04)
    for k in range(1, 25):
        a = 2 * math.pi * k / 24
        tp.line_to((0.08 * math.cos(a), 0.08 * math.sin(a), 0.0), axis=DOWN, spin=spin)
    scene_toolpath = tp.build()
    scene.add_toolpath("circle", scene_toolpath)
    traj = scene.plan_toolpath("circle")
    position, quaternion = scene.frame("part")
    R = world_rotation(quaternion)
    a = R @ np.array(DOWN)
    h = np.array([1.0, 0, 0]) if abs(a[0]) < 0.9 else np.array([0, 1.0, 0])
    r = h - (h @ a) * a
    r /= np.linalg.norm(r)
    x = r * math.cos(spin) + np.cross(a, r) * math.sin(spin)
    circle, _ = world_polyline(scene, scene_toolpath)
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    frame = model.getFrameId(robot.tcp_link)
    for q in [s[1][1] for s in traj.segments]:
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(traj.joint_names, q))))
        rot = data.oMf[frame].rotation
        assert math.acos(min(1.0, float(rot[:, 2] @ a))) < 1e-4
        assert math.acos(min(1.0, float(rot[:, 0] @ x))) < 1e-4
        assert distance_to_polyline(data.oMf[frame].translation, circle) < 1e-5


def test_segments_speeds_and_feed_report_of_a_plan():
    scene, robot, tcp, _ = cell("iiwa")
    scene.add_toolpath("raster", raster(passes=2, feeds=(0.05, 0.05)))
    traj = scene.plan_toolpath("raster", rapid_speed=0.5, step_pos=0.01)
    assert {kind for kind, _ in traj.segments} == {"cartesian_line"}
    assert len(traj.segment_ends) == 2
    plain = scene.plan_toolpath("raster", step_pos=0.01)
    assert len(plain.segments) == len(traj.segments)
    report = traj.feed_report
    spans = len(report.slow_spans)
    assert repr(report) == (f"FeedReport(hold {report.hold_ratio * 100:.1f}%, commanded "
                            f"{report.commanded_cut_seconds:.2f}s / achieved {report.achieved_cut_seconds:.2f}s, "
                            f"{spans} slow span{'' if spans == 1 else 's'})")
    # Rapid samples carry the rapid speed as their floor: the approach
    # takes at least its length at 0.5 m/s, and no longer counts as cutting.
    assert traj.segment_ends[0] == 0.0
    assert scene.plan(scene.joint_positions, broadcast=False).feed_report is None


def test_check_reports_every_failing_point_and_marks_reach_a_studio(tmp_path):
    scene, robot, tcp, _ = cell("iiwa")
    scene.add_box("block", [0.1, 0.1, 0.3], [0.55, 0.0, 0.15])
    tp = zv.toolpath.builder()
    tp.rapid_to((0.55, -0.25, 0.5), axis=DOWN)
    tp.feed(0.1)
    tp.line_to((0.55, 0.25, 0.5), axis=DOWN)       # clear of everything
    tp.line_to((0.55, 0.25, 0.2), axis=DOWN)
    tp.line_to((0.55, -0.25, 0.2), axis=DOWN)      # through the block
    tp.line_to((2.0, -0.25, 0.2), axis=DOWN)       # out of reach
    scene.add_toolpath("seam", tp.build())
    with studio_client(scene, tmp_path) as client:
        first = client.next("toolpaths")["toolpaths"]
        assert first[0]["name"] == "seam" and "marks" not in first[0]
        report = scene.check_toolpath("seam", step_pos=0.02)
        assert not report and not report.ok
        issues = report.issues
        assert [i["sample"] for i in issues] == sorted(i["sample"] for i in issues)
        assert list(issues[0]) == ["sample", "move", "kind", "position", "detail"]
        kinds = {i["kind"] for i in issues}
        assert {"collision", "unreachable"} <= kinds
        collision = next(i for i in issues if i["kind"] == "collision")
        assert collision["detail"] == "collision (or joint-limit) at the solved configuration"
        assert abs(collision["position"][2] - 0.2) < 1e-9
        unreachable = [i for i in issues if i["kind"] == "unreachable"]
        assert unreachable[-1]["position"] == pytest.approx((2.0, -0.25, 0.2))
        assert all(i["detail"].startswith("IK did not converge (pos ") for i in unreachable)
        assert repr(report) == (f"ToolpathReport({len(issues)} issues / {report.total_samples} samples, "
                                f"first at sample {issues[0]['sample']}: {issues[0]['detail']})")
        marked = client.next("toolpaths")["toolpaths"][0]["marks"]
        assert [m["kind"] for m in marked] == [i["kind"] for i in issues]
        assert [m["position"] for m in marked] == [list(i["position"]) for i in issues]
        # A clean check clears them.
        tp2 = zv.toolpath.builder()
        tp2.rapid_to((0.55, -0.25, 0.5), axis=DOWN)
        tp2.feed(0.1)
        tp2.line_to((0.55, 0.25, 0.5), axis=DOWN)
        scene.add_toolpath("seam", tp2.build())
        assert "marks" not in client.next("toolpaths")["toolpaths"][0]
        clean = scene.check_toolpath("seam")
        assert clean and repr(clean) == f"ToolpathReport(ok, {clean.total_samples} samples)"
        assert "marks" not in client.next("toolpaths")["toolpaths"][0]


def test_declarations_and_their_refusals():
    scene, robot, tcp, _ = cell("iiwa")
    scene.define_signal("gun")
    body = raster()
    body["name"] = "other"
    scene.add_toolpath("raster", body)
    scene.add_toolpath("b", json.dumps(raster()))
    assert scene.toolpath_names == ["raster", "b"]
    cases = [
        (lambda: scene.add_toolpath("x", "{"), "invalid toolpath JSON: "),
        (lambda: scene.add_toolpath("x", {"moves": [{"type": "rapid", "targets": [{"position": [math.nan, 0, 0]}]}]}),
         "invalid toolpath JSON: "),
        (lambda: scene.add_toolpath("x", {"moves": [{"type": "feed", "feed": 0, "targets": []}]}),
         "toolpath `x`: move 0 has a non-positive feed"),
        (lambda: scene.add_toolpath("x", {"moves": [{"type": "rapid", "targets": [{"position": [0, 0, 0]}]},
                                                    {"type": "rapid", "targets": [
                                                        {"position": [0, 0, 0], "tool_axis": [0, 0, 1e-10]}]}]}),
         "toolpath `x`: target 1 has a zero-length tool axis"),
        (lambda: scene.remove_toolpath("x"), "unknown toolpath `x`"),
        (lambda: scene.clear_toolpath_marks("x"), "unknown toolpath `x`"),
        (lambda: scene.plan_toolpath("x"), "unknown toolpath `x`"),
        (lambda: scene.plan_toolpath("raster", spin="Greedy"), 'spin must be "greedy" or "optimize", got "Greedy"'),
        (lambda: scene.plan_toolpath("raster", tcp_link="nope"), "unknown link `nope`"),
        (lambda: scene.plan_toolpath("raster", step_pos=0), "step_pos must be positive, got 0"),
        (lambda: scene.check_toolpath("raster", step_rot=math.nan), "step_rot must be positive, got NaN"),
        (lambda: scene.plan_toolpath("raster", rapid_speed=0), "rapid_speed must be positive, got 0"),
        # The follower's bounds, planning and checking alike.
        *[(lambda k=k, v=v: scene.plan_toolpath("raster", **{k: v}), f"{k} must be positive, got {text}")
          for k, v, text in [("jump_threshold", math.nan, "NaN"), ("jump_threshold", -1, "-1"),
                             ("jump_threshold", 0, "0")]],
        *[(lambda v=v: scene.check_toolpath("raster", axis_tolerance=v),
           f"axis_tolerance must be between 0 and π, got {text}")
          for v, text in [(math.nan, "NaN"), (-1, "-1"), (10, "10")]],
        (lambda: scene.add_spray_cone("cone", "gun", "iiwa", radius=0),
         "spray cone `cone`: length and radius must be positive, got 0.25 / 0"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(message), (str(err.value), message)
    assert scene.toolpath_names == ["raster", "b"]
    scene.add_frame("gone", [0, 0, 0])
    scene.add_toolpath("framed", raster(frame="gone"))
    scene.remove_frame("gone")
    with pytest.raises(ValueError, match="^toolpath `framed` references unknown frame `gone`$"):
        scene.check_toolpath("framed")
    scene.add_spray_cone("cone", "gun", "iiwa")
    scene.add_weld_flash("cone", "gun", "iiwa")  # replaces the cone
    scene.remove_toolpath("b")
    assert scene.toolpath_names == ["raster", "framed"]


def test_a_failing_sample_names_the_joint_limit_or_the_contact_that_stops_it():
    # A tool point 50 mm off the flange's axis, turned about its own axis
    # with the last joint 0.25 rad from its lower limit: the turn asks that
    # joint for more than its range holds.
    offset = zv.Robot.from_urdf_string(
        '<robot name="offset"><link name="body"/><link name="tcp"/><joint name="to_tcp" type="fixed">'
        '<parent link="body"/><child link="tcp"/><origin xyz="0.05 0 0.1"/></joint></robot>')
    scene, robot, tcp, _ = cell("iiwa")
    scene = zv.Scene(robot.attach_tool(offset, flange="lbr_iiwa_link_7", tcp="tcp"), name="iiwa")
    scene.set_joint_positions([0.0, 0.6, 0.0, -1.2, 0.0, 0.9, -2.8])
    position, quaternion = scene.link_pose("tcp")
    R = world_rotation(quaternion)
    axis = R[:, 2]
    h = np.array([1.0, 0, 0]) if abs(axis[0]) < 0.9 else np.array([0, 1.0, 0])
    r = h - (h @ axis) * axis
    r /= np.linalg.norm(r)
    spin = math.atan2(R[:, 0] @ np.cross(axis, r), R[:, 0] @ r)
    tp = zv.toolpath.builder()
    tp.rapid_to(position, axis=axis, spin=spin)
    tp.feed(0.01)
    tp.line_to(position, axis=axis, spin=spin - 0.6)
    scene.add_toolpath("turn", tp.build())
    detail = r"IK did not converge \(pos [0-9.]+mm, axis [0-9.]+rad\): joint `lbr_iiwa_joint_7` would pass its lower " \
             r"limit -3\.054 \(needs (-3\.[0-9]{3})\)"
    with pytest.raises(ValueError) as err:
        scene.plan_toolpath("turn")
    found = re.fullmatch(r"toolpath follow failed at sample 1/2 \(50\.0%, move 1\): Unreachable: " + detail,
                                       str(err.value))
    assert found, str(err.value)
    assert float(found.group(1)) < -3.054
    assert re.fullmatch(detail, scene.check_toolpath("turn").issues[0]["detail"])
    # A sample a hair past a slide's travel tells the need from the limit
    # (it once read "limit 1.000 (needs 1.000)").
    scene, _ = gantry_cell("G21 G90\nG0 X990 Y0 Z0\nG1 X1000.2 F600\n")
    assert scene.check_toolpath("job").issues[-1]["detail"].endswith(
        "joint `x` would pass its upper limit 1.0000 (needs 1.0002)")
    # A rapid through a block names what it touches (every contact counts
    # while not cutting).
    scene, robot, tcp, _ = cell("iiwa")
    scene.add_box("block", [0.1, 0.1, 0.1], [0.55, 0.0, 0.05])
    tp = zv.toolpath.builder()
    tp.rapid_to((0.55, -0.2, 0.3), axis=DOWN)
    tp.rapid_to((0.55, 0.0, 0.08), axis=DOWN)
    scene.add_toolpath("rapid", tp.build())
    issues = scene.check_toolpath("rapid", step_pos=0.01).issues
    assert issues and {i["kind"] for i in issues} == {"collision"}
    prefix = "contact during a rapid (allowed pairs do not apply while not cutting): "
    for i in issues:
        assert i["detail"].startswith(prefix), i["detail"]
        pairs = i["detail"][len(prefix):].split(", ")
        assert all(set(p.split(" x ")) & {"block"} and set(p.split(" x ")) - {"block"} <= set(robot.link_names)
                   for p in pairs), pairs


def test_a_run_of_repeated_targets_plans_and_bakes_as_one_target():
    # 100,000 repeats of one target once took 61 s to plan and 54 s to bake
    # (every sample looked through the whole run for the path's next turn).
    scene, robot, tcp, _ = cell("iiwa")

    def line(repeats):
        def at(y):
            return {"position": [0.55, y, 0.3], "tool_axis": list(DOWN)}
        return {"moves": [{"type": "rapid", "targets": [at(-0.02)]},
                          {"type": "feed", "feed": 0.05, "targets": [at(0.0)] * repeats + [at(0.02)]}]}

    runs = {}
    for repeats in (2, 100_000):
        name = f"line{repeats}"
        scene.add_toolpath(name, line(repeats))
        scene.sequence(name).step("cut", actions=[zv.seq.toolpath(name)], transition=zv.seq.done())
        started = time.monotonic()
        runs[repeats] = scene.plan_toolpath(name), scene.simulate_sequence(name), time.monotonic() - started
    (few, few_cycle, _), (many, many_cycle, took) = runs[2], runs[100_000]
    assert took < 20.0  # a fraction of a second here: linear, with room for a loaded machine
    assert many.duration == pytest.approx(few.duration, rel=1e-9)
    assert len(many.times) == len(few.times)
    assert many_cycle.duration == few_cycle.duration


def test_hostile_paths_are_refused_quickly_and_change_nothing():
    scene, robot, tcp, _ = cell("iiwa")
    before = scene._project_json()
    far = {"moves": [{"type": "feed", "feed": 0.1, "targets": [{"position": [-1e300, 0, 0]},
                                                               {"position": [1e300, 0, 0]}]}]}
    scene.add_toolpath("far", far)
    start = time.monotonic()
    for call, message in [
        (lambda: scene.plan_toolpath("far"), "toolpath `far` needs more than 5000000 samples; use larger steps"),
        (lambda: scene.check_toolpath("far", step_pos=1e-300),
         "toolpath `far` needs more than 5000000 samples; use larger steps"),
        (lambda: scene.add_toolpath("deep", "[" * 10000 + "]" * 10000), "invalid toolpath JSON: "),
        (lambda: scene.add_toolpath("inf", '{"moves":[{"type":"rapid","targets":[{"position":[Infinity,0,0]}]}]}'),
         "invalid toolpath JSON: "),
    ]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(message)
    assert time.monotonic() - start < 10
    scene.remove_toolpath("far")
    assert scene._project_json() == before


def test_projects_with_toolpaths_validate_and_the_script_rebuilds_them(tmp_path):
    jsonschema = pytest.importorskip("jsonschema")
    scene, robot, tcp, _ = cell("iiwa")
    names = ['say "hi"', "back\\slash", "two\nlines", "sep\u2028arator"]
    for i, name in enumerate(names):
        tp = zv.toolpath.builder(frame="part" if i % 2 else None)
        tp.rapid_to((0.1, 0.0, 0.05), axis=(0, 0.6, -0.8))
        tp.feed(0.02 + i / 100, brush=name if i == 1 else None)
        tp.line_to((0.1, 0.1, 0.0), spin=0.25)
        scene.add_toolpath(name, tp.build())
    doc = json.loads(scene._project_json())
    jsonschema.Draft202012Validator(json.loads(zv.project_schema())).validate(doc)
    defs = json.loads(zv.project_schema())["$defs"]
    assert defs["PathTargetMsg"]["description"] == ("Serialized form (project files, Python boundary). Positions "
                                                     "and axes in\nthe part frame; `spin` optional.")
    assert defs["PathTargetMsg"]["required"] == ["position"]
    assert [v["properties"]["type"]["const"] for v in defs["ToolMoveMsg"]["oneOf"]] == ["rapid", "feed"]
    assert defs["ToolpathMsg"]["properties"]["name"]["default"] == ""
    assert [t["name"] for t in doc["toolpaths"]] == names
    script = scene.generate_python()
    src = tmp_path / "cell.py"
    out = tmp_path / "out.json"
    src.write_text(script.replace("\nzv.studio(scene)\n", f"\nopen({str(out)!r}, 'w').write(scene._project_json())\n"),
                   encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSTARTUP"}
    done = subprocess.run([sys.executable, str(src)], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert out.read_text() == scene._project_json()
    path = tmp_path / "cell.zorvane"
    scene.save_project(path)
    loaded = zv.Scene.load_project(path)
    assert loaded.toolpath_names == names


def test_a_program_bakes_the_toolpath_it_starts():
    scene, robot, tcp, path = cell("iiwa")
    toolpath = raster(passes=3)
    scene.add_toolpath("raster", toolpath)
    prog = scene.sequence("cycle")
    prog.step("cut", actions=[zv.seq.toolpath("raster")], transition=zv.seq.done())
    timeline = scene.simulate_sequence("cycle")
    plan = scene.plan_toolpath("raster")
    report = timeline.feed_report()
    assert repr(report) == repr(plan.feed_report)
    # The same plan, shifted by the approach.
    assert [s["move"] for s in report.slow_spans] == [s["move"] for s in plan.feed_report.slow_spans]
    assert report.commanded_cut_seconds == plan.feed_report.commanded_cut_seconds
    assert timeline.feed_report("raster").hold_ratio == report.hold_ratio
    with pytest.raises(ValueError, match="^the cycle ran no toolpath named `other`$"):
        timeline.feed_report("other")
    # The robot stands at zero: an approach comes first, and the brushless
    # feed moves spray from its end to the path's end (the rapid at the
    # start leaves no span).
    spans = timeline.process_spans()
    assert len(spans) == 1 and spans[0][2] is None
    start, end = spans[0][0], spans[0][1]
    duration = plan.duration
    assert start > 0 and end <= timeline.duration + 1e-9
    assert end - start == pytest.approx(duration, abs=1e-9)
    # The cycle's slow spans are the plan's on the cycle's clock: after the
    # approach, where the path starts.
    assert len(report.slow_spans) == len(plan.feed_report.slow_spans) > 0
    for baked, planned in zip(report.slow_spans, plan.feed_report.slow_spans):
        assert baked["start"] == pytest.approx(planned["start"] + start, abs=1e-9)
        assert baked["end"] == pytest.approx(planned["end"] + start, abs=1e-9)
    # Inside the spans the baked tool point lies on the path.
    points, _ = world_polyline(scene, toolpath)
    model = pin.buildModelFromUrdf(str(path))
    data = model.createData()
    frame = model.getFrameId(robot.tcp_link)
    track = timeline.robot_trajectory()
    for t in np.linspace(start, end, 40):
        q = track.sample(float(t))
        pin.framesForwardKinematics(model, data, configuration(pin, model, dict(zip(track.joint_names, q))))
        assert distance_to_polyline(data.oMf[frame].translation, points) < 2e-3
    # The trigger lane rises at the first 0.01 s sample inside the stroke.
    lane = dict(timeline.with_trigger_signal().signals)["spraying"]
    assert lane[0] == (0.0, False) and lane[1][1] and start <= lane[1][0] < start + 0.01 + 1e-9


def test_feed_report_of_a_cycle_without_toolpaths():
    scene, robot, tcp, path = cell("iiwa")
    prog = scene.sequence("cycle")
    prog.step("wait", transition=zv.seq.elapsed(0.1))
    timeline = scene.simulate_sequence("cycle")
    with pytest.raises(ValueError, match=r"^the cycle ran no toolpath \(start one with zv.seq.toolpath\)$"):
        timeline.feed_report()


# ---- a gantry: three slides along the world axes, so the tool point is the joints ---------


def gantry(**velocities):
    return zv.Robot.from_urdf_string(gantry_urdf(**velocities))


SLOT = "G21 G90\nG0 X-20 Y0 Z5\nG1 Z-2 F600\nG1 X20\nG0 Z5\n"
POCKET = "G21 G90\nG0 X10 Y0 Z5\nG1 Z-3 F600\nG3 X10 Y0 I-10 J0\nG0 Z5\n"
STOCK_TOP = 0.02  # the programs' Z0, where the part frame sits


def gantry_cell(program, **limits):
    scene = zv.Scene(gantry(**limits), name="gantry")
    scene.add_frame("part", [0.0, 0.0, STOCK_TOP])
    toolpath = zv.toolpath.from_gcode(program, frame="part")
    scene.add_toolpath("job", toolpath)
    polyline = np.array([t["position"] for m in toolpath["moves"] for t in m["targets"]]) + [0, 0, STOCK_TOP]
    return scene, polyline


@pytest.mark.parametrize("program", [SLOT, POCKET], ids=["slot", "pocket"])
def test_a_gantry_tool_stays_on_the_programmed_path_between_samples(program):
    # The slot once swung 0.485 mm past its floor at the corner (0.1 mm
    # chords), and its feed report blamed the x slide at 1 % of its limit.
    scene, polyline = gantry_cell(program)
    traj = scene.plan_toolpath("job")
    ts = np.linspace(0.0, traj.duration, 20_001)
    tool = np.array([traj.sample(float(t)) for t in ts])
    assert off_polyline(tool, polyline).max() <= 1e-4
    floor = STOCK_TOP - (0.002 if program == SLOT else 0.003)
    assert tool[:, 2].min() >= floor - 1e-5  # the IK's tolerance
    # Far below every limit (10 mm/s on 1 m/s slides): the feed holds, but
    # for milliseconds leaving and coming back to rest.
    report = traj.feed_report
    assert report.hold_ratio >= 0.99
    assert all(s["limit"] == "acceleration" and s["achieved_feed"] > 0.95 * s["commanded_feed"]
               for s in report.slow_spans)


def test_a_slow_span_names_the_joint_and_the_limit_that_bound_it():
    dt = 1e-3
    cases = [
        # The z slide runs at 4 mm/s: the 10 mm/s plunge is held to it.
        ("plunge", SLOT, dict(z_velocity=0.004), "z", "velocity", 2, 0.004),
        # The x slide accelerates at 0.1 m/s²: 2 mm strokes at 100 mm/s
        # turning back on themselves never reach the feed.
        ("strokes", "G21 G90\nG0 X0 Y0 Z0\nG1 X2 F6000\nX0\nX2\nX0\n", dict(x_velocity=0.05), "x",
         "acceleration", 0, 0.1),
    ]
    for name, program, limits, joint, limit, axis, bound in cases:
        scene, polyline = gantry_cell(program, **limits)
        traj = scene.plan_toolpath("job")
        spans = traj.feed_report.slow_spans
        assert spans and all((s["limiting_joint"], s["limit"]) == (joint, limit) for s in spans), (name, spans)
        # The named joint is the one at that limit while the span plays.
        for span in spans:
            ts = np.arange(span["start"], span["end"], dt)
            q = np.array([traj.sample(float(t)) for t in ts])
            order = 1 if limit == "velocity" else 2
            rate = np.abs(np.diff(q, n=order, axis=0)) / dt**order
            assert rate[:, axis].max() == pytest.approx(bound, rel=0.02), name
            others = [j for j in range(3) if j != axis]
            assert rate[:, others].max() <= 1e-3 * bound, name  # the IK's noise


# ---- Ctrl-C during long toolpath work -------------------------------------------------

# Each in a child that prints "working" once under way and then what stopped
# it; left alone, each runs for many seconds.
LONG_TOOLPATH_WORK = {
    # The beam search over spins, a raster sampled every 0.1 mm.
    "plan": """
        scene, robot, tcp, path = cell("iiwa")
        scene.add_toolpath("raster", raster())
        work = lambda: scene.plan_toolpath("raster", step_pos=1e-4, spin="optimize")
    """,
    # A bake whose one step plans a zigzag of 20,000 targets.
    "bake": """
        scene, robot, tcp, path = cell("iiwa")
        tp = zv.toolpath.builder(frame="part")
        tp.rapid_to((-0.05, 0.0, 0.0), axis=DOWN)
        tp.feed(0.05)
        for k in range(20_000):
            tp.line_to((-0.05 + 5e-6 * k, 2e-4 * (k % 2), 0.0), axis=DOWN)
        scene.add_toolpath("zigzag", tp.build())
        scene.sequence("cycle").step("cut", actions=[zv.seq.toolpath("zigzag")], transition=zv.seq.done())
        work = lambda: scene.simulate_sequence("cycle", toolpath_spin="optimize", max_duration=1e5)
    """,
    # Three million lines of G-code.
    "from_gcode": """
        text = "G1 X1 Y1 F100\\nG1 X2 Y2\\n" * 1_500_000
        work = lambda: zv.toolpath.from_gcode(text)
    """,
}


@pytest.mark.parametrize("work", LONG_TOOLPATH_WORK)
def test_ctrl_c_stops_long_toolpath_work(work):
    # The work holds the interpreter lock, so the signal comes from another
    # process, as a terminal's Ctrl-C does.
    code = work_script("from test_toolpaths import cell, raster, DOWN", LONG_TOOLPATH_WORK[work])
    with child(code, pathlib.Path(__file__).parent) as running:
        word, answered = running.interrupt("working")
        unchanged = running.line()
    assert (word, unchanged) == ("interrupted", "True")
    # Within a fraction of a second; the bound leaves room for a loaded
    # machine.
    assert answered < 1.5
