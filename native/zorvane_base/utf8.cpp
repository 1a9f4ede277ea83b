/*
 * Validates and repairs UTF-8 one sequence at a time. utf8_lead classifies a lead byte and narrows
 * the range its second byte may take. utf8_sequence_at uses that to measure either one valid
 * sequence or the ill-formed bytes at a position, and is_valid_utf8, utf8_lossy and is_blank each
 * walk a string by those measures. line_column_at and is_white_space stand alone: the first counts
 * bytes and newlines, the second matches code points.
 */
#include "zorvane_base/utf8.hpp"

namespace zorvane_base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Sequence length announced by a lead byte (0: not a lead byte) and the
// allowed range of the second byte, which rules out overlong forms,
// surrogates and values above U+10FFFF.
int utf8_lead(unsigned char b, unsigned char& lo, unsigned char& hi) {
  // These are the default continuation range; only E0, ED, F0 and F4 narrow it, and
  // utf8_sequence_at applies lo and hi to the second byte alone.
  lo = 0x80;
  hi = 0xBF;
  // 0xC0 and 0xC1 are not accepted here, so they return 0, the same as any continuation byte or
  // 0xF5..0xFF.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b == 0xE0) {
    lo = 0xA0;
    return 3;
  }
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return 3;
  if (b == 0xED) {
    hi = 0x9F;
    return 3;
  }
  if (b == 0xF0) {
    lo = 0x90;
    return 4;
  }
  if (b >= 0xF1 && b <= 0xF3) return 4;
  if (b == 0xF4) {
    hi = 0x8F;
    return 4;
  }
  return 0;
}

}  // namespace

long utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  unsigned char lo, hi;
  const int len = utf8_lead(b, lo, hi);
  if (len == 0) return -1;
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len); ++k) {
    // A truncated sequence returns minus the bytes seen so far: E2 82 at the end of the text gives
    // -2, and utf8_lossy replaces both bytes with one replacement.
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The out-of-range byte is not part of the subpart, so it is measured again as a possible
    // lead: E0 80 gives -1, since 0x80 is below E0's floor of 0xA0.
    if (c < l || c > h) return -static_cast<long>(k);
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // -n is at least 1, so the loop always advances.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

LineColumn line_column_at(std::string_view text, std::size_t offset) {
  LineColumn at;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return at;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_white_space(b)) return false;
      ++i;
      continue;
    }
    const long n = utf8_sequence_at(s, i);
    // White space beyond ASCII takes two or three bytes.
    if (n != 2 && n != 3) return false;
    // Takes the payload bits of the lead byte, then six bits from each continuation byte: C2 A0
    // gives (0x02 << 6) | 0x20 = 0xA0.
    char32_t c = n == 2 ? (b & 0x1Fu) : (b & 0x0Fu);
    for (long k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3Fu);
    if (!is_white_space(c)) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zorvane_base
