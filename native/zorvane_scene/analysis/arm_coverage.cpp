/*
 * Finds the branch arms that a set of rolled-out runs never took. It checks that every run came
 * from one sequence list, then collects each run's decisions into a set. It walks the scene's
 * branching steps for those sequences and reports every arm missing from that set. Each reported
 * arm carries its guard rendered as a Python expression.
 */
#include "zorvane_scene/analysis/arm_coverage.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "zorvane_scene/project/script/py_condition.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/condition_msg.hpp"

namespace zorvane_scene::analysis {

namespace ae = analysis_error;

zorvane_base::Result<std::vector<UncoveredArm>, AnalysisError> arm_coverage(
    const Scene& scene, std::span<const rollout::SequenceTimeline* const> timelines) {
  // With no runs there is no sequence list to measure against, so the call is refused.
  if (timelines.empty()) return std::unexpected(ae::NoTimelines{});
  const std::vector<std::string>& names = timelines.front()->sequences;
  for (const rollout::SequenceTimeline* run : timelines) {
    // The check compares whole vectors, so the same names in a different order also count as a
    // different set.
    if (run->sequences != names) return std::unexpected(ae::MixedSequenceSets{names, run->sequences});
  }

  // (sequence, branching step, arm) of every decision of every run.
  std::set<std::tuple<std::string_view, std::size_t, std::size_t>> taken;
  for (const rollout::SequenceTimeline* run : timelines) {
    // The set drops decisions repeated across runs. Its string_view keys point into the runs' own
    // strings.
    for (const rollout::BranchTaken& b : run->branches) taken.emplace(b.sequence, b.select, b.arm);
  }

  std::vector<UncoveredArm> uncovered;
  for (const std::string& name : names) {
    const seq::Sequence* sequence = scene.sequence(name);
    if (!sequence) return std::unexpected(ae::SequenceGone{name});
    // The step index i is its position in enumerate_selects order. It must be numbered the same
    // way the runs number b.select.
    const std::vector<const seq::Step*> selects = seq::enumerate_selects(sequence->steps);
    for (std::size_t i = 0; i < selects.size(); ++i) {
      const seq::Step& step = *selects[i];
      for (std::size_t j = 0; j < step.select.size(); ++j) {
        // If the runs took arms 0 and 2 of a three-arm step, only arm 1 is pushed.
        if (taken.contains({name, i, j})) continue;
        uncovered.push_back(UncoveredArm{name, step.name, i, j,
                                         project::py_condition(wire::seq_condition_msg(step.select[j].condition))});
      }
    }
  }
  return uncovered;
}

}  // namespace zorvane_scene::analysis
