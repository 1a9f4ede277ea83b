#pragma once
// Where in a JSON text a reader's refusal lies, as the path a caller can
// name: a declaration written by the Python layer from a call's arguments
// is refused in terms of those arguments ("pins[0]", "cloth.size"), not of
// a line and column of a text the caller never saw.

#include <optional>
#include <string>
#include <string_view>

#include "zorvane_base/json/json_error.hpp"

namespace zorvane_base::json {

// The path of the innermost value whose text holds the error's place (a
// reader places a refused value at its end, a refused key just after it):
// members as ".key" (the first without its dot), elements as "[i]"; empty
// for the whole text. None for an error without a place, or a text that
// is not well-formed JSON up to that place.
std::optional<std::string> error_path(std::string_view text, const JsonError& error);

// The error's text led by its path in backquotes ("`pins[0]`: invalid
// type: ..."), without the place; the text alone for an error at the whole
// text or at `root` (a path under `root` loses that prefix); the error's
// message, place and all, when error_path finds none.
std::string error_at_path(std::string_view text, const JsonError& error, std::string_view root = {});

}  // namespace zorvane_base::json
