#pragma once
// The error set of mounting declarations checked against a robot model.
// Each variant is a small struct; MountingError renders the display text
// (message) and the debug form (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane_scene::mounting {

namespace mounting_error {
struct UnknownLink { std::string link; };  // "unknown link `{}`"
struct NotFixed { std::string link; };     // "mounting frame `{}` must be fixed to the model root"
struct InvalidReference {};                // the carrier snapshot lacks a pinned identity, a frame or a unit pose
}  // namespace mounting_error

class MountingError {
 public:
  using Variant = std::variant<mounting_error::UnknownLink, mounting_error::NotFixed, mounting_error::InvalidReference>;
  enum class Kind : std::uint8_t { UnknownLink, NotFixed, InvalidReference };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  MountingError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  std::string message() const;
  // UnknownLink("l"), NotFixed("l"), InvalidReference.
  std::string debug() const;

 private:
  Variant m_v;
};

}  // namespace zorvane_scene::mounting
