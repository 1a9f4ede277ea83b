/*
 * Builds the write-only scene description a studio draws its robots from: JSON descriptors for
 * each record, plus `from_scene`, which walks the scene's robots in order and fills one
 * `RobotDescMsg` per robot. Links, joints and groups each come from a helper in the unnamed
 * namespace that only reads the `RobotModel`. Throughout, the model's link and joint indices are
 * turned into names, so a client matches joints, mimics, groups and the TCP by name rather than by
 * array position. The `JointType` descriptor gives the four joint kinds their lower-case wire
 * strings.
 */
#include "zorvane_scene/wire/scene_description_msg.hpp"

#include "zorvane_model/groups.hpp"

namespace json = zorvane_base::json;

// Function-local static, built once on first use and shared by every record holding a `JointType`;
// these four strings are the only spellings of a joint kind on the wire.
const json::EnumDesc& zorvane_base::json::Traits<zorvane_model::JointType>::desc() {
  using zorvane_model::JointType;
  static const auto d = json::string_enum<JointType>("JointTypeMsg", {{"revolute", JointType::Revolute},
                                                                       {"continuous", JointType::Continuous},
                                                                       {"prismatic", JointType::Prismatic},
                                                                       {"fixed", JointType::Fixed}});
  return d;
}

namespace zorvane_scene::wire {

const json::RecordDesc& UsdAssetMsg::json_desc() {
  static const auto d = json::record<UsdAssetMsg>("UsdAssetMsg", [](auto& r) {
    r.field("url", &UsdAssetMsg::url);
    r.field("articulation_root", &UsdAssetMsg::articulation_root);
  });
  return d;
}

const json::RecordDesc& VisualMsg::json_desc() {
  static const auto d = json::record<VisualMsg>("VisualMsg", [](auto& r) {
    r.field("origin", &VisualMsg::origin);
    r.field("geometry", &VisualMsg::geometry);
    r.field("visual_asset", &VisualMsg::visual_asset);
    r.field("color", &VisualMsg::color);
  });
  return d;
}

const json::RecordDesc& LinkMsg::json_desc() {
  static const auto d = json::record<LinkMsg>("LinkMsg", [](auto& r) {
    r.field("name", &LinkMsg::name);
    r.field("visuals", &LinkMsg::visuals);
  });
  return d;
}

const json::RecordDesc& JointMimicMsg::json_desc() {
  static const auto d = json::record<JointMimicMsg>("JointMimicMsg", [](auto& r) {
    r.field("joint", &JointMimicMsg::joint);
    r.field("multiplier", &JointMimicMsg::multiplier);
    r.field("offset", &JointMimicMsg::offset);
  });
  return d;
}

const json::RecordDesc& JointMsg::json_desc() {
  static const auto d = json::record<JointMsg>("JointMsg", [](auto& r) {
    r.field("name", &JointMsg::name);
    r.field("joint_type", &JointMsg::joint_type);
    // `q_index`, `limits` and `mimic` are marked `write_null`, so an empty optional is written as
    // null on each joint.
    r.field("q_index", &JointMsg::q_index).write_null();
    r.field("limits", &JointMsg::limits).write_null();
    r.field("mimic", &JointMsg::mimic).write_null();
  });
  return d;
}

const json::RecordDesc& GroupMsg::json_desc() {
  static const auto d = json::record<GroupMsg>("GroupMsg", [](auto& r) {
    r.field("name", &GroupMsg::name);
    r.field("joints", &GroupMsg::joints);
    r.field("tip_link", &GroupMsg::tip_link);
    r.field("base_link", &GroupMsg::base_link);
    r.field("flange_link", &GroupMsg::flange_link).write_null();
  });
  return d;
}

const json::RecordDesc& RobotDescMsg::json_desc() {
  static const auto d = json::record<RobotDescMsg>("RobotDescMsg", [](auto& r) {
    r.field("name", &RobotDescMsg::name);
    r.field("usd_asset", &RobotDescMsg::usd_asset).write_null();
    r.field("base_pose", &RobotDescMsg::base_pose);
    r.field("links", &RobotDescMsg::links);
    r.field("joints", &RobotDescMsg::joints);
    r.field("tcp_link", &RobotDescMsg::tcp_link).write_null();
    r.field("groups", &RobotDescMsg::groups);
  });
  return d;
}

const json::RecordDesc& SceneDescriptionMsg::json_desc() {
  static const auto d = json::record<SceneDescriptionMsg>(
      "SceneDescriptionMsg", [](auto& r) { r.field("robots", &SceneDescriptionMsg::robots); });
  return d;
}

namespace {

using zorvane_model::JointType;
using zorvane_model::RobotModel;

// One `LinkMsg` per model link, in the model's order. Each visual keeps its link-frame origin, and
// its geometry and optional visual asset get their mesh references through `mesh_url`.
std::vector<LinkMsg> link_msgs(const RobotModel& model, const MeshUrlFn& mesh_url) {
  std::vector<LinkMsg> out;
  out.reserve(model.links.size());
  for (const auto& link : model.links) {
    LinkMsg& l = out.emplace_back();
    l.name = link.name;
    l.visuals.reserve(link.visuals.size());
    for (const zorvane_model::Shape& shape : link.visuals) {
      VisualMsg& v = l.visuals.emplace_back();
      v.origin = pose_msg(shape.origin);
      v.geometry = geometry_msg(shape.geometry, mesh_url);
      // A shape without a visual asset leaves the optional empty rather than writing a default
      // asset.
      if (shape.visual_asset) v.visual_asset = visual_asset_msg(*shape.visual_asset, mesh_url);
      v.color = shape.color;
    }
  }
  return out;
}

std::vector<JointMsg> joint_msgs(const RobotModel& model) {
  std::vector<JointMsg> out;
  out.reserve(model.joints.size());
  for (const auto& joint : model.joints) {
    JointMsg& j = out.emplace_back();
    j.name = joint.name;
    j.joint_type = joint.joint_type;
    // The DOF index is copied only when the model holds one; nothing here derives it from the
    // joint type.
    if (joint.q_index) j.q_index = joint.q_index->value();
    // Continuous and fixed joints never report limits, whatever the model
    // holds for them.
    const bool bounded = joint.joint_type == JointType::Revolute || joint.joint_type == JointType::Prismatic;
    // Limits go out as `[lower, upper]`, e.g. lower -1.57 and upper 1.57 become `[-1.57, 1.57]`; a
    // bounded joint whose model has no limits writes none.
    if (bounded && joint.limits) j.limits = std::array<double, 2>{joint.limits->lower, joint.limits->upper};
    // The driving joint is held as an index into `model.joints` and is written as that joint's
    // name, so the index must lie within the joint list.
    if (joint.mimic)
      j.mimic = JointMimicMsg{model.joints[joint.mimic->joint.value()].name, joint.mimic->multiplier, joint.mimic->offset};
  }
  return out;
}

std::vector<GroupMsg> group_msgs(const RobotModel& model) {
  std::vector<GroupMsg> out;
  // Each group's DOF indices are unwrapped to plain integers in the group's order; tip, base and
  // optional flange are link indices turned into link names.
  for (const zorvane_model::Group& g : model.groups()) {
    GroupMsg& m = out.emplace_back();
    m.name = g.name;
    for (const zorvane_model::DofIndex k : g.joints) m.joints.push_back(k.value());
    m.tip_link = model.links[g.tip.value()].name;
    m.base_link = model.links[g.base.value()].name;
    if (g.flange) m.flange_link = model.links[g.flange->value()].name;
  }
  return out;
}

}  // namespace

// The loop index `i` is what `robot_asset` is called with, so the callback sees the same scene
// order as `out.robots`. `robot.model` is dereferenced without a check, so every `SceneRobot` must
// hold a model.
SceneDescriptionMsg SceneDescriptionMsg::from_scene(const Scene& scene, const MeshUrlFn& mesh_url,
                                                    const RobotAssetFn& robot_asset) {
  SceneDescriptionMsg out;
  out.robots.reserve(scene.robots.size());
  for (std::size_t i = 0; i < scene.robots.size(); ++i) {
    const SceneRobot& robot = scene.robots[i];
    const RobotModel& model = *robot.model;
    RobotDescMsg& r = out.robots.emplace_back();
    r.links = link_msgs(model, mesh_url);
    r.joints = joint_msgs(model);
    r.groups = group_msgs(model);
    r.name = robot.name;
    r.usd_asset = robot_asset(i);
    // Always set from the model's default TCP link, so `from_scene` never leaves `tcp_link` empty.
    r.tcp_link = model.links[model.default_tcp_link().value()].name;
    r.base_pose = pose_msg(robot.base_pose);
  }
  return out;
}

}  // namespace zorvane_scene::wire
