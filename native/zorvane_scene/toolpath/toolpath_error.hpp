#pragma once
// The error set of toolpath operations. Its display is a one-line message.
//
// TODO(toolpath): the planning and checking failures join this set with the
// process module; the scene's declarations need only the unknown name.

#include <cstdint>
#include <string>

namespace zorvane_scene::toolpath {

class ToolpathError {
 public:
  enum class Kind : std::uint8_t { UnknownToolpath };

  static ToolpathError unknown_toolpath(std::string name) { return ToolpathError(Kind::UnknownToolpath, std::move(name)); }

  Kind kind() const { return m_kind; }
  // The name that was not found.
  const std::string& text() const { return m_text; }

  // "unknown toolpath `{}`".
  std::string message() const;
  std::string to_string() const { return message(); }
  // UnknownToolpath("name").
  std::string debug() const;

  friend bool operator==(const ToolpathError&, const ToolpathError&) = default;

 private:
  ToolpathError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  Kind m_kind;
  std::string m_text;
};

}  // namespace zorvane_scene::toolpath
