#pragma once
// The records of the cell's programs: a sequence of steps; a step with its
// entry actions, its transition and, when branching, its select arms; an
// arm's guard and steps (arms nest in the steps of arms, at most
// seq::kMaxNesting levels when read); and a declared internal signal.
// Shapes only: empty or repeated names and branching steps that still list
// actions are read and written unchanged, for validation to judge.

#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/wire/action_msg.hpp"
#include "zorvane_scene/wire/condition_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

struct StepMsg;

struct SelectArmMsg {
  ConditionMsg condition;
  std::vector<StepMsg> steps;
  bool operator==(const SelectArmMsg&) const;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct StepMsg {
  std::string name;
  std::vector<ActionMsg> actions;
  ConditionMsg transition;  // unused on a branching step, but still required
  std::vector<SelectArmMsg> select;  // non-empty: a branching step; written only then
  bool operator==(const StepMsg&) const;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct SequenceMsg {
  std::string name;
  std::vector<StepMsg> steps;
  bool operator==(const SequenceMsg&) const;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct SignalDefMsg {
  std::string name;
  bool initial = false;
  bool operator==(const SignalDefMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Reads one sequence that fills the whole text (only whitespace may
// follow), as the Python layer hands one in. A failure is the reader's
// error under the context "invalid sequence JSON".
zorvane_base::Result<SequenceMsg, WireError> read_sequence_json(std::string_view text);
// The same for one step ("invalid step JSON"), as a builder appends it.
zorvane_base::Result<StepMsg, WireError> read_step_json(std::string_view text);

// Model to record and back, field for field, arms to any depth; nothing
// is validated, defaulted or dropped, and numbers are copied bit for bit.
// A signal record goes back to the model by its two fields, in the
// project loader.
SequenceMsg sequence_msg(const seq::Sequence& sequence);
seq::Sequence sequence_from_msg(const SequenceMsg& msg);
StepMsg step_msg(const seq::Step& step);
seq::Step step_from_msg(const StepMsg& msg);
SignalDefMsg signal_def_msg(const seq::SignalDef& signal);

}  // namespace zorvane_scene::wire
