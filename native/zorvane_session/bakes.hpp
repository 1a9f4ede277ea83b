#pragma once
// The session's bake road: a cell's programs (or a bake without programs)
// run on a copy of the scene, timed, kept as the host's last bake, passed
// through the declared after-bake passes, and told to every studio as one
// `sequence_result`. Only the copy is taken under the scene lock; the bake
// itself runs on the caller's thread without it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/baked.hpp"
#include "zorvane_session/function_ref.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_physics {
class PhysicsBackend;
}  // namespace zorvane_physics
namespace zorvane_scene::rollout {
class Rollout;
class SeqError;
struct RegisteredPolicy;
}  // namespace zorvane_scene::rollout
namespace zorvane_scene::wire {
struct SequenceResultMessage;
}  // namespace zorvane_scene::wire

namespace zorvane_session {

using Engine = std::unique_ptr<zorvane_physics::PhysicsBackend>;
using PolicyDrivers = std::vector<zorvane_scene::rollout::RegisteredPolicy>;
// A baked timeline with the scene copy it was baked from (the scenario
// applied), or why the bake failed.
struct Baked {
  SequenceTimeline timeline;
  zorvane_scene::Scene scene;
};
using BakeOutcome = zorvane_base::Result<Baked, BakeError>;

// The names joined by " + ", "physics" for none.
std::string bake_label(std::span<const std::string> names);
// Absent or exactly "baseline": none.
std::optional<std::string> normalised_scenario(const std::optional<std::string>& scenario);

// A copy of the host's scene with the (normalised) scenario applied, or
// the scene's error when it does not apply.
zorvane_base::Result<zorvane_scene::Scene, zorvane_scene::SceneError> scenario_copy(
    SessionHost& host, const std::optional<std::string>& scenario);
// A scenario sweep's scene: one snapshot of the host's scene with its
// scenario definitions taken out, shared read-only by every run of the
// sweep. A run makes its own world from it when it is taken up, so a sweep
// holds one world per run in progress, not one per scenario.
struct SweepScene {
  zorvane_scene::Scene base;  // the snapshot, without scenario definitions
  std::vector<zorvane_scene::seq::Scenario> defined;
  std::map<std::string, std::size_t, std::less<>> by_name;  // first definition of each name
};
std::shared_ptr<const SweepScene> sweep_scene(SessionHost& host);
// The world one run of the sweep bakes: a copy of the base keeping only the
// scenario it runs among its definitions (so worlds, and the timelines
// that keep them, grow with the scenario count, not with its square), with
// that scenario applied; the scene's error when it does not apply. The
// same scenario gives the same world every time.
zorvane_base::Result<zorvane_scene::Scene, zorvane_scene::SceneError> scenario_world(const SweepScene& sweep,
                                                                                     std::string_view scenario);

// The tail of one run of a sweep (whose rollout ran on a worker), as
// conclude_bake does it, but asking for the run's world only when it is
// needed: the after-bake passes when `passes` (some are declared), and
// the store and the result told when a studio listens. A run that is not
// stored then is left for the caller to store. Returns the finished
// timeline (its scenario set), or the failure, told like any bake's.
zorvane_base::Result<SequenceTimeline, BakeError> conclude_sweep_run(
    SessionHost& host, const std::string& label, const std::string& scenario,
    zorvane_base::Result<SequenceTimeline, zorvane_scene::rollout::SeqError> run, bool passes,
    FunctionRef<const zorvane_scene::Scene&()> world, bool& stored);

// Bakes the named programs on a scenario-applied copy of the scene and
// tells the studios; the failure (scenario, preparation, run, or the
// failures of the after-bake passes) is told too and returned. A
// bake whose passes failed is neither stored nor shown as a success.
BakeOutcome simulate_sequences_and_emit_driven(SessionHost& host, std::span<const std::string> names,
                                               const std::optional<std::string>& scenario,
                                               const zorvane_scene::rollout::RolloutOptions& options, Engine physics,
                                               PolicyDrivers drivers);

// The same on a copy the caller took and applied the (normalised)
// scenario to, so that a bake copies the scene and applies its scenario
// once.
BakeOutcome bake_sequences_on(SessionHost& host, zorvane_scene::Scene copy, std::span<const std::string> names,
                              const std::optional<std::string>& scenario,
                              const zorvane_scene::rollout::RolloutOptions& options, Engine physics,
                              PolicyDrivers drivers);

// The tail of a bake whose rollout ran elsewhere (a sweep runs its bakes
// on worker threads, then concludes them in order): the failure told, or
// the after-bake passes, the store and the result told, as the bake road
// does once its run is over.
BakeOutcome conclude_bake(SessionHost& host, std::string label, zorvane_scene::Scene copy,
                          const std::optional<std::string>& scenario,
                          zorvane_base::Result<SequenceTimeline, zorvane_scene::rollout::SeqError> run,
                          std::optional<double> planning_time_ms);

// Builds the rollout a program-less bake runs, on the copy it is handed.
using IdleBake = FunctionRef<zorvane_base::Result<zorvane_scene::rollout::Rollout, zorvane_scene::rollout::SeqError>(
    const zorvane_scene::Scene&)>;
// The program-less bake under `label`, otherwise as the sequence bake.
BakeOutcome bake_and_emit(SessionHost& host, std::string_view label, const std::optional<std::string>& scenario,
                          IdleBake bake);
// bake_and_emit on a copy the caller prepared.
BakeOutcome bake_idle_on(SessionHost& host, zorvane_scene::Scene copy, std::string_view label,
                         const std::optional<std::string>& scenario, IdleBake bake);
// bake_and_emit under "physics" with an idle rollout of `duration` seconds.
BakeOutcome simulate_physics_and_emit_with(SessionHost& host, const std::optional<std::string>& scenario,
                                           double duration, const zorvane_scene::rollout::RolloutOptions& options,
                                           Engine physics);

// The studio's bake of programs: a running bake stream is stopped and
// joined first; with physics asked for, the host's engine and its settings
// are used, and a host without one has the refusal told under the joined
// names and returned.
BakeOutcome simulate_client_bake(SessionHost& host, std::span<const std::string> names,
                                 const std::optional<std::string>& scenario,
                                 zorvane_scene::rollout::RolloutOptions options, bool physics_requested);

// Makes an already built timeline the last bake; studios that listen are
// shown it under the timeline's sequences joined by " + ". A timeline that
// does not fit the scene (timeline_fits) is refused and nothing is stored.
zorvane_base::Result<void, SessionError> emit_timeline(SessionHost& host, const zorvane_scene::Scene& scene,
                                                       const SequenceTimeline& timeline);
// The same under the given label.
zorvane_base::Result<void, SessionError> emit_timeline_as(SessionHost& host, const zorvane_scene::Scene& scene,
                                                          const SequenceTimeline& timeline, std::string_view label);
// The result a newly connected studio is shown: the last bake, labelled by
// bake_label; none before the first bake.
std::optional<zorvane_scene::wire::SequenceResultMessage> baked_result_message(SessionHost& host);
// Tells the studios that a bake failed.
void emit_stream_failed(SessionHost& host, std::string_view label, const std::optional<std::string>& scenario,
                        std::string_view error, std::optional<std::uint32_t> stream);
// Tells the studios that a physics bake was refused for want of physics.
void emit_physics_refused(SessionHost& host, const std::optional<std::string>& scenario);

// The refusal of a studio physics bake on a host without physics.
inline constexpr std::string_view kPhysicsRefused =
    "physics is not available on this host: bake from Python (`zv.studio(scene)` serves the studio with an engine), "
    "or keep the physics toggle off";

}  // namespace zorvane_session
