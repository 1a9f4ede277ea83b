#pragma once
// The `state` server message: every robot's joint values, base pose and
// link world poses, the colliding pairs of the scene as it stands and the
// smallest robot-to-obstacle distance (metres), with the verdict of an IK
// solve on the robot it moved. Write-only records.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::wire {

struct IkStatusMsg {
  bool converged = false;
  double pos_error = 0;  // m
  double rot_error = 0;  // rad
  std::optional<std::string> group;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct RobotStateMsg {
  std::string name;
  std::vector<double> joint_positions;  // DOF order
  PoseMsg base_pose;                    // X_WB
  std::vector<PoseMsg> link_poses;      // X_WL, model link order
  std::optional<IkStatusMsg> ik_status;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct ColliderLinkMsg {
  std::string robot;
  std::string name;
};
struct ColliderObstacleMsg {
  std::string name;
};
// One side of a colliding pair, tagged by `kind`: "link" or "obstacle".
struct ColliderRefMsg : std::variant<ColliderLinkMsg, ColliderObstacleMsg> {
  using variant::variant;
  using Link = ColliderLinkMsg;
  using Obstacle = ColliderObstacleMsg;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct CollisionPairMsg {
  ColliderRefMsg a;
  ColliderRefMsg b;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct StateMessage {
  std::vector<RobotStateMsg> robots;
  std::vector<CollisionPairMsg> collisions;
  std::optional<double> min_distance;  // m; null when the scene gives none
};

// Names one side of a pair the scene's check returned (the scene maps
// carried objects back to their obstacles, so only links and obstacles
// arrive here).
ColliderRefMsg collider_ref(const Scene& scene, const zorvane_collide::ColliderRef& ref);

// The complete state; `ik` attaches an IK verdict to the robot of that
// index (to none when the index names no robot).
StateMessage state_message_with_ik(const Scene& scene, std::optional<std::pair<std::size_t, IkStatusMsg>> ik);

}  // namespace zorvane_scene::wire
