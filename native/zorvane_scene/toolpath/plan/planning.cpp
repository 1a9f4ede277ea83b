#include "zorvane_scene/toolpath/plan/planning.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;
using zorvane_model::LinkIndex;

namespace {

// The joint closest to its velocity limit over one segment, and its ratio:
// on equal ratios the higher index wins.
std::pair<std::size_t, double> limiting(const std::vector<double>& a, const std::vector<double>& b, double dt,
                                        const std::vector<double>& vmax) {
  std::size_t best = 0;
  double ratio = -1;
  const std::size_t n = std::min({a.size(), b.size(), vmax.size()});
  for (std::size_t j = 0; j < n; ++j) {
    const double r = std::abs(b[j] - a[j]) / dt / vmax[j];
    if (j == 0 || r >= ratio) {
      best = j;
      ratio = r;
    }
  }
  if (n < 2) best = 0;
  return {best, ratio};
}

double joint_ratio(const std::vector<double>& a, const std::vector<double>& b, double dt,
                   const std::vector<double>& vmax, std::size_t j) {
  if (j >= a.size() || j >= b.size() || j >= vmax.size()) return 0;
  return std::abs(b[j] - a[j]) / dt / vmax[j];
}

// The fastest the played trajectory carries the tool point (the link's
// origin) between t0 and t1, from its positions at eight even sub-steps: the
// speed varies smoothly within a segment, so the sub-step chords miss the
// peak by far less than the slack it is held to.
double played_tool_speed(const zorvane_model::RobotModel& model, LinkIndex link,
                         const zorvane_traj::JointTrajectory& trajectory, double t0, double t1,
                         std::vector<double>& q) {
  constexpr int kSubSteps = 8;
  const double h = (t1 - t0) / kSubSteps;
  double peak = 0;
  Eigen::Vector3d last = Eigen::Vector3d::Zero();
  for (int i = 0; i <= kSubSteps; ++i) {
    trajectory.sample_into(i == kSubSteps ? t1 : t0 + i * h, q);
    const auto X = zorvane_kin::link_pose(model, q, zorvane_base::Pose{}, link);
    if (!X) return 0;
    if (i > 0) peak = std::max(peak, (X->translation - last).norm() / h);
    last = X->translation;
  }
  return peak;
}

// Samples closer than this (joint space, rad) to the last timed one are
// timed together with it. Following settles each configuration only to
// the IK's tolerances, so neighbours a few micro-radians apart differ by
// as much noise as motion; timed one by one, that noise reads as
// accelerations of noise / dt^2 and the finer the path is sampled the
// slower it is played. Timed a milliradian apart it does not.
constexpr double kTimingResolution = 1e-3;

// The samples timed as knots: the first and last, the first sample at
// least the resolution away from the previous timed one, and both ends of
// any single step that long (so a long step is never folded into a piece).
std::vector<std::size_t> timed_samples(const std::vector<std::vector<double>>& q) {
  std::vector<std::size_t> keys{0};
  for (std::size_t k = 1; k < q.size(); ++k) {
    if (k + 1 == q.size() || joint_distance(q[k], q[keys.back()]) >= kTimingResolution) {
      if (k - 1 != keys.back() && joint_distance(q[k], q[k - 1]) >= kTimingResolution) keys.push_back(k - 1);
      keys.push_back(k);
    }
  }
  return keys;
}

// The least time a sample step takes: its floor, and its joints' speeds.
double step_weight(const std::vector<double>& a, const std::vector<double>& b, double floor,
                   const std::vector<double>& vmax) {
  double t = floor;
  const std::size_t n = std::min({a.size(), b.size(), vmax.size()});
  for (std::size_t j = 0; j < n; ++j) t = std::max(t, std::abs(b[j] - a[j]) / vmax[j]);
  return t;
}

// Central differences at interior knots, clamped to the velocity limits;
// at rest at both ends (the rule the timing itself uses).
void knot_velocities(zorvane_traj::JointTrajectory& t, const std::vector<double>& vmax) {
  const std::size_t n = t.positions.size();
  const std::size_t dof = n > 0 ? t.positions.front().size() : 0;
  t.velocities.assign(n, zorvane_traj::JointVector(dof, 0.0));
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double span = t.times[k + 1] - t.times[k - 1];
    if (!(span > 0)) continue;
    for (std::size_t j = 0; j < dof && j < vmax.size(); ++j) {
      const double v = (t.positions[k + 1][j] - t.positions[k - 1][j]) / span;
      t.velocities[k][j] = std::clamp(v, -vmax[j], vmax[j]);
    }
  }
}

}  // namespace

FeedReport PlannedToolpath::feed_report() const {
  return FeedReport{slow_spans, hold_ratio, commanded_cut_seconds, achieved_cut_seconds};
}

zorvane_base::Result<PlannedToolpath, ToolpathError> plan_toolpath(const Scene& scene, const Toolpath& path,
                                                                   RobotIndex robot, LinkIndex link,
                                                                   const zorvane_traj::Limits& limits,
                                                                   const ToolpathOptions& options) {
  if (options.rapid_speed && !(*options.rapid_speed > 0 && std::isfinite(*options.rapid_speed)))
    return std::unexpected(ToolpathError(toolpath_error::BadOption{cat("rapid_speed must be positive, got ", *options.rapid_speed)}));
  auto sampled = resolve_and_sample(scene, path, options);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  PlannedToolpath out;
  out.samples = std::move(*sampled);
  const auto& samples = out.samples;
  const std::size_t n = samples.size();

  FollowOutcome followed = follow_with_mode(scene, robot, link, samples, options, true);
  if (!followed.issues.empty()) {
    const PointIssue& first = followed.issues.front();
    return std::unexpected(ToolpathError(toolpath_error::FollowFailed{
        cat(issue_kind_name(first.kind), ": ", first.detail), first.sample, n,
        static_cast<double>(first.sample) * 100.0 / static_cast<double>(n), first.move}));
  }
  auto& q = followed.solutions;
  unwind_path(*scene.robots[robot.value()].model, q);

  std::vector<double> floors(n > 0 ? n - 1 : 0, 0.0);
  for (std::size_t k = 1; k < n; ++k) {
    const ToolpathSample& s = samples[k];
    if (s.feed) {
      floors[k - 1] = s.step_length / *s.feed;
    } else if (options.rapid_speed) {
      floors[k - 1] = s.step_length / *options.rapid_speed;
    }
  }
  // The floors bound each segment's average; the timing holds the joint
  // speed its floor allows during playback too, but the tool's speed is the
  // joints' seen through the arm, so a segment whose played tool speed still
  // passes its feed gets its floor raised by that excess and the path is
  // timed again (a few rounds: each raise disturbs only its neighbours).
  constexpr int kFeedRounds = 8;
  constexpr double kFeedSlack = 5e-3;
  const auto& model = *scene.robots[robot.value()].model;
  const std::vector<double>& vmax = limits.velocity;
  std::vector<double> timing_floors = floors;
  std::vector<double> q_played(model.actuated.size());
  // The timed samples, and for each sample its knot in the trajectory.
  const std::vector<std::size_t> keys = timed_samples(q);
  std::vector<zorvane_traj::JointVector> key_waypoints;
  key_waypoints.reserve(keys.size());
  for (std::size_t k : keys) key_waypoints.push_back(q[k]);
  std::vector<double> key_floors(keys.size() - 1);
  std::vector<double> weights(n > 0 ? n - 1 : 0);
  std::vector<std::size_t> sample_knot(n, 0);
  for (int round = 0;; ++round) {
    // A folded piece's floor is the least time of its sample steps, and it
    // passes them in that proportion: each step keeps its own floor and its
    // joints' speed limits.
    for (std::size_t i = 0; i + 1 < n; ++i) weights[i] = step_weight(q[i], q[i + 1], timing_floors[i], vmax);
    for (std::size_t m = 0; m + 1 < keys.size(); ++m) {
      if (keys[m + 1] - keys[m] == 1) {
        key_floors[m] = timing_floors[keys[m]];
      } else {
        double sum = 0;
        for (std::size_t i = keys[m]; i < keys[m + 1]; ++i) sum += weights[i];
        key_floors[m] = sum;
      }
    }
    auto timed = zorvane_traj::parameterize_impl(key_waypoints, limits, std::span<const double>(key_floors),
                                                 zorvane_traj::kDefaultSweeps, zorvane_traj::kDefaultStep,
                                                 zorvane_traj::Stretch::Matched);
    if (!timed) return std::unexpected(ToolpathError(toolpath_error::TimeParameterization{timed.error().message()}));
    const zorvane_traj::JointTrajectory& key_traj = timed->trajectory;
    const std::vector<std::size_t>& ends = timed->segment_ends;
    zorvane_traj::JointTrajectory& traj = out.trajectory;
    traj.times.clear();
    traj.positions.clear();
    for (std::size_t e = 0; e <= ends.front(); ++e) {
      traj.times.push_back(key_traj.times[e]);
      traj.positions.push_back(key_traj.positions[e]);
    }
    sample_knot[0] = traj.times.size() - 1;
    for (std::size_t m = 0; m + 1 < keys.size(); ++m) {
      const std::size_t a = keys[m];
      const std::size_t b = keys[m + 1];
      if (b - a == 1) {
        for (std::size_t e = ends[m] + 1; e <= ends[m + 1]; ++e) {
          traj.times.push_back(key_traj.times[e]);
          traj.positions.push_back(key_traj.positions[e]);
        }
      } else {
        const double t0 = key_traj.times[ends[m]];
        const double t1 = key_traj.times[ends[m + 1]];
        // Steps that cost nothing (no floor, no motion) share the piece evenly.
        const bool even = !(key_floors[m] > 0);
        double done = 0;
        for (std::size_t k = a + 1; k < b; ++k) {
          done += even ? 1.0 : weights[k - 1];
          const double share = done / (even ? static_cast<double>(b - a) : key_floors[m]);
          traj.times.push_back(t0 + (t1 - t0) * share);
          traj.positions.push_back(q[k]);
          sample_knot[k] = traj.times.size() - 1;
        }
        traj.times.push_back(t1);
        traj.positions.push_back(q[b]);
      }
      sample_knot[b] = traj.times.size() - 1;
    }
    knot_velocities(traj, vmax);
    out.sample_times.clear();
    out.sample_times.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.sample_times.push_back(traj.times[sample_knot[k]]);
    if (round == kFeedRounds) break;
    bool raised = false;
    for (std::size_t k = 1; k < n; ++k) {
      if (!samples[k].feed || !(floors[k - 1] > 0)) continue;
      const double t0 = out.sample_times[k - 1];
      const double t1 = out.sample_times[k];
      if (!(t1 > t0)) continue;
      const double peak = played_tool_speed(model, link, out.trajectory, t0, t1, q_played);
      if (peak > *samples[k].feed * (1 + kFeedSlack)) {
        timing_floors[k - 1] = (t1 - t0) * peak / *samples[k].feed;
        raised = true;
      }
    }
    if (!raised) break;
  }

  out.segment_ends.assign(path.moves.size(), 0.0);
  {
    double last = 0.0;
    std::size_t k = 0;
    for (std::size_t m = 0; m < path.moves.size(); ++m) {
      while (k < n && samples[k].move == m) last = out.sample_times[k++];
      out.segment_ends[m] = last;
    }
  }
  for (const ToolpathSample& s : samples) (s.feed ? out.cut_length : out.rapid_length) += s.step_length;

  // Feed adherence: a feed segment is slow when it took more than 2% over
  // its floor; consecutive slow segments of one move form one span.
  std::optional<SlowSpan> open;
  double open_length = 0;
  auto close = [&] {
    if (open) out.slow_spans.push_back(*open);
    open.reset();
  };
  for (std::size_t k = 1; k < n; ++k) {
    const ToolpathSample& s = samples[k];
    const double c = floors[k - 1];
    const double a = out.sample_times[k] - out.sample_times[k - 1];
    if (!s.feed) {
      close();
      continue;
    }
    if (c <= 0) continue;
    out.commanded_cut_seconds += c;
    out.achieved_cut_seconds += a;
    if (!(a > 1.02 * c)) {
      close();
      continue;
    }
    const auto [joint, ratio] = limiting(q[k - 1], q[k], a, vmax);
    if (open && open->move == s.move) {
      open->end = out.sample_times[k];
      open_length += s.step_length;
      open->achieved_feed = open_length / (open->end - open->start);
      const std::size_t current = open->limiting_joint.value();
      if (ratio > joint_ratio(q[k - 1], q[k], a, vmax, current)) open->limiting_joint = zorvane_model::DofIndex(joint);
    } else {
      close();
      open = SlowSpan{out.sample_times[k - 1], out.sample_times[k], s.move, *s.feed, s.step_length / a,
                      zorvane_model::DofIndex(joint)};
      open_length = s.step_length;
    }
  }
  close();
  out.hold_ratio = out.achieved_cut_seconds > 0 ? out.commanded_cut_seconds / out.achieved_cut_seconds : 1.0;
  out.configurations = std::move(q);
  return out;
}

zorvane_base::Result<ToolpathReport, ToolpathError> check_toolpath(const Scene& scene, const Toolpath& path,
                                                                   RobotIndex robot, LinkIndex link,
                                                                   const ToolpathOptions& options) {
  auto sampled = resolve_and_sample(scene, path, options);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  FollowOutcome followed = follow_with_mode(scene, robot, link, *sampled, options, false);
  return ToolpathReport{std::move(followed.issues), sampled->size()};
}

zorvane_base::Result<PlannedToolpath, ToolpathError> plan_scene_toolpath(const Scene& scene, std::string_view name,
                                                                         RobotIndex robot, std::optional<LinkIndex> link,
                                                                         const ToolpathOptions& options) {
  const Toolpath* path = scene.toolpath(name);
  if (!path) return std::unexpected(ToolpathError::unknown_toolpath(std::string(name)));
  const auto& model = *scene.robots[robot.value()].model;
  return plan_toolpath(scene, *path, robot, link.value_or(model.default_tcp_link()), motion::traj_limits(model),
                       options);
}

zorvane_base::Result<ToolpathReport, ToolpathError> check_scene_toolpath(const Scene& scene, std::string_view name,
                                                                         RobotIndex robot, std::optional<LinkIndex> link,
                                                                         const ToolpathOptions& options) {
  const Toolpath* path = scene.toolpath(name);
  if (!path) return std::unexpected(ToolpathError::unknown_toolpath(std::string(name)));
  const auto& model = *scene.robots[robot.value()].model;
  return check_toolpath(scene, *path, robot, link.value_or(model.default_tcp_link()), options);
}

}  // namespace zorvane_scene::toolpath
