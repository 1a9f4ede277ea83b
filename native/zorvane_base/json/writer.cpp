#include "zorvane_base/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/shortest.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_base::json {
namespace {

// Lays out the shortest scientific digits that to_chars produced
// ("-d.ddde±xx") in the record number form at o (at most 32 bytes);
// returns the end.
char* layout_number(char* o, const char* s, const char* end) {
  if (*s == '-') {
    *o++ = '-';
    ++s;
  }
  const char* e = static_cast<const char*>(std::memchr(s, 'e', static_cast<std::size_t>(end - s)));
  char digits[32];
  std::size_t n = 0;
  for (const char* p = s; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp10 = 0;
  const char* xp = e + 1;
  const bool neg_exp = *xp == '-';
  if (*xp == '+' || *xp == '-') ++xp;
  std::from_chars(xp, end, exp10);
  if (neg_exp) exp10 = -exp10;

  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 >= 0) {
      const auto before = static_cast<std::size_t>(exp10) + 1;
      if (n <= before) {
        o = std::copy(digits, digits + n, o);
        o = std::fill_n(o, before - n, '0');
        *o++ = '.';
        *o++ = '0';
      } else {
        o = std::copy(digits, digits + before, o);
        *o++ = '.';
        o = std::copy(digits + before, digits + n, o);
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -exp10 - 1, '0');
      o = std::copy(digits, digits + n, o);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      o = std::copy(digits + 1, digits + n, o);
    }
    *o++ = 'e';
    *o++ = neg_exp ? '-' : '+';
    o = std::to_chars(o, o + 8, exp10 < 0 ? -exp10 : exp10).ptr;
  }
  return o;
}

// The eight decimal digits of x < 10^8, zero-padded, as the eight bytes of
// a word in memory order (first digit in the lowest byte): both halves of
// four digits, then every pair, then every digit split in parallel lanes,
// with multiplications that divide exactly in these ranges.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint32_t x) {
  const std::uint64_t halves = x / 10'000 | std::uint64_t{x % 10'000} << 32;
  const std::uint64_t hundreds = ((halves * 10'486) >> 20) & 0x0000'007f'0000'007full;
  const std::uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000f'000f'000f'000full;
  return (tens | (pairs - tens * 10) << 8) | 0x3030'3030'3030'3030ull;
}

// How many decimal digits f > 0 has.
int digit_count(std::uint64_t f) {
  static constexpr std::uint64_t kPow10[] = {1,
                                             10,
                                             100,
                                             1'000,
                                             10'000,
                                             100'000,
                                             1'000'000,
                                             10'000'000,
                                             100'000'000,
                                             1'000'000'000,
                                             10'000'000'000,
                                             100'000'000'000,
                                             1'000'000'000'000,
                                             10'000'000'000'000,
                                             100'000'000'000'000,
                                             1'000'000'000'000'000,
                                             10'000'000'000'000'000,
                                             100'000'000'000'000'000,
                                             1'000'000'000'000'000'000,
                                             10'000'000'000'000'000'000u};
  const int t = (std::bit_width(f) * 1233) >> 12;
  return t - (f < kPow10[t]) + 1;
}

void store_word(char* o, std::uint64_t w) { std::memcpy(o, &w, 8); }

// The n digits of f < 10^17 at o, written as whole words (up to 8 bytes
// past them are scratch). A word's leading zeros are shifted out, so no
// byte is written twice but the scratch, and nothing is read back as a
// word (which would wait for the stores that wrote it).
[[gnu::always_inline]] inline void digits_at(char* o, std::uint64_t f, int n) {
  if (n <= 8) return store_word(o, eight_digits(static_cast<std::uint32_t>(f)) >> (8 * (8 - n)));
  const std::uint64_t high = f / 100'000'000;
  const auto low = static_cast<std::uint32_t>(f - high * 100'000'000);
  if (n <= 16) {
    store_word(o, eight_digits(static_cast<std::uint32_t>(high)) >> (8 * (16 - n)));
    return store_word(o + n - 8, eight_digits(low));
  }
  // A double's shortest digits are at most 17.
  const std::uint64_t top = high / 100'000'000;
  o[0] = static_cast<char>('0' + top);
  store_word(o + 1, eight_digits(static_cast<std::uint32_t>(high - top * 100'000'000)));
  store_word(o + 9, eight_digits(low));
}

// The record number form of a shortest decimal, written at o (at most 25
// bytes with the sign, scratch up to 33); returns the end.
[[gnu::always_inline]] inline char* layout_decimal(char* o, detail::Decimal d) {
  const int n = digit_count(d.digits);
  const int exp10 = d.exponent + n - 1;
  if (exp10 >= 0 && exp10 <= 15) {
    const int before = exp10 + 1;
    if (n <= before) {
      digits_at(o, d.digits, n);
      o += n;
      std::memcpy(o, "0000000000000000", 16);
      o += before - n;
      *o++ = '.';
      *o++ = '0';
      return o;
    }
    // The digits one place to the right, then the whole part moved back
    // over the point's place (byte loads, each inside one store).
    digits_at(o + 1, d.digits, n);
    for (int i = 0; i < before; ++i) o[i] = o[i + 1];
    o[before] = '.';
    return o + n + 1;
  }
  if (exp10 < 0 && exp10 >= -5) {
    std::memcpy(o, "0.00000", 8);
    o += 1 - exp10;
    digits_at(o, d.digits, n);
    return o + n;
  }
  digits_at(o + 1, d.digits, n);
  o[0] = o[1];
  if (n > 1) {
    o[1] = '.';
    o += n + 1;
  } else {
    o += 1;
  }
  *o++ = 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  const int x = exp10 < 0 ? -exp10 : exp10;
  if (x >= 100) *o++ = static_cast<char>('0' + x / 100);
  if (x >= 10) *o++ = static_cast<char>('0' + x / 10 % 10);
  *o++ = static_cast<char>('0' + x % 10);
  return o;
}

const char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes at most `max` bytes at the end of `out` through fill(first byte)
// -> end, straight into the string's storage (which grows geometrically).
template <class F>
void put(std::string& out, std::size_t max, F&& fill) {
  const std::size_t n = out.size();
  out.resize_and_overwrite(n + max, [&](char* p, std::size_t) { return static_cast<std::size_t>(fill(p + n) - p); });
}

void put_byte(std::string& out, char c) {
  put(out, 1, [c](char* o) {
    *o = c;
    return o + 1;
  });
}

void put_bytes(std::string& out, const char* s, std::size_t n) {
  put(out, n, [=](char* o) {
    std::memcpy(o, s, n);
    return o + n;
  });
}

// A run of spaces to indent from: a comma, a line break and up to
// 2 × kIndentRun spaces, with room to copy it in whole 16-byte blocks.
constexpr std::size_t kIndentRun = 128;
struct Spaces {
  char text[2 * kIndentRun + 2 + 16];
  constexpr Spaces() : text() {
    text[0] = ',';
    text[1] = '\n';
    for (std::size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr Spaces kSpaces;

// The comma before an entry (when `comma`), then in pretty style a line
// break and two spaces per level.
void put_separator(std::string& out, bool comma, bool pretty, std::size_t depth) {
  if (!pretty) {
    if (comma) put_byte(out, ',');
    return;
  }
  const char* from = kSpaces.text + (comma ? 0 : 1);
  const std::size_t head = comma ? 2 : 1;
  if (depth <= kIndentRun) {
    // Whole blocks, so the copy is a few moves whatever the depth (the
    // bytes past the indentation are scratch the next token overwrites).
    const std::size_t n = head + 2 * depth;
    return put(out, n + 16, [from, n](char* o) {
      for (std::size_t i = 0; i < n; i += 16) std::memcpy(o + i, from + i, 16);
      return o + n;
    });
  }
  put_bytes(out, from, head);
  for (std::size_t left = 2 * depth; left > 0;) {
    const std::size_t n = std::min(left, 2 * kIndentRun);
    put_bytes(out, kSpaces.text + 2, n);
    left -= n;
  }
}

// A finite number in the record form at o (kNumberRoom bytes of room,
// some of them scratch); returns the end. Normal numbers take the direct
// digits (a float its own shortest ones); subnormals and a float's zeros
// go through to_chars.
constexpr std::size_t kNumberRoom = 40;

template <class F>
char* shortest_at(char* o, F v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_number(o, buf, r.ptr);
}

char* number_at(char* o, double v) {
  const auto biased_exponent = (std::bit_cast<std::uint64_t>(v) >> 52) & 0x7ff;
  if (v == 0) {
    // Zeros are common (joint values, quaternion parts) and their text is fixed.
    const bool negative = std::signbit(v);
    std::memcpy(o, "-0.0", 4);
    if (!negative) std::memcpy(o, "0.0", 3);
    return o + (negative ? 4 : 3);
  }
  if (biased_exponent == 0) return shortest_at(o, v);
  if (v < 0) *o++ = '-';
  return layout_decimal(o, detail::shortest_decimal(std::fabs(v)));
}

char* number_at(char* o, float v) {
  // As for doubles, with the float's own shortest digits.
  if (v == 0 || ((std::bit_cast<std::uint32_t>(v) >> 23) & 0xff) == 0) return shortest_at(o, v);
  if (v < 0) *o++ = '-';
  return layout_decimal(o, detail::shortest_decimal(std::fabs(v)));
}

char* integer_at(char* o, std::uint64_t v) { return std::to_chars(o, o + 24, v).ptr; }
char* integer_at(char* o, std::int64_t v) { return std::to_chars(o, o + 24, v).ptr; }

// Copies s to o; short texts (keys, names) by two overlapping fixed-size
// moves instead of a call.
[[gnu::always_inline]] inline char* bytes_at(char* o, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) o[i] = p[i];
  } else {
    std::memcpy(o, p, n);
  }
  return o + n;
}

// Whether any of the eight bytes of w needs an escape: a byte below 0x20,
// a quote or a backslash.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  return ((w - kOnes * 0x20) & ~w & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

// Whether any byte of s needs an escape, eight bytes at a time (the last
// word overlapping the one before it; short texts as two halves).
bool has_escapes(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (word_needs_escape(w)) return true;
    }
    std::memcpy(&w, p + n - 8, 8);
    return word_needs_escape(w);
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return word_needs_escape(std::uint64_t{a} | std::uint64_t{b} << 32);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (needs_escape(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

// A string without escapes between its quotes.
[[gnu::always_inline]] inline char* plain_string_at(char* o, std::string_view s) {
  *o++ = '"';
  o = bytes_at(o, s);
  *o++ = '"';
  return o;
}

// What comes before a value: nothing at the top or after a key; in an
// array the comma (from the second element on) and, in pretty style, the
// line and its indentation.
struct Entry {
  bool separator = false;
  bool comma = false;
};

// Counts the value in its array. A template so it reaches the writer's
// frames without naming their type.
template <class Frames>
Entry next_entry(Frames& frames) {
  if (frames.empty()) return {};
  auto& f = frames.back();
  if (f.object) return {};  // key() placed the separator
  ++f.count;
  return {true, f.count > 1};
}

// The separator at o, for a depth of at most kIndentRun; whole 16-byte
// blocks are copied, so up to 16 bytes past its end are scratch.
[[gnu::always_inline]] inline char* separator_at(char* o, bool comma, bool pretty, std::size_t depth) {
  if (!pretty) {
    if (comma) *o++ = ',';
    return o;
  }
  const char* from = kSpaces.text + (comma ? 0 : 1);
  const std::size_t n = (comma ? 2 : 1) + 2 * depth;
  for (std::size_t i = 0; i < n; i += 16) std::memcpy(o + i, from + i, 16);
  return o + n;
}

// Writes an entry's separator and then, through fill, its token of at
// most `max` bytes, in one step.
template <class F>
void put_entry(std::string& out, Entry e, bool pretty, std::size_t depth, std::size_t max, F&& fill) {
  if (!e.separator) return put(out, max, fill);
  if (pretty && depth > kIndentRun) {
    put_separator(out, e.comma, true, depth);
    return put(out, max, fill);
  }
  const std::size_t room = pretty ? 2 + 2 * depth + 16 : 1;
  put(out, room + max, [&](char* o) { return fill(separator_at(o, e.comma, pretty, depth)); });
}

}  // namespace

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) return put_bytes(out, "null", 4);
  put(out, kNumberRoom, [v](char* o) { return number_at(o, v); });
}

void append_number(std::string& out, float v) {
  if (!std::isfinite(v)) return put_bytes(out, "null", 4);
  put(out, kNumberRoom, [v](char* o) { return number_at(o, v); });
}

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  if (!has_escapes(s)) return put(out, s.size() + 2, [s](char* o) { return plain_string_at(o, s); });
  put_byte(out, '"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  put_byte(out, '"');
}

Writer::Writer(std::string& out, Style style, bool strict) : out_(&out), style_(style), strict_(strict) {
  if (style == Style::Tree) throw InternalError("tree writer built with a text buffer");
  // Records rarely nest deeper: one allocation instead of one per doubling.
  frames_.reserve(16);
}

Writer::Writer() : style_(Style::Tree) {}

void Writer::before_value() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.object) return;  // key() placed the separator
  ++f.count;
  if (style_ != Style::Tree) separate(f.count);
}

void Writer::separate(std::size_t count) { put_separator(*out_, count > 1, style_ == Style::Pretty, frames_.size()); }

void Writer::new_line() { put_separator(*out_, false, true, frames_.size()); }

void Writer::put_tree(Value v) {
  if (tree_stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = tree_stack_.back();
  if (top.is_array())
    top.push_back(std::move(v));
  else
    top.as_object().push_back(Member{std::string(frames_.back().key), std::move(v)});
}

void Writer::open(bool object) {
  if (style_ == Style::Tree) {
    before_value();
    frames_.push_back(Frame{object, 0, {}});
    tree_stack_.push_back(object ? Value::object() : Value::array());
    return;
  }
  const Entry e = next_entry(frames_);
  put_entry(*out_, e, style_ == Style::Pretty, frames_.size(), 1, [object](char* o) {
    *o = object ? '{' : '[';
    return o + 1;
  });
  frames_.push_back(Frame{object, 0, {}});
}

void Writer::close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  if (style_ == Style::Tree) {
    Value v = std::move(tree_stack_.back());
    tree_stack_.pop_back();
    if (f.object) {
      auto& obj = v.as_object();
      std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    put_tree(std::move(v));
    return;
  }
  // A non-empty container closes on its own line in pretty style.
  const Entry e{style_ == Style::Pretty && f.count > 0, false};
  put_entry(*out_, e, true, frames_.size(), 1, [&f](char* o) {
    *o = f.object ? '}' : ']';
    return o + 1;
  });
}

void Writer::begin_object() { open(true); }

bool needs_escapes(std::string_view s) { return has_escapes(s); }

void Writer::key(std::string_view k) { key(k, false); }

void Writer::key(std::string_view k, bool plain) {
  Frame& f = frames_.back();
  ++f.count;
  f.key = k;
  if (style_ == Style::Tree) return;
  const bool pretty = style_ == Style::Pretty;
  const Entry e{true, f.count > 1};
  if (!plain && has_escapes(k)) {
    put_entry(*out_, e, pretty, frames_.size(), 0, [](char* o) { return o; });
    append_string(*out_, k);
    return put_bytes(*out_, ": ", pretty ? 2 : 1);
  }
  put_entry(*out_, e, pretty, frames_.size(), k.size() + 4, [k, pretty](char* o) {
    o = plain_string_at(o, k);
    *o++ = ':';
    if (pretty) *o++ = ' ';
    return o;
  });
}

void Writer::end_object() { close(); }

void Writer::begin_array() { open(false); }

void Writer::end_array() { close(); }

void Writer::null() {
  if (style_ == Style::Tree) {
    before_value();
    return put_tree(Value());
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), 4,
            [](char* o) { return bytes_at(o, "null"); });
}

void Writer::boolean(bool b) {
  if (style_ == Style::Tree) {
    before_value();
    return put_tree(Value(b));
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), 5,
            [b](char* o) { return bytes_at(o, b ? "true" : "false"); });
}

std::string Writer::path() const {
  std::string p;
  for (const Frame& f : frames_) {
    if (f.object) {
      if (!p.empty()) p.push_back('.');
      p.append(f.key);
    } else {
      p.push_back('[');
      p.append(std::to_string(f.count == 0 ? 0 : f.count - 1));
      p.push_back(']');
    }
  }
  return p;
}

void Writer::note_non_finite(double v) {
  if (strict_ && !error_) {
    const std::string what = std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    const std::string p = path();
    error_ = JsonError(JsonError::Kind::NonFinite,
                       p.empty() ? cat("value holds ", what, ", which JSON cannot represent")
                                 : cat("field `", p, "` holds ", what, ", which JSON cannot represent"));
  }
}

void Writer::non_finite(double v) {
  note_non_finite(v);
  if (style_ == Style::Tree)
    put_tree(Value());
  else
    put_bytes(*out_, "null", 4);
}

void Writer::number(double v) {
  if (style_ == Style::Tree || !std::isfinite(v)) {
    before_value();
    if (!std::isfinite(v)) return non_finite(v);
    return put_tree(Value(v));
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), kNumberRoom,
            [v](char* o) { return number_at(o, v); });
}

void Writer::numbers(const double* v, std::size_t n) {
  const bool pretty = style_ == Style::Pretty;
  const std::size_t depth = frames_.size();
  if (style_ == Style::Tree || depth == 0 || frames_.back().object || (pretty && depth > kIndentRun)) {
    for (std::size_t i = 0; i < n; ++i) number(v[i]);
    return;
  }
  // In chunks, each written into room taken once.
  constexpr std::size_t kChunk = 64;
  const std::size_t per = (pretty ? 2 + 2 * depth + 16 : 1) + kNumberRoom;
  Frame& f = frames_.back();
  for (std::size_t i = 0; i < n;) {
    const std::size_t end = std::min(n, i + kChunk);
    put(*out_, (end - i) * per, [&](char* o) {
      for (; i < end; ++i) {
        ++f.count;
        o = separator_at(o, f.count > 1, pretty, depth);
        if (std::isfinite(v[i])) {
          o = number_at(o, v[i]);
        } else {
          note_non_finite(v[i]);
          o = bytes_at(o, "null");
        }
      }
      return o;
    });
  }
}

void Writer::number(float v) {
  // The in-memory value holds the widened double, the texts the float's own
  // shortest digits.
  if (style_ == Style::Tree || !std::isfinite(v)) {
    before_value();
    if (!std::isfinite(v)) return non_finite(v);
    return put_tree(Value(static_cast<double>(v)));
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), kNumberRoom,
            [v](char* o) { return number_at(o, v); });
}

void Writer::uint(std::uint64_t v) {
  if (style_ == Style::Tree) {
    before_value();
    return put_tree(Value(v));
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), 24,
            [v](char* o) { return integer_at(o, v); });
}

void Writer::sint(std::int64_t v) {
  if (style_ == Style::Tree) {
    before_value();
    return put_tree(Value(v));
  }
  put_entry(*out_, next_entry(frames_), style_ == Style::Pretty, frames_.size(), 24,
            [v](char* o) { return integer_at(o, v); });
}

void Writer::string(std::string_view s) { string(s, false); }

void Writer::string(std::string_view s, bool plain) {
  if (style_ == Style::Tree) {
    before_value();
    return put_tree(Value(s));
  }
  const Entry e = next_entry(frames_);
  if (!plain && has_escapes(s)) {
    put_entry(*out_, e, style_ == Style::Pretty, frames_.size(), 0, [](char* o) { return o; });
    return append_string(*out_, s);
  }
  put_entry(*out_, e, style_ == Style::Pretty, frames_.size(), s.size() + 2,
            [s](char* o) { return plain_string_at(o, s); });
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::UInt: return uint(v.as_uint());
    case Value::Kind::Int: return sint(v.as_int());
    case Value::Kind::Float: return number(v.as_float());
    case Value::Kind::String: return string(v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
}

Value Writer::take_value() { return std::move(root_); }

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Compact);
  w.value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.value(v);
  return out;
}

}  // namespace zorvane_base::json
