/*
 * Implements the rigid world declared in rigid.hpp: quaternion and pose algebra, shape bounds and
 * construction (convex hulls through qhull), the generational arena's insert and remove, query
 * filtering, and a first-order integrator for bodies. A collider's world pose is derived as its
 * live parent's pose composed with its relative pose. place_colliders redoes that derivation at
 * the end of each set_body_pose and step, so direct edits to a body's pose leave its colliders
 * behind until one of those runs. Shapes are immutable and shared, and compound bounds recurse
 * through each part's bounds_at. The arena members are instantiated here for bodies and colliders.
 */
#include "tarvex_cloth/rigid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include "tarvex_cloth_core/detail/vec.hpp"
#include "zorvane_base/text.hpp"

namespace tarvex_cloth::rigid {

using namespace tarvex_cloth_core::detail;

namespace {
// Produces e.g. "ColliderHandle { index: 3, generation: 1 }" for kind "ColliderHandle", index 3,
// generation 1.
std::string handle_debug(std::string_view kind, std::uint32_t index, std::uint32_t generation) {
  return zorvane_base::cat(kind, " { index: ", static_cast<unsigned long long>(index),
                           ", generation: ", static_cast<unsigned long long>(generation), " }");
}

// The rotation vector of a·b⁻¹ on the shortest arc; zero below 1e-8 of
// vector part (the same rule the continuous motion model checks with).
Vec3 relative_rotation(const Quat& a, const Quat& b) {
  Quat q = quat_mul(a, conj(b));
  // q and −q are the same rotation; forcing w ≥ 0 keeps the angle in [0, π].
  if (q[3] < 0.0) q = {-q[0], -q[1], -q[2], -q[3]};
  const Vec3 v{q[0], q[1], q[2]};
  const double n = norm(v);
  if (n < 1e-8) return {0.0, 0.0, 0.0};
  // The angle is 2·atan2(|v|, w), and dividing v by |v| gives the unit axis. Example: 90° about z,
  // q = (0, 0, 0.707, 0.707), gives atan2 = π/4 and result (0, 0, π/2).
  return mul(v, 2.0 * std::atan2(n, q[3]) / n);
}

// There is no zero-norm guard, so the step only ever passes it nonzero products.
Quat normalized(const Quat& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}
}  // namespace

std::string debug(const BodyHandle& h) { return handle_debug("BodyHandle", h.index, h.generation); }
std::string debug(const ColliderHandle& h) { return handle_debug("ColliderHandle", h.index, h.generation); }

// Hamilton product in (x, y, z, w) layout; rotating by quat_mul(a, b) rotates by b first, then a.
Quat quat_mul(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// This is the inverse rotation only for unit quaternions.
Quat conj(const Quat& q) { return {-q[0], -q[1], -q[2], q[3]}; }

Vec3 rotate(const Quat& q, const Vec3& v) {
  // v + 2w (u × v) + 2 u × (u × v), u the vector part.
  const Vec3 u{q[0], q[1], q[2]};
  // t = 2(u × v), so v + w·t + u × t expands to the formula above.
  const Vec3 t = mul(cross(u, v), 2.0);
  return add(add(v, mul(t, q[3])), cross(u, t));
}

Quat from_rotation_vector(const Vec3& r) {
  const double angle = norm(r);
  // The negated test also sends a NaN length to the identity.
  if (!(angle > 0.0)) return {0.0, 0.0, 0.0, 1.0};
  // Example: r = (0, 0, π) gives s = 1/π and q = (0, 0, 1, 0), a half turn about z.
  const double s = std::sin(0.5 * angle) / angle;
  return {r[0] * s, r[1] * s, r[2] * s, std::cos(0.5 * angle)};
}

Pose compose(const Pose& a, const Pose& b) {
  // apply(compose(a, b), x) equals apply(a, apply(b, x)).
  return {quat_mul(a.rotation, b.rotation), add(a.translation, rotate(a.rotation, b.translation))};
}

Pose inverse(const Pose& p) {
  const Quat r = conj(p.rotation);
  // The translation is −R⁻¹t, so compose(inverse(p), p) is the identity pose.
  return {r, neg(rotate(r, p.translation))};
}

Vec3 apply(const Pose& p, const Vec3& x) { return add(p.translation, rotate(p.rotation, x)); }
Vec3 apply_inverse(const Pose& p, const Vec3& x) { return rotate(conj(p.rotation), sub(x, p.translation)); }

// ---------------------------------------------------------------- shapes

Aabb Shape::local_bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct V {
    Aabb operator()(const shape::Ball& b) const { return {{-b.radius, -b.radius, -b.radius}, {b.radius, b.radius, b.radius}}; }
    Aabb operator()(const shape::Capsule& c) const {
      Aabb out;
      for (int k = 0; k < 3; ++k) {
        out.min[k] = std::min(c.a[k], c.b[k]) - c.radius;
        out.max[k] = std::max(c.a[k], c.b[k]) + c.radius;
      }
      return out;
    }
    Aabb operator()(const shape::Cuboid& c) const { return {neg(c.half_extents), c.half_extents}; }
    Aabb operator()(const shape::ConvexPolyhedron& h) const {
      // The box starts inverted, so the first point sets both ends. With no points it stays
      // infinite, and bounds_at then returns the all-space box.
      Aabb out{{inf, inf, inf}, {-inf, -inf, -inf}};
      for (const Vec3& p : h.points) {
        for (int k = 0; k < 3; ++k) {
          out.min[k] = std::min(out.min[k], p[k]);
          out.max[k] = std::max(out.max[k], p[k]);
        }
      }
      return out;
    }
    Aabb operator()(const shape::HalfSpace&) const { return {{-inf, -inf, -inf}, {inf, inf, inf}}; }
    Aabb operator()(const shape::Cylinder& c) const {
      return {{-c.radius, -c.half_height, -c.radius}, {c.radius, c.half_height, c.radius}};
    }
    Aabb operator()(const shape::Compound& c) const {
      // This is the union of each part's world box at its pose, so a half-space part makes the
      // whole compound unbounded.
      Aabb out{{inf, inf, inf}, {-inf, -inf, -inf}};
      for (const auto& [pose, part] : c.parts) {
        const Aabb b = part->bounds_at(pose);
        for (int k = 0; k < 3; ++k) {
          out.min[k] = std::min(out.min[k], b.min[k]);
          out.max[k] = std::max(out.max[k], b.max[k]);
        }
      }
      return out;
    }
  };
  return std::visit(V{}, kind);
}

Aabb Shape::bounds_at(const Pose& pose) const {
  const Aabb local = local_bounds();
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 3; ++k) {
    // An infinite side would make the centre inf − inf = NaN, so any non-finite bound yields the
    // all-space box.
    if (!std::isfinite(local.min[k]) || !std::isfinite(local.max[k])) return {{-inf, -inf, -inf}, {inf, inf, inf}};
  }
  // Centre moved by the pose, half extents through |R|.
  const Vec3 c = mul(add(local.min, local.max), 0.5);
  const Vec3 h = mul(sub(local.max, local.min), 0.5);
  const Vec3 wc = rigid::apply(pose, c);
  const Vec3 ex = rotate(pose.rotation, {1.0, 0.0, 0.0});
  const Vec3 ey = rotate(pose.rotation, {0.0, 1.0, 0.0});
  const Vec3 ez = rotate(pose.rotation, {0.0, 0.0, 1.0});
  Aabb out;
  for (int k = 0; k < 3; ++k) {
    // ex, ey and ez are the columns of R, and each world extent is Σ|R_kj|·h_j. Example: a unit
    // cube turned 45° about z gets r_x = 0.707 + 0.707 ≈ 1.414.
    const double r = std::fabs(ex[k]) * h[0] + std::fabs(ey[k]) * h[1] + std::fabs(ez[k]) * h[2];
    out.min[k] = wc[k] - r;
    out.max[k] = wc[k] + r;
  }
  return out;
}

SharedShape Shape::ball(double radius) { return std::make_shared<const Shape>(Shape{shape::Ball{radius}}); }
SharedShape Shape::capsule(const Vec3& a, const Vec3& b, double radius) {
  return std::make_shared<const Shape>(Shape{shape::Capsule{a, b, radius}});
}
SharedShape Shape::cuboid(const Vec3& half_extents) {
  return std::make_shared<const Shape>(Shape{shape::Cuboid{half_extents}});
}
SharedShape Shape::half_space(const Vec3& normal) {
  return std::make_shared<const Shape>(Shape{shape::HalfSpace{normal}});
}
SharedShape Shape::cylinder(double half_height, double radius) {
  return std::make_shared<const Shape>(Shape{shape::Cylinder{half_height, radius}});
}
SharedShape Shape::compound(std::vector<std::pair<Pose, SharedShape>> parts) {
  return std::make_shared<const Shape>(Shape{shape::Compound{std::move(parts)}});
}

std::optional<SharedShape> Shape::convex_hull(std::span<const Vec3> points) {
  // Fewer than four points cannot span a volume.
  if (points.size() < 4) return std::nullopt;
  std::vector<coordT> coords;
  coords.reserve(points.size() * 3);
  for (const Vec3& p : points) {
    if (!finite(p)) return std::nullopt;
    coords.insert(coords.end(), p.begin(), p.end());
  }
  // qhull reports precision trouble on its error stream; it goes nowhere,
  // the exit code says enough.
  std::FILE* sink = std::fopen("/dev/null", "w");
  qhT qh_storage;
  qhT* qh = &qh_storage;
  qh_zero(qh, sink);
  char options[] = "qhull";
  // Dimension 3, with coords still owned by the vector (ismalloc False); no options beyond the
  // command name.
  const int code = qh_new_qhull(qh, 3, static_cast<int>(points.size()), coords.data(), False, options, nullptr, sink);
  shape::ConvexPolyhedron hull;
  bool ok = code == 0;
  if (ok) {
    // Maps input indices to dense hull indices, so interior points are dropped and each hull
    // vertex is stored once.
    std::map<int, std::uint32_t> compact;  // qhull point id → hull point
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> edge_of;
    facetT* facet;
    FORALLfacets {
      setT* cycle = qh_facet3vertex(qh, facet);
      shape::ConvexPolyhedron::Face face;
      face.normal = {facet->normal[0], facet->normal[1], facet->normal[2]};
      vertexT *vertex, **vertexp;
      FOREACHvertex_(cycle) {
        const int id = qh_pointid(qh, vertex->point);
        auto [it, fresh] = compact.emplace(id, static_cast<std::uint32_t>(hull.points.size()));
        // The point id indexes the input array because coords were copied in the same order.
        if (fresh) hull.points.push_back(points[static_cast<std::size_t>(id)]);
        face.vertices.push_back(it->second);
      }
      qh_settempfree(qh, &cycle);
      // Wind the cycle counter-clockwise about the outward normal (Newell).
      Vec3 newell{};
      for (std::size_t i = 0; i < face.vertices.size(); ++i) {
        const Vec3& a = hull.points[face.vertices[i]];
        const Vec3& b = hull.points[face.vertices[(i + 1) % face.vertices.size()]];
        // The Newell sum of a × b around the cycle is twice the face's area vector, and its sign
        // against the facet normal reveals the winding.
        newell = add(newell, cross(a, b));
      }
      if (dot(newell, face.normal) < 0.0) std::reverse(face.vertices.begin(), face.vertices.end());
      hull.faces.push_back(std::move(face));
    }
    for (std::uint32_t f = 0; f < hull.faces.size(); ++f) {
      const auto& vs = hull.faces[f].vertices;
      for (std::size_t i = 0; i < vs.size(); ++i) {
        const std::uint32_t u = vs[i];
        const std::uint32_t v = vs[(i + 1) % vs.size()];
        // Undirected key (min, max). The first face to see it fills both slots, and the second
        // overwrites faces[1].
        const auto key = std::minmax(u, v);
        auto [it, fresh] = edge_of.emplace(key, hull.edges.size());
        if (fresh) {
          hull.edges.push_back({{key.first, key.second}, {f, f}});
        } else {
          hull.edges[it->second].faces[1] = f;
        }
      }
    }
    // Only edges between two different faces are the hull's edges.
    std::erase_if(hull.edges, [](const shape::ConvexPolyhedron::Edge& e) { return e.faces[0] == e.faces[1]; });
    // Fewer than four faces means the hull has no volume.
    ok = hull.faces.size() >= 4;
  }
  // qhull's long and short memory is freed on both the success and failure paths.
  qh_freeqhull(qh, !qh_ALL);
  int curlong = 0;
  int totlong = 0;
  qh_memfreeshort(qh, &curlong, &totlong);
  if (sink) std::fclose(sink);
  if (!ok) return std::nullopt;
  return std::make_shared<const Shape>(Shape{std::move(hull)});
}

// ---------------------------------------------------------------- arena

template <class T, class H>
H Arena<T, H>::insert(T value) {
  // This is a linear scan for the lowest vacant slot.
  for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
    Slot& s = m_slots[i];
    // A slot at the maximum generation is retired for good.
    if (!s.value && s.generation != std::numeric_limits<std::uint32_t>::max()) {
      s.value = std::move(value);
      return H{i, s.generation};
    }
  }
  m_slots.push_back(Slot{std::move(value), 0});
  return H{static_cast<std::uint32_t>(m_slots.size() - 1), 0};
}

template <class T, class H>
std::optional<T> Arena<T, H>::remove(const H& h) {
  // get rejects an out-of-range index, a vacant slot or a generation mismatch, so stale handles
  // return nullopt.
  if (!get(h)) return std::nullopt;
  Slot& s = m_slots[h.index];
  std::optional<T> out = std::move(s.value);
  s.value.reset();
  // Example: removing {2, 0} leaves slot 2 at generation 1, and the next insert returns {2, 1};
  // the old handle then fails get.
  if (s.generation != std::numeric_limits<std::uint32_t>::max()) ++s.generation;
  return out;
}

// The member definitions live in this file, so these are the only arena types usable elsewhere.
template class Arena<Body, BodyHandle>;
template class Arena<Collider, ColliderHandle>;

// ---------------------------------------------------------------- bodies

Vec3 Body::velocity_at(const Vec3& point) const {
  return add(linear_velocity, cross(angular_velocity, sub(point, world_center())));
}

bool QueryFilter::test(const BodySet& bodies, ColliderHandle handle, const Collider& collider) const {
  // A collider with no parent, or with a removed parent, is treated as Fixed.
  const Body* body = collider.parent ? bodies.get(*collider.parent) : nullptr;
  const BodyType type = body ? body->type : BodyType::Fixed;
  if (exclude_fixed && type == BodyType::Fixed) return false;
  if (exclude_kinematic && is_kinematic(type)) return false;
  if (exclude_dynamic && type == BodyType::Dynamic) return false;
  if (exclude_sensors && collider.sensor) return false;
  if (exclude_solids && !collider.sensor) return false;
  // Both directions must match. Example: the filter's memberships 0b01 with filter 0b10 pass a
  // collider with memberships 0b10 and filter 0b01.
  if (groups && (!(groups->memberships & collider.groups.filter) || !(collider.groups.memberships & groups->filter))) {
    return false;
  }
  if (exclude_collider && *exclude_collider == handle) return false;
  // The comparison uses the stored parent handle, even if that body is gone.
  if (exclude_body && collider.parent && *exclude_body == *collider.parent) return false;
  if (predicate && !predicate(handle, collider)) return false;
  return true;
}

void QueryView::colliders_in_box(const Aabb& box, std::vector<ColliderHandle>& out) const {
  colliders->for_each([&](ColliderHandle h, const Collider& c) {
    // The box is recomputed from the shape on every query, before the filter and its predicate
    // run.
    if (c.shape->bounds_at(c.pose).intersects(box) && filter.test(*bodies, h, c)) out.push_back(h);
  });
}

BodyHandle RigidWorld::insert_body(const Body& body) { return bodies.insert(body); }

void RigidWorld::remove_body(const BodyHandle& h) { bodies.remove(h); }

ColliderHandle RigidWorld::insert_collider(Collider collider, std::optional<BodyHandle> parent) {
  collider.parent = parent;
  const Body* body = parent ? bodies.get(*parent) : nullptr;
  // A stale parent handle is still recorded, but relative is then used as the world pose.
  collider.pose = body ? compose(body->pose, collider.relative) : collider.relative;
  return colliders.insert(std::move(collider));
}

void RigidWorld::set_body_pose(const BodyHandle& h, const Pose& pose) {
  Body* body = bodies.get_mut(h);
  if (!body) return;
  body->pose = pose;
  // Without this, the next step would compute velocities carrying the body back to its old next
  // pose.
  if (body->type == BodyType::KinematicPositionBased) body->next_pose = pose;
  place_colliders();
}

void RigidWorld::place_colliders() {
  colliders.for_each_mut([&](ColliderHandle, Collider& c) {
    const Body* body = c.parent ? bodies.get(*c.parent) : nullptr;
    // Orphaned colliders keep their last world pose.
    if (body) c.pose = compose(body->pose, c.relative);
  });
}

void RigidWorld::step(double dt) {
  bodies.for_each_mut([&](BodyHandle, Body& b) {
    // Disabled bodies keep both their pose and their velocities.
    if (!b.enabled) return;
    // Example: dt 0.01 with damping 2 gives 0.01 × 1.02 = 0.0102; with zero damping it is just dt.
    const double lin_scale = dt * (1.0 + dt * b.linear_damping);
    const double ang_scale = dt * (1.0 + dt * b.angular_damping);
    switch (b.type) {
      case BodyType::Fixed:
        b.linear_velocity = {0.0, 0.0, 0.0};
        b.angular_velocity = {0.0, 0.0, 0.0};
        break;
      case BodyType::KinematicPositionBased: {
        // Velocities that carry the centre of mass in a straight line and
        // turn the body at a constant rate from this pose to the next.
        const Vec3 m0 = b.world_center();
        const Vec3 m1 = rigid::apply(b.next_pose, b.local_center);
        const Vec3 r = relative_rotation(b.next_pose.rotation, b.pose.rotation);
        b.angular_velocity = div(r, ang_scale);
        // Example: a next pose 0.5 along x with dt 0.01 and no damping gives a linear velocity of
        // (50, 0, 0).
        b.linear_velocity = div(sub(m1, m0), lin_scale);
        b.pose = b.next_pose;
        break;
      }
      case BodyType::Dynamic:
        // Gravity is added to the velocity before integrating (semi-implicit Euler).
        b.linear_velocity = add(b.linear_velocity, mul(gravity, dt));
        [[fallthrough]];
      case BodyType::KinematicVelocityBased: {
        // The rotation (θ/2, 1) normalised: an angle of 2·atan(|θ|/2).
        const Vec3 theta = mul(b.angular_velocity, ang_scale);
        const Quat dq = normalized({0.5 * theta[0], 0.5 * theta[1], 0.5 * theta[2], 1.0});
        const Vec3 m1 = add(b.world_center(), mul(b.linear_velocity, lin_scale));
        // Left-multiplying applies ω in the world frame.
        b.pose.rotation = normalized(quat_mul(dq, b.pose.rotation));
        // The translation is rederived so the centre of mass lands at m1, meaning the body turns
        // about its centre of mass rather than its origin.
        b.pose.translation = sub(m1, rotate(b.pose.rotation, b.local_center));
        // Keeps next_pose in step so that changing the body to position-based later does not jump
        // it.
        b.next_pose = b.pose;
        break;
      }
    }
  });
  place_colliders();
}

}  // namespace tarvex_cloth::rigid
