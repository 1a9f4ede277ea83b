#include "zorvane_mesh/mesh_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_mesh {

using zorvane_base::cat;
using zorvane_base::debug_str;

MeshError MeshError::read(std::string path, std::string os_error) {
  return MeshError(Kind::Read, std::move(path), std::move(os_error));
}
MeshError MeshError::unsupported(std::string extension) {
  return MeshError(Kind::Unsupported, std::move(extension), {});
}
MeshError MeshError::parse(std::string message) { return MeshError(Kind::Parse, std::move(message), {}); }
MeshError MeshError::no_triangles() { return MeshError(Kind::NoTriangles, {}, {}); }

std::string MeshError::message() const {
  switch (kind_) {
    case Kind::Read:
      return cat("failed to read `", text_, "`: ", os_error_);
    case Kind::Unsupported:
      return cat("unsupported mesh format `", text_, "` (supported: stl, obj)");
    case Kind::Parse:
      return text_;
    case Kind::NoTriangles:
      return "mesh has no triangles";
  }
  return {};
}

std::string MeshError::debug() const {
  switch (kind_) {
    case Kind::Read:
      return cat("Read { path: ", debug_str(text_), ", error: ", debug_str(os_error_), " }");
    case Kind::Unsupported:
      return cat("Unsupported(", debug_str(text_), ")");
    case Kind::Parse:
      return cat("Parse(", debug_str(text_), ")");
    case Kind::NoTriangles:
      return "NoTriangles";
  }
  return {};
}

}  // namespace zorvane_mesh
