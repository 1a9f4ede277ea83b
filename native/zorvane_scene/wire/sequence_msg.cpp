/*
 * Gives the program records their JSON descriptors, reads a whole sequence or a single step from
 * text, and converts sequences, steps and signal definitions to and from the `seq` model. Steps
 * and select arms are mutually recursive: `step_msg` and `step_from_msg` reach themselves again
 * through each arm's steps, so a tree of any depth is copied in one pass. Parsing errors are the
 * only failures here; the conversions take and give records as they are.
 */
#include "zorvane_scene/wire/sequence_msg.hpp"

#include <utility>

#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

// Out of line: a step's arms hold steps, complete only here.
bool SelectArmMsg::operator==(const SelectArmMsg&) const = default;
bool StepMsg::operator==(const StepMsg&) const = default;
bool SequenceMsg::operator==(const SequenceMsg&) const = default;

const json::RecordDesc& SelectArmMsg::json_desc() {
  static const auto d = json::record<SelectArmMsg>("SelectArmMsg", [](auto& r) {
    r.doc("One arm of a branching step: its guard plus the steps it runs.");
    // The nesting bound sits on the arm record, the one place the step/arm recursion passes
    // through; the label names what nested too deeply.
    r.max_nesting(seq::kMaxNesting, "select arms");
    r.field("condition", &SelectArmMsg::condition);
    r.field("steps", &SelectArmMsg::steps);
  });
  return d;
}

const json::RecordDesc& StepMsg::json_desc() {
  static const auto d = json::record<StepMsg>("StepMsg", [](auto& r) {
    r.field("name", &StepMsg::name);
    r.field("actions", &StepMsg::actions).doc("Entry actions, fired when the step becomes active.");
    r.field("transition", &StepMsg::transition).doc("The step completes when this condition holds.");
    // With `omit_if_default`, a plain step is written without a `select` key, and one read without
    // it gets an empty list, i.e. a non-branching step.
    r.field("select", &StepMsg::select)
        .omit_if_default()
        .doc(
            "SFC selection divergence: when non-empty this is a branching step\n"
            "— no actions, `transition` unused, the arms' conditions are the\n"
            "outgoing transitions (first to hold wins, authored order =\n"
            "priority) and every arm rejoins at the next step.");
  });
  return d;
}

const json::RecordDesc& SequenceMsg::json_desc() {
  static const auto d = json::record<SequenceMsg>("SequenceMsg", [](auto& r) {
    r.field("name", &SequenceMsg::name);
    r.field("steps", &SequenceMsg::steps);
  });
  return d;
}

const json::RecordDesc& SignalDefMsg::json_desc() {
  static const auto d = json::record<SignalDefMsg>("SignalDefMsg", [](auto& r) {
    r.doc("A user-defined internal signal (PLC internal relay).");
    r.field("name", &SignalDefMsg::name);
    r.field("initial", &SignalDefMsg::initial);
  });
  return d;
}

zorvane_base::Result<SequenceMsg, WireError> read_sequence_json(std::string_view text) {
  // Any failure of `from_text` becomes `wire_error::Parse`, keeping the reader's error and adding
  // the context; on success the parsed record is moved out.
  auto msg = json::from_text<SequenceMsg>(text);
  if (!msg) return std::unexpected(WireError(wire_error::Parse{std::move(msg.error()), "invalid sequence JSON"}));
  return std::move(*msg);
}

zorvane_base::Result<StepMsg, WireError> read_step_json(std::string_view text) {
  auto msg = json::from_text<StepMsg>(text);
  if (!msg) return std::unexpected(WireError(wire_error::Parse{std::move(msg.error()), "invalid step JSON"}));
  return std::move(*msg);
}

// ---- conversions --------------------------------------------------------------

StepMsg step_msg(const seq::Step& step) {
  // Each arm's steps are mapped with `step_msg` itself, so depth is bounded only by the model
  // tree; the nesting limit applies only when JSON is read.
  return StepMsg{step.name, detail::map_list<ActionMsg>(step.actions, action_msg), seq_condition_msg(step.transition),
                 detail::map_list<SelectArmMsg>(step.select, [](const seq::SelectArm& arm) {
                   return SelectArmMsg{seq_condition_msg(arm.condition),
                                       detail::map_list<StepMsg>(arm.steps, step_msg)};
                 })};
}

seq::Step step_from_msg(const StepMsg& msg) {
  // Exact mirror of `step_msg`, field for field, recursing through `step_from_msg` for the arms'
  // steps.
  return seq::Step{msg.name, detail::map_list<seq::Action>(msg.actions, action_from_msg),
                   seq_condition_from_msg(msg.transition),
                   detail::map_list<seq::SelectArm>(msg.select, [](const SelectArmMsg& arm) {
                     return seq::SelectArm{seq_condition_from_msg(arm.condition),
                                           detail::map_list<seq::Step>(arm.steps, step_from_msg)};
                   })};
}

SequenceMsg sequence_msg(const seq::Sequence& sequence) {
  return SequenceMsg{sequence.name, detail::map_list<StepMsg>(sequence.steps, step_msg)};
}

seq::Sequence sequence_from_msg(const SequenceMsg& msg) {
  return seq::Sequence{msg.name, detail::map_list<seq::Step>(msg.steps, step_from_msg)};
}

// Only the model-to-record direction lives here; both fields are copied as they are.
SignalDefMsg signal_def_msg(const seq::SignalDef& signal) { return SignalDefMsg{signal.name, signal.initial}; }

}  // namespace zorvane_scene::wire
