#pragma once
// JSON writing: one writer with three outputs (compact text for studio
// messages, two-space indented text for the project file, and an in-memory
// value whose objects are sorted by key). Record writers emit tokens; the
// writer places separators, indentation and the number layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/json/json_error.hpp"
#include "zorvane_base/json/value.hpp"

namespace zorvane_base::json {

// Number text: the shortest digits that read back to the same value; plain
// notation with at least one decimal when the decimal exponent lies in
// [-5, 15] (1.0, 0.25, 0.00001), else d[.ddd]e±x (1e-6, 2.5e+16).
void append_number(std::string& out, double v);
// The same with the shortest digits of the single-precision value itself.
void append_number(std::string& out, float v);
std::string number_text(double v);
// A JSON string literal: quote, backslash and control characters escaped,
// everything else (solidus, DEL, non-ASCII) as it is.
void append_string(std::string& out, std::string_view s);
// Whether s holds a byte that append_string escapes.
bool needs_escapes(std::string_view s);

class Writer {
 public:
  enum class Style { Compact, Pretty, Tree };

  // Text writers append to `out`. In strict mode a non-finite number is
  // refused (the first one is reported by error()) instead of written as
  // null: a file that holds null where a number belongs cannot be read back.
  Writer(std::string& out, Style style, bool strict = false);
  // Tree writer: builds an in-memory value.
  Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void key(std::string_view k);  // k must outlive the enclosing object's writing
  // The same for a key the caller knows needs no escape (`plain`), as a
  // record's keys are known once.
  void key(std::string_view k, bool plain);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void number(double v);
  void number(float v);
  // The elements v[0..n) of the open array, as number(v[i]) each would.
  void numbers(const double* v, std::size_t n);
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void string(std::string_view s);
  void string(std::string_view s, bool plain);  // `plain`: s needs no escape
  void value(const Value& v);  // a whole in-memory value, as held

  const std::optional<JsonError>& error() const { return error_; }
  // The built value (tree style), objects sorted by key.
  Value take_value();

 private:
  struct Frame {
    bool object = false;
    std::size_t count = 0;        // members or elements written so far
    std::string_view key;         // current member key
  };
  void before_value();
  // Text styles: the comma before every entry but the first; in pretty
  // style each entry on its own line, indented by its depth.
  void separate(std::size_t count);
  void new_line();
  void open(bool object);
  void close();
  void non_finite(double v);
  void note_non_finite(double v);  // strict mode: the first refusal
  void put_tree(Value v);
  std::string path() const;

  std::string* out_ = nullptr;
  Style style_;
  bool strict_ = false;
  std::vector<Frame> frames_;
  std::optional<JsonError> error_;
  // tree style
  std::vector<Value> tree_stack_;
  Value root_;
};

// Whole-value helpers.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace zorvane_base::json
