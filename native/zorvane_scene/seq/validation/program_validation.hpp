#pragma once
// Program validation: before a rollout is built, every program that is to
// run is checked against the scene, so that a bake never starts on a
// program that names unknown things, drives one arm twice in a step, waits
// on something that never finishes, or leaves the grasp and tracking state
// ambiguous. Every check returns the first fault it finds as one sentence
// and never changes the scene; validation follows the grasp and tracking
// state on its own copy (ValidationState).
//
// Conventions: positive means finite and greater than zero, not negative
// means finite and at least zero (NaN and the infinities fail both); names
// are compared as exact bytes and scene lists searched in stored order;
// numbers print in their shortest round-trip form, name lists joined with
// ", ". Joint indices are DOFs (positions among the model's actuated
// joints); a planning group is a position in the model's group list.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/seq/validation/validation_error.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::seq {

using zorvane_base::Result;
using zorvane_model::DofIndex;
using zorvane_model::LinkIndex;

// Which robot link holds which obstacle, by obstacle name.
using HeldObjects = std::map<std::string, std::pair<RobotIndex, LinkIndex>, std::less<>>;
// Per robot of the scene, in scene order, its active tracking claims.
using TrackClaims = std::vector<std::vector<TrackClaim>>;

// The grasp and tracking state of one program at one point, threaded
// through its steps in order.
struct ValidationState {
  HeldObjects held;
  TrackClaims claims;

  // The state at the start of a program: the scene's attachments held, no
  // tracking claim (an empty list per robot).
  static ValidationState from_scene(const Scene& scene);

  friend bool operator==(const ValidationState&, const ValidationState&) = default;
};

// The robot an action means: the first robot of that name ("unknown robot
// `{}` (robots: {})"), or, without a name, the scene's only robot ("the
// scene has {} robots; give the action a robot (one of: {})").
Result<RobotIndex, ValidationError> resolve_seq_robot(const Scene& scene, std::optional<std::string_view> name);

// The arm a ramp drives: none on a robot with at most one group; else the
// first group holding every joint the ramp names (unknown names dropped),
// none when no joint is left or no group holds them all.
std::optional<std::string> ramp_arm(const Scene& scene, RobotIndex robot,
                                    std::span<const std::pair<std::string, double>> targets);

// Checks a step list from `state` and, on success, leaves `state` as it is
// after the list's last step. A failure is a StepFault with the index of
// the failing step in this list. A step nesting conditions or select arms
// deeper than kMaxNesting is refused before anything else of it is looked
// at.
// `program` names the sequence the steps belong to, for the texts that name
// the step and its program (empty when there is none to name).
Result<void, ValidationError> validate_steps(const Scene& scene, std::span<const Step> steps,
                                             ValidationState& state, std::string_view program = {});

// Where an action stands, for the texts that name it: its program and step
// (either may be empty).
struct ActionPlace {
  std::string_view program;
  std::string_view step;
};

// Checks one action; Attach and Detach update the held objects.
Result<void, ValidationError> validate_action(const Scene& scene, const Action& action, HeldObjects& held,
                                              const ActionPlace& place = {});

// Checks one action against the tracking claims; Track and Untrack update
// them.
Result<void, ValidationError> validate_tracking(const Scene& scene, const Action& action, TrackClaims& claims);

// Checks one condition (nesting deeper than kMaxNesting refused first).
Result<void, ValidationError> validate_condition(const Scene& scene, const Condition& condition);

// Checks that no robot arm, device or written signal is commanded by two of
// the sequences (in request order; every one has passed its own checks).
Result<void, ValidationError> validate_program_ownership(const Scene& scene,
                                                         std::span<const Sequence* const> sequences);

}  // namespace zorvane_scene::seq
