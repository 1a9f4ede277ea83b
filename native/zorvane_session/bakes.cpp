/*
 * Runs the session's bakes from a scene copy to a stored, announced timeline. A public entry
 * normalises the scenario and takes a copy with it applied, and bake_road times the rollout's
 * preparation and run on that copy. conclude then sets the timeline's scenario, runs the
 * after-bake passes, measures the planning time, and has store_and_tell store the bake and
 * broadcast the result. Each failure along the way is broadcast as a failed `sequence_result` by
 * emit_failed and returned as a BakeError. Sweeps split this road into sweep_scene, scenario_world
 * and conclude_sweep_run, and baked_result_message rebuilds the last announcement from the stored
 * BakeNote.
 */
#include "zorvane_session/bakes.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using zorvane_scene::SceneError;
using zorvane_scene::rollout::Rollout;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_scene::rollout::SeqError;
using zorvane_scene::wire::SequenceResultMessage;

namespace {

// Joins the names with " + ", so {"pick", "place"} gives "pick + place". An empty list gives an
// empty string, which bake_label replaces with "physics".
std::string joined(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += " + ";
    out += name;
  }
  return out;
}

void emit_failed(SessionHost& host, std::string label, std::optional<std::string> scenario, std::string error,
                 std::optional<std::uint32_t> stream) {
  // A failure message carries no timeline. `stream` is set only by callers of emit_stream_failed,
  // and every other path here passes nullopt.
  SequenceResultMessage m;
  m.ok = false;
  m.sequence = std::move(label);
  m.scenario = std::move(scenario);
  m.error = std::move(error);
  m.stream = stream;
  host.emit(m);
}

SequenceResultMessage ok_result(std::string label, const Scene& scene, const SequenceTimeline& timeline,
                                std::optional<double> planning_time_ms) {
  SequenceResultMessage m;
  m.ok = true;
  m.sequence = std::move(label);
  m.scenario = timeline.scenario;
  m.timeline = timeline_msg(scene, timeline);
  m.planning_time_ms = planning_time_ms;
  return m;
}

// Stores the bake and tells every studio, the result in its place in the
// broadcast's order of stored bakes. The timeline message samples every
// track for the studio: built only when a studio is there to read it, and
// before the bake is stored.
void store_and_tell(SessionHost& host, const Scene& scene, const SequenceTimeline& timeline, std::string label,
                    std::optional<double> planning_time_ms) {
  std::optional<zorvane_scene::wire::ServerMessage> result;
  // The note copies `label` before the next line moves it into the message.
  const BakeNote note{label, planning_time_ms};
  if (host.has_listeners()) result.emplace(ok_result(std::move(label), scene, timeline, planning_time_ms));
  // Passes null when no studio listens, so the host only stores the bake.
  host.store_baked_and_emit(scene, timeline, note, result ? &*result : nullptr);
}

// The road of every bake once the copy is ready: timed preparation and
// run, after-bake passes, store, tell. `prepare` builds the rollout on the
// copy.
BakeOutcome conclude(SessionHost& host, std::string label, Scene copy, const std::optional<std::string>& normal,
                     zorvane_base::Result<SequenceTimeline, SeqError> timeline, std::optional<double> start) {
  // Every failure in conclude is told under the bake's label and normalised scenario, then
  // returned.
  auto fail = [&](BakeError error) -> BakeOutcome {
    emit_failed(host, label, normal, error.message(), std::nullopt);
    return std::unexpected(std::move(error));
  };
  if (!timeline) return fail(bake_error::Rollout{std::move(timeline.error())});
  // The scenario is set before the passes and the store, so both the stored timeline and the
  // message carry it.
  timeline->scenario = normal;
  // This bake's own pass failures: a timeline missing a declared cloth is
  // not a finished bake.
  if (auto failures = host.after_bake(copy, *timeline); !failures.empty()) {
    return fail(bake_error::Passes{std::move(failures)});
  }
  // The time is measured after the passes, so it covers preparation, the run and the passes. For
  // example, a start of 1000 and a now of 1250 give 250 ms. With no start there is no planning
  // time.
  const std::optional<double> planning = start ? std::optional<double>(host.now_ms() - *start) : std::nullopt;
  store_and_tell(host, copy, *timeline, label, planning);
  // The copy is moved only after store_and_tell has finished reading it.
  return Baked{std::move(*timeline), std::move(copy)};
}

// The road of every bake once the copy is ready: timed preparation and
// run, after-bake passes, store, tell. `prepare` builds the rollout on the
// copy.
template <class Prepare>
BakeOutcome bake_road(SessionHost& host, std::string label, Scene copy, const std::optional<std::string>& normal,
                      Prepare&& prepare) {
  // The clock starts before preparation, so the planning time includes it.
  const double start = host.now_ms();
  // `prepare` sees the copy only as const. The copy itself is moved into conclude afterwards.
  auto rollout = prepare(static_cast<const Scene&>(copy));
  // A failed preparation goes through conclude, so it is told and returned the same way as a
  // failed run.
  if (!rollout) return conclude(host, std::move(label), std::move(copy), normal, std::unexpected(std::move(rollout.error())), start);
  return conclude(host, std::move(label), std::move(copy), normal, std::move(*rollout).run(), start);
}

}  // namespace

zorvane_base::Result<Scene, SceneError> scenario_copy(SessionHost& host, const std::optional<std::string>& scenario) {
  Scene copy = host.snapshot();
  if (const auto normal = normalised_scenario(scenario))
    if (auto applied = copy.apply_scenario(*normal, &zorvane_scene::iomap::input_wires); !applied) return std::unexpected(std::move(applied.error()));
  return copy;
}

std::shared_ptr<const SweepScene> sweep_scene(SessionHost& host) {
  auto sweep = std::make_shared<SweepScene>();
  sweep->base = host.snapshot();
  // The definitions are moved out and then cleared, so copies of `base` do not each carry every
  // scenario.
  sweep->defined = std::move(sweep->base.scenarios);
  sweep->base.set_scenarios({});
  // The first definition of a name, as the scene's own lookup finds it.
  for (std::size_t i = 0; i < sweep->defined.size(); ++i) sweep->by_name.emplace(sweep->defined[i].name, i);
  return sweep;
}

zorvane_base::Result<Scene, SceneError> scenario_world(const SweepScene& sweep, std::string_view scenario) {
  Scene world = sweep.base;
  // "baseline" or a missing scenario skips this block, so the world is a plain copy of the base.
  if (const auto normal = normalised_scenario(std::string(scenario))) {
    // A name with no definition leaves the world with none, and apply_scenario decides whether
    // that is an error.
    if (auto it = sweep.by_name.find(*normal); it != sweep.by_name.end())
      world.set_scenarios({sweep.defined[it->second]});
    if (auto applied = world.apply_scenario(*normal, &zorvane_scene::iomap::input_wires); !applied)
      return std::unexpected(std::move(applied.error()));
  }
  return world;
}

zorvane_base::Result<SequenceTimeline, BakeError> conclude_sweep_run(
    SessionHost& host, const std::string& label, const std::string& scenario,
    zorvane_base::Result<SequenceTimeline, SeqError> run, bool passes, FunctionRef<const Scene&()> world,
    bool& stored) {
  // Cleared first, so every return path leaves `stored` meaningful.
  stored = false;
  const auto normal = normalised_scenario(scenario);
  auto fail = [&](BakeError error) -> zorvane_base::Result<SequenceTimeline, BakeError> {
    emit_failed(host, label, normal, error.message(), std::nullopt);
    return std::unexpected(std::move(error));
  };
  if (!run) return fail(bake_error::Rollout{std::move(run.error())});
  run->scenario = normal;
  if (passes) {
    // `world()` is called only when passes are declared, and again below only when a studio
    // listens.
    if (auto failures = host.after_bake(world(), *run); !failures.empty())
      return fail(bake_error::Passes{std::move(failures)});
  }
  if (host.has_listeners()) {
    // A sweep run carries no planning time.
    store_and_tell(host, world(), *run, label, std::nullopt);
    stored = true;
  }
  // The run is returned whether or not it was stored here. When it was not, `stored` is false and
  // storing it falls to the caller.
  return std::move(*run);
}

BakeOutcome conclude_bake(SessionHost& host, std::string label, Scene copy, const std::optional<std::string>& scenario,
                          zorvane_base::Result<SequenceTimeline, SeqError> run, std::optional<double> planning_time_ms) {
  // A planning time measured by the caller is passed through as a start
  // `planning_time_ms` before now.
  const std::optional<double> start =
      planning_time_ms ? std::optional<double>(host.now_ms() - *planning_time_ms) : std::nullopt;
  return conclude(host, std::move(label), std::move(copy), normalised_scenario(scenario), std::move(run), start);
}

std::string bake_label(std::span<const std::string> names) { return names.empty() ? "physics" : joined(names); }

std::optional<std::string> normalised_scenario(const std::optional<std::string>& scenario) {
  // The comparison is exact and case-sensitive, so "Baseline" is kept as a scenario name.
  if (!scenario || *scenario == "baseline") return std::nullopt;
  return scenario;
}

BakeOutcome simulate_sequences_and_emit_driven(SessionHost& host, std::span<const std::string> names,
                                               const std::optional<std::string>& scenario,
                                               const RolloutOptions& options, Engine physics, PolicyDrivers drivers) {
  const auto normal = normalised_scenario(scenario);
  auto copy = scenario_copy(host, normal);
  if (!copy) {
    // A scenario that does not apply is told under the joined names and returned as
    // bake_error::Scenario, before any rollout is built.
    emit_failed(host, joined(names), normal, copy.error().message(), std::nullopt);
    return std::unexpected(bake_error::Scenario{std::move(copy.error())});
  }
  // bake_sequences_on normalises the scenario again, which changes nothing because a normalised
  // value is never "baseline".
  return bake_sequences_on(host, std::move(*copy), names, normal, options, std::move(physics), std::move(drivers));
}

BakeOutcome bake_sequences_on(SessionHost& host, Scene copy, std::span<const std::string> names,
                              const std::optional<std::string>& scenario, const RolloutOptions& options,
                              Engine physics, PolicyDrivers drivers) {
  // The lambda moves `physics` and `drivers` out of this frame, which is valid because bake_road
  // calls `prepare` exactly once.
  return bake_road(host, joined(names), std::move(copy), normalised_scenario(scenario), [&](const Scene& c) {
    return zorvane_scene::rollout::prepare_rollout(c, names, options, std::move(physics), std::move(drivers));
  });
}

BakeOutcome bake_and_emit(SessionHost& host, std::string_view label, const std::optional<std::string>& scenario,
                          IdleBake bake) {
  const auto normal = normalised_scenario(scenario);
  auto copy = scenario_copy(host, normal);
  if (!copy) {
    emit_failed(host, std::string(label), normal, copy.error().message(), std::nullopt);
    return std::unexpected(bake_error::Scenario{std::move(copy.error())});
  }
  return bake_idle_on(host, std::move(*copy), label, normal, bake);
}

BakeOutcome bake_idle_on(SessionHost& host, Scene copy, std::string_view label,
                         const std::optional<std::string>& scenario, IdleBake bake) {
  return bake_road(host, std::string(label), std::move(copy), normalised_scenario(scenario),
                   [&](const Scene& c) { return bake(c); });
}

BakeOutcome simulate_physics_and_emit_with(SessionHost& host, const std::optional<std::string>& scenario,
                                           double duration, const RolloutOptions& options, Engine physics) {
  // `duration` and `physics` are captured by reference, and the engine is moved out on the single
  // call.
  auto idle = [&](const Scene& copy) { return zorvane_scene::rollout::idle_rollout(copy, duration, options, std::move(physics)); };
  return bake_and_emit(host, "physics", scenario, idle);
}

BakeOutcome simulate_client_bake(SessionHost& host, std::span<const std::string> names,
                                 const std::optional<std::string>& scenario, RolloutOptions options,
                                 bool physics_requested) {
  // The bake stream is joined before physics is checked, so a refused bake has still stopped it.
  host.join_bake_stream();
  Engine engine;
  if (physics_requested) {
    auto offered = host.physics();
    if (!offered) {
      // The refusal is told under the joined names, with no stream, and no copy of the scene is
      // taken.
      emit_stream_failed(host, joined(names), scenario, kPhysicsRefused, std::nullopt);
      return std::unexpected(bake_error::Refused{std::string(kPhysicsRefused)});
    }
    engine = std::move(offered->engine);
    // `options` is taken by value, so the host's physics settings replace those in this copy only.
    options.physics = std::move(offered->options);
  }
  // A studio bake has no policy drivers.
  return simulate_sequences_and_emit_driven(host, names, scenario, options, std::move(engine), {});
}

zorvane_base::Result<void, SessionError> emit_timeline(SessionHost& host, const Scene& scene,
                                                       const SequenceTimeline& timeline) {
  return emit_timeline_as(host, scene, timeline, joined(timeline.sequences));
}

zorvane_base::Result<void, SessionError> emit_timeline_as(SessionHost& host, const Scene& scene,
                                                          const SequenceTimeline& timeline, std::string_view label) {
  // Checked before it is stored: a newly connected studio is shown the
  // stored bake, which must read against its scene.
  if (auto fits = timeline_fits(scene, timeline); !fits) return fits;
  // No planning time is recorded for a timeline built elsewhere.
  store_and_tell(host, scene, timeline, std::string(label), std::nullopt);
  return {};
}

std::optional<SequenceResultMessage> baked_result_message(SessionHost& host) {
  BakeNote note;
  // host.baked fills `note` with the stored label and time.
  auto baked = host.baked(note);
  if (!baked) return std::nullopt;
  // The message the bake was announced with, built again from the same
  // copies.
  std::string label = note.label ? std::move(*note.label) : bake_label(baked->second.sequences);
  return ok_result(std::move(label), baked->first, baked->second, note.planning_time_ms);
}

void emit_stream_failed(SessionHost& host, std::string_view label, const std::optional<std::string>& scenario,
                        std::string_view error, std::optional<std::uint32_t> stream) {
  // The scenario is normalised here, so callers may pass "baseline" as it stands.
  emit_failed(host, std::string(label), normalised_scenario(scenario), std::string(error), stream);
}

void emit_physics_refused(SessionHost& host, const std::optional<std::string>& scenario) {
  emit_stream_failed(host, "physics", scenario, kPhysicsRefused, std::nullopt);
}

}  // namespace zorvane_session
