#include "zorvane_collide/collide_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_collide {

std::string CollideError::message() const {
  return zorvane_base::cat(
      kind_ == Kind::UnsupportedGeometry ? "unsupported collision geometry: " : "mesh collision shape failed: ", text_);
}

std::string CollideError::debug() const {
  return zorvane_base::cat(kind_ == Kind::UnsupportedGeometry ? "UnsupportedGeometry(" : "Mesh(",
                           zorvane_base::debug_str(text_), ")");
}

}  // namespace zorvane_collide
