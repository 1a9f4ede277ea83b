/*
 * Turns planned path segments into a Program, after checking the input in a fixed order. First
 * every waypoint's length is checked against the joint count, then the speed scale, the tool
 * speed, the tool acceleration and each joint limit. So a waypoint mismatch is reported even when
 * the limits are also bad. All joint moves share one speed and one acceleration taken from the
 * smallest limits and scaled. Linear moves use the segment's own speed or the tool speed. An
 * optional start move comes first, then the moves of each segment in order, and a result with no
 * commands is refused.
 */
#include "zorvane_export/build_program.hpp"

#include <algorithm>
#include <limits>

namespace zorvane_export {

using zorvane_base::unexpected;

namespace {

// The smallest entry; infinite for an empty list (no joint to slow down).
double smallest(std::span<const double> values) {
  // Starting from infinity lets the first entry always win, so {2.0, 1.5, 3.0} gives 1.5.
  double m = std::numeric_limits<double>::infinity();
  for (double v : values) m = std::min(m, v);
  return m;
}

}  // namespace

zorvane_base::Result<Program, ExportError> build_program(std::string_view name,
                                                         std::span<const std::string> joint_names,
                                                         std::span<const PathSegment> segments,
                                                         std::span<const double> velocity_limits,
                                                         std::span<const double> acceleration_limits,
                                                         const ExportOptions& options) {
  const std::size_t n_joints = joint_names.size();
  // The error carries the segment index s, not the waypoint's position inside that segment.
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (const auto& w : segments[s].waypoints) {
      if (w.size() != n_joints) return unexpected(ExportError::waypoint_dof(s, n_joints, w.size()));
    }
  }

  // Written as x > 0 so that NaN counts as not positive.
  auto positive = [](double x) { return x > 0.0; };
  // A limit span one entry short or one entry long is reported as non-positive, not as a size
  // error, and blend_radius is not checked here.
  if (!positive(options.speed_scale) || !positive(options.tcp_speed) || !positive(options.tcp_accel) ||
      velocity_limits.size() != n_joints || acceleration_limits.size() != n_joints ||
      !std::all_of(velocity_limits.begin(), velocity_limits.end(), positive) ||
      !std::all_of(acceleration_limits.begin(), acceleration_limits.end(), positive)) {
    return unexpected(ExportError::non_positive());
  }

  // Joint moves run at the pace of the slowest joint, scaled.
  const double joint_speed = options.speed_scale * smallest(velocity_limits);
  // Each minimum is taken on its own, so the speed and the acceleration may come from different
  // joints. With {2, 1.5, 3} and {4, 5, 3.5} at scale 0.5, the moves get 0.75 and 1.75.
  const double joint_accel = options.speed_scale * smallest(acceleration_limits);

  std::vector<Command> commands;
  if (options.move_to_start) {
    const auto first = std::find_if(segments.begin(), segments.end(),
                                    [](const PathSegment& s) { return !s.waypoints.empty(); });
    if (first != segments.end()) {
      // The start move never blends, and it goes to the first waypoint even when that segment has
      // a single waypoint and adds no move of its own below.
      commands.push_back(Command::MoveJoint{joint_speed, joint_accel, 0.0, first->waypoints.front()});
    }
  }

  for (std::size_t s = 0; s < segments.size(); ++s) {
    const PathSegment& seg = segments[s];
    // A segment with zero or one waypoint holds no motion; at most its first waypoint is used by
    // the start move.
    if (seg.waypoints.size() < 2) continue;
    if (seg.linear) {
      // The controller draws the line itself: only the goal is written.
      const bool next_linear = s + 1 < segments.size() && segments[s + 1].linear;
      // Only a linear segment directly followed by another linear segment blends, so the tool
      // stops before a joint segment and at the end. The segment speed replaces tcp_speed but is
      // still scaled, so 0.1 at scale 0.5 gives 0.05.
      commands.push_back(Command::MoveLinear{options.speed_scale * seg.speed.value_or(options.tcp_speed),
                                             options.speed_scale * options.tcp_accel,
                                             next_linear ? options.blend_radius : 0.0, seg.waypoints.back()});
    } else {
      // Blend through the intermediate waypoints, stop exactly at the goal.
      for (std::size_t w = 1; w < seg.waypoints.size(); ++w) {
        // Waypoint 0 is skipped as the end of the previous motion, and only the segment's last
        // waypoint gets blend 0.
        const bool last = w + 1 == seg.waypoints.size();
        commands.push_back(
            Command::MoveJoint{joint_speed, joint_accel, last ? 0.0 : options.blend_radius, seg.waypoints[w]});
      }
    }
  }

  // This happens when no segment has two or more waypoints and no start move was written.
  if (commands.empty()) return unexpected(ExportError::no_moves());
  return Program{std::string(name), std::vector<std::string>(joint_names.begin(), joint_names.end()),
                 std::move(commands)};
}

}  // namespace zorvane_export
