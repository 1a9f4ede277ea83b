#pragma once
// The checks every backend runs before a value reaches its engine: a whole
// WorldDesc at reset, and the numbers of the per-tick operations. A
// non-finite number, a negative mass, size, gain or time step, a zero axis
// or quaternion, a joint on a body outside the world or a prismatic range
// with its lower end above the upper is refused with the first fault found,
// in list order.

#include <string_view>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_physics/physics_error.hpp"
#include "zorvane_physics/world.hpp"

namespace zorvane_physics {

zorvane_base::Result<void, PhysicsError> check_world(const WorldDesc& world);

// Pieces the per-tick operations share. `subject` and `field` name the
// value in the error ("joint 2", "target").
zorvane_base::Result<void, PhysicsError> check_finite(std::string_view subject, std::string_view field, double v);
zorvane_base::Result<void, PhysicsError> check_not_negative(std::string_view subject, std::string_view field,
                                                            double v);
zorvane_base::Result<void, PhysicsError> check_vector(std::string_view subject, std::string_view field,
                                                      const Eigen::Vector3d& v);
zorvane_base::Result<void, PhysicsError> check_pose(std::string_view subject, std::string_view field,
                                                    const zorvane_base::Pose& pose);
zorvane_base::Result<void, PhysicsError> check_motor(std::string_view subject, const JointMotor& motor);

}  // namespace zorvane_physics
