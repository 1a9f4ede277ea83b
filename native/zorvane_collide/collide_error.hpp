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

#include "zorvane_base/error_set.hpp"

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

class CollideError : public zorvane_base::ErrorSet<collide_error::UnsupportedGeometry, collide_error::Mesh> {
 public:
  // Built from any variant struct: CollideError(collide_error::Mesh{"..."}).
  using ErrorSet::ErrorSet;

  // "unsupported collision geometry: {}" or "mesh collision shape failed: {}".
  std::string message() const;
  // UnsupportedGeometry("...") or Mesh("...").
  std::string debug() const;
};

}  // namespace zorvane_collide
