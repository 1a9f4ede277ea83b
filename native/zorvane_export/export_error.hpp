#pragma once
// Why a program could not be built or rendered.

#include <cstddef>
#include <string>
#include <utility>

namespace zorvane_export {

class ExportError {
 public:
  enum class Kind {
    NoMoves,
    WaypointDof,      // index, expected, got
    NonPositive,
    UnsupportedAxes,  // dialect, supported, actual
    NonFinite,        // index (command), field, value
  };

  static ExportError no_moves() { return ExportError(Kind::NoMoves); }
  static ExportError waypoint_dof(std::size_t index, std::size_t expected, std::size_t got) {
    ExportError e(Kind::WaypointDof);
    e.index_ = index;
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static ExportError non_positive() { return ExportError(Kind::NonPositive); }
  static ExportError unsupported_axes(std::string dialect, std::size_t supported, std::size_t actual) {
    ExportError e(Kind::UnsupportedAxes);
    e.text_ = std::move(dialect);
    e.expected_ = supported;
    e.got_ = actual;
    return e;
  }
  // A command whose number `field` ("target", "velocity", ...) is NaN or
  // infinite; `index` is the command's 0-based position in the depth-first
  // walk of the program.
  static ExportError non_finite(std::size_t index, std::string field, double value) {
    ExportError e(Kind::NonFinite);
    e.index_ = index;
    e.text_ = std::move(field);
    e.value_ = value;
    return e;
  }

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  // UnsupportedAxes: the dialect name; NonFinite: the field name.
  const std::string& text() const { return text_; }
  double value() const { return value_; }

  std::string message() const;
  std::string debug() const;

  bool operator==(const ExportError&) const = default;

 private:
  explicit ExportError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t index_ = 0;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
  std::string text_;
  double value_ = 0;
};

}  // namespace zorvane_export
