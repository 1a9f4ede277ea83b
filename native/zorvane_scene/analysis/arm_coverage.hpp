#pragma once
// Which authored branch arms a set of runs never took: the coverage of a
// scenario sweep over the branching steps of its programs.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/analysis/analysis_error.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::analysis {

// A branch arm that no run of a set took.
struct UncoveredArm {
  std::string sequence;
  std::string step;        // the branching step's name
  std::size_t select = 0;  // its position among the program's branching steps, pre-order
  std::size_t arm = 0;     // the arm's index, 0 for the first
  std::string condition;   // the arm's guard as the Python expression that builds it
  friend bool operator==(const UncoveredArm&, const UncoveredArm&) = default;
};

// The arms of every branching step of the runs' programs that no run took,
// in authoring order (programs in run order, branching steps depth first,
// arms in order); empty when every authored path was exercised. The runs
// must all come from one set of sequences, which the scene (the one they
// were baked from) must still hold.
zorvane_base::Result<std::vector<UncoveredArm>, AnalysisError> arm_coverage(
    const Scene& scene, std::span<const rollout::SequenceTimeline* const> timelines);

}  // namespace zorvane_scene::analysis
