#pragma once
// The physics settings of a bake, a plain copyable value whose fields carry
// the keywords of the Python `Physics` class. Metres, seconds, m/s²,
// N·m·s/rad.

#include <array>
#include <cstdint>
#include <optional>

namespace zorvane_scene::rollout {

struct PhysicsOptions {
  std::optional<double> ground;                    // height of a static ground plane; none: no ground
  std::array<double, 3> gravity{0.0, 0.0, -9.81};  // m/s²
  double passive_damping = 1.0;                    // on unpowered joints
  double settle = 0.0;                             // tail after the programs end, s
  std::uint32_t substeps = 4;                      // engine steps per scan tick
  bool world = false;                              // the engine owns the whole cell, not the declared scope
  bool anchored = true;                            // equipment stays pinned
  std::optional<bool> powered;                     // robot motors: on, off, or by program

  // What `zv.Physics(world=True)` gives: the whole cell, every other field
  // at its default.
  static PhysicsOptions whole_cell() {
    PhysicsOptions o;
    o.world = true;
    return o;
  }

  bool operator==(const PhysicsOptions&) const = default;
};

}  // namespace zorvane_scene::rollout
