#pragma once
// The rigid world the cloth coupling steps against: a small value type of
// its own. Bodies (fixed, dynamic, kinematic position- or velocity-based)
// and colliders (a parent with a relative pose, sensor and enabled flags,
// friction, collision groups and a shared shape compared by identity) live
// in generational arenas whose handles order by (index, generation). A copy
// of the world is the rigid checkpoint: slots are copied, shapes shared.
// Metres, radians, seconds; quaternions are (x, y, z, w).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth {
using tarvex_cloth_core::Vec3;
}

namespace tarvex_cloth::rigid {

using Quat = std::array<double, 4>;  // x, y, z, w

// A generational handle: index first, then generation. As one u64 (the
// cloth contacts' collider identity) the index is the low half.
template <class Tag>
struct Handle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  std::uint64_t bits() const { return std::uint64_t{index} | (std::uint64_t{generation} << 32); }
  static Handle from_bits(std::uint64_t b) {
    return {static_cast<std::uint32_t>(b & 0xffffffffu), static_cast<std::uint32_t>(b >> 32)};
  }
  friend bool operator==(const Handle&, const Handle&) = default;
  friend auto operator<=>(const Handle&, const Handle&) = default;
};
using BodyHandle = Handle<struct BodyTag>;
using ColliderHandle = Handle<struct ColliderTag>;

// BodyHandle { index: 2, generation: 0 }, ColliderHandle { index: 3, generation: 1 }.
std::string debug(const BodyHandle& h);
std::string debug(const ColliderHandle& h);

struct Pose {
  Quat rotation{0.0, 0.0, 0.0, 1.0};
  Vec3 translation{};
  friend bool operator==(const Pose&, const Pose&) = default;
};

Quat quat_mul(const Quat& a, const Quat& b);
Quat conj(const Quat& q);
Vec3 rotate(const Quat& q, const Vec3& v);
// The rotation of a rotation vector (axis × angle); the identity for zero.
Quat from_rotation_vector(const Vec3& r);
Pose compose(const Pose& a, const Pose& b);  // a * b
Pose inverse(const Pose& p);
Vec3 apply(const Pose& p, const Vec3& x);
Vec3 apply_inverse(const Pose& p, const Vec3& x);

struct Aabb {
  Vec3 min{};
  Vec3 max{};
  // Bounds inclusive; an infinite bound meets everything on its side.
  bool intersects(const Aabb& o) const {
    for (int k = 0; k < 3; ++k) {
      if (min[k] > o.max[k] || o.min[k] > max[k]) return false;
    }
    return true;
  }
};

struct Shape;
using SharedShape = std::shared_ptr<const Shape>;

namespace shape {
struct Ball { double radius = 0.0; };
struct Capsule {
  Vec3 a{};
  Vec3 b{};
  double radius = 0.0;
};
struct Cuboid { Vec3 half_extents{}; };
// A convex hull: its points, its faces (outward unit normal, vertex cycle
// counter-clockwise seen from outside) and its edges with their two faces.
struct ConvexPolyhedron {
  struct Face {
    Vec3 normal{};
    std::vector<std::uint32_t> vertices;
  };
  struct Edge {
    std::array<std::uint32_t, 2> vertices{};
    std::array<std::uint32_t, 2> faces{};
  };
  std::vector<Vec3> points;
  std::vector<Edge> edges;
  std::vector<Face> faces;
};
// Everything below the plane through the origin with this outward normal.
struct HalfSpace { Vec3 normal{0.0, 0.0, 1.0}; };
// Along the local y axis; outside what the cloth coupling supports.
struct Cylinder {
  double half_height = 0.0;
  double radius = 0.0;
};
struct Compound { std::vector<std::pair<Pose, SharedShape>> parts; };
}  // namespace shape

struct Shape {
  std::variant<shape::Ball, shape::Capsule, shape::Cuboid, shape::ConvexPolyhedron, shape::HalfSpace,
               shape::Cylinder, shape::Compound>
      kind;

  bool is_half_space() const { return std::holds_alternative<shape::HalfSpace>(kind); }
  // Infinite on the sides a half-space is unbounded.
  Aabb local_bounds() const;
  Aabb bounds_at(const Pose& pose) const;

  static SharedShape ball(double radius);
  static SharedShape capsule(const Vec3& a, const Vec3& b, double radius);
  static SharedShape cuboid(const Vec3& half_extents);
  static SharedShape half_space(const Vec3& normal);
  static SharedShape cylinder(double half_height, double radius);
  static SharedShape compound(std::vector<std::pair<Pose, SharedShape>> parts);
  // The convex hull of the points (qhull, coplanar facets merged); none
  // when the points span no volume or a coordinate is not finite.
  static std::optional<SharedShape> convex_hull(std::span<const Vec3> points);
};

enum class BodyType : std::uint8_t { Dynamic = 0, Fixed = 1, KinematicPositionBased = 2, KinematicVelocityBased = 3 };
inline bool is_kinematic(BodyType t) {
  return t == BodyType::KinematicPositionBased || t == BodyType::KinematicVelocityBased;
}

struct Body {
  BodyType type = BodyType::Fixed;
  Pose pose;
  // The pose a position-based kinematic body reaches at the next step.
  Pose next_pose;
  Vec3 linear_velocity{};
  Vec3 angular_velocity{};
  Vec3 local_center{};  // centre of mass in the body frame
  double linear_damping = 0.0;
  double angular_damping = 0.0;
  bool enabled = true;

  Vec3 world_center() const { return rigid::apply(pose, local_center); }
  // v + ω × (p − c) with c the world centre of mass.
  Vec3 velocity_at(const Vec3& point) const;
};

struct CollisionGroups {
  std::uint32_t memberships = 0xffffffffu;
  std::uint32_t filter = 0xffffffffu;
};

struct Collider {
  SharedShape shape;
  std::optional<BodyHandle> parent;
  Pose relative;  // in the parent's frame
  Pose pose;      // world pose, kept in step with a live parent
  double friction = 0.5;
  bool sensor = false;
  bool enabled = true;
  CollisionGroups groups;
};

// A generational arena: the lowest vacant slot is reused, removal raises
// the slot's generation (saturating; a slot at the largest generation is
// never reused).
template <class T, class H>
class Arena {
 public:
  struct Slot {
    std::optional<T> value;
    std::uint32_t generation = 0;
  };

  H insert(T value);
  std::optional<T> remove(const H& h);
  const T* get(const H& h) const {
    if (h.index >= m_slots.size()) return nullptr;
    const Slot& s = m_slots[h.index];
    return s.value && s.generation == h.generation ? &*s.value : nullptr;
  }
  T* get_mut(const H& h) {
    if (h.index >= m_slots.size()) return nullptr;
    Slot& s = m_slots[h.index];
    return s.value && s.generation == h.generation ? &*s.value : nullptr;
  }
  std::size_t slot_count() const { return m_slots.size(); }
  // Live entries in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].value) f(H{i, m_slots[i].generation}, *m_slots[i].value);
    }
  }
  template <class F>
  void for_each_mut(F&& f) {
    for (std::uint32_t i = 0; i < m_slots.size(); ++i) {
      if (m_slots[i].value) f(H{i, m_slots[i].generation}, *m_slots[i].value);
    }
  }

 private:
  std::vector<Slot> m_slots;
};

using BodySet = Arena<Body, BodyHandle>;
using ColliderSet = Arena<Collider, ColliderHandle>;

// The filter of a query: colliders by their body's type and their sensor
// flag, collision groups, one excluded collider, one excluded body and a
// predicate (called last).
struct QueryFilter {
  bool exclude_fixed = false;  // colliders without a live body count as fixed
  bool exclude_kinematic = false;
  bool exclude_dynamic = false;
  bool exclude_sensors = false;
  bool exclude_solids = false;
  std::optional<CollisionGroups> groups;
  std::optional<ColliderHandle> exclude_collider;
  std::optional<BodyHandle> exclude_body;
  std::function<bool(ColliderHandle, const Collider&)> predicate;

  bool test(const BodySet& bodies, ColliderHandle handle, const Collider& collider) const;
};

// A read-only view of a stepped world with a query filter.
struct QueryView {
  const BodySet* bodies = nullptr;
  const ColliderSet* colliders = nullptr;
  QueryFilter filter;

  // Every collider whose box at its pose meets `box` and that passes the
  // filter, appended in collider-set order.
  void colliders_in_box(const Aabb& box, std::vector<ColliderHandle>& out) const;
};

class RigidWorld {
 public:
  RigidWorld() = default;
  RigidWorld(const RigidWorld&) = default;
  RigidWorld(RigidWorld&&) noexcept = default;
  RigidWorld& operator=(const RigidWorld&) = default;
  RigidWorld& operator=(RigidWorld&&) noexcept = default;

  Vec3 gravity{0.0, 0.0, 0.0};
  BodySet bodies;
  ColliderSet colliders;

  BodyHandle insert_body(const Body& body);
  // Removes the body; its colliders stay, at their last world pose.
  void remove_body(const BodyHandle& h);
  // A collider with a live parent is placed at parent × relative;
  // otherwise `relative` is its world pose.
  ColliderHandle insert_collider(Collider collider, std::optional<BodyHandle> parent);
  // Sets the body's pose (and, for a position-based kinematic body, its
  // next pose) and moves its colliders along, without a sweep.
  void set_body_pose(const BodyHandle& h, const Pose& pose);

  // One step of dt seconds. Position-based kinematic bodies move to their
  // next pose and take the velocities that reproduce it; velocity-based ones
  // and dynamic ones integrate their velocities (dynamic ones feel gravity);
  // then every collider with a live parent follows it.
  void step(double dt);

  QueryView view() const { return QueryView{&bodies, &colliders, {}}; }

 private:
  void place_colliders();
};

}  // namespace tarvex_cloth::rigid
