#!/usr/bin/env python3
"""Inverse kinematics of zorvane beside pinocchio, on the same targets.

For each arm — the xArm 6 and the KUKA iiwa of pybullet's data, the UR5 and
the Panda of example-robot-data, and a 14-DOF robot of two iiwas on one body
(zorvane builds it with dual_arm; pinocchio reads the same layout from a
URDF written here) — bench/ik_bench draws seeded reachable targets (forward
kinematics of random configurations), solves them from the neutral
configuration and writes every target and answer. This script then:

  * checks every zorvane answer with pinocchio's forward kinematics (an
    independent oracle of the pose reached);
  * runs pinocchio's closed-loop IK (the log6 error, the Jlog6-corrected
    frame Jacobian and a damped pseudo-inverse, as in pinocchio's own
    example) on the same targets from the same seed, with the same
    tolerances, iteration budget per attempt, step cap, joint-limit clamp
    and number of random restarts. The peer is compiled against the
    installed pinocchio (C++); when that fails the same loop runs through
    pinocchio's Python bindings, whose times then include the interpreter.

zorvane runs three times: with the values of the Python `ik` call
(damping 0.05, centering 0.1, which keeps a redundant arm iterating through
its whole budget to drift toward mid-range), with centering off (a plain
solve), and with centering off and damping 1e-3 (nearer the peer's).

Usage: python3 bench/ik_compare.py [--build-dir DIR] [--n 1000]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from _pin_peer import CMEEL_PREFIX, build_peer, dual_arm_urdf, require_bench


POS_TOL, ROT_TOL = 1e-5, 1e-4
MAX_ITERS, RESTARTS, MAX_STEP = 100, 4, 0.5
PEER_DAMPING = 1e-6
# zorvane's runs: the Python `ik` call's values; the same without centering;
# and with a smaller damping (a caller's option), closer to the peer's.
MODES = [
    ("defaults", ["--centering", "0.1"]),
    ("no centering", ["--centering", "0"]),
    ("damping 1e-3, no cent.", ["--centering", "0", "--damping", "0.001"]),
]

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
// argv: model.bin frame targets.txt seed.txt pos_tol rot_tol max_iters restarts max_step damping
// Prints per target: converged iterations(total) microseconds then q.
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
  double v[7];
  pinocchio::Data::Matrix6x J(6, model.nv);
  pinocchio::Data::Matrix6 Jlog;
  Eigen::VectorXd q(model.nq), dq(model.nv), err(6);
  const Eigen::VectorXd lo = model.lowerPositionLimit, hi = model.upperPositionLimit;
  while (tf >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6]) {
    const pinocchio::SE3 oMdes(Eigen::Quaterniond(v[6], v[3], v[4], v[5]).toRotationMatrix(),
                               Eigen::Vector3d(v[0], v[1], v[2]));
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    int total = 0;
    Eigen::VectorXd best = seed;
    for (int attempt = 0; attempt <= restarts && !ok; ++attempt) {
      if (attempt == 0) q = seed;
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
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("%d %d %.3f", int(ok), total, std::chrono::duration<double, std::micro>(t1 - t0).count());
    for (int i = 0; i < model.nq; ++i) std::printf(" %.17g", best[i]);
    std::printf("\n");
  }
}
"""
def read_ours(path: pathlib.Path):
    lines = path.read_text().splitlines()
    names = lines[0].split()[1:]
    rows = np.array([[float(x) for x in l.split()] for l in lines[1:] if l.strip()])
    return names, {
        "pose": rows[:, 0:7], "conv": rows[:, 7].astype(bool), "iters": rows[:, 8], "time": rows[:, 9],
        "q": rows[:, 12:],
    }


class PinArm:
    def __init__(self, pin, urdf: pathlib.Path, frame: str, our_names: list[str]):
        self.pin = pin
        self.model = pin.buildModelFromUrdf(str(urdf))
        self.data = self.model.createData()
        self.fid = self.model.getFrameId(frame)
        self.our_names = our_names
        self.slots = []  # (pin idx_q, nq) per zorvane DOF
        for n in our_names:
            jid = self.model.getJointId(n)
            self.slots.append((self.model.joints[jid].idx_q, self.model.joints[jid].nq))

    def to_pin(self, q_ours: np.ndarray) -> np.ndarray:
        q = self.pin.neutral(self.model)
        for v, (i, nq) in zip(q_ours, self.slots):
            if nq == 1:
                q[i] = v
            else:  # continuous joint: cos, sin
                q[i], q[i + 1] = np.cos(v), np.sin(v)
        return q

    def pose(self, q: np.ndarray):
        self.pin.framesForwardKinematics(self.model, self.data, q)
        return self.data.oMf[self.fid]

    def errors(self, q: np.ndarray, pose7: np.ndarray) -> tuple[float, float]:
        M = self.pose(q)
        x, y, z, qx, qy, qz, qw = pose7
        R = self.pin.Quaternion(qw, qx, qy, qz).toRotationMatrix()
        pe = float(np.linalg.norm(M.translation - np.array([x, y, z])))
        re = float(np.linalg.norm(self.pin.log3(M.rotation.T @ R)))
        return pe, re


def peer_python(arm: PinArm, targets: np.ndarray, seed: np.ndarray):
    """The peer's loop through pinocchio's Python bindings."""
    pin, model, data, fid = arm.pin, arm.model, arm.data, arm.fid
    lo, hi = model.lowerPositionLimit, model.upperPositionLimit
    out = []
    for t in targets:
        oMdes = pin.SE3(pin.Quaternion(t[6], t[3], t[4], t[5]).toRotationMatrix(), t[:3].copy())
        rng = np.random.default_rng(1)
        t0 = time.perf_counter()
        ok, total, best = False, 0, seed.copy()
        for attempt in range(RESTARTS + 1):
            q = seed.copy() if attempt == 0 else lo + rng.random(model.nq) * (hi - lo)
            for it in range(MAX_ITERS + 1):
                total += 1
                pin.forwardKinematics(model, data, q)
                pin.updateFramePlacement(model, data, fid)
                iMd = data.oMf[fid].actInv(oMdes)
                err = pin.log6(iMd).vector
                pe = np.linalg.norm(data.oMf[fid].translation - oMdes.translation)
                if pe < POS_TOL and np.linalg.norm(err[3:]) < ROT_TOL:
                    ok, best = True, q
                    break
                if it == MAX_ITERS:
                    break
                J = pin.computeFrameJacobian(model, data, q, fid, pin.LOCAL)
                J = -pin.Jlog6(iMd.inverse()) @ J
                dq = -J.T @ np.linalg.solve(J @ J.T + PEER_DAMPING * np.eye(6), err)
                n = np.linalg.norm(dq)
                if n > MAX_STEP:
                    dq *= MAX_STEP / n
                q = np.clip(pin.integrate(model, q, dq), lo, hi)
            if ok:
                break
        out.append((ok, total, (time.perf_counter() - t0) * 1e6, best))
    return out


def pct(v, p):
    return float(np.percentile(np.asarray(v, dtype=float), p)) if len(v) else float("nan")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", help="CMake build directory holding bench/ik_bench")
    ap.add_argument("--n", type=int, default=1000, help="targets per arm")
    opts = ap.parse_args()
    import pinocchio as pin
    import pybullet_data

    exe = require_bench("ik_bench", opts.build_dir)
    pb = pathlib.Path(pybullet_data.getDataPath())
    erd = CMEEL_PREFIX / "share" / "example-robot-data" / "robots"
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zorvane-ik-bench-"))
    dual_urdf = tmp / "dual_iiwa.urdf"
    dual_arm_urdf(pb / "kuka_iiwa/model.urdf", dual_urdf)
    # label, urdf for zorvane, urdf for pinocchio, link, extra ik_bench arguments
    arms = [
        ("xarm6", pb / "xarm/xarm6_robot.urdf", None, "link6", []),
        ("ur5", erd / "ur_description/urdf/ur5_robot.urdf", None, "tool0", []),
        ("iiwa7", pb / "kuka_iiwa/model.urdf", None, "lbr_iiwa_link_7", []),
        ("panda7", erd / "panda_description/urdf/panda.urdf", None, "panda_hand", []),
        ("dual_iiwa14", pb / "kuka_iiwa/model.urdf", dual_urdf, "lbr_iiwa_link_7", ["--dual"]),
    ]
    prefix = CMEEL_PREFIX
    peer = build_peer(prefix, PEER_SOURCE, "pin_ik")

    rows = []
    for label, urdf, pin_urdf, link, extra in arms:
        runs = {}
        for mode, args in MODES:
            out = tmp / f"{label}-{len(runs)}.txt"
            r = subprocess.run([str(exe), str(urdf), link, "--n", str(opts.n), *args,
                                "--out", str(out), "--label", label, *extra], capture_output=True, text=True)
            if r.returncode != 0:
                print(r.stderr, file=sys.stderr)
                return 1
            runs[mode] = read_ours(out)
        names, ours = runs["defaults"]
        frame = ("left_" + link) if extra else link
        arm = PinArm(pin, pin_urdf or urdf, frame, names)
        seed = arm.to_pin(neutral_of(arm, names))

        # zorvane's answers through pinocchio's forward kinematics.
        checks = {}
        for mode, (_, res) in runs.items():
            worst_p = worst_r = 0.0
            for pose7, q, c in zip(res["pose"], res["q"], res["conv"]):
                if c:
                    pe, re = arm.errors(arm.to_pin(q), pose7)
                    worst_p, worst_r = max(worst_p, pe), max(worst_r, re)
            checks[mode] = (worst_p, worst_r)

        # The peer on the same targets.
        targets = ours["pose"]
        if peer:
            model_bin, tfile, sfile = tmp / f"{label}.bin", tmp / f"{label}-targets.txt", tmp / f"{label}-seed.txt"
            arm.model.saveToBinary(str(model_bin))
            tfile.write_text("\n".join(" ".join(f"{v:.17g}" for v in t) for t in targets) + "\n")
            sfile.write_text(" ".join(f"{v:.17g}" for v in seed) + "\n")
            r = subprocess.run([str(peer), str(model_bin), frame, str(tfile), str(sfile), str(POS_TOL), str(ROT_TOL),
                                str(MAX_ITERS), str(RESTARTS), str(MAX_STEP), str(PEER_DAMPING)],
                               capture_output=True, text=True, check=True)
            peer_res = []
            for line in r.stdout.splitlines():
                f = line.split()
                peer_res.append((f[0] == "1", int(f[1]), float(f[2]), np.array([float(x) for x in f[3:]])))
            peer_kind = "C++"
        else:
            peer_res = peer_python(arm, targets, seed)
            peer_kind = "py"
        pw_p = pw_r = 0.0
        for (ok, _, _, q), pose7 in zip(peer_res, targets):
            if ok:
                pe, re = arm.errors(q, pose7)
                pw_p, pw_r = max(pw_p, pe), max(pw_r, re)
        rows.append((label, len(arm.slots) if not extra else 7, runs, checks, peer_res, peer_kind, (pw_p, pw_r)))

    n = opts.n
    print(f"IK on {n} seeded reachable targets per arm, from the neutral configuration; tolerances "
          f"{POS_TOL:g} m / {ROT_TOL:g} rad; {MAX_ITERS} iterations per attempt, {RESTARTS} restarts.")
    print("iters: zorvane = iteration of the answer within its attempt; pinocchio = all iterations of the solve.")
    print("worst err: the largest position / rotation error of a converged answer, measured by pinocchio FK.")
    hdr = (f"{'arm':<12}{'dof':>4}  {'solver':<30}{'success':>9}  {'iters med':>9} {'p95':>5}  "
           f"{'time med':>10} {'p95':>10}  {'worst err (m, rad)':>20}")
    print(hdr)
    print("-" * len(hdr))
    for label, dof, runs, checks, peer_res, peer_kind, pw in rows:
        for mode, _ in MODES:
            res = runs[mode][1]
            wp, wr = checks[mode]
            print(f"{label:<12}{dof:>4}  {'zorvane ' + mode:<30}{100 * res['conv'].mean():8.2f}%  "
                  f"{pct(res['iters'], 50):9.0f} {pct(res['iters'], 95):5.0f}  {pct(res['time'], 50):8.1f}us "
                  f"{pct(res['time'], 95):8.1f}us  {wp:9.1e} {wr:9.1e}")
        ok = np.array([p[0] for p in peer_res])
        it = [p[1] for p in peer_res]
        tm = [p[2] for p in peer_res]
        print(f"{label:<12}{dof:>4}  {'pinocchio CLIK (' + peer_kind + ')':<30}{100 * ok.mean():8.2f}%  "
              f"{pct(it, 50):9.0f} {pct(it, 95):5.0f}  {pct(tm, 50):8.1f}us {pct(tm, 95):8.1f}us  "
              f"{pw[0]:9.1e} {pw[1]:9.1e}")
    return 0


def neutral_of(arm: PinArm, names: list[str]) -> np.ndarray:
    """zorvane's neutral configuration: 0 clamped into each joint's limits."""
    out = []
    for n in names:
        jid = arm.model.getJointId(n)
        i, nq = arm.model.joints[jid].idx_q, arm.model.joints[jid].nq
        if nq == 1:
            lo, hi = arm.model.lowerPositionLimit[i], arm.model.upperPositionLimit[i]
            out.append(min(hi, max(0.0, lo)) if np.isfinite(lo) and np.isfinite(hi) else 0.0)
        else:
            out.append(0.0)
    return np.array(out)


if __name__ == "__main__":
    sys.exit(main())
