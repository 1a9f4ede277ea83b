#pragma once
// The TCP target: inverse kinematics that brings a robot link to a world
// pose, applied to the scene whether or not the solve converged (the best
// answer found is always taken), with the solve's verdict shown in the
// state message that follows.

#include <array>
#include <optional>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_session/function_ref.hpp"
#include "zorvane_session/robot_choice.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// The link to place, by name, and the planning group whose joints move (by
// name; none: the robot's only group, else the group the link hangs off,
// else every joint).
struct TcpGoal {
  std::string link;
  std::optional<std::string> group;
};

// A world target: position (m) and quaternion x, y, z, w, normalised here
// (a norm of at most 1e-9 is the identity). With IkOrientation::Position
// the rotation is left free.
struct TcpTarget {
  std::array<double, 3> position{0, 0, 0};
  std::array<double, 4> quaternion{0, 0, 0, 1};
};

// Picks the goal once the robot is known, inside the same hold of the
// scene lock. It may refuse (an error value) or throw; nothing has changed
// when it runs.
using TcpChooser = FunctionRef<zorvane_base::Result<TcpGoal, SessionError>(const zorvane_model::RobotModel&)>;

// Solves from the robot's current joints with `options` (its joint mask is
// replaced by the group's), applies the answer, re-places carried
// obstacles; then sends the carried obstacles (when any ride) and the
// state with the IK status. Refusals: the robot, "unknown link `{}`", a
// named group the robot lacks, a joint-count mismatch.
zorvane_base::Result<zorvane_kin::ik::IkResult, SessionError> set_tcp_target_for(
    SessionHost& host, const RobotSelect& robot, TcpChooser choose, const TcpTarget& target,
    zorvane_kin::ik::IkOptions options);
zorvane_base::Result<zorvane_kin::ik::IkResult, SessionError> set_tcp_target_for(
    SessionHost& host, const RobotSelect& robot, const TcpGoal& goal, const TcpTarget& target,
    zorvane_kin::ik::IkOptions options);

}  // namespace zorvane_session
