#pragma once
// The Python `Physics` class: how a physics bake runs. An immutable record,
// validated when built; the bake entry points and the studio server read its
// fields and give them effect.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "zorvane_scene/records/rollout/options/physics_options.hpp"

namespace _core {

struct Physics {
  std::string engine = "tarvex";
  bool world = false;                // true: the engine owns the whole cell
  std::optional<double> ground;      // height of a static ground plane, m
  bool anchored = true;              // equipment stays pinned
  std::uint32_t substeps = 4;        // engine steps per 100 Hz scan tick, >= 1
  std::array<double, 3> gravity{0.0, 0.0, -9.81};  // m/s²
  std::optional<bool> powered;       // robot motors: on, off, or by context
  double passive_damping = 1.0;      // N·m·s/rad on unpowered joints
  double settle = 0.0;               // tail after the programs end, s
};

// The rollout's physics options for these settings.
zorvane_scene::rollout::PhysicsOptions physics_options_of(const Physics& p);

// "Physics(engine='tarvex', world=False, ...)".
std::string physics_repr(const Physics& p);

void register_physics(nanobind::module_& m);

}  // namespace _core
