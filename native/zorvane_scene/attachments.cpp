// Attachments: obstacles carried by robot links at the pose they had when
// they were attached. While carried an obstacle follows its link and
// collides as part of the robot, except against its touch links.

#include <algorithm>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {


Result<void, SceneError> Scene::attach_obstacle_in_group(RobotIndex robot, std::string_view obstacle,
                                                         const AttachOptions& options) {
  const auto index = obstacle_index(obstacle);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(obstacle)));
  if (attachment(obstacle) != nullptr) return std::unexpected(SceneError::make<scene_error::AlreadyAttached>(
      std::string(obstacle)));
  auto links = attach_links(robot, options);
  if (!links) return std::unexpected(std::move(links.error()));
  auto& [carrier, touch] = *links;

  // Attaching does not move the obstacle: the grasp is where it stands now.
  const std::vector<Pose> X_WL = link_poses_for(robot);
  Attachment a;
  a.obstacle = std::string(obstacle);
  a.touch_links = std::move(touch);
  a.robot = robot;
  a.link = carrier;
  a.grasp = detail::relative_pose(X_WL.at(carrier.value()), obstacles[index->value()].pose);
  attachments.push_back(std::move(a));
  return {};
}

Result<std::pair<LinkIndex, std::vector<LinkIndex>>, SceneError> Scene::attach_links(
    RobotIndex robot, const AttachOptions& options) const {
  const std::optional<std::string>& link = options.link;
  const std::optional<std::vector<std::string>>& touch_links = options.touch_links;
  const zorvane_model::RobotModel& model = *robot_at(robot).model;
  LinkIndex carrier;
  if (link) {
    const auto found = model.link_index(*link);
    if (!found) return std::unexpected(SceneError::unknown_link(std::string(*link)));
    carrier = *found;
  } else {
    auto resolved = resolve_group(robot, options.group, std::nullopt);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    carrier = group_tip(robot, *resolved);
  }

  std::vector<LinkIndex> touch;
  if (!touch_links) {
    touch = link_subtree(robot, carrier);
  } else {
    for (const std::string& name : *touch_links) {
      if (const auto found = model.link_index(name)) {
        touch.push_back(*found);
      } else if (name == "tool") {
        // The keyword stands for the whole tool, from the robot's tool mount down.
        const std::vector<LinkIndex> tool = link_subtree(robot, model.subtree_tool_mount(model.root));
        touch.insert(touch.end(), tool.begin(), tool.end());
      } else {
        return std::unexpected(SceneError::unknown_link(name));
      }
    }
    if (std::find(touch.begin(), touch.end(), carrier) == touch.end()) touch.push_back(carrier);
    std::sort(touch.begin(), touch.end());
    touch.erase(std::unique(touch.begin(), touch.end()), touch.end());
  }
  return std::pair{carrier, std::move(touch)};
}

Result<void, SceneError> Scene::detach_obstacle(std::string_view obstacle) {
  if (attachment(obstacle) == nullptr) return std::unexpected(SceneError::make<scene_error::NotAttached>(
      std::string(obstacle)));
  // The obstacle is released where its link holds it now.
  sync_attached_poses();
  std::erase_if(attachments, [&](const Attachment& a) { return a.obstacle == obstacle; });
  return {};
}

const Attachment* Scene::attachment(std::string_view obstacle) const {
  for (const Attachment& a : attachments) {
    if (a.obstacle == obstacle) return &a;
  }
  return nullptr;
}

void Scene::sync_attached_poses() {
  // Runs every tick while a robot carries something: one link chain per
  // attachment, nothing allocated.
  for (const Attachment& a : attachments) {
    if (a.robot.value() >= robots.size() || a.link.value() >= robots[a.robot.value()].model->links.size()) {
      throw zorvane_base::InternalError(zorvane_base::cat("attachment of `", a.obstacle, "` names robot ",
                                                          a.robot.value(), " link ", a.link.value(),
                                                          ", which the scene does not have"));
    }
    const auto index = obstacle_index(a.obstacle);
    if (!index) continue;
    obstacles[index->value()].pose = link_pose_for(a.robot, a.link) * a.grasp;
  }
}

}  // namespace zorvane_scene
