#pragma once
// Plain records of the physics interface: body handles and kinds, a body's
// physical properties, joint kinds and the motor settings of a joint drive.
// The scene stores some of them without touching them (an obstacle's body
// properties, a gripper drive's motors). Units: kilograms, metres, seconds,
// N and N·m.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <Eigen/Core>

namespace zorvane_physics {

// A body's position in the `bodies` list of the world of the last reset.
// Copied freely, compared by value; no implicit conversion to an integer.
class BodyId {
 public:
  constexpr BodyId() = default;
  constexpr explicit BodyId(std::uint32_t v) : m_value(v) {}

  constexpr std::uint32_t value() const { return m_value; }

  friend constexpr bool operator==(BodyId, BodyId) = default;
  friend constexpr auto operator<=>(BodyId, BodyId) = default;

 private:
  std::uint32_t m_value = 0;
};

// "BodyId(3)", the form the physics traces print.
std::string debug(BodyId id);

enum class BodyKind : std::uint8_t {
  Static,     // never moves, infinite mass, velocities zero
  Kinematic,  // moved only by its next pose; pushes dynamic bodies, is not pushed
  Dynamic,    // integrated under gravity, contacts, joints and forces
};

enum class JointKind : std::uint8_t {
  Revolute,   // rotation about one axis
  Prismatic,  // translation along one axis
  Fixed,      // no relative motion
};

// The value names: "Static", "Revolute", ...
std::string_view debug(BodyKind kind);
std::string_view debug(JointKind kind);

// Drive settings of one joint. A stiffness of zero or less means the drive
// has no position gain.
struct JointMotor {
  double stiffness = 0;  // N·m/rad or N/m
  double damping = 0;    // N·m·s/rad or N·s/m
  double max_force = 0;  // N·m or N
};

// A stated inertia: mass, centre of mass and tensor about it, body frame.
struct InertiaDesc {
  double mass = 0;                                   // kg
  Eigen::Vector3d com = Eigen::Vector3d::Zero();     // m
  Eigen::Matrix3d matrix = Eigen::Matrix3d::Zero();  // kg·m², about the centre of mass
};

// The physical properties of one body, declared for an obstacle or derived
// for a robot link.
struct BodyProps {
  BodyKind kind = BodyKind::Static;
  std::optional<double> mass;          // kg; absent: from the shapes' volume
  std::optional<InertiaDesc> inertia;  // overrides everything the shapes give
  double friction = 0;
  double restitution = 0;
  double linear_damping = 0;   // 1/s
  double angular_damping = 0;  // 1/s
  bool ccd = false;
};

// The properties of a body that states none: friction 0.5, restitution 0,
// linear damping 0, angular damping 0.05, no mass, no ccd.
inline BodyProps default_body_props(BodyKind kind = BodyKind::Static) {
  BodyProps p;
  p.kind = kind;
  p.friction = 0.5;
  p.angular_damping = 0.05;
  return p;
}

}  // namespace zorvane_physics
