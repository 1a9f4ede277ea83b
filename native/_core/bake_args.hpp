#pragma once
// The argument rules every bake of the module shares (the sequence bakes,
// scenario sweeps, live rollouts): the checks of times and limits, the
// reading of `physics=` and `toolpath_spin=`, and the default options.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"

struct _object;
typedef _object PyObject;

namespace zorvane_physics {
class PhysicsBackend;
}

namespace _core {

// A time or resolution must be finite and above zero: "{name} must be
// positive, got {}".
double positive(std::string_view name, double value);
// The limit of a run: "{name} must be a finite positive number of seconds,
// got {}".
double finite_limit(std::string_view name, double value);

// What a `physics=` argument asks for: an engine (with the Physics object's
// settings when it was one), or a kinematic bake.
struct PhysicsRequest {
  bool engine = false;
  std::optional<zorvane_scene::rollout::PhysicsOptions> settings;
};
// The one reading of `physics=` (absent or None, a Physics object, a bool,
// an engine name, anything else refused).
PhysicsRequest physics_request(PyObject* o);
// The engine a request asks for; none for a kinematic bake.
std::unique_ptr<zorvane_physics::PhysicsBackend> engine_for(const PhysicsRequest& request);

// The default options of every bake: the planner and toolpath settings, no
// physics.
zorvane_scene::rollout::RolloutOptions bake_options(double dt, double max_duration);
// "greedy", or "optimize"; anything else refused.
zorvane_scene::rollout::SpinMode spin_mode(const std::string& text);

// A sequence bake's options and engine request from its arguments, checked
// in this order (the order of the texts is part of the contract): dt,
// max_duration, plan_resolution, toolpath_spin, physics, then the size of
// the bake.
struct SequenceBakeSetup {
  zorvane_scene::rollout::RolloutOptions options;
  PhysicsRequest physics;
};
SequenceBakeSetup sequence_bake_setup(double dt, double max_duration, std::optional<double> plan_resolution,
                                      const std::optional<std::string>& toolpath_spin, PyObject* physics);

}  // namespace _core
