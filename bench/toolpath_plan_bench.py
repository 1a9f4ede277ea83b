#!/usr/bin/env python3
"""Planning a raster toolpath into a timed trajectory, beside toppra.

pybullet's iiwa follows a 5-pass 0.3 x 0.2 m raster (tool axis down, feed
0.05 m/s, 0.2 m/s from the fourth pass on) in a part frame tilted 10°,
resampled to about 1,000, 10,000 and 100,000 waypoints. zorvane's
`Scene.plan_toolpath` (spin "greedy") is timed whole: sampling, IK from
sample to sample and the timing, which holds each feed and the model's
velocity limits (1.0 where none) with twice that as acceleration.

toppra times the same joint waypoints (zorvane's configurations, so toppra
gets the IK for free) under the same limits: a cubic spline through them
over the tool's path length s, one grid point per waypoint, joint velocity
and acceleration constraints, and the feed as a velocity limit on an extra
path coordinate equal to s (so ds/dt, the tool's speed, stays within the
feed of the stretch it is on; the lower feed where two meet).

Before timing, the bench asserts both respect the limits: joint speeds by
finite differences of each played trajectory within 2 % of the velocity
limits, zorvane's tool speed over every gap between samples that are knots
(chord / time) within the feed and its joint accelerations as played (the
cubics between knots, exactly) within 5 % of the limits, toppra's ds/dt
within 2 % of the feed; both start and end at rest on the same first and
last configuration. It prints the durations
(ratio zorvane / toppra: toppra is time-optimal on its spline, so ≥ 1 is
expected) and the runtimes (ratio toppra / zorvane, above 1: zorvane is
faster even though its time includes the IK).

toppra is not a test dependency: `pip install toppra` first.

Usage: python3 bench/toolpath_plan_bench.py [--sizes 1000 10000 100000]
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import time

import numpy as np

import zorvane as zv

DOWN = (0.0, 0.0, -1.0)
TILT = [0.0, math.sin(math.radians(5)), 0.0, math.cos(math.radians(5))]
PART = [0.55, 0.0, 0.3]
LENGTH = 0.05 + 5 * 0.3 + 4 * 0.05


def raster():
    tp = zv.toolpath.builder(frame="part")
    tp.rapid_to((0.15, -0.1, 0.05), axis=DOWN)
    tp.feed(0.05)
    for i in range(5):
        if i == 3:
            tp.feed(0.2)
        y = -0.1 + 0.2 * i / 4
        a, b = (0.15, -0.15) if i % 2 == 0 else (-0.15, 0.15)
        tp.line_to((a, y, 0.0), axis=DOWN)
        tp.line_to((b, y, 0.0), axis=DOWN)
    return tp.build()


def feed_table(toolpath):
    """(s at each move's end, that move's feed) over the feed moves, s the
    path length from the first target (the raster's lines are straight)."""
    moves = toolpath["moves"]
    last = np.array(moves[0]["targets"][-1]["position"])
    ends, feeds, s = [], [], 0.0
    for m in moves[1:]:
        for t in m["targets"]:
            p = np.array(t["position"])
            s += float(np.linalg.norm(p - last))
            last = p
        ends.append(s)
        feeds.append(m["feed"])
    return np.array(ends), np.array(feeds)


def nominal_chords(toolpath, step):
    """The distances between consecutive samples as resampled: each move cut
    into max(ceil(length / step), 1) equal pieces (the axis never turns)."""
    moves = toolpath["moves"]
    last = np.array(moves[0]["targets"][-1]["position"])
    out = []
    for m in moves[1:]:
        for t in m["targets"]:
            p = np.array(t["position"])
            d = float(np.linalg.norm(p - last))
            k = max(math.ceil(d / step), 1)
            out += [d / k] * k
            last = p
    return np.array(out)


def world_polyline(toolpath):
    """The raster's targets in the world, the part frame applied."""
    x, y, z, w = TILT
    R = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                  [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                  [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    return np.array([R @ t["position"] + PART for m in toolpath["moves"] for t in m["targets"]])


def along_polyline(points, polyline):
    """Each point's path length along the polyline, read where it lies on
    it (the points in travel order, each within the IK's 1e-5 m of it)."""
    a, b = polyline[:-1], polyline[1:]
    lengths = np.linalg.norm(b - a, axis=1)
    start = np.concatenate([[0.0], np.cumsum(lengths)])
    out, j = [], 0
    for p in points:
        def on(k):
            f = np.clip(np.dot(p - a[k], b[k] - a[k]) / lengths[k] ** 2, 0.0, 1.0)
            return np.linalg.norm(a[k] + f * (b[k] - a[k]) - p), start[k] + f * lengths[k]
        while j + 1 < len(a) and on(j + 1)[0] <= on(j)[0]:
            j += 1
        out.append(on(j)[1])
    return np.array(out)


def feed_at(s, ends, feeds):
    """The feed at path length s; the lower one where two moves meet (within
    the IK's reach of the corner)."""
    k = int(np.searchsorted(ends, s, side="left"))
    k = min(k, len(feeds) - 1)
    f = feeds[k]
    if k + 1 < len(feeds) and abs(ends[k] - s) < 1e-6:
        f = min(f, feeds[k + 1])
    return f


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    ap.add_argument("--rounds", type=int, default=3, help="best of this many")
    args = ap.parse_args()

    import pinocchio as pin
    import pybullet_data
    import toppra as ta
    import toppra.algorithm as algo
    import toppra.constraint as constraint

    ta.setup_logging("WARNING")
    urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa/model.urdf"
    robot = zv.Robot.from_urdf(str(urdf))
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", PART, TILT)
    toolpath = raster()
    scene.add_toolpath("raster", toolpath)
    ends, feeds = feed_table(toolpath)

    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()
    fid = model.getFrameId(robot.tcp_link)

    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'waypoints':>9} {'zv plan s':>10} {'toppra s':>9} {'runtime ratio':>13} {'zv dur s':>9} "
          f"{'toppra dur s':>12} {'dur ratio':>9} {'feed-only s':>11} {'zv peak/feed':>12} {'zv peak a':>9}")
    for size in args.sizes:
        step = LENGTH / size
        best_zv, traj = math.inf, None
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            traj = scene.plan_toolpath("raster", step_pos=step)
            best_zv = min(best_zv, time.perf_counter() - t0)
        names = traj.joint_names
        idx = [model.joints[model.getJointId(n)].idx_q for n in names]
        vmax = np.array([model.velocityLimit[model.joints[model.getJointId(n)].idx_v] for n in names])
        vmax = np.where(vmax > 0, vmax, 1.0)
        amax = 2.0 * vmax
        # One configuration per sample (the planner adds a sample between two
        # where the joints' straight line strays from the path; the
        # trajectory adds knots where it leaves and reaches rest).
        configs = np.array([traj.segments[0][1][0]] + [seg[1][1] for seg in traj.segments])
        n = len(configs)

        # The tool's path length at each waypoint: pinocchio's FK of
        # zorvane's configurations, on the samples' spacing (within IK's
        # 1e-5 m) where no sample was added.
        tips = np.empty((n, 3))
        q = pin.neutral(model)
        for k, c in enumerate(configs):
            q[idx] = c
            pin.framesForwardKinematics(model, data, q)
            tips[k] = data.oMf[fid].translation
        chords = np.linalg.norm(np.diff(tips, axis=0), axis=1)
        ss = along_polyline(tips, world_polyline(toolpath))
        nominal = nominal_chords(toolpath, step)
        if len(nominal) == n - 1:
            assert np.abs(ss - np.concatenate([[0.0], np.cumsum(nominal)])).max() < 1e-5, "off the samples"
        assert abs(ss[-1] - LENGTH) < 1e-5 and np.all(np.diff(ss) > -1e-5), ss[-1]

        # zorvane within the limits, on the played trajectory: joint speeds
        # and the tool's speed (pinocchio FK) by finite differences, the feed
        # of the move the time falls in (`segment_ends`, one per move).
        dt = traj.duration / 20000
        ts = np.arange(0.0, traj.duration, dt)
        played = np.array([traj.sample(float(t)) for t in ts])
        assert (np.abs(np.diff(played, axis=0)) / dt <= vmax * 1.02 + 1e-6).all()
        tool = np.empty((len(ts), 3))
        for k, c in enumerate(played):
            q[idx] = c
            pin.framesForwardKinematics(model, data, q)
            tool[k] = data.oMf[fid].translation
        speed = np.linalg.norm(np.diff(tool, axis=0), axis=1) / dt
        seg_ends = np.array(traj.segment_ends)
        move = np.minimum(np.searchsorted(seg_ends, ts[1:], side="left"), len(seg_ends) - 1)
        move_feed = np.array([m.get("feed", np.inf) for m in toolpath["moves"]])
        lim = move_feed[move]
        peak = float((speed / lim).max())
        # The feed as planned: no gap between samples that are knots crossed
        # faster than its move's feed (samples closer together than the IK's
        # noise are played past, not through: they are no knots).
        times = np.array(traj.times)
        knot_of = {tuple(c): k for k, c in enumerate(traj.positions)}
        keyed = [i for i, c in enumerate(configs.tolist()) if tuple(c) in knot_of]
        for a, b in zip(keyed, keyed[1:]):
            gap = times[knot_of[tuple(configs[b])]] - times[knot_of[tuple(configs[a])]]
            # (FK chords: each end within the IK's 1e-5 m of its target.)
            length = float(np.sum(chords[a:b]))
            feed = min(feed_at(m, ends, feeds) for m in 0.5 * (ss[a:b] + ss[a + 1:b + 1]))
            assert length <= feed * gap * (1 + 1e-9) + 2e-5 * (b - a)
        # ... and within the joints' acceleration limits as the cubics
        # between knots play (their exact peaks, at their ends).
        h = np.diff(times)[:, None]
        dp, v = np.diff(np.array(traj.positions), axis=0), np.array(traj.velocities)
        a0 = (6 * dp - h * (4 * v[:-1] + 2 * v[1:])) / h**2
        a1 = (-6 * dp + h * (2 * v[:-1] + 4 * v[1:])) / h**2
        peak_a = float((np.maximum(np.abs(a0), np.abs(a1)) / amax).max())
        assert peak_a <= 1.05, peak_a
        commanded = float(np.sum(np.diff(np.concatenate([[0.0], ends])) / feeds))

        # toppra on the same waypoints: the joints plus s itself.
        way = np.hstack([configs, ss[:, None]])
        grid_feed = np.array([feed_at(s, ends, feeds) for s in ss])

        def feed_limits(s, _lo=ss, _f=grid_feed, _v=vmax):
            k = min(int(np.searchsorted(_lo, s)), len(_lo) - 1)
            f = _f[k]
            return np.vstack([np.column_stack([-_v, _v]), [[-f, f]]])

        def run_toppra():
            path = ta.SplineInterpolator(ss, way)
            pc_vel = constraint.JointVelocityConstraintVarying(feed_limits)
            pc_acc = constraint.JointAccelerationConstraint(np.concatenate([amax, [1e9]]))
            inst = algo.TOPPRA([pc_vel, pc_acc], path, gridpoints=ss, parametrizer="ParametrizeConstAccel")
            return inst.compute_trajectory(0, 0)

        best_tp, jt = math.inf, None
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            jt = run_toppra()
            best_tp = min(best_tp, time.perf_counter() - t0)
        assert jt is not None, "toppra found no parameterisation"
        ts = np.linspace(0.0, jt.duration, 20001)
        qd = jt(ts, 1)
        assert (np.abs(qd[:, :-1]) <= vmax * 1.02 + 1e-6).all()
        s_t = jt(ts)[:, -1]
        lim = np.array([feed_at(min(max(s, 0.0), ss[-1]), ends, feeds) for s in s_t])
        assert (qd[:, -1] <= lim * 1.02 + 1e-6).all()
        # The same ends, at rest.
        assert np.allclose(jt(0.0)[:-1], configs[0]) and np.allclose(jt(jt.duration)[:-1], configs[-1])
        assert np.allclose(traj.sample(0.0), configs[0]) and np.allclose(traj.sample(traj.duration), configs[-1])
        assert np.abs(traj.velocities[0]).max() < 1e-9 and np.abs(traj.velocities[-1]).max() < 1e-9

        print(f"{n:>9} {best_zv:>10.4f} {best_tp:>9.4f} {best_tp / best_zv:>13.2f} {traj.duration:>9.3f} "
              f"{jt.duration:>12.3f} {traj.duration / jt.duration:>9.3f} {commanded:>11.3f} {peak:>12.3f} "
              f"{peak_a:>9.3f}")
    print("runtime ratio: toppra / zorvane (zorvane's time includes sampling and IK); "
          "dur ratio: zorvane / toppra; feed-only: the path at its feeds, no joint limit;\n"
          "zv peak/feed: zorvane's highest tool speed played between samples (finite differences) over the feed;\n"
          "zv peak a: its highest joint acceleration as played (the cubics' exact peaks) over the limit")


if __name__ == "__main__":
    main()
