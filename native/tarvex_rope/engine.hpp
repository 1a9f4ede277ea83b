#pragma once
// The rope engine: a private world of the rigid-body engine (Bullet, float64
// build) with its soft-body module, behind a facade that gives the rope
// registry exactly the reads and writes it relies on. The soft body holds
// only the rope's particles; its spring elements (axial and bending), their
// damping, the linear damping and the bookkeeping Bullet does not keep
// (last edge and attachment impulses, the structure counter and flag, the
// quarantine flag, particle targets) live here.
//
// A spring element of natural frequency f and damping ratio ζ between
// particles a and b acts with stiffness k = m·(2πf)² and damping
// c = 2ζ·√(k·m), m the reduced mass 1 / (1/m_a + 1/m_b) of the two
// particles as they are held (a pinned particle, or one on a kinematic
// body, has no inverse mass; one on a dynamic body has the body's at its
// anchor along the element, and the element pulls on that anchor), so a
// free particle on a pinned one rings at f. The springs are explicit, so
// one world step runs as many internal substeps as keep the stiffest
// element stable.
//
// Bullet collides the particles, each a ball of the rope's radius; the
// facade keeps the straight segments between them out of kinematic
// colliders (an edge or a thin plate between two particles), and its
// hulls find their support points through a tree of balls over their
// corners rather than by scanning every corner.
//
// Bullet types stay inside engine.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvex_rope/model.hpp"

namespace tarvex_rope::engine {

// Generational handles of the world's sets.
struct Handle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  bool operator==(const Handle&) const = default;
};
struct BodyHandle : Handle {};
struct ColliderHandle : Handle {};
struct SoftBodyHandle : Handle {};
std::string debug(const BodyHandle& h);      // "RigidBodyHandle { index: 0, generation: 1 }"
std::string debug(const ColliderHandle& h);  // "ColliderHandle { ... }"
std::string debug(const SoftBodyHandle& h);  // "SoftBodyHandle { ... }"

// A rigid pose: unit quaternion (x, y, z, w) and translation.
struct RigidPose {
  std::array<double, 4> rotation{0, 0, 0, 1};
  Vec3 translation{0, 0, 0};
  Vec3 apply(const Vec3& p) const;          // rotation × p + translation
  Vec3 inverse_apply(const Vec3& p) const;  // rotation⁻¹ × (p − translation)
};

// A collision shape of the rope engine, shared once built.
class Shape;
using ShapeRef = std::shared_ptr<const Shape>;
ShapeRef make_ball(double radius);
ShapeRef make_cuboid(const Vec3& half_extents);
ShapeRef make_capsule(const Vec3& a, const Vec3& b, double radius);
ShapeRef make_cylinder(double half_height, double radius);  // axis y
ShapeRef make_cone(double half_height, double radius);      // axis y
ShapeRef make_halfspace(const Vec3& unit_normal);
ShapeRef make_triangle(const Vec3& a, const Vec3& b, const Vec3& c);
// Builder failure: the library's text.
zorvane_base::Result<ShapeRef, std::string> make_trimesh(std::vector<Vec3> vertices,
                                                         std::vector<std::array<std::uint32_t, 3>> indices);
std::optional<ShapeRef> make_convex_mesh(const std::vector<Vec3>& vertices,
                                         const std::vector<std::array<std::uint32_t, 3>>& indices);
ShapeRef make_compound(const std::vector<std::pair<RigidPose, ShapeRef>>& children);

enum class BodyKind : std::uint8_t { Dynamic, KinematicPositionBased };

struct BodyState {
  RigidPose pose;
  RigidPose next;  // next kinematic pose (the pose itself for other bodies)
  Vec3 linear_velocity{0, 0, 0};
  Vec3 angular_velocity{0, 0, 0};
  bool kinematic_position_based = false;
  std::optional<SoftBodyHandle> owner;  // the soft body a proxy belongs to
  std::vector<ColliderHandle> colliders;
};

struct Particle {
  Vec3 position{0, 0, 0};
  Vec3 velocity{0, 0, 0};
  std::optional<Vec3> kinematic_target;
  bool pinned = false;
};

struct SoftEdge {
  std::uint32_t a = 0, b = 0;
  std::uint8_t flag = 0;  // 1 for a bending element
  double impulse = 0;     // last internal substep, N s; positive pulls the ends together
};

struct SoftAttachment {
  BodyHandle body;
  Vec3 local_anchor{0, 0, 0};
  std::uint32_t particle = 0;
  Vec3 impulse{0, 0, 0};  // on the body, world frame, N s
};

// A soft body's clusters: the rope has none (no proxy bodies).
struct Cluster {
  BodyHandle proxy;
  struct ColliderStamp {
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::optional<std::vector<std::uint32_t>> indices;
    std::optional<ColliderHandle> collider;
  };
  std::vector<ColliderStamp> colliders;
};

class World;

class SoftBody {
 public:
  std::size_t particle_count() const;
  Particle particle(std::size_t i) const;
  const std::vector<SoftEdge>& edges() const;
  const std::vector<SoftAttachment>& attachments() const;
  const std::vector<Cluster>& clusters() const;
  std::uint32_t structure_counter() const;
  bool structure_changed() const;
  double particle_radius() const;

  // Writes.
  void set_pinned(std::size_t i, bool pinned);
  void set_position(std::size_t i, const Vec3& p);
  void set_kinematic_target(std::size_t i, const Vec3& target);
  // Attaches the particle at its current position, in the body's frame;
  // false when the body is not in the world.
  bool attach(std::size_t i, BodyHandle body);
  // Removes the particle's attachment; false when it had none.
  bool detach(std::size_t i);

  struct Impl;
  explicit SoftBody(std::unique_ptr<Impl> impl);
  ~SoftBody();
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  double timestep() const;
  void set_timestep(double dt);
  Vec3 gravity() const;
  void set_gravity(const Vec3& g);
  int solver_iterations() const;
  int internal_iterations() const;
  std::string integration_parameters() const;
  bool quarantined() const;

  BodyHandle insert_body(BodyKind kind, const RigidPose& pose);
  // A collider on a body at a pose in the body's frame; a dynamic body's
  // mass is the colliders' (given mass, or density × the shape's box volume).
  ColliderHandle insert_collider(BodyHandle parent, const ShapeRef& shape, const RigidPose& local, double friction,
                                 double restitution, std::optional<double> mass, double density);
  SoftBodyHandle insert_soft_body(const SoftBodyDesc& desc);

  std::optional<BodyState> body(BodyHandle h) const;
  // The collider's parent body; none for a collider not in the world.
  std::optional<std::optional<BodyHandle>> collider_parent(ColliderHandle h) const;
  SoftBody* soft_body(SoftBodyHandle h);
  const SoftBody* soft_body(SoftBodyHandle h) const;

  // Teleports a body (its velocity cleared, woken).
  bool set_body_pose(BodyHandle h, const RigidPose& pose);
  // The pose a kinematic body reaches at the end of the next step.
  bool set_next_kinematic_pose(BodyHandle h, const RigidPose& pose);
  // For tests of the registry's checks: takes a body or a soft body's
  // attachment out behind the registry's back.
  bool remove_body(BodyHandle h);

  // One step of `timestep()` seconds. It polls for interrupts between its
  // substeps (`zorvane_base::poll_interrupt`); one that unwinds it leaves
  // the world half stepped, fit only to be dropped.
  void step();
  // Internal substeps one step runs at the current time step.
  std::size_t substeps() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The stiffest mode of a soft body described so, in rad/s: a Gershgorin
// bound over its spring elements (stiffness and damping) and its linear
// damping. An explicit substep stays stable up to 0.5 / this seconds.
double stiffest_mode(const SoftBodyDesc& desc);
// Substeps one step of dt seconds takes for a world whose stiffest mode is
// omega: ceil(dt · omega / 0.5), at least 1 and at most kMaxSubsteps. A
// rope that would need more is not held stable by the engine.
inline constexpr std::size_t kMaxSubsteps = 1'000'000;
std::size_t substeps_for(double omega, double dt);

// "tarvex" and the engine's release: the solver text of rope tracks and
// the recording's engine version.
std::string engine_version();   // "3.24"
std::string solver_name();      // "tarvex 3.24"

}  // namespace tarvex_rope::engine
