// Inverse kinematics on a real arm: seeded reachable targets (forward
// kinematics of random configurations), solved from the neutral
// configuration, every answer checked by forward kinematics. Prints success
// rate, iterations and time per solve (median, 95th percentile); optionally
// writes every target and answer for bench/ik_compare.py, which runs a
// pinocchio solver on the same targets.
//
// Usage: ik_bench URDF LINK [--n N] [--centering C] [--max-iters N]
//                 [--restarts N] [--damping L] [--dual] [--out FILE] [--label TEXT]
//   --dual: two copies of the arm on one body (0.2 m either side), solving
//           the left arm's LINK through its group mask.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"

using zorvane_base::Pose;
using zorvane_model::RobotModel;
namespace ik = zorvane_kin::ik;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "ik_bench: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: ik_bench URDF LINK [--n N] [--centering C] [--dual] [--out FILE]");
  std::string urdf = argv[1], link_name = argv[2], out_path, label;
  int n = 1000;
  bool dual = false;
  ik::IkOptions options;  // the Python `ik` call's values
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--n") n = std::atoi(next().c_str());
    else if (a == "--centering") options.centering = std::atof(next().c_str());
    else if (a == "--max-iters") options.max_iters = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--damping") options.damping = std::atof(next().c_str());
    else if (a == "--restarts") options.restarts = static_cast<unsigned>(std::atoi(next().c_str()));
    else if (a == "--dual") dual = true;
    else if (a == "--out") out_path = next();
    else if (a == "--label") label = next();
    else return fail("unknown argument " + a);
  }

  auto loaded = RobotModel::from_urdf_file(urdf);
  if (!loaded) return fail(loaded.error().message());
  RobotModel model = std::move(*loaded);
  if (dual) {
    auto d = zorvane_model::dual_arm(nullptr, model, model, std::nullopt, Pose::from_xyz_rpy({0, 0.2, 0}, {0, 0, 0}),
                                     std::nullopt, Pose::from_xyz_rpy({0, -0.2, 0}, {0, 0, 0}));
    if (!d) return fail(d.error().message());
    model = std::move(*d);
    link_name = "left_" + link_name;
    const auto gs = model.groups();
    options.mask = std::vector<bool>(model.actuated.size(), false);
    for (zorvane_model::DofIndex k : gs[0].joints) (*options.mask)[k.value()] = true;
  }
  const auto link = model.link_index(link_name);
  if (!link) return fail("no link " + link_name);
  const std::size_t dof = model.actuated.size();
  std::size_t moving = dof;
  if (options.mask) moving = static_cast<std::size_t>(std::count(options.mask->begin(), options.mask->end(), true));

  // Targets: forward kinematics of seeded random configurations.
  zorvane_base::XorShift64Star rng(1);
  std::vector<Pose> targets;
  for (int i = 0; i < n; ++i) {
    const std::vector<double> q = zorvane_test::random_q(model, rng);
    targets.push_back((*zorvane_kin::forward_kinematics_with_base(model, q, Pose::identity()))[link->value()]);
  }
  const std::vector<double> seed = model.neutral_positions();

  ik::IkData data(model);
  (void)ik::solve_ik(model, *link, targets[0], seed, options, data);  // sizes the buffers

  std::vector<double> times_us, iters;
  std::vector<ik::IkResult> results;
  int ok = 0;
  double worst_pos = 0, worst_rot = 0;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ik::solve_ik(model, *link, targets[static_cast<std::size_t>(i)], seed, options, data);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) return fail(r.error().message());
    times_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    iters.push_back(r->iters);
    // Checked by forward kinematics, not by the solver's own figures.
    const Pose X = (*zorvane_kin::forward_kinematics_with_base(model, r->q, Pose::identity()))[link->value()];
    const Pose& T = targets[static_cast<std::size_t>(i)];
    if (r->converged) {
      ++ok;
      worst_pos = std::max(worst_pos, (X.translation - T.translation).norm());
      worst_rot = std::max(worst_rot, X.rotation.angularDistance(T.rotation));
    }
    results.push_back(std::move(*r));
  }

  if (label.empty()) label = model.name;
  std::printf(
      "%-14s dof %2zu  success %6.2f %%  iters med %5.1f p95 %5.1f  time us med %8.2f p95 %8.2f  "
      "worst converged err %.1e m %.1e rad\n",
      label.c_str(), moving, 100.0 * ok / n, percentile(iters, 0.5), percentile(iters, 0.95),
      percentile(times_us, 0.5), percentile(times_us, 0.95), worst_pos, worst_rot);

  if (!out_path.empty()) {
    // One line per target: pose (x y z qx qy qz qw), converged, iters,
    // time in µs, position and rotation error, then the answer's joint
    // positions in DOF order. A first line names the DOFs.
    std::ofstream out(out_path);
    const auto names = model.actuated_joint_names();
    out << "dof";
    for (auto nm : names) out << ' ' << nm;
    out << '\n';
    out.precision(17);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Pose& T = targets[i];
      const auto t = T.xyz();
      const auto q = T.quat_xyzw();
      out << t[0] << ' ' << t[1] << ' ' << t[2] << ' ' << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << ' '
          << int(results[i].converged) << ' ' << results[i].iters << ' ' << times_us[i] << ' ' << results[i].pos_error
          << ' ' << results[i].rot_error;
      for (double v : results[i].q) out << ' ' << v;
      out << '\n';
    }
  }
  return 0;
}
