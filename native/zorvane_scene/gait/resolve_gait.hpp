#pragma once
// Gait resolution: a gait record checked against the robot model
// and turned into the form every locomotion step works from (legs as DOF
// indices and foot links, the stance as a full joint vector, the footfall
// phase table, each leg's IK settings and stance foot). Pure: it reads the
// model and the gait record and changes nothing.
//
// Monogram names: R is the robot's root frame (the stance is posed with the
// root at the identity), V the vehicle frame. Metres, seconds, radians.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gait/gait_error.hpp"
#include "zorvane_scene/gait/yaw_seed.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace zorvane_scene::gait {

using zorvane_base::Pose;
using zorvane_base::Result;

struct ResolvedLeg {
  // Value semantics.
  std::string name;
  // The leg's DOFs, nearest the foot first (RobotModel::driving_joints order).
  std::vector<zorvane_model::DofIndex> joints;
  zorvane_model::LinkIndex foot_link;
  // How the foot is solved: no mask (the foot's own chain), and a target
  // kind by contact and joint count (see leg_ik_options).
  zorvane_kin::ik::IkOptions ik;
  Pose stance_foot;               // X_RF: the foot link in the stance, root at the identity
  std::optional<YawSeed> yaw_seed;  // five-joint sole legs only, when the leg has one
};

// Immutable once built; owned by a mount's runtime or by a caller that
// resolves on demand.
struct ResolvedGait {
  // Value semantics.
  std::optional<double> max_step;
  std::vector<ResolvedLeg> legs;     // in the gait record's order
  std::vector<double> stance;        // one per DOF: the caller's q with every stance entry written in
  std::vector<double> phases;        // one per leg, in [0, 1)
  double duty = 0;                   // fraction of the cycle a foot stands, in (0, 1)
  std::vector<std::pair<zorvane_model::DofIndex, double>> arm_swing;  // (DOF, amplitude), in the gait record's order
  double period = 0;                 // s
  double lift = 0;                   // m
  double max_stride = 0;             // m
  double bob = 0;                    // m
  double lateral = 0;                // m
  double side_sign = 1.0;            // −1 when the first leg's stance foot has y > 0 in R, else +1
  Pose stand_pose;                   // level, (0, 0, foot_radius − mean stance-foot z): the root over the ground
  double foot_radius = 0;            // m
  double foothold = 0;               // m, already defaulted to foot_radius
  zorvane_model::LinkIndex body_link;

  // Every leg's DOFs, leg by leg in order: the joints a gait claims.
  std::vector<zorvane_model::DofIndex> leg_joints() const;
};

// The footfall phase offsets (one per leg) and the duty factor of a pattern.
struct PhaseTable {
  std::vector<double> phases;
  double duty = 0;
};

// walk and trot: 4 legs; biped: 2; custom: its own phases and duty.
Result<PhaseTable, GaitError> phase_table(const seq::GaitPattern& pattern, std::size_t leg_count);

// The IK settings of a leg from its contact and joint count: 100
// iterations, 5e-7 m and 1e-5 rad tolerances, step 0.3, rotation weight
// 0.5, no restarts, no centering; a point foot solves its position (damping
// 0.01); a sole with five joints its position and tilt, yaw free (damping
// 0.08); a sole with six or more its full pose (damping 0.01). None for a
// sole with fewer than five joints, which cannot stay flat.
std::optional<zorvane_kin::ik::IkOptions> leg_ik_options(seq::LegContact contact, std::size_t joint_count);

// Checks `spec` against `model` at joint positions q (one per DOF; joints
// the stance leaves out keep their value from q). The first failure, in the
// documented order, is returned; nothing else escapes.
Result<ResolvedGait, GaitError> resolve_gait(const zorvane_model::RobotModel& model, const seq::GaitSpec& spec,
                                             std::span<const double> q);

// Whether the gait keeps up with a vehicle: the stride speed × period, and
// the outer feet's swing turn_rate × period × radius, must stay within
// max_stride. R_VR is the root's rotation in the vehicle frame (the mount
// offset's), speed m/s, turn_rate rad/s.
Result<void, GaitError> check_stride(const ResolvedGait& gait, const Eigen::Quaterniond& R_VR, double speed,
                                     double turn_rate);

}  // namespace zorvane_scene::gait
