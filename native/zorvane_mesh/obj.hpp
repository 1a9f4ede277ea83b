#pragma once
// Wavefront OBJ meshes with MTL diffuse colours: reading and writing.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_mesh/mesh_error.hpp"

namespace zorvane_mesh {

// Material name to diffuse colour (linear r, g, b). Ordered, so nothing built
// from it depends on hash order.
using MaterialMap = std::map<std::string, std::array<float, 3>, std::less<>>;

// The "newmtl" / "Kd" entries of an MTL text; a later entry of a name
// replaces an earlier one. Never fails.
MaterialMap parse_mtl(std::string_view text);

// OBJ vertices and faces; polygons are fanned from their first corner.
// "usemtl" picks a colour from `materials`; when any face is coloured every
// face is, uncoloured ones grey 0.6.
zorvane_base::Result<MeshData, MeshError> parse_obj_with_materials(std::string_view text,
                                                                   const MaterialMap& materials);

// (OBJ text, MTL text). `mtl_name` goes unchanged into the "mtllib" line;
// one material per distinct face colour (grey 0.7 for uncoloured faces), in
// order of first use; faces keep their stored order.
std::pair<std::string, std::string> to_obj_with_mtl(const MeshData& mesh, std::string_view mtl_name);

}  // namespace zorvane_mesh
