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
// ("-d.ddde±xx") in the record number form, into one stack buffer.
void layout_number(std::string& out, const char* s, const char* end) {
  char buf[64];
  char* o = buf;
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
    o = std::to_chars(o, buf + sizeof buf, exp10 < 0 ? -exp10 : exp10).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void put_pair(char* o, std::uint32_t two) { std::memcpy(o, kDigitPairs + 2 * two, 2); }

// Eight digits of x < 10^8 at o, zero-padded; the halves are independent,
// so their divisions overlap.
void put_eight(char* o, std::uint32_t x) {
  const std::uint32_t hi = x / 10'000;
  const std::uint32_t lo = x % 10'000;
  put_pair(o, hi / 100);
  put_pair(o + 2, hi % 100);
  put_pair(o + 4, lo / 100);
  put_pair(o + 6, lo % 100);
}

// The decimal digits of f, ending at `end`; returns where they begin.
char* digits_before(char* end, std::uint64_t f) {
  while (f >= 100'000'000) {
    end -= 8;
    put_eight(end, static_cast<std::uint32_t>(f % 100'000'000));
    f /= 100'000'000;
  }
  auto x = static_cast<std::uint32_t>(f);
  while (x >= 100) {
    end -= 2;
    put_pair(end, x % 100);
    x /= 100;
  }
  if (x >= 10) {
    end -= 2;
    put_pair(end, x);
  } else {
    *--end = static_cast<char>('0' + x);
  }
  return end;
}

// The record number form of a shortest decimal, written at o (at most 26
// bytes); returns the end.
char* layout_decimal(char* o, detail::Decimal d) {
  char dig[20];
  const char* const dig_end = dig + sizeof dig;
  const char* p = digits_before(dig + sizeof dig, d.digits);
  const auto n = static_cast<int>(dig_end - p);
  const int exp10 = d.exponent + n - 1;
  if (exp10 >= 0 && exp10 <= 15) {
    const int before = exp10 + 1;
    if (n <= before) {
      o = std::copy(p, dig_end, o);
      o = std::fill_n(o, before - n, '0');
      *o++ = '.';
      *o++ = '0';
    } else {
      o = std::copy(p, p + before, o);
      *o++ = '.';
      o = std::copy(p + before, dig_end, o);
    }
    return o;
  }
  if (exp10 < 0 && exp10 >= -5) {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exp10 - 1, '0');
    return std::copy(p, dig_end, o);
  }
  *o++ = *p++;
  if (p < dig_end) {
    *o++ = '.';
    o = std::copy(p, dig_end, o);
  }
  *o++ = 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  char x[4];
  char* const x_end = x + sizeof x;
  const char* xs = digits_before(x_end, static_cast<std::uint64_t>(exp10 < 0 ? -exp10 : exp10));
  return std::copy(xs, static_cast<const char*>(x_end), o);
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

// The shortest digits of the value in its own width.
template <class F>
void append_shortest(std::string& out, F v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_number(out, buf, r.ptr);
}

template <class I>
void append_integer(std::string& out, I v) {
  put(out, 24, [v](char* o) { return std::to_chars(o, o + 24, v).ptr; });
}

}  // namespace

void append_number(std::string& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const auto biased_exponent = (bits >> 52) & 0x7ff;
  // Zero, subnormals and non-finite values take the general path.
  if (biased_exponent == 0 || biased_exponent == 0x7ff) return append_shortest(out, v);
  put(out, 32, [v](char* o) {
    if (v < 0) *o++ = '-';
    return layout_decimal(o, detail::shortest_decimal(std::fabs(v)));
  });
}

void append_number(std::string& out, float v) { append_shortest(out, v); }

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  std::size_t plain = 0;
  while (plain < s.size() && !needs_escape(static_cast<unsigned char>(s[plain]))) ++plain;
  if (plain == s.size()) {
    // Nothing to escape: one copy between the quotes.
    return put(out, s.size() + 2, [s](char* o) {
      *o++ = '"';
      std::memcpy(o, s.data(), s.size());
      o += s.size();
      *o++ = '"';
      return o;
    });
  }
  put_byte(out, '"');
  std::size_t start = 0;
  for (std::size_t i = plain; i < s.size(); ++i) {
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
  before_value();
  frames_.push_back(Frame{object, 0, {}});
  if (style_ == Style::Tree)
    tree_stack_.push_back(object ? Value::object() : Value::array());
  else
    put_byte(*out_, object ? '{' : '[');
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
  if (style_ == Style::Pretty && f.count > 0) new_line();
  put_byte(*out_, f.object ? '}' : ']');
}

void Writer::begin_object() { open(true); }

void Writer::key(std::string_view k) {
  Frame& f = frames_.back();
  ++f.count;
  f.key = k;
  if (style_ == Style::Tree) return;
  separate(f.count);
  append_string(*out_, k);
  if (style_ == Style::Pretty)
    put_bytes(*out_, ": ", 2);
  else
    put_byte(*out_, ':');
}

void Writer::end_object() { close(); }

void Writer::begin_array() { open(false); }

void Writer::end_array() { close(); }

void Writer::null() {
  before_value();
  if (style_ == Style::Tree)
    put_tree(Value());
  else
    put_bytes(*out_, "null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (style_ == Style::Tree)
    put_tree(Value(b));
  else
    put_bytes(*out_, b ? "true" : "false", b ? 4 : 5);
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

void Writer::non_finite(double v) {
  if (strict_ && !error_) {
    const std::string what = std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    const std::string p = path();
    error_ = JsonError(JsonError::Kind::NonFinite,
                       p.empty() ? cat("value holds ", what, ", which JSON cannot represent")
                                 : cat("field `", p, "` holds ", what, ", which JSON cannot represent"));
  }
  if (style_ == Style::Tree)
    put_tree(Value());
  else
    out_->append("null");
}

void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) return non_finite(v);
  if (style_ == Style::Tree)
    put_tree(Value(v));
  else
    append_number(*out_, v);
}

void Writer::number(float v) {
  before_value();
  if (!std::isfinite(v)) return non_finite(v);
  // The in-memory value holds the widened double, the texts the float's own
  // shortest digits.
  if (style_ == Style::Tree)
    put_tree(Value(static_cast<double>(v)));
  else
    append_number(*out_, v);
}

void Writer::uint(std::uint64_t v) {
  before_value();
  if (style_ == Style::Tree) return put_tree(Value(v));
  append_integer(*out_, v);
}

void Writer::sint(std::int64_t v) {
  before_value();
  if (style_ == Style::Tree) return put_tree(Value(v));
  append_integer(*out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  if (style_ == Style::Tree)
    put_tree(Value(s));
  else
    append_string(*out_, s);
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
