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

namespace zorvane_scene::toolpath {

namespace toolpath_error {
struct UnknownToolpath {
  std::string name;  // "unknown toolpath `{}`"
  friend bool operator==(const UnknownToolpath&, const UnknownToolpath&) = default;
};
}  // namespace toolpath_error

class ToolpathError {
 public:
  using Variant = std::variant<toolpath_error::UnknownToolpath>;
  enum class Kind : std::uint8_t { UnknownToolpath };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ToolpathError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  static ToolpathError unknown_toolpath(std::string name) { return toolpath_error::UnknownToolpath{std::move(name)}; }

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // UnknownToolpath("name").
  std::string debug() const;

  friend bool operator==(const ToolpathError&, const ToolpathError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_scene::toolpath
