/*
 * Turns mesh-file bytes into text and text into tokens and numbers. as_text checks UTF-8 validity
 * in place, answering interrupt polls as it goes, and falls back to a lossy copy only when a bad
 * sequence appears. tokens decodes each code point to split on Unicode White_Space, not just ASCII
 * spaces. parse_float first checks the whole token against a strict grammar with classify, and
 * only then hands digits to from_chars, with strtod_l as the out-of-range fallback.
 */
#include "zorvane_mesh/detail/text_lines.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "zorvane_base/utf8.hpp"

namespace zorvane_mesh::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const long n = zorvane_base::utf8_sequence_at(s, i);
  if (n < 0) {  // not valid UTF-8: treat the bytes as one non-space character
    i += static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  // Keep the payload bits of the lead byte, then shift in six bits per continuation byte; for C3
  // A9, (0xC3 & 0x1F) = 3 and (3 << 6) | 0x29 = 0xE9.
  char32_t c = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (long k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return c;
}

// Only `a` is folded to lower case, so `b` must already be lower case, as the literals classify
// passes are.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Grammar { Invalid, Number, Infinity, NaN };

// Checks the whole token; `body` is left holding the token without a '+'.
Grammar classify(std::string_view t, bool& negative, std::string_view& body) {
  negative = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  const std::string_view rest = t.substr(i);
  // from_chars rejects a leading '+' but accepts '-', so only the plus sign is stripped from what
  // it will see.
  body = t[0] == '+' ? t.substr(1) : t;
  // Tested before the digit scan, so "+Inf" and "-NAN" match while a partial word such as "infin"
  // falls through to Invalid.
  if (ieq(rest, "inf") || ieq(rest, "infinity")) return Grammar::Infinity;
  if (ieq(rest, "nan")) return Grammar::NaN;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // "." alone has no digits and fails, while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return Grammar::Invalid;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent marker needs digits after it, so "1e" and "1e+" are Invalid.
    if (exp_digits == 0) return Grammar::Invalid;
  }
  return i == t.size() ? Grammar::Number : Grammar::Invalid;
}

locale_t c_locale() {
  // Built once on first call and shared; strtod_l with it reads '.' as the point whatever locale
  // the process has set.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <class F>
std::optional<F> parse_float(std::string_view token) {
  if (token.empty()) return std::nullopt;
  bool negative;
  std::string_view body;
  switch (classify(token, negative, body)) {
    case Grammar::Invalid:
      return std::nullopt;
    case Grammar::Infinity:
      return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    case Grammar::NaN:
      return negative ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
    case Grammar::Number:
      break;
  }
  F value{};
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The grammar is already checked, so failing here means the value is out of range, as in
  // "1e400".
  if (res.ec == std::errc() && res.ptr == body.data() + body.size()) return value;
  // Out of range (overflow to infinity or underflow to zero): strtod gives
  // the correctly rounded limit value. The C locale keeps '.' the point.
  const std::string copy(body);
  if constexpr (std::is_same_v<F, float>) {
    return strtof_l(copy.c_str(), nullptr, c_locale());
  } else {
    return strtod_l(copy.c_str(), nullptr, c_locale());
  }
}

}  // namespace

std::string_view as_text(std::string_view bytes, std::string& storage) {
  // Hundreds of megabytes take the check a good part of a second: the
  // caller's interrupt poll is answered every megabyte.
  zorvane_base::InterruptPoller interrupts;
  std::size_t next_poll = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (i >= next_poll) {
      interrupts.tick();
      // Polls at byte 0 and then once per MiB (1 << 20 bytes) scanned.
      next_poll = i + (std::size_t{1} << 20);
    }
    const long n = zorvane_base::utf8_sequence_at(bytes, i);
    if (n < 0) {
      // At the first bad sequence the whole input is re-decoded into `storage`, so the returned
      // view lives only as long as `storage`.
      storage = zorvane_base::utf8_lossy(bytes);
      return storage;
    }
    i += static_cast<std::size_t>(n);
  }
  return bytes;
}

void tokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  // npos means the scan is currently between tokens.
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(line, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) {
        // `at` is where the whitespace code point begins, so a multi-byte space such as U+3000 is
        // left out of the token whole.
        out.push_back(line.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // Closes a token that runs to the end of the line.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
}

std::optional<double> parse_f64(std::string_view token) { return parse_float<double>(token); }
std::optional<float> parse_f32(std::string_view token) { return parse_float<float>(token); }

std::optional<std::array<double, 3>> parse_xyz(const std::vector<std::string_view>& tok) {
  // tok[0] is the keyword, so "v 1 2 3" needs four tokens.
  if (tok.size() < 4) return std::nullopt;
  std::array<double, 3> p{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = parse_f64(tok[k + 1]);
    if (!v) return std::nullopt;
    p[k] = *v;
  }
  return p;
}

}  // namespace zorvane_mesh::detail
