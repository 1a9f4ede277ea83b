#pragma once
// Leg inverse kinematics of a walker: given where its body (root) is and
// where each foot must stand, the leg joints that put them there, solved
// one leg at a time with each leg's own IK settings. The answer of one leg
// is written back before the next is solved, so every leg starts from the
// latest posture.
//
// The rollout's walking and crouching ticks and the scene's crouch query
// call this; it needs only the model, the resolved gait and the IK, so it
// lives with the gait, below the scene, in the rollout's namespace.
//
// Monogram names: W world, B the body (the robot's root), F a foot target.
// Metres and radians; joint vectors in the model's DOF order.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::Pose;

// A leg whose foot could not be placed: its index in the gait and the
// solver's answer for it (joint vector, errors, iterations, converged
// flag). Callers word the message.
struct PlantedLegFailure {
  std::size_t leg = 0;
  zorvane_kin::ik::IkResult answer;
};

// Working data of solve_planted_legs for one model and one gait, sized
// once: a warm call allocates nothing. One per thread.
class PlantedLegsData {
 public:
  PlantedLegsData(const zorvane_model::RobotModel& model, const gait::ResolvedGait& gait);
  PlantedLegsData(const PlantedLegsData&) = default;
  PlantedLegsData(PlantedLegsData&&) noexcept = default;
  PlantedLegsData& operator=(const PlantedLegsData&) = default;
  PlantedLegsData& operator=(PlantedLegsData&&) noexcept = default;

  // Whether this data was sized for this model and a gait of this many legs.
  bool fits(const zorvane_model::RobotModel& model, const gait::ResolvedGait& gait) const;

  // ---- Written by solve_planted_legs ----
  zorvane_kin::FkData fk;                    // X_WL of the seed, body at X_WB (yaw seeds read it)
  std::vector<double> q;                     // (dof) the current joint vector: the answer on success
  std::vector<double> ik_seed;               // (dof) the seed of the leg being solved
  // One solver per leg: legs of different joint counts or target kinds keep
  // their own buffer sizes, so no solve resizes another's.
  std::vector<zorvane_kin::ik::IkData> ik;   // (legs)
  zorvane_kin::ik::IkResult answer;          // the last leg's answer; q sized (dof)
};

// Solves the legs of `gait` for the foot targets X_WF (one world pose per
// leg, in leg order; legs beyond the list are not solved) with the body at
// X_WB, starting from `seed` (one value per DOF). Returns the seed with
// every solved leg's joints replaced, as a view of data.q valid until the
// next call; or the first leg whose answer neither converged nor came
// within 1e-4 m and 0.001 rad, the legs after it unsolved. A seed of the
// wrong length, or data of another model, is an internal fault.
zorvane_base::Result<std::span<const double>, PlantedLegFailure> solve_planted_legs(
    const zorvane_model::RobotModel& model, const gait::ResolvedGait& gait, const Pose& X_WB,
    std::span<const Pose> X_WF, std::span<const double> seed, PlantedLegsData& data);

// The refusal of a crouch one of whose legs cannot keep its foot planted:
// "`{robot}` cannot crouch to {depth:.3} m (lean {lean:.3} rad): leg `{leg}`
// cannot keep its foot planted {percent}% of the way ({pos:.1e} m / {rot:.1e}
// rad short) — crouch less deep, or lean less", the shortfalls from the
// solver's answer. `percent` comes written as the caller words it.
std::string crouch_shortfall(std::string_view robot, double depth, double lean, std::string_view leg,
                             std::string_view percent, const zorvane_kin::ik::IkResult& answer);

// The same with fresh data, returning its own joint vector.
zorvane_base::Result<std::vector<double>, PlantedLegFailure> solve_planted_legs(
    const zorvane_model::RobotModel& model, const gait::ResolvedGait& gait, const Pose& X_WB,
    std::span<const Pose> X_WF, std::span<const double> seed);

}  // namespace zorvane_scene::rollout
