#pragma once
// The refusals of lowering robots into engine bodies and joints: a joint the
// engine must drive, or a link it must move, that cannot be tied to a body
// because the links around it have no collision geometry, and a floating
// robot with no body to float. Each names the object in backquotes and says
// what to change after " — " where there is something to change. The
// rollout carries the text in its own error.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::rollout {

namespace lowering_error {
// "driven joint `{joint}` moves a link with no collision geometry (`{link}`)
// — a friction drive needs a real finger body"
struct DrivenLinkWithoutBody { std::string joint; std::string link; };
// "driven joint `{joint}` hangs under links with no collision geometry all
// the way to the root"
struct DrivenJointWithoutParent { std::string joint; };
// "driven joint `{joint}`: the geometry-less chain above it moves
// (`{moving}`) — give `{link}` collision geometry"
struct DrivenChainMoves { std::string joint; std::string moving; std::string link; };
// "finger link `{link}`: the geometry-less chain above it moves (`{moving}`)
// — give `{bare}` collision geometry"
struct FingerChainMoves { std::string link; std::string moving; std::string bare; };
// "finger link `{link}` hangs under links with no collision geometry all the
// way to the root"
struct FingerWithoutParent { std::string link; };
// "robot `{robot}` cannot float: no link of its base assembly has collision
// geometry"
struct CannotFloat { std::string robot; };
}  // namespace lowering_error

class LoweringError : public zorvane_base::ErrorSet<
    lowering_error::DrivenLinkWithoutBody, lowering_error::DrivenJointWithoutParent, lowering_error::DrivenChainMoves,
    lowering_error::FingerChainMoves, lowering_error::FingerWithoutParent, lowering_error::CannotFloat> {
 public:
  // Built from any variant struct: LoweringError(lowering_error::CannotFloat{"walker"}).
  using ErrorSet::ErrorSet;

  // The display text, e.g. "robot `walker` cannot float: no link of its base
  // assembly has collision geometry".
  std::string message() const;
  // The debug form, e.g. CannotFloat { robot: "walker" }.
  std::string debug() const;
};

}  // namespace zorvane_scene::rollout
