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

// Runs one command: nothing when it was carried out (or reported its own
// failure to the studios as a result message), else its rejection text
// ("rejected {kind}: {}", "rejected tcp target: {}"). A command that names
// no robot acts on the first one.
std::optional<std::string> dispatch(SessionHost& host, zorvane_scene::wire::ClientMessage message);

// The text with its control characters written out ("\n", "\u{1b}"), so
// that a name sent by a client can neither break nor colour a log line.
std::string escape_controls(std::string_view text);

// Safe on any thread; runs the command to its end (a bake can take
// seconds) before it returns.
void handle_client_message(SessionHost& host, std::string_view text);

}  // namespace zorvane_session
