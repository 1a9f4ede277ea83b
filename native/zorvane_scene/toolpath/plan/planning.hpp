#pragma once
// Planning and checking a toolpath for one robot: the samples followed in
// one continuous joint trajectory timed with the commanded feeds as floors,
// the tool point kept within 0.1 mm of the programmed segments between
// samples (and the measure of where the joints forced the tool to slow),
// or every sample attempted and every failure reported. Seconds, metres,
// m/s.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/toolpath/feed_report.hpp"
#include "zorvane_scene/toolpath/plan/follow.hpp"
#include "zorvane_scene/toolpath/plan/sampling.hpp"
#include "zorvane_traj/joint_trajectory.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_scene::toolpath {

struct PlannedToolpath {
  // Unwound; through the samples, or past those closer together than the
  // IK's noise within the tolerance, and within the joints' limits as it
  // plays.
  zorvane_traj::JointTrajectory trajectory;
  // The samples the trajectory follows: the path's, with a sample put
  // between two wherever the joints' straight line from one to the next
  // carried the tool off the segment between them.
  std::vector<ToolpathSample> samples;
  std::vector<double> sample_times;   // s, per sample
  std::vector<double> segment_ends;   // s, per move: when its last sample is reached
  std::vector<SlowSpan> slow_spans;
  double hold_ratio = 1.0;
  double commanded_cut_seconds = 0;
  double achieved_cut_seconds = 0;
  double cut_length = 0;    // m over feed samples
  double rapid_length = 0;  // m over rapid samples
  // The unwound configurations, one per sample (the trajectory's waypoints).
  std::vector<std::vector<double>> configurations;

  FeedReport feed_report() const;
};

struct ToolpathReport {
  std::vector<PointIssue> issues;  // in sample order
  std::size_t total_samples = 0;
  bool ok() const { return issues.empty(); }
};

// Sampling errors pass through; the first failing sample is FollowFailed;
// a timing failure TimeParameterization; a `rapid_speed` that is not finite
// and positive BadOption. The robot and link are valid indices.
zorvane_base::Result<PlannedToolpath, ToolpathError> plan_toolpath(const Scene& scene, const Toolpath& path,
                                                                   RobotIndex robot, zorvane_model::LinkIndex link,
                                                                   const zorvane_traj::Limits& limits,
                                                                   const ToolpathOptions& options);
// Only sampling errors; every failing sample is an issue.
zorvane_base::Result<ToolpathReport, ToolpathError> check_toolpath(const Scene& scene, const Toolpath& path,
                                                                   RobotIndex robot, zorvane_model::LinkIndex link,
                                                                   const ToolpathOptions& options);

// The scene's operations: the toolpath by name (the first of that name),
// the tool link given or the model's default TCP link, and for planning the
// model's velocity limits (1.0 where none or not positive) with twice that
// as acceleration.
zorvane_base::Result<PlannedToolpath, ToolpathError> plan_scene_toolpath(const Scene& scene, std::string_view name,
                                                                         RobotIndex robot,
                                                                         std::optional<zorvane_model::LinkIndex> link,
                                                                         const ToolpathOptions& options);
zorvane_base::Result<ToolpathReport, ToolpathError> check_scene_toolpath(const Scene& scene, std::string_view name,
                                                                         RobotIndex robot,
                                                                         std::optional<zorvane_model::LinkIndex> link,
                                                                         const ToolpathOptions& options);

}  // namespace zorvane_scene::toolpath
