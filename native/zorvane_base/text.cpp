/*
 * Turns numbers and names into message text. For shortest digits, std::to_chars writes scientific
 * text, split_scientific breaks it into sign, digits and a decimal exponent, and plain_layout
 * writes plain decimals unless the exponent is far from zero, in which case exp_layout reshapes
 * the scientific text instead. The fixed and precision forms call to_chars with a precision; the
 * exponent forms pass its text through exp_layout to drop the '+' and leading exponent zeros. The
 * number formatters send NaN and infinities to non_finite first, and debug_str escapes names byte
 * by byte for debug_list.
 */
#include "zorvane_base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvane_base {
namespace {

std::string non_finite(double v) {
  // NaN prints without a sign; infinities keep theirs.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Lays out a digit string d1 d2 ... dn with value 0.d1d2...dn × 10^point
// (`point` digits before the decimal point) as plain decimal text.
std::string plain_layout(bool negative, std::string_view digits, int point) {
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // 1e-7 has exponent -7, so point is -6: "0." then six zeros then "1" gives 0.0000001.
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= n) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(point)));
  }
  return out;
}

// Splits to_chars' scientific output "d.ddde±xx" into digits and exponent.
struct Sci {
  bool negative = false;
  std::string digits;
  int exp10 = 0;  // value = d.ddd × 10^exp10
};

// For example, "-1.25e-03" gives negative true, digits "125" and exp10 -3; the text must hold an
// 'e', which to_chars' scientific form always writes.
Sci split_scientific(std::string_view s) {
  Sci r;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '-') {
    r.negative = true;
    i = 1;
  }
  const auto e = s.find('e', i);
  for (std::size_t k = i; k < e; ++k)
    if (s[k] != '.') r.digits.push_back(s[k]);
  int ex = 0;
  // The '+' is skipped by hand because std::from_chars does not accept a leading plus sign.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), ex);
  r.exp10 = ex;
  // Drop trailing zeros of the mantissa (kept by precision forms only).
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  return r;
}

// Magnitudes of 1e25 and more, or below 1e-24, take the exponent form.
constexpr int kPlainExp = 25;

std::string exp_layout(std::string_view sci);

// Templated so a float goes through float's own to_chars overload and gets its shortest digits.
template <class F>
std::string shortest_plain(F v) {
  if (!std::isfinite(v)) return non_finite(static_cast<double>(v));
  // Zero is handled here so -0 keeps its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const Sci s = split_scientific(sci);
  // Plain digits would pad 1e300 with 300 zeros (a message of 300
  // characters for one number): far from 1 the same shortest digits take
  // an exponent instead.
  if (s.exp10 >= kPlainExp || s.exp10 <= -kPlainExp) return exp_layout(sci);
  // d.ddd × 10^e equals 0.dddd × 10^(e+1), hence point = exp10 + 1.
  return plain_layout(s.negative, s.digits, s.exp10 + 1);
}

std::string exp_layout(std::string_view sci) {
  // "1.20e-03" → "1.20e-3"; "1.2e+03" → "1.2e3"
  const auto e = sci.find('e');
  std::string out(sci.substr(0, e));
  out.push_back('e');
  std::size_t k = e + 1;
  if (sci[k] == '+') {
    ++k;
  } else if (sci[k] == '-') {
    out.push_back('-');
    ++k;
  }
  while (k + 1 < sci.size() && sci[k] == '0') ++k;
  out.append(sci.substr(k));
  return out;
}

}  // namespace

std::string fmt_num(double v) { return shortest_plain(v); }
std::string fmt_num(float v) { return shortest_plain(v); }

std::string fmt_fixed(double v, int precision) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // When the text does not fit in the buffer, to_chars reports an error and the shortest digits
  // are used instead.
  if (res.ec != std::errc()) return fmt_num(v);
  return std::string(buf, res.ptr);
}

std::string fmt_fixed_signed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  std::string out = fmt_fixed(v, precision);
  // signbit is set for -0.0 and for small negatives such as -0.0001, whose "-0.000" already
  // carries the minus, so no '+' is added; +inf becomes "+inf".
  if (!std::signbit(v)) out.insert(out.begin(), '+');
  return out;
}

std::string fmt_num_debug(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  // Magnitudes outside [1e-4, 1e16) take the exponent form, the rest plain
  // digits with ".0" on whole numbers.
  const double mag = std::fabs(v);
  // Zero is kept out of the exponent form: 0.0 goes through fmt_num as "0" and gains ".0"; 1e16
  // becomes "1e16" while 1e15 stays plain.
  if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) return fmt_exp_shortest(v);
  std::string out = fmt_num(v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string fmt_exp(double v, int precision) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[128];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
  return exp_layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string fmt_exp_shortest(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return exp_layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes let UTF-8 bytes of 0x80 and above pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

template <class S>
static std::string debug_list_impl(std::span<const S> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A separator goes before every element but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += debug_str(names[i]);
  }
  out += "]";
  return out;
}

std::string debug_list(std::span<const std::string> names) { return debug_list_impl(names); }
std::string debug_list(std::span<const std::string_view> names) { return debug_list_impl(names); }

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// é (U+00E9) takes the two-byte branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace detail {
// The header sends int and long here as long long, and unsigned and unsigned long as unsigned long
// long.
void cat_one(std::string& out, long long v) { out += std::to_string(v); }
void cat_one(std::string& out, unsigned long long v) { out += std::to_string(v); }
}  // namespace detail

}  // namespace zorvane_base
