/*
 * Renders a JsonError as display text and as debug text, each adding the line and column only when
 * the error carries a position.
 */
#include "zorvane_base/json/json_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_base::json {

std::string JsonError::message() const {
  // An unplaced error shows its text alone.
  if (!position_) return text_;
  return cat(text_, " at line ", static_cast<unsigned long long>(position_->line), " column ",
             static_cast<unsigned long long>(position_->column));
}

std::string JsonError::debug() const {
  if (!position_) return cat("Error(", debug_str(text_), ")");
  return cat("Error(", debug_str(text_), ", line: ", static_cast<unsigned long long>(position_->line),
             ", column: ", static_cast<unsigned long long>(position_->column), ")");
}

}  // namespace zorvane_base::json
