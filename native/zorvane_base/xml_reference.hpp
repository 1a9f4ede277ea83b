#pragma once
// References in XML text as every reader of the project takes them: the
// five predefined entities and character references stand for their
// character. No reader here expands an entity a DOCTYPE declares, so any
// other reference is refused, never kept as the literal text `&name;`; the
// readers built on a lenient parser scan the raw text with
// `first_bad_reference` to refuse what the others refuse while decoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"

namespace zorvane_base {

// The character `&{ref};` stands for, or why it is refused: "unknown
// entity reference `&{ref};`" or "invalid character reference `&{ref};`"
// (no digits, a digit of another base, 0, a surrogate, past U+10FFFF).
Result<char32_t, std::string> xml_reference(std::string_view ref);

struct XmlReferenceFault {
  std::string message;  // as `xml_reference` gives it, or "unterminated reference"
  std::size_t offset = 0;  // byte offset of its '&'
};

// Where a declaration opening at `at` ("<!") ends, just past its '>':
// quoted literals may hold '>' or ']', and an internal subset in brackets
// holds declarations of its own. npos when it never ends.
std::size_t xml_declaration_end(std::string_view xml, std::size_t at);

// The first reference in character data or an attribute value that
// `xml_reference` refuses, or a '&' with no ';' before the value or the run
// of character data ends. Comments, CDATA sections, processing
// instructions and declarations (a DOCTYPE with its internal subset) are
// passed over; the text is taken to be one a parser has accepted.
std::optional<XmlReferenceFault> first_bad_reference(std::string_view xml);

}  // namespace zorvane_base
