#pragma once
// A read-only view of a rollout's world for observers and renderers (scan.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/rollout_model.hpp"
#include "zorvane_scene/rollout/rollout_state.hpp"

namespace zorvane_scene {
class Scene;
struct ScenePoses;
}
namespace zorvane_scene::rollout {
class Rollout;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// A read-only view of a rollout for observers and renderers.
class WorldView {
 public:
  explicit WorldView(const Rollout& rollout);
  explicit WorldView(const PolicyWorld& world) : m_model(world.model), m_state(world.state) {}
  // Per program, its sequence name and its current flat step's name (none
  // once finished).
  std::vector<std::pair<std::string, std::optional<std::string>>> current_steps() const;
  // The camera's current world pose; none for an index out of range or an
  // anchor that does not exist.
  std::optional<Pose> camera_pose(std::size_t camera) const;
  // The world's cell (its structure: robots, obstacles' shapes and flags,
  // cameras, lidars) and where it stands now: obstacles where they are,
  // carried ones where their links hold them, robots at their current
  // joints and bases. Pictures and sweeps read the two together.
  const Scene& cell() const;
  const ScenePoses& poses() const;
  // The rollout clock (s).
  double clock() const;
  // The vehicle's current frame (its position, turned about +z by its
  // heading); none without a vehicle of that name.
  std::optional<Pose> vehicle_pose(std::string_view name) const;

 private:
  const RolloutModel& m_model;
  const RolloutState& m_state;
};

}  // namespace zorvane_scene::rollout
