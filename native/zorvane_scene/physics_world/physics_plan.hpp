#pragma once
// The physics plan: an audit of what a physics bake would hand the engine,
// computed from the same rigid units and robot dynamics as the lowering:
// one row per ground, unit and simulated robot with its kind, members, mass
// and the reason that decided it; the count of obstacles mirrored one by
// one; and the pairs of bodies that already interpenetrate at the start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_scene/records/rollout/options/physics_options.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::physics_world {

enum class PlannedKind : std::uint8_t { Ground, Fixed, Dynamic, Robot };

// "ground", "fixed", "dynamic" or "robot".
std::string_view planned_kind_name(PlannedKind kind);

struct PlannedBody {
  std::string name;                  // a unit's name, a robot's instance name, or "ground"
  PlannedKind kind = PlannedKind::Fixed;
  std::vector<std::string> members;  // the unit's obstacles, anchor first; empty for ground and robots
  std::string reason;
  std::optional<double> mass_kg;
  friend bool operator==(const PlannedBody&, const PlannedBody&) = default;
};

struct PhysicsPlan {
  std::vector<PlannedBody> rows;
  std::vector<std::pair<std::string, std::string>> overlaps;  // (unit, obstacle) starting in contact
  std::size_t mirrors = 0;  // enabled obstacles of no unit, mirrored one by one

  // The plan as a Markdown table, then the mirror count and the overlaps
  // when there are any.
  std::string to_markdown() const;
};

// What a physics bake of the scene with these options would hand the engine,
// and why.
PhysicsPlan physics_plan(const Scene& scene, const rollout::PhysicsOptions& options);

}  // namespace zorvane_scene::physics_world
