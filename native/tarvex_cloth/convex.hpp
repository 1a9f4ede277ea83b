#pragma once
// Convex features of rigid shapes: one description of every supported
// convex shape as a core (points, edges, faces) swollen by a rounding
// radius, and the questions cloth contact asks of it. Everything is in the
// shape's own frame (metres); callers move cloth points in and results out.
// Pure functions of immutable data: a non-finite input or a degenerate
// configuration gives no result.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvex_cloth/rigid.hpp"

namespace tarvex_cloth::tarvex_collision {

// Accepted (none) or the reason a collider shape is outside what the
// coupling supports.
std::optional<std::string_view> supported_shape(const rigid::Shape& shape);

namespace convex {

struct Witness {
  std::uint32_t kind = 0;   // 0 closest point to a cloth point, 1 a shape vertex, 2 a shape edge
  std::uint32_t index = 0;  // the vertex or edge for kinds 1 and 2
  Vec3 core_point{};        // on the core, without the radius
  Vec3 normal{};            // unit, from the shape toward the cloth point
  double distance = 0.0;    // to the rounded surface, negative inside
  std::array<double, 3> weights{};
};

struct ClosestPoint {
  Vec3 core_point{};
  Vec3 normal{};
  double distance = 0.0;
};

struct Penetration {
  Vec3 direction{};  // from the shape toward the triangle
  double depth = 0.0;
};

class ConvexFeatures;

// The separating-axis penetration of one cloth triangle, computed on first
// use and kept for the triangle.
class LazyPenetration {
 public:
  LazyPenetration(const ConvexFeatures& features, const Vec3& a, const Vec3& b, const Vec3& c)
      : m_features(&features), m_a(a), m_b(b), m_c(c) {}
  const std::optional<Penetration>& get();

 private:
  const ConvexFeatures* m_features;
  Vec3 m_a, m_b, m_c;
  bool m_done = false;
  std::optional<Penetration> m_value;
};

class ConvexFeatures {
 public:
  struct Face {
    Vec3 normal{};
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };

  std::optional<Vec3> half_extents;  // a box
  std::vector<Vec3> points;
  std::vector<std::array<std::uint32_t, 2>> edges;
  std::vector<Face> faces;
  std::vector<std::uint32_t> face_vertices;
  double radius = 0.0;

  // Ball, capsule, cuboid or convex polyhedron; none for any other kind.
  static std::optional<ConvexFeatures> make(const rigid::Shape& shape);

  std::optional<ClosestPoint> closest_to_point(const Vec3& p) const;
  bool contains(const Vec3& p) const;
  // The support of the rounded shape along e (radius included).
  double support(const Vec3& e) const;
  std::optional<Witness> witness_pair(const Vec3& x, const std::optional<Vec3>& hint,
                                      const std::array<double, 3>& weights, std::uint32_t kind,
                                      std::uint32_t index, Vec3& normal_hint, LazyPenetration& penetration) const;
  std::optional<Witness> closest_pair(const Vec3& a, const Vec3& b, const Vec3& c) const;
  std::optional<Penetration> penetration(const Vec3& a, const Vec3& b, const Vec3& c) const;

 private:
  std::optional<ClosestPoint> closest_on_edges_or_points(const Vec3& p) const;
};

struct Pierce {
  Vec3 point{};
  std::array<double, 3> weights{};
};
// Where the segment p–q crosses the triangle a, b, c.
std::optional<Pierce> pierce(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& p, const Vec3& q);

}  // namespace convex
}  // namespace tarvex_cloth::tarvex_collision
