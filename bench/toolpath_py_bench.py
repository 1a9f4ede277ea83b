#!/usr/bin/env python3
"""Toolpath sampling and checking from Python beside a pinocchio IK peer.

pybullet's iiwa follows a 5-pass 0.3 x 0.2 m raster (tool axis down, the
feed changing halfway) in a part frame tilted 10°, resampled to about
2,000 and 20,000 samples (`step_pos` chosen for it). zorvane's
`Scene.check_toolpath` and `Scene.plan_toolpath` run with spin "greedy"
and "optimize"; each call is timed whole (sampling, IK from sample to
sample, checks; the plan also times the path).

The peer is the closed-loop IK of `bench/ik_compare.py` (log6 error,
Jlog6-corrected frame Jacobian, damped pseudo-inverse, the same
tolerances, iteration budget, step cap and joint clamp), compiled against
the installed pinocchio (C++), solving the same samples in order, each
from the previous answer as a toolpath follower would. Its targets are the
full poses pinocchio's forward kinematics gives for zorvane's planned
configurations, so both solve the same points of the path; the peer holds
the spin zorvane chose (a full 6-DOF target) where zorvane leaves it free.

Before timing, the bench asserts the answers agree: pinocchio's FK puts
every configuration zorvane planned on the path (tool point within 1e-5 m
of the polyline, tool +z within 1e-4 rad of the axis), and every peer
answer converged onto its target within the same tolerances.

zorvane does not expose how many IK calls a follow made; the bench reports
samples/s and, for the peer, IK solves/s and iterations per solve.

Usage: python3 bench/toolpath_py_bench.py [--sizes 2000 20000]
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from _pin_peer import CMEEL_PREFIX, build_peer
from _timing import best_of

import zorvane as zv

POS_TOL, ROT_TOL = 1e-5, 1e-4
MAX_ITERS, RESTARTS, MAX_STEP, DAMPING = 100, 4, 0.5, 1e-6
DOWN = (0.0, 0.0, -1.0)
TILT = [0.0, math.sin(math.radians(5)), 0.0, math.cos(math.radians(5))]
PART = [0.55, 0.0, 0.3]
# Path length of the raster (the 0.05 m descent from the rapid's end, 5 x
# 0.3 m passes, 4 x 0.05 m steps), to pick `step_pos` for a sample count.
LENGTH = 0.05 + 5 * 0.3 + 4 * 0.05

PEER_SOURCE = r"""
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody.hpp>
#include <pinocchio/serialization.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>
// argv: model.bin frame targets.txt seed.txt pos_tol rot_tol max_iters restarts max_step damping
// Solves the targets in order, each from the previous answer (the first
// from the seed). Prints a summary line "total_us converged iterations",
// then per target: converged iterations q.
int main(int argc, char** argv) {
  pinocchio::Model model;
  model.loadFromBinary(argv[1]);
  pinocchio::Data data(model);
  const auto fid = model.getFrameId(argv[2]);
  const double pos_tol = std::atof(argv[5]), rot_tol = std::atof(argv[6]);
  const int max_iters = std::atoi(argv[7]), restarts = std::atoi(argv[8]);
  const double max_step = std::atof(argv[9]), damp = std::atof(argv[10]);
  std::ifstream sf(argv[4]);
  Eigen::VectorXd seed(model.nq);
  for (int i = 0; i < model.nq; ++i) sf >> seed[i];
  std::ifstream tf(argv[3]);
  std::vector<pinocchio::SE3> targets;
  double v[7];
  while (tf >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6])
    targets.emplace_back(Eigen::Quaterniond(v[6], v[3], v[4], v[5]).toRotationMatrix(), Eigen::Vector3d(v[0], v[1], v[2]));
  std::vector<Eigen::VectorXd> answers(targets.size());
  std::vector<int> iters(targets.size()), conv(targets.size());
  pinocchio::Data::Matrix6x J(6, model.nv);
  pinocchio::Data::Matrix6 Jlog;
  Eigen::VectorXd q(model.nq), dq(model.nv), err(6), prev = seed;
  const Eigen::VectorXd lo = model.lowerPositionLimit, hi = model.upperPositionLimit;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const pinocchio::SE3& oMdes = targets[k];
    bool ok = false;
    int total = 0;
    Eigen::VectorXd best = prev;
    for (int attempt = 0; attempt <= restarts && !ok; ++attempt) {
      if (attempt == 0) q = prev;
      else for (int i = 0; i < model.nq; ++i) q[i] = lo[i] + uni(rng) * (hi[i] - lo[i]);
      for (int it = 0; it <= max_iters; ++it, ++total) {
        pinocchio::forwardKinematics(model, data, q);
        pinocchio::updateFramePlacement(model, data, fid);
        const pinocchio::SE3 iMd = data.oMf[fid].actInv(oMdes);
        err = pinocchio::log6(iMd).toVector();
        const double pe = (data.oMf[fid].translation() - oMdes.translation()).norm();
        const double re = err.tail<3>().norm();
        if (pe < pos_tol && re < rot_tol) { ok = true; best = q; break; }
        if (it == max_iters) break;
        pinocchio::computeFrameJacobian(model, data, q, fid, pinocchio::LOCAL, J);
        pinocchio::Jlog6(iMd.inverse(), Jlog);
        J = -Jlog * J;
        Eigen::Matrix<double, 6, 6> JJt = J * J.transpose();
        JJt.diagonal().array() += damp;
        dq.noalias() = -J.transpose() * JJt.ldlt().solve(err);
        const double n = dq.norm();
        if (n > max_step) dq *= max_step / n;
        q = pinocchio::integrate(model, q, dq);
        q = q.cwiseMax(lo).cwiseMin(hi);
      }
    }
    answers[k] = best;
    iters[k] = total;
    conv[k] = ok;
    prev = best;
  }
  const auto t1 = std::chrono::steady_clock::now();
  long n_ok = 0, n_it = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) { n_ok += conv[k]; n_it += iters[k]; }
  std::printf("%.3f %ld %ld\n", std::chrono::duration<double, std::micro>(t1 - t0).count(), n_ok, n_it);
  for (std::size_t k = 0; k < targets.size(); ++k) {
    std::printf("%d %d", conv[k], iters[k]);
    for (int i = 0; i < model.nq; ++i) std::printf(" %.17g", answers[k][i]);
    std::printf("\n");
  }
}
"""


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


def quat_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def polyline(scene, toolpath):
    position, quaternion = scene.frame(toolpath["frame"])
    R = quat_matrix(quaternion)
    pts = [R @ np.array(t["position"]) + np.array(position) for m in toolpath["moves"] for t in m["targets"]]
    return np.array(pts), R @ np.array(DOWN)


def distances_to_polyline(ps, pts):
    """Each point's distance to the polyline (vectorised over points)."""
    best = np.full(len(ps), np.inf)
    for a, b in zip(pts, pts[1:]):
        ab = b - a
        f = np.clip(((ps - a) @ ab) / (ab @ ab), 0.0, 1.0)
        best = np.minimum(best, np.linalg.norm(a + f[:, None] * ab - ps, axis=1))
    return best


def cmeel_prefix(pin) -> pathlib.Path:
    """Where pinocchio's wheel put its headers: beside this interpreter's
    packages, or (a venv over the system's packages) beside the module."""
    if (CMEEL_PREFIX / "include" / "pinocchio").is_dir():
        return CMEEL_PREFIX
    for parent in pathlib.Path(pin.__file__).resolve().parents:
        if parent.name == "cmeel.prefix":
            return parent
    return CMEEL_PREFIX


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[2000, 20000])
    ap.add_argument("--rounds", type=int, default=3, help="best of this many (greedy; optimize runs once)")
    args = ap.parse_args()

    import pinocchio as pin
    import pybullet_data

    urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa/model.urdf"
    robot = zv.Robot.from_urdf(str(urdf))
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", PART, TILT)
    toolpath = raster()
    scene.add_toolpath("raster", toolpath)
    points, axis = polyline(scene, toolpath)

    model = pin.buildModelFromUrdf(str(urdf))
    data = model.createData()
    frame = robot.tcp_link
    fid = model.getFrameId(frame)
    peer = build_peer(cmeel_prefix(pin), PEER_SOURCE, "pin_toolpath_ik")
    if peer is None:
        sys.exit("the pinocchio C++ peer could not be built")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zorvane-toolpath-bench-"))
    model_bin = tmp / "iiwa.bin"
    model.saveToBinary(str(model_bin))

    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'samples':>8} {'spin':>9} {'check s':>9} {'plan s':>9} {'check/s':>9} {'plan/s':>9} "
          f"{'peer s':>9} {'peer/s':>10} {'it/solve':>8} {'ratio':>6}")
    for size in args.sizes:
        step = LENGTH / size
        for spin in ("greedy", "optimize"):
            rounds = args.rounds if spin == "greedy" else 1
            t_check, report = best_of(rounds, lambda: scene.check_toolpath("raster", step_pos=step, spin=spin))
            t_plan, traj = best_of(rounds, lambda: scene.plan_toolpath("raster", step_pos=step, spin=spin))
            assert report.ok, report
            n = report.total_samples
            names = traj.joint_names
            configs = [traj.segments[0][1][0]] + [s[1][1] for s in traj.segments]
            assert len(configs) == n, (len(configs), n)

            # zorvane's answers on the path, by pinocchio's FK; their poses
            # are the peer's targets.
            targets, tips = [], []
            qs = []
            for c in configs:
                q = pin.neutral(model)
                for name, v in zip(names, c):
                    q[model.joints[model.getJointId(name)].idx_q] = v
                qs.append(q)
                pin.framesForwardKinematics(model, data, q)
                M = data.oMf[fid]
                assert math.acos(min(1.0, float(M.rotation[:, 2] @ axis))) < ROT_TOL
                quat = pin.Quaternion(M.rotation)
                targets.append([*M.translation, quat.x, quat.y, quat.z, quat.w])
                tips.append(M.translation.copy())
            d = distances_to_polyline(np.array(tips), points)
            assert d.max() < POS_TOL, d.max()

            tfile, sfile = tmp / "targets.txt", tmp / "seed.txt"
            tfile.write_text("".join(" ".join(f"{v:.17g}" for v in t) + "\n" for t in targets))
            # The peer starts where zorvane's path starts.
            sfile.write_text(" ".join(f"{v:.17g}" for v in qs[0]) + "\n")
            best_us, lines = math.inf, None
            for _ in range(args.rounds):
                r = subprocess.run([str(peer), str(model_bin), frame, str(tfile), str(sfile), str(POS_TOL),
                                    str(ROT_TOL), str(MAX_ITERS), str(RESTARTS), str(MAX_STEP), str(DAMPING)],
                                   capture_output=True, text=True, check=True)
                lines = r.stdout.splitlines()
                best_us = min(best_us, float(lines[0].split()[0]))
            _, n_ok, n_it = lines[0].split()
            assert int(n_ok) == n, f"peer converged on {n_ok} of {n}"
            # Every peer answer onto its target, by an FK of our own here.
            for row, t in zip(lines[1:], targets):
                q = np.array([float(x) for x in row.split()[2:]])
                pin.framesForwardKinematics(model, data, q)
                M = data.oMf[fid]
                R = pin.Quaternion(t[6], t[3], t[4], t[5]).toRotationMatrix()
                assert np.linalg.norm(M.translation - np.array(t[:3])) < POS_TOL
                assert np.linalg.norm(pin.log3(M.rotation.T @ R)) < ROT_TOL
            peer_s = best_us * 1e-6
            print(f"{n:>8} {spin:>9} {t_check:>9.4f} {t_plan:>9.4f} {n / t_check:>9.0f} {n / t_plan:>9.0f} "
                  f"{peer_s:>9.4f} {n / peer_s:>10.0f} {int(n_it) / n:>8.2f} {peer_s / t_check:>6.2f}")
    print("ratio: peer time / zorvane check time (above 1: zorvane's per-sample cost is below the peer's per-solve)")


if __name__ == "__main__":
    main()
