#pragma once
// The studio client's commands: one text frame read as a client message
// and run as the session operation it asks for, against the host. Nothing
// is answered to the sender alone; what a command changes reaches every
// studio through the host's broadcast, and a frame that does not read, or
// a command the session refuses, is printed on standard error as one line
// "zorvane: {}".

#include <string_view>

#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// Safe on any thread; runs the command to its end (a bake can take
// seconds) before it returns.
void handle_client_message(SessionHost& host, std::string_view text);

}  // namespace zorvane_session
