#pragma once
// The geometric kernels of cloth collision (metres): closest points of two
// segments, of a triangle to a point, a tolerant triangle–triangle test and
// the reduction of a point on a triangle to its simplest feature. Pure
// functions; a question they cannot answer trustworthily (non-finite input,
// slivers, degenerate directions) gives none.

#include <array>
#include <cstdint>
#include <optional>

#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::collision::geometry {

struct ClosestSegmentPoints {
  double s = 0.0;  // on the first segment, in [0, 1]
  double t = 0.0;  // on the second
  Vec3 first{};
  Vec3 second{};
};

struct ClosestTrianglePoint {
  Vec3 point{};
  std::array<double, 3> weights{};  // barycentric, of the triangle's vertices in order
};

std::optional<ClosestSegmentPoints> closest_segments(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1);
std::optional<ClosestTrianglePoint> closest_triangle(const Vec3& x, const Vec3& a, const Vec3& b, const Vec3& c);
// true when the triangles touch or cross within 8·2⁻⁵² of their longest
// edge from the first corner, false when apart, none when undecidable.
std::optional<bool> triangles_intersect(const std::array<Vec3, 3>& p, const std::array<Vec3, 3>& q);

// A point of the cloth surface told by its simplest feature; slots beyond
// the feature's own vertices hold 0.
struct SurfaceWitness {
  contact::SurfaceFeature feature;
  std::array<double, 3> weights{};
  std::array<std::uint32_t, 3> vertices{};

  // A weight counts when above 1e-6; an edge parameter at or below 1e-6 or
  // at or above 0.999999 reduces to the vertex.
  static SurfaceWitness triangle(const std::array<std::uint32_t, 3>& vertices, std::uint32_t triangle,
                                 const std::array<double, 3>& weights);
};

}  // namespace tarvex_cloth_core::collision::geometry
