#pragma once
// Names written into Markdown documents (IO lists, interlock tables,
// handshake sheets, cell reports) so that a reader shows them as text
// whatever they hold: a bar cannot split a table row, a line break cannot
// end it, and `<cell>` or `a & b` cannot turn into HTML.

#include <string>
#include <string_view>

namespace zorvane_base {

// Plain text for a table cell or a heading: "|" as "\|", each line break
// (LF, CR or CRLF) as one space, and "&", "<", ">" as character references.
std::string md_text(std::string_view text);
void append_md_text(std::string& out, std::string_view text);

// Where a code span stands. In a table cell a bar must still be escaped
// (the table splits cells before it reads code spans); anywhere else a
// backslash inside a code span would be shown.
enum class MdSpan : unsigned char { Cell, Inline };

// The text as one code span: fenced by one backtick more than its longest
// run of backticks, padded with a space where the text begins or ends with
// a backtick (or begins and ends with a space), line breaks as spaces.
// Entities are not written: a code span shows them literally.
std::string md_code(std::string_view text, MdSpan where);

}  // namespace zorvane_base
