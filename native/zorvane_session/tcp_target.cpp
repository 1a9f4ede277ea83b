#include "zorvane_session/tcp_target.hpp"

#include <cmath>
#include <utility>

#include "zorvane_kin/kin_error.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/state_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_base::Result;
using zorvane_kin::ik::IkResult;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace wire = zorvane_scene::wire;

namespace {

zorvane_base::Pose target_pose(const TcpTarget& t) {
  const auto& [x, y, z, w] = t.quaternion;
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  // `n > 1e-9` is false for NaN too: no usable rotation means none.
  std::array<double, 4> unit{0.0, 0.0, 0.0, 1.0};
  if (n > 1e-9) unit = {x / n, y / n, z / n, w / n};
  return zorvane_base::Pose::from_xyz_quat(t.position, unit);
}

}  // namespace

Result<IkResult, SessionError> set_tcp_target_for(SessionHost& host, const RobotSelect& robot, TcpChooser choose,
                                                  const TcpTarget& target, zorvane_kin::ik::IkOptions options) {
  const bool listening = host.has_listeners();
  // The carried obstacles and the state are built in the hold of the move
  // itself, so they go out in the order of the cell's edits.
  auto solved = host.with_scene_emitting([&](Scene& scene, SessionHost::Messages& out) -> Result<IkResult, SessionError> {
    const auto index = resolve_robot(scene, robot);
    if (!index) return std::unexpected(index.error());
    const zorvane_model::RobotModel& model = *scene.robot_at(*index).model;
    auto goal = choose(model);
    if (!goal) return std::unexpected(std::move(goal.error()));

    const auto link = model.link_index(goal->link);
    if (!link) return std::unexpected(SceneError::unknown_link(goal->link));
    // A named group must exist; without a name, a robot whose link does not
    // settle among several declared groups solves with every joint.
    std::optional<std::size_t> group;
    auto resolved = scene.resolve_group(*index, goal->group, *link);
    if (resolved) {
      group = *resolved;
    } else if (goal->group) {
      return std::unexpected(std::move(resolved.error()));
    }
    options.mask = scene.group_joint_mask(*index, group);

    const std::vector<double> seed = scene.robot_at(*index).joint_positions;
    auto ik = scene.solve_ik_world_for(*index, *link, target_pose(target), seed, options);
    if (!ik) return std::unexpected(SceneError::wrong_dof(ik.error().expected(), ik.error().got()));
    // The best answer is applied whether or not it converged.
    auto applied = scene.set_joint_positions_for(*index, ik->q);
    if (!applied) return std::unexpected(std::move(applied.error()));

    if (listening) {
      wire::IkStatusMsg status{ik->converged, ik->pos_error, ik->rot_error, std::nullopt};
      // The group is named only where the robot has more than one to choose from.
      const std::vector<zorvane_model::Group> groups = model.groups();
      if (group && groups.size() > 1 && *group < groups.size()) status.group = groups[*group].name;
      if (!scene.attachments.empty()) out.emplace_back(obstacles_message_locked(host, scene));
      out.emplace_back(wire::state_message_with_ik(scene, std::pair{index->value(), std::move(status)}));
    }
    return std::move(*ik);
  });
  return solved;
}

Result<IkResult, SessionError> set_tcp_target_for(SessionHost& host, const RobotSelect& robot, const TcpGoal& goal,
                                                  const TcpTarget& target, zorvane_kin::ik::IkOptions options) {
  auto fixed = [&](const zorvane_model::RobotModel&) -> Result<TcpGoal, SessionError> { return goal; };
  return set_tcp_target_for(host, robot, fixed, target, std::move(options));
}

}  // namespace zorvane_session
