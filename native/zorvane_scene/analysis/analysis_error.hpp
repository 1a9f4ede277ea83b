#pragma once
// The error set of the analyses of baked timelines: the clearance replay
// (its sampling step and the scene errors of the replay) and the branch-arm
// coverage of a set of runs. Each variant is a small struct; AnalysisError
// wraps the variant and renders the display text (message) and the debug
// form (debug) out of line, only when asked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene::analysis {

namespace analysis_error {
// The scene refused a step of the clearance replay: its own text.
struct Replay {
  SceneError error;
  friend bool operator==(const Replay&, const Replay&) = default;
};
// "dt must be positive, got {dt}"
struct BadStep {
  double dt = 0;
  friend bool operator==(const BadStep&, const BadStep&) = default;
};
// "dt = {dt} s over a cycle of {duration} s asks for more than {cap}
// clearance samples; take a larger dt"
struct TooManySamples {
  double dt = 0;
  double duration = 0;
  std::size_t cap = 0;
  friend bool operator==(const TooManySamples&, const TooManySamples&) = default;
};
// "no timelines to measure coverage over"
struct NoTimelines {
  friend bool operator==(const NoTimelines&, const NoTimelines&) = default;
};
// "timelines were rolled from different sequence sets (`{first}` vs
// `{other}`) — coverage is per set", each list joined by " + "
struct MixedSequenceSets {
  std::vector<std::string> first;
  std::vector<std::string> other;
  friend bool operator==(const MixedSequenceSets&, const MixedSequenceSets&) = default;
};
// "the scene no longer holds sequence `{name}`"
struct SequenceGone {
  std::string name;
  friend bool operator==(const SequenceGone&, const SequenceGone&) = default;
};
}  // namespace analysis_error

class AnalysisError : public zorvane_base::ErrorSet<
    analysis_error::Replay, analysis_error::BadStep, analysis_error::TooManySamples, analysis_error::NoTimelines,
    analysis_error::MixedSequenceSets, analysis_error::SequenceGone> {
 public:
  using ErrorSet::ErrorSet;

  // The display text, e.g. "the scene no longer holds sequence `load`".
  std::string message() const;
  // The debug form, e.g. SequenceGone("load").
  std::string debug() const;
};

}  // namespace zorvane_scene::analysis
