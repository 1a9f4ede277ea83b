// The scene's physics declarations: a robot's resolved dynamics, an
// obstacle's stated body properties, and those properties with a dynamic
// body's mass completed from its part pinning.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/dynamics/declaration_checks.hpp"
#include "zorvane_scene/records/dynamics/part_mass.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using zorvane_physics::BodyProps;

namespace {

// Wraps a message as a BadDynamics scene error, so each refusal below returns in one line with the
// message it was given.
std::unexpected<SceneError> bad_dynamics(std::string text) {
  return std::unexpected(SceneError(scene_error::BadDynamics{std::move(text)}));
}

}  // namespace

// An index past the robot list is refused before anything is read. Turning dynamics off only
// clears the robot's record. Turning it on resolves the settings against the robot's own model,
// and a failed resolve leaves the previous record in place. The given floating choice, including
// nullopt, overrides whatever the resolve produced.
Result<void, SceneError> Scene::set_robot_dynamics_with(RobotIndex robot, bool dynamic,
                                                        const dynamics::DynamicsSettings& settings,
                                                        std::optional<bool> floating) {
  if (robot.value() >= robots.size()) return bad_dynamics(cat("no robot at index ", robot.value()));
  SceneRobot& r = robots[robot.value()];
  if (!dynamic) {
    r.dynamics.reset();
    return {};
  }
  // Resolved with lenient set to false; any failure's message becomes the BadDynamics text.
  auto resolved = dynamics::resolve_dynamics(*r.model, settings, /*lenient=*/false);
  if (!resolved) return bad_dynamics(resolved.error().message());
  resolved->dynamics.floating = floating;
  r.dynamics = std::move(resolved->dynamics);
  return {};
}

// Passing nullopt clears the obstacle's physics. Stated props are checked first, so a refused set
// keeps the earlier value.
Result<void, SceneError> Scene::set_obstacle_physics(std::string_view name, std::optional<BodyProps> props) {
  const auto index = obstacle_index(name);
  if (!index) return std::unexpected(SceneError::unknown_obstacle(std::string(name)));
  if (props) {
    if (auto checked = dynamics::check_body_props(*props); !checked) return bad_dynamics(checked.error().message());
  }
  obstacles[index->value()].physics = std::move(props);
  return {};
}

// Returns nullopt for an unknown obstacle or one with no stated physics. Otherwise it returns a
// completed copy, so the stored props stay as stated. The mass is completed from the first part
// entry whose target is this obstacle's name, or with nullptr when no part pins it.
std::optional<BodyProps> Scene::resolved_body_props(std::string_view name) const {
  const auto index = obstacle_index(name);
  if (!index) return std::nullopt;
  const std::optional<BodyProps>& stated = obstacles[index->value()].physics;
  if (!stated) return std::nullopt;
  BodyProps props = *stated;
  const auto pin = std::ranges::find(parts, name, &part::PartEntry::target);
  dynamics::complete_mass(props, pin == parts.end() ? nullptr : &*pin);
  return props;
}

}  // namespace zorvane_scene
