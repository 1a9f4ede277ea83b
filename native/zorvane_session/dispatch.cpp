#include "zorvane_session/dispatch.hpp"

#include <cstdio>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/client_message.hpp"

namespace zorvane_session {

namespace {

void print_line(std::string_view text) {
  const std::string line = zorvane_base::cat("zorvane: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void handle_client_message(SessionHost&, std::string_view text) {
  auto message = zorvane_scene::wire::read_client_message(text);
  if (!message) {
    print_line(zorvane_base::cat("unparseable client message: ", message.error().message()));
    return;
  }
  print_line("studio commands are not supported yet");
}

}  // namespace zorvane_session
