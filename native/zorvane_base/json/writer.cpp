#include "zorvane_base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zorvane_base/error.hpp"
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

const char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The shortest digits of the value in its own width.
template <class F>
void append_shortest(std::string& out, F v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_number(out, buf, r.ptr);
}

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_number(std::string& out, double v) { append_shortest(out, v); }

void append_number(std::string& out, float v) { append_shortest(out, v); }

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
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
  out.push_back('"');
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

void Writer::separate(std::size_t count) {
  if (count > 1) out_->push_back(',');
  if (style_ == Style::Pretty) new_line();
}

void Writer::new_line() {
  out_->push_back('\n');
  out_->append(2 * frames_.size(), ' ');
}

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
    out_->push_back(object ? '{' : '[');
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
  out_->push_back(f.object ? '}' : ']');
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
    out_->append(": ");
  else
    out_->push_back(':');
}

void Writer::end_object() { close(); }

void Writer::begin_array() { open(false); }

void Writer::end_array() { close(); }

void Writer::null() {
  before_value();
  if (style_ == Style::Tree)
    put_tree(Value());
  else
    out_->append("null");
}

void Writer::boolean(bool b) {
  before_value();
  if (style_ == Style::Tree)
    put_tree(Value(b));
  else
    out_->append(b ? "true" : "false");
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
