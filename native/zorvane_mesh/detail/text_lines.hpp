#pragma once
// Text handling shared by the STL, OBJ and MTL readers: text as UTF-8,
// line splitting, whitespace tokens and the number grammar the
// mesh formats accept.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/interrupt.hpp"

namespace zorvane_mesh::detail {

// The bytes themselves when they are valid UTF-8, else their lossy decoding
// kept in `storage`; valid input is read in place without a copy.
std::string_view as_text(std::string_view bytes, std::string& storage);

// Calls `fn(line_number, line)` for every line: lines end at LF, a CR just
// before the LF goes with it, a final LF opens no empty line; numbering
// starts at 1 and counts blank lines. A text of millions of lines takes
// seconds: the caller's interrupt poll is answered between lines.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  zorvane_base::InterruptPoller interrupts;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    if (line_no % 1024 == 0) interrupts.tick();
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    if (!fn(line_no, line)) return;
    start = has_lf ? end + 1 : end;
  }
}

// The maximal runs of characters that are not Unicode White_Space.
// Writes into `out` (cleared first) so a reader reuses one buffer.
void tokens(std::string_view line, std::vector<std::string_view>& out);

// The number grammar: optional sign, then digits with an optional fraction
// (either side of the point may be empty, not both) and optional exponent,
// or one of inf, infinity, nan in any letter case. The whole token must
// match; the value is correctly rounded (overflow gives an infinity).
std::optional<double> parse_f64(std::string_view token);
std::optional<float> parse_f32(std::string_view token);

// The three numbers after a line's keyword (tokens 1 to 3; any further
// tokens are ignored), or none when one is missing or not a number.
std::optional<std::array<double, 3>> parse_xyz(const std::vector<std::string_view>& tok);

}  // namespace zorvane_mesh::detail
