/*
 * Turns free text into IEC 61131-3 identifiers and escapes text for ST literals, XML attributes
 * and CDATA sections. `ident` and `suffixed` keep a name off the reserved and standard words by
 * folding it to lower case and binary-searching sorted tables, and `typed_standard_name` also
 * catches typed and conversion forms. `xml_attr` and `cdata` share the `xml_chars` walker, which
 * decodes UTF-8 and swaps characters XML 1.0 cannot carry for U+FFFD. `point_var` builds a point's
 * variable name from `ident` and `suffixed`. The `PlcopenError` methods turn its variants into
 * messages.
 */
#include "zorvane_scene/plcopen/names.hpp"

#include <algorithm>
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

// The words an IEC 61131-3 identifier may not be, in lower case and sorted
// for binary search: the keywords of both editions of the language, the
// elementary and generic data types, and the standard functions and
// function blocks. A name PLC tools would read as one of these (or as one
// of their typed and conversion forms, `standard_name`) gets "_" appended.
constexpr std::array<std::string_view, 102> kKeywords{
    "abstract", "action", "and", "array", "at", "by", "case", "class", "configuration", "constant", "continue",
    "do", "else", "elsif", "en", "end", "end_action", "end_case", "end_class", "end_configuration", "end_for",
    "end_function", "end_function_block", "end_if", "end_interface", "end_method", "end_namespace", "end_program",
    "end_repeat", "end_resource", "end_step", "end_struct", "end_transition", "end_type", "end_var", "end_while",
    "eno", "exit", "extends", "f_edge", "false", "final", "for", "from", "function", "function_block", "if",
    "implements", "initial_step", "interface", "internal", "interval", "method", "mod", "namespace", "non_retain",
    "not", "null", "of", "on", "or", "overlap", "override", "priority", "private", "program", "protected", "public",
    "r_edge", "read_only", "read_write", "ref", "ref_to", "repeat", "resource", "retain", "return", "single",
    "step", "struct", "super", "task", "then", "this", "to", "transition", "true", "type", "until", "using", "var",
    "var_access", "var_config", "var_external", "var_global", "var_in_out", "var_input", "var_output", "var_temp",
    "while", "with", "xor"};
// Besides being words of their own, these types are the suffixes `typed_standard_name` tries when
// it looks for typed and conversion forms.
constexpr std::array<std::string_view, 31> kElementaryTypes{
    "bool", "byte", "char", "date", "date_and_time", "dint", "dt", "dword", "int", "ldate", "ldate_and_time", "ldt",
    "lint", "lreal", "ltime", "ltime_of_day", "ltod", "lword", "real", "sint", "string", "time", "time_of_day",
    "tod", "udint", "uint", "ulint", "usint", "wchar", "word", "wstring"};
constexpr std::array<std::string_view, 15> kGenericTypes{
    "any", "any_bit", "any_char", "any_chars", "any_date", "any_derived", "any_duration", "any_elementary",
    "any_int", "any_magnitude", "any_num", "any_real", "any_signed", "any_string", "any_unsigned"};
constexpr std::array<std::string_view, 91> kStandardFunctions{
    "abs", "acos", "add", "add_dt_time", "add_ldt_ltime", "add_ltime", "add_ltod_ltime", "add_time", "add_tod_time",
    "and", "asin", "atan", "atan2", "concat", "concat_date", "concat_date_ltod", "concat_date_tod", "concat_dt",
    "concat_ldt", "concat_ltod", "concat_tod", "cos", "day_of_week", "delete", "div", "div_ltime", "div_time",
    "divtime", "eq", "exp", "expt", "find", "from_big_endian", "from_little_endian", "ge", "gt", "insert",
    "is_valid", "is_valid_bcd", "le", "left", "len", "limit", "ln", "log", "lt", "max", "mid", "min", "mod", "move",
    "mul", "mul_ltime", "mul_time", "multime", "mux", "ne", "not", "or", "replace", "right", "rol", "ror", "sel",
    "shl", "shr", "sin", "split_date", "split_dt", "split_ldt", "split_ltod", "split_tod", "sqrt", "sub",
    "sub_date_date", "sub_dt_dt", "sub_dt_time", "sub_ldate_ldate", "sub_ldt_ldt", "sub_ldt_ltime", "sub_ltime",
    "sub_ltod_ltime", "sub_ltod_ltod", "sub_time", "sub_tod_time", "sub_tod_tod", "tan", "to_big_endian",
    "to_little_endian", "trunc", "xor"};
constexpr std::array<std::string_view, 10> kStandardBlocks{
    "ctd", "ctu", "ctud", "f_trig", "r_trig", "rs", "sr", "tof", "ton", "tp"};

// Checks strict ascending order, so a duplicate entry fails too; the static_assert below stops the
// build if an edit breaks the order that `std::binary_search` relies on.
template <std::size_t N>
constexpr bool sorted(const std::array<std::string_view, N>& words) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(words[i - 1] < words[i])) return false;
  }
  return true;
}
static_assert(sorted(kKeywords) && sorted(kElementaryTypes) && sorted(kGenericTypes) && sorted(kStandardFunctions) &&
              sorted(kStandardBlocks));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  // The comparison is bytewise, so `word` must already be lower case, as `standard_name` makes it.
  return std::binary_search(words.begin(), words.end(), word);
}

bool elementary(std::string_view word) { return listed(kElementaryTypes, word); }

// A standard name spelt with a type: a typed function or block
// (`ADD_INT`, `CTU_DINT`, `TON_LTIME`, `TO_REAL`, `TRUNC_DINT`), a
// conversion (`INT_TO_REAL`, `LREAL_TRUNC_DINT`, `WORD_BCD_TO_INT`,
// `INT_TO_BCD_WORD`, `BCD_TO_INT`, `INT_TO_BCD`), in lower case.
bool typed_standard_name(std::string_view word) {
  // Unlike `std::string_view::ends_with`, this needs at least one character before the tail, so a
  // bare "_to_bcd" does not count.
  const auto ends_with = [](std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  // "int_to_bcd" loses its last 7 characters to leave "int", an elementary type, so it is a
  // standard name.
  if (ends_with(word, "_to_bcd") && elementary(word.substr(0, word.size() - 7))) return true;
  for (const std::string_view type : kElementaryTypes) {
    // The type must follow an underscore: for "add_dint" the type "int" is skipped because a 'd'
    // precedes it, and "dint" matches with head "add".
    if (word.size() <= type.size() + 1 || !word.ends_with(type) || word[word.size() - type.size() - 1] != '_')
      continue;
    const std::string_view head = word.substr(0, word.size() - type.size() - 1);
    if (head == "to" || head == "trunc" || head == "bcd_to" || head == "to_bcd" || listed(kStandardFunctions, head) ||
        listed(kStandardBlocks, head))
      return true;
    // "lreal_trunc_dint" has type "dint" and head "lreal_trunc", which ends in "_trunc" after the
    // elementary "lreal", so it matches.
    for (const std::string_view conversion : {std::string_view("_to"), std::string_view("_trunc"),
                                              std::string_view("_bcd_to"), std::string_view("_to_bcd")}) {
      if (ends_with(head, conversion) && elementary(head.substr(0, head.size() - conversion.size()))) return true;
    }
  }
  return false;
}

// Whether an identifier, in any case, is a word of the language or a
// standard name.
bool standard_name(std::string_view identifier) {
  // Folding first makes "TON", "Ton" and "ton" all count as the standard block.
  const std::string lower = folded(identifier);
  return listed(kKeywords, lower) || elementary(lower) || listed(kGenericTypes, lower) ||
         listed(kStandardFunctions, lower) || listed(kStandardBlocks, lower) || typed_standard_name(lower);
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Walks the text as UTF-8, handing each character to `put` with its code
// point, or U+FFFD's bytes for a character XML 1.0 cannot carry and for
// each ill-formed subpart.
template <class F>
void xml_chars(std::string_view text, F&& put) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A negative result is taken as the length of an ill-formed run: one replacement is written
    // for it and it is skipped whole.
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
      // The code point itself is not needed: any value above U+FFFF passes the check below.
      cp = 0x10000;  // beyond the BMP: always allowed
    }
    // C0 controls other than tab, line feed and carriage return, plus U+FFFE and U+FFFF, are
    // replaced.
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

// "Pick-up 2" gives "Pick_up_2", "3rd arm" gives "_3rd_arm", and "Ton" gives "Ton_".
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
    // The whole multibyte sequence is skipped, so "é" writes one "_" rather than one per byte, and
    // `last_sep` merges a run into that one "_".
    i += static_cast<std::size_t>(n < 0 ? -n : n);
    if (!last_sep) out.push_back('_');
    last_sep = true;
  }
  // Leading and trailing separators are trimmed before the empty and digit checks, so " 1a"
  // becomes "_1a" and not "__1a".
  std::size_t a = 0;
  std::size_t b = out.size();
  while (a < b && out[a] == '_') ++a;
  while (b > a && out[b - 1] == '_') --b;
  out = out.substr(a, b - a);
  // Text with no ASCII letters or digits, such as "---", leaves nothing and becomes "x".
  if (out.empty()) out = "x";
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  // This runs last, so the check sees the name exactly as it will be written.
  if (standard_name(out)) out.push_back('_');
  return out;
}

std::string suffixed(std::string_view identifier, std::string_view suffix) {
  std::string out(identifier);
  // ident("ton") is "ton_", so suffixed("ton_", "_run") gives "ton_run" and not "ton__run".
  if (!out.empty() && out.back() == '_') out.pop_back();
  out += suffix;
  // A suffix can make a standard name from a plain one: "add" with "_int" becomes "add_int", which
  // gets "_".
  if (standard_name(out)) out.push_back('_');
  return out;
}

// Only ASCII capitals change; every other byte, including each byte of a UTF-8 sequence, is kept
// as it is.
std::string folded(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string st_real(double v) {
  // Infinities and NaN skip the fixed-point formatting.
  if (!std::isfinite(v)) return zorvane_base::fmt_num(v);
  // 3.0 gives "3.0"; 1e12 and larger whole numbers take the six-decimal path.
  if (std::fabs(v) < 1e12 && v == std::trunc(v)) return zorvane_base::fmt_fixed(v, 1);
  std::string s = zorvane_base::fmt_fixed(v, 6);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // 1e12 gives "1000000000000.000000", which is trimmed to "1000000000000." and then gets "0"
  // back, so a REAL literal always has a digit after the point.
  if (!s.empty() && s.back() == '.') s.push_back('0');
  return s;
}

// Only '$' and the quote are escaped; line breaks and other bytes are copied as they are.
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
  // A replaced character arrives with code point 0xFFFD, so it falls through to `default` and its
  // replacement bytes are appended.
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
  // Cleaning first lets the section split below work on the bytes that are actually written.
  xml_chars(text, [&](std::string_view ch, char32_t) { clean.append(ch); });
  // A reader turns every carriage return inside a CDATA section into a line
  // feed, so each one stands between two sections as "&#13;", which reads
  // back as itself; "]]>" is split across two sections.
  std::string out;
  bool open = false;
  const auto into_section = [&] {
    if (!open) out += "<![CDATA[";
    open = true;
  };
  // "a]]>b" gives "<![CDATA[a]]]]><![CDATA[>b]]>", which a reader joins back into "a]]>b".
  for (std::size_t i = 0; i < clean.size(); ++i) {
    // "a\rb" gives "<![CDATA[a]]>&#13;<![CDATA[b]]>"; text that starts with a carriage return
    // begins with the reference and no section.
    if (clean[i] == '\r') {
      if (open) out += "]]>";
      open = false;
      out += "&#13;";
    } else if (clean.compare(i, 3, "]]>") == 0) {
      into_section();
      out += "]]]]><![CDATA[>";
      // Together with the loop's increment this steps past the whole "]]>".
      i += 2;
    } else {
      into_section();
      out += clean[i];
    }
  }
  // Empty text still writes "<![CDATA[]]>"; text made only of carriage returns writes references
  // with no section at all.
  if (!open && out.empty()) into_section();
  if (open) out += "]]>";
  return out;
}

// Sources not listed below keep the bare `ident` of the name; the others get a suffix through
// `suffixed`, so a trailing "_" from `ident` is not doubled.
std::string point_var(const iomap::IoPoint& point) {
  using iomap::PointSource;
  std::string n = ident(point.name);
  switch (point.source) {
    case PointSource::DeviceRun: return suffixed(n, "_run");
    case PointSource::DeviceDone:
    case PointSource::RobotDone: return suffixed(n, "_done");
    case PointSource::DeviceCommand:
      // A command with an aspect is suffixed by that aspect's word, and one without by "_cmd".
      return suffixed(n, point.aspect ? cat("_", iomap::word(*point.aspect)) : std::string("_cmd"));
    case PointSource::RobotStart: return suffixed(n, "_start");
    case PointSource::RobotProgram: return suffixed(n, "_program");
    default: return n;
  }
}

// Only the two variants checked here carry data; any other variant gets the fixed text.
std::string PlcopenError::message() const {
  if (const auto* e = get_if<plcopen_error::UnknownSequence>()) return cat("unknown sequence `", e->name, "`");
  if (const auto* e = get_if<plcopen_error::Derivation>()) return cat("I/O derivation failed: ", e->message);
  return "the scene has no sequences to export";
}

// Mirrors `message`, naming the variant and passing its field through `debug_str`.
std::string PlcopenError::debug() const {
  using zorvane_base::debug_str;
  if (const auto* e = get_if<plcopen_error::UnknownSequence>()) return cat("UnknownSequence(", debug_str(e->name), ")");
  if (const auto* e = get_if<plcopen_error::Derivation>()) return cat("Derivation(", debug_str(e->message), ")");
  return "NoSequences";
}

}  // namespace zorvane_scene::plcopen
