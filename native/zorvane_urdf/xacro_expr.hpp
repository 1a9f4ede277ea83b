#pragma once
// The expression language of xacro files: a small Python-like subset
// evaluated by our own interpreter. It knows numbers (int and float with
// Python's rules), strings, booleans and None, the arithmetic, comparison
// and boolean operators, conditional expressions, property names and a fixed
// list of math functions. There is no attribute access, no import, no call
// of anything outside that list, and recursion is bounded, so a hostile
// description cannot run code or exhaust the stack.

#include <cstddef>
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

// The text one expansion may build. Every string the expander and its
// expressions make (interpolated text, property and parameter values,
// attribute values, copies of values looked up, the output itself) is
// charged here before it is built, so a description that doubles a text
// through a chain of properties fails with a clear error long before it
// takes the memory.
class TextBudget {
 public:
  // The longest single string.
  static constexpr std::size_t kMaxString = std::size_t{1} << 24;
  // All strings of one expansion together.
  static constexpr std::size_t kMaxTotal = std::size_t{256} << 20;

  TextBudget() = default;
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

  // Charges a string of `n` bytes about to be built: "string result too
  // long" past kMaxString, "the expansion is too large (runaway macros?)"
  // once the total passes kMaxTotal.
  zorvane_base::Result<void, std::string> take(std::size_t n);
  // Charges bytes that are not one string (copied output nodes, the
  // written text): only the total limit applies.
  zorvane_base::Result<void, std::string> take_total(std::size_t n);
  // What may still be charged.
  std::size_t remaining() const { return kMaxTotal - used_; }

 private:
  std::size_t used_ = 0;
};

// Resolves a (possibly dotted) name to a value; none when the name is not
// defined there, an error text when resolving it failed. The lookup charges
// the copy it returns to the budget itself.
using NameLookup =
    std::function<zorvane_base::Result<std::optional<XacroValue>, std::string>(std::string_view name)>;

// Evaluates one expression (the text between "${" and "}"). Errors are
// texts in Python's wording ("name 'x' is not defined", "division by zero").
// Strings the evaluation builds are charged to `budget`.
zorvane_base::Result<XacroValue, std::string> evaluate_expression(std::string_view source, const NameLookup& lookup,
                                                                  TextBudget& budget);
// The same with a budget of its own.
zorvane_base::Result<XacroValue, std::string> evaluate_expression(std::string_view source,
                                                                  const NameLookup& lookup);

// One recursion budget for the whole expansion on this thread, shared by the
// expression parser, property resolution, element nesting, macro calls and
// includes: every recursive step holds a guard, and a step that finds the
// budget spent fails instead of descending further.
//
// The budget counts steps and, because one step may take a dozen frames
// whose size depends on the compiler and its instrumentation, also the
// stack used since the outermost step: a description fails the same clean
// way on a thread with a smaller stack, or in a sanitizer build.
class DepthGuard {
 public:
  static constexpr int kLimit = 600;
  static constexpr std::size_t kStackBudget = std::size_t{1} << 20;
  DepthGuard();
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  static thread_local int depth_;
  static thread_local std::uintptr_t base_;  // stack address of the outermost step
  bool ok_;
};

}  // namespace zorvane_urdf
