#pragma once
// UTF-8 checks shared by every reader of outside text (JSON, URDF, mesh
// files, file names): one definition of "valid", and one lossy decoding
// that replaces each maximal ill-formed subpart with U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvane_base {

// Length of the valid sequence starting at `i`, or the negated length (at
// least 1) of the maximal ill-formed subpart there. Strict: no overlong
// forms, no surrogates, nothing above U+10FFFF.
long utf8_sequence_at(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// The text with every ill-formed subpart replaced by U+FFFD; never fails.
std::string utf8_lossy(std::string_view s);

// 1-based line and column of a byte offset (columns count bytes; an offset
// past the end counts as the end).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column_at(std::string_view text, std::size_t offset);

}  // namespace zorvane_base
