"""Scene.plan from Python beside OMPL's RRTConnect with simplifySolution.

Three of pybullet's arms in narrow passages: the KUKA iiwa reaching through
a window in a wall, the Franka Panda swinging around a post under a roof,
the xArm 6 moving from under one shelf board to between the next two. Both
planners get the same bounds (the robot's sampling bounds), start, goal,
extension step (0.3) and edge resolution (0.05), and the same validity test:
the scene's own (joint limits and collisions), which OMPL calls through the
shared library plan_cell, built from the same cell. Scene.plan runs whole
from Python, one call per seed (snapshot, search, shortcutting, timing and
the Trajectory object; broadcast off); OMPL plans, then simplifies. Printed
per arm: success rate, median and 90th-percentile time over the successful
runs, and OMPL's time without its validity calls (each one is a Python
callback).

Scene.plan checks the trajectory it returns at a 2 mm link step: no point of
the robot moves more than 2 mm between two checks (each joint's move weighed
by the robot's reach below it), and searches again with every edge checked
so when that fails. OMPL at 0.05 rad promises no such bound; the last row
per arm gives OMPL the uniform joint-space resolution that does (2 mm over
the Euclidean norm of the same weights), over fewer seeds.

Then trajectory playback: the native 7-joint sampling rate into a buffer
(traj_bench), SciPy's CubicHermiteSpline on a planned 7-joint trajectory,
and the per-call cost of Trajectory.sample from Python beside one SciPy
spline evaluation.

Build first, and install the package with the bench extras:
    cmake -S . -B build/bench -G Ninja -DZORVANE_BUILD_BENCH=ON
    cmake --build build/bench --target plan_cell traj_bench
    python3 bench/scene_plan_bench.py --build build/bench [--seeds 25]

Prints figures only; it never fails on them.
"""

import argparse
import ctypes
import json
import os
import pathlib
import statistics
import subprocess
import time
import timeit

import numpy as np

import zorvane as zv

# (boxes as (full size, centre)), start, goal: the passages of the tests.
WINDOW = [([0.05, 2.0, 0.42], [0.6, 0.0, 0.21]), ([0.05, 2.0, 0.6], [0.6, 0.0, 1.08]),
          ([0.05, 0.82, 0.36], [0.6, 0.59, 0.6]), ([0.05, 0.82, 0.36], [0.6, -0.59, 0.6])]
POST = [([0.12, 0.12, 1.0], [0.5, 0.0, 0.5]), ([0.8, 1.2, 0.04], [0.45, 0.0, 1.1])]
SHELVES = [([0.3, 0.8, 0.02], [0.5, 0.0, z]) for z in (0.2, 0.5, 0.8)] + [
    ([0.3, 0.02, 0.8], [0.5, 0.41, 0.5]), ([0.3, 0.02, 0.8], [0.5, -0.41, 0.5])]
CELLS = {
    "kuka_iiwa/model.urdf": (WINDOW, [-1.017, -0.566, 1.109, -1.29, -0.033, 0.567, 0.528],
                             [0.0, 1.085, 0.0, -0.376, 0.0, 0.11, 0.0]),
    "franka_panda/panda.urdf": (POST, [-0.361, 0.075, -0.294, -2.04, 0.025, 2.111, 0.119, 0.009],
                                [0.218, 0.103, 0.459, -2.013, -0.053, 2.104, 1.487, 0.003]),
    "xarm/xarm6_robot.urdf": (SHELVES, [0.0, 0.11, -1.024, -3.142, 0.657, 0.0],
                              [-6.283, 1.018, -3.549, -3.142, -0.96, -6.283]),
}


def load_lib(build):
    lib = ctypes.CDLL(os.path.join(build, "bench", "libplan_cell.so"))
    lib.zv_cell_open.restype = ctypes.c_void_p
    lib.zv_cell_open.argtypes = [ctypes.c_char_p]
    lib.zv_cell_close.argtypes = [ctypes.c_void_p]
    lib.zv_cell_add_box.argtypes = [ctypes.c_void_p] + [ctypes.c_double] * 6
    lib.zv_cell_dof.argtypes = [ctypes.c_void_p]
    lib.zv_cell_bounds.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double)]
    lib.zv_cell_valid.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.zv_cell_link_weights.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    return lib


def run_zorvane(urdf, boxes, start, goal, seeds):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(urdf))
    for k, (size, centre) in enumerate(boxes):
        scene.add_box(f"box_{k}", size, centre)
    scene.set_joint_positions(start)
    rows = []
    for seed in seeds:
        t0 = time.perf_counter()
        try:
            scene.plan(goal, seed=seed, broadcast=False)
            ok = True
        except ValueError:
            ok = False
        rows.append({"ok": ok, "ms": (time.perf_counter() - t0) * 1e3})
    return rows


def run_ompl(lib, urdf, boxes, start, goal, seeds, time_limit, link_step=None):
    from ompl import base as ob
    from ompl import geometric as og

    h = lib.zv_cell_open(str(urdf).encode())
    for size, centre in boxes:
        lib.zv_cell_add_box(h, *size, *centre)
    n = lib.zv_cell_dof(h)
    lo, hi, buf = (ctypes.c_double * n)(), (ctypes.c_double * n)(), (ctypes.c_double * n)()
    lib.zv_cell_bounds(h, lo, hi)
    resolution = 0.05
    if link_step:
        w = (ctypes.c_double * n)()
        lib.zv_cell_link_weights(h, w)
        resolution = link_step / sum(x * x for x in w) ** 0.5
    inside = [0]

    def valid(state):
        t = time.perf_counter_ns()
        for j in range(n):
            buf[j] = state[j]
        ok = bool(lib.zv_cell_valid(h, buf))
        inside[0] += time.perf_counter_ns() - t
        return ok

    rows = []
    for _ in seeds:
        space = ob.RealVectorStateSpace(n)
        bounds = ob.RealVectorBounds(n)
        for j in range(n):
            bounds.setLow(j, lo[j])
            bounds.setHigh(j, hi[j])
        space.setBounds(bounds)
        ss = og.SimpleSetup(space)
        ss.setStateValidityChecker(valid)
        si = ss.getSpaceInformation()
        # OMPL gives the edge resolution as a fraction of the space's extent.
        si.setStateValidityCheckingResolution(resolution / space.getMaximumExtent())
        planner = og.RRTConnect(si)
        planner.setRange(0.3)
        ss.setPlanner(planner)
        s, g = space.allocState(), space.allocState()
        for j in range(n):
            s[j], g[j] = start[j], goal[j]
        ss.setStartAndGoalStates(s, g)
        inside[0] = 0
        t0 = time.perf_counter()
        ok = bool(ss.solve(time_limit)) and ss.haveExactSolutionPath()
        if ok:
            ss.simplifySolution()
        ms = (time.perf_counter() - t0) * 1e3
        rows.append({"ok": ok, "ms": ms, "algo_ms": ms - inside[0] * 1e-6, "resolution": resolution})
    lib.zv_cell_close(h)
    return rows


def summary(rows, key="ms"):
    times = sorted(r[key] for r in rows if r["ok"])
    if not times:
        return len(times) / len(rows), float("nan"), float("nan")
    p90 = times[min(len(times) - 1, int(np.ceil(0.9 * len(times))) - 1)]
    return len(times) / len(rows), statistics.median(times), p90


def native_samples_per_s(build):
    exe = os.path.join(build, "bench", "traj_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_filter=BM_SampleInto7", "--benchmark_format=json"],
                         capture_output=True, text=True, check=False)
    try:
        return json.loads(out.stdout)["benchmarks"][0]["samples_per_s"]
    except (ValueError, KeyError, IndexError):
        return None


def playback(build, data):
    from scipy.interpolate import CubicHermiteSpline

    _, start, goal = CELLS["kuka_iiwa/model.urdf"]
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(data / "kuka_iiwa/model.urdf"))
    scene.set_joint_positions(start)
    traj = scene.plan(goal, broadcast=False)
    spline = CubicHermiteSpline(traj.times, np.array(traj.positions), np.array(traj.velocities))
    grid = np.arange(0.0, traj.duration, 1e-3)
    reps = max(1, int(2e6 / len(grid)))
    t0 = time.perf_counter()
    for _ in range(reps):
        spline(grid)
    scipy_rate = reps * len(grid) / (time.perf_counter() - t0)

    print(f"\n== playback: 7 joints, {len(traj.times)} knots, {traj.duration:.3f} s")
    native = native_samples_per_s(build)
    if native:
        print(f"{'native sample_into, one core':42s} {native / 1e6:8.2f} M samples/s")
        print(f"{'SciPy CubicHermiteSpline, vectorised':42s} {scipy_rate / 1e6:8.2f} M samples/s "
              f"(native / SciPy: {native / scipy_rate:.1f}x)")
    else:
        print("traj_bench not built: native rate unavailable")
        print(f"{'SciPy CubicHermiteSpline, vectorised':42s} {scipy_rate / 1e6:8.2f} M samples/s")
    t = traj.duration / 3
    n = 200000
    ours = min(timeit.repeat(lambda: traj.sample(t), number=n, repeat=3)) / n
    theirs = min(timeit.repeat(lambda: spline(t), number=n // 10, repeat=3)) / (n // 10)
    print(f"{'Trajectory.sample, one call from Python':42s} {ours * 1e6:8.2f} us")
    print(f"{'CubicHermiteSpline(t), one call':42s} {theirs * 1e6:8.2f} us")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="CMake build directory with ZORVANE_BUILD_BENCH=ON")
    ap.add_argument("--seeds", type=int, default=25)
    ap.add_argument("--ompl-time-limit", type=float, default=10.0)
    ap.add_argument("--fine-seeds", type=int, default=5)
    args = ap.parse_args()

    import pybullet_data

    data = pathlib.Path(pybullet_data.getDataPath())
    seeds = list(range(1, args.seeds + 1))
    lib = load_lib(args.build)
    try:
        from ompl import util as ou

        # Seeded once, before anything draws from OMPL's generator; each run
        # then continues its stream.
        ou.RNG.setSeed(1)
        ou.setLogLevel(ou.LogLevel.LOG_ERROR)
        have_ompl = True
    except ImportError as e:
        print(f"OMPL is not available ({e}); zorvane figures only")
        have_ompl = False

    header = f"{'planner':34s} {'success':>8s} {'median ms':>10s} {'p90 ms':>10s}"
    for rel, (boxes, start, goal) in CELLS.items():
        urdf = data / rel
        print(f"\n== {rel}: {len(start)} joints, {len(seeds)} seeds")
        print(header)
        zs, zmed, zp90 = summary(run_zorvane(urdf, boxes, start, goal, seeds))
        print(f"{'Scene.plan (Python, whole call)':34s} {zs:8.2f} {zmed:10.2f} {zp90:10.2f}")
        if have_ompl:
            rows = run_ompl(lib, urdf, boxes, start, goal, seeds, args.ompl_time_limit)
            os_, omed, op90 = summary(rows)
            _, amed, ap90 = summary(rows, "algo_ms")
            print(f"{'OMPL RRTConnect + simplify':34s} {os_:8.2f} {omed:10.2f} {op90:10.2f}")
            print(f"{'  the same without validity calls':34s} {'':8s} {amed:10.2f} {ap90:10.2f}")
            print(f"median ratio OMPL / Scene.plan: {omed / zmed:.1f}x (without OMPL's validity calls "
                  f"{amed / zmed:.1f}x)")
            fine = seeds[: args.fine_seeds]
            rows = run_ompl(lib, urdf, boxes, start, goal, fine, args.ompl_time_limit * 6, link_step=0.002)
            fs, fmed, fp90 = summary(rows)
            label = f"OMPL at 2 mm ({rows[0]['resolution']:.5f} rad)"
            print(f"{label:34s} {fs:8.2f} {fmed:10.2f} {fp90:10.2f}   ({len(fine)} seeds)")
            print(f"median ratio OMPL at 2 mm / Scene.plan: {fmed / zmed:.1f}x")
    playback(args.build, data)


if __name__ == "__main__":
    main()
