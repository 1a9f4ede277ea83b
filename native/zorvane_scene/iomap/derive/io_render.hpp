#pragma once
// The IO list (CSV, Markdown, JSON) and the pieces it is joined from. Every
// renderer is a pure function of a derivation: equal derivations give
// byte-identical texts. Nothing here fails.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace zorvane_scene::iomap {

inline constexpr std::size_t kIoColumns = 20;

// The 20 cells of a point's row: name, aspect, direction, kind, source,
// host, node, channel, address, tag, field, contact, invert, safety, model,
// location, writers, readers, status, note. The wiring cells are filled
// only when the point's binding, node and channel all exist.
std::array<std::string, kIoColumns> io_row(const IoDerivation& d, const IoPoint& point);

// Counted points per host ("(unhosted)" without one) and kind word; points
// that are internal or cosmetic are not counted. Both levels in byte order.
using IoSummary = std::map<std::string, std::map<std::string, std::size_t>>;
IoSummary io_summary(const std::vector<IoPoint>& points);

// One CSV field. A text that a spreadsheet would run as a formula (it
// begins with =, +, -, @, a tab or a carriage return) gets a leading
// apostrophe; a text holding a comma, a double quote, a line feed or a
// carriage return is quoted, its double quotes doubled. Shared by every
// CSV writer of the project.
std::string csv_cell(std::string_view text);
void append_csv_cell(std::string& out, std::string_view text);
// A JSON string literal, quotes included: \" \\ \n \r \t, other controls as
// \u00XX, everything else (U+007F and non-ASCII included) as it is.
std::string json_str(std::string_view text);
void append_json_str(std::string& out, std::string_view text);
std::string render_csv(const IoDerivation& d);
std::string render_markdown(const IoDerivation& d);
std::string render_json(const IoDerivation& d);

}  // namespace zorvane_scene::iomap
