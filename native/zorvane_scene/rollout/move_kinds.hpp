#pragma once
// The behaviour of each kind of robot move, one file per kind
// (trajectory_move.cpp, ramp_move.cpp, drive_move.cpp): the command it
// writes at a tick, when it frees its joints, how it is pinned, whether it
// changes a joint, and the waypoints it leaves ahead. Callers dispatch on
// ActiveMove::kind with a visitor whose every case is one of these
// overloads, so a new kind without them does not compile.
//
// Units: seconds, joint values in radians or metres; joint vectors in the
// model's DOF order.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zorvane_model/strong_index.hpp"

namespace zorvane_model {
class RobotModel;
}

namespace zorvane_scene::rollout {

struct TrajectoryMove;
struct RampMove;
struct DriveMove;
struct RobotRuntime;

// What a move reads when it writes its joints' command at one tick.
struct CommandTick {
  double t = 0;   // s, the clock
  double dt = 0;  // s, the tick
  std::span<const zorvane_model::DofIndex> joints;  // the joints the move holds
  std::span<const double> positions;                // the robot's joints as the world holds them
  std::span<const std::optional<double>> torques;   // raw torque commands, per DOF
  std::vector<double>* sample = nullptr;            // (dof) scratch of a trajectory's sample
};

// Writes the move's command for its joints at the tick into `command`
// (full length; other joints untouched).
void command_at(const TrajectoryMove& m, const CommandTick& tick, std::span<double> command);
void command_at(const RampMove& m, const CommandTick& tick, std::span<double> command);
void command_at(const DriveMove& m, const CommandTick& tick, std::span<double> command);

// When a timed move frees its joints; none for a drive.
std::optional<double> end_time(const TrajectoryMove& m);
std::optional<double> end_time(const RampMove& m);
std::optional<double> end_time(const DriveMove& m);

// Makes the move hold DOF j at `value`.
void pin_dof(TrajectoryMove& m, std::size_t j, double value);
void pin_dof(RampMove& m, std::size_t j, double value);
void pin_dof(DriveMove& m, std::size_t j, double value);

// Whether the move changes DOF j over its course (a drive always may).
bool changes_dof(const TrajectoryMove& m, std::size_t j);
bool changes_dof(const RampMove& m, std::size_t j);
bool changes_dof(const DriveMove& m, std::size_t j);

// Whether the move moves the model's joint (a mimicking joint through the
// joint it follows); `joints` are the DOFs the move holds.
bool moves_model_joint(const zorvane_model::RobotModel& model, const TrajectoryMove& m,
                       std::span<const zorvane_model::DofIndex> joints, zorvane_model::JointIndex joint);
bool moves_model_joint(const zorvane_model::RobotModel& model, const RampMove& m,
                       std::span<const zorvane_model::DofIndex> joints, zorvane_model::JointIndex joint);
bool moves_model_joint(const zorvane_model::RobotModel& model, const DriveMove& m,
                       std::span<const zorvane_model::DofIndex> joints, zorvane_model::JointIndex joint);

// Appends the waypoints the move still has after t to the robot's path (a
// drive has none ahead).
void append_tail(const TrajectoryMove& m, double t, RobotRuntime& rt);
void append_tail(const RampMove& m, double t, RobotRuntime& rt);
void append_tail(const DriveMove& m, double t, RobotRuntime& rt);

}  // namespace zorvane_scene::rollout
