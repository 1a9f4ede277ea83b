// The scan loop's clock over the model and the clock part: the tick count
// and the time it gives, the bake's time limit, and when a finished cell
// has settled enough for the bake to end.

#include <algorithm>

#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/clock.hpp"

namespace zorvane_scene::rollout {

namespace {

// How long a settling cell must stay at rest before a physics bake ends.
constexpr double kRestHold = 0.25;

}  // namespace

bool advance_clock(const RolloutModel& model, ClockState& clock) {
  ++clock.ticks;
  // A product, never a running sum: rounding does not build up over a bake.
  clock.now = model.options.dt * static_cast<double>(clock.ticks);
  return !(clock.now > model.options.max_duration && !clock.settle_start);
}

void note_rest(ClockState& clock, bool at_rest) {
  if (!clock.settle_start) return;
  if (!at_rest) {
    clock.at_rest_since.reset();
  } else if (!clock.at_rest_since) {
    clock.at_rest_since = clock.now;
  }
}

void note_finished(const ProgramsState& programs, ClockState& clock) {
  const auto& p = programs.runs;
  if (!clock.settle_start && !p.empty() && std::all_of(p.begin(), p.end(), [](const Program& x) { return x.finished(); })) {
    clock.settle_start = clock.now;
  }
}

bool bake_running(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs, bool lowered) {
  const auto& p = programs.runs;
  if (std::any_of(p.begin(), p.end(), [](const Program& x) { return !x.finished(); })) return true;
  if (clock.fixed_duration && clock.now + kTimeEps < *clock.fixed_duration) return true;
  const auto& physics = model.options.physics;
  if (!lowered || !physics) return false;
  if (!(physics->settle > 0) || p.empty()) return false;
  if (!clock.settle_start) return true;
  if (clock.now + kTimeEps >= *clock.settle_start + physics->settle) return false;
  if (clock.at_rest_since && clock.now + kTimeEps >= *clock.at_rest_since + kRestHold) return false;
  return true;
}

}  // namespace zorvane_scene::rollout
