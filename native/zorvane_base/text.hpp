#pragma once
// Text helpers for messages: every number and name printed in an error or a
// report goes through these, so the whole system writes them one way.

#include <span>
#include <string>
#include <string_view>

namespace zorvane_base {

// Shortest decimal digits that read back to the same value, without ".0"
// on whole numbers, and without an exponent unless the magnitude is 1e25 or
// more or below 1e-24: 1, -0, 0.0000001, 100000000000000000000, 1e300,
// 5e-324, NaN, inf, -inf.
std::string fmt_num(double v);
// The same for a single-precision value, with its own shortest digits
// (0.1f prints "0.1", not the widened double's digits).
std::string fmt_num(float v);

// Fixed notation with `precision` decimals, correctly rounded (the "{:.3}"
// form): fmt_fixed(0.1234, 3) == "0.123". Non-finite values print as
// fmt_num does.
std::string fmt_fixed(double v, int precision);
// The same with the sign always shown (the "{:+.3}" form):
// fmt_fixed_signed(0.25, 3) == "+0.250", fmt_fixed_signed(-0.25, 3) ==
// "-0.250"; -0.0 keeps its minus, infinities print "+inf" and "-inf", NaN
// prints "NaN".
std::string fmt_fixed_signed(double v, int precision);
// The debug form of a number (the "{:?}" form): shortest round-trip digits
// that always show a fraction or an exponent: 0.0, 2.0, 0.5, -0.0, 1e-5,
// 1e16; NaN, inf and -inf as fmt_num writes them.
std::string fmt_num_debug(double v);

// Exponent notation with `precision` decimals in the mantissa and a bare
// exponent (the "{:.1e}" form): fmt_exp(0.00123, 1) == "1.2e-3",
// fmt_exp(1200, 1) == "1.2e3".
std::string fmt_exp(double v, int precision);
// Shortest exponent form (the "{:e}" form): fmt_exp_shortest(1200) == "1.2e3".
std::string fmt_exp_shortest(double v);

// A name quoted in the debug form: "a\"b" with backslash escapes for \t \r
// \n \\ \" \0 and \u{..} for other control characters.
std::string debug_str(std::string_view s);
// A list of names in the debug form: ["a", "b"]; an empty list is [].
std::string debug_list(std::span<const std::string> names);
std::string debug_list(std::span<const std::string_view> names);

// Concatenation helper for messages: cat("unknown link `", name, "`").
namespace detail {
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
inline void cat_one(std::string& out, double v) { out.append(fmt_num(v)); }
inline void cat_one(std::string& out, float v) { out.append(fmt_num(v)); }
void cat_one(std::string& out, long long v);
void cat_one(std::string& out, unsigned long long v);
inline void cat_one(std::string& out, int v) { cat_one(out, static_cast<long long>(v)); }
inline void cat_one(std::string& out, long v) { cat_one(out, static_cast<long long>(v)); }
inline void cat_one(std::string& out, unsigned v) { cat_one(out, static_cast<unsigned long long>(v)); }
inline void cat_one(std::string& out, unsigned long v) { cat_one(out, static_cast<unsigned long long>(v)); }
void cat_one(std::string& out, bool) = delete;
}  // namespace detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::cat_one(out, args), ...);
  return out;
}

// Appends the UTF-8 encoding of a code point (the caller guarantees a valid
// scalar value).
void append_utf8(std::string& out, char32_t cp);

// Joins texts with a separator: join({"a","b"}, ", ") == "a, b".
std::string join(std::span<const std::string> parts, std::string_view sep);

}  // namespace zorvane_base
