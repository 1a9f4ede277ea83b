#include "zorvane_scene/toolpath/plan/planning.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/toolpath/plan/path_timing.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;
using zorvane_model::LinkIndex;

namespace {

// How far (m) the played tool point may stray from the programmed segment
// between two samples: the G-code reader's default chord tolerance, so a
// played program keeps as close to its polyline as the chords keep to the
// arcs they stand for.
constexpr double kPathTolerance = 1e-4;

// A slow span names a joint and limit only where the played trajectory
// takes that joint to at least this share of that limit within the span.
constexpr double kShownShare = 0.95;

// The largest |b_j − a_j| / limit_j and its joint (on equal values the
// higher index).
std::pair<double, std::size_t> worst_ratio(std::span<const double> a, std::span<const double> b,
                                           const std::vector<double>& limit) {
  double worst = 0;
  std::size_t joint = 0;
  for (std::size_t j = 0; j < limit.size(); ++j) {
    const double r = std::abs(b[j] - a[j]) / limit[j];
    if (r >= worst) {
      worst = r;
      joint = j;
    }
  }
  return {worst, joint};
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
  std::vector<ToolpathSample>& samples = out.samples;

  FollowOutcome followed = follow_with_mode(scene, robot, link, samples, options, true);
  if (!followed.issues.empty()) {
    const PointIssue& first = followed.issues.front();
    const std::size_t count = samples.size();
    return std::unexpected(ToolpathError(toolpath_error::FollowFailed{
        cat(issue_kind_name(first.kind), ": ", first.detail), first.sample, count,
        static_cast<double>(first.sample) * 100.0 / static_cast<double>(count), first.move}));
  }
  Configurations& q = followed.solutions;
  const SceneRobot& sr = scene.robots[robot.value()];
  const zorvane_model::RobotModel& model = *sr.model;
  unwind_path(model, q);
  const std::size_t dof = model.actuated.size();
  auto refused = [](const zorvane_traj::TrajError& e) {
    return std::unexpected(ToolpathError(toolpath_error::TimeParameterization{e.message()}));
  };
  if (limits.velocity.size() != dof || limits.acceleration.size() != dof) return refused(zorvane_traj::TrajError::bad_limits());
  for (std::size_t j = 0; j < dof; ++j) {
    if (!(limits.velocity[j] > 0 && limits.acceleration[j] > 0)) return refused(zorvane_traj::TrajError::bad_limits());
  }
  // The joints' straight line between samples is what a stop plays and what
  // the timing bends at speed: it keeps to within half the tolerance, so
  // the bends have the other half.
  split_straying_chords(scene, robot, link, options, 0.5 * kPathTolerance, samples, q);
  unwind_path(model, q);
  const std::size_t n = samples.size();
  for (std::size_t k = 0; k < n; ++k) {
    for (double x : q[k])
      if (!std::isfinite(x)) return refused(zorvane_traj::TrajError::non_finite_waypoint(k));
  }

  std::vector<double> floors(n > 0 ? n - 1 : 0, 0.0);
  for (std::size_t k = 1; k < n; ++k) {
    const ToolpathSample& s = samples[k];
    if (s.feed) {
      floors[k - 1] = s.step_length / *s.feed;
    } else if (options.rapid_speed) {
      floors[k - 1] = s.step_length / *options.rapid_speed;
    }
  }

  auto timing = time_followed_path(model, sr.base_pose, link, samples, q, floors, limits, kPathTolerance);
  if (!timing) return refused(timing.error());
  TimedPath& timed = *timing;
  out.trajectory = std::move(timed.trajectory);
  out.sample_times = std::move(timed.sample_times);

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
  // its floor; consecutive slow segments of one move form one span. Each
  // slow segment's lost time is put down to what bound it: the time its
  // slowest joint's velocity limit adds to the floor, to that joint; the
  // time given to keep the played tool within its feed, to the feed; the
  // time past the least it was given, to what held the slower end of its
  // stretch (a joint's velocity or acceleration, or a neighbour's feed). A
  // span names the cause that cost it the most time among those it shows:
  // a joint that reaches that limit (within 5 %) while the span plays.
  struct Cost {
    PaceBound bound;
    double seconds;
  };
  std::optional<SlowSpan> open;
  std::vector<Cost> costs;
  double open_length = 0;
  auto charge = [&](PaceBound bound, double seconds) {
    if (!(seconds > 0)) return;
    if (bound.limit == FeedLimit::Feed) bound.joint = 0;
    auto it = std::find_if(costs.begin(), costs.end(), [&](const Cost& c) { return c.bound == bound; });
    if (it == costs.end()) {
      costs.push_back({bound, seconds});
    } else {
      it->seconds += seconds;
    }
  };
  auto shown = [&](const PaceBound& bound, const SlowSpan& span) {
    if (bound.limit == FeedLimit::Feed) return true;
    const auto& limit = bound.limit == FeedLimit::Velocity ? limits.velocity : limits.acceleration;
    return played_peak(out.trajectory, bound.joint, bound.limit, span.start, span.end) >= kShownShare * limit[bound.joint];
  };
  auto close = [&] {
    if (!open) return;
    std::stable_sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.seconds > b.seconds; });
    const auto named = std::find_if(costs.begin(), costs.end(), [&](const Cost& c) { return shown(c.bound, *open); });
    if (named != costs.end()) {
      open->limit = named->bound.limit;
      if (named->bound.limit != FeedLimit::Feed) open->limiting_joint = zorvane_model::DofIndex(named->bound.joint);
    }
    out.slow_spans.push_back(*open);
    open.reset();
    costs.clear();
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
    if (open && open->move == s.move) {
      open->end = out.sample_times[k];
      open_length += s.step_length;
      open->achieved_feed = open_length / (open->end - open->start);
    } else {
      close();
      open = SlowSpan{out.sample_times[k - 1], out.sample_times[k], s.move, *s.feed, s.step_length / a, std::nullopt,
                      FeedLimit::Feed};
      open_length = s.step_length;
    }
    const auto [velocity_time, velocity_joint] = worst_ratio(q[k - 1], q[k], limits.velocity);
    const double velocity_share = std::max(velocity_time - c, 0.0);
    charge(PaceBound{FeedLimit::Velocity, velocity_joint}, velocity_share);
    charge(PaceBound{}, std::min(timed.raised[k - 1], timed.least[k - 1] - std::max(velocity_time, c)));
    charge(timed.held[k - 1], a - timed.least[k - 1]);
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
