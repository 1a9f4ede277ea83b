#include "zorvane_scene/toolpath/plan/planning.hpp"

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
  std::vector<zorvane_traj::JointVector> waypoints(q.begin(), q.end());
  // The floors bound each segment's average; the timing holds the joint
  // speed its floor allows during playback too, but the tool's speed is the
  // joints' seen through the arm, so a segment whose played tool speed still
  // passes its feed gets its floor raised by that excess and the path is
  // timed again (a few rounds: each raise disturbs only its neighbours).
  constexpr int kFeedRounds = 8;
  constexpr double kFeedSlack = 5e-3;
  const auto& model = *scene.robots[robot.value()].model;
  std::vector<double> timing_floors = floors;
  std::vector<double> q_played(model.actuated.size());
  for (int round = 0;; ++round) {
    auto timed = zorvane_traj::parameterize_impl(waypoints, limits, std::span<const double>(timing_floors),
                                                 zorvane_traj::kDefaultSweeps, zorvane_traj::kDefaultStep);
    if (!timed) return std::unexpected(ToolpathError(toolpath_error::TimeParameterization{timed.error().message()}));
    out.trajectory = std::move(timed->trajectory);
    out.sample_times.clear();
    out.sample_times.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.sample_times.push_back(out.trajectory.times[timed->segment_ends[k]]);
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
  const std::vector<double>& vmax = limits.velocity;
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
