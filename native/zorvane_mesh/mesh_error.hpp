#pragma once
// The one error set of the mesh library. Each variant is a small struct;
// MeshError wraps the variant and renders the texts out of line, only when
// asked.

#include <cstdint>
#include <string>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_mesh {

namespace mesh_error {
// The file could not be read: the path as displayed and the reason (the
// operating system's text, or why the reader refused the file).
struct Read { std::string path; std::string error; };
// The extension names no known format; lower-cased, empty when none.
struct Unsupported { std::string extension; };
// A reader stopped at a line; one complete message ("stl line 7: bad vertex").
struct Parse { std::string text; };
// The file held no triangle.
struct NoTriangles {};
}  // namespace mesh_error

class MeshError : public zorvane_base::ErrorSet<
    mesh_error::Read, mesh_error::Unsupported, mesh_error::Parse, mesh_error::NoTriangles> {
 public:
  // Built from any variant struct: MeshError(mesh_error::NoTriangles{}).
  using ErrorSet::ErrorSet;

  // The Display text, e.g. "failed to read `a.stl`: No such file or
  // directory (os error 2)".
  std::string message() const;
  // The Debug text, e.g. Unsupported("ply").
  std::string debug() const;
};

}  // namespace zorvane_mesh
