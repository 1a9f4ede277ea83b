#include "zorvane_scene/plcopen/names.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/plcopen/plcopen_error.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace zorvane_scene::plcopen {

using zorvane_base::cat;

namespace {

constexpr std::array<std::string_view, 38> kReserved{
    "action", "and",    "array",  "at",      "by",       "case",       "constant", "do",   "else",  "elsif",
    "end",    "exit",   "false",  "for",     "function", "if",         "mod",      "not",  "of",    "or",
    "program", "repeat", "resource", "retain", "return", "step",       "struct",   "task", "then",  "to",
    "transition", "true", "type", "until",   "var",      "while",      "with",     "xor"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Walks the text as UTF-8, handing each character to `put` with its code
// point, or U+FFFD's bytes for a character XML 1.0 cannot carry and for
// each ill-formed subpart.
template <class F>
void xml_chars(std::string_view text, F&& put) {
  std::size_t i = 0;
  while (i < text.size()) {
    const long n = zorvane_base::utf8_sequence_at(text, i);
    if (n < 0) {
      put(kReplacement, char32_t{0xFFFD});
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const std::string_view ch = text.substr(i, static_cast<std::size_t>(n));
    char32_t cp = 0;
    const auto b0 = static_cast<unsigned char>(ch[0]);
    if (n == 1) {
      cp = b0;
    } else if (n == 2) {
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
    } else if (n == 3) {
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(ch[1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(ch[2]) & 0x3Fu);
    } else {
      cp = 0x10000;  // beyond the BMP: always allowed
    }
    const bool forbidden = (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF;
    if (forbidden) {
      put(kReplacement, char32_t{0xFFFD});
    } else {
      put(ch, cp);
    }
    i += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ident(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool last_sep = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (ascii_alnum(c)) {
      out.push_back(c);
      last_sep = false;
      ++i;
      continue;
    }
    // One character, ASCII or not, writes one separator.
    const long n = zorvane_base::utf8_sequence_at(text, i);
    i += static_cast<std::size_t>(n < 0 ? -n : n);
    if (!last_sep) out.push_back('_');
    last_sep = true;
  }
  std::size_t a = 0;
  std::size_t b = out.size();
  while (a < b && out[a] == '_') ++a;
  while (b > a && out[b - 1] == '_') --b;
  out = out.substr(a, b - a);
  if (out.empty()) out = "x";
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  std::string lower(out);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view word : kReserved) {
    if (lower == word) {
      out.push_back('_');
      break;
    }
  }
  return out;
}

std::string folded(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string st_real(double v) {
  if (!std::isfinite(v)) return zorvane_base::fmt_num(v);
  if (std::fabs(v) < 1e12 && v == std::trunc(v)) return zorvane_base::fmt_fixed(v, 1);
  std::string s = zorvane_base::fmt_fixed(v, 6);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.push_back('0');
  return s;
}

std::string st_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '$') {
      out += "$$";
    } else if (c == '\'') {
      out += "$'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string xml_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml_chars(text, [&](std::string_view ch, char32_t cp) {
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.append(ch);
    }
  });
  return out;
}

std::string cdata(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  xml_chars(text, [&](std::string_view ch, char32_t) { clean.append(ch); });
  std::string out = "<![CDATA[";
  std::size_t from = 0;
  for (std::size_t at = clean.find("]]>"); at != std::string::npos; at = clean.find("]]>", from)) {
    out.append(clean, from, at - from);
    out += "]]]]><![CDATA[>";
    from = at + 3;
  }
  out.append(clean, from, std::string::npos);
  out += "]]>";
  return out;
}

std::string point_var(const iomap::IoPoint& point) {
  using iomap::PointSource;
  std::string n = ident(point.name);
  switch (point.source) {
    case PointSource::DeviceRun: return n + "_run";
    case PointSource::DeviceDone:
    case PointSource::RobotDone: return n + "_done";
    case PointSource::DeviceCommand:
      return point.aspect ? cat(n, "_", iomap::word(*point.aspect)) : n + "_cmd";
    case PointSource::RobotStart: return n + "_start";
    case PointSource::RobotProgram: return n + "_program";
    default: return n;
  }
}

std::string PlcopenError::message() const {
  if (const auto* e = get_if<plcopen_error::UnknownSequence>()) return cat("unknown sequence `", e->name, "`");
  if (const auto* e = get_if<plcopen_error::Derivation>()) return cat("I/O derivation failed: ", e->message);
  return "the scene has no sequences to export";
}

std::string PlcopenError::debug() const {
  using zorvane_base::debug_str;
  if (const auto* e = get_if<plcopen_error::UnknownSequence>()) return cat("UnknownSequence(", debug_str(e->name), ")");
  if (const auto* e = get_if<plcopen_error::Derivation>()) return cat("Derivation(", debug_str(e->message), ")");
  return "NoSequences";
}

}  // namespace zorvane_scene::plcopen
