#pragma once
// The tightest robot-to-environment approach over a baked cycle. The
// timeline is replayed onto a copy of the scene it was baked from at a
// fixed step: robots take their baked bases and joints, moved objects their
// baked poses, and objects riding a link are attached to it in the copy so
// that they count as part of the robot. At every sample the copy's smallest
// robot-to-obstacle distance is taken (analysis::timeline_min_clearance).
//
// Between samples only poses and attachments change: a held pose or an
// attachment is applied when its span changes, moving spans at every
// sample, and once warm a sample allocates nothing.
//
// X_WB is a robot's base in the world, X_WL a link, X_WO an object, X_LO an
// object in its carrying link. Seconds, metres.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/analysis/analysis_error.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::analysis {

// The tightest approach of a cycle.
struct Clearance {
  // (robot side, obstacle) while touching; none when the tightest approach
  // is no contact. The robot side is a link ("link", or "robot:link" in a
  // cell of several robots) or a carried object.
  std::optional<std::pair<std::string, std::string>> pair;
  double distance = 0;  // m; 0 while touching
  double t = 0;         // s on the timeline's clock: when it first happens, or when the touch was found
  friend bool operator==(const Clearance&, const Clearance&) = default;
};

// The most samples one replay takes (a cycle of about 2.8 hours at the
// default 0.01 s): a step so small that it would need more is refused
// rather than left to run for hours.
inline constexpr std::size_t kMaxClearanceSamples = 1'000'000;

// What a replay has applied so far, and its working buffers, sized once
// for a scene and a timeline; it serves only those two.
class ReplayState {
 public:
  ReplayState(const Scene& scene, const rollout::SequenceTimeline& timeline);
  ReplayState(const ReplayState&) = default;
  ReplayState(ReplayState&&) noexcept = default;
  ReplayState& operator=(const ReplayState&) = default;
  ReplayState& operator=(ReplayState&&) noexcept = default;

  // Forgets every applied span: the next apply_state applies them all.
  void clear();

  // Per object track: whether a span was applied, and which.
  struct Applied {
    bool set = false;
    std::size_t span = 0;
  };
  std::vector<Applied> objects;  // (object tracks)
  // Per robot track: the length of its joint samples (sample_length).
  std::vector<std::size_t> sample_lengths;  // (robot tracks)
  // Per scene robot: forward kinematics that re-places what it carries.
  std::vector<zorvane_kin::FkData> fk;  // (scene robots)
};

// Poses the scene as the timeline has it at t: robots (bases and joints,
// with what they carry), then the moved objects, attaching an object to
// its link when it starts riding one and detaching it when it stops.
// Vehicle tracks are not replayed. Fails with the scene's error:
// "expected {} joint positions, got {}" for a track baked with another
// joint count, "unknown robot `{}`" for a track (or a carried span) of a
// robot the scene no longer has, "unknown obstacle `{}`" for an object it
// no longer has.
zorvane_base::Result<void, SceneError> apply_state(Scene& scene, const rollout::SequenceTimeline& timeline,
                                                   ReplayState& state, double t);

// The first colliding pair of the scene that sets a robot side (a link, or
// a carried object) against a free obstacle, as (robot side, obstacle).
std::optional<std::pair<std::string, std::string>> touching_pair(const Scene& scene);
// The same over pairs the caller has already checked (in scene indices).
std::optional<std::pair<std::string, std::string>> touching_pair(
    const Scene& scene, std::span<const zorvane_collide::CollisionPair> pairs);


// The tightest robot-to-environment approach over a cycle baked from the
// scene, its state replayed on a copy every dt seconds (the last sample at
// exactly the cycle's end); none when no sample measured a distance.
zorvane_base::Result<std::optional<analysis::Clearance>, AnalysisError> timeline_min_clearance(
    const Scene& scene, const rollout::SequenceTimeline& timeline, double dt);

}  // namespace zorvane_scene::analysis
