#pragma once
// When paint flows over a baked cycle: the cell's enable signal (the gate
// lane, always on without one) and the program's own trigger (the feed
// strokes of the toolpath the robot ran, each widened by its brush's lead
// and lag) must agree. Also applicators made ready for the film integrator
// and the effective trigger written as a signal lane. Seconds, metres.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/coat/coat.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::coat {

// An applicator ready for the film integrator.
struct Prepared {
  std::vector<std::array<double, 3>> points;  // (u, w, weight), weights summing to 1
  Pattern pattern;
  double standoff = 0;     // m
  double radius = 0;       // m: half-extent of the footprint
  double density = 0;      // m/s per unit of footprint weight: landed flow / footprint integral
  double flow = 0;         // m³/s
  double landed_flow = 0;  // m³/s: flow · transfer efficiency
  double max_range = 0;    // m
  double near = 0;         // m: nearer than this the pattern says nothing
};

// The applicator checked, its footprint integrated over a 512 × 512 grid
// (Applicator "the pattern integrates to zero over its own footprint"
// unless the integral is positive and finite) and a 10 × 10 quadrature.
zorvane_base::Result<Prepared, CoatError> prepare(const Applicator& applicator);

// One window of the program trigger.
struct TriggerSpan {
  double start = 0;
  double end = 0;
  std::size_t applicator = 0;  // into Trigger::prepared
  double flow = 1.0;           // the brush's flow multiplier
  std::size_t brush = 0;       // into Trigger::brushes
};

// What sprays at one instant.
struct Spraying {
  std::size_t applicator = 0;
  double flow = 1.0;
  std::size_t brush = 0;
};

// The gate and the program's windows of one robot over one timeline; it
// borrows the gate lane and lives no longer than the call that made it.
struct Trigger {
  std::optional<std::size_t> default_applicator;  // 0 when the caller gave an applicator
  std::vector<Prepared> prepared;                 // the caller's first, then by first use
  std::vector<std::string> brushes;               // by first use; entry 0 is "" (strokes without a brush)
  std::optional<std::vector<TriggerSpan>> spans;  // absent when the robot ran no toolpath
  const rollout::BoolTrack* gate = nullptr;

  // In order: the gate lane (UnknownSignal), the caller's applicator
  // prepared, the robot's process spans (NoApplicator for a stroke without
  // a brush, or a robot without toolpath, when no applicator was given),
  // each brush and its applicator looked up (UnknownBrush,
  // UnknownApplicator) and prepared once per applicator name.
  static zorvane_base::Result<Trigger, CoatError> resolve(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::size_t robot, const std::optional<std::string>& gate,
                                                          const std::optional<Applicator>& applicator);

  // Whether the gate is high at τ: no gate, or its last change at or before
  // τ + 1e-12 is high (low before its first change).
  bool gate_high(double tau) const;
  // What the program sprays at τ: the first window holding τ, or the
  // default applicator when the robot ran no toolpath.
  std::optional<Spraying> sprays(double tau) const;
};

// The applicator of the trigger lane and of the baked paint report: it only
// makes strokes without a brush resolvable; its numbers are never used.
Applicator placeholder_applicator();

// The most samples one walk over a cycle may take.
inline constexpr std::uint64_t kMaxCycleSamples = 10'000'000;

// The samples a walk over a cycle of `duration` at `step` takes, or
// TooManySamples (showing `dt`) past kMaxCycleSamples.
zorvane_base::Result<std::uint64_t, CoatError> cycle_samples(double dt, double step, double duration);

// Calls f(t, τ) for t = 0, then t + step, ... (repeated addition), with
// τ = min(t, duration); stops after the first t ≥ duration or once t passes
// duration + 1e-9. Nothing for a duration below -1e-9 or not a number.
template <class F>
void walk_cycle(double duration, double step, F&& f) {
  if (!(duration + 1e-9 >= 0)) return;
  for (double t = 0;; t += step) {
    if (t > duration + 1e-9) return;
    f(t, t < duration ? t : duration);
    if (t >= duration) return;
  }
}

// The effective trigger (gate AND program) sampled every `dt` (0.01 when
// not positive) as a signal lane named `lane`, its first change at 0.
zorvane_base::Result<rollout::BoolTrack, CoatError> trigger_track(const Scene& scene,
                                                                  const rollout::SequenceTimeline& timeline,
                                                                  std::size_t robot,
                                                                  const std::optional<std::string>& gate,
                                                                  std::string lane, double dt);

}  // namespace zorvane_scene::coat
