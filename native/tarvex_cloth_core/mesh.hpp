#pragma once
// The validated rest mesh of one cloth (metres, square metres, radians) and
// the rectangular sheet builder. A mesh is built once by ClothMesh::make,
// adjusted by its builder (stitches, material axes, stiffness scales) and
// then shared read-only: copying it copies every list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core {

namespace collision::self_collision {
struct CollisionTopology;
}

namespace constraints::bend {
struct AngleAndGradients {
  double angle = 0.0;
  std::array<Vec3, 4> gradients{};
};
// The signed dihedral angle of the hinge x0→x1 with wings x2 and x3, in
// (-π, π], 0 for a flat pair that continues itself; none when the edge or a
// wing normal is degenerate or not finite.
std::optional<double> angle(const std::array<Vec3, 4>& points);
// The angle with its gradients by the four points, or none (also when a
// gradient is not finite).
std::optional<AngleAndGradients> angle_and_gradients(const std::array<Vec3, 4>& points);
}  // namespace constraints::bend

namespace mesh {

struct Edge {
  std::array<std::uint32_t, 2> vertices{};  // lower index first
  double rest_length = 0.0;
  double compliance_scale = 1.0;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// a→b is the shared edge as the first triangle holding it runs; c is that
// triangle's third vertex, d the other triangle's.
struct Hinge {
  std::array<std::uint32_t, 4> vertices{};
  double rest_angle = 0.0;
  double stiffness = 1.0;
  friend bool operator==(const Hinge&, const Hinge&) = default;
};

struct Stitch {
  std::array<std::uint32_t, 2> vertices{};  // in the order given
  double rest_length = 0.0;
  friend bool operator==(const Stitch&, const Stitch&) = default;
};

using Triangle = std::array<std::uint32_t, 3>;

class ClothMesh {
 public:
  // Value semantics: copies every list.
  ClothMesh(const ClothMesh&) = default;
  ClothMesh(ClothMesh&&) noexcept = default;
  ClothMesh& operator=(const ClothMesh&) = default;
  ClothMesh& operator=(ClothMesh&&) noexcept = default;

  // Checks the mesh in a fixed order and derives edges, hinges and lumped
  // areas; the first failed check is returned as InvalidMesh.
  static std::expected<ClothMesh, ClothError> make(std::vector<Vec3> vertices, std::vector<Triangle> triangles);

  // Appends every stitch or none.
  std::expected<void, ClothError> add_stitches(std::span<const Stitch> stitches);
  // Sets (normalised) or clears the per-triangle material axes; a failure
  // keeps the previous axes.
  std::expected<void, ClothError> set_material_axes(std::optional<std::span<const Vec3>> axes);
  // Multiplies each triangle's stiffness scale by factor(triangle), all or
  // nothing; the factor function is called once per triangle in order.
  std::expected<void, ClothError> scale_triangle_stiffness(const std::function<double(std::uint32_t)>& factor);
  // Multiplies each hinge's stiffness by factor(hinge), all or nothing.
  std::expected<void, ClothError> scale_hinge_stiffness(const std::function<double(const Hinge&)>& factor);
  // The triangle whose material frame applies to a contact feature given by
  // its one to three vertices, or none.
  std::optional<Triangle> material_triangle(std::span<const std::uint32_t> feature) const;

  const std::vector<Vec3>& vertices() const { return m_vertices; }
  const std::vector<Triangle>& triangles() const { return m_triangles; }
  const std::vector<Edge>& edges() const { return m_edges; }
  const std::vector<Hinge>& hinges() const { return m_hinges; }
  const std::vector<double>& vertex_areas() const { return m_vertex_areas; }
  const std::vector<std::uint32_t>& vertex_triangle() const { return m_vertex_triangle; }
  const std::vector<std::uint32_t>& edge_opposite() const { return m_edge_opposite; }
  const std::vector<Stitch>& stitches() const { return m_stitches; }
  const std::optional<std::vector<Vec3>>& material_axes() const { return m_material_axes; }
  const std::optional<std::vector<double>>& triangle_stiffness() const { return m_triangle_stiffness; }
  double area() const { return m_area; }
  std::size_t vertex_count() const { return m_vertices.size(); }
  // The self-collision trees of this mesh, built by the first caller on any
  // thread and shared by every later one. Copies share the slot: the trees
  // depend only on the vertices, triangles and edges, which never change
  // after make.
  std::shared_ptr<const collision::self_collision::CollisionTopology> collision_topology() const;

 private:
  ClothMesh() = default;

  struct TopologySlot {
    std::once_flag once;
    std::shared_ptr<const collision::self_collision::CollisionTopology> value;
  };
  std::shared_ptr<TopologySlot> m_topology_slot = std::make_shared<TopologySlot>();

  std::vector<Vec3> m_vertices;
  std::vector<Triangle> m_triangles;
  std::vector<Edge> m_edges;
  std::vector<Hinge> m_hinges;
  std::vector<double> m_vertex_areas;
  std::vector<std::uint32_t> m_vertex_triangle;
  std::vector<std::uint32_t> m_edge_opposite;
  std::vector<Stitch> m_stitches;
  std::optional<std::vector<Vec3>> m_material_axes;
  std::optional<std::vector<double>> m_triangle_stiffness;
  double m_area = 0.0;
};

// A rectangular sheet of columns × rows vertices spanning width along
// axis_u and length along axis_v from origin (vertex (0, 0)); every cell's
// diagonal joins v + 1 and v + columns, and the triangles face
// axis_v × axis_u.
struct GridBuilder {
  std::size_t columns = 2;
  std::size_t rows = 2;
  double width = 1.0;
  double length = 1.0;
  Vec3 origin{0.0, 0.0, 0.0};
  Vec3 axis_u{1.0, 0.0, 0.0};
  Vec3 axis_v{0.0, 0.0, 1.0};

  // The sizes are checked before any list is allocated.
  std::expected<ClothMesh, ClothError> build() const;
};

}  // namespace mesh
}  // namespace tarvex_cloth_core
