#pragma once
// The scene description a studio draws its robots from (`scene_init`): per
// robot its name, base pose, links with their visual shapes, joints with
// their DOF index, limits and mimic rule, TCP link, planning groups and,
// for a USD-built robot, where the client fetches the stage. Write-only
// records: they are never read back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/visual_asset_msg.hpp"

namespace zorvane_scene::wire {

struct UsdAssetMsg {
  std::string url;
  std::string articulation_root;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct VisualMsg {
  PoseMsg origin;  // X_LS: the shape in its link's frame
  GeometryMsg geometry;
  std::optional<VisualAssetMsg> visual_asset;
  std::optional<std::array<float, 3>> color;  // linear RGB
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct LinkMsg {
  std::string name;
  std::vector<VisualMsg> visuals;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The model's joint kinds, written as "revolute", "continuous", ...
using JointTypeMsg = zorvane_model::JointType;

struct JointMimicMsg {
  std::string joint;  // the driving joint
  double multiplier = 1;
  double offset = 0;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct JointMsg {
  std::string name;
  JointTypeMsg joint_type = JointTypeMsg::Fixed;
  std::optional<std::uint64_t> q_index;           // none for fixed joints and mimic followers
  std::optional<std::array<double, 2>> limits;    // lower, upper; revolute and prismatic only
  std::optional<JointMimicMsg> mimic;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct GroupMsg {
  std::string name;
  std::vector<std::uint64_t> joints;  // DOF indices, in the group's order
  std::string tip_link;
  std::string base_link;
  std::optional<std::string> flange_link;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct RobotDescMsg {
  std::string name;
  std::optional<UsdAssetMsg> usd_asset;
  PoseMsg base_pose;  // X_WB
  std::vector<LinkMsg> links;
  std::vector<JointMsg> joints;
  std::optional<std::string> tcp_link;
  std::vector<GroupMsg> groups;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A robot's index in the scene to the USD stage the client draws it from,
// if any.
using RobotAssetFn = std::function<std::optional<UsdAssetMsg>(std::size_t robot)>;

struct SceneDescriptionMsg {
  std::vector<RobotDescMsg> robots;  // scene order

  // Reads the scene and its models; changes nothing, never fails. Mesh
  // URLs come from `mesh_url`, USD stages from `robot_asset`.
  static SceneDescriptionMsg from_scene(const Scene& scene, const MeshUrlFn& mesh_url, const RobotAssetFn& robot_asset);
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The `scene_init` server message.
struct SceneInitMessage {
  SceneDescriptionMsg scene;
};

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::Traits<zorvane_model::JointType> {
  static const EnumDesc& desc();
};
