#include "zorvane_collide/shape.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btConvexInternalShape.h>
#include <BulletCollision/CollisionShapes/btCylinderShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btPointCollector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>


#include "zorvane_base/text.hpp"
#include "zorvane_collide/detail/hull.hpp"
#include "zorvane_collide/detail/shape_impl.hpp"

namespace zorvane_collide {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using Impl = Shape::Impl;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Shapes closer than this count as touching in the intersection test; GJK
// reports exact contact as a distance of this order.
constexpr double kTouch = 1e-10;

// A traversal stack that lives on the call's stack: tree walks in queries
// allocate nothing unless a walk goes deeper than any balanced tree of
// this library's meshes would (then it spills to the heap).
template <class T, std::size_t N = 128>
class SmallStack {
 public:
  void push(const T& v) {
    if (size_ < N) {
      fixed_[size_++] = v;
    } else {
      spill_.push_back(v);
    }
  }
  T pop() {
    if (!spill_.empty()) {
      T v = spill_.back();
      spill_.pop_back();
      return v;
    }
    return fixed_[--size_];
  }
  bool empty() const { return size_ == 0 && spill_.empty(); }

 private:
  std::array<T, N> fixed_{};
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

btVector3 bt(const Vector3d& v) { return btVector3(v.x(), v.y(), v.z()); }

// A hull as GJK/EPA sees it: the support point found by an edge walk over
// the hull (detail::HullSearch) rather than Bullet's scan of every vertex,
// with the very point the scan would return. Its shape type is none of
// Bullet's own, so Bullet reaches the support through the virtual call.
class HullCore final : public btConvexInternalShape {
 public:
  // Refers to the vertices and search of its shape, which owns it.
  explicit HullCore(const Impl& hull) : hull_(hull) {
    m_shapeType = CUSTOM_CONVEX_SHAPE_TYPE;
    setMargin(0);
  }
  HullCore(const HullCore&) = delete;
  HullCore& operator=(const HullCore&) = delete;

  btVector3 localGetSupportingVertexWithoutMargin(const btVector3& dir) const override {
    const Vector3d d(dir.x(), dir.y(), dir.z());
    return bt(hull_.points[detail::support_index(hull_.search, hull_.points, d)]);
  }
  void batchedUnitVectorGetSupportingVertexWithoutMargin(const btVector3* dirs, btVector3* out,
                                                         int n) const override {
    for (int i = 0; i < n; ++i) out[i] = localGetSupportingVertexWithoutMargin(dirs[i]);
  }
  void getAabb(const btTransform& t, btVector3& lo, btVector3& hi) const override { getAabbSlow(t, lo, hi); }
  void calculateLocalInertia(btScalar, btVector3& inertia) const override { inertia.setZero(); }
  const char* getName() const override { return "zorvane hull"; }

 private:
  const Impl& hull_;
};

btTransform bt(const Pose& X) {
  const auto& q = X.rotation;
  return btTransform(btQuaternion(q.x(), q.y(), q.z(), q.w()), bt(X.translation));
}

// ---- Triangle tree ---------------------------------------------------------

Aabb triangle_box(const std::vector<Vector3d>& v, const std::array<std::uint32_t, 3>& t) {
  const Vector3d& a = v[t[0]];
  const Vector3d& b = v[t[1]];
  const Vector3d& c = v[t[2]];
  return {a.cwiseMin(b).cwiseMin(c), a.cwiseMax(b).cwiseMax(c)};
}

TriangleTree build_tree(const std::vector<Vector3d>& verts, const std::vector<std::array<std::uint32_t, 3>>& tris) {
  TriangleTree tree;
  const auto n = static_cast<std::uint32_t>(tris.size());
  tree.order.resize(n);
  std::iota(tree.order.begin(), tree.order.end(), 0u);
  std::vector<Aabb> boxes(n);
  std::vector<Vector3d> centres(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    boxes[i] = triangle_box(verts, tris[i]);
    centres[i] = 0.5 * (boxes[i].min + boxes[i].max);
  }
  if (n == 0) {
    tree.nodes.push_back({});
    return tree;
  }
  struct Work {
    std::uint32_t node, first, count;
  };
  tree.nodes.push_back({});
  std::vector<Work> stack{{0, 0, n}};
  while (!stack.empty()) {
    const Work w = stack.back();
    stack.pop_back();
    Aabb box = boxes[tree.order[w.first]];
    Aabb cbox{centres[tree.order[w.first]], centres[tree.order[w.first]]};
    for (std::uint32_t k = w.first; k < w.first + w.count; ++k) {
      box = box.merged(boxes[tree.order[k]]);
      cbox = cbox.merged({centres[tree.order[k]], centres[tree.order[k]]});
    }
    tree.nodes[w.node].box = box;
    if (w.count <= 4) {
      tree.nodes[w.node].first = w.first;
      tree.nodes[w.node].count = w.count;
      continue;
    }
    int axis = 0;
    const Vector3d ext = cbox.max - cbox.min;
    if (ext.y() > ext[axis]) axis = 1;
    if (ext.z() > ext[axis]) axis = 2;
    const std::uint32_t half = w.count / 2;
    auto begin = tree.order.begin() + w.first;
    std::nth_element(begin, begin + half, begin + w.count, [&](std::uint32_t a, std::uint32_t b) {
      return centres[a][axis] < centres[b][axis] || (centres[a][axis] == centres[b][axis] && a < b);
    });
    const auto child = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back({});
    tree.nodes.push_back({});
    tree.nodes[w.node].first = child;
    tree.nodes[w.node].count = 0;
    stack.push_back({child, w.first, half});
    stack.push_back({child + 1, w.first + half, w.count - half});
  }
  return tree;
}

// ---- Boxes -----------------------------------------------------------------

Aabb posed_box(const Impl& s, const Pose& X);

Aabb points_box(const std::vector<Vector3d>& pts, const Pose& X) {
  Vector3d lo = Vector3d::Constant(kInf), hi = Vector3d::Constant(-kInf);
  const Matrix3d R = X.rotation.toRotationMatrix();
  for (const auto& p : pts) {
    const Vector3d w = R * p + X.translation;
    lo = lo.cwiseMin(w);
    hi = hi.cwiseMax(w);
  }
  return {lo, hi};
}

Aabb posed_box(const Impl& s, const Pose& X) {
  const Matrix3d R = X.rotation.toRotationMatrix();
  switch (s.kind) {
    case Shape::Kind::Cuboid: {
      const Vector3d h = R.cwiseAbs() * s.half_extents;
      return {X.translation - h, X.translation + h};
    }
    case Shape::Kind::Ball: {
      const Vector3d h = Vector3d::Constant(s.radius);
      return {X.translation - h, X.translation + h};
    }
    case Shape::Kind::Cylinder: {
      // Exact: the axis (column y) spans ±half height, the rim disc spans
      // r·sqrt(1 - a_i²) on each world axis i.
      Vector3d h;
      for (int i = 0; i < 3; ++i) {
        const double a = R(i, 1);
        h[i] = std::abs(a) * s.half_height + s.radius * std::sqrt(std::max(0.0, 1.0 - a * a));
      }
      return {X.translation - h, X.translation + h};
    }
    case Shape::Kind::ConvexPolyhedron:
      return points_box(s.points, X);
    case Shape::Kind::TriMesh:
      return s.local_box.transformed(X);
    case Shape::Kind::Compound: {
      std::optional<Aabb> box;
      for (const auto& c : s.children) box = merge(box, posed_box(c.shape->impl(), X * c.pose));
      return box.value_or(Aabb{X.translation, X.translation});
    }
  }
  return {};
}

// ---- Mass properties ---------------------------------------------------------

// The moments of the solid bounded by outward triangles are a sum of
// signed tetrahedra from the reference point.
using Moments = SolidMoments;

void add_tetra(Moments& m, const Vector3d& ref, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  const Vector3d p1 = a - ref, p2 = b - ref, p3 = c - ref;
  const double det = p1.dot(p2.cross(p3));  // 6 × signed volume
  const double vol = det / 6.0;
  m.volume += vol;
  m.first += vol * (p1 + p2 + p3) / 4.0;
  // ∫ x xᵀ over the tetrahedron (ref, a, b, c) with ref at the origin:
  // det/120 · (S Sᵀ + Σ p pᵀ), S = p1 + p2 + p3.
  const Vector3d S = p1 + p2 + p3;
  m.second += det / 120.0 * (S * S.transpose() + p1 * p1.transpose() + p2 * p2.transpose() + p3 * p3.transpose());
}

MassProperties from_moments(const Moments& m, const Vector3d& ref, double density) {
  if (m.volume == 0) return MassProperties::zero();
  const double mass = density * m.volume;
  const Vector3d d = m.first / m.volume;  // centre relative to ref
  // Second moment about the centre, then the inertia tensor tr(C)·1 − C.
  const Matrix3d C = density * (m.second - m.volume * d * d.transpose());
  const Matrix3d I = C.trace() * Matrix3d::Identity() - C;
  return MassProperties::from_inertia(mass, ref + d, I);
}

MassProperties mass_of(const Impl& s, double density) {
  switch (s.kind) {
    case Shape::Kind::Cuboid: {
      const Vector3d h = s.half_extents;
      const double m = density * 8.0 * h.x() * h.y() * h.z();
      MassProperties p;
      p.mass = m;
      p.principal_inertia = Vector3d(h.y() * h.y() + h.z() * h.z(), h.x() * h.x() + h.z() * h.z(),
                                     h.x() * h.x() + h.y() * h.y()) *
                            (m / 3.0);
      return p;
    }
    case Shape::Kind::Ball: {
      const double r = s.radius;
      const double m = density * 4.0 / 3.0 * M_PI * r * r * r;
      MassProperties p;
      p.mass = m;
      p.principal_inertia = Vector3d::Constant(0.4 * m * r * r);
      return p;
    }
    case Shape::Kind::Cylinder: {
      const double r = s.radius, h = s.half_height;
      const double m = density * M_PI * r * r * 2.0 * h;
      const double side = m * (3.0 * r * r + 4.0 * h * h) / 12.0;
      MassProperties p;
      p.mass = m;
      p.principal_inertia = Vector3d(side, 0.5 * m * r * r, side);
      return p;
    }
    case Shape::Kind::ConvexPolyhedron:
      return from_moments(s.moments, s.moments_ref, density);
    case Shape::Kind::TriMesh: {
      if (s.points.empty()) return MassProperties::zero();
      Vector3d ref = Vector3d::Zero();
      for (const auto& v : s.points) ref += v;
      ref /= static_cast<double>(s.points.size());
      Moments m;
      for (const auto& t : s.triangles) add_tetra(m, ref, s.points[t[0]], s.points[t[1]], s.points[t[2]]);
      return from_moments(m, ref, density);
    }
    case Shape::Kind::Compound: {
      MassProperties sum = MassProperties::zero();
      for (const auto& c : s.children) sum = sum + c.shape->mass_properties(density).transformed(c.pose);
      return sum;
    }
  }
  return MassProperties::zero();
}

// ---- Rays (solid), in the shape's frame ------------------------------------

// Slab test against a box; the entering axis gives the normal, and for a
// ray leaving from inside the leaving axis does.
std::optional<RayHit> ray_box(const Vector3d& lo, const Vector3d& hi, const Vector3d& o, const Vector3d& d,
                              double max_toi, RayStart start) {
  double t_in = -kInf, t_out = kInf;
  int axis = -1, leave = -1;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0) {
      if (o[i] < lo[i] || o[i] > hi[i]) return std::nullopt;
      continue;
    }
    double t1 = (lo[i] - o[i]) / d[i], t2 = (hi[i] - o[i]) / d[i];
    if (t1 > t2) std::swap(t1, t2);
    if (t1 > t_in) {
      t_in = t1;
      axis = i;
    }
    if (t2 < t_out) {
      t_out = t2;
      leave = i;
    }
  }
  if (!(t_in <= t_out) || t_out < 0) return std::nullopt;
  if (t_in <= 0 || axis < 0) {  // starts inside
    if (start == RayStart::Solid) return RayHit{0.0, Vector3d::Zero()};
    if (!(t_out > 0) || t_out > max_toi || leave < 0) return std::nullopt;
    RayHit hit{t_out, Vector3d::Zero()};
    hit.normal[leave] = d[leave] > 0 ? -1.0 : 1.0;
    return hit;
  }
  if (t_in > max_toi) return std::nullopt;
  RayHit hit{t_in, Vector3d::Zero()};
  hit.normal[axis] = d[axis] > 0 ? -1.0 : 1.0;
  return hit;
}

std::optional<RayHit> ray_ball(double r, const Vector3d& o, const Vector3d& d, double max_toi, RayStart start) {
  const double c = o.squaredNorm() - r * r;
  const double a = d.squaredNorm();
  const double b = o.dot(d);
  if (c <= 0) {
    if (start == RayStart::Solid) return RayHit{0.0, Vector3d::Zero()};
    if (a == 0) return std::nullopt;
    // Inside, the far root: b² − a·c ≥ 0 since c ≤ 0.
    const double t = (-b + std::sqrt(b * b - a * c)) / a;
    if (!(t > 0) || t > max_toi) return std::nullopt;
    const Vector3d p = o + t * d;
    return RayHit{t, -p / p.norm()};
  }
  if (a == 0 || b >= 0) return std::nullopt;
  const double disc = b * b - a * c;
  if (disc < 0) return std::nullopt;
  const double t = (-b - std::sqrt(disc)) / a;
  if (t > max_toi) return std::nullopt;
  const Vector3d p = o + t * d;
  return RayHit{t, p / p.norm()};
}

std::optional<RayHit> ray_cylinder(double h, double r, const Vector3d& o, const Vector3d& d, double max_toi,
                                   RayStart start) {
  const double rr = o.x() * o.x() + o.z() * o.z();
  const bool inside = rr <= r * r && std::abs(o.y()) <= h;
  if (inside && start == RayStart::Solid) return RayHit{0.0, Vector3d::Zero()};
  // Interval of the slab |y| <= h.
  double t_in = -kInf, t_out = kInf;
  bool cap = false, cap_out = false;
  if (d.y() == 0) {
    if (std::abs(o.y()) > h) return std::nullopt;
  } else {
    double t1 = (-h - o.y()) / d.y(), t2 = (h - o.y()) / d.y();
    if (t1 > t2) std::swap(t1, t2);
    t_in = t1;
    t_out = t2;
    cap = cap_out = true;
  }
  // Interval of the infinite cylinder x² + z² <= r².
  const double a = d.x() * d.x() + d.z() * d.z();
  const double b = o.x() * d.x() + o.z() * d.z();
  const double c = rr - r * r;
  if (a == 0) {
    if (c > 0) return std::nullopt;
  } else {
    const double disc = b * b - a * c;
    if (disc < 0) return std::nullopt;
    const double s = std::sqrt(disc);
    const double t1 = (-b - s) / a, t2 = (-b + s) / a;
    if (t1 > t_in) {
      t_in = t1;
      cap = false;
    }
    if (t2 < t_out) {
      t_out = t2;
      cap_out = false;
    }
  }
  if (inside) {  // leaving from inside
    if (!(t_out > 0) || t_out > max_toi) return std::nullopt;
    const Vector3d p = o + t_out * d;
    Vector3d n = cap_out ? Vector3d(0, d.y() > 0 ? -1.0 : 1.0, 0) : Vector3d(-p.x(), 0, -p.z()) / r;
    return RayHit{t_out, n};
  }
  if (!(t_in <= t_out) || t_out < 0 || t_in < 0 || t_in > max_toi) return std::nullopt;
  const Vector3d p = o + t_in * d;
  Vector3d n = cap ? Vector3d(0, d.y() > 0 ? -1.0 : 1.0, 0) : Vector3d(p.x(), 0, p.z()) / r;
  return RayHit{t_in, n};
}

std::optional<RayHit> ray_polyhedron(const Impl& s, const Vector3d& o, const Vector3d& d, double max_toi,
                                     RayStart start) {
  double t_in = -kInf, t_out = kInf;
  int enter = -1, leave = -1;
  for (std::size_t i = 0; i < s.planes.size(); ++i) {
    const Vector3d n = s.planes[i].head<3>();
    const double dist = n.dot(o) - s.planes[i][3];  // > 0 outside this face
    const double den = n.dot(d);
    if (den == 0) {
      if (dist > 0) return std::nullopt;
      continue;
    }
    const double t = -dist / den;
    if (den < 0) {
      if (t > t_in) {
        t_in = t;
        enter = static_cast<int>(i);
      }
    } else if (t < t_out) {
      t_out = t;
      leave = static_cast<int>(i);
    }
    if (t_in > t_out) return std::nullopt;
  }
  if (t_out < 0) return std::nullopt;
  if (t_in <= 0 || enter < 0) {  // starts inside
    if (start == RayStart::Solid) return RayHit{0.0, Vector3d::Zero()};
    if (!(t_out > 0) || t_out > max_toi || leave < 0) return std::nullopt;
    return RayHit{t_out, -s.planes[static_cast<std::size_t>(leave)].head<3>()};
  }
  if (t_in > max_toi) return std::nullopt;
  return RayHit{t_in, s.planes[static_cast<std::size_t>(enter)].head<3>()};
}

// Möller–Trumbore; the normal faces the incoming ray.
std::optional<RayHit> ray_triangle(const Vector3d& a, const Vector3d& b, const Vector3d& c, const Vector3d& o,
                                   const Vector3d& d, double max_toi) {
  const Vector3d e1 = b - a, e2 = c - a;
  const Vector3d p = d.cross(e2);
  const double det = e1.dot(p);
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double inv = 1.0 / det;
  const Vector3d s = o - a;
  const double u = s.dot(p) * inv;
  if (u < 0 || u > 1) return std::nullopt;
  const Vector3d q = s.cross(e1);
  const double v = d.dot(q) * inv;
  if (v < 0 || u + v > 1) return std::nullopt;
  const double t = e2.dot(q) * inv;
  if (t < 0 || t > max_toi) return std::nullopt;
  Vector3d n = e1.cross(e2).normalized();
  if (n.dot(d) > 0) n = -n;
  return RayHit{t, n};
}

bool ray_hits_box(const Aabb& box, const Vector3d& o, const Vector3d& inv_d, double max_t) {
  double t0 = 0, t1 = max_t;
  for (int i = 0; i < 3; ++i) {
    double ta = (box.min[i] - o[i]) * inv_d[i], tb = (box.max[i] - o[i]) * inv_d[i];
    if (std::isnan(ta) || std::isnan(tb)) {  // zero direction on this axis
      if (o[i] < box.min[i] || o[i] > box.max[i]) return false;
      continue;
    }
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  return true;
}

std::optional<RayHit> ray_mesh(const Impl& s, const Vector3d& o, const Vector3d& d, double max_toi) {
  if (s.triangles.empty()) return std::nullopt;
  const Vector3d inv(1.0 / d.x(), 1.0 / d.y(), 1.0 / d.z());
  std::optional<RayHit> best;
  double limit = max_toi;
  SmallStack<std::uint32_t> stack;
  stack.push(0);
  while (!stack.empty()) {
    const auto& node = s.tree.nodes[stack.pop()];
    if (!ray_hits_box(node.box, o, inv, limit)) continue;
    if (node.count == 0) {
      stack.push(node.first + 1);
      stack.push(node.first);
      continue;
    }
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
      const std::uint32_t ti = s.tree.order[k];
      const auto& t = s.triangles[ti];
      auto hit = ray_triangle(s.points[t[0]], s.points[t[1]], s.points[t[2]], o, d, limit);
      if (hit && (!best || hit->toi < best->toi)) {
        best = hit;
        limit = hit->toi;
      }
    }
  }
  return best;
}

std::optional<RayHit> ray_local(const Impl& s, const Vector3d& o, const Vector3d& d, double max_toi,
                                RayStart start) {
  switch (s.kind) {
    case Shape::Kind::Cuboid:
      return ray_box(-s.half_extents, s.half_extents, o, d, max_toi, start);
    case Shape::Kind::Ball:
      return ray_ball(s.radius, o, d, max_toi, start);
    case Shape::Kind::Cylinder:
      return ray_cylinder(s.half_height, s.radius, o, d, max_toi, start);
    case Shape::Kind::ConvexPolyhedron:
      return ray_polyhedron(s, o, d, max_toi, start);
    case Shape::Kind::TriMesh:
      return ray_mesh(s, o, d, max_toi);
    case Shape::Kind::Compound: {
      std::optional<RayHit> best;
      for (const auto& c : s.children) {
        const Pose inv = c.pose.inverse();
        auto hit = ray_local(c.shape->impl(), inv * o, inv.rotation * d, max_toi, start);
        if (hit && (!best || hit->toi < best->toi)) {
          hit->normal = c.pose.rotation * hit->normal;
          best = hit;
        }
      }
      return best;
    }
  }
  return std::nullopt;
}

// ---- Pair queries ----------------------------------------------------------

struct Convex {
  const btConvexShape* core;
  double margin;
  btTransform tr;
  const Impl* shape = nullptr;  // for candidate separating axes; none for a mesh triangle
};

Convex convex_of(const Impl& s, const Pose& X) { return {s.core.get(), s.margin, bt(X), &s}; }

btVector3 guess_of(const Convex& a, const Convex& b) {
  btVector3 g = b.tr.getOrigin() - a.tr.getOrigin();
  if (g.length2() < 1e-24) g = btVector3(1, 0, 0);
  return g;
}

btVector3 support_world(const Convex& c, const btVector3& dir_W) {
  const btVector3 dir_S = c.tr.getBasis().transpose() * dir_W;
  // A hull's support straight from its search: the point its core gives
  // Bullet, without Bullet's dispatch on the shape type and the virtual
  // call behind it.
  if (c.shape && c.shape->kind == Shape::Kind::ConvexPolyhedron)
    return c.tr * bt(c.shape->points[detail::support_index(c.shape->search, c.shape->points,
                                                           Vector3d(dir_S.x(), dir_S.y(), dir_S.z()))]);
  return c.tr * c.core->localGetSupportVertexWithoutMarginNonVirtual(dir_S);
}

// A certified lower bound of the core distance along the unit axis n
// (pointing from b to a): the gap between the two supports on that axis.
double axis_gap(const Convex& a, const Convex& b, const btVector3& n) {
  return n.dot(support_world(a, -n)) - n.dot(support_world(b, n));
}

// A lower bound of axis_gap(a, b, n) from the boxes the two shapes hold
// themselves in (their local boxes): along any axis a box reaches at least
// as far as its shape. Only for shapes whose core is the whole shape (no
// margin). `scale` receives a bound of the magnitudes the two computations
// round, for the allowance between them.
double boxes_gap(const Convex& a, const Convex& b, const btVector3& n, double& scale) {
  const auto reach = [&](const Convex& c, double side) {
    const CentredBox& box = c.shape->local_centred;
    const btVector3 n_S = c.tr.getBasis().transpose() * n;
    const btVector3& o = c.tr.getOrigin();
    scale += std::max({std::abs(o.x()), std::abs(o.y()), std::abs(o.z())}) + box.centre.cwiseAbs().maxCoeff() +
             box.half.cwiseAbs().maxCoeff();
    return n.dot(c.tr * bt(box.centre)) +
           side * (std::abs(n_S.x()) * box.half.x() + std::abs(n_S.y()) * box.half.y() +
                   std::abs(n_S.z()) * box.half.z());
  };
  return reach(a, -1) - reach(b, 1);
}

// Core distance by GJK, checked. Bullet's GJK stops when a support point
// repeats within 1e-6, and near exact contact (a vertex of one core on the
// other's surface) it can then report a separation of millimetres. Every
// separated answer is therefore checked against the support gap along its
// own axis; when the two disagree GJK is rerun from other directions, and
// failing that the certified lower bound is returned, so a query never
// reports shapes farther apart than they are.
struct CoreDistance {
  bool separated = false;  // false: the cores touch or overlap
  double distance = 0;     // core distance when separated
};

// `axis`, when given, receives the unit axis of the best lower bound of a
// separated answer.
CoreDistance core_distance(const Convex& a, const Convex& b, btVector3* axis = nullptr) {
  const btVector3 guesses[] = {guess_of(a, b), btVector3(1, 0, 0), btVector3(0, 1, 0), btVector3(0, 0, 1)};
  double best_upper = kInf, best_lower = -kInf;
  btVector3 lower_axis(0, 0, 0);
  const auto certified = [&] { return best_lower >= best_upper * (1 - 1e-9) - 1e-12; };
  // Witness points w_a, w_b give an upper bound |w_a - w_b| and, through
  // their axis, a lower bound.
  const auto take = [&](const btVector3& w_a, const btVector3& w_b) {
    btVector3 n = w_a - w_b;
    const double len = n.length();
    if (!(len > 0)) return;
    best_upper = std::min(best_upper, len);
    n /= len;
    const double gap = axis_gap(a, b, n);
    if (gap > best_lower) {
      best_lower = gap;
      lower_axis = n;
    }
  };
  const auto separated = [&](double distance) {
    if (axis) *axis = lower_axis;
    return CoreDistance{true, distance};
  };
  for (const btVector3& guess : guesses) {
    btGjkEpaSolver2::sResults r;
    if (!btGjkEpaSolver2::Distance(a.core, a.tr, b.core, b.tr, guess, r)) return {};
    take(r.witnesses[0], r.witnesses[1]);
    if (certified()) return separated(best_upper);
  }
  // Bullet's other GJK (the one its pipeline uses) terminates differently
  // and often settles what the first could not.
  {
    btVoronoiSimplexSolver simplex;
    btGjkPairDetector gjk(a.core, b.core, &simplex, nullptr);
    btGjkPairDetector::ClosestPointInput input;
    input.m_transformA = a.tr;
    input.m_transformB = b.tr;
    btPointCollector out;
    gjk.getClosestPoints(input, out, nullptr);
    if (out.m_hasResult && out.m_distance > 0) {
      // m_pointInWorld lies on b; the point on a is along the normal.
      take(out.m_pointInWorld + out.m_normalOnBInWorld * out.m_distance, out.m_pointInWorld);
      if (certified()) return separated(best_upper);
    }
  }
  if (best_lower > 0) return separated(best_lower);
  return {};
}

// Overlap of the cores along the unit axis n: how far a must move along
// −n to clear b. The penetration depth is the smallest overlap over all
// axes, so every axis gives an upper bound.
double axis_overlap(const Convex& a, const Convex& b, const btVector3& n) {
  return n.dot(support_world(a, n)) - n.dot(support_world(b, -n));
}

// Face normals of hulls with more faces than this are not tried.
constexpr std::size_t kAxesPerHull = 64;

// The axes one depth query tries, on the stack: EPA's two, the line
// between the centres and at most kAxesPerHull per shape.
struct AxisList {
  std::array<btVector3, 3 + 2 * kAxesPerHull> axes;
  std::size_t size = 0;
  void push_back(const btVector3& n) { axes[size++] = n; }
  const btVector3* begin() const { return axes.data(); }
  const btVector3* end() const { return axes.data() + size; }
};

// Axes worth trying for the smallest overlap: the face normals of boxes
// and of small hulls, cylinder axes, and the line between the centres.
void candidate_axes(const Convex& c, AxisList& out) {
  if (c.shape == nullptr) return;
  const btMatrix3x3& R = c.tr.getBasis();
  switch (c.shape->kind) {
    case Shape::Kind::Cuboid:
      for (int k = 0; k < 3; ++k) out.push_back(R.getColumn(k));
      break;
    case Shape::Kind::Cylinder:
      out.push_back(R.getColumn(1));
      break;
    case Shape::Kind::ConvexPolyhedron:
      if (c.shape->planes.size() <= kAxesPerHull)
        for (const auto& pl : c.shape->planes) out.push_back(R * btVector3(pl.x(), pl.y(), pl.z()));
      break;
    default:
      break;
  }
}

// Penetration depth of overlapping cores. EPA gives a lower bound that is
// exact when it converges, but on exactly aligned faces (two boxes offset
// along one axis) it can stop early; the smallest overlap over EPA's own
// axis and the candidate axes is an upper bound that repairs those cases.
double core_depth(const Convex& a, const Convex& b) {
  AxisList axes;
  double lower = 0;
  btGjkEpaSolver2::sResults r;
  if (btGjkEpaSolver2::Penetration(a.core, a.tr, b.core, b.tr, guess_of(a, b), r, false) &&
      r.status == btGjkEpaSolver2::sResults::Penetrating) {
    lower = std::max(0.0, -static_cast<double>(r.distance));
    axes.push_back(r.witnesses[0] - r.witnesses[1]);
    axes.push_back(a.tr.getBasis() * r.normal);
  }
  axes.push_back(b.tr.getOrigin() - a.tr.getOrigin());
  candidate_axes(a, axes);
  candidate_axes(b, axes);
  double upper = kInf;
  for (btVector3 n : axes) {
    const double len = n.length();
    if (!(len > 1e-300)) continue;
    n /= len;
    upper = std::min({upper, axis_overlap(a, b, n), axis_overlap(a, b, -n)});
  }
  if (!std::isfinite(upper)) return lower;
  return std::max(lower, upper);
}

// Signed distance of two convex shapes: GJK on the cores when apart, the
// penetration depth when they overlap, then the margins (a ball's radius)
// subtracted.
double gjk_signed_distance(const Convex& a, const Convex& b, btVector3* axis = nullptr) {
  const double margins = a.margin + b.margin;
  const CoreDistance cd = core_distance(a, b, axis);
  if (cd.separated) return cd.distance - margins;
  return -core_depth(a, b) - margins;
}

bool gjk_intersect(const Convex& a, const Convex& b) {
  const CoreDistance cd = core_distance(a, b);
  return !cd.separated || cd.distance - a.margin - b.margin <= kTouch;
}

// Closed forms where they are exact and cheap: ball–ball and ball–box.
// Whether analytic_distance answers for this pair of kinds.
bool has_analytic_distance(const Impl& a, const Impl& b) {
  const auto ball = Shape::Kind::Ball, cuboid = Shape::Kind::Cuboid;
  return (a.kind == ball && (b.kind == ball || b.kind == cuboid)) || (a.kind == cuboid && b.kind == ball);
}

std::optional<double> analytic_distance(const Impl& a, const Pose& Xa, const Impl& b, const Pose& Xb) {
  if (a.kind == Shape::Kind::Ball && b.kind == Shape::Kind::Ball)
    return (Xa.translation - Xb.translation).norm() - a.radius - b.radius;
  if (a.kind == Shape::Kind::Cuboid && b.kind == Shape::Kind::Ball) return analytic_distance(b, Xb, a, Xa);
  if (a.kind == Shape::Kind::Ball && b.kind == Shape::Kind::Cuboid) {
    const Vector3d q = Xb.rotation.conjugate() * (Xa.translation - Xb.translation);
    const Vector3d h = b.half_extents;
    const Vector3d clamped = q.cwiseMax(-h).cwiseMin(h);
    if (clamped != q) return (q - clamped).norm() - a.radius;
    const Vector3d inside = h - q.cwiseAbs();
    return -inside.minCoeff() - a.radius;
  }
  return std::nullopt;
}

struct Posed {
  const Impl* s;
  Pose X;  // X_WS
};

// A box in its own orientation: centre and axes (the columns of R) in the
// world, half extents along those axes. The axes are those of the frame
// the box was placed in, shared by every box placed there.
struct Obb {
  Vector3d c;
  const Matrix3d* R;
  Vector3d h;
};

// A pose with its rotation as a matrix, computed once for every box placed
// at it. A box's centre is placed once and serves both its world-aligned
// box and its oriented box.
struct Frame {
  Matrix3d R;
  Matrix3d R_abs;
  Vector3d p;
  explicit Frame(const Pose& X) : R(X.rotation.toRotationMatrix()), R_abs(R.cwiseAbs()), p(X.translation) {}

  // The centre of `box_S`, given in this frame, in the world.
  Vector3d centre(const CentredBox& box_S) const { return p + R * box_S.centre; }
  // The box in its own orientation, its centre in the world being c_W.
  Obb obb(const Vector3d& c_W, const CentredBox& box_S) const { return {c_W, &R, box_S.half}; }
  // The world-aligned box enclosing it.
  Aabb aabb(const Vector3d& c_W, const CentredBox& box_S) const {
    const Vector3d h = R_abs * box_S.half;
    return {c_W - h, c_W + h};
  }
};

// What the separating-axis test of two oriented boxes takes from their
// frames alone: the axes of the second box's frame in the first's, and
// their magnitudes padded. Every pair of boxes placed in the same two
// frames (a compound's children against one box) shares them.
struct AxesBetween {
  const Matrix3d* R_a;  // the first frame's axes in the world
  Matrix3d R;           // the second frame's axes in the first's
  Matrix3d A;           // |R| padded
  AxesBetween(const Matrix3d& R_a_W, const Matrix3d& R_b_W)
      : R_a(&R_a_W), R(R_a_W.transpose() * R_b_W), A(R.cwiseAbs().array() + 1e-12) {}
};

// Whether some axis of the separating-axis test (three face normals of
// each box, nine edge cross products) shows a gap wider than `gap` between
// box a (centre c_a, half extents h_a along the first frame's axes) and
// box b (along the second's). Every gap found is a lower bound of the
// distance between the boxes, so of any shapes inside them: the
// cross-product axes are left unnormalised, which only shrinks their gap,
// and the entries of |R| are padded, which only widens the boxes'
// projections. Used to skip exact tests that cannot succeed; the answer
// never depends on it.
bool obbs_apart(const AxesBetween& axes, const Vector3d& c_a, const Vector3d& h_a, const Vector3d& c_b,
                const Vector3d& h_b, double gap) {
  const Matrix3d& R = axes.R;
  const Matrix3d& A = axes.A;
  const Vector3d t = axes.R_a->transpose() * (c_b - c_a);
  for (int i = 0; i < 3; ++i)
    if (std::abs(t[i]) - (h_a[i] + A.row(i).dot(h_b)) > gap) return true;
  for (int j = 0; j < 3; ++j)
    if (std::abs(t.dot(R.col(j))) - (A.col(j).dot(h_a) + h_b[j]) > gap) return true;
  // The two other axes after each axis, in cyclic order.
  constexpr int kNext[3] = {1, 2, 0}, kAfter[3] = {2, 0, 1};
  for (int i = 0; i < 3; ++i) {
    const int i1 = kNext[i], i2 = kAfter[i];
    for (int j = 0; j < 3; ++j) {
      const int j1 = kNext[j], j2 = kAfter[j];
      const double ra = h_a[i1] * A(i2, j) + h_a[i2] * A(i1, j);
      const double rb = h_b[j1] * A(i, j2) + h_b[j2] * A(i, j1);
      if (std::abs(t[i2] * R(i1, j) - t[i1] * R(i2, j)) - (ra + rb) > gap) return true;
    }
  }
  return false;
}

bool obbs_apart(const Obb& a, const Obb& b, double gap) {
  return obbs_apart(AxesBetween(*a.R, *b.R), a.c, a.h, b.c, b.h, gap);
}

std::array<Vector3d, 3> triangle_points(const Impl& m, std::uint32_t ti) {
  const auto& t = m.triangles[ti];
  return {m.points[t[0]], m.points[t[1]], m.points[t[2]]};
}

// Triangle mesh (its frame M) against a convex shape at X_MS.
bool mesh_convex_intersect(const Impl& mesh, const Impl& convex, const Pose& X_MS) {
  if (mesh.triangles.empty()) return false;
  const Aabb box = convex.local_box.transformed(X_MS);
  const Convex c = convex_of(convex, X_MS);
  const btTransform identity = btTransform::getIdentity();
  SmallStack<std::uint32_t> stack;
  stack.push(0);
  while (!stack.empty()) {
    const auto& node = mesh.tree.nodes[stack.pop()];
    if (!node.box.overlaps(box)) continue;
    if (node.count == 0) {
      stack.push(node.first + 1);
      stack.push(node.first);
      continue;
    }
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
      if (!triangle_box(mesh.points, mesh.triangles[mesh.tree.order[k]]).overlaps(box)) continue;
      const auto pts = triangle_points(mesh, mesh.tree.order[k]);
      btTriangleShape tri(bt(pts[0]), bt(pts[1]), bt(pts[2]));
      tri.setMargin(0);
      if (gjk_intersect(Convex{&tri, 0.0, identity, nullptr}, c)) return true;
    }
  }
  return false;
}

void mesh_convex_contact(const Impl& mesh, const Impl& convex, const Pose& X_MS, double prediction,
                         std::optional<double>& best) {
  if (mesh.triangles.empty()) return;
  const Aabb box = convex.local_box.transformed(X_MS);
  const Convex c = convex_of(convex, X_MS);
  const btTransform identity = btTransform::getIdentity();
  // Nearest nodes first, so the bound prunes early.
  struct Item {
    double bound;
    std::uint32_t node;
  };
  SmallStack<Item> stack;
  stack.push({mesh.tree.nodes[0].box.distance(box), 0});
  while (!stack.empty()) {
    const Item it = stack.pop();
    const double limit = best ? std::min(prediction, *best) : prediction;
    if (it.bound > limit) continue;
    const auto& node = mesh.tree.nodes[it.node];
    if (node.count == 0) {
      const double d0 = mesh.tree.nodes[node.first].box.distance(box);
      const double d1 = mesh.tree.nodes[node.first + 1].box.distance(box);
      // Push the farther first so the nearer is visited first.
      if (d0 <= d1) {
        stack.push({d1, node.first + 1});
        stack.push({d0, node.first});
      } else {
        stack.push({d0, node.first});
        stack.push({d1, node.first + 1});
      }
      continue;
    }
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
      const std::uint32_t ti = mesh.tree.order[k];
      const double bound = triangle_box(mesh.points, mesh.triangles[ti]).distance(box);
      if (bound > (best ? std::min(prediction, *best) : prediction)) continue;
      const auto pts = triangle_points(mesh, ti);
      btTriangleShape tri(bt(pts[0]), bt(pts[1]), bt(pts[2]));
      tri.setMargin(0);
      const double d = gjk_signed_distance(Convex{&tri, 0.0, identity, nullptr}, c);
      if (!std::isnan(d) && d <= prediction && (!best || d < *best)) best = d;
    }
  }
}

// Two triangle meshes: triangle pairs under overlapping tree nodes.
bool mesh_mesh_intersect(const Impl& a, const Impl& b, const Pose& X_AB) {
  if (a.triangles.empty() || b.triangles.empty()) return false;
  const btTransform identity = btTransform::getIdentity();
  const btTransform tr_ab = bt(X_AB);
  SmallStack<std::pair<std::uint32_t, std::uint32_t>, 256> stack;
  stack.push({0, 0});
  while (!stack.empty()) {
    const auto [ia, ib] = stack.pop();
    const auto& na = a.tree.nodes[ia];
    const auto& nb = b.tree.nodes[ib];
    if (!na.box.overlaps(nb.box.transformed(X_AB))) continue;
    const bool leaf_a = na.count > 0, leaf_b = nb.count > 0;
    if (!leaf_a && (leaf_b || (na.box.max - na.box.min).norm() >= (nb.box.max - nb.box.min).norm())) {
      stack.push({na.first + 1, ib});
      stack.push({na.first, ib});
      continue;
    }
    if (!leaf_b) {
      stack.push({ia, nb.first + 1});
      stack.push({ia, nb.first});
      continue;
    }
    for (std::uint32_t ka = na.first; ka < na.first + na.count; ++ka) {
      const auto pa = triangle_points(a, a.tree.order[ka]);
      btTriangleShape ta(bt(pa[0]), bt(pa[1]), bt(pa[2]));
      ta.setMargin(0);
      for (std::uint32_t kb = nb.first; kb < nb.first + nb.count; ++kb) {
        const auto pb = triangle_points(b, b.tree.order[kb]);
        btTriangleShape tb(bt(pb[0]), bt(pb[1]), bt(pb[2]));
        tb.setMargin(0);
        if (gjk_intersect(Convex{&ta, 0.0, identity, nullptr}, Convex{&tb, 0.0, tr_ab, nullptr})) return true;
      }
    }
  }
  return false;
}

// Boxes this far apart hold shapes that GJK would not call touching.
constexpr double kApart = 2 * kTouch;

// A compound's children placed at one pose: their world boxes and the
// centres of their oriented boxes (whose axes are the pose's). One check
// meets each link in several pairs, and a pair of compounds meets every
// child of one against every child of the other, so the placements are
// kept per thread and each compound is placed once per pose rather than
// once per test. A placement is a function of the shape and the pose's
// bits alone, so a kept one is exactly what placing again would give.
struct PlacedChildren {
  std::uint64_t shape = 0;  // the shape's id: an address may be reused by a new shape
  std::array<double, 7> key{};  // the pose's bits: translation, then rotation coefficients
  std::vector<Aabb> boxes;      // (children) world boxes
  std::vector<Vector3d> centres;  // (children) box centres in the world
  std::uint64_t used = 0;       // when last asked for
  int pins = 0;                 // users still reading it
};

std::array<double, 7> pose_key(const Pose& X) {
  std::array<double, 7> key;
  std::memcpy(key.data(), X.translation.data(), 3 * sizeof(double));
  std::memcpy(key.data() + 3, X.rotation.coeffs().data(), 4 * sizeof(double));
  return key;
}

class ChildPlacements {
 public:
  ChildPlacements() : m_entries(kSets * kWays) {}

  // The placement of `s` at X (`frame` is X's), kept or made. A shape and
  // pose may only sit in one set of kWays slots, picked by their bits, so a
  // lookup reads two slots rather than every one; a placement made while
  // every slot of its set is being read (nested compounds) goes to an
  // overflow slot past the sets.
  PlacedChildren& at(const Impl& s, const Pose& X, const Frame& frame) {
    const std::array<double, 7> key = pose_key(X);
    const auto holds = [&](const PlacedChildren& e) {
      return e.shape == s.id && std::memcmp(e.key.data(), key.data(), sizeof key) == 0;
    };
    PlacedChildren* const set = &m_entries[set_of(s.id, key) * kWays];
    PlacedChildren* free = nullptr;
    for (std::size_t k = 0; k < kWays; ++k) {
      if (holds(set[k])) {
        set[k].used = ++m_clock;
        return set[k];
      }
      if (set[k].pins == 0 && (!free || set[k].used < free->used)) free = &set[k];
    }
    PlacedChildren* overflow_free = nullptr;
    for (std::size_t k = kSets * kWays; k < m_entries.size(); ++k) {
      PlacedChildren& e = m_entries[k];
      if (holds(e)) {
        e.used = ++m_clock;
        return e;
      }
      if (e.pins == 0 && (!overflow_free || e.used < overflow_free->used)) overflow_free = &e;
    }
    if (!free) free = overflow_free;
    const std::size_t n = s.child_boxes.size();
    fit(n);
    if (!free) {
      free = &m_entries.emplace_back();
      free->boxes.reserve(m_capacity);
      free->centres.reserve(m_capacity);
    }
    free->shape = s.id;
    free->key = key;
    free->used = ++m_clock;
    free->boxes.resize(n);
    free->centres.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      free->centres[i] = frame.centre(s.child_centred[i]);
      free->boxes[i] = frame.aabb(free->centres[i], s.child_centred[i]);
    }
    return *free;
  }

  // Gives every slot room for n children. Asked for every compound tested,
  // placed or not, so that the first placement of the largest compound is
  // not left to some later, warm query.
  void fit(std::size_t n) {
    if (n <= m_capacity) return;
    // Every slot gets room for the largest compound met so far, so that a
    // slot taken over by another compound never grows once warm.
    m_capacity = n;
    for (PlacedChildren& e : m_entries) {
      e.boxes.reserve(n);
      e.centres.reserve(n);
    }
  }

 private:
  static constexpr std::size_t kSets = 8;
  static constexpr std::size_t kWays = 2;

  // The set of a shape and pose: their bits mixed (FNV-1a over words).
  static std::size_t set_of(std::uint64_t shape, const std::array<double, 7>& key) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ shape;
    for (const double v : key) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      h = (h ^ bits) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>(h >> 40) % kSets;
  }

  std::deque<PlacedChildren> m_entries;  // kSets × kWays, then overflow; stable addresses while it grows
  std::uint64_t m_clock = 0;
  std::size_t m_capacity = 0;  // children of the largest compound placed so far
};

// A placement held for reading: no other lookup takes its slot meanwhile.
class PinnedPlacement {
 public:
  explicit PinnedPlacement(PlacedChildren& e) : m_e(e) { ++m_e.pins; }
  ~PinnedPlacement() { --m_e.pins; }
  PinnedPlacement(const PinnedPlacement&) = delete;
  PinnedPlacement& operator=(const PinnedPlacement&) = delete;
  const PlacedChildren* operator->() const { return &m_e; }

 private:
  PlacedChildren& m_e;
};

ChildPlacements& child_placements() {
  thread_local ChildPlacements placements;
  return placements;
}

// What a gap between a compound's whole oriented box and another box must
// exceed, beyond kApart, for the test of every child's box against that
// box to find a gap wider than kApart too. The children's boxes lie inside
// the whole box and share its axes, so along the axis that shows the whole
// box apart every child is at least as far in exact arithmetic; this covers
// the rounding of the two computations, which stays below one part in 10⁹
// of the coordinates and extents involved (a NaN or infinite scale makes
// the whole-box test find nothing, leaving every child to its own test).
double whole_box_allowance(const Obb& whole, const Obb& other) {
  const double scale = std::max({whole.c.cwiseAbs().maxCoeff(), other.c.cwiseAbs().maxCoeff(),
                                 whole.h.cwiseAbs().maxCoeff(), other.h.cwiseAbs().maxCoeff()});
  return 1e-9 * (1 + scale);
}

// What a kept axis's support gap must exceed, beyond kTouch, for the
// intersection test to take the pair as apart without running GJK. The
// gap is a certified lower bound of the distance, and GJK measures a pair
// that far apart as apart: its witness distance is never below the true
// distance, and its answers err by far less than this (a support point
// repeating within 1e-6 is where it stops). Pairs closer than this go to
// GJK as before, so the verdict is GJK's in every case it could decide.
constexpr double kKeptAxisSlack = 1e-4;

// `kept_axes` and `pieces` as contact's `axes` and `pieces`: with kept
// axes, a convex pair whose kept axis shows it apart is not run through
// GJK, and a pair GJK finds apart keeps the axis that showed it.
bool intersect(const Posed& a, const Posed& b, SeparatingAxes* kept_axes = nullptr, std::uint64_t pieces = 0) {
  if (a.s->kind == Shape::Kind::Compound) {
    ChildPlacements& placements = child_placements();
    placements.fit(a.s->children.size());
    const Frame frame_a(a.X), frame_b(b.X);
    const Vector3d c_b = frame_b.centre(b.s->local_centred);
    const Obb other_obb = frame_b.obb(c_b, b.s->local_centred);
    // A whole compound clear of the other box has every child clear of it:
    // the children are then neither placed nor tested one by one.
    const Obb whole = frame_a.obb(frame_a.centre(a.s->local_centred), a.s->local_centred);
    const AxesBetween axes(frame_a.R, frame_b.R);
    if (obbs_apart(axes, whole.c, whole.h, c_b, other_obb.h, kApart + whole_box_allowance(whole, other_obb)))
      return false;
    const PinnedPlacement placed(placements.at(*a.s, a.X, frame_a));
    const Aabb other = frame_b.aabb(c_b, b.s->local_centred);
    for (std::size_t i = 0; i < a.s->children.size(); ++i) {
      if (!placed->boxes[i].overlaps(other)) continue;
      if (obbs_apart(axes, placed->centres[i], a.s->child_centred[i].half, c_b, other_obb.h, kApart)) continue;
      const auto& c = a.s->children[i];
      if (intersect(Posed{&c.shape->impl(), a.X * c.pose}, b, kept_axes, pieces * 0x100000001B3ull + 2 * i + 2))
        return true;
    }
    return false;
  }
  if (b.s->kind == Shape::Kind::Compound) return intersect(b, a, kept_axes, pieces * 0x100000001B3ull + 1);
  {
    const Frame frame_a(a.X), frame_b(b.X);
    if (obbs_apart(frame_a.obb(frame_a.centre(a.s->local_centred), a.s->local_centred),
                   frame_b.obb(frame_b.centre(b.s->local_centred), b.s->local_centred), kApart))
      return false;
  }
  const bool mesh_a = a.s->kind == Shape::Kind::TriMesh, mesh_b = b.s->kind == Shape::Kind::TriMesh;
  if (mesh_a && mesh_b) return mesh_mesh_intersect(*a.s, *b.s, a.X.inverse() * b.X);
  if (mesh_a) return mesh_convex_intersect(*a.s, *b.s, a.X.inverse() * b.X);
  if (mesh_b) return mesh_convex_intersect(*b.s, *a.s, b.X.inverse() * a.X);
  if (auto d = analytic_distance(*a.s, a.X, *b.s, b.X)) return *d <= kTouch;
  const Convex ca = convex_of(*a.s, a.X), cb = convex_of(*b.s, b.X);
  Vector3d* const kept = kept_axes ? kept_axes->slot(pieces) : nullptr;
  if (!kept) return gjk_intersect(ca, cb);
  const double margins = ca.margin + cb.margin;
  if (*kept != Vector3d::Zero() && axis_gap(ca, cb, bt(*kept)) - margins > kTouch + kKeptAxisSlack) return false;
  btVector3 n(0, 0, 0);
  const CoreDistance cd = core_distance(ca, cb, &n);
  const bool touching = !cd.separated || cd.distance - margins <= kTouch;
  if (!touching && n.length2() > 0) *kept = Vector3d(n.x(), n.y(), n.z());
  return touching;
}

// Smallest signed distance at most `prediction` into `best`; false when
// the pair cannot be measured.
// A support gap that exceeds a pair's limit by more than this shows the
// pair farther apart than the limit: it covers the rounding of the gap and
// of the distance GJK measures (both far below it).
constexpr double kGapSlack = 1e-9;

// `axes` as contact_distance's; `pieces` numbers the pair of convex pieces
// reached, from the compound children chosen on the way down.
bool contact(const Posed& a, const Posed& b, double prediction, std::optional<double>& best,
             SeparatingAxes* axes = nullptr, std::uint64_t pieces = 0) {
  const auto limit = [&] { return best ? std::min(prediction, *best) : prediction; };
  if (a.s->kind == Shape::Kind::Compound || b.s->kind == Shape::Kind::Compound) {
    const bool split_a = a.s->kind == Shape::Kind::Compound;
    const Posed& comp = split_a ? a : b;
    const Posed& other = split_a ? b : a;
    const Frame frame_comp(comp.X), frame_other(other.X);
    const Vector3d c_other = frame_other.centre(other.s->local_centred);
    const Aabb other_box = frame_other.aabb(c_other, other.s->local_centred);
    const Vector3d& h_other = other.s->local_centred.half;
    // Every child's box lies in the compound's frame: one set of axes
    // between the two frames serves them all.
    const AxesBetween axes_between(frame_comp.R, frame_other.R);
    bool measurable = true;
    for (std::size_t i = 0; i < comp.s->children.size(); ++i) {
      const CentredBox& box = comp.s->child_centred[i];
      const Vector3d c_box = frame_comp.centre(box);
      if (frame_comp.aabb(c_box, box).distance(other_box) > limit()) continue;
      if (obbs_apart(axes_between, c_box, box.half, c_other, h_other, limit() + kApart)) continue;
      const auto& c = comp.s->children[i];
      const Posed child{&c.shape->impl(), comp.X * c.pose};
      const std::uint64_t below = pieces * 0x100000001B3ull + 2 * i + (split_a ? 0 : 1) + 1;
      measurable &= split_a ? contact(child, other, prediction, best, axes, below)
                            : contact(other, child, prediction, best, axes, below);
    }
    return measurable;
  }
  const bool mesh_a = a.s->kind == Shape::Kind::TriMesh, mesh_b = b.s->kind == Shape::Kind::TriMesh;
  if (mesh_a && mesh_b) return false;
  if (mesh_a) {
    mesh_convex_contact(*a.s, *b.s, a.X.inverse() * b.X, prediction, best);
    return true;
  }
  if (mesh_b) {
    mesh_convex_contact(*b.s, *a.s, b.X.inverse() * a.X, prediction, best);
    return true;
  }
  // The tests below that leave the pair unmeasured are each enough on
  // their own and change nothing else, so the order among them is free:
  // the kept axis, which settles most pairs met again after a small move,
  // goes first, and the boxes are placed only for the pairs it leaves.
  const bool analytic = has_analytic_distance(*a.s, *b.s);
  std::optional<Convex> ca, cb;
  Vector3d* kept = nullptr;
  if (!analytic) {
    ca = convex_of(*a.s, a.X);
    cb = convex_of(*b.s, b.X);
    kept = axes ? axes->slot(pieces) : nullptr;
    // The kept axis shows the pair farther apart than the limit: measured,
    // it would come out above it and leave `best` as it is.
    if (kept && *kept != Vector3d::Zero()) {
      const btVector3 n = bt(*kept);
      // A hull's support walk costs far more than a box's: when the
      // shapes' boxes alone show the gap along the axis wide enough, with
      // room for the rounding of both computations, the supports would too.
      const bool hull = a.s->kind == Shape::Kind::ConvexPolyhedron || b.s->kind == Shape::Kind::ConvexPolyhedron;
      if (hull && ca->margin == 0 && cb->margin == 0) {
        double scale = 0;
        const double gap = boxes_gap(*ca, *cb, n, scale);
        if (gap > limit() + kGapSlack + 1e-9 * (1 + scale)) return true;
      }
      if (axis_gap(*ca, *cb, n) - ca->margin - cb->margin > limit() + kGapSlack) return true;
    }
  }
  const Frame frame_a(a.X), frame_b(b.X);
  const Vector3d c_a = frame_a.centre(a.s->local_centred), c_b = frame_b.centre(b.s->local_centred);
  if (frame_a.aabb(c_a, a.s->local_centred).distance(frame_b.aabb(c_b, b.s->local_centred)) > limit()) return true;
  if (obbs_apart(frame_a.obb(c_a, a.s->local_centred), frame_b.obb(c_b, b.s->local_centred), limit() + kApart))
    return true;
  double d;
  if (analytic) {
    d = *analytic_distance(*a.s, a.X, *b.s, b.X);
  } else {
    btVector3 n(0, 0, 0);
    d = gjk_signed_distance(*ca, *cb, kept ? &n : nullptr);
    if (kept && n.length2() > 0) *kept = Vector3d(n.x(), n.y(), n.z());
  }
  if (!std::isnan(d) && d <= prediction && (!best || d < *best)) best = d;
  return true;
}

std::unique_ptr<Impl> new_impl(Shape::Kind kind) {
  auto impl = std::make_unique<Impl>();
  impl->kind = kind;
  return impl;
}

}  // namespace

// ---- Shape -----------------------------------------------------------------

Shape::Shape(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->local_centred = CentredBox::of(impl_->local_box);
  impl_->child_centred.reserve(impl_->child_boxes.size());
  for (const Aabb& box : impl_->child_boxes) impl_->child_centred.push_back(CentredBox::of(box));
}
Shape::~Shape() = default;

ShapeHandle Shape::cuboid(const Eigen::Vector3d& half_extents) {
  auto impl = new_impl(Kind::Cuboid);
  impl->half_extents = half_extents;
  auto core = std::make_unique<btBoxShape>(bt(half_extents));
  core->setMargin(0);  // keeps the outer size: the implicit half extents grow by the old margin
  impl->core = std::move(core);
  impl->local_box = {-half_extents, half_extents};
  return ShapeHandle(new Shape(std::move(impl)));
}

ShapeHandle Shape::ball(double radius) {
  auto impl = new_impl(Kind::Ball);
  impl->radius = radius;
  // Bullet's sphere is a point core whose margin is the radius; GJK runs on
  // the core and we subtract the radius ourselves.
  impl->core = std::make_unique<btSphereShape>(radius);
  impl->margin = radius;
  impl->local_box = {Vector3d::Constant(-radius), Vector3d::Constant(radius)};
  return ShapeHandle(new Shape(std::move(impl)));
}

ShapeHandle Shape::cylinder(double half_height, double radius) {
  auto impl = new_impl(Kind::Cylinder);
  impl->half_height = half_height;
  impl->radius = radius;
  auto core = std::make_unique<btCylinderShape>(btVector3(radius, half_height, radius));
  core->setMargin(0);
  impl->core = std::move(core);
  impl->local_box = {Vector3d(-radius, -half_height, -radius), Vector3d(radius, half_height, radius)};
  return ShapeHandle(new Shape(std::move(impl)));
}

std::optional<ShapeHandle> Shape::convex_hull(std::span<const Eigen::Vector3d> points) {
  if (points.size() < 4) return std::nullopt;
  auto hull = detail::compute_hull(points);
  if (!hull) return std::nullopt;
  return Impl::from_hull(std::move(*hull));
}

std::optional<ShapeHandle> Shape::Impl::from_hull(detail::Hull hull_in, const detail::KeptHull* kept) {
  // The hull may come from a file: everything the shape's queries index
  // or divide by is checked here, so a damaged one is refused rather than
  // read out of bounds.
  auto* hull = &hull_in;
  const std::size_t nv = hull->vertices.size();
  if (nv < 4 || hull->grid_vertices.size() != nv) return std::nullopt;
  for (std::size_t i = 0; i < nv; ++i)
    if (!hull->vertices[i].allFinite() || !hull->grid_vertices[i].allFinite()) return std::nullopt;
  for (const auto& loop : hull->faces) {
    if (loop.size() < 3) return std::nullopt;
    for (const std::uint32_t v : loop)
      if (v >= nv) return std::nullopt;
  }
  hull->volume = detail::enclosed_volume(hull->vertices, hull->faces);
  if (!detail::is_solid(*hull)) return std::nullopt;
  auto impl = new_impl(Kind::ConvexPolyhedron);
  impl->points = std::move(hull->vertices);
  impl->faces = std::move(hull->faces);
  // Face planes for ray casts. Normals come from the hull on the
  // computer's grid, which is exactly convex, so every face has a sound
  // normal; the offset is the largest of the exact corners, within a grid
  // step of the support value.
  for (const auto& loop : impl->faces) {
    Vector3d n = Vector3d::Zero();
    for (std::size_t k = 0; k < loop.size(); ++k)
      n += hull->grid_vertices[loop[k]].cross(hull->grid_vertices[loop[(k + 1) % loop.size()]]);
    const double len = n.norm();
    if (!(len > 0)) continue;
    n /= len;
    double d = -kInf;
    for (auto v : loop) d = std::max(d, n.dot(impl->points[v]));
    impl->planes.emplace_back(n.x(), n.y(), n.z(), d);
  }
  // The solid's moments, found once: every world that weighs a link asks
  // for the mass properties of its hulls.
  for (const auto& v : impl->points) impl->moments_ref += v;
  impl->moments_ref /= static_cast<double>(impl->points.size());
  for (const auto& loop : impl->faces)
    for (std::size_t k = 1; k + 1 < loop.size(); ++k)
      add_tetra(impl->moments, impl->moments_ref, impl->points[loop[0]], impl->points[loop[k]],
                impl->points[loop[k + 1]]);
  impl->search = detail::build_hull_search(impl->points, hull->grid_vertices, impl->faces, kept ? &kept->search : nullptr);
  impl->core = std::make_unique<HullCore>(*impl);
  impl->local_box = points_box(impl->points, Pose::identity());
  return ShapeHandle(new Shape(std::move(impl)));
}

ShapeHandle Shape::compound(std::vector<CompoundChild> children) {
  auto impl = new_impl(Kind::Compound);
  std::optional<Aabb> box;
  for (const auto& c : children) {
    impl->child_boxes.push_back(posed_box(c.shape->impl(), c.pose));
    box = merge(box, impl->child_boxes.back());
  }
  impl->children = std::move(children);
  impl->local_box = box.value_or(Aabb{});
  return ShapeHandle(new Shape(std::move(impl)));
}

namespace {

CollideError trimesh_error(std::string description) {
  return collide_error::Mesh{zorvane_base::cat("triangle mesh: ", description)};
}

}  // namespace

zorvane_base::Result<ShapeHandle, CollideError> Shape::trimesh(std::vector<Eigen::Vector3d> vertices,
                                                              std::vector<std::array<std::uint32_t, 3>> triangles) {
  for (std::size_t i = 0; i < vertices.size(); ++i)
    if (!vertices[i].allFinite()) return std::unexpected(trimesh_error(zorvane_base::cat("vertex ", i, " is not finite")));
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (auto i : triangles[t])
      if (i >= vertices.size())
        return std::unexpected(trimesh_error(zorvane_base::cat("triangle ", t, " refers to vertex ",
                                                               static_cast<unsigned long long>(i), " of ", vertices.size())));
  if (triangles.empty()) return std::unexpected(trimesh_error("the mesh has no triangles"));
  auto impl = new_impl(Kind::TriMesh);
  impl->points = std::move(vertices);
  impl->triangles = std::move(triangles);
  impl->tree = build_tree(impl->points, impl->triangles);
  impl->local_box = impl->tree.nodes[0].box;
  return ShapeHandle(new Shape(std::move(impl)));
}

Shape::Kind Shape::kind() const { return impl_->kind; }
Eigen::Vector3d Shape::half_extents() const { return impl_->half_extents; }
double Shape::radius() const { return impl_->radius; }
double Shape::half_height() const { return impl_->half_height; }
std::span<const Eigen::Vector3d> Shape::points() const { return impl_->points; }
std::span<const std::vector<std::uint32_t>> Shape::faces() const { return impl_->faces; }
std::span<const std::array<std::uint32_t, 3>> Shape::triangles() const { return impl_->triangles; }
std::span<const CompoundChild> Shape::children() const { return impl_->children; }

Aabb Shape::aabb(const Pose& X_WS) const { return posed_box(*impl_, X_WS); }

MassProperties Shape::mass_properties(double density) const { return mass_of(*impl_, density); }

std::optional<RayHit> Shape::cast_local_ray(const Eigen::Vector3d& origin_S, const Eigen::Vector3d& dir_S,
                                            double max_toi, RayStart start) const {
  return ray_local(*impl_, origin_S, dir_S, max_toi, start);
}

std::optional<RayHit> cast_ray(const Pose& X_WS, const Shape& shape, const Eigen::Vector3d& origin_W,
                               const Eigen::Vector3d& dir_W, double max_toi, RayStart start) {
  const Pose X_SW = X_WS.inverse();
  auto hit = shape.cast_local_ray(X_SW * origin_W, X_SW.rotation * dir_W, max_toi, start);
  if (hit) hit->normal = X_WS.rotation * hit->normal;
  return hit;
}

std::optional<bool> intersection_test(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                      SeparatingAxes* axes) {
  return intersect(Posed{&s1.impl(), X_W1}, Posed{&s2.impl(), X_W2}, axes);
}

std::optional<double> contact_distance(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                       double prediction, SeparatingAxes* axes) {
  std::optional<double> best;
  if (!contact(Posed{&s1.impl(), X_W1}, Posed{&s2.impl(), X_W2}, prediction, best, axes) && !best)
    return std::nullopt;
  return best;
}

std::optional<double> separation_along(const Pose& X_W1, const Shape& s1, const Pose& X_W2, const Shape& s2,
                                       const Eigen::Vector3d& n_W) {
  const Impl& a = s1.impl();
  const Impl& b = s2.impl();
  if (!a.core || !b.core) return std::nullopt;
  return axis_gap(convex_of(a, X_W1), convex_of(b, X_W2), bt(n_W)) - a.margin - b.margin;
}

}  // namespace zorvane_collide
