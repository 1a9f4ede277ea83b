#pragma once
// The system's own interface to a rigid-body engine. The rollout describes a
// whole world once as a WorldDesc, hands it to `reset`, and from then on
// drives it tick by tick through these operations by small handles (BodyId
// for bodies, plain indices for joints and zones, all positions in the lists
// of the last reset). No engine type appears here.
//
// Calling order per tick: `set_zone` for every zone, the drive settings of
// every servo, the drag force, then per substep `set_kinematic_pose` for each
// moved kinematic body and one `step`; then the reads and one
// `drain_contacts`. Kind and group changes come between ticks.
//
// Values that would corrupt the engine (non-finite numbers, negative masses,
// sizes, gains or time steps) are refused with a PhysicsError before they
// reach it. Handles outside the lists of the last reset are a caller fault:
// the adapter throws InternalError for them.
//
// Frames: X_WB is the pose of body B in the world. Metres, radians, seconds,
// kilograms, N and N·m; z up. A backend is used by one thread at a time;
// backends of different rollouts may step on different threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_physics/contacts.hpp"
#include "zorvane_physics/physics_error.hpp"
#include "zorvane_physics/world.hpp"

namespace zorvane_physics {

using zorvane_base::Result;

// A body's velocity in world coordinates: of its centre of mass, and about it.
struct BodyVelocity {
  Eigen::Vector3d linear = Eigen::Vector3d::Zero();   // m/s
  Eigen::Vector3d angular = Eigen::Vector3d::Zero();  // rad/s
};

class PhysicsBackend {
 public:
  PhysicsBackend(const PhysicsBackend&) = delete;
  PhysicsBackend& operator=(const PhysicsBackend&) = delete;
  virtual ~PhysicsBackend() = default;

  // 1. The engine's name, recorded in timelines as the bake's engine.
  virtual std::string_view name() const = 0;
  // 2. Throws away any previous world and builds the described one; no
  //    contact, force or drive setting survives. An invalid description is
  //    refused and leaves an empty world.
  [[nodiscard]] virtual Result<void, PhysicsError> reset(const WorldDesc& world) = 0;
  // 3. The pose a kinematic body reaches by the end of the next step (its
  //    velocity follows from it). No effect on other kinds.
  [[nodiscard]] virtual Result<void, PhysicsError> set_kinematic_pose(BodyId id, const Pose& X_WB) = 0;
  // 4. Changes the body's kind at once and wakes it. A velocity given to a
  //    body made dynamic is its new velocity; Static zeroes velocities.
  [[nodiscard]] virtual Result<void, PhysicsError> set_body_kind(BodyId id, BodyKind kind,
                                                                 const std::optional<BodyVelocity>& velocity) = 0;
  // 5. Puts every collider of the body into collision group g.
  virtual void set_body_group(BodyId id, std::uint32_t group) = 0;
  // 6. Belt velocity (world, m/s) and on/off of zone i from the next step on.
  [[nodiscard]] virtual Result<void, PhysicsError> set_zone(std::size_t zone, const Eigen::Vector3d& velocity,
                                                            bool active) = 0;
  // 7. Advances the world by dt seconds in one engine step.
  [[nodiscard]] virtual Result<void, PhysicsError> step(double dt) = 0;
  // 8. The body's world pose, quaternion normalised.
  virtual Pose body_pose(BodyId id) const = 0;
  // 9. Whether the engine has put the body to sleep.
  virtual bool is_sleeping(BodyId id) const = 0;
  // 10. Linear (of the centre of mass) and angular velocity, world.
  virtual BodyVelocity body_velocity(BodyId id) const = 0;
  // 11. Whether the body's current kind is Dynamic.
  virtual bool is_dynamic_body(BodyId id) const = 0;
  // 12. The body's own mass (kg): 1 / inverse mass, or 0 without mass.
  virtual double body_mass(BodyId id) const = 0;
  // 13. A force (world, N) at a world point of the body, acting in every
  //     following step until clear_force; a second call replaces the first.
  [[nodiscard]] virtual Result<void, PhysicsError> set_force_at(BodyId id, const Eigen::Vector3d& force,
                                                                const Eigen::Vector3d& point) = 0;
  // 14. Removes the body's pending force.
  virtual void clear_force(BodyId id) = 0;
  // 15. Hands over everything gathered since the previous drain into `out`
  //     (cleared first, its capacity reused) and empties the store.
  virtual void drain_contacts(TickContacts& out) = 0;
  // 16. The drive pulls joint j toward `position` (rad or m), target
  //     velocity zero, with the motor's stiffness and damping.
  [[nodiscard]] virtual Result<void, PhysicsError> set_joint_target(std::size_t joint, double position) = 0;
  // 17. The joint's current position from the two bodies' poses; 0 for Fixed.
  virtual double joint_position(std::size_t joint) const = 0;
  // 18. The drive pulls the joint's velocity toward `velocity` with the
  //     motor's damping and no stiffness.
  [[nodiscard]] virtual Result<void, PhysicsError> set_joint_velocity(std::size_t joint, double velocity) = 0;
  // 19. A finite torque (N·m, or N for prismatic) switches the joint into
  //     torque mode; none or a non-finite one leaves it.
  virtual void set_joint_torque(std::size_t joint, std::optional<double> torque) = 0;
  // 20. Replaces the joint's drive settings and applies them at once.
  [[nodiscard]] virtual Result<void, PhysicsError> set_joint_motor(std::size_t joint, const JointMotor& motor) = 0;

  // Convenience over slot 15 for callers that do not keep a buffer.
  TickContacts drain_contacts() {
    TickContacts out;
    drain_contacts(out);
    return out;
  }

 protected:
  PhysicsBackend() = default;
};

}  // namespace zorvane_physics
