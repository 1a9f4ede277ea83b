#include "zorvane_scene/toolpath/toolpath_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;

std::string ToolpathError::message() const {
  switch (m_kind) {
    case Kind::UnknownToolpath: return cat("unknown toolpath `", m_text, "`");
  }
  return m_text;
}

std::string ToolpathError::debug() const {
  switch (m_kind) {
    case Kind::UnknownToolpath: return cat("UnknownToolpath(", zorvane_base::debug_str(m_text), ")");
  }
  return m_text;
}

}  // namespace zorvane_scene::toolpath
