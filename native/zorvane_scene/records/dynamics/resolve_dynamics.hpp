#pragma once
// Resolution of a robot's declared dynamics settings against its model: one
// servo per actuated joint, with defaults from the joint limits and the
// link masses, and a plausibility check of the model's stated effort
// limits. Pure; works on the robot model alone.
//
// Units: N·m or N, rad/s or m/s, kg; the model's weight is in N.

#include <optional>

#include "zorvane_base/error.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/dynamics/dynamics_error.hpp"
#include "zorvane_scene/records/dynamics/robot_dynamics.hpp"

namespace zorvane_scene::dynamics {

// The settings a robot declares; each absent one takes its default.
// Written with designated initializers: {.max_force = 50}.
struct DynamicsSettings {
  std::optional<double> max_force = std::nullopt;   // force cap of every joint
  std::optional<double> damping = std::nullopt;     // servo damping of every joint
  std::optional<double> mass_floor = std::nullopt;  // kg, per link without a stated mass
  std::optional<double> armature = std::nullopt;    // of every joint
};

// Defaults: a joint of model type prismatic takes the second value, every
// other joint the first.
struct JointDefaults {
  double damping_divisor;  // damping = force cap ÷ this
  double max_velocity;     // when the joint states no usable velocity limit
  double armature;
  double force_cap;        // when the effort limit is implausible and defaults are allowed
};
inline constexpr JointDefaults kRevoluteDefaults{0.002, 4.0, 0.1, 200.0};
inline constexpr JointDefaults kPrismaticDefaults{0.0002, 0.1, 1.0, 2000.0};
inline constexpr double kDefaultMassFloor = 0.2;    // kg
inline constexpr double kWeightGravity = 9.81;      // m/s², for the model's weight
inline constexpr double kPlausibleWeightRatio = 100.0;  // largest effort over the model's weight

// The model's weight (N): 9.81 × the sum over all links of the stated
// inertial mass, or `mass_floor` for a link that states none.
double model_weight(const zorvane_model::RobotModel& model, double mass_floor);

// Resolves the settings: declared values are checked first (max_force,
// damping and mass_floor positive, armature zero or more, all finite),
// then every actuated joint gets its servo in DOF order. An effort limit
// that is not positive, not finite or above 100 × the model's weight is
// implausible: with `lenient` the cap defaults (200, or 2000 prismatic)
// and `defaulted` is set; without, it is an error. The result's `floating`
// is absent.
zorvane_base::Result<ResolvedDynamics, DynamicsError> resolve_dynamics(const zorvane_model::RobotModel& model,
                                                                       const DynamicsSettings& settings,
                                                                       bool lenient);

}  // namespace zorvane_scene::dynamics
