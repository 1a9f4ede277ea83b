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

}  // namespace zorvane_base
