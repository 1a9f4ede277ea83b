#pragma once
// A project robot as the document keeps it: where it comes from, where its
// root stands, its joints, the vehicle it rides, the physics declarations
// the user made for it, and what its model carries beyond what its source
// produces (declared planning groups, allowed link pairs, the scene names
// of the cameras it declares). Also the planning-group record, one arm of
// a dual-arm catalog package, and the three physics declaration records.
// Names are checked against nothing here: applying the project does that.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/project/mount_msg.hpp"
#include "zorvane_scene/project/robot_source_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::project {

// One declared planning group, by names; an empty joint list leaves the
// joints to the model when the group is resolved.
struct GroupSpecMsg {
  std::string name;
  std::string tip;
  std::vector<std::string> joints;
  std::optional<std::string> flange;
  bool operator==(const GroupSpecMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();

  // Field by field, nothing checked.
  static GroupSpecMsg from(const zorvane_model::GroupSpec& spec);
  zorvane_model::GroupSpec to_spec() const;
};

// CatalogArmMsg, one arm of a catalog package, lives with the catalog
// robot source (robot_source_msg.hpp).

// One link's authored contact material (both numbers always present).
struct LinkMaterialMsg {
  std::string link;
  double friction = 0;
  double restitution = 0;
  bool operator==(const LinkMaterialMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A force-limited gripper drive as declared: absent numbers and an empty
// joint list ask for the defaults, worked out when the project is applied.
struct GripperDriveMsg {
  std::vector<std::string> joints;
  std::optional<double> max_force;    // N or N·m
  std::optional<double> stiffness;    // N/m or N·m/rad
  std::optional<double> damping;      // N·s/m or N·m·s/rad
  std::optional<double> finger_mass;  // kg
  bool operator==(const GripperDriveMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A dynamic-robot declaration; its presence, even empty, declares the robot
// dynamic.
struct RobotDynamicsMsg {
  std::optional<double> max_force;   // N·m or N
  std::optional<double> damping;     // N·m·s/rad or N·s/m
  std::optional<double> mass_floor;  // kg
  std::optional<double> armature;    // kg·m² or kg
  std::optional<bool> floating;
  bool operator==(const RobotDynamicsMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct ProjectRobotMsg {
  std::optional<std::string> name;  // absent: the name the scene gave the robot
  RobotSourceMsg source;
  wire::PoseMsg base_pose;  // X_WB
  std::vector<double> joint_positions;  // one per actuated joint, DOF order
  std::optional<RobotMountMsg> mount;
  std::vector<LinkMaterialMsg> link_materials;
  std::optional<GripperDriveMsg> gripper_drive;
  std::optional<RobotDynamicsMsg> dynamics;
  std::vector<GroupSpecMsg> groups;
  std::vector<std::pair<std::string, std::string>> allowed_collisions;  // link names
  std::vector<std::string> declared_cameras;  // "{robot}/{camera}"
  bool operator==(const ProjectRobotMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

}  // namespace zorvane_scene::project
