// Changes to one robot instance after it was added: its name with every
// reference the scene keeps by name, its joints and base pose (which re-place
// what it carries) and the contact material of its links.

#include <algorithm>

#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/dynamics/declaration_checks.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

namespace {

// Only a mount of the Link kind whose robot is `from` is retargeted; a mount of any other kind, or
// one on another robot, is left as it is.
void rename_link_mount(seq::Mount& mount, std::string_view from, const std::string& to) {
  if (auto* link = std::get_if<seq::Mount::Link>(&mount.value); link && link->robot == from) link->robot = to;
}

}  // namespace

// Returns the name actually given, which can differ from `name` when another robot already holds
// it. Every pass below matches references against the old name, so each reference that named the
// robot now names the chosen one.
std::string Scene::rename_robot(RobotIndex robot, std::string_view name) {
  // Renaming to the current name returns before any reference is rewritten.
  if (robot_at(robot).name == name) return robot_at(robot).name;

  // An empty request falls back to the base "robot". The predicate reports a candidate as taken
  // only when a robot other than this one carries it, so the robot's own current name never counts
  // against it.
  const std::string_view base = name.empty() ? std::string_view("robot") : name;
  const std::string chosen = detail::unique_among(base, [&](std::string_view candidate) {
    for (std::size_t i = 0; i < robots.size(); ++i) {
      if (i != robot.value() && robots[i].name == candidate) return true;
    }
    return false;
  });
  // std::exchange stores the chosen name and hands back the old one, which the later passes
  // compare against.
  const std::string old = std::exchange(robot_at(robot).name, chosen);

  // 1. Sensors that watch robots by name or robot groups.
  for (seq::Sensor& sensor : sensors) {
    // Robot lists and (robot, group) pairs are rewritten entry by entry; watches of any other kind
    // fall through the catch-all and keep their value.
    std::visit(detail::Overloaded{
                   [&](seq::SensorWatch::Robots& w) {
                     for (std::string& n : w.names) {
                       if (n == old) n = chosen;
                     }
                   },
                   [&](seq::SensorWatch::Groups& w) {
                     for (auto& [r, arm] : w.groups) {
                       if (r == old) r = chosen;
                     }
                   },
                   [](auto&) {},
               },
               sensor.watch.value);
  }
  // 2. Programs.
  for (seq::Sequence& sequence : sequences) rename_in_steps(sequence.steps, old, chosen);
  // 3. Flashes.
  for (seq::WeldFlash& flash : flashes) {
    if (flash.robot == old) flash.robot = chosen;
  }
  // 4. Scenario joint overrides.
  for (seq::Scenario& scenario : scenarios) {
    for (auto& [r, q] : scenario.joints) {
      if (r == old) r = chosen;
    }
  }
  // 5. Robot-controller nodes.
  for (iomap::IoNode& node : io_map.nodes) {
    if (auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&node.kind)) {
      for (std::string& r : rc->robots) {
        if (r == old) r = chosen;
      }
    }
  }
  // 6. Bindings of the robot's program handshake points.
  for (iomap::IoBinding& binding : io_map.bindings) {
    // Only bindings whose aspect is Start, Done or Program are treated as naming a robot; a point
    // with no aspect, or another aspect, keeps its name even when it equals the old robot name.
    const auto& aspect = binding.point.aspect;
    const bool handshake = aspect && (*aspect == iomap::Aspect::Start || *aspect == iomap::Aspect::Done ||
                                      *aspect == iomap::Aspect::Program);
    if (handshake && binding.point.name == old) binding.point.name = chosen;
  }
  // 7. Cameras on the robot's links, and the cameras named after it.
  const std::string prefix = old + "/";
  // Collects (former, new) camera names so that vision sensors and part targets can follow once
  // every camera is renamed. For example, with old "r1" and chosen "r2", "r1/wrist" becomes
  // "r2/wrist", while a camera named exactly "r1" does not match the "r1/" prefix and stays.
  std::vector<std::pair<std::string, std::string>> camera_renames;
  for (seq::Camera& camera : cameras) {
    rename_link_mount(camera.mount, old, chosen);
    if (camera.name.starts_with(prefix)) {
      std::string renamed = chosen + "/" + camera.name.substr(prefix.size());
      // The exchange yields the former camera name as the pair's first element and leaves the new
      // one in the camera.
      camera_renames.emplace_back(std::exchange(camera.name, renamed), renamed);
    }
  }
  // 8. What looks through or pins those cameras follows them.
  for (const auto& [from, to] : camera_renames) {
    for (seq::Sensor& sensor : sensors) {
      if (auto* vision = std::get_if<seq::SensorKind::Vision>(&sensor.kind.value); vision && vision->camera == from) {
        vision->camera = to;
      }
    }
    // With the Camera kind only the exact-match branch of rename_part_target can apply, so only
    // entries and ports aimed at that camera change.
    rename_part_target(part::PartTargetKind::Camera, from, to);
  }
  // 9. Lidars on the robot's links (their names stay).
  for (seq::Lidar& lidar : lidars) rename_link_mount(lidar.mount, old, chosen);
  // 10. Part entries and connection ports.
  rename_part_target(part::PartTargetKind::Robot, old, chosen);
  return chosen;
}

// A vector whose length differs from the model's actuated joint count is refused with
// wrong_dof(expected, got), and the stored positions stay untouched. The new positions are stored
// before sync_attached_poses runs, so that call sees them.
Result<void, SceneError> Scene::set_joint_positions_for(RobotIndex robot, std::vector<double> positions) {
  SceneRobot& r = robot_at(robot);
  const std::size_t dof = r.model->actuated.size();
  if (positions.size() != dof) return std::unexpected(SceneError::wrong_dof(dof, positions.size()));
  r.joint_positions = std::move(positions);
  sync_attached_poses();
  return {};
}

// The pose is stored without any check and is followed by the same sync as a joint change.
void Scene::set_robot_base_pose_for(RobotIndex robot, const Pose& X_WB) {
  robot_at(robot).base_pose = X_WB;
  sync_attached_poses();
}

// Both refusals, an unknown link and then a failed material check, come before any change.
// link_materials grows to one slot per model link as needed. A link without a material starts from
// friction 0.5 and restitution 0.0, and only the values passed overwrite it. Passing only friction
// 0.8 to a fresh link gives {0.8, 0.0}.
Result<void, SceneError> Scene::set_link_material(RobotIndex robot, std::string_view link,
                                                  std::optional<double> friction, std::optional<double> restitution) {
  SceneRobot& r = robot_at(robot);
  const auto index = r.model->link_index(link);
  if (!index) return std::unexpected(SceneError::unknown_link(std::string(link)));
  if (auto checked = dynamics::check_link_material(friction, restitution); !checked)
    return std::unexpected(SceneError(scene_error::BadDynamics{checked.error().message()}));
  if (r.link_materials.size() < r.model->links.size()) r.link_materials.resize(r.model->links.size());
  std::optional<LinkMaterial>& material = r.link_materials[index->value()];
  if (!material) material = LinkMaterial{0.5, 0.0};
  if (friction) material->friction = *friction;
  if (restitution) material->restitution = *restitution;
  return {};
}

// Target names the model lacks, and joints without a q_index, are dropped silently. The result can
// therefore be shorter than `targets`, and the target values are not used.
std::vector<DofIndex> Scene::driver_joints(const SceneRobot& robot,
                                           std::span<const std::pair<std::string, double>> targets) {
  std::vector<DofIndex> out;
  const zorvane_model::RobotModel& m = *robot.model;
  for (const auto& [joint, value] : targets) {
    const auto j = m.joint_index(joint);
    if (j && m.joints[j->value()].q_index) out.push_back(*m.joints[j->value()].q_index);
  }
  return out;
}

// For a robot rename, names built from the robot follow as well. With "r1" renamed to "r2", an
// IoNode target "r1/controller" becomes "r2/controller" and a Tool target "r1/tool0" becomes
// "r2/tool0". For any other kind, only exact matches of that kind change.
void Scene::rename_part_target(part::PartTargetKind kind, std::string_view from, std::string_view to) {
  using part::PartTargetKind;
  const std::string prefix = std::string(from) + "/";
  const std::string old_controller = std::string(from) + "/controller";
  const std::string new_controller = std::string(to) + "/controller";
  const bool robot_kind = kind == PartTargetKind::Robot;
  // A robot's name reaches its tool rows ("<robot>/tool...") and its
  // controller row ("<robot>/controller").
  auto retarget = [&](PartTargetKind target_kind, std::string& target) {
    // The exact kind-and-name match is tested first, so it wins over the derived-name branches.
    if (target_kind == kind && target == from) {
      target = std::string(to);
    } else if (robot_kind && target_kind == PartTargetKind::IoNode && target == old_controller) {
      target = new_controller;
    } else if (robot_kind && target_kind == PartTargetKind::Tool && target.starts_with(prefix)) {
      target = std::string(to) + "/" + target.substr(prefix.size());
    }
  };
  for (connections::Port& port : connection_plan.ports) {
    retarget(port.target_kind, port.target);
    // Only for a robot rename is a port's io point also rewritten when it equals the robot's name.
    if (robot_kind && port.io && port.io->point == from) port.io->point = std::string(to);
  }
  for (part::PartEntry& entry : parts) retarget(entry.kind, entry.target);
}

}  // namespace zorvane_scene
