// Planning groups of robot instances: a group is a position in the model's
// group list, recomputed on every call; none stands for the whole robot.

#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

namespace {

std::optional<zorvane_model::Group> group_at(const zorvane_model::RobotModel& model, std::optional<std::size_t> group) {
  if (!group) return std::nullopt;
  std::vector<zorvane_model::Group> list = model.groups();
  if (*group >= list.size()) return std::nullopt;
  return std::move(list[*group]);
}

}  // namespace

Result<std::optional<std::size_t>, SceneError> Scene::resolve_group(RobotIndex robot,
                                                                    std::optional<std::string_view> name,
                                                                    std::optional<LinkIndex> link_hint) const {
  const SceneRobot& r = robot_at(robot);
  const zorvane_model::RobotModel& model = *r.model;
  if (name) {
    if (const auto index = model.group_index(*name)) return std::optional<std::size_t>(*index);
    return std::unexpected(SceneError::unknown_group(std::string(*name)));
  }
  const std::vector<zorvane_model::Group> list = model.groups();
  if (list.size() == 1) return std::optional<std::size_t>(0);
  if (link_hint) {
    if (const auto g = model.group_for_link(*link_hint)) return std::optional<std::size_t>(*g);
  }
  if (!model.group_specs.empty()) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const zorvane_model::Group& g : list) names.push_back(g.name);
    return std::unexpected(SceneError::make(
        SceneError::Kind::AmbiguousGroup,
        zorvane_base::cat("robot `", r.name, "` has several groups (", zorvane_base::debug_list(names),
                          "); pass `group=` to say which arm")));
  }
  return std::optional<std::size_t>();
}

std::vector<DofIndex> Scene::group_joints(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (auto g = group_at(model, group)) return std::move(g->joints);
  std::vector<DofIndex> all(model.actuated.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = DofIndex(i);
  return all;
}

std::optional<std::vector<bool>> Scene::group_joint_mask(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  const auto g = group_at(model, group);
  if (!g) return std::nullopt;
  std::vector<bool> mask(model.actuated.size(), false);
  for (DofIndex j : g->joints) {
    if (j.value() < mask.size()) mask[j.value()] = true;
  }
  return mask;
}

LinkIndex Scene::group_tip(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto g = group_at(model, group)) return g->tip;
  return model.default_tcp_link();
}

LinkIndex Scene::group_tool_mount(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto g = group_at(model, group)) return model.subtree_tool_mount(g->base);
  return model.subtree_tool_mount(model.root);
}

std::string Scene::group_label(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (auto g = group_at(model, group)) return std::move(g->name);
  return "*";
}

Result<zorvane_kin::ik::IkResult, zorvane_kin::KinError> Scene::solve_ik_world_for(
    RobotIndex robot, LinkIndex link, const Pose& X_WT, std::span<const double> seed,
    const zorvane_kin::ik::IkOptions& options) const {
  const SceneRobot& r = robot_at(robot);
  // The solver works in the robot's base frame B: X_BT = X_WB⁻¹ · X_WT.
  Pose X_BT;
  const Eigen::Quaterniond R_BW = r.base_pose.rotation.conjugate();
  X_BT.rotation = R_BW * X_WT.rotation;
  X_BT.translation = R_BW * (X_WT.translation - r.base_pose.translation);
  return zorvane_kin::ik::solve_ik(*r.model, link, X_BT, seed, options);
}

}  // namespace zorvane_scene
