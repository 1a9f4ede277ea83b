#include "zorvane_scene/toolpath/toolpath_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;

// One variant so far: each visitor below spells it out, so that a new
// variant fails to compile here rather than fall into a default.
std::string ToolpathError::message() const {
  return std::visit([](const toolpath_error::UnknownToolpath& e) { return cat("unknown toolpath `", e.name, "`"); },
                    m_v);
}

std::string ToolpathError::debug() const {
  return std::visit(
      [](const toolpath_error::UnknownToolpath& e) { return cat("UnknownToolpath(", zorvane_base::debug_str(e.name), ")"); },
      m_v);
}

}  // namespace zorvane_scene::toolpath
