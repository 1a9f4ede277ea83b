#pragma once
// The one implementation of the physics interface, over Bullet's rigid-body
// dynamics (the float64 build). It translates between the system's value
// types and Bullet's bodies, collision shapes and constraints:
//   - bodies: one btRigidBody per BodyDesc, placed at its centre of mass
//     with principal axes; kinds map to static, kinematic (next pose given,
//     velocity derived by Bullet) and dynamic bodies;
//   - colliders: the collision library's shapes as Bullet shapes, several
//     per body in a compound; group and filter masks on the broadphase proxy;
//   - joints: a 6-DOF constraint that locks all but the free local x axis,
//     plus one drive row of our own on that axis;
//   - belts: contacts of a dynamic body inside an active zone get the belt's
//     velocity as target friction motion, set per step on the manifolds;
//   - contacts: touching pairs tracked from the manifolds after every step,
//     reported as started, stopped and force events through the collector.
// Each backend owns its whole Bullet world; nothing is shared between
// backends, so several step on several threads at once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_physics_tarvex/contact_collector.hpp"
#include "zorvane_physics_tarvex/conveyor_hooks.hpp"

namespace zorvane_physics_tarvex {

namespace detail {
class Engine;
struct DrivenJoint;
}

using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_physics::BodyVelocity;
using zorvane_physics::JointMotor;
using zorvane_physics::PhysicsError;
using zorvane_physics::Pose;
using zorvane_physics::TickContacts;
using zorvane_physics::WorldDesc;

class TarvexBackend final : public zorvane_physics::PhysicsBackend {
 public:
  // An empty world that steps but holds nothing; gravity (0, 0, -9.81).
  TarvexBackend();
  ~TarvexBackend() override;

  std::string_view name() const override { return "tarvex"; }
  zorvane_base::Result<void, PhysicsError> reset(const WorldDesc& world) override;
  zorvane_base::Result<void, PhysicsError> set_kinematic_pose(BodyId id, const Pose& X_WB) override;
  zorvane_base::Result<void, PhysicsError> set_body_kind(BodyId id, BodyKind kind,
                                                         const std::optional<BodyVelocity>& velocity) override;
  void set_body_group(BodyId id, std::uint32_t group) override;
  zorvane_base::Result<void, PhysicsError> set_zone(std::size_t zone, const Eigen::Vector3d& velocity,
                                                    bool active) override;
  zorvane_base::Result<void, PhysicsError> step(double dt) override;
  Pose body_pose(BodyId id) const override;
  bool is_sleeping(BodyId id) const override;
  BodyVelocity body_velocity(BodyId id) const override;
  bool is_dynamic_body(BodyId id) const override;
  double body_mass(BodyId id) const override;
  zorvane_base::Result<void, PhysicsError> set_force_at(BodyId id, const Eigen::Vector3d& force,
                                                        const Eigen::Vector3d& point) override;
  void clear_force(BodyId id) override;
  void drain_contacts(TickContacts& out) override;
  using PhysicsBackend::drain_contacts;
  zorvane_base::Result<void, PhysicsError> set_joint_target(std::size_t joint, double position) override;
  double joint_position(std::size_t joint) const override;
  zorvane_base::Result<void, PhysicsError> set_joint_velocity(std::size_t joint, double velocity) override;
  void set_joint_torque(std::size_t joint, std::optional<double> torque) override;
  zorvane_base::Result<void, PhysicsError> set_joint_motor(std::size_t joint, const JointMotor& motor) override;

 private:
  struct PendingForce {
    Eigen::Vector3d force = Eigen::Vector3d::Zero();  // world, N
    Eigen::Vector3d point = Eigen::Vector3d::Zero();  // world
  };
  // A body pair touching after a step, keyed by its sorted ids.
  struct Touch {
    std::uint32_t lo = 0, hi = 0;  // sorted handles: the key
    std::uint32_t a = 0, b = 0;    // the engine's order
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    double impulse = 0;        // summed normal impulses of the step, N·s
    std::uint32_t order = 0;   // manifold position: the first manifold wins
  };

  void build(const WorldDesc& world);
  void check_body(BodyId id) const;
  void check_joint(std::size_t joint) const;
  void wake(std::uint32_t handle);
  void zero_forces(std::uint32_t handle);
  void update_damping(double dt);
  void apply_forces(double dt);
  void push_along(const detail::DrivenJoint& j, double amount);
  void collect_contacts(double dt);
  static void prepare_contacts(void* self);

  std::unique_ptr<detail::Engine> m_engine;
  Eigen::Vector3d m_gravity = Eigen::Vector3d(0, 0, -9.81);
  ConveyorHooks m_hooks;
  std::map<std::uint32_t, PendingForce> m_forces;  // by engine handle, in handle order
  std::unique_ptr<ContactCollector> m_collector;  // replaced, mutex and all, by every reset
  double m_damping_dt = 0;  // the step the Bullet damping factors were made for
  double m_step = 0;        // s, the step being taken (the contact hook reads it)

  // Contact tracking, sized at reset and reused every step.
  std::vector<Touch> m_touching;   // this step's touching pairs
  std::vector<Touch> m_reported;   // pairs whose start was reported and not yet their stop
  std::vector<Touch> m_next;       // scratch for the merge
  std::vector<RawContact> m_events;
  std::vector<RawContact> m_drained;
};

}  // namespace zorvane_physics_tarvex
