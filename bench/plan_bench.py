"""Side by side: zorvane's joint-space planner and OMPL's RRTConnect.

Both planners get the same scenes (real arms from pybullet's data around
boxes, built by plan_bench.cpp), the same start and goal, the same bounds,
the same extension step (0.3) and edge resolution (0.05), and the very same
validity function: OMPL calls it through ctypes in the shared library
plan_bench_scenes. zorvane's planner runs inside that library (no Python in
its loop); OMPL calls back into Python for every check. Both sides are
therefore also shown without the time spent inside the validity function
(measured per run: in C++ around each call for zorvane, in the Python
callback for OMPL, whose remaining figure still holds the dispatch from
OMPL's C++ into Python).
zorvane shortens its path itself; OMPL's path is shown raw and after
SimpleSetup.simplifySolution.

Then both again with every edge the search tries checked finely enough that
no checked ball moves more than 2 mm between two checks: zorvane weighs each
joint's move by the farthest ball it swings (the planner's link weights, a
2 mm link step), OMPL gets the uniform joint-space resolution that gives the
same bound (2 mm over the weights' Euclidean norm), over fewer runs.

Runs the `plan_bench_scenes` and `traj_bench` targets of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

SCENES = ["iiwa_window", "panda_post"]


def load_lib(build):
    path = os.path.join(build, "bench", "libplan_bench_scenes.so")
    lib = ctypes.CDLL(path)
    lib.zv_bench_open.restype = ctypes.c_void_p
    lib.zv_bench_open.argtypes = [ctypes.c_char_p]
    lib.zv_bench_dim.argtypes = [ctypes.c_void_p]
    lib.zv_bench_problem.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_double)] * 4
    lib.zv_bench_valid.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.zv_bench_weights.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
    lib.zv_bench_plan.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int, ctypes.c_double,
                                  ctypes.POINTER(ctypes.c_double)]
    return lib


def problem(lib, h):
    n = lib.zv_bench_dim(h)
    arrays = [(ctypes.c_double * n)() for _ in range(4)]
    lib.zv_bench_problem(h, *arrays)
    return n, [list(a) for a in arrays]


def weights(lib, h, n):
    out = (ctypes.c_double * n)()
    lib.zv_bench_weights(h, out)
    return list(out)


def run_zorvane(lib, h, runs, link_step=0.0):
    # Odd seeds: the generator starts from seed | 1.
    out = (ctypes.c_double * 5)()
    rows = []
    for k in range(runs):
        ok = lib.zv_bench_plan(h, 2 * k + 1, 10000, 0, link_step, out)
        row = {"ok": bool(ok), "ms": out[0], "calls": out[1], "length": out[2]}
        lib.zv_bench_plan(h, 2 * k + 1, 10000, 1, link_step, out)
        row["algo_ms"] = out[0] - out[4]
        rows.append(row)
    return rows


def run_ompl(lib, h, n, bounds_lo, bounds_hi, start, goal, runs, time_limit, resolution=0.05):
    from ompl import base as ob
    from ompl import geometric as og

    buf = (ctypes.c_double * n)()
    calls = [0]
    inside = [0]
    clock = time.perf_counter_ns

    def valid(state):
        t = clock()
        calls[0] += 1
        for j in range(n):
            buf[j] = state[j]
        ok = bool(lib.zv_bench_valid(h, buf))
        inside[0] += clock() - t
        return ok

    rows = []
    for _ in range(runs):
        space = ob.RealVectorStateSpace(n)
        b = ob.RealVectorBounds(n)
        for j in range(n):
            b.setLow(j, bounds_lo[j])
            b.setHigh(j, bounds_hi[j])
        space.setBounds(b)
        ss = og.SimpleSetup(space)
        ss.setStateValidityChecker(valid)
        si = ss.getSpaceInformation()
        # OMPL gives the edge resolution as a fraction of the space's extent.
        si.setStateValidityCheckingResolution(resolution / space.getMaximumExtent())
        planner = og.RRTConnect(si)
        planner.setRange(0.3)
        ss.setPlanner(planner)
        s = space.allocState()
        g = space.allocState()
        for j in range(n):
            s[j] = start[j]
            g[j] = goal[j]
        ss.setStartAndGoalStates(s, g)
        calls[0] = 0
        inside[0] = 0
        t0 = time.perf_counter()
        solved = ss.solve(time_limit)
        t1 = time.perf_counter()
        ok = bool(solved) and ss.haveExactSolutionPath()
        row = {"ok": ok, "ms": (t1 - t0) * 1e3, "calls": calls[0], "algo_ms": (t1 - t0) * 1e3 - inside[0] * 1e-6,
               "length": float("nan")}
        if ok:
            row["raw_length"] = ss.getSolutionPath().length()
            ss.simplifySolution()
            t2 = time.perf_counter()
            row["ms_simplified"] = (t2 - t0) * 1e3
            row["algo_ms_simplified"] = row["ms_simplified"] - inside[0] * 1e-6
            row["calls_simplified"] = calls[0]
            row["length"] = ss.getSolutionPath().length()
        rows.append(row)
    return rows


def summary(rows, ms_key="ms", calls_key="calls", algo_key="algo_ms"):
    ok = [r for r in rows if r["ok"]]
    med = lambda xs: statistics.median(xs) if xs else float("nan")
    mean = lambda xs: statistics.fmean(xs) if xs else float("nan")
    return {
        "success": len(ok) / len(rows),
        "median_ms": med([r[ms_key] for r in ok]),
        "median_algo_ms": med([r[algo_key] for r in ok]),
        "mean_calls": mean([r[calls_key] for r in ok]),
        "mean_length": mean([r["length"] for r in ok]),
        "all_ms": sorted(r[ms_key] for r in ok),
        "fail_ms": med([r["ms"] for r in rows if not r["ok"]]),
    }


def line(label, s):
    return (f"{label:34s} {s['success']:8.2f} {s['median_ms']:10.1f} {s['median_algo_ms']:10.1f} "
            f"{s['mean_calls']:9.0f} {s['mean_length']:7.2f}")


def traj_figures(build):
    exe = os.path.join(build, "bench", "traj_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_filter=BM_Parameterize/100$", "--benchmark_format=json"],
                         capture_output=True, text=True, check=False)
    try:
        bench = json.loads(out.stdout)["benchmarks"][0]
    except (ValueError, KeyError, IndexError):
        return None
    return bench["real_time"], bench.get("time_unit", "us"), bench.get("knots")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="CMake build directory with ZORVANE_BUILD_BENCH=ON")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--ompl-time-limit", type=float, default=5.0)
    ap.add_argument("--fine-runs", type=int, default=5)
    args = ap.parse_args()

    lib = load_lib(args.build)
    try:
        from ompl import util as ou

        # Seed before anything draws from OMPL's generator.
        ou.RNG.setSeed(1)
        ou.setLogLevel(ou.LogLevel.LOG_ERROR)
        have_ompl = True
    except ImportError as e:
        print(f"OMPL is not available ({e}); zorvane figures only")
        have_ompl = False

    for name in SCENES:
        h = lib.zv_bench_open(name.encode())
        if not h:
            print(f"{name}: scene unavailable (pybullet_data not found)")
            continue
        n, (lo, hi, start, goal) = problem(lib, h)
        print(f"\n== {name}: {n} joints, {args.runs} runs (median over successful runs)")
        zv = summary(run_zorvane(lib, h, args.runs))
        print(f"{'planner':34s} {'success':>8s} {'median ms':>10s} {'w/o checks':>10s} {'calls':>9s} {'length':>7s}")
        print(line("zorvane (incl. shortcutting)", zv))
        if have_ompl:
            rows = run_ompl(lib, h, n, lo, hi, start, goal, args.runs, args.ompl_time_limit)
            raw = summary([dict(r, length=r.get("raw_length", float("nan"))) for r in rows])
            simp = summary(rows, "ms_simplified", "calls_simplified", "algo_ms_simplified")
            print(line("OMPL RRTConnect (raw path)", raw))
            print(line("OMPL RRTConnect + simplify", simp))
            give_up = zv["fail_ms"]
            if give_up == give_up:
                within = sum(1 for t in raw["all_ms"] if t <= give_up) / args.runs
                print(f"zorvane gives up after 10000 iterations (median {give_up:.0f} ms); "
                      f"OMPL solved {within:.2f} of its runs within that time")
            if zv["median_ms"] > 0 and simp["median_ms"] == simp["median_ms"]:
                print(f"OMPL+simplify / zorvane: median time x{simp['median_ms'] / zv['median_ms']:.2f}, "
                      f"without checks x{simp['median_algo_ms'] / zv['median_algo_ms']:.2f}, "
                      f"validity calls x{simp['mean_calls'] / zv['mean_calls']:.2f}")

        # Every edge checked so that no ball moves more than 2 mm between checks.
        w = weights(lib, h, n)
        fine = 0.002 / sum(x * x for x in w) ** 0.5
        print(f"-- edges at a 2 mm link step (weights {', '.join(f'{x:.2f}' for x in w)} m/rad; "
              f"OMPL at {fine:.5f} rad), {args.fine_runs} runs")
        zw = summary(run_zorvane(lib, h, args.fine_runs, 0.002))
        print(line("zorvane, weighed edges", zw))
        if have_ompl:
            rows = run_ompl(lib, h, n, lo, hi, start, goal, args.fine_runs, args.ompl_time_limit * 6, fine)
            simp = summary(rows, "ms_simplified", "calls_simplified", "algo_ms_simplified")
            print(line("OMPL RRTConnect + simplify", simp))
            if zw["median_ms"] > 0 and simp["median_ms"] == simp["median_ms"]:
                print(f"OMPL+simplify / zorvane: median time x{simp['median_ms'] / zw['median_ms']:.2f}, "
                      f"validity calls x{simp['mean_calls'] / zw['mean_calls']:.2f}")

    t = traj_figures(args.build)
    if t:
        print(f"\ntime parameterisation: {t[0]:.1f} {t[1]} per 100 waypoints (7 joints, {t[2]:.0f} knots)")
    sys.stdout.flush()
    # OMPL's Python bindings report leaked objects at interpreter exit; the
    # figures are out, so leave without the noise.
    os._exit(0)


if __name__ == "__main__":
    main()
