/*
 * Closest-point and intersection tests for segments and triangles in 3-D, and the reduction of a
 * point on a triangle to the vertex, edge or face it lies on. closest_segments and
 * closest_triangle return parameters or barycentric weights with the points. They return none for
 * non-finite input, degenerate shapes or non-finite results. triangles_intersect combines both to
 * decide contact within a small length tolerance and returns none when a test it needs cannot
 * decide. SurfaceWitness::triangle classifies barycentric weights by which ones exceed a small
 * threshold.
 */
#include "tarvex_cloth_core/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth_core::collision::geometry {

using namespace tarvex_cloth_core::detail;

namespace {

// Relative threshold for near-parallel and near-degenerate cases, compared against squared cross
// products divided by squared lengths.
constexpr double kParallel = 0x1p-104;

// Below 0 to 0, above 1 to 1; a NaN passes and is caught at the end.
double clamp01(double v) {
  // A NaN fails both comparisons and is returned unchanged.
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

}  // namespace

std::optional<ClosestSegmentPoints> closest_segments(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1) {
  if (!finite(p0) || !finite(p1) || !finite(q0) || !finite(q1)) return std::nullopt;
  const Vec3 d1 = sub(p1, p0);
  const Vec3 d2 = sub(q1, q0);
  const Vec3 r = sub(p0, q0);
  const double a = dot(d1, d1);
  const double e = dot(d2, d2);
  const double f = dot(d2, r);
  if (!std::isfinite(a) || !std::isfinite(e) || !std::isfinite(f)) return std::nullopt;
  double s = 0.0;
  double t = 0.0;
  // The first segment is a point: project p0 onto the second, or use q0 when that is also a point.
  if (a <= kMinPositive) {
    s = 0.0;
    t = e <= kMinPositive ? 0.0 : clamp01(f / e);
  } else {
    const double c = dot(d1, r);
    // Only the second segment is a point, so q0 is projected onto the first.
    if (e <= kMinPositive) {
      t = 0.0;
      s = clamp01(-c / a);
    } else {
      const double b = dot(d1, d2);
      const Vec3 n = cross(d1, d2);
      const double n2 = dot(n, n);
      // Unclamped s of the closest points on the two lines, using n2 = a·e − b². When n2/(a·e),
      // the squared sine of their angle, is at most kParallel, the lines count as parallel and s
      // starts at 0.
      s = n2 > kParallel * a * e ? clamp01(-dot(cross(r, d2), n) / n2) : 0.0;
      // t for the chosen s. If t leaves [0, 1], it is clamped and s is recomputed for that end,
      // then clamped again.
      t = (f + b * s) / e;
      if (t < 0.0) {
        t = 0.0;
        s = clamp01(-c / a);
      } else if (t > 1.0) {
        t = 1.0;
        s = clamp01((b - c) / a);
      }
    }
  }
  ClosestSegmentPoints out{s, t, add(p0, mul(d1, s)), add(q0, mul(d2, t))};
  // Catches a NaN let through by clamp01 or an overflow in the points.
  if (!finite(out.first) || !finite(out.second)) return std::nullopt;
  return out;
}

std::optional<ClosestTrianglePoint> closest_triangle(const Vec3& x, const Vec3& a, const Vec3& b, const Vec3& c) {
  if (!finite(x) || !finite(a) || !finite(b) || !finite(c)) return std::nullopt;
  const Vec3 ab = sub(b, a);
  const Vec3 ac = sub(c, a);
  const double l2 = std::max({norm2(ab), norm2(ac), norm2(sub(c, b))});
  // Rejects a triangle whose edges are all negligible, then one whose squared doubled area is tiny
  // relative to its longest edge to the fourth power.
  if (l2 <= kMinPositive || !std::isfinite(l2)) return std::nullopt;
  const double n2 = norm2(cross(ab, ac));
  if (!std::isfinite(n2) || n2 <= kParallel * l2 * l2) return std::nullopt;

  std::array<double, 3> w{};
  const Vec3 ax = sub(x, a);
  const double d1 = dot(ab, ax);
  const double d2 = dot(ac, ax);
  const Vec3 bx = sub(x, b);
  const double d3 = dot(ab, bx);
  const double d4 = dot(ac, bx);
  const Vec3 cx = sub(x, c);
  const double d5 = dot(ab, cx);
  const double d6 = dot(ac, cx);
  const double vc = d1 * d4 - d3 * d2;
  const double vb = d5 * d2 - d1 * d6;
  const double va = d3 * d6 - d5 * d4;
  // Tests the regions in order: vertex a, vertex b, edge ab, vertex c, edge ac, edge bc, then the
  // interior. w holds barycentric weights of a, b and c.
  if (d1 <= 0.0 && d2 <= 0.0) {
    w = {1.0, 0.0, 0.0};
  } else if (d3 >= 0.0 && d4 <= d3) {
    w = {0.0, 1.0, 0.0};
  } else if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    w = {1.0 - v, v, 0.0};
  } else if (d6 >= 0.0 && d5 <= d6) {
    w = {0.0, 0.0, 1.0};
  } else if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double v = d2 / (d2 - d6);
    w = {1.0 - v, 0.0, v};
  } else if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0) {
    const double v = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    w = {0.0, 1.0 - v, v};
  } else {
    // Inside the face, va, vb and vc are proportional to the barycentric weights and are
    // normalised by their sum.
    const double k = 1.0 / (va + vb + vc);
    w = {va * k, vb * k, vc * k};
  }
  ClosestTrianglePoint out{add(add(mul(a, w[0]), mul(b, w[1])), mul(c, w[2])), w};
  if (!finite(out.point) || !std::isfinite(w[0]) || !std::isfinite(w[1]) || !std::isfinite(w[2])) return std::nullopt;
  return out;
}

std::optional<bool> triangles_intersect(const std::array<Vec3, 3>& p, const std::array<Vec3, 3>& q) {
  const Vec3 np = cross(sub(p[1], p[0]), sub(p[2], p[0]));
  const Vec3 nq = cross(sub(q[1], q[0]), sub(q[2], q[0]));
  // A zero or non-finite normal length makes ip or iq infinite or NaN, and the pair is undecided.
  const double ip = 1.0 / norm(np);
  const double iq = 1.0 / norm(nq);
  if (!std::isfinite(ip) || !(ip > 0.0) || !std::isfinite(iq) || !(iq > 0.0)) return std::nullopt;
  const Vec3 up = mul(np, ip);
  const Vec3 uq = mul(nq, iq);
  // Absolute tolerance scaled by the longest of the two edges from p[0] and the two edges from
  // q[0].
  const double tol = 8.0 * 0x1p-52 *
                     std::max({norm(sub(p[1], p[0])), norm(sub(p[2], p[0])), norm(sub(q[1], q[0])), norm(sub(q[2], q[0]))});
  const double tol2 = tol * tol;

  enum class Touch { No, Yes, Undecided };
  const auto point_vs = [&](const Vec3& x, const std::array<Vec3, 3>& t) {
    const auto c = closest_triangle(x, t[0], t[1], t[2]);
    // A triangle that closest_triangle rejects as near-degenerate leaves the test undecided.
    if (!c) return Touch::Undecided;
    return norm2(sub(x, c->point)) <= tol2 ? Touch::Yes : Touch::No;
  };
  // The crossing of edge a→b with the plane of t (unit normal u), tested
  // against t.
  const auto edge_vs_plane = [&](const Vec3& a, const Vec3& b, const std::array<Vec3, 3>& t, const Vec3& u) {
    const double si = dot(sub(a, t[0]), u);
    const double sj = dot(sub(b, t[0]), u);
    // The edge's ends must lie on opposite sides of the plane or one on it. An edge lying in the
    // plane (si = sj) is left to the other tests.
    if (!(((si <= 0.0 && sj >= 0.0) || (si >= 0.0 && sj <= 0.0)) && si != sj)) return Touch::No;
    const Vec3 y = add(a, mul(sub(b, a), si / (si - sj)));
    return point_vs(y, t);
  };
  // For each i: vertex i of each triangle against the other triangle, edge i of each against the
  // other's plane, and edge i of p against all three edges of q, which covers all nine edge pairs.
  // The first touch within tolerance returns true; an undecided test met before any touch returns
  // none.
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    for (Touch r : {point_vs(p[i], q), point_vs(q[i], p)}) {
      if (r == Touch::Undecided) return std::nullopt;
      if (r == Touch::Yes) return true;
    }
    Touch r = edge_vs_plane(p[i], p[j], q, uq);
    if (r == Touch::Undecided) return std::nullopt;
    if (r == Touch::Yes) return true;
    r = edge_vs_plane(q[i], q[j], p, up);
    if (r == Touch::Undecided) return std::nullopt;
    if (r == Touch::Yes) return true;
    for (int k = 0; k < 3; ++k) {
      const auto c = closest_segments(p[i], p[j], q[k], q[(k + 1) % 3]);
      if (!c) return std::nullopt;
      if (norm2(sub(c->first, c->second)) <= tol2) return true;
    }
  }
  return false;
}

SurfaceWitness SurfaceWitness::triangle(const std::array<std::uint32_t, 3>& vertices, std::uint32_t triangle,
                                        const std::array<double, 3>& weights) {
  // Weights above kActive count as active, and an edge ratio within kActive of either end
  // collapses to that vertex.
  constexpr double kActive = 1e-6;
  constexpr double kEnd = 0.999999;
  int active[3];
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    if (weights[k] > kActive) active[count++] = k;
  }
  const auto vertex = [](std::uint32_t v) {
    return SurfaceWitness{contact::surface_feature::Vertex{v}, {1.0, 0.0, 0.0}, {v, 0, 0}};
  };
  if (count == 1) return vertex(vertices[active[0]]);
  if (count == 2) {
    const std::uint32_t vi = vertices[active[0]];
    const std::uint32_t vj = vertices[active[1]];
    // Weight of the second active vertex, normalised over the pair.
    const double s = weights[active[1]] / (weights[active[0]] + weights[active[1]]);
    if (s <= kActive) return vertex(vi);
    if (s >= kEnd) return vertex(vj);
    // Edges store the smaller index first, with weights swapped to match: weights {0.3, 0.7, 0} on
    // vertices {9, 4, 5} give Edge {4, 9} with weights {0.7, 0.3}.
    if (vi < vj) return SurfaceWitness{contact::surface_feature::Edge{{vi, vj}}, {1.0 - s, s, 0.0}, {vi, vj, 0}};
    return SurfaceWitness{contact::surface_feature::Edge{{vj, vi}}, {s, 1.0 - s, 0.0}, {vj, vi, 0}};
  }
  // Three active weights, or none above kActive, give the face witness with the weights as passed.
  return SurfaceWitness{contact::surface_feature::Face{triangle}, weights, vertices};
}

}  // namespace tarvex_cloth_core::collision::geometry
