// The hub's bake entry points for the Python module: one copy of the scene
// per bake, the scenario applied to it once, and the session's bake road
// on that copy.

#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace _core::hub {

using zorvane_scene::Scene;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_session::BakeOutcome;

namespace {

// The scene copy with the scenario applied, or the scene error's text; a
// refusal here is the caller's alone and is told to no studio.
zorvane_base::Result<Scene, std::string> applied_copy(const SceneHub& hub, const std::optional<std::string>& normal) {
  Scene copy = hub.snapshot();
  if (normal)
    if (auto applied = copy.apply_scenario(*normal); !applied) return std::unexpected(applied.error().message());
  return copy;
}

}  // namespace

BakeOutcome SceneHub::simulate_sequences_driven(std::span<const std::string> names,
                                                const std::optional<std::string>& scenario,
                                                const RolloutOptions& options, zorvane_session::Engine physics,
                                                zorvane_session::PolicyDrivers drivers) {
  const auto normal = zorvane_session::normalised_scenario(scenario);
  auto copy = applied_copy(*this, normal);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return zorvane_session::bake_sequences_on(*this, std::move(*copy), names, normal, options, std::move(physics),
                                            std::move(drivers));
}

BakeOutcome SceneHub::simulate_physics(const std::optional<std::string>& scenario, const RolloutOptions& options,
                                       zorvane_session::Engine physics, double duration) {
  const auto normal = zorvane_session::normalised_scenario(scenario);
  auto copy = applied_copy(*this, normal);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto idle = [&](const Scene& c) { return c.idle_rollout(duration, options, std::move(physics)); };
  return zorvane_session::bake_idle_on(*this, std::move(*copy), "physics", normal, idle);
}

void SceneHub::publish_timeline(const Scene& scene, const zorvane_session::SequenceTimeline& timeline,
                                std::string_view label) {
  store_baked(scene, timeline);
  if (!has_listeners()) return;
  zorvane_scene::wire::SequenceResultMessage m;
  m.ok = true;
  m.sequence = std::string(label);
  m.scenario = timeline.scenario;
  m.timeline = zorvane_session::timeline_msg(scene, timeline);
  emit(m);
}

zorvane_session::Baked SceneHub::timeline_from_trajectory(zorvane_scene::RobotIndex robot,
                                                          const zorvane_traj::JointTrajectory& trajectory,
                                                          std::string_view label) const {
  return m_scene.with([&](const Scene& scene) {
    return zorvane_session::Baked{scene.timeline_from_trajectory(robot, trajectory, label), scene};
  });
}

}  // namespace _core::hub
