#pragma once
// The studio client's commands: one text frame read as a client message
// and run as the session operation it asks for, against the host. Nothing
// is answered to the sender alone; what a command changes reaches every
// studio through the host's broadcast, and a frame that does not read, or
// a command the session refuses, is printed on standard error as one line
// "zorvane: {}".

#include <optional>
#include <string>
#include <string_view>

#include "zorvane_session/session_host.hpp"

namespace zorvane_scene::wire {
struct ClientMessage;
}

namespace zorvane_session {

// What a studio may ask of the host: bakes no longer than `max_duration`
// seconds, the longest its server allows (a setting of the server). A
// longer one would run for ever as far as the server's other clients are
// concerned and answer a timeline larger than a client can take.
struct CommandLimits {
  double max_duration = 600.0;  // s
};

// Runs one command: nothing when it was carried out (or reported its own
// failure to the studios as a result message), else its rejection text
// ("rejected {kind}: {}", "rejected tcp target: {}"). A command that names
// no robot acts on the first one.
std::optional<std::string> dispatch(SessionHost& host, zorvane_scene::wire::ClientMessage message,
                                    const CommandLimits& limits = {});

// Whether the command may run for long (a bake, a plan, a scan, an
// export): a server runs those apart from the quick edits, so one client's
// bake never holds up another's edit.
bool runs_long(const zorvane_scene::wire::ClientMessage& message);

// Runs a command already read, printing its rejection as
// handle_client_message does.
void run_client_message(SessionHost& host, zorvane_scene::wire::ClientMessage message, const CommandLimits& limits);

// Prints "zorvane: {}" with the text's control characters written out.
void print_problem(std::string_view text);

// The text with its control characters written out ("\n", "\u{1b}"), so
// that a name sent by a client can neither break nor colour a log line.
std::string escape_controls(std::string_view text);

// Safe on any thread; runs the command to its end (a bake can take
// seconds) before it returns.
void handle_client_message(SessionHost& host, std::string_view text);

}  // namespace zorvane_session
