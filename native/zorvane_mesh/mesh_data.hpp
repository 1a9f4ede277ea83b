#pragma once
// A triangle mesh as the mesh files carry it. Coordinates are metres by the
// system's convention; the library never converts units.

#include <array>
#include <cstdint>
#include <vector>

namespace zorvane_mesh {

struct MeshData {
  // Value type: copies are deep.
  MeshData() = default;
  MeshData(const MeshData&) = default;
  MeshData& operator=(const MeshData&) = default;
  MeshData(MeshData&&) = default;
  MeshData& operator=(MeshData&&) = default;

  std::vector<std::array<double, 3>> vertices;          // file order
  std::vector<std::array<std::uint32_t, 3>> triangles;  // indices into vertices, file winding
  // Empty, or one linear r, g, b per triangle (not clamped to [0, 1]).
  std::vector<std::array<float, 3>> face_colors;

  // A copy with every vertex multiplied component-wise by `scale`; the
  // triangles keep their winding even when a factor is negative.
  MeshData scaled(const std::array<double, 3>& scale) const;

  bool operator==(const MeshData&) const = default;
};

}  // namespace zorvane_mesh
