/*
 * Copies a mesh and multiplies every vertex per axis; triangles and colours pass through
 * unchanged.
 */
#include "zorvane_mesh/mesh_data.hpp"

namespace zorvane_mesh {

MeshData MeshData::scaled(const std::array<double, 3>& scale) const {
  MeshData out = *this;
  for (auto& v : out.vertices) {
    v[0] *= scale[0];
    v[1] *= scale[1];
    v[2] *= scale[2];
  }
  return out;
}

}  // namespace zorvane_mesh
