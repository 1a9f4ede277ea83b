#pragma once
// The authored physics record of an obstacle: whether a physics bake owns
// its pose, its mass, contact material, damping and continuous collision
// detection. Kilograms; damping in 1/s.

#include <optional>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

// Values as read, without a range check.
struct PhysicsMsg {
  bool dynamic = false;
  std::optional<double> mass;
  double friction = 0;
  double restitution = 0;
  double linear_damping = 0;
  double angular_damping = 0;
  bool ccd = false;
  bool operator==(const PhysicsMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Body properties to record: `dynamic` exactly for a dynamic body (a
// kinematic one is written like a static one); the other six copied. The
// properties' further settings do not travel.
PhysicsMsg physics_msg(const zorvane_physics::BodyProps& props);

// Record to body properties: `dynamic` gives a dynamic body, else a static
// one; the other six copied. Refused as the scene refuses a declaration: a
// stated mass that is not positive, a friction, restitution or damping
// that is negative, any of them not finite (so no saved project holds null
// in its place).
zorvane_base::Result<zorvane_physics::BodyProps, WireError> physics_from_msg(const PhysicsMsg& msg);

}  // namespace zorvane_scene::wire
