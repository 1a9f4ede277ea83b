#!/usr/bin/env python3
"""Holding torques against gravity of zorvane beside pinocchio.

Runs bench/gravity_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON)
on pybullet's KUKA iiwa and Franka Panda and example-robot-data's UR5, times
pinocchio's computeGeneralizedGravity on the same files, and prints the
ratios (pinocchio time / zorvane time; above 1 means zorvane is faster).

pinocchio's pass poses the joints and sums the weights in one go, so it is
set beside zorvane's "fk+gravity" (posing every link, then the torques);
"gravity" alone is what a tick costs once its link poses are known.
pinocchio figures: a small C++ timing program compiled against the
installed pinocchio (skipped when it does not compile), and the Python
bindings, which add the interpreter's call overhead.

Run it with the Python that has pinocchio's and example-robot-data's wheels
(their C++ headers and robots are found beside it).

Usage: python3 bench/gravity_pinocchio.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile

from _pin_peer import CMEEL_PREFIX, build_peer, require_bench
from fk_pinocchio import per_call, run_ours

PEER_SOURCE = r"""
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody.hpp>
#include <pinocchio/serialization.hpp>
#include <chrono>
#include <cstdio>
// Per model file: ns per computeGeneralizedGravity.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    pinocchio::Model model;
    model.loadFromBinary(argv[i]);
    pinocchio::Data data(model);
    const Eigen::VectorXd q = pinocchio::neutral(model);
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
      const int n = 200000;
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < n; ++k) { pinocchio::computeGeneralizedGravity(model, data, q); asm volatile("" ::: "memory"); }
      auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    std::printf("%.3f\n", best);
  }
}
"""


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", help="CMake build directory holding bench/gravity_bench")
    opts = ap.parse_args()
    import pinocchio as pin
    import pybullet_data

    exe = require_bench("gravity_bench", opts.build_dir)
    data = pathlib.Path(pybullet_data.getDataPath())
    erd = CMEEL_PREFIX / "share" / "example-robot-data" / "robots"
    robots = {"iiwa7": data / "kuka_iiwa/model.urdf", "panda9": data / "franka_panda/panda.urdf"}
    if (erd / "ur_description/urdf/ur5_robot.urdf").is_file():
        robots["ur5"] = erd / "ur_description/urdf/ur5_robot.urdf"

    ours = run_ours(exe, robots)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zorvane-gravity-bench-"))
    peer = build_peer(CMEEL_PREFIX, PEER_SOURCE, "pin_gravity")
    py: dict[str, float] = {}
    for label, path in robots.items():
        model = pin.buildModelFromUrdf(str(path))
        d = model.createData()
        q = pin.neutral(model)
        py[label] = per_call(lambda: pin.computeGeneralizedGravity(model, d, q))
        if peer:
            model.saveToBinary(str(tmp / f"{label}.bin"))
    peer_ns: dict[str, float] = {}
    if peer:
        out = subprocess.run([str(peer), *[str(tmp / f"{l}.bin") for l in robots]], capture_output=True, text=True)
        if out.returncode == 0:
            peer_ns = dict(zip(robots, map(float, out.stdout.split())))

    print(f"{'robot':<8}  {'zorvane gravity':>16}  {'zorvane fk+gravity':>19}  {'pin C++':>9}  {'pin py':>9}"
          f"  {'ratio C++':>10}  {'ratio py':>9}")
    for label in robots:
        g, fg = ours[f"gravity/{label}"], ours[f"fk_gravity/{label}"]
        c = peer_ns.get(label)
        cs = f"{c:7.0f}ns" if c else "      n/a"
        rc = f"{c / fg:9.2f}x" if c else "       n/a"
        print(f"{label:<8}  {g:14.0f}ns  {fg:17.0f}ns  {cs}  {py[label]:7.0f}ns  {rc}  {py[label] / fg:8.2f}x")
    print()
    print("ratio = pinocchio computeGeneralizedGravity time / zorvane fk+gravity time.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
