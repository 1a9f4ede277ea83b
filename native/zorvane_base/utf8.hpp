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

// Whether a code point has the Unicode White_Space property: the 25 of
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Not C's isspace (ASCII only), nor
// Python's str.isspace, which also takes the separators U+001C..U+001F.
bool is_white_space(char32_t c);
// Blank: empty, or nothing but White_Space characters (what is left after
// trimming them from both ends is empty). An ill-formed UTF-8 byte counts
// as content.
bool is_blank(std::string_view s);

// 1-based line and column of a byte offset (columns count bytes; an offset
// past the end counts as the end).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column_at(std::string_view text, std::size_t offset);

}  // namespace zorvane_base
