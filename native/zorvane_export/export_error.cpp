/*
 * Renders an ExportError as text. message() gives a readable sentence and debug() a struct-like
 * dump naming the fields. Each case reads only the fields its factory sets, and a kind outside the
 * switch ends in an InternalError.
 */
#include "zorvane_export/export_error.hpp"

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_export {

using zorvane_base::cat;

std::string ExportError::message() const {
  switch (kind_) {
    case Kind::NoMoves:
      return "program has no move commands";
    case Kind::WaypointDof:
      return cat("waypoint dof mismatch at index ", index_, ": expected ", expected_, ", got ", got_);
    case Kind::NonPositive:
      return "speed scale and joint velocity/acceleration limits must be positive";
    case Kind::UnsupportedAxes:
      // For this kind, text_ is the dialect, expected_ the supported axis count and got_ the joint
      // count, as in "urscript supports 6-axis robots, got 7 joints".
      return cat(text_, " supports ", expected_, "-axis robots, got ", got_, " joints");
    case Kind::NonFinite:
      return cat("command ", index_, ": ", text_, " is not a finite number (", value_, ")");
  }
  throw zorvane_base::InternalError("ExportError: unknown kind");
}

std::string ExportError::debug() const {
  switch (kind_) {
    case Kind::NoMoves:
      return "NoMoves";
    case Kind::WaypointDof:
      // The field labels match message(): index is the segment or command position, expected the
      // required length, got the actual one.
      return cat("WaypointDof { index: ", index_, ", expected: ", expected_, ", got: ", got_, " }");
    case Kind::NonPositive:
      return "NonPositive";
    case Kind::UnsupportedAxes:
      return cat("UnsupportedAxes { dialect: ", zorvane_base::debug_str(text_), ", supported: ", expected_,
                 ", actual: ", got_, " }");
    case Kind::NonFinite:
      return cat("NonFinite { index: ", index_, ", field: ", zorvane_base::debug_str(text_), ", value: ", value_,
                 " }");
  }
  throw zorvane_base::InternalError("ExportError: unknown kind");
}

}  // namespace zorvane_export
