#pragma once
// The session's edit operations on robots, obstacles and frames: the one
// road by which the cell changes outside a bake. Each makes its change
// inside one hold of the scene lock (a robot resolved in that same hold),
// and only after a success sends the messages it names, each built only
// while a studio listens. A refused edit changes nothing and sends nothing.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/robot_choice.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

using zorvane_base::Pose;
using zorvane_base::Result;
using zorvane_model::LinkIndex;

// ---- robots -------------------------------------------------------------------
// Each sends the carried obstacles (when any ride) and then the state.

// Stored as given once the count matches the robot's actuated joints.
Result<void, SessionError> set_joint_positions_for(SessionHost& host, const RobotSelect& robot,
                                                   std::vector<double> positions);
Result<void, SessionError> set_robot_base_pose_for(SessionHost& host, const RobotSelect& robot, const Pose& X_WB);
// The name the robot got (made unique); sends the whole handshake.
Result<std::string, SessionError> rename_robot(SessionHost& host, const RobotSelect& robot, std::string_view name);
// Records the pair of links of two robots, smaller (robot, link) first;
// sends the state. The indices must name robots and links.
Result<void, SessionError> allow_inter_robot_collision(SessionHost& host, RobotIndex robot_a, LinkIndex link_a,
                                                       RobotIndex robot_b, LinkIndex link_b);
// The same by names, resolved in the same hold as the insertion: robots by
// exact name ("unknown robot `{}` (robots: [..])"), not the same robot
// twice, then each link on its robot ("robot `{}` has no link `{}`").
Result<void, SessionError> allow_inter_robot_collision_named(SessionHost& host, std::string_view robot_a,
                                                             std::string_view link_a, std::string_view robot_b,
                                                             std::string_view link_b);

// ---- obstacles ------------------------------------------------------------------
// Each sends obstacles, then state, unless it says otherwise.

Result<std::string, SessionError> add_obstacle(SessionHost& host, std::string_view name,
                                               zorvane_model::Geometry geometry, const Pose& X_WO);
// All or nothing; the names the obstacles got, in order.
Result<std::vector<std::string>, SessionError> add_obstacles(SessionHost& host,
                                                             std::vector<zorvane_scene::ObstacleSpec> specs);
Result<void, SessionError> set_obstacle_pose(SessionHost& host, std::string_view name, const Pose& X_WO);
// Replaces the geometry and rebuilds the collision object.
Result<void, SessionError> set_obstacle_geometry(SessionHost& host, std::string_view name,
                                                 zorvane_model::Geometry geometry);
// Moves obstacles, then moves or adds frames, in one hold: every obstacle
// name is checked before anything moves ("unknown obstacle `{}`"). Sends
// obstacles, state, and then frames whether or not a studio listens (no
// toolpaths); an empty call still sends them.
Result<void, SessionError> update_poses(SessionHost& host, const std::vector<std::pair<std::string, Pose>>& obstacles,
                                        const std::vector<std::pair<std::string, Pose>>& frames);
Result<void, SessionError> set_obstacle_enabled(SessionHost& host, std::string_view name, bool enabled);
Result<void, SessionError> set_obstacle_visible(SessionHost& host, std::string_view name, bool visible);
// A colour given also turns a visual asset's colour override on; none
// turns it off.
Result<void, SessionError> set_obstacle_color(SessionHost& host, std::string_view name,
                                              std::optional<std::array<float, 3>> color);
Result<void, SessionError> set_obstacle_material(SessionHost& host, std::string_view name,
                                                 std::optional<zorvane_scene::Material> material);
Result<void, SessionError> set_obstacle_legend(SessionHost& host, std::string_view name,
                                               std::optional<zorvane_scene::Legend> legend);
Result<void, SessionError> set_obstacle_walkable(SessionHost& host, std::string_view name, bool walkable);
Result<void, SessionError> set_obstacle_physics(SessionHost& host, std::string_view name,
                                                std::optional<zorvane_physics::BodyProps> props);

// The physics values one call changes; absent ones keep theirs.
struct PhysicsPatch {
  std::optional<bool> dynamic;
  std::optional<double> mass;  // kg
  std::optional<double> friction;
  std::optional<double> restitution;
  std::optional<double> linear_damping;
  std::optional<double> angular_damping;
  std::optional<bool> ccd;
};
// Reads, merges and stores the obstacle's physics declaration in one hold,
// so a studio edit made meanwhile is never overwritten with stale values.
Result<void, SessionError> merge_obstacle_physics(SessionHost& host, std::string_view name, const PhysicsPatch& patch);

// Replaces (or clears) the visual asset; the obstacles message is built
// and sent even while no studio listens, because building it registers
// the asset file the studio will fetch. No state message.
Result<void, SessionError> set_obstacle_visual_asset(SessionHost& host, std::string_view name,
                                                     std::optional<zorvane_model::VisualAsset> asset);
// Carries the obstacle on a link of the robot (see Scene::attach_obstacle_in_group).
Result<void, SessionError> attach_obstacle_to(SessionHost& host, const RobotSelect& robot, std::string_view obstacle,
                                              const zorvane_scene::AttachOptions& options);
Result<void, SessionError> detach_obstacle(SessionHost& host, std::string_view name);
// Removes the obstacle, its attachment and the part entries left without a
// target; the bill of materials follows when the cell had part entries.
Result<void, SessionError> remove_obstacle(SessionHost& host, std::string_view name);

// ---- frames -----------------------------------------------------------------------
// Each sends frames (then toolpaths).

// Adds each frame, or moves the one of its name.
void add_frames(SessionHost& host, const std::vector<zorvane_scene::Frame>& frames);
Result<void, SessionError> remove_frame(SessionHost& host, std::string_view name);

}  // namespace zorvane_session
