/*
 * Renders an AnalysisError as text in two forms: message gives the sentence shown to users, and
 * debug gives a struct-like form for diagnostics. Both visit the held variant with one lambda per
 * alternative, so adding an alternative means adding a lambda to each. A Replay carries no text of
 * its own and defers to the wrapped SceneError's message or debug.
 */
#include "zorvane_scene/analysis/analysis_error.hpp"

#include <span>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene::analysis {

using namespace analysis_error;
using zorvane_base::cat;
using zorvane_base::debug_list;
using zorvane_base::debug_str;
using zorvane_base::fmt_num;
using zorvane_base::fmt_num_debug;
using zorvane_base::Overload;

std::string AnalysisError::message() const {
  return std::visit(
      Overload{
          [](const Replay& e) { return e.error.message(); },
          [](const BadStep& e) { return cat("dt must be positive, got ", e.dt); },
          [](const TooManySamples& e) {
            return cat("dt = ", e.dt, " s over a cycle of ", e.duration, " s asks for more than ", e.cap,
                       " clearance samples; take a larger dt");
          },
          [](const NoTimelines&) { return std::string("no timelines to measure coverage over"); },
          [](const MixedSequenceSets& e) {
            // Each sequence list is joined with " + ", so first {"a", "b"} renders as `a + b`.
            return cat("timelines were rolled from different sequence sets (`",
                       zorvane_base::join(e.first, " + "), "` vs `", zorvane_base::join(e.other, " + "),
                       "`) \u2014 coverage is per set");
          },
          [](const SequenceGone& e) { return cat("the scene no longer holds sequence `", e.name, "`"); },
      },
      m_v);
}

// Unlike message, numbers pass through fmt_num_debug and names through debug_str or debug_list.
std::string AnalysisError::debug() const {
  return std::visit(
      Overload{
          [](const Replay& e) { return cat("Replay(", e.error.debug(), ")"); },
          [](const BadStep& e) { return cat("BadStep(", fmt_num_debug(e.dt), ")"); },
          [](const TooManySamples& e) {
            return cat("TooManySamples { dt: ", fmt_num_debug(e.dt), ", duration: ", fmt_num_debug(e.duration),
                       ", cap: ", e.cap, " }");
          },
          [](const NoTimelines&) { return std::string("NoTimelines"); },
          [](const MixedSequenceSets& e) {
            // The two lists are printed whole through debug_list rather than joined, so each name
            // stays distinguishable.
            return cat("MixedSequenceSets { first: ", debug_list(e.first), ", other: ", debug_list(e.other), " }");
          },
          [](const SequenceGone& e) { return cat("SequenceGone(", debug_str(e.name), ")"); },
      },
      m_v);
}

}  // namespace zorvane_scene::analysis
