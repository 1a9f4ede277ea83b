#pragma once
// The expression language of xacro files: a small Python-like subset
// evaluated by our own interpreter. It knows numbers (int and float with
// Python's rules), strings, booleans and None, the arithmetic, comparison
// and boolean operators, conditional expressions, property names and a fixed
// list of math functions. There is no attribute access, no import, no call
// of anything outside that list, and recursion is bounded, so a hostile
// description cannot run code or exhaust the stack.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zorvane_base/error.hpp"

namespace zorvane_urdf {

// A value with Python's types: None, bool, int (64-bit here), float, str.
struct XacroValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string> v;

  XacroValue() = default;
  explicit XacroValue(bool b) : v(b) {}
  explicit XacroValue(std::int64_t i) : v(i) {}
  explicit XacroValue(double d) : v(d) {}
  explicit XacroValue(std::string s) : v(std::move(s)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }

  friend bool operator==(const XacroValue&, const XacroValue&) = default;
};

// Python's str() of a value: ints in decimal, floats as repr (0.1 → "0.1",
// 1.0 → "1.0", 1e-05, 1e+16), True/False, None, strings unchanged.
std::string to_text(const XacroValue& value);
// Python's repr of a float.
std::string python_float_repr(double v);
// Python's truth value.
bool truthy(const XacroValue& value);

// How xacro reads a property text as a literal: a text enclosed in single
// quotes is that string without them; a text containing '_' stays text;
// otherwise an int, then a float, then true/True/false/False, else text.
XacroValue literal_value(std::string text);

// Resolves a (possibly dotted) name to a value; none when the name is not
// defined there, an error text when resolving it failed.
using NameLookup =
    std::function<zorvane_base::Result<std::optional<XacroValue>, std::string>(std::string_view name)>;

// Evaluates one expression (the text between "${" and "}"). Errors are
// texts in Python's wording ("name 'x' is not defined", "division by zero").
zorvane_base::Result<XacroValue, std::string> evaluate_expression(std::string_view source,
                                                                  const NameLookup& lookup);

// One recursion budget for the whole expansion on this thread, shared by the
// expression parser, property resolution, element nesting, macro calls and
// includes: every recursive step holds a guard, and a step that finds the
// budget spent fails instead of descending further.
class DepthGuard {
 public:
  static constexpr int kLimit = 600;
  DepthGuard() : ok_(++depth_ <= kLimit) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  static thread_local int depth_;
  bool ok_;
};

}  // namespace zorvane_urdf
