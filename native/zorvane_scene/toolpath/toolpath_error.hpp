#pragma once
// The error set of toolpath operations. Each variant is a small struct;
// ToolpathError renders the one-line display text (message) and the debug
// form (debug) out of line.
//
// TODO(toolpath): the planning and checking failures join this set with the
// process module; the scene's declarations need only the unknown name.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::toolpath {

namespace toolpath_error {
struct UnknownToolpath {
  std::string name;  // "unknown toolpath `{}`"
  friend bool operator==(const UnknownToolpath&, const UnknownToolpath&) = default;
};
}  // namespace toolpath_error

class ToolpathError : public zorvane_base::ErrorSet<toolpath_error::UnknownToolpath> {
 public:
  using ErrorSet::ErrorSet;

  static ToolpathError unknown_toolpath(std::string name) { return toolpath_error::UnknownToolpath{std::move(name)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // UnknownToolpath("name").
  std::string debug() const;
};

}  // namespace zorvane_scene::toolpath
