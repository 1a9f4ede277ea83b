/*
 * Turns each lowering refusal into display text and into a debug form. Both methods run std::visit
 * over the stored variant with an Overloaded set of one lambda per alternative, so the two must be
 * kept in step with the alternatives of LoweringError: an alternative with no matching lambda
 * stops std::visit from compiling.
 */
#include "zorvane_scene/rollout/lowering/lowering_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/debug_form.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::rollout {

using detail::Overloaded;
using detail::struct_form;
using zorvane_base::cat;
using zorvane_base::debug_str;

// Each text is joined from literal pieces and fields with cat, e.g. DrivenChainMoves{"j2", "j1",
// "l1"} gives "driven joint `j2`: the geometry-less chain above it moves (`j1`) — give `l1`
// collision geometry".
std::string LoweringError::message() const {
  using namespace lowering_error;
  return std::visit(
      Overloaded{
          [](const DrivenLinkWithoutBody& e) {
            return cat("driven joint `", e.joint, "` moves a link with no collision geometry (`", e.link,
                       "`) — a friction drive needs a real finger body");
          },
          [](const DrivenJointWithoutParent& e) {
            return cat("driven joint `", e.joint, "` hangs under links with no collision geometry all the way to the root");
          },
          [](const DrivenChainMoves& e) {
            // Here `moving` is the first moving joint met on the walk up from the driven joint,
            // and `link` is the bare link just below it, whose collision geometry would end the
            // walk before that joint.
            return cat("driven joint `", e.joint, "`: the geometry-less chain above it moves (`", e.moving,
                       "`) — give `", e.link, "` collision geometry");
          },
          [](const FingerChainMoves& e) {
            return cat("finger link `", e.link, "`: the geometry-less chain above it moves (`", e.moving,
                       "`) — give `", e.bare, "` collision geometry");
          },
          [](const FingerWithoutParent& e) {
            return cat("finger link `", e.link, "` hangs under links with no collision geometry all the way to the root");
          },
          [](const CannotFloat& e) {
            return cat("robot `", e.robot, "` cannot float: no link of its base assembly has collision geometry");
          },
      },
      m_v);
}

// Field names and their order follow the struct's members, and each value goes through debug_str,
// so names print quoted rather than bare.
std::string LoweringError::debug() const {
  using namespace lowering_error;
  return std::visit(
      Overloaded{
          [](const DrivenLinkWithoutBody& e) {
            return struct_form("DrivenLinkWithoutBody", {{"joint", debug_str(e.joint)}, {"link", debug_str(e.link)}});
          },
          [](const DrivenJointWithoutParent& e) {
            return struct_form("DrivenJointWithoutParent", {{"joint", debug_str(e.joint)}});
          },
          [](const DrivenChainMoves& e) {
            return struct_form("DrivenChainMoves", {{"joint", debug_str(e.joint)},
                                                    {"moving", debug_str(e.moving)},
                                                    {"link", debug_str(e.link)}});
          },
          [](const FingerChainMoves& e) {
            return struct_form("FingerChainMoves", {{"link", debug_str(e.link)},
                                                    {"moving", debug_str(e.moving)},
                                                    {"bare", debug_str(e.bare)}});
          },
          [](const FingerWithoutParent& e) {
            return struct_form("FingerWithoutParent", {{"link", debug_str(e.link)}});
          },
          [](const CannotFloat& e) { return struct_form("CannotFloat", {{"robot", debug_str(e.robot)}}); },
      },
      m_v);
}

}  // namespace zorvane_scene::rollout
