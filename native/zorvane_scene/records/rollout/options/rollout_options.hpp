#pragma once
// The settings of a bake: its clock, its limits, its physics, how toolpath
// steps and motion steps are planned. Plain copyable values, so that the
// hosts that hand them over need not see the engine. Seconds, metres,
// radians.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zorvane_plan/planner.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"

namespace zorvane_scene::rollout {

// How a toolpath picks the tool's spin about its axis.
enum class SpinMode : std::uint8_t { Greedy, Optimize };

// Handed as they are to toolpath planning when a step starts a toolpath.
struct ToolpathSettings {
  std::optional<double> speed;        // m/s for samples without a feed; no entry point sets it
  SpinMode spin = SpinMode::Greedy;   // "greedy" or "optimize"
  double spin_step = 0.2617993877991494;  // rad (15°), the optimize grid
  double linear_step = 0.005;         // m: a segment is cut into max(1, ceil(max(len/0.005, angle/0.05))) steps
  double angular_step = 0.05;         // rad
  double jump = 0.5;                  // joint-space distance between samples seen as a configuration jump
  double tolerance = 0;
};


struct RolloutOptions {
  double dt = 0.01;             // s, positive and finite
  double max_duration = 120.0;  // s; a bake that has not finished by then fails
  std::optional<PhysicsOptions> physics;  // none: a kinematic bake
  ToolpathSettings toolpath;
  // Motion planning of StartMotion steps and toolpath approaches: joint
  // moves are checked at the cell's link step, as a user's plans are
  // (motion::plan_timed_joint_path).
  zorvane_plan::PlanOptions planner{.link_step = zorvane_plan::kPlanLinkStep, .link_weights = {}};
  std::size_t step_cap = 64;          // most transitions one program takes in one scan
};

// The most ticks a bake may ask for ((max_duration + settle) / dt) and the
// most engine steps per tick: past them a bake would hold the caller for
// hours, so it is refused before its first tick.
inline constexpr double kMaxBakeTicks = 1e7;
inline constexpr std::uint32_t kMaxSubsteps = 1000;

// Why a bake of these options could not end in reasonable time: "dt = {} s
// over up to {} s asks for more than {} ticks; take a larger dt", or
// "substeps = {} asks for more than {} engine steps per tick; take fewer
// substeps"; none when it can. dt and max_duration are taken as positive
// and finite (checked before).
std::optional<std::string> bake_size_fault(const RolloutOptions& options);

}  // namespace zorvane_scene::rollout
