#include "zorvane_base/markdown.hpp"

#include <algorithm>

namespace zorvane_base {

namespace {

// Appends `text` with each line break (LF, CR, CRLF) as one space and, when
// asked, each bar as "\|" and "&", "<", ">" as references.
void append_escaped(std::string& out, std::string_view text, bool bars, bool entities) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string_view with;
    switch (c) {
      case '\n': with = " "; break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out.append(text.data() + start, i - start);
          out += ' ';
          start = ++i + 1;
          continue;
        }
        with = " ";
        break;
      case '|':
        if (!bars) continue;
        with = "\\|";
        break;
      case '&':
        if (!entities) continue;
        with = "&amp;";
        break;
      case '<':
        if (!entities) continue;
        with = "&lt;";
        break;
      case '>':
        if (!entities) continue;
        with = "&gt;";
        break;
      default: continue;
    }
    out.append(text.data() + start, i - start);
    out += with;
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

std::string md_text(std::string_view text) {
  std::string out;
  append_md_text(out, text);
  return out;
}

void append_md_text(std::string& out, std::string_view text) { append_escaped(out, text, true, true); }

std::string md_code(std::string_view text, MdSpan where) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < text.size() && text[i] == '`') ++i, ++run;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool all_spaces = text.find_first_not_of(' ') == std::string_view::npos;
  // A reader strips one space from each side when both are there; an
  // empty span would not be a code span at all.
  const bool pad = text.empty() || text.front() == '`' || text.back() == '`' ||
                   (!all_spaces && text.front() == ' ' && text.back() == ' ');
  std::string out = fence;
  if (pad) out += ' ';
  append_escaped(out, text, where == MdSpan::Cell, false);
  if (pad && !text.empty()) out += ' ';
  out += fence;
  return out;
}

}  // namespace zorvane_base
