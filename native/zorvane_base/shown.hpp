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

// A finished message with every value it quotes (between backticks, or
// between double quotes with backslash escapes) held to kShownChars
// characters and "…", for refusals worded before their values were cut.
// Text outside quotes, and an opening quote never closed, stay as they are.
std::string with_quotes_shown(std::string_view message);

}  // namespace zorvane_base
