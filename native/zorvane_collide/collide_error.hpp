#pragma once
// The collision library's error set. Each variant is a small struct
// carrying its text; CollideError wraps the variant and renders the
// user-facing text (message) and the debug form (debug) out of line, only
// when asked.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane_collide {

namespace collide_error {
// A geometry the collision shapes cannot represent.
struct UnsupportedGeometry {
  std::string text;
  bool operator==(const UnsupportedGeometry&) const = default;
};
// A mesh that could not be read, decomposed or turned into a triangle mesh.
struct Mesh {
  std::string text;
  bool operator==(const Mesh&) const = default;
};
}  // namespace collide_error

class CollideError {
 public:
  // Variants in declaration order; Kind mirrors the variant index.
  using Variant = std::variant<collide_error::UnsupportedGeometry, collide_error::Mesh>;
  enum class Kind : std::uint8_t { UnsupportedGeometry, Mesh };

  // Built from any variant struct: CollideError(collide_error::Mesh{"..."}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  CollideError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  // "unsupported collision geometry: {}" or "mesh collision shape failed: {}".
  std::string message() const;
  // UnsupportedGeometry("...") or Mesh("...").
  std::string debug() const;

  friend bool operator==(const CollideError&, const CollideError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_collide
