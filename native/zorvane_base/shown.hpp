#pragma once
// A value as a refusal quotes it: the value itself up to kShownChars
// characters (code points), else its first kShownChars characters and "…",
// so that a 64 MB name never becomes a 64 MB message.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane_base {

inline constexpr std::size_t kShownChars = 200;
std::string shown(std::string_view value);
// debug_str (text.hpp) of shown(value).
std::string debug_shown(std::string_view value);

}  // namespace zorvane_base
