#pragma once
// The Python `Trajectory` class: one robot's timed joint trajectory (what a
// plan returns, or a baked robot track), with the joint names, the times at
// which its segments end, the sparse planned path a robot script replays,
// and the joint limits that script is paced by. Immutable; every getter
// builds new Python objects.

#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/records/toolpath/feed_report.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace _core {

struct Trajectory {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<std::string> joint_names;
  std::vector<double> segment_ends;                             // s; empty for a single plan
  std::vector<zorvane_scene::motion::PlannedSegment> segments;  // empty for a baked track
  std::vector<double> velocity_limits;                          // one per joint, unit/s
  std::vector<double> acceleration_limits;                      // one per joint, unit/s^2
  std::optional<zorvane_scene::toolpath::FeedReport> feed_report;  // a toolpath plan's only
};

// A trajectory of the robot's actuated joints, paced by its timing limits
// (motion::traj_limits: the declared velocity limit, 1.0 where none is
// positive; twice that for the acceleration).
Trajectory trajectory_for(const zorvane_model::RobotModel& model, zorvane_traj::JointTrajectory trajectory,
                          std::vector<double> segment_ends,
                          std::vector<zorvane_scene::motion::PlannedSegment> segments);

// "Trajectory(duration=2.500s, waypoints=118, dof=6)".
std::string trajectory_repr(const Trajectory& t);
// The CSV text: "t" and the joint names, then one row per sample with
// every number in fixed notation with six decimals. Without `dt` the
// stored knots; with it the resampled instants (the caller checked dt).
std::string trajectory_csv(const Trajectory& t, std::optional<double> dt);
// The JSON text: joint_names, positions, times, velocities, indented by two
// spaces, no line feed at the end.
std::string trajectory_json(const Trajectory& t);

// A new Python `Trajectory` holding `t`.
nanobind::object trajectory_object(Trajectory t);

void register_trajectory(nanobind::module_& m);

}  // namespace _core
