#include "zorvane_base/py_literal.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace zorvane_base {

namespace {

// Characters a Python repr would not show as they are: separators other
// than the space, format characters, combining marks (so a name cannot
// glue a mark onto the closing quote), private use, surrogates and
// noncharacters. A character escaped beyond Python's own rule still reads
// back as itself; only the look of the script differs.
bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05C7},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20FF},
      {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x1D165, 0x1D169}, {0x1D16D, 0x1D182}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  // The last two code points of every plane are noncharacters.
  return (c & 0xFFFE) == 0xFFFE;
}

void append_hex(std::string& out, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(c >> (4 * i)) & 0xF];
}

std::string py_non_finite(double v) {
  if (std::isnan(v)) return "float(\"nan\")";
  return v > 0 ? "float(\"inf\")" : "-float(\"inf\")";
}

}  // namespace

void append_py_str(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Runs of printable ASCII other than the quote and the backslash, the
    // bulk of a URDF text, go out in one append.
    std::size_t j = i;
    while (j < text.size()) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (b < 0x20 || b > 0x7E || b == '"' || b == '\\') break;
      ++j;
    }
    if (j > i) {
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    const long n = utf8_sequence_at(text, i);
    if (n <= 0) {
      out += "\\ufffd";
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(text.data() + i);
    char32_t c = n == 1 ? b[0] : n == 2 ? (b[0] & 0x1F) : n == 3 ? (b[0] & 0x0F) : (b[0] & 0x07);
    for (long k = 1; k < n; ++k) c = (c << 6) | (b[k] & 0x3F);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (!needs_escape(c)) {
          out.append(text.data() + i, static_cast<std::size_t>(n));
        } else if (c < 0x100) {
          out += "\\x";
          append_hex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          append_hex(out, c, 4);
        } else {
          out += "\\U";
          append_hex(out, c, 8);
        }
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
}

std::string py_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_py_str(out, text);
  return out;
}

std::string py_short(double v) { return std::isfinite(v) ? fmt_num(v) : py_non_finite(v); }
std::string py_short(float v) { return std::isfinite(v) ? fmt_num(v) : py_non_finite(v); }
std::string py_float(double v) { return std::isfinite(v) ? fmt_num_debug(v) : py_non_finite(v); }

}  // namespace zorvane_base
