/*
 * Builds per-shape convex feature sets (core points, edges, faces, a rounding radius, and half
 * extents for boxes) from rigid shapes and answers distance queries against them: nearest point to
 * a point, containment, support, separating-axis penetration of a triangle, and the closest
 * witness pair between a cloth triangle and the shape. All distances are measured from the core
 * and then reduced by the radius, so balls and capsules are a point or segment with a radius.
 * closest_pair seeds a bound from the triangle's corners, then culls shape points and edges by a
 * box widened by that bound. When a query point lies inside a faceted shape, it falls back on one
 * penetration result that is computed lazily and shared by every witness of the triangle.
 */
#include "tarvex_cloth/convex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth::tarvex_collision {

using namespace tarvex_cloth_core::detail;
namespace geometry = tarvex_cloth_core::collision::geometry;

// Returns nothing for a shape the feature code handles, and otherwise a text naming the
// unsupported case.
std::optional<std::string_view> supported_shape(const rigid::Shape& shape) {
  using namespace rigid::shape;
  const auto convex_part = [](const rigid::Shape& s) {
    return std::holds_alternative<Ball>(s.kind) || std::holds_alternative<Cuboid>(s.kind) ||
           std::holds_alternative<Capsule>(s.kind) || std::holds_alternative<ConvexPolyhedron>(s.kind);
  };
  if (convex_part(shape) || shape.is_half_space()) return std::nullopt;
  if (const auto* compound = std::get_if<Compound>(&shape.kind)) {
    for (const auto& part : compound->parts) {
      // Each compound part must itself be one of the four convex kinds; a half-space or nested
      // compound part is refused.
      if (!convex_part(*part.second)) return "compound part outside sphere/box/capsule/convex-hull support";
    }
    return std::nullopt;
  }
  return "shape outside sphere/box/capsule/convex-hull/compound/fixed-halfspace support";
}

namespace convex {

namespace {
// 2^-48 for the in-face test, 2^-46 for piercing.
constexpr double kFaceSlack = 3.552713678800501e-15;
constexpr double kPierceSlack = 1.4210854715202004e-14;

// v / |v|, or zero when 1 / |v| is not a finite positive number.
Vec3 unit_or_zero(const Vec3& v) {
  // A zero vector gives an infinite inverse and NaN input gives NaN, so both yield the zero
  // vector, which callers treat as no direction.
  const double inv = 1.0 / norm(v);
  if (!(std::isfinite(inv) && inv > 0.0)) return {0.0, 0.0, 0.0};
  return mul(v, inv);
}
}  // namespace

const std::optional<Penetration>& LazyPenetration::get() {
  // m_done also caches an empty result, so a separated triangle is never tested twice.
  if (!m_done) {
    m_value = m_features->penetration(m_a, m_b, m_c);
    m_done = true;
  }
  return m_value;
}

// Compounds and half-spaces reach the final return and yield no features; only ball, capsule,
// cuboid and hull produce one.
std::optional<ConvexFeatures> ConvexFeatures::make(const rigid::Shape& shape) {
  using namespace rigid::shape;
  ConvexFeatures f;
  if (const auto* b = std::get_if<Ball>(&shape.kind)) {
    f.points = {{0.0, 0.0, 0.0}};
    f.radius = b->radius;
    return f;
  }
  if (const auto* c = std::get_if<Capsule>(&shape.kind)) {
    f.points = {c->a, c->b};
    f.edges = {{0, 1}};
    f.radius = c->radius;
    return f;
  }
  if (const auto* c = std::get_if<Cuboid>(&shape.kind)) {
    const Vec3& h = c->half_extents;
    f.half_extents = h;
    for (std::uint32_t k = 0; k < 8; ++k) {
      // Bit 0, 1 and 2 of k choose the sign on x, y and z; for example, k = 5 gives (+hx, -hy,
      // +hz).
      f.points.push_back({(k & 1) ? h[0] : -h[0], (k & 2) ? h[1] : -h[1], (k & 4) ? h[2] : -h[2]});
    }
    // Each edge joins two corners whose indices differ in exactly one bit, so edges 0, 1 and 2 run
    // along x, y and z.
    f.edges = {{0, 1}, {0, 2}, {0, 4}, {1, 3}, {1, 5}, {2, 3}, {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
    // Each cycle lists the corners whose bit for that axis matches the normal's sign; for example,
    // -x takes 0, 2, 6, 4.
    const std::array<std::pair<Vec3, std::array<std::uint32_t, 4>>, 6> faces{{
        {{-1.0, 0.0, 0.0}, {0, 2, 6, 4}},
        {{1.0, 0.0, 0.0}, {1, 3, 7, 5}},
        {{0.0, -1.0, 0.0}, {0, 4, 5, 1}},
        {{0.0, 1.0, 0.0}, {2, 6, 7, 3}},
        {{0.0, 0.0, -1.0}, {0, 1, 3, 2}},
        {{0.0, 0.0, 1.0}, {4, 5, 7, 6}},
    }};
    for (const auto& [normal, cycle] : faces) {
      // Faces index a flat face_vertices array by first offset and count, so every face's cycle
      // stays contiguous.
      f.faces.push_back({normal, f.face_vertices.size(), 4});
      f.face_vertices.insert(f.face_vertices.end(), cycle.begin(), cycle.end());
    }
    return f;
  }
  if (const auto* hull = std::get_if<ConvexPolyhedron>(&shape.kind)) {
    f.points = hull->points;
    for (const auto& e : hull->edges) f.edges.push_back(e.vertices);
    for (const auto& face : hull->faces) {
      f.faces.push_back({face.normal, f.face_vertices.size(), face.vertices.size()});
      f.face_vertices.insert(f.face_vertices.end(), face.vertices.begin(), face.vertices.end());
    }
    return f;
  }
  return std::nullopt;
}

// Shapes with edges take the nearest point over the edges; shapes without edges (a ball) take
// their points. A zero distance is never a candidate, so a query exactly on the core yields
// nothing.
std::optional<ClosestPoint> ConvexFeatures::closest_on_edges_or_points(const Vec3& p) const {
  std::optional<ClosestPoint> best;
  double best_d2 = 0.0;
  const auto consider = [&](const Vec3& e) {
    const double d2 = norm2(sub(p, e));
    if (d2 > 0.0 && (!best || d2 < best_d2)) {
      const double d = std::sqrt(d2);
      best = ClosestPoint{e, div(sub(p, e), d), d - radius};
      best_d2 = d2;
    }
  };
  if (!edges.empty()) {
    // The nearest corner bounds the nearest edge point from above: an edge
    // whose box lies farther cannot hold it (the margin is far above the
    // rounding of either distance). Zero distances do not count; a point on
    // the core of a shape with faces has its face candidate before this
    // step, and a capsule's one edge always holds its nearest point.
    double bound = std::numeric_limits<double>::infinity();
    // A non-finite p leaves the bound infinite, so no edge is culled.
    if (finite(p)) {
      for (const Vec3& v : points) {
        const double d2 = norm2(sub(p, v));
        if (d2 > 0.0) bound = std::min(bound, d2);
      }
    }
    bound *= 1.0 + 1e-9;
    for (const auto& e : edges) {
      const Vec3& a = points[e[0]];
      const Vec3& b = points[e[1]];
      {
        double gap2 = 0.0;
        for (int k = 0; k < 3; ++k) {
          const double lo = std::min(a[k], b[k]);
          const double hi = std::max(a[k], b[k]);
          // g is p's gap to the edge's bounding box on axis k, and gap2 is at most the squared
          // distance to any point of the edge.
          const double g = p[k] < lo ? lo - p[k] : p[k] > hi ? p[k] - hi : 0.0;
          gap2 += g * g;
        }
        if (gap2 > bound) continue;
      }
      const auto c = geometry::closest_segments(a, b, p, p);
      // A failed segment query fails the whole lookup rather than skipping that edge.
      if (!c) return std::nullopt;
      consider(c->first);
    }
    return best;
  }
  for (const Vec3& v : points) consider(v);
  return best;
}

// Boxes use clamping; shapes without faces use edges or points; faceted hulls test each face plane
// and fall back to edges and corners.
std::optional<ClosestPoint> ConvexFeatures::closest_to_point(const Vec3& p) const {
  if (half_extents) {
    const Vec3& h = *half_extents;
    Vec3 q;
    for (int k = 0; k < 3; ++k) q[k] = std::clamp(p[k], -h[k], h[k]);
    const double d2 = norm2(sub(p, q));
    if (d2 > 0.0) {
      const double d = std::sqrt(d2);
      return ClosestPoint{q, div(sub(p, q), d), d - radius};
    }
    // Also reached when a coordinate is NaN, because d2 is then NaN and fails the test above.
    if (!finite(p)) return std::nullopt;
    const double dx = h[0] - std::fabs(p[0]);
    const double dy = h[1] - std::fabs(p[1]);
    const double dz = h[2] - std::fabs(p[2]);
    int axis = 2;
    double depth = dz;
    // The shallowest axis wins, with ties going to x before y and y before z. For example, p =
    // (0.9, 0, 0) and h = (1, 1, 1) give axis 0, core point (1, 0, 0), distance -0.1 - radius.
    if (dx <= dz && dx <= dy) {
      axis = 0;
      depth = dx;
    } else if (dy <= dz) {
      axis = 1;
      depth = dy;
    }
    const double s = p[axis] < 0.0 ? -1.0 : 1.0;
    ClosestPoint out{p, {0.0, 0.0, 0.0}, -depth - radius};
    out.core_point[axis] = s * h[axis];
    out.normal[axis] = s;
    return out;
  }
  if (faces.empty()) return closest_on_edges_or_points(p);

  std::size_t inside_count = 0;
  const Face* deepest = nullptr;
  double deepest_d = 0.0;
  std::optional<ClosestPoint> candidate;
  for (const Face& face : faces) {
    const Vec3& w = points[face_vertices[face.first]];
    // Signed distance of p to the face's plane, measured from the face's first vertex; a NaN
    // distance falls in neither branch below.
    const double d = dot(face.normal, sub(p, w));
    if (d < 0.0) {
      ++inside_count;
      if (!deepest || d > deepest_d) {
        deepest = &face;
        deepest_d = d;
      }
    } else if (d >= 0.0) {
      // Only a strictly smaller distance can replace the candidate, so the
      // in-face test of a farther face changes nothing.
      if (candidate && !(d - radius < candidate->distance)) continue;
      const Vec3 q = sub(p, mul(face.normal, d));
      bool above = false;
      bool below = false;
      for (std::uint64_t i = 0; i < face.count; ++i) {
        const Vec3& vi = points[face_vertices[face.first + i]];
        const Vec3& vn = points[face_vertices[face.first + (i + 1) % face.count]];
        const Vec3 edge = sub(vn, vi);
        const Vec3 rel = sub(q, vi);
        const double side = dot(face.normal, cross(edge, rel));
        // The slack grows with the squared lengths involved, so the in-face test scales with the
        // shape's size.
        const double eps = (norm2(rel) + norm2(edge)) * kFaceSlack;
        above = above || side > eps;
        below = below || side < -eps;
      }
      // q lies on the convex face when the side signs never disagree, which holds for either
      // winding of the cycle.
      if (!(above && below) && (!candidate || d - radius < candidate->distance)) {
        candidate = ClosestPoint{q, face.normal, d - radius};
      }
    }
  }
  // Behind every plane, the face with the largest (least negative) distance is the nearest exit,
  // and the point is projected onto it.
  if (inside_count == faces.size()) {
    return ClosestPoint{sub(p, mul(deepest->normal, deepest_d)), deepest->normal, deepest_d - radius};
  }
  if (candidate) return candidate;
  // p is outside some plane but projects outside every such face, so the nearest point is on an
  // edge or corner.
  return closest_on_edges_or_points(p);
}

bool ConvexFeatures::contains(const Vec3& p) const {
  if (half_extents) {
    const Vec3& h = *half_extents;
    return std::fabs(p[0]) <= h[0] && std::fabs(p[1]) <= h[1] && std::fabs(p[2]) <= h[2];
  }
  if (!faces.empty()) {
    for (const Face& face : faces) {
      // Points on a plane count as inside; a NaN distance counts as outside.
      if (!(dot(face.normal, sub(p, points[face_vertices[face.first]])) <= 0.0)) return false;
    }
    return true;
  }
  const auto c = closest_to_point(p);
  return c && c->distance < 0.0;
}

// Largest projection of the rounded shape on e; for a box it is the closed form, e.g. h = (1, 2,
// 3) and e = (0, 0, -1) give 3 + radius.
double ConvexFeatures::support(const Vec3& e) const {
  if (half_extents) {
    const Vec3& h = *half_extents;
    return radius + std::fabs(e[0]) * h[0] + std::fabs(e[1]) * h[1] + std::fabs(e[2]) * h[2];
  }
  double best = -std::numeric_limits<double>::infinity();
  for (const Vec3& v : points) best = std::max(best, dot(v, e));
  return best + radius;
}

// kind and index tag the witness; closest_pair passes 0 for triangle corners, 1 for shape points
// and 2 for shape edges.
std::optional<Witness> ConvexFeatures::witness_pair(const Vec3& x, const std::optional<Vec3>& hint,
                                                    const std::array<double, 3>& weights, std::uint32_t kind,
                                                    std::uint32_t index, Vec3& normal_hint,
                                                    LazyPenetration& penetration) const {
  Witness w{kind, index, {}, {}, 0.0, weights};
  if (!faces.empty() && contains(x)) {
    if (const auto& pen = penetration.get()) {
      const Vec3& u = pen->direction;
      const double h = support(u);
      w.distance = dot(u, x) - h;
      // Since distance + radius = dot(u, x) minus the core's support, this puts the core point on
      // the core's supporting plane along u.
      w.core_point = sub(x, mul(u, w.distance + radius));
      w.normal = u;
      return w;
    }
  }
  if (hint) {
    const double d2 = norm2(sub(x, *hint));
    if (d2 > 0.0) {
      const double d = std::sqrt(d2);
      w.normal = div(sub(x, *hint), d);
      normal_hint = w.normal;
      w.distance = d - radius;
      w.core_point = *hint;
      return w;
    }
    // When x touches the feature exactly, a rounded shape reuses the last normal (initially the
    // triangle normal) at full depth; an unrounded one gives nothing.
    if (radius > 0.0 && finite(normal_hint)) {
      w.normal = normal_hint;
      w.distance = -radius;
      w.core_point = *hint;
      return w;
    }
    return std::nullopt;
  }
  const auto c = closest_to_point(x);
  if (!c) return std::nullopt;
  w.core_point = c->core_point;
  w.normal = c->normal;
  normal_hint = c->normal;
  w.distance = c->distance;
  return w;
}

std::optional<Witness> ConvexFeatures::closest_pair(const Vec3& a, const Vec3& b, const Vec3& c) const {
  const Vec3 n_hat = unit_or_zero(cross(sub(b, a), sub(c, a)));
  LazyPenetration lazy(*this, a, b, c);
  std::optional<Witness> best;
  const std::array<Vec3, 3> corners{a, b, c};
  for (int i = 0; i < 3; ++i) {
    std::array<double, 3> weights{};
    weights[static_cast<std::size_t>(i)] = 1.0;
    Vec3 hint = n_hat;
    const auto w = witness_pair(corners[static_cast<std::size_t>(i)], std::nullopt, weights, 0, 0, hint, lazy);
    if (!w || std::isnan(w->distance)) continue;
    if (!best || w->distance < best->distance) best = w;
  }
  // Negative corner distances are clamped to zero, so penetration never shrinks the cull box. With
  // no corner witness, the box is unbounded.
  const double bound = best ? std::max(best->distance, 0.0) : std::numeric_limits<double>::infinity();
  // The radius is added because a shape point's distance is reduced by it, so cores up to bound +
  // radius away can still qualify.
  const double widen = bound + radius;
  rigid::Aabb cull;
  for (int k = 0; k < 3; ++k) {
    cull.min[k] = std::min({a[k], b[k], c[k]}) - widen;
    cull.max[k] = std::max({a[k], b[k], c[k]}) + widen;
  }
  const auto accept = [&](const std::optional<Witness>& w) {
    if (w && w->distance <= bound && (!best || w->distance < best->distance)) best = w;
  };
  for (std::uint32_t k = 0; k < points.size(); ++k) {
    const Vec3& v = points[k];
    if (!rigid::Aabb{v, v}.intersects(cull)) continue;
    const auto q = geometry::closest_triangle(v, a, b, c);
    if (!q) continue;
    Vec3 hint = n_hat;
    accept(witness_pair(q->point, v, q->weights, 1, k, hint, lazy));
  }
  for (std::uint32_t e = 0; e < edges.size(); ++e) {
    const Vec3& p0 = points[edges[e][0]];
    const Vec3& p1 = points[edges[e][1]];
    rigid::Aabb box;
    for (int k = 0; k < 3; ++k) {
      box.min[k] = std::min(p0[k], p1[k]);
      box.max[k] = std::max(p0[k], p1[k]);
    }
    if (!box.intersects(cull)) continue;
    const std::array<std::pair<Vec3, Vec3>, 3> sides{{{a, b}, {b, c}, {c, a}}};
    for (int s = 0; s < 3; ++s) {
      const auto cs = geometry::closest_segments(sides[static_cast<std::size_t>(s)].first,
                                                 sides[static_cast<std::size_t>(s)].second, p0, p1);
      if (!cs) continue;
      const double t = cs->s;
      // cs->s runs along the triangle side. For example, t = 0.25 on side c→a gives weights (0.25,
      // 0, 0.75).
      const std::array<double, 3> weights = s == 0   ? std::array<double, 3>{1.0 - t, t, 0.0}
                                            : s == 1 ? std::array<double, 3>{0.0, 1.0 - t, t}
                                                     : std::array<double, 3>{t, 0.0, 1.0 - t};
      Vec3 hint = n_hat;
      accept(witness_pair(cs->first, cs->second, weights, 2, e, hint, lazy));
    }
    // An edge crossing the triangle's interior is taken only when the axis test finds overlap; its
    // witness then goes through the penetration path.
    if (const auto pc = pierce(a, b, c, p0, p1); pc && lazy.get()) {
      Vec3 hint = n_hat;
      accept(witness_pair(pc->point, std::nullopt, pc->weights, 2, e, hint, lazy));
    }
  }
  return best;
}

// Separating-axis test over face normals, the triangle normal and edge-by-side cross products,
// each axis checked against the core interval widened by the radius. Any separating axis ends the
// test with nothing; otherwise the shallowest push-out is returned.
std::optional<Penetration> ConvexFeatures::penetration(const Vec3& a, const Vec3& b, const Vec3& c) const {
  if (faces.empty()) return std::nullopt;
  std::optional<Penetration> best;
  bool separated = false;
  const auto test_axis = [&](const Vec3& raw) {
    if (separated) return;
    const Vec3 u = unit_or_zero(raw);
    // Parallel edges and a degenerate triangle give zero axes, which are skipped.
    if (!finite(u) || norm2(u) < 0.5) return;
    const double ta = dot(u, a);
    const double tb = dot(u, b);
    const double tc = dot(u, c);
    const double tmin = std::min({ta, tb, tc});
    const double tmax = std::max({ta, tb, tc});
    double cmin = std::numeric_limits<double>::infinity();
    double cmax = -std::numeric_limits<double>::infinity();
    if (half_extents) {
      // The corner whose signs follow u gives Σ |u_k| h_k, the same
      // products summed in the same order as its dot product; the
      // opposite corner gives its negation.
      const Vec3& h = *half_extents;
      cmax = std::fabs(u[0]) * h[0] + std::fabs(u[1]) * h[1] + std::fabs(u[2]) * h[2];
      cmin = -cmax;
    } else {
      for (const Vec3& v : points) {
        const double d = dot(u, v);
        cmin = std::min(cmin, d);
        cmax = std::max(cmax, d);
      }
    }
    if (tmin > cmax + radius || cmin - radius > tmax) {
      separated = true;
      return;
    }
    const double A = (cmax + radius) - tmin;
    const double B = tmax - (cmin - radius);
    // A pushes the triangle out along +u and B along -u. For example, core [-1, 1], radius 0 and
    // triangle [0.5, 3] give A = 0.5 and B = 4, so the result is {u, 0.5}.
    const Penetration p = A <= B ? Penetration{u, A} : Penetration{neg(u), B};
    if (!best || p.depth < best->depth) best = p;
  };
  const std::array<Vec3, 3> sides{sub(b, a), sub(c, b), sub(a, c)};
  if (half_extents) {
    // A box repeats its axes: each face normal's opposite follows it and
    // its twelve edges run along three directions. A repeated axis proposes
    // the same depth again, which never replaces the first, and separates
    // only where the first already did, so the first of each suffices.
    for (const std::size_t k : {0u, 2u, 4u}) test_axis(faces[k].normal);
    test_axis(cross(sides[0], sides[1]));
    for (const std::size_t e : {0u, 1u, 2u}) {
      const Vec3 dir = sub(points[edges[e][1]], points[edges[e][0]]);
      for (const Vec3& s : sides) test_axis(cross(dir, s));
    }
  } else {
    for (const Face& f : faces) test_axis(f.normal);
    test_axis(cross(sides[0], sides[1]));
    for (const auto& e : edges) {
      const Vec3 dir = sub(points[e[1]], points[e[0]]);
      for (const Vec3& s : sides) test_axis(cross(dir, s));
    }
  }
  if (separated) return std::nullopt;
  return best;
}

std::optional<Pierce> pierce(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& p, const Vec3& q) {
  const Vec3 n = cross(sub(b, a), sub(c, a));
  const double dp = dot(n, sub(p, a));
  const double dq = dot(n, sub(q, a));
  // A coplanar segment (dp == dq) or one wholly on one side is refused; a zero at one end still
  // counts as a crossing.
  if (!(dp != dq) || dp * dq > 0.0 || !std::isfinite(dp) || !std::isfinite(dq)) return std::nullopt;
  // The plane crossing interpolates by dp / (dp - dq); for example, dp = 2 and dq = -1 put x two
  // thirds of the way from p to q.
  const Vec3 x = add(p, mul(sub(q, p), dp / (dp - dq)));
  const auto y = geometry::closest_triangle(x, a, b, c);
  if (!y) return std::nullopt;
  // x counts as inside the triangle when its nearest triangle point is within a slack scaled by
  // |n|, twice the triangle's area.
  if (!(norm2(sub(y->point, x)) <= norm(n) * kPierceSlack)) return std::nullopt;
  return Pierce{y->point, y->weights};
}

}  // namespace convex
}  // namespace tarvex_cloth::tarvex_collision
