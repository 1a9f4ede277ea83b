// Planning groups of robot instances: a group is a position in the model's
// group list (resolved once per model); none stands for the whole robot.

#include <type_traits>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/kin_error.hpp"
#include "zorvane_model/group_choice.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

namespace {

// A missing group and an index past the model's group list are treated alike, and every caller
// then falls back to the whole robot.
const zorvane_model::Group* group_at(const zorvane_model::RobotModel& model, std::optional<std::size_t> group) {
  if (!group || *group >= model.groups().size()) return nullptr;
  return &model.groups()[*group];
}

// X_BT = X_WB⁻¹ · X_WT: the solver works in the robot's base frame B.
Pose in_base_frame(const Pose& X_WB, const Pose& X_WT) {
  Pose X_BT;
  // The conjugate is the inverse only for a unit quaternion, so the base rotation must be
  // normalized.
  const Eigen::Quaterniond R_BW = X_WB.rotation.conjugate();
  X_BT.rotation = R_BW * X_WT.rotation;
  // With no base rotation, a base at (1,0,0) and a target at (1,2,0) give (0,2,0).
  X_BT.translation = R_BW * (X_WT.translation - X_WB.translation);
  return X_BT;
}

}  // namespace

// A successful choice may itself be empty, which means the whole robot. A refusal from the model's
// rule is reworded into a SceneError.
Result<std::optional<std::size_t>, SceneError> Scene::resolve_group(RobotIndex robot,
                                                                    std::optional<std::string_view> name,
                                                                    std::optional<LinkIndex> link_hint) const {
  const SceneRobot& r = robot_at(robot);
  auto chosen = zorvane_model::choose_group(*r.model, name, link_hint);
  if (chosen) return *chosen;
  // The model's rule decides; the scene words its refusals in its own set.
  namespace gce = zorvane_model::group_choice_error;
  auto unexpected_choice = [&](const auto& refusal) -> Result<std::optional<std::size_t>, SceneError> {
    using T = std::decay_t<decltype(refusal)>;
    if constexpr (std::is_same_v<T, gce::UnknownGroup>) {
      return std::unexpected(SceneError::unknown_group(refusal.group));
    } else if constexpr (std::is_same_v<T, gce::SeveralArms>) {
      return std::unexpected(SceneError::make<scene_error::AmbiguousGroup>(zorvane_base::cat("robot `", r.name, "` has several groups (", zorvane_base::debug_list(refusal.groups),
                            "); pass `group=` to say which arm")));
    } else if constexpr (std::is_same_v<T, gce::UnknownLink> || std::is_same_v<T, gce::SeveralArmsForTcp>) {
      // These two refusals are treated as impossible here and raised as an InternalError rather
      // than returned.
      throw zorvane_base::InternalError("a group choice from a link index refuses only unknown or several groups");
    } else {
      // The condition depends on T, so it fires only if the group choice gains a refusal kind with
      // no branch above, turning that into a build error.
      static_assert(sizeof(T) == 0, "every refusal of the group choice is worded here");
    }
  };
  return std::visit(unexpected_choice, chosen.error().variant());
}

std::vector<DofIndex> Scene::group_joints(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto* g = group_at(model, group)) return g->joints;
  // Without a group every actuated joint is listed in order, e.g. six actuated joints give 0 to 5.
  std::vector<DofIndex> all(model.actuated.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = DofIndex(i);
  return all;
}

std::optional<std::vector<bool>> Scene::group_joint_mask(RobotIndex robot, std::optional<std::size_t> group) const {
  // The group index is passed through unchecked, so the model function decides what an
  // out-of-range index means.
  return zorvane_model::group_joint_mask(*robot_at(robot).model, group);
}

LinkIndex Scene::group_tip(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto g = group_at(model, group)) return g->tip;
  // The whole robot uses the model's default TCP link as its tip.
  return model.default_tcp_link();
}

LinkIndex Scene::group_tool_mount(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto g = group_at(model, group)) return model.subtree_tool_mount(g->base);
  // The whole robot searches for a tool mount from the model's root instead of a group base.
  return model.subtree_tool_mount(model.root);
}

std::string Scene::group_label(RobotIndex robot, std::optional<std::size_t> group) const {
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  if (const auto* g = group_at(model, group)) return g->name;
  // "*" labels the whole robot when no group applies.
  return "*";
}

// The target is given in the world frame and converted with this robot's base pose. The link, seed
// and options go to the solver unchanged, so the result is in joint space and does not depend on
// the base pose.
Result<zorvane_kin::ik::IkResult, zorvane_kin::KinError> Scene::solve_ik_world_for(
    RobotIndex robot, LinkIndex link, const Pose& X_WT, std::span<const double> seed,
    const zorvane_kin::ik::IkOptions& options) const {
  const SceneRobot& r = robot_at(robot);
  return zorvane_kin::ik::solve_ik(*r.model, link, in_base_frame(r.base_pose, X_WT), seed, options);
}

// The same solve, but the caller's IkData is passed through to solve_ik.
Result<zorvane_kin::ik::IkResult, zorvane_kin::KinError> Scene::solve_ik_world_for(
    RobotIndex robot, LinkIndex link, const Pose& X_WT, std::span<const double> seed,
    const zorvane_kin::ik::IkOptions& options, zorvane_kin::ik::IkData& data) const {
  const SceneRobot& r = robot_at(robot);
  return zorvane_kin::ik::solve_ik(*r.model, link, in_base_frame(r.base_pose, X_WT), seed, options, data);
}

}  // namespace zorvane_scene
