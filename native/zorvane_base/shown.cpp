#include "zorvane_base/shown.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_base {

std::string shown(std::string_view value) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80 && chars++ == kShownChars)
      return std::string(value.substr(0, i)) + "\xE2\x80\xA6";  // …
  }
  return std::string(value);
}

std::string debug_shown(std::string_view value) { return debug_str(shown(value)); }

std::string with_quotes_shown(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const char q = message[i];
    if (q != '`' && q != '"') {
      out.push_back(q);
      ++i;
      continue;
    }
    // The closing quote; inside double quotes a backslash escapes one byte.
    std::size_t end = i + 1;
    while (end < message.size() && message[end] != q) end += (q == '"' && message[end] == '\\') ? 2 : 1;
    if (end >= message.size()) {
      out.append(message.substr(i));
      break;
    }
    out.push_back(q);
    out.append(shown(message.substr(i + 1, end - i - 1)));
    out.push_back(q);
    i = end + 1;
  }
  return out;
}

}  // namespace zorvane_base
