#pragma once
// The debug form of an error variant with named fields, as the error sets'
// debug() functions print it: Name { a: 1.0, b: "x" }.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane_scene::detail {

inline std::string struct_form(std::string_view name,
                               std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    out += key;
    out += ": ";
    out += value;
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace zorvane_scene::detail
