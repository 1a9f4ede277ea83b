#pragma once
// Naming and escaping for the PLCopen export: IEC 61131-3 identifiers and
// ST literals from free text, and text made safe inside XML attributes and
// CDATA sections whatever characters a name holds.

#include <string>
#include <string_view>

namespace zorvane_scene::iomap {
struct IoPoint;
}

namespace zorvane_scene::plcopen {

// An IEC 61131-3 identifier: ASCII letters and digits kept, every run of
// other characters one "_", no "_" at either end, "x" for nothing left, "_"
// before a leading digit and after a keyword, a data type or a standard
// function or function block name (any case, typed forms included).
std::string ident(std::string_view text);
// An identifier made from another and a suffix that starts with "_": the
// "_" an `ident` put after a standard word gives way to the suffix (so no
// "__"), and the result is checked again as `ident` checks a word.
std::string suffixed(std::string_view identifier, std::string_view suffix);
// An identifier as IEC 61131-3 compares it: ASCII letters in lower case,
// so pick and Pick name one thing.
std::string folded(std::string_view identifier);
// An ST REAL literal: whole numbers below 1e12 with one decimal, others
// rounded to six decimals without trailing zeros (at least one decimal).
std::string st_real(double v);
// An ST string literal: '$' doubled, "'" as "$'", in single quotes.
std::string st_string(std::string_view text);
// Text for an XML attribute value. Tab, line feed and carriage return are
// written as character references so attribute normalisation keeps them;
// characters XML 1.0 cannot carry (C0 controls, U+FFFE, U+FFFF) and bytes
// that are not UTF-8 become U+FFFD.
std::string xml_attr(std::string_view text);
// The text as CDATA: "]]>" split across two sections, each carriage return
// written between sections as "&#13;" (inside one a reader would take it
// for a line feed); characters XML 1.0 cannot carry become U+FFFD.
std::string cdata(std::string_view text);
// The PLC variable name of a derived point: `ident` of its name with the
// suffix of its source (and aspect).
std::string point_var(const iomap::IoPoint& point);

}  // namespace zorvane_scene::plcopen
