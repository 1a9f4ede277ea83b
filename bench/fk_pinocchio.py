#!/usr/bin/env python3
"""Forward kinematics and URDF load times of zorvane beside pinocchio.

Runs bench/fk_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON) on
three robots — the xArm 6 and the KUKA iiwa of pybullet's data, and a
14-DOF robot made of two iiwas on one body (written here as a URDF file) —
times pinocchio on the same files, and prints the ratios (pinocchio time /
zorvane time; above 1 means zorvane is faster).

pinocchio figures:
  * C++: a small timing program compiled here against the installed
    pinocchio (its pip package ships headers and libraries); skipped when it
    does not compile. The model is built by pinocchio's Python URDF parser
    and handed over through pinocchio's own binary serialization.
  * Python: the same calls through pinocchio's bindings, which add the
    interpreter's call overhead to every figure.
"forwardKinematics" poses the joints only; "framesForwardKinematics" also
poses every link frame, which is what zorvane's pass returns.

Usage: python3 bench/fk_pinocchio.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

from _pin_peer import CMEEL_PREFIX, build_peer, dual_arm_urdf, require_bench


PEER_SOURCE = r"""
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody.hpp>
#include <pinocchio/serialization.hpp>
#include <chrono>
#include <cstdio>
// Per model file: ns per forwardKinematics, ns per framesForwardKinematics.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    pinocchio::Model model;
    model.loadFromBinary(argv[i]);
    pinocchio::Data data(model);
    const Eigen::VectorXd q = pinocchio::neutral(model);
    double best_fk = 1e300, best_frames = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
      const int n = 200000;
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < n; ++k) { pinocchio::forwardKinematics(model, data, q); asm volatile("" ::: "memory"); }
      auto t1 = std::chrono::steady_clock::now();
      for (int k = 0; k < n; ++k) { pinocchio::framesForwardKinematics(model, data, q); asm volatile("" ::: "memory"); }
      auto t2 = std::chrono::steady_clock::now();
      best_fk = std::min(best_fk, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
      best_frames = std::min(best_frames, std::chrono::duration<double, std::nano>(t2 - t1).count() / n);
    }
    std::printf("%.3f %.3f\n", best_fk, best_frames);
  }
}
"""
def run_ours(exe: pathlib.Path, robots: dict[str, pathlib.Path]) -> dict[str, float]:
    args = [str(exe), "--benchmark_format=json", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]
    args += [f"{k}={v}" for k, v in robots.items()]
    out = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
    ns = {"ns": 1.0, "us": 1e3, "ms": 1e6}
    res = {}
    for b in out["benchmarks"]:
        if b.get("aggregate_name") == "median":
            res[b["run_name"]] = b["real_time"] * ns[b["time_unit"]]
    return res


def per_call(fn, min_time: float = 0.3) -> float:
    """Best of five runs, ns per call."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        if time.perf_counter() - t0 > min_time / 5:
            break
        n *= 2
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best * 1e9


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", help="CMake build directory holding bench/fk_bench")
    opts = ap.parse_args()
    import pinocchio as pin
    import pybullet_data

    exe = require_bench("fk_bench", opts.build_dir)
    data = pathlib.Path(pybullet_data.getDataPath())
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zorvane-fk-bench-"))
    robots = {"xarm6": data / "xarm/xarm6_robot.urdf", "iiwa7": data / "kuka_iiwa/model.urdf"}
    robots["dual_iiwa14"] = tmp / "dual_iiwa.urdf"
    dual_arm_urdf(robots["iiwa7"], robots["dual_iiwa14"], keep_shapes=True)

    ours = run_ours(exe, robots)
    prefix = CMEEL_PREFIX
    peer = build_peer(prefix, PEER_SOURCE, "pin_fk")
    peer_times: dict[str, tuple[float, float]] = {}
    py: dict[str, dict[str, float]] = {}
    for label, path in robots.items():
        model = pin.buildModelFromUrdf(str(path))
        d = model.createData()
        q = pin.neutral(model)
        py[label] = {
            "fk": per_call(lambda: pin.forwardKinematics(model, d, q)),
            "frames": per_call(lambda: pin.framesForwardKinematics(model, d, q)),
            "load": per_call(lambda: pin.buildModelFromUrdf(str(path)), min_time=1.0),
            "nq": model.nq,
        }
        if peer:
            model.saveToBinary(str(tmp / f"{label}.bin"))
    if peer:
        out = subprocess.run([str(peer), *[str(tmp / f"{l}.bin") for l in robots]], capture_output=True, text=True)
        if out.returncode == 0:
            for label, line in zip(robots, out.stdout.split("\n")):
                fk, frames = map(float, line.split())
                peer_times[label] = (fk, frames)

    print(f"{'robot':<13}{'dof':>4}  {'zorvane fk':>11}  {'pin C++ fk':>11}  {'pin C++ fk+frames':>18}"
          f"  {'pin py fk+frames':>17}  {'ratio C++':>10}  {'ratio py':>9}")
    for label in robots:
        z = ours[f"fk/{label}"]
        c = peer_times.get(label)
        cf = f"{c[0]:9.0f}ns" if c else "        n/a"
        cff = f"{c[1]:16.0f}ns" if c else "               n/a"
        ratio_c = f"{c[1] / z:9.2f}x" if c else "       n/a"
        print(f"{label:<13}{py[label]['nq']:>4}  {z:9.0f}ns  {cf}  {cff}  {py[label]['frames']:15.0f}ns"
              f"  {ratio_c}  {py[label]['frames'] / z:8.2f}x")
    print()
    print(f"{'robot':<13}  {'zorvane load':>13}  {'pinocchio load (py)':>20}  {'ratio':>7}")
    for label in robots:
        z = ours[f"urdf_load/{label}"]
        p = py[label]["load"]
        print(f"{label:<13}  {z / 1e3:10.1f}us  {p / 1e3:17.1f}us  {p / z:6.2f}x")
    print()
    print("zorvane fk: forward_kinematics into reusable FkData, every link posed;"
          " allocating form: " + ", ".join(f"{l} {ours[f'fk_list/{l}']:.0f}ns" for l in robots))
    print("ratio = pinocchio time / zorvane time, against pinocchio's all-frames pass (C++ and Python).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
