// The gait runtime of a walker: the body over its vehicle's frame (parked
// or walking, pitched, raised, bobbing and swaying), the planning of a walk
// when its vehicle is dispatched, and the gait step each tick takes.
//
// The vehicle carries the walker's base pose; the gait tick then replaces
// it by the body pose and remembers the offsets it applied. Every body
// computation starts from the unloaded base (those offsets taken off), so
// ticking twice at one time, or a vehicle move between two ticks, never
// piles one tick's pitch, height, bob or sway onto the next.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/locomotion.hpp"
#include "zorvane_scene/rollout/move_kinds.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/rollout/stages/vehicles.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::InternalError;
using zorvane_scene::detail::Overloaded;

namespace {

double gait_ease(double u) {
  if (!(u > 0)) return 0;
  if (u > 1) return 1;
  return u * u * (3.0 - 2.0 * u);
}

// Ry(−p): a positive pitch raises the body's +x end.
Pose pitch_turn(double p) {
  Pose out;
  if (std::abs(p) >= 1e-12) out.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(-p, Eigen::Vector3d::UnitY()));
  return out;
}

// The offsets of a body over its unloaded base.
struct BodyOffsets {
  double pitch = 0;                                  // rad
  Eigen::Vector3d sway = Eigen::Vector3d::Zero();   // (0, sway, bob), body frame
  double height = 0;                                 // m
};

// The bob and sway of a walking plan at t, (0, sway, bob).
Eigen::Vector3d sway_at(const gait::GaitPlan& plan, double t) {
  if (!plan.sway || !(t < plan.end - kTimeEps)) return Eigen::Vector3d::Zero();
  const gait::Sway& w = *plan.sway;
  if (!(w.start < t && t < w.end)) return Eigen::Vector3d::Zero();
  const double T = w.period;
  const double phi = 2.0 * std::numbers::pi * (t - w.start) / T - std::numbers::pi * w.swing / T;
  const double fade = gait_ease((t - w.start) / (T / 2)) * gait_ease((w.end - t) / (T / 2));
  return {0.0, w.lateral * w.side_sign * std::cos(phi) * fade, w.bob * std::cos(2.0 * phi) * fade};
}

Pose apply_offsets(const Pose& X_WU, const BodyOffsets& o) {
  Pose body = X_WU * pitch_turn(o.pitch);
  body.translation += body.rotation * o.sway;
  body.translation.z() += o.height;
  return body;
}

// A joint of the leg joints or arm swings still driven by one of the
// robot's moves after t: a timed move that owns it and changes it, or a
// drive that owns it.
bool still_driven(const RobotRuntime& rt, DofIndex joint, double t) {
  const std::size_t j = joint.value();
  for (const ActiveMove& m : rt.active) {
    if (std::find(m.joints.begin(), m.joints.end(), joint) == m.joints.end()) continue;
    const auto end = m.end_time();
    if (end && !(*end > t + kTimeEps)) continue;
    const bool changes = std::visit([&](const auto& mv) { return changes_dof(mv, j); }, m.kind);
    if (changes) return true;
  }
  return false;
}

bool claimed(const RobotRuntime& rt, DofIndex joint) {
  return std::any_of(rt.active.begin(), rt.active.end(), [&](const ActiveMove& m) {
    return std::find(m.joints.begin(), m.joints.end(), joint) != m.joints.end();
  });
}

// A collision pair as an ordered key: (kind, index, index) per side, the
// smaller side first.
using PairSide = std::tuple<std::size_t, std::size_t, std::size_t>;
using PairKey = std::pair<PairSide, PairSide>;

PairSide side_key(const zorvane_collide::ColliderRef& ref) {
  return std::visit(Overloaded{
                        [](const zorvane_collide::LinkRef& l) { return PairSide{0, l.robot, l.link.value()}; },
                        [](const zorvane_collide::ObstacleRef& o) { return PairSide{1, o.index, 0}; },
                        [](const zorvane_collide::AttachedRef& a) { return PairSide{2, a.index, 0}; },
                    },
                    ref);
}

std::set<PairKey> pair_set(std::span<const zorvane_collide::CollisionPair> pairs) {
  std::set<PairKey> out;
  for (const auto& p : pairs) {
    PairSide a = side_key(p.a);
    PairSide b = side_key(p.b);
    if (b < a) std::swap(a, b);
    out.emplace(a, b);
  }
  return out;
}

// The refusal of a leg that cannot reach its foot target at t: the hip (the
// origin of the leg's joint nearest the body) to target distance, the
// target's depth below the body, and the solver's report.
SeqError out_of_reach(const zorvane_model::RobotModel& model, const std::string& robot, const gait::ResolvedGait& g,
                      const PlantedLegFailure& f, const Pose& target, std::span<const double> q, const Pose& body,
                      double t, double stride) {
  const gait::ResolvedLeg& leg = g.legs[f.leg];
  const auto X_WL = zorvane_kin::forward_kinematics_with_base(model, q, body);
  if (!X_WL) throw InternalError(cat("a leg out of reach: ", X_WL.error().message()));
  const zorvane_model::Joint& hip = model.joints[model.actuated[leg.joints.back().value()].value()];
  const Eigen::Vector3d p_hip = ((*X_WL)[hip.parent.value()] * hip.origin).translation;
  return SeqError(seq_error::FootfallOutOfReach{
      robot, leg.name, t, (target.translation - p_hip).norm(), target.translation.z() - body.translation.z(), stride,
      cat("the leg stops ", zorvane_base::fmt_exp(f.answer.pos_error, 1), " m / ",
          zorvane_base::fmt_exp(f.answer.rot_error, 1), " rad short after ", f.answer.iters, " iterations")});
}

}  // namespace

// ---- Body poses ---------------------------------------------------------------

Pose MountRuntime::unloaded(const Pose& X_WB) const {
  Pose out = X_WB * (applied_pitch * applied_sway).inverse();
  out.translation.z() -= applied_height;
  return out;
}

Pose MountRuntime::loaded(const Pose& X_WU) const {
  Pose out = X_WU;
  out.translation.z() += applied_height;
  return out * (applied_pitch * applied_sway);
}

Pose MountRuntime::parked_body_at(const Pose& X_WB, double t) const { return parked_body_at(X_WB, t, height, pitch); }

Pose MountRuntime::parked_body_at(const Pose& X_WB, double t, std::span<const gait::BodyRise> height_list,
                                  std::span<const gait::BodyRise> pitch_list) const {
  return apply_offsets(unloaded(X_WB),
                       {gait::pitch_angle(pitch_list, t), Eigen::Vector3d::Zero(), gait::pitch_angle(height_list, t)});
}

Pose MountRuntime::settling_body_at(const Pose& X_WB, double t) const {
  if (!plan) throw InternalError("settling_body_at needs a walker that is walking");
  return apply_offsets(unloaded(X_WB),
                       {gait::pitch_angle(plan->pitch, t), sway_at(*plan, t), gait::pitch_angle(plan->rise, t)});
}

Pose MountRuntime::place_body(const Pose& X_WB, double t) {
  BodyOffsets o;
  if (plan && t < plan->end - kTimeEps) {
    o = {gait::pitch_angle(plan->pitch, t), sway_at(*plan, t), gait::pitch_angle(plan->rise, t)};
  } else {
    // Once the walk has settled the runtime's own keyframes hold the body:
    // they carry the plan's keyframes and, after them, any crouch.
    o = {gait::pitch_angle(pitch, t), Eigen::Vector3d::Zero(), gait::pitch_angle(height, t)};
  }
  const Pose body = apply_offsets(unloaded(X_WB), o);
  applied_pitch = pitch_turn(o.pitch);
  applied_sway = Pose::identity();
  applied_sway.translation = o.sway;
  applied_height = o.height;
  return body;
}

std::vector<Pose> settled_feet(const RolloutModel& model, const RobotsState& robots, const PosesState& poses,
                               RobotIndex robot, double t) {
  const RobotRuntime& rt = robots.runtimes[robot.value()];
  if (!rt.mount || !rt.mount->gait) throw InternalError("settled_feet needs a walker");
  const MountRuntime& m = *rt.mount;
  const gait::ResolvedGait& g = *m.gait;
  const SceneRobot& sr = model.cell->robot_at(robot);
  const std::vector<double>& legs = m.plan ? m.standing : g.stance;
  std::vector<double> q = joints_of(poses, robot);
  for (DofIndex j : g.leg_joints()) q[j.value()] = legs[j.value()];
  const Pose body = m.parked_body_at(poses.world.X_WB[robot.value()], t);
  const auto X_WL = zorvane_kin::forward_kinematics_with_base(*sr.model, q, body);
  if (!X_WL) throw InternalError(cat("settled feet: ", X_WL.error().message()));
  std::vector<Pose> out;
  for (const gait::ResolvedLeg& leg : g.legs) out.push_back((*X_WL)[leg.foot_link.value()]);
  return out;
}

// ---- Starting the walks of a dispatched vehicle ---------------------------------

namespace {

// Arm swings: none while the robot holds something, and only those that
// touch nothing of the robot's own at either extreme, alone or together.
std::vector<gait::ArmSwing> arm_swings(const RolloutModel& rollout_model, const PosesState& poses, WarmQuery& query,
                                       RobotIndex index, const RobotRuntime& rt, const std::vector<double>& joints,
                                       double t) {
  const gait::ResolvedGait& g = *rt.mount->gait;
  std::vector<gait::ArmSwing> swings;
  const bool holds_something = std::any_of(poses.carried.begin(), poses.carried.end(),
                                           [&](const PosesState::Carried& c) { return c.robot == index; });
  if (!holds_something) {
    for (const auto& [joint, amplitude] : g.arm_swing) {
      if (still_driven(rt, joint, t)) continue;
      swings.push_back(gait::ArmSwing{joint, joints[joint.value()], amplitude});
    }
  }
  if (!swings.empty()) {
    // Asked of a query of its own at trial joints, so the bake's warm
    // query keeps what its checks posed.
    SceneQuery trial(warm_query(rollout_model, poses, query).model());
    ScenePoses at = poses.world;
    std::vector<double>& q = at.q[index.value()];
    q = joints;
    const std::set<PairKey> baseline = pair_set(trial.check_self_collisions_for(at, index));
    auto adds_pair = [&](std::span<const gait::ArmSwing> set, double sign) {
      q = joints;
      for (const gait::ArmSwing& s : set) q[s.joint.value()] = s.centre + sign * s.amplitude;
      const std::set<PairKey> now = pair_set(trial.check_self_collisions_for(at, index));
      return std::any_of(now.begin(), now.end(), [&](const PairKey& k) { return !baseline.contains(k); });
    };
    std::vector<gait::ArmSwing> kept;
    for (const gait::ArmSwing& s : swings) {
      const std::span<const gait::ArmSwing> one(&s, 1);
      if (!adds_pair(one, 1.0) && !adds_pair(one, -1.0)) kept.push_back(s);
    }
    if (adds_pair(kept, 1.0) || adds_pair(kept, -1.0)) kept.clear();
    swings = std::move(kept);
  }
  return swings;
}

// Where the feet stand by the previous plan: a leg stands where it last
// landed; a step in flight is kept as pending, and lands where it was
// going from where it lifted off (started from its touch-down point, the
// foot would jump there in one tick).
void feet_from_plan(const gait::GaitPlan& old, const gait::ResolvedGait& g, double t,
                    std::vector<std::pair<Eigen::Vector3d, double>>& start_feet,
                    std::vector<std::optional<gait::Footfall>>& pending) {
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    const gait::LegPlan& lp = old.legs[i];
    const gait::LegWalk* walk = nullptr;
    for (std::size_t k = 0; k < lp.walks.size() && k < old.windows.size(); ++k) {
      if (old.windows[k].first <= t) walk = &lp.walks[k];
    }
    if (walk == nullptr) {
      start_feet[i] = {lp.start_position, lp.start_yaw};
      continue;
    }
    start_feet[i] = {walk->start_position, walk->start_yaw};
    for (const gait::Footfall& f : walk->footfalls) {
      if (f.lift <= t && t < f.land) {
        pending[i] = f;
        break;
      }
      if (f.land <= t) start_feet[i] = {f.position, f.yaw};
    }
  }
}

// Every planned footfall: no foot landing inside a walkable box, no rise
// over max_step, no foot on a tread's edge, and a swing that clears the
// treads on its way, raised over an edge where its own height would cut
// through it (up to twice that height). A step in flight keeps its swing.
Result<void, SeqError> check_footfalls(const SceneRobot& sr, const gait::ResolvedGait& g, gait::GaitPlan& plan,
                                       const std::vector<std::pair<Eigen::Vector3d, double>>& start_feet,
                                       const Treads& treads, double t) {
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    const std::string& leg = g.legs[i].name;
    double previous = start_feet[i].first.z();
    for (gait::LegWalk& walk : plan.legs[i].walks) {
      Pose from;
      from.translation = walk.start_position;
      for (gait::Footfall& f : walk.footfalls) {
        const Eigen::Vector3d sole = f.position - Eigen::Vector3d(0, 0, g.foot_radius);
        if (const auto inside = treads.holding(sole)) {
          const std::string& box = treads.surfaces[inside->tread].name;
          const double height = inside->top - sole.z();
          // A box within reach was passed over for a lower tread under it
          // (stacked treads) for want of margin: the foot lands on its edge.
          if (height <= treads.reach + 1e-9) {
            return std::unexpected(
                SeqError(seq_error::FootOffTread{sr.name, leg, inside->margin, box, f.land, g.foothold}));
          }
          return std::unexpected(SeqError(seq_error::FootInTread{sr.name, leg, box, f.position.x(), f.position.y(),
                                                                 f.position.z(), t, height, g.max_step,
                                                                 treads.reach}));
        }
        const double rise = f.position.z() - previous;
        if (g.max_step && std::abs(rise) > *g.max_step + kTimeEps) {
          return std::unexpected(SeqError(seq_error::StepTooHigh{sr.name, leg, rise, f.position.x(), f.position.y(),
                                                                 f.position.z(), t, *g.max_step}));
        }
        if (auto s = treads.support(f.position.x(), f.position.y(), sole.z()); s && s->margin + 1e-9 < g.foothold) {
          return std::unexpected(SeqError(seq_error::FootOffTread{sr.name, leg, s->margin,
                                                                  treads.surfaces[s->tread].name, f.land, g.foothold}));
        }
        Pose to;
        to.translation = f.position;
        if (f.lift >= t - kTimeEps) {
          const double most = 2.0 * f.height;
          if (const auto clear = treads.swing_clearance(from, to, g.foot_radius, f.height)) {
            if (clear->height > most + 1e-9) {
              return std::unexpected(SeqError(seq_error::SwingOverEdge{
                  sr.name, leg, treads.surfaces[clear->tread].name, f.lift, clear->height, most, g.lift, rise}));
            }
            f.height = std::max(f.height, clear->height);
          }
        }
        previous = f.position.z();
        from = to;
      }
    }
  }
  return {};
}

// The footfall history: what lifts off from now on is replanned; a step in
// flight keeps its place and takes its planned form.
void replan_footfalls(MountRuntime& m, const gait::GaitPlan& plan,
                      const std::vector<std::optional<gait::Footfall>>& pending, double t) {
  const gait::ResolvedGait& g = *m.gait;
  const auto cut = std::find_if(m.footfalls.begin(), m.footfalls.end(),
                                [&](const gait::Footfall& f) { return f.lift >= t - kTimeEps; });
  m.footfalls.erase(cut, m.footfalls.end());
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    for (const gait::LegWalk& walk : plan.legs[i].walks) {
      for (const gait::Footfall& f : walk.footfalls) {
        if (pending[i] && f.leg == pending[i]->leg && f.lift == pending[i]->lift) {
          auto in_flight = std::find_if(m.footfalls.begin(), m.footfalls.end(), [&](const gait::Footfall& h) {
            return h.leg == f.leg && h.lift == f.lift;
          });
          if (in_flight != m.footfalls.end()) {
            *in_flight = f;
            continue;
          }
        }
        m.footfalls.push_back(f);
      }
    }
  }
}

// The body keyframes and the sway history continue from now with the
// plan's own.
void continue_body_keyframes(MountRuntime& m, const gait::GaitPlan& plan, double t) {
  auto splice = [&](std::vector<gait::BodyRise>& list, const std::vector<gait::BodyRise>& add) {
    if (add.empty()) return;
    if (!list.empty() && list.back().t1 > t) list.back().t1 = t;
    list.insert(list.end(), add.begin(), add.end());
  };
  splice(m.pitch, plan.pitch);
  splice(m.height, plan.rise);
  if (plan.sway) {
    if (!m.walk_windows.empty() && m.walk_windows.back().end > t) m.walk_windows.back().end = t;
    const gait::Sway& w = *plan.sway;
    m.walk_windows.push_back(WalkWindow{w.start, w.end, w.period, w.swing, w.bob, w.lateral, w.side_sign});
  }
}

// Where the joints stand once the walk is over: the rest posture (arms at
// their swings' centres) when, under the body parked at the route's end, it
// stands on the last footholds within 1e-6 m, else the legs solved onto them
// from the rest posture (a walk ending on a stair, its hind feet a riser below its
// front feet). A wheel-legged machine rolls into its stance instead.
Result<std::vector<double>, SeqError> standing_posture(const zorvane_model::RobotModel& model,
                                                       const std::string& robot, const gait::ResolvedGait& g,
                                                       MountRuntime& m, const gait::GaitPlan& plan) {
  std::vector<double> rest = plan.rest(g);
  if (m.wheels) return rest;
  const double end = plan.end;
  const Pose body = apply_offsets(plan.profile.end_pose * m.offset,
                                  {gait::pitch_angle(plan.pitch, end), Eigen::Vector3d::Zero(),
                                   gait::pitch_angle(plan.rise, end)});
  const auto X_WL = zorvane_kin::forward_kinematics_with_base(model, rest, body);
  if (!X_WL) throw InternalError(cat("standing posture: ", X_WL.error().message()));
  std::vector<Pose> targets;
  bool level = true;
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    const gait::LegState state = plan.state(g, i, end);
    const auto* planted = std::get_if<gait::LegState::Planted>(&state.value);
    if (planted == nullptr) throw InternalError("a walker's feet are planted once its walk is over");
    targets.push_back(planted->foot);
    if (((*X_WL)[g.legs[i].foot_link.value()].translation - planted->foot.translation).norm() > 1e-6) level = false;
  }
  if (level) return rest;
  if (!m.legs_data || !m.legs_data->fits(model, g)) m.legs_data.emplace(model, g);
  auto solved = solve_planted_legs(model, g, body, targets, rest, *m.legs_data);
  if (!solved) {
    const PlantedLegFailure& f = solved.error();
    return std::unexpected(out_of_reach(model, robot, g, f, targets[f.leg], rest, body, end, 0.0));
  }
  return std::vector<double>(solved->begin(), solved->end());
}

}  // namespace

Result<void, SeqError> start_gaits(const RolloutModel& rollout_model, const ClockState& clock,
                                   const ProgramsState& programs, RobotsState& robots, PosesState& poses,
                                   WarmQuery& query, DeviceIndex vehicle, const gait::BodyProfile& profile) {
  const double t = clock.now;
  const Scene& cell = *rollout_model.cell;
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(rollout_model, clock, programs, std::move(message)));
  };
  const auto walk_windows_of = profile.windows(gait::LegMode::Walk);
  for (const RobotIndex index : rollout_model.riders[vehicle.value()]) {
    const SceneRobot& sr = cell.robot_at(index);
    RobotRuntime& rt = robots.runtimes[index.value()];
    if (!rt.mount || !rt.mount->gait) continue;
    MountRuntime& m = *rt.mount;
    if (walk_windows_of.empty() && !m.plan) continue;
    const gait::ResolvedGait& g = *m.gait;
    const zorvane_model::RobotModel& model = *sr.model;
    auto joint_name = [&](DofIndex d) -> const std::string& {
      return model.joints[model.actuated[d.value()].value()].name;
    };

    // Legs still under a move cannot walk.
    for (const gait::ResolvedLeg& leg : g.legs) {
      for (DofIndex j : leg.joints) {
        if (!still_driven(rt, j, t)) continue;
        return step_error(cat("a move is still driving leg `", leg.name, "` (joint `", joint_name(j),
                              "`); wait for done before the goto"));
      }
    }

    const std::vector<double>& joints = joints_of(poses, index);
    if (joints.size() != model.actuated.size()) throw InternalError("commanded q has robot DOF");

    // Arm swings: none while the robot holds something, and only those that
    // touch nothing of the robot's own at either extreme, alone or together.
    std::vector<gait::ArmSwing> swings = arm_swings(rollout_model, poses, query, index, rt, joints, t);

    place_attached(*rollout_model.cell, poses);

    // Where the feet stand now: under the body with its bob and sway taken
    // off, or where the previous plan put them (a step in flight lands
    // where it was going, from where it lifted off).
    const Pose body = poses.world.X_WB[index.value()] * m.applied_sway.inverse();
    std::vector<std::pair<Eigen::Vector3d, double>> start_feet = gait::feet_at(model, g, joints, body);
    std::vector<std::optional<gait::Footfall>> pending(g.legs.size());
    if (m.plan) feet_from_plan(*m.plan, g, t, start_feet, pending);

    const double reach = g.max_step ? std::max(*g.max_step, 0.3) : 0.3;
    const Treads treads = Treads::make(cell.obstacles, poses.world.X_WO, g.foothold, reach);
    const gait::GroundQuery ground = [&treads](double x, double y, double floor) -> std::optional<double> {
      if (auto s = treads.support(x, y, floor)) return s->top;
      return std::nullopt;
    };
    gait::GaitPlan plan = gait::plan_gait(g, m.offset, profile, start_feet, pending, std::move(swings), ground);

    // Every planned footfall: none inside a box, no rise over max_step, no
    // foot on a tread's edge, every swing clear of the treads.
    if (auto checked = check_footfalls(sr, g, plan, start_feet, treads, t); !checked) return checked;

    // Where the legs will stand once the walk is over.
    auto standing = standing_posture(model, sr.name, g, m, plan);
    if (!standing) return std::unexpected(std::move(standing.error()));

    // The footfall history: what lifts off from now on is replanned; a
    // step in flight keeps its place and takes its planned form.
    replan_footfalls(m, plan, pending, t);

    // The body keyframes and the sway history continue from now with the
    // plan's own.
    continue_body_keyframes(m, plan, t);

    rt.truncate_after(t);
    rt.append_tick(joints_of(poses, index), t);
    m.arm_swings = plan.arm_swings;
    m.standing = std::move(*standing);
    m.plan = std::move(plan);
  }
  return {};
}

// ---- The gait tick ------------------------------------------------------------------

namespace {

// Moves joint j from where it stood at the previous tick towards `target`,
// by no more than its velocity limit allows in one tick.
void approach(const zorvane_model::RobotModel& model, DofIndex j, double target, double dt, const RobotRuntime& rt,
              std::vector<double>& q) {
  const std::size_t k = j.value();
  double step = target - rt.previous[k];
  const auto& limits = model.joints[model.actuated[k].value()].limits;
  if (limits && limits->velocity > 0 && std::isfinite(limits->velocity)) {
    const double most = limits->velocity * dt;
    step = std::clamp(step, -most, most);
  }
  q[k] = rt.previous[k] + step;
}

// A wheel-legged machine's legs that roll after walking go from the posture
// their last step left them in to the stance over the fade the plan gives
// the region's feet, never faster than each joint's velocity limit: set to
// the stance at once, a leg would jump in one tick. A leg whose fade has
// run out keeps closing on the stance at that limit.
void blend_rolling_legs(const zorvane_model::RobotModel& model, const gait::ResolvedGait& g,
                        const gait::GaitPlan& plan, double t, double dt, MountRuntime& m, const RobotRuntime& rt,
                        std::vector<double>& q) {
  for (std::size_t i = 0; i < g.legs.size(); ++i) {
    if (std::isnan(m.roll_since[i])) continue;
    const gait::LegState state = plan.state(g, i, t);
    const auto* rolling = std::get_if<gait::LegState::Rolling>(&state.value);
    if (!rolling) continue;
    const double fade = plan.regions[rolling->region].fade;
    const double u = fade > 1e-12 ? std::clamp((t - m.roll_since[i]) / fade, 0.0, 1.0) : 1.0;
    const double w = u * u * (3.0 - 2.0 * u);
    for (DofIndex j : g.legs[i].joints) {
      const std::size_t k = j.value();
      approach(model, j, m.roll_from[k] + w * (g.stance[k] - m.roll_from[k]), dt, rt, q);
    }
  }
}

// A walking leg whose solution moves a joint faster than its velocity
// limit allows since the previous tick: a climb too steep for the gait's
// period, or a leg swept through a stretched posture. Its joints are not
// slowed, which would leave a planted foot slipping off its foothold.
std::optional<SeqError> too_fast(const zorvane_model::RobotModel& model, const std::string& robot,
                                 const gait::ResolvedGait& g, std::span<const double> q,
                                 std::span<const double> previous, double t, double dt) {
  if (previous.size() != q.size()) return std::nullopt;
  for (const gait::ResolvedLeg& leg : g.legs) {
    for (DofIndex j : leg.joints) {
      const zorvane_model::Joint& joint = model.joints[model.actuated[j.value()].value()];
      if (!joint.limits || !(joint.limits->velocity > 0) || !std::isfinite(joint.limits->velocity)) continue;
      const double rate = std::abs(q[j.value()] - previous[j.value()]) / dt;
      if (rate > joint.limits->velocity * (1 + 1e-9)) {
        const bool prismatic = joint.joint_type == zorvane_model::JointType::Prismatic;
        return SeqError(seq_error::LegJointTooFast{robot, leg.name, joint.name, t, rate, joint.limits->velocity,
                                                   prismatic ? "m/s" : "rad/s"});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void, SeqError> advance_gaits(const RolloutModel& rollout_model, const ClockState& clock, RobotsState& robots,
                                     PosesState& poses) {
  const double t = clock.now;
  const double dt = rollout_model.options.dt;
  for (std::size_t r = 0; r < robots.runtimes.size(); ++r) {
    RobotRuntime& rt = robots.runtimes[r];
    if (!rt.mount || !rt.mount->gait || !rt.mount->plan) continue;
    MountRuntime& m = *rt.mount;
    const gait::ResolvedGait& g = *m.gait;
    const gait::GaitPlan& plan = *m.plan;
    const RobotIndex index(r);
    const SceneRobot& sr = rollout_model.cell->robot_at(index);
    const zorvane_model::RobotModel& model = *sr.model;

    const Pose body = m.place_body(poses.world.X_WB[index.value()], t);
    set_robot_base(poses, index, body);
    std::vector<double>& q = write_joints(poses, index);

    if (!(t < plan.end - kTimeEps)) {
      // The walk is over: the legs stand in the rest posture, unless a
      // crouch has taken them; free arms come back to their centres.
      const bool crouched = !m.crouch.idle() || m.crouch_depth != 0 || m.crouch_lean != 0;
      if (!crouched) {
        for (const gait::ResolvedLeg& leg : g.legs) {
          for (DofIndex j : leg.joints) {
            // A wheel-legged leg still short of the stance when its fade
            // ran out closes on it within its velocity limit.
            if (m.wheels) {
              approach(model, j, g.stance[j.value()], dt, rt, q);
            } else {
              q[j.value()] = m.standing[j.value()];
            }
          }
        }
        if (!m.wheels) {
          if (auto fast = too_fast(model, sr.name, g, q, rt.previous, t, dt)) return std::unexpected(std::move(*fast));
        }
      }
      for (const gait::ArmSwing& s : m.arm_swings) {
        if (!claimed(rt, s.joint)) q[s.joint.value()] = s.centre;
      }
    } else {
      const double profile_end = plan.profile.end;
      const bool cruising = t < profile_end - kTimeEps;
      const double fade = cruising ? 1.0
                                   : std::clamp((plan.end - t) / std::max(plan.end - profile_end, 1e-9), 0.0, 1.0);
      const double wave = std::sin(2.0 * std::numbers::pi * (t - plan.profile.start) / g.period);
      for (const gait::ArmSwing& s : m.arm_swings) {
        if (!cruising && claimed(rt, s.joint)) continue;
        q[s.joint.value()] = s.centre + fade * s.amplitude * wave;
      }

      m.foot_targets.resize(g.legs.size());
      if (m.wheels) {
        m.roll_since.resize(g.legs.size(), std::numeric_limits<double>::quiet_NaN());
        m.roll_from.resize(q.size(), 0.0);
      }
      double stride = 0;
      for (std::size_t i = 0; i < g.legs.size(); ++i) {
        const gait::LegState state = plan.state(g, i, t);
        if (m.wheels && !std::holds_alternative<gait::LegState::Rolling>(state.value)) {
          m.roll_since[i] = std::numeric_limits<double>::quiet_NaN();
        }
        if (const auto* p = std::get_if<gait::LegState::Planted>(&state.value)) {
          m.foot_targets[i] = p->foot;
        } else if (const auto* s = std::get_if<gait::LegState::Swing>(&state.value)) {
          m.foot_targets[i] = gait::swing_pose(s->from, s->to, s->height, s->phase);
          stride = std::max(stride, (s->to.translation - s->from.translation).head<2>().norm());
        } else if (m.wheels) {
          // A wheel-legged machine rolling: the leg holds the stance, its
          // foot riding under the body where the stance puts it, and its
          // wheel turns by the hub's travel (rolled with the vehicle move).
          // Seeded at its own answer, the solve leaves the leg as it is;
          // a leg that just stopped walking is blended into the stance
          // after the solve.
          const gait::ResolvedLeg& leg = g.legs[i];
          if (std::isnan(m.roll_since[i])) {
            m.roll_since[i] = t;
            for (DofIndex j : leg.joints) m.roll_from[j.value()] = q[j.value()];
          }
          for (DofIndex j : leg.joints) q[j.value()] = g.stance[j.value()];
          m.foot_targets[i] = body * leg.stance_foot;
        } else {
          m.foot_targets[i] = std::get<gait::LegState::Rolling>(state.value).foot;
        }
      }
      if (!m.legs_data || !m.legs_data->fits(model, g)) m.legs_data.emplace(model, g);
      auto solved = solve_planted_legs(model, g, body, m.foot_targets, q, *m.legs_data);
      if (!solved) {
        const PlantedLegFailure& f = solved.error();
        return std::unexpected(out_of_reach(model, sr.name, g, f, m.foot_targets[f.leg], q, body, t, stride));
      }
      std::copy(solved->begin(), solved->end(), q.begin());
      if (m.wheels) blend_rolling_legs(model, g, plan, t, dt, m, rt, q);
      if (auto fast = too_fast(model, sr.name, g, q, rt.previous, t, dt)) return std::unexpected(std::move(*fast));
    }

    place_attached(*rollout_model.cell, poses);
    // Walking, every tick is a waypoint; standing, only a tick that moved.
    const bool walking = t < plan.end - kTimeEps;
    if (walking || q != rt.previous) {
      // A standing walker that moves again after a hold records the hold's
      // last tick first, so the path holds until then.
      if (!walking && !rt.times.empty() && rt.times.back() < t - dt - kTimeEps) rt.append_tick(rt.previous, t - dt);
      rt.append_tick(q, t);
    }
    place_carried(rollout_model, robots, poses, index);
  }
  return {};
}

}  // namespace zorvane_scene::rollout
