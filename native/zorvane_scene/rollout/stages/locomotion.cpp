// Locomotion dispatch: when a vehicle is sent along its route, the robots
// mounted on it take the route over. A wheeled rider scans the walkable
// treads along the route for floor steps and decides which legs it rolls
// and which it walks (splitting straight legs where walking begins or ends,
// slowing walked legs to the walking pace); then the route is timed from
// the dispatch into the spans of a body profile, and every robot that is
// running gear gets its locomotion spans.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/locomotion.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::InternalError;
using zorvane_scene::detail::Overloaded;
using gait::LegMode;

// ---- Treads ---------------------------------------------------------------------

Treads Treads::make(std::span<const Obstacle> obstacles, double foothold, double reach) {
  Treads out;
  out.foothold = foothold;
  out.reach = reach;
  for (const Obstacle& o : obstacles) {
    if (!o.walkable) continue;
    const auto* box = std::get_if<zorvane_model::Box>(&o.geometry);
    if (box == nullptr) continue;
    out.surfaces.push_back(Surface{o.pose, box->size / 2.0, o.name});
  }
  return out;
}

Treads Treads::make(std::span<const Obstacle> obstacles, std::span<const zorvane_base::Pose> X_WO, double foothold,
                    double reach) {
  if (X_WO.size() != obstacles.size()) throw InternalError("one pose per obstacle");
  Treads out;
  out.foothold = foothold;
  out.reach = reach;
  for (std::size_t i = 0; i < obstacles.size(); ++i) {
    const Obstacle& o = obstacles[i];
    if (!o.walkable) continue;
    const auto* box = std::get_if<zorvane_model::Box>(&o.geometry);
    if (box == nullptr) continue;
    out.surfaces.push_back(Surface{X_WO[i], box->size / 2.0, o.name});
  }
  return out;
}

std::optional<Treads::Support> Treads::support(double x, double y, double z_ref) const {
  std::optional<Support> best;
  std::optional<Support> best_held;  // with enough margin
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const Surface& s = surfaces[i];
    const double top = s.pose.translation.z() + s.half.z();
    const Eigen::Vector3d local = s.pose.rotation.conjugate() * (Eigen::Vector3d(x, y, z_ref) - s.pose.translation);
    if (!(std::abs(local.x()) <= s.half.x() && std::abs(local.y()) <= s.half.y() && std::abs(top - z_ref) <= reach)) {
      continue;
    }
    const Support here{top, i, std::min(s.half.x() - std::abs(local.x()), s.half.y() - std::abs(local.y()))};
    if (!best || top > best->top) best = here;
    if (here.margin + 1e-9 >= foothold && (!best_held || top > best_held->top)) best_held = here;
  }
  return best_held ? best_held : best;
}

std::optional<Treads::Support> Treads::holding(const Eigen::Vector3d& p_W) const {
  std::optional<Support> best;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const Surface& s = surfaces[i];
    const double top = s.pose.translation.z() + s.half.z();
    const Eigen::Vector3d local = s.pose.rotation.conjugate() * (p_W - s.pose.translation);
    // Strictly inside the footprint: a sole beside a box's side stands
    // clear of it.
    if (!(std::abs(local.x()) < s.half.x() && std::abs(local.y()) < s.half.y())) continue;
    // A sole level with the bottom of a box standing on the floor is in it.
    if (!(local.z() > -s.half.z() - 1e-6 && p_W.z() < top - 1e-6)) continue;
    if (!best || top > best->top) {
      best = Support{top, i, std::min(s.half.x() - std::abs(local.x()), s.half.y() - std::abs(local.y()))};
    }
  }
  return best;
}

namespace {

// The inverse of smoothstep on [0, 1]: the s with s²(3 − 2s) = u.
double unsmoothstep(double u) { return 0.5 - std::sin(std::asin(1.0 - 2.0 * std::clamp(u, 0.0, 1.0)) / 3.0); }

// The sole passes over an edge by this much at the top of its swing, less
// towards its footholds in proportion to the lift's sin(πs).
constexpr double kSwingMargin = 0.005;  // m
// Samples of a swing across one box's footprint, its two crossings included.
constexpr int kSwingSamples = 32;

}  // namespace

std::optional<Treads::SwingClearance> Treads::swing_clearance(const Pose& X_WF0, const Pose& X_WF1,
                                                              double foot_radius, double headroom) const {
  std::optional<SwingClearance> out;
  const Eigen::Vector3d& p_WF0 = X_WF0.translation;
  const Eigen::Vector3d& p_WF1 = X_WF1.translation;
  const double high_sole = std::max(p_WF0.z(), p_WF1.z()) - foot_radius;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const Surface& s = surfaces[i];
    const double top = s.pose.translation.z() + s.half.z();
    if (s.pose.translation.z() - s.half.z() >= high_sole + headroom) continue;
    // The stretch of the swing's straight ground track that lies inside the
    // footprint, as fractions u of the track (swing_pose moves x and y by
    // smoothstep(s) of it).
    const Eigen::Vector3d a = s.pose.rotation.conjugate() * (p_WF0 - s.pose.translation);
    const Eigen::Vector3d b = s.pose.rotation.conjugate() * (p_WF1 - s.pose.translation);
    double u0 = 0;
    double u1 = 1;
    bool crosses = true;
    for (int k = 0; k < 2 && crosses; ++k) {
      const double d = b[k] - a[k];
      if (std::abs(d) < 1e-12) {
        crosses = std::abs(a[k]) < s.half[k];
        continue;
      }
      double enter = (-s.half[k] - a[k]) / d;
      double leave = (s.half[k] - a[k]) / d;
      if (enter > leave) std::swap(enter, leave);
      u0 = std::max(u0, enter);
      u1 = std::min(u1, leave);
      crosses = u0 < u1;
    }
    if (!crosses) continue;
    // Over that stretch the foot's origin must stay foot_radius above the
    // top: z(s) = base(s) + height·sin(πs) ≥ top + foot_radius, base being
    // the path swing_pose takes without lift.
    const double s0 = unsmoothstep(u0);
    const double s1 = unsmoothstep(u1);
    for (int k = 0; k <= kSwingSamples; ++k) {
      const double sk = s0 + (s1 - s0) * static_cast<double>(k) / kSwingSamples;
      const double lift = std::sin(std::numbers::pi * sk);
      if (!(lift > 1e-12)) continue;  // a foothold, checked on its own
      const double base = gait::swing_pose(X_WF0, X_WF1, 0.0, sk).translation.z();
      const double short_by = top + foot_radius - base;
      if (!(short_by > 1e-9)) continue;
      const double height = short_by / lift + kSwingMargin;
      if (!out || height > out->height) out = SwingClearance{height, i};
    }
  }
  return out;
}

// ---- Dispatch -------------------------------------------------------------------

namespace {

// A queued leg with the rider's decision and the distance it covers.
struct Annotated {
  Leg leg;
  LegMode mode = LegMode::Roll;
  double length = 0;  // m
};

bool is_straight(const Annotated& a) { return std::holds_alternative<Leg::Straight>(a.leg.value); }

std::optional<std::size_t> straight_before(const std::vector<Annotated>& legs, std::size_t i) {
  for (std::size_t j = i; j-- > 0;) {
    if (is_straight(legs[j])) return j;
  }
  return std::nullopt;
}

std::optional<std::size_t> straight_after(const std::vector<Annotated>& legs, std::size_t i) {
  for (std::size_t j = i + 1; j < legs.size(); ++j) {
    if (is_straight(legs[j])) return j;
  }
  return std::nullopt;
}

// Walks the treads under a straight leg from `from` to `to`: every change
// of floor height above the threshold where either sample stands on a tread.
std::vector<FloorStep> scan_straight(const Treads& treads, const Eigen::Vector3d& from, const Eigen::Vector3d& to,
                                     double step, double threshold) {
  std::vector<FloorStep> out;
  const double d = (to - from).norm();
  if (!(d >= 1e-9)) return out;
  const auto n = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(d / step)));
  double previous = 0;
  bool previous_on = false;
  for (std::size_t k = 0; k <= n; ++k) {
    const double u = static_cast<double>(k) / static_cast<double>(n);
    const Eigen::Vector3d p = from + (to - from) * u;
    const double z_ref = k == 0 ? p.z() : previous;
    const auto s = treads.support(p.x(), p.y(), z_ref);
    const double floor = s ? s->top : p.z();
    const bool on = s.has_value();
    if (k > 0 && std::abs(floor - previous) > threshold + 1e-9 && (previous_on || on)) {
      out.push_back(FloorStep{floor - previous, p.x(), p.y(), floor, d * u});
    }
    previous = floor;
    previous_on = on;
  }
  return out;
}

// Auto mode: a straight roll before the first floor step of a leg is cut
// `lead_in` before it (the rest walked), and one after the last step is
// cut `lead_out` after it; a roll left shorter than `min_gap` is walked
// whole. The legs start at `position`.
void split_at_walk_bounds(std::vector<Annotated>& legs, const std::vector<std::vector<FloorStep>>& steps,
                          const Eigen::Vector3d& position, double lead_in, double lead_out, double min_gap) {
  std::vector<std::tuple<std::size_t, double, bool>> splits;  // (leg, distance, walk first)
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (steps[i].empty()) continue;
    const double first = steps[i].front().along;
    const double last = steps[i].back().along;
    if (first < lead_in) {
      if (const auto j = straight_before(legs, i); j && legs[*j].mode == LegMode::Roll) {
        const double cut = legs[*j].length - (lead_in - first);
        if (cut >= min_gap) splits.emplace_back(*j, cut, false);
        else legs[*j].mode = LegMode::Walk;
      }
    }
    if (legs[i].length - last < lead_out) {
      if (const auto k = straight_after(legs, i); k && legs[*k].mode == LegMode::Roll) {
        const double s = lead_out - (legs[i].length - last);
        if (legs[*k].length - s < min_gap) legs[*k].mode = LegMode::Walk;
        else splits.emplace_back(*k, s, true);
      }
    }
  }
  std::stable_sort(splits.begin(), splits.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  splits.erase(std::unique(splits.begin(), splits.end(),
                           [](const auto& a, const auto& b) { return std::get<0>(a) == std::get<0>(b); }),
               splits.end());
  std::vector<Eigen::Vector3d> starts;
  Eigen::Vector3d at = position;
  for (const Annotated& a : legs) {
    starts.push_back(at);
    std::visit(Overloaded{[](const Leg::Turn&) {}, [&](const Leg::Arc& arc) { at = arc.target; },
                          [&](const Leg::Straight& s) { at = s.target; }},
               a.leg.value);
  }
  for (const auto& [j, s, walk_first] : splits) {
    const auto* straight = std::get_if<Leg::Straight>(&legs[j].leg.value);
    if (straight == nullptr) continue;
    const Eigen::Vector3d P = starts[j];
    const Eigen::Vector3d Q = straight->target;
    const Eigen::Vector3d velocity = straight->velocity;
    const double L = legs[j].length;
    const LegMode head = walk_first ? LegMode::Walk : LegMode::Roll;
    const LegMode tail = walk_first ? LegMode::Roll : LegMode::Walk;
    legs[j] = Annotated{{Leg::Straight{P + (Q - P) * (s / L), velocity}}, head, s};
    legs.insert(legs.begin() + static_cast<std::ptrdiff_t>(j) + 1,
                Annotated{{Leg::Straight{Q, velocity}}, tail, L - s});
  }
}

// Rolls too short to be worth the wheels (shorter than `min_gap`, or
// quicker than a step and two seconds) are walked as well.
void walk_short_rolls(std::vector<Annotated>& legs, const gait::ResolvedGait& gait, double heading, double min_gap) {
  const double min_roll_time = (1.0 - gait.duty) * gait.period + 2.0;
  std::vector<double> durations;
  double h = heading;
  for (const Annotated& a : legs) {
    durations.push_back(std::visit(Overloaded{
                                       [&](const Leg::Turn& turn) {
                                         const double d = std::abs(wrap_angle(turn.heading - h)) / std::abs(turn.rate);
                                         h = turn.heading;
                                         return d;
                                       },
                                       [&](const Leg::Arc& arc) {
                                         const double d = std::abs(wrap_angle(arc.heading - h)) / std::abs(arc.rate);
                                         h = arc.heading;
                                         return d;
                                       },
                                       [&](const Leg::Straight& s) { return a.length / s.velocity.norm(); },
                                   },
                                   a.leg.value));
  }
  for (std::size_t i = 0; i < legs.size();) {
    if (legs[i].mode != LegMode::Roll) {
      ++i;
      continue;
    }
    std::size_t end = i;
    double length = 0;
    double duration = 0;
    while (end < legs.size() && legs[end].mode == LegMode::Roll) {
      length += legs[end].length;
      duration += durations[end];
      ++end;
    }
    if (length < min_gap || duration < min_roll_time) {
      for (std::size_t k = i; k < end; ++k) legs[k].mode = LegMode::Walk;
    }
    i = end;
  }
}

// The route timed from the dispatch at t: one span per leg that takes time,
// with the leg's mode where one was decided. `position` is where the route
// starts in, where it ends out.
gait::BodyProfile time_route(const std::deque<Leg>& route, std::span<const LegMode> leg_modes, double t,
                             double heading, Eigen::Vector3d& position) {
  gait::BodyProfile profile;
  profile.start = t;
  double T = t;
  double H = heading;
  Eigen::Vector3d P = position;
  for (std::size_t i = 0; i < route.size(); ++i) {
    Pose pose;
    pose.rotation = yaw_rotation(H);
    pose.translation = P;
    std::optional<gait::RouteSpan> span;
    std::visit(Overloaded{
                   [&](const Leg::Turn& turn) {
                     const double d = wrap_angle(turn.heading - H) / turn.rate;
                     if (d > 1e-12) span = gait::RouteSpan{T, T + d, pose, {VehicleMotion::Turn{P, turn.rate}}};
                     H = turn.heading;
                   },
                   [&](const Leg::Straight& s) {
                     const double d = (s.target - P).norm() / s.velocity.norm();
                     if (d > 1e-12) span = gait::RouteSpan{T, T + d, pose, {VehicleMotion::Linear{s.velocity}}};
                     P = s.target;
                   },
                   [&](const Leg::Arc& arc) {
                     const double d = wrap_angle(arc.heading - H) / arc.rate;
                     if (d > 1e-12) span = gait::RouteSpan{T, T + d, pose, {VehicleMotion::Turn{arc.centre, arc.rate}}};
                     H = arc.heading;
                     P = arc.target;
                   },
               },
               route[i].value);
    if (!span) continue;
    T = span->t1;
    profile.spans.push_back(std::move(*span));
    if (i < leg_modes.size()) profile.modes.push_back(leg_modes[i]);
  }
  profile.end = T;
  profile.end_pose.rotation = yaw_rotation(H);
  profile.end_pose.translation = P;
  position = P;
  return profile;
}

// A wheeled rider takes the vehicle's queued legs over: the treads along
// the route scanned for floor steps, then per leg whether it rolls or
// walks (auto mode splits straight legs where walking begins or ends and
// slows walked legs to the walking pace). The legs are rewritten in place;
// their modes come back in leg order.
Result<std::vector<LegMode>, SeqError> rider_leg_modes(const RolloutModel& model, DeviceRuntime::Vehicle& v,
                                                       const RobotsState& robots, const PosesState& poses,
                                                       const ProgramsState& programs, const ClockState& clock,
                                                       DeviceIndex device, RobotIndex rider,
                                                       const Eigen::Vector3d& position, double heading, double t) {
  const std::string& vehicle = model.devices[device.value()].name;
  const auto* record = &device_kind<seq::DeviceKind::Vehicle>(model, device.value());
  const SceneRobot& sr = model.cell->robots[rider.value()];
  const MountRuntime& m = *robots.runtimes[rider.value()].mount;
  if (!sr.mount->drive) throw InternalError(cat("`", sr.name, "` rides as wheeled but has no wheel drive"));
  const seq::WheelDrive& drive = *sr.mount->drive;
  const gait::ResolvedGait* g = m.gait ? &*m.gait : nullptr;

  // The floor scan's sampling and the treads it reads.
  double step = 0;
  double foothold = 0;
  double reach = 0.3;
  if (g != nullptr) {
    step = std::max(g->foot_radius, 0.001);
    foothold = g->foothold;
    if (g->max_step) reach = std::max(*g->max_step, 0.3);
  } else {
    const double radius = drive.wheels.empty() ? 0.05 : drive.wheels.front().radius;
    foothold = radius;
    step = std::max(radius, 0.001);
  }
  const double threshold = std::max(drive.max_step.value_or(0.0), 0.005);
  const Treads treads = Treads::make(model.cell->obstacles, poses.world.X_WO, foothold, reach);

  std::vector<Annotated> legs;
  std::vector<std::vector<FloorStep>> steps;
  Eigen::Vector3d p = position;
  for (const Leg& leg : v.legs) {
    Annotated a{leg, LegMode::Roll, 0};
    std::vector<FloorStep> found;
    std::visit(Overloaded{
                   [](const Leg::Turn&) {},
                   [&](const Leg::Arc& arc) {
                     const Eigen::Vector3d from = p - arc.centre;
                     const Eigen::Vector3d to = arc.target - arc.centre;
                     a.length = from.norm() * std::atan2(from.cross(to).norm(), from.dot(to));
                     p = arc.target;
                   },
                   [&](const Leg::Straight& s) {
                     a.length = (s.target - p).norm();
                     found = scan_straight(treads, p, s.target, step, threshold);
                     p = s.target;
                   },
               },
               leg.value);
    a.mode = found.empty() ? LegMode::Roll : LegMode::Walk;
    legs.push_back(std::move(a));
    steps.push_back(std::move(found));
  }

  const auto first_step =
      std::find_if(steps.begin(), steps.end(), [](const std::vector<FloorStep>& s) { return !s.empty(); });
  const bool stepped = first_step != steps.end();
  if (stepped && (g == nullptr || drive.mode == seq::LocomotionMode::Roll)) {
    const FloorStep& f = first_step->front();
    return std::unexpected(SeqError(seq_error::FloorStepTooHigh{vehicle, sr.name, f.rise, f.x, f.y, f.z,
                                                                t, drive.max_step.value_or(0.0)}));
  }
  if (g == nullptr || drive.mode == seq::LocomotionMode::Roll) {
    for (Annotated& a : legs) a.mode = LegMode::Roll;
  } else if (drive.mode == seq::LocomotionMode::Walk) {
    for (Annotated& a : legs) a.mode = LegMode::Walk;
  } else {
    if (!sr.mount->gait) throw InternalError(cat("`", sr.name, "`: a walking rider has a gait"));
    const seq::GaitSpec& spec = *sr.mount->gait;

    // Walking windows: lead-in before the first step, lead-out after the
    // last, each taken from the neighbouring straight leg.
    double front = -std::numeric_limits<double>::infinity();
    double rear = std::numeric_limits<double>::infinity();
    for (const gait::ResolvedLeg& leg : g->legs) {
      front = std::max(front, leg.stance_foot.translation.x());
      rear = std::min(rear, leg.stance_foot.translation.x());
    }
    const double min_gap = 2.0 * (std::abs(front - rear) + 2.0 * g->foot_radius);
    const double walk_speed = std::min(record->speed, spec.speed ? *spec.speed : 0.6 * g->max_stride / g->period);
    const double lead_in = front + g->foot_radius + 0.05;
    const double lead_out = g->foot_radius + walk_speed * g->period - rear + 0.05;
    split_at_walk_bounds(legs, steps, position, lead_in, lead_out, min_gap);
    for (std::size_t i = 0; i < legs.size(); ++i) {
      if (is_straight(legs[i])) continue;
      const auto before = straight_before(legs, i);
      const auto after = straight_after(legs, i);
      if ((before && legs[*before].mode == LegMode::Walk) || (after && legs[*after].mode == LegMode::Walk)) {
        legs[i].mode = LegMode::Walk;
      }
    }

    const bool walks = std::any_of(legs.begin(), legs.end(), [](const Annotated& a) { return a.mode == LegMode::Walk; });
    if (walks) {
      // Rolls too short to be worth the wheels are walked as well.
      walk_short_rolls(legs, *g, heading, min_gap);

      const double walk_turn = spec.turn_speed ? std::min(record->turn_speed, *spec.turn_speed) : record->turn_speed;
      if (auto ok = gait::check_stride(*g, sr.mount->offset.rotation, walk_speed, walk_turn); !ok) {
        return std::unexpected(step_failed(model, clock, programs,
                                           cat("robot `", sr.name, "` walks part of this route: ", ok.error().message())));
      }
      for (Annotated& a : legs) {
        if (a.mode != LegMode::Walk) continue;
        std::visit(Overloaded{
                       [&](Leg::Turn& turn) { turn.rate = std::copysign(walk_turn, turn.rate); },
                       [&](Leg::Arc& arc) { arc.rate = std::copysign(walk_turn, arc.rate); },
                       [&](Leg::Straight& s) { s.velocity = s.velocity.normalized() * walk_speed; },
                   },
                   a.leg.value);
      }
    }
  }

  v.legs.clear();
  std::vector<LegMode> leg_modes;
  for (Annotated& a : legs) {
    leg_modes.push_back(a.mode);
    v.legs.push_back(std::move(a.leg));
  }
  return leg_modes;
}

}  // namespace

Result<gait::BodyProfile, SeqError> dispatch_locomotion(const RolloutModel& model, const ClockState& clock,
                                                        const ProgramsState& programs, const PosesState& poses,
                                                        RobotsState& robots, EquipmentState& equipment,
                                                        DeviceIndex device, Eigen::Vector3d& position, double heading,
                                                        double t) {
  const std::string& vehicle = model.devices[device.value()].name;
  auto* v = std::get_if<DeviceRuntime::Vehicle>(&equipment.devices[device.value()].value);
  if (v == nullptr) throw InternalError(cat("dispatch_locomotion needs a dispatched vehicle, not `", vehicle, "`"));
  const std::vector<RobotIndex>& mounted = model.riders[device.value()];
  std::optional<RobotIndex> rider;
  for (RobotIndex r : mounted) {
    if (robots.runtimes[r.value()].mount && robots.runtimes[r.value()].mount->wheels) {
      rider = r;
      break;
    }
  }

  std::vector<LegMode> leg_modes;
  if (rider) {
    auto modes = rider_leg_modes(model, *v, robots, poses, programs, clock, device, *rider, position, heading, t);
    if (!modes) return std::unexpected(std::move(modes.error()));
    leg_modes = std::move(*modes);
  }

  // The route timed from the dispatch.
  gait::BodyProfile profile = time_route(v->legs, leg_modes, t, heading, position);

  const std::vector<gait::LocomotionSpan> spans = profile.locomotion();
  for (RobotIndex r : mounted) {
    RobotRuntime& rt = robots.runtimes[r.value()];
    if (!rt.mount || (!rt.mount->gait && !rt.mount->wheels)) continue;
    rt.mount->locomotion.insert(rt.mount->locomotion.end(), spans.begin(), spans.end());
  }
  return profile;
}

Result<void, SeqError> hand_over_route(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                       RobotsState& robots, EquipmentState& equipment, PosesState& poses,
                                       WarmQuery& query, DeviceIndex vehicle) {
  // The robots mounted on the vehicle take the route over: wheels roll it,
  // legs walk it.
  const auto& v = std::get<DeviceRuntime::Vehicle>(equipment.devices[vehicle.value()].value);
  Eigen::Vector3d at = v.position;
  auto profile = dispatch_locomotion(model, clock, programs, poses, robots, equipment, vehicle, at, v.heading,
                                     clock.now);
  if (!profile) return std::unexpected(std::move(profile.error()));
  start_wheels(model, clock, poses, robots, vehicle, *profile);
  return start_gaits(model, clock, programs, robots, poses, query, vehicle, *profile);
}

}  // namespace zorvane_scene::rollout
