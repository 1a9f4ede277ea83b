#pragma once
// The JSON text reader: a one-pass scanner over UTF-8 text that record
// readers drive token by token, with the syntax errors and positions of the
// record rules. It also parses whole values into the in-memory tree (the
// buffered path) and skips values nobody asked for.
//
// Nesting: every array or object entered while reading records or parsing a
// tree counts toward a limit of 511 open containers (the 512th fails with
// "recursion limit exceeded"), so recursive readers cannot exhaust the
// stack. The limit sits above the deepest program the sequence records
// accept (select arms 64 levels deep at four containers a level, guarding
// conditions 64 levels deep at two), so a program read from text meets the
// records' own nesting refusals first, as one built in memory does. The value of an unknown member is skipped without recursion and
// without counting, so any depth is safe there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/json_error.hpp"
#include "zorvane_base/json/value.hpp"

namespace zorvane_base::json {

namespace detail {
// Up to 2^53 and a power of ten up to 1e22 are both exact doubles, so one
// multiplication or division rounds the value correctly, as from_chars
// would; a short number's fraction has at most 18 digits.
inline constexpr std::uint64_t kExactDigits = std::uint64_t{1} << 53;
inline constexpr double kFractionScale[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                            1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
}  // namespace detail

// A number as the reader distinguishes it.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Float } kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double to_double() const;
};

// Descriptions of a value found, for "invalid type" and "invalid value".
std::string describe_number(const Number& n);
std::string describe_value(const Value& v);

class Reader {
 public:
  static constexpr int kDepthLimit = 512;

  explicit Reader(std::string_view text) : text_(text) {}
  // A reader whose texts may nest only `depth_limit` containers deep: the
  // containers of level `depth_limit` (the top-level value being level 1)
  // fail with "recursion limit exceeded".
  Reader(std::string_view text, int depth_limit) : text_(text), remaining_depth_(depth_limit) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- errors -----------------------------------------------------------
  // Every failing operation returns false (or -1) and leaves one error here.
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  // Error at the reader's position (bytes consumed so far).
  bool fail(JsonError::Kind kind, std::string text);
  // Error at the byte the reader peeks at (one past the consumed bytes).
  bool fail_peek(JsonError::Kind kind, std::string text);
  // Error without position (found in an already parsed value).
  bool fail_unplaced(JsonError::Kind kind, std::string text);
  // Gives an unplaced error the reader's current position.
  void place_error();
  TextPosition position_of(std::size_t index) const;

  // How "invalid type" and "invalid value" texts name a null: "null", or
  // "unit value" where the studio client's envelope wants that word.
  void describe_null_as_unit(bool on) { null_as_unit_ = on; }
  std::string describe(const Value& v) const;

  // ---- scanning ---------------------------------------------------------
  // Skips whitespace; returns the next byte, or -1 at the end of the text.
  // Inline for the common case of no whitespace at all (compact text).
  [[gnu::always_inline]] int peek_ws() {
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_ws_slow();
  }
  bool at_end() const { return pos_ >= text_.size(); }
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // A place in the text to come back to: the offset and the containers
  // open there. A tagged body whose members precede its tag is read again
  // from such places once the tag is known.
  struct Mark {
    std::size_t pos = 0;
    int depth = 0;
  };
  Mark mark() const { return Mark{pos_, remaining_depth_}; }
  void rewind(const Mark& m) {
    pos_ = m.pos;
    remaining_depth_ = m.depth;
  }
  void set_error(JsonError e) { error_ = std::move(e); }

  // Inside a tagged body, values are read by the rules of a value already
  // in memory (a numeric tag is a variant index, a unit variant may be
  // given as an empty map) and refusals keep no position of their own;
  // the body's reader places them once the body is whole.
  void enter_body() { ++body_; }
  void leave_body() { --body_; }
  bool in_body() const { return body_ > 0; }

  // Nesting of one described type inside itself (a condition inside a
  // condition), for the types that declare a limit of their own. The
  // container limit bounds what text can hold; this bound also holds for
  // values built in memory and is part of what the type promises its users.
  // nest_in counts one more level of `type`, or returns false, counting
  // nothing, when that would pass `limit`; nest_out gives the level back.
  bool nest_in(const void* type, std::size_t limit);
  void nest_out(const void* type);

  // Containers. enter() counts one level at an opening bracket or brace
  // that the caller has peeked (and consumes it); leave() gives it back.
  bool enter();
  void leave() { ++remaining_depth_; }

  // Sequence access. Before each element: 1 when an element follows
  // (positioned at it), 0 at the closing bracket (not consumed), -1 on error.
  // The common steps are inline; the rest (and every refusal) is not.
  [[gnu::always_inline]] int seq_next(bool& first) {
    const int c = peek_ws();
    if (c == ',' && !first) {
      ++pos_;
      if (peek_ws() != ']') return 1;
      return trailing_comma();
    }
    if (c == ']') return 0;
    if (first && c >= 0) {
      first = false;
      return 1;
    }
    return seq_next_slow(first);
  }
  // After the last wanted element: the closing bracket, or the refusal of
  // what stands before it ("trailing comma", "trailing characters").
  bool seq_end();
  // Map access. Before each member: 1 with the key read into `key` (a view
  // into the text, or into `scratch` when it held escapes), 0 at the closing
  // brace (not consumed), -1 on error.
  [[gnu::always_inline]] int map_next_key(bool& first, std::string_view& key, std::string& scratch) {
    int c = peek_ws();
    if (c == ',' && !first) {
      ++pos_;
      c = peek_ws();
      if (c != '"') return map_key_refused(c);
    } else if (c == '"' && first) {
      first = false;
    } else if (c == '}') {
      return 0;
    } else {
      return map_next_key_slow(first, key, scratch);
    }
    return scan_string(&scratch, &key) ? 1 : -1;
  }
  [[gnu::always_inline]] bool map_colon() {
    if (peek_ws() == ':') {
      ++pos_;
      return true;
    }
    return map_colon_slow();
  }
  bool map_end();

  // Whole containers of any length, the reader standing at the opening
  // bracket or brace: enters it, calls `element(index)` at each element or
  // `member(key)` after each key (which reads the colon and the value
  // itself), then consumes the closing byte and leaves. False at the first
  // failure, with the error already set.
  template <class F>
  bool read_elements(F&& element) {
    if (!enter()) return false;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const int h = seq_next(first);
      if (h < 0) return false;
      if (h == 0) break;
      if (!element(i)) return false;
    }
    advance();
    leave();
    return true;
  }
  template <class F>
  bool read_members(F&& member) {
    if (!enter()) return false;
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      const int h = map_next_key(first, key, scratch);
      if (h < 0) return false;
      if (h == 0) break;
      if (!member(key)) return false;
    }
    advance();
    leave();
    return true;
  }

  // Scalars; each expects the reader at the value's first byte.
  bool parse_string(std::string& out);  // at '"'
  // At '"': a view into the text, or into `scratch` when it held escapes.
  bool parse_string_view(std::string_view& out, std::string& scratch) { return parse_string_into(scratch, &out); }
  bool parse_number(Number& out);       // at '-' or a digit
  // The same as a double (what parse_number then to_double give). At most
  // 19 digits, an optional fraction and no exponent ("0.5", "-12") are
  // scanned here once, inline where numbers are read, and converted by the
  // same steps as scan_number's; anything else, and every refusal, goes the
  // long way from the start.
  bool parse_double(double& out) {
    const char* d = text_.data();
    const std::size_t n = text_.size();
    std::size_t p = pos_;
    const bool negative = p < n && d[p] == '-';
    if (negative) ++p;
    if (p >= n) return parse_double_slow(out);
    unsigned digit = static_cast<unsigned char>(d[p]) - '0';
    if (digit > 9) return parse_double_slow(out);
    std::uint64_t sig = digit;
    int count = 1;
    ++p;
    if (digit == 0) {
      if (p < n && static_cast<unsigned>(static_cast<unsigned char>(d[p]) - '0') <= 9) return parse_double_slow(out);
    } else {
      while (p < n && (digit = static_cast<unsigned char>(d[p]) - '0') <= 9) {
        if (++count > 19) return parse_double_slow(out);
        sig = sig * 10 + digit;
        ++p;
      }
    }
    int fraction = 0;
    if (p < n && d[p] == '.') {
      ++p;
      while (p < n && (digit = static_cast<unsigned char>(d[p]) - '0') <= 9) {
        if (++count > 19) return parse_double_slow(out);
        sig = sig * 10 + digit;
        ++p;
        ++fraction;
      }
      if (fraction == 0) return parse_double_slow(out);
    }
    if (p < n && (d[p] == 'e' || d[p] == 'E')) return parse_double_slow(out);
    if (fraction == 0) {
      // An integer, as Number holds it and converts it.
      if (!negative)
        out = static_cast<double>(sig);
      else if (sig != 0 && sig <= (std::uint64_t{1} << 63))
        out = static_cast<double>(static_cast<std::int64_t>(0 - sig));
      else
        out = -static_cast<double>(sig);
    } else if (sig > detail::kExactDigits) {
      return parse_double_long(p, out);
    } else {
      const double v = static_cast<double>(sig) / detail::kFractionScale[fraction];
      out = negative ? -v : v;
    }
    pos_ = p;
    return true;
  }
  bool parse_ident(std::string_view rest);  // the bytes after the first one
  // The "invalid type: {}, expected {}" error for the value the reader
  // stands at (scalars are consumed to describe them; containers are not).
  bool invalid_type(std::string_view expected);

  // Whole values.
  bool parse_value(Value& out);  // counted nesting
  // Iterative and not counted; checks JSON syntax only (a number beyond the
  // double range or an escaped lone surrogate is well-formed and skipped).
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish();

 private:
  int peek_ws_slow();
  int seq_next_slow(bool& first);
  int map_next_key_slow(bool& first, std::string_view& key, std::string& scratch);
  int map_key_refused(int c);  // after a comma, where a key should stand
  int trailing_comma();        // at the ']' after a comma
  bool map_colon_slow();
  bool parse_string_into(std::string& out, std::string_view* view);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& out);
  // At '"': decoded into *out (viewed in the text when it has no escape
  // and `view` is given), or checked for syntax only when `out` is null.
  bool scan_string(std::string* out, std::string_view* view);
  bool scan_string_slow(std::string* out, std::string_view* view);  // escapes, non-ASCII, refusals
  bool skip_string();                // at '"'; syntax only
  bool skip_escape();
  bool scan_number(Number* out);     // null: syntax only
  bool parse_double_slow(double& out);
  // A plain number from the position to `end` with more digits than one
  // exact division takes, converted as scan_number converts it.
  bool parse_double_long(std::size_t end, double& out);
  bool parse_value_rec(Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kDepthLimit;
  std::vector<std::pair<const void*, std::size_t>> nests_;  // levels open per limited type
  int body_ = 0;
  bool null_as_unit_ = false;
  JsonError error_;
};

// Parses a whole text into a value (only whitespace may follow it). Errors
// carry their position.
Result<Value, JsonError> parse(std::string_view text);

}  // namespace zorvane_base::json
