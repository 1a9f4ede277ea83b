// The hub's bake entry points for the Python module: one copy of the scene
// per bake, the scenario applied to it once (a refusal there is the
// caller's alone and is told to no studio), and the session's bake road on
// that copy.

#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace _core::hub {

using zorvane_scene::Scene;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_session::BakeOutcome;

BakeOutcome SceneHub::simulate_sequences_driven(std::span<const std::string> names,
                                                const std::optional<std::string>& scenario,
                                                const RolloutOptions& options, zorvane_session::Engine physics,
                                                zorvane_session::PolicyDrivers drivers) {
  const auto normal = zorvane_session::normalised_scenario(scenario);
  auto copy = zorvane_session::scenario_copy(*this, normal);
  if (!copy) return std::unexpected(zorvane_session::bake_error::Scenario{std::move(copy.error())});
  return zorvane_session::bake_sequences_on(*this, std::move(*copy), names, normal, options, std::move(physics),
                                            std::move(drivers));
}

BakeOutcome SceneHub::simulate_physics(const std::optional<std::string>& scenario, const RolloutOptions& options,
                                       zorvane_session::Engine physics, double duration) {
  const auto normal = zorvane_session::normalised_scenario(scenario);
  auto copy = zorvane_session::scenario_copy(*this, normal);
  if (!copy) return std::unexpected(zorvane_session::bake_error::Scenario{std::move(copy.error())});
  auto idle = [&](const Scene& c) {
    return zorvane_scene::rollout::idle_rollout(c, duration, options, std::move(physics));
  };
  return zorvane_session::bake_idle_on(*this, std::move(*copy), "physics", normal, idle);
}

SceneHub::Answer<void> SceneHub::publish_timeline(const Scene& scene, const zorvane_session::SequenceTimeline& timeline,
                                                  std::string_view label) {
  return zorvane_session::emit_timeline_as(*this, scene, timeline, label);
}

SceneHub::Answer<zorvane_session::Baked> SceneHub::timeline_from_trajectory(
    const RobotSelect& robot, const zorvane_traj::JointTrajectory& trajectory, std::string_view label) const {
  return m_scene.with([&](const Scene& scene) {
    return zorvane_session::on_robot(scene, robot, [&](zorvane_scene::RobotIndex i) -> Answer<zorvane_session::Baked> {
      // A track the robot cannot be posed from would only fail later, in
      // every query of the timeline.
      const std::size_t dof = scene.robot_at(i).model->actuated.size();
      if (trajectory.times.empty() || trajectory.positions.size() != trajectory.times.size())
        return std::unexpected(zorvane_scene::SceneError::wrong_dof(dof, 0));
      for (const auto& q : trajectory.positions)
        if (q.size() != dof) return std::unexpected(zorvane_scene::SceneError::wrong_dof(dof, q.size()));
      return zorvane_session::Baked{zorvane_scene::rollout::timeline_from_trajectory(scene, i, trajectory, label),
                                    scene};
    });
  });
}

}  // namespace _core::hub
