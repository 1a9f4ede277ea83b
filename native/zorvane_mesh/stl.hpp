#pragma once
// STL files: binary and ASCII reading, binary writing.

#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_mesh/mesh_error.hpp"

namespace zorvane_mesh {

// Binary STL when the data is at least 84 bytes and exactly 84 + 50 N long
// (N the count at offset 80), ASCII STL otherwise. Binary triangles never
// share vertices. STL carries no colours.
zorvane_base::Result<MeshData, MeshError> parse_stl(std::string_view bytes);

// Binary STL: 80 zero bytes, the count, then per triangle the unit normal
// ((b - a) x (c - a), or zero when degenerate), the three corners narrowed to
// 32-bit floats and a zero attribute word. Colours are not written. Every
// triangle index must address a vertex; a violation throws InternalError.
std::string to_stl_binary(const MeshData& mesh);

}  // namespace zorvane_mesh
