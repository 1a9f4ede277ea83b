#pragma once
// A small XML scanner that reports, for every element, its local tag name
// and its attributes with their decoded values and the byte range of each
// raw value in the source text. The rewriters of mesh file names need those
// ranges to replace a value while leaving every other byte untouched, which
// a DOM reader cannot give.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/model_error.hpp"

namespace zorvane_model::xml_scan {

struct Attribute {
  std::string_view name;  // as written, prefix included
  std::string value;      // references decoded, white space normalised
  std::size_t begin = 0;  // byte range of the raw value, between the quotes
  std::size_t end = 0;
};

struct Element {
  std::string_view local_name;  // tag name without a namespace prefix
  std::vector<Attribute> attributes;  // document order
};

// Every element in document order, or the first well-formedness fault
// (mesh_path_error::Xml, a message with its line and column).
zorvane_base::Result<std::vector<Element>, MeshPathError> scan(std::string_view text);

// The place of byte `offset` in `text` as "line:column", both counted from
// 1, columns in bytes; an offset past the end stops at the end.
std::string line_column(std::string_view text, std::size_t offset);

// Escapes a value for a double- or single-quoted attribute.
std::string escape_attribute(std::string_view value);

}  // namespace zorvane_model::xml_scan
