#pragma once
// Lowers the planned segments of a motion into an export-neutral program:
// one joint move per joint-path waypoint, one linear move per Cartesian
// segment, speeds and accelerations from the joint limits and the options.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_export/export_error.hpp"
#include "zorvane_export/program.hpp"

namespace zorvane_export {

// One planned segment: its waypoints (joint vectors, both ends included).
struct PathSegment {
  std::optional<double> speed;             // tool speed asked for a linear segment, m/s
  std::vector<std::vector<double>> waypoints;
  bool linear = false;                     // a straight-line move of the tool
};

struct ExportOptions {
  double speed_scale = 1.0;   // factor on every speed and acceleration
  double blend_radius = 0.0;  // m, rounding of intermediate waypoints
  double tcp_speed = 0.25;    // m/s, linear-move speed when a segment asks none
  double tcp_accel = 1.2;     // m/s^2, linear-move acceleration
  bool move_to_start = true;  // begin with a joint move to the first waypoint
};

// `velocity_limits` and `acceleration_limits` hold one entry per joint in
// joint-vector order (rad/s, rad/s^2).
zorvane_base::Result<Program, ExportError> build_program(std::string_view name,
                                                         std::span<const std::string> joint_names,
                                                         std::span<const PathSegment> segments,
                                                         std::span<const double> velocity_limits,
                                                         std::span<const double> acceleration_limits,
                                                         const ExportOptions& options);

}  // namespace zorvane_export
