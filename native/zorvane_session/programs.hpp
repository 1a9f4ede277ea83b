#pragma once
// The session's edits of the cell's programs, internal signals and
// scenarios. Each changes the scene in one hold of its lock and, only after
// a success, sends the message of what changed; a refusal sends nothing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/seq/scenario.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// Declares the signal, or sets the initial level of the declared one;
// sequences follow. The empty name is refused ("a signal needs a name").
zorvane_base::Result<void, SessionError> define_signal(SessionHost& host, std::string_view name, bool initial);
// "unknown signal `{}`" when none of that name is declared; sequences
// follow. Programs still naming it are left as they are.
zorvane_base::Result<void, SessionError> remove_signal(SessionHost& host, std::string_view name);

// Reads one sequence record (a text that does not read is refused with the
// reader's error under "invalid sequence JSON") and inserts it, or replaces
// the sequence of its name; sequences follow.
zorvane_base::Result<void, SessionError> upsert_sequence_json(SessionHost& host, std::string_view json);
// Inserts the sequence, or replaces the one of its name, unchecked but
// for its name ("a sequence needs a name" for the empty one); sequences
// follow.
zorvane_base::Result<void, SessionError> upsert_sequence(SessionHost& host, zorvane_scene::seq::Sequence sequence);
// Places one step record (refused as "invalid step JSON" when it does not
// read) in the stored sequence `name`: in the step list reached by `path`
// (pairs of step index and arm index, from the top-level steps down), at
// `index`, appended when it is the list's length, else replacing the step
// there. The sequence is created when missing and `path` is empty. A
// builder's cost per step thus follows the step, not the program. False,
// and nothing changed, when the place does not exist (the program was
// replaced under the builder) or the step would nest its arms too deep
// there; sequences follow a placement.
zorvane_base::Result<bool, SessionError> put_sequence_step_json(SessionHost& host, std::string_view name,
                                                               std::span<const std::size_t> path, std::size_t index,
                                                               std::string_view json);
// The stored sequence `name` as its record's compact JSON; none when
// missing.
std::optional<std::string> sequence_json(SessionHost& host, std::string_view name);
// Removes every sequence of that name ("unknown sequence `{}`" when none);
// sequences follow.
zorvane_base::Result<void, SessionError> remove_sequence(SessionHost& host, std::string_view name);

// Stores the scenario, replacing one of its name in place ("baseline" is
// refused); scenarios follow.
zorvane_base::Result<void, SessionError> upsert_scenario(SessionHost& host, zorvane_scene::seq::Scenario scenario);
// "unknown scenario `{}`" when none of that name; scenarios follow.
zorvane_base::Result<void, SessionError> remove_scenario(SessionHost& host, std::string_view name);

}  // namespace zorvane_session
