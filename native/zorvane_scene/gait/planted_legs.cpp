/*
 * Places each leg's foot on its world target by solving leg IK one leg at a time in the body
 * frame, carrying the joint vector from leg to leg. PlantedLegsData holds the seed's link poses,
 * the running joint vector, a per-leg seed copy and one IK buffer per leg. fits guards its reuse
 * across calls. The span overload fills that data and returns a view of it; the vector overload
 * builds fresh data, delegates and copies the answer out. crouch_shortfall words a failed leg's
 * solver answer as a crouch refusal.
 */
#include "zorvane_scene/gait/planted_legs.hpp"

#include <algorithm>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::InternalError;
using zorvane_base::Result;
using zorvane_base::unexpected;
using zorvane_model::RobotModel;
namespace ik = zorvane_kin::ik;

namespace {

// An unconverged answer this close is still a foot on its foothold.
constexpr double kPosAccept = 1e-4;  // m
// An unconverged leg passes only when both errors are at or under these; either one above fails
// it.
constexpr double kRotAccept = 1e-3;  // rad

}  // namespace

// Every buffer is sized here to the DOF count or leg count, so the solve reuses them instead of
// sizing them itself.
PlantedLegsData::PlantedLegsData(const RobotModel& model, const gait::ResolvedGait& gait)
    : fk(model), q(model.actuated.size(), 0.0), ik_seed(model.actuated.size(), 0.0) {
  ik.reserve(gait.legs.size());
  for (std::size_t i = 0; i < gait.legs.size(); ++i) ik.emplace_back(model);
  answer.q.assign(model.actuated.size(), 0.0);
}

bool PlantedLegsData::fits(const RobotModel& model, const gait::ResolvedGait& gait) const {
  const std::size_t dof = model.actuated.size();
  // Only the leg count of the gait is compared, so another gait with as many legs also fits.
  if (!fk.fits(model) || q.size() != dof || ik_seed.size() != dof || ik.size() != gait.legs.size()) return false;
  return std::all_of(ik.begin(), ik.end(), [&](const ik::IkData& d) { return d.fits(model); });
}

Result<std::span<const double>, PlantedLegFailure> solve_planted_legs(const RobotModel& model,
                                                                      const gait::ResolvedGait& gait, const Pose& X_WB,
                                                                      std::span<const Pose> X_WF,
                                                                      std::span<const double> seed,
                                                                      PlantedLegsData& data) {
  if (seed.size() != model.actuated.size()) throw InternalError("seed has robot DOF");
  if (!data.fits(model, gait)) throw InternalError("planted-leg data sized for another model or gait");
  // The link poses of the seed place the yaw seeds' hips; the hips hang
  // from the body, so the legs solved meanwhile do not move them.
  if (!zorvane_kin::forward_kinematics(model, seed, X_WB, data.fk)) throw InternalError("seed has robot DOF");
  // q starts as the seed; each solved leg overwrites only its own joints.
  std::copy(seed.begin(), seed.end(), data.q.begin());

  // Foot targets are solved in the body frame: X_BF = X_WB⁻¹ · X_WF.
  const Pose X_BW = X_WB.inverse();
  // With four legs and two targets, only legs 0 and 1 are solved; the rest keep their seed values.
  const std::size_t n = std::min(gait.legs.size(), X_WF.size());
  for (std::size_t i = 0; i < n; ++i) {
    const gait::ResolvedLeg& leg = gait.legs[i];
    // Each leg's seed is the current q, so it already holds the answers of earlier legs.
    std::copy(data.q.begin(), data.q.end(), data.ik_seed.begin());
    if (leg.yaw_seed) {
      // The hip link's world pose comes from the seed's FK; when yaw_for yields nothing, that
      // joint keeps its current seed value.
      const auto yaw = leg.yaw_seed->yaw_for(data.fk.X_WL[leg.yaw_seed->link.value()], X_WF[i].translation);
      if (yaw) data.ik_seed[leg.yaw_seed->joint.value()] = *yaw;
    }
    const Pose X_BF = X_BW * X_WF[i];
    if (!ik::solve_ik_into(model, leg.foot_link, X_BF, data.ik_seed, leg.ik, data.ik[i], data.answer)) {
      throw InternalError("seed has robot DOF");
    }
    const ik::IkResult& a = data.answer;
    // For example, an unconverged answer with 5e-5 m and 2e-3 rad still fails, because the
    // rotation error exceeds 1e-3.
    if (!a.converged && (a.pos_error > kPosAccept || a.rot_error > kRotAccept)) {
      // Returning here leaves data.q with the earlier legs solved and this leg and later ones at
      // the seed.
      return unexpected(PlantedLegFailure{i, a});
    }
    // Any change the solver made to DOFs outside this leg is discarded.
    for (zorvane_model::DofIndex d : leg.joints) data.q[d.value()] = a.q[d.value()];
  }
  return std::span<const double>(data.q);
}

Result<std::vector<double>, PlantedLegFailure> solve_planted_legs(const RobotModel& model,
                                                                  const gait::ResolvedGait& gait, const Pose& X_WB,
                                                                  std::span<const Pose> X_WF,
                                                                  std::span<const double> seed) {
  if (seed.size() != model.actuated.size()) throw InternalError("seed has robot DOF");
  PlantedLegsData data(model, gait);
  auto q = solve_planted_legs(model, gait, X_WB, X_WF, seed, data);
  // The failure is moved out unchanged; only a success is copied into an owned vector.
  if (!q) return unexpected(std::move(q.error()));
  return std::vector<double>(q->begin(), q->end());
}

std::string crouch_shortfall(std::string_view robot, double depth, double lean, std::string_view leg,
                             std::string_view percent, const ik::IkResult& answer) {
  using zorvane_base::fmt_exp;
  using zorvane_base::fmt_fixed;
  return zorvane_base::cat("`", robot, "` cannot crouch to ", fmt_fixed(depth, 3), " m (lean ", fmt_fixed(lean, 3),
                           " rad): leg `", leg, "` cannot keep its foot planted ", percent, "% of the way (",
                           fmt_exp(answer.pos_error, 1), " m / ", fmt_exp(answer.rot_error, 1),
                           " rad short) — crouch less deep, or lean less");
}

}  // namespace zorvane_scene::rollout
