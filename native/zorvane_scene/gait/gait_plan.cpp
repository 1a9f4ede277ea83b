/*
 * Turns a body profile, a run of route spans each walked or rolled, into a gait plan: pitch
 * keyframes from each linear span's grade, walk windows and the roll regions around them, each
 * leg's footfalls per window, the plan's end time, and body-rise keyframes from the mean foot
 * height. plan_gait runs these steps in a fixed order, because footholds sit under the already
 * pitched body and the end and rise read the finished footfalls. The Planner struct bundles the
 * read-only inputs for placing footholds. GaitPlan::state, owned_at and rest answer queries
 * against the finished plan, and swing_pose, pitch_angle and feet_at are free functions used
 * alongside it.
 */
#include "zorvane_scene/gait/gait_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gait {

using detail::Overloaded;
using zorvane_base::InternalError;

namespace {

constexpr double kTime = 1e-9;      // s: two times count as one
constexpr double kPoint = 1e-9;     // m: two points count as one
// plan_pitch and plan_rise drop any keyframe segment shorter than this, so add_segment never sees
// a zero-length one.
constexpr double kShortest = 1e-12;  // s: the shortest interval that counts
constexpr double kInf = std::numeric_limits<double>::infinity();
// A degenerate period cannot run a leg's schedule away.
constexpr std::size_t kMaxSteps = 1'000'000;

// Eases from 0 to 1 with zero slope at both ends, and the clamp makes times outside a segment hold
// its end values: s = 0.5 gives 0.5, and s = 0.25 gives 0.15625.
double smoothstep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3 - 2 * s);
}

// A rotation about world +z, composed in front of a stance foot's rotation in foot_pose.
Eigen::Quaterniond yaw_turn(double yaw) { return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())); }

// The body pitch as a rotation of the body frame: about its y axis by
// −pitch, none below 1e-12 rad.
Pose pitch_pose(double pitch) {
  Pose p;
  if (std::abs(pitch) >= 1e-12) p.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(-pitch, Eigen::Vector3d::UnitY()));
  return p;
}

// Appends a keyframe segment, extending the last one instead when it is
// flat at the same value and the new one is too (within 1e-12).
void add_segment(std::vector<BodyRise>& out, double t0, double t1, double y0, double y1) {
  // Merging keeps a run of flat keyframes as one segment: (0, 1, 0, 0) followed by (1, 2, 0, 0)
  // becomes (0, 2, 0, 0). A ramp is never merged.
  if (std::abs(y0 - y1) < 1e-12 && !out.empty()) {
    BodyRise& last = out.back();
    if (std::abs(last.y0 - last.y1) < 1e-12 && std::abs(last.y1 - y0) < 1e-12) {
      last.t1 = t1;
      return;
    }
  }
  out.push_back(BodyRise{t0, t1, y0, y1});
}

// Null when the walk has no footfalls, so callers fall back to the walk's start position or window
// end.
const Footfall* last_footfall(const LegWalk& walk) { return walk.footfalls.empty() ? nullptr : &walk.footfalls.back(); }

// Where a walk leaves its foot: its last footfall, or its start.
Eigen::Vector3d walk_last_position(const LegWalk& walk) {
  const Footfall* f = last_footfall(walk);
  return f ? f->position : walk.start_position;
}

// The planner's working state for one call.
struct Planner {
  // The Planner holds only references, so it must not outlive the gait, offset, profile, pitch
  // keyframes and ground query it was built from; plan_gait builds it only after plan.pitch is
  // complete.
  const ResolvedGait& gait;
  const Pose& offset;  // X_VR
  const BodyProfile& profile;
  const std::vector<BodyRise>& pitch;
  const GroundQuery& ground;

  double pitch_at(double t) const { return pitch_angle(pitch, t); }
  Pose pose_at(double t) const { return profile.pose_at(t); }

  // Where leg's stance foot stands under the body at X_WV with pitch θ, its
  // height taken from a walkable surface when the ground query names one.
  Eigen::Vector3d foothold(std::size_t leg, const Pose& X_WV, double theta, double current_z) const {
    // The stance foot's offset is taken in the pitched root frame (vehicle pose, then mount
    // offset, then pitch), so on a slope the foothold moves with the tilted body.
    const Pose X_WR = X_WV * offset * pitch_pose(theta);
    Eigen::Vector3d p = X_WR * gait.legs[leg].stance_foot.translation;
    if (ground) {
      // The query gets the foot's present floor, current z less the foot radius, and an answer h
      // puts the foot centre at h + radius. With no answer, the foot keeps the height of the
      // body-derived point.
      if (const auto h = ground(p.x(), p.y(), current_z - gait.foot_radius)) p.z() = *h + gait.foot_radius;
    }
    return p;
  }
  // The foothold aimed at time t (end_pose from the route's end on).
  Footfall aimed(std::size_t leg, double lift, double land, double target, double current_z) const {
    // The foothold is placed where the body will be at `target`, not at landing. The swing height
    // grows with the climb from current_z: a lift of 0.05 with a 0.1 m step up gives 0.1.
    const Pose P = pose_at(target);
    const Eigen::Vector3d p = foothold(leg, P, pitch_at(target), current_z);
    return Footfall{gait.legs[leg].name, lift, land, p, heading_of(P), nominal_swing_height(gait, current_z, p.z())};
  }
};

// The foot's height at t within a walk: its current foothold, or on its
// way between two of them during a swing.
double walk_height(const LegWalk& walk, double t) {
  // Footfalls are scanned in time order. A landed one sets z, and the first one not yet landed
  // decides: mid-swing the foot eases from the previous z, before lift-off it holds it. For z
  // going from 0 to 0.2 with lift 1 and land 1.5, t = 1.25 gives u = 0.5 and z = 0.1.
  double z = walk.start_position.z();
  for (const Footfall& f : walk.footfalls) {
    if (t >= f.land) {
      z = f.position.z();
      continue;
    }
    if (t >= f.lift) {
      // The 1e-12 floor keeps a zero-length swing from dividing by zero.
      const double u = (t - f.lift) / std::max(f.land - f.lift, 1e-12);
      return z + smoothstep(u) * (f.position.z() - z);
    }
    return z;
  }
  return z;
}

// plan_windows starts each region that follows a window exactly at that window's end, so matching
// the start within kTime finds the region after a window.
const RollRegion* region_at_start(std::span<const RollRegion> regions, double start) {
  for (const RollRegion& r : regions) {
    if (std::abs(r.start - start) <= kTime) return &r;
  }
  return nullptr;
}

// Null when no region leads into that window.
const RollRegion* region_before(std::span<const RollRegion> regions, std::size_t window) {
  for (const RollRegion& r : regions) {
    if (r.before_window && r.window == window) return &r;
  }
  return nullptr;
}

// plan_windows adds at most one region with no window after it, and only after the last window.
const RollRegion* trailing_region(std::span<const RollRegion> regions) {
  for (const RollRegion& r : regions) {
    if (!r.before_window) return &r;
  }
  return nullptr;
}

// The height of one leg's foot at t (see rise_at).
double foot_height(const GaitPlan& plan, const ResolvedGait& gait, std::size_t leg, double t) {
  const LegPlan& lp = plan.legs[leg];
  // A rolling foot sits at the route's own height plus the foot radius.
  const double rolling = plan.profile.pose_at(t).translation.z() + gait.foot_radius;
  // Inside a region the foot eases from its last walked height to rolling height over the region's
  // fade, starting at `since`. With no region, or a fade at or below 1e-12, it is at rolling
  // height at once.
  auto blend = [&](double from, double since, const RollRegion* region) {
    if (!region || region->fade <= 1e-12) return rolling;
    return from + smoothstep((t - since) / region->fade) * (rolling - from);
  };
  for (std::size_t i = 0; i < plan.windows.size(); ++i) {
    // Before the first window, only a region leading into window 0 blends from the plan's starting
    // foot; otherwise window 0's walk answers.
    if (i == 0 && t < plan.windows[0].first) {
      if (const RollRegion* first = region_before(plan.regions, 0); first && t < first->end) {
        return blend(lp.start_position.z(), first->start, first);
      }
    }
    const LegWalk& walk = lp.walks[i];
    // A t before this walk's end (+∞ for the last window) reads its footholds. Past that end, the
    // region starting at the window's end blends, and a later t moves on to the next window.
    if (t < walk.end) return walk_height(walk, t);
    const RollRegion* after = region_at_start(plan.regions, plan.windows[i].second);
    if (after && t < after->end) return blend(walk_last_position(walk).z(), walk.end, after);
  }
  // Reached only when t is past every walk end and no region caught it; the foot blends from where
  // the last walk left it.
  const double from = lp.walks.empty() ? lp.start_position.z() : walk_last_position(lp.walks.back()).z();
  const double since = lp.walks.empty() ? plan.profile.start : lp.walks.back().end;
  return blend(from, since, trailing_region(plan.regions));
}

// The body's rise at t: the mean foot height over the legs, less the foot
// radius and the route's own height.
double rise_at(const GaitPlan& plan, const ResolvedGait& gait, double t) {
  // With no legs the rise is 0. Two legs with foot heights 0.3 and 0.5, radius 0.05 and route
  // height 0.2 give 0.4 − 0.05 − 0.2 = 0.15.
  if (gait.legs.empty()) return 0.0;
  double sum = 0;
  for (std::size_t leg = 0; leg < gait.legs.size(); ++leg) sum += foot_height(plan, gait, leg, t);
  return sum / static_cast<double>(gait.legs.size()) - gait.foot_radius - plan.profile.pose_at(t).translation.z();
}

// The stance foot's rotation is turned by the heading yaw about world +z, and the position is used
// as given.
Pose foot_pose(const ResolvedGait& gait, std::size_t leg, const Eigen::Vector3d& position, double yaw) {
  Pose p;
  p.rotation = yaw_turn(yaw) * gait.legs[leg].stance_foot.rotation;
  p.translation = position;
  return p;
}

}  // namespace

// This is the yaw of the rotated x axis projected onto the world xy plane, so the rotation need
// not be a pure yaw.
double heading_of(const Pose& pose) {
  const Eigen::Quaterniond& q = pose.rotation;
  return std::atan2(2 * (q.x() * q.y() + q.z() * q.w()), q.x() * q.x() + q.w() * q.w() - q.y() * q.y() - q.z() * q.z());
}

// Spans are searched in order, so they must be in driving order with increasing t1. A t before the
// first span's t0 clamps elapsed to zero and returns that span's pose.
Pose BodyProfile::pose_at(double t) const {
  if (t >= end) return end_pose;
  for (const RouteSpan& span : spans) {
    if (!(t < span.t1)) continue;
    const double elapsed = std::max(t - span.t0, 0.0);
    return std::visit(Overloaded{
                          [&](const rollout::VehicleMotion::Linear& m) {
                            Pose p = span.pose;
                            p.translation += m.velocity * elapsed;
                            return p;
                          },
                          [&](const rollout::VehicleMotion::Turn& m) {
                            return rollout::pivot_pose(span.pose, m.centre, m.rate * elapsed);
                          },
                      },
                      span.motion.value);
  }
  return end_pose;
}

// Only spans whose times touch are merged: walk [0,2] and walk [2,5] give [0,5], while walk [0,2],
// roll [2,3], walk [3,5] give [0,2] and [3,5].
std::vector<std::pair<double, double>> BodyProfile::windows(LegMode mode) const {
  std::vector<std::pair<double, double>> out;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    // A span beyond the list is walked.
    const LegMode m = k < modes.size() ? modes[k] : LegMode::Walk;
    if (m != mode) continue;
    if (!out.empty() && std::abs(spans[k].t0 - out.back().second) <= kTime) {
      out.back().second = spans[k].t1;
    } else {
      out.emplace_back(spans[k].t0, spans[k].t1);
    }
  }
  return out;
}

// Unlike windows, both modes appear here, so a walk span followed by a roll span starts a new
// entry.
std::vector<LocomotionSpan> BodyProfile::locomotion() const {
  std::vector<LocomotionSpan> out;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const RouteSpan& s = spans[k];
    const LegMode mode = k < modes.size() ? modes[k] : LegMode::Walk;
    const double distance = std::visit(
        Overloaded{
            [&](const rollout::VehicleMotion::Linear& m) { return m.velocity.norm() * (s.t1 - s.t0); },
            [](const rollout::VehicleMotion::Turn&) { return 0.0; },
        },
        s.motion.value);
    if (!out.empty() && out.back().mode == mode && std::abs(s.t0 - out.back().t1) <= kTime) {
      out.back().t1 = s.t1;
      out.back().distance += distance;
    } else {
      out.push_back(LocomotionSpan{s.t0, s.t1, distance, mode});
    }
  }
  return out;
}

namespace {

// Half the feet's fore-and-aft span: the body takes a slope's pitch over
// the time it needs to cover it.
double feet_half_span(const ResolvedGait& gait) {
  // No legs gives +∞, which later makes every ramp half its span's length. The 1e-6 floor keeps
  // feet lined up fore-and-aft from giving a zero span. Feet at x = −0.3 and 0.4 give 0.35.
  double half_span = kInf;
  if (!gait.legs.empty()) {
    double lo = kInf;
    double hi = -kInf;
    for (const ResolvedLeg& leg : gait.legs) {
      lo = std::min(lo, leg.stance_foot.translation.x());
      hi = std::max(hi, leg.stance_foot.translation.x());
    }
    half_span = 0.5 * std::max(hi - lo, 1e-6);
  }
  return half_span;
}

// Pitch keyframes: the grade of each climbing span, ramped in and out.
void plan_pitch(GaitPlan& plan, double half_span) {
  // The keys run (start, 0), then for each span (t0 + ramp, atan grade) and (t1 − ramp, atan
  // grade), then (end, 0), so the pitch eases between the spans' grades and back to level at the
  // end.
  const BodyProfile& prof = plan.profile;
  std::vector<std::pair<double, double>> keys{{prof.start, 0.0}};
  // The grade carries over: a turn, or a span with no horizontal speed, keeps the previous grade
  // and ramps over half its length.
  double grade = 0;
  for (const RouteSpan& span : prof.spans) {
    const double half = (span.t1 - span.t0) / 2;
    double ramp = half;
    if (const auto* lin = std::get_if<rollout::VehicleMotion::Linear>(&span.motion.value)) {
      // Velocity (1, 0, 0.2) gives h = 1, grade 0.2 and pitch atan(0.2) ≈ 0.197 rad. With a half
      // span of 0.35, it also gives a 0.35 s ramp once the span is at least 0.7 s long.
      const double h = std::hypot(lin->velocity.x(), lin->velocity.y());
      if (h > 1e-9) {
        grade = lin->velocity.z() / h;
        ramp = std::min(half_span / h, half);
      }
    }
    keys.emplace_back(span.t0 + ramp, std::atan(grade));
    keys.emplace_back(span.t1 - ramp, std::atan(grade));
  }
  keys.emplace_back(prof.end, 0.0);
  for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
    const auto& [ta, ya] = keys[k];
    const auto& [tb, yb] = keys[k + 1];
    // Keys closer than kShortest, such as a span's two keys when its ramp is half its length, are
    // skipped rather than joined by a zero-length segment.
    if (tb - ta < kShortest) continue;
    add_segment(plan.pitch, ta, tb, ya, yb);
  }
}

// Walk windows and the roll regions between, before and after them.
void plan_windows(GaitPlan& plan, double swing) {
  const BodyProfile& prof = plan.profile;
  plan.windows = prof.windows(LegMode::Walk);
  // A profile with no walk span still yields one empty window at the start, so every leg has a
  // walk and every region can name a window.
  if (plan.windows.empty()) plan.windows.emplace_back(prof.start, prof.start);
  const std::size_t n_windows = plan.windows.size();
  if (plan.windows[0].first > prof.start + kTime) {
    const double first = plan.windows[0].first;
    // A leading region covers the time before the first window. Its fade is half its length,
    // capped at 1 s: a 1.2 s stretch fades over 0.6 s.
    plan.regions.push_back(RollRegion{true, 0, prof.start, first, std::min(0.5 * std::max(first - prof.start, 0.0), 1.0)});
  }
  for (std::size_t k = 0; k < n_windows; ++k) {
    const double we = plan.windows[k].second;
    // A window that reaches the profile's end gets no region after it.
    if (!(we < prof.end - kTime)) continue;
    const bool more = k + 1 < n_windows;
    const double next = more ? plan.windows[k + 1].first : prof.end;
    // The fade leaves a swing's time for the last step to land first: a 1.5 s gap with a 0.5 s
    // swing fades over 0.5 s. before_window is false only after the last window.
    plan.regions.push_back(RollRegion{more, k + 1, we, next, std::min(0.5 * std::max(next - we - swing, 0.0), 1.0)});
  }
}

// One leg's walk in window `k`: where its foot starts and its footfalls.
LegWalk plan_leg_walk(const GaitPlan& plan, const Planner& planner, const LegPlan& lp, std::size_t leg, std::size_t k,
                      double swing, std::span<const std::optional<Footfall>> pending) {
  const ResolvedGait& gait = planner.gait;
  const BodyProfile& prof = plan.profile;
  const double phase = gait.phases.at(leg);
  const auto [ws, we] = plan.windows[k];
  const bool last_window = we >= prof.end - kTime;
  LegWalk walk;
  double cursor = ws;
  // Only a first window that starts at the profile's start continues the foot from where it stands
  // and from a step already in flight. Any other window starts the foot under the body at ws.
  if (k == 0 && std::abs(ws - prof.start) <= kTime) {
    walk.start_position = lp.start_position;
    walk.start_yaw = lp.start_yaw;
    if (leg < pending.size() && pending[leg]) {
      Footfall first = *pending[leg];
      // When the window has no length, the in-flight step is re-aimed at the foothold under the
      // body at its landing time.
      if (!(ws + kTime < we)) {
        // Re-aimed in flight, the swing keeps the height it rose by.
        const double height = first.height;
        first = planner.aimed(leg, first.lift, first.land, first.land, walk.start_position.z());
        first.height = std::max(first.height, height);
      }
      // Later steps must lift after this landing; the cursor skips any scheduled lift earlier than
      // it.
      cursor = first.land;
      walk.footfalls.push_back(std::move(first));
    }
  } else {
    const Pose P = planner.pose_at(ws);
    walk.start_position =
        (P * planner.offset * pitch_pose(planner.pitch_at(ws))) * gait.legs[leg].stance_foot.translation;
    walk.start_yaw = heading_of(P);
  }

  for (std::size_t step = 0; step < kMaxSteps; ++step) {
    // Lifts follow the gait's rhythm from the window's start: ws 2, period 1 and phase 0.25 give
    // lifts at 2.25, 3.25 and so on.
    const double lift = ws + gait.period * (phase + static_cast<double>(step));
    if (lift < cursor - kTime) continue;
    const double land = lift + swing;
    const Eigen::Vector3d current = walk_last_position(walk);
    double target;
    if (!last_window) {
      // In a window that ends before the route, a step aims at the body half a stance past its
      // landing, cut at the window's end. A step still in the air at the window's end aims at its
      // landing.
      if (lift >= we - kTime) break;
      target = land > we ? land : std::min(land + 0.5 * gait.duty * gait.period, we);
    } else {
      // In the last window, stepping stops once a lift is at or past the route's end and the foot
      // already stands within kPoint of its final foothold; until then it keeps stepping toward
      // end_pose.
      if (lift >= prof.end - kTime) {
        const Eigen::Vector3d final = planner.foothold(leg, prof.end_pose, planner.pitch_at(prof.end), current.z());
        if ((final - current).norm() <= kPoint) break;
      }
      target = land + 0.5 * gait.duty * gait.period;
    }
    walk.footfalls.push_back(planner.aimed(leg, lift, land, target, current.z()));
  }

  // A bounded walk ends at its window's end or its last landing, whichever is later.
  if (last_window) {
    walk.end = kInf;
  } else {
    const Footfall* f = last_footfall(walk);
    walk.end = f ? std::max(we, f->land) : we;
  }
  return walk;
}

// The plan ends when the last foot has landed and every fade has run out.
double plan_end(const GaitPlan& plan) {
  const BodyProfile& prof = plan.profile;
  // The end is the latest of the profile start, every landing, and each bounded walk's end plus
  // the fade of the region after its window. The last window's walk, ending at +∞, adds only its
  // landings.
  double end = prof.start;
  for (const LegPlan& lp : plan.legs) {
    for (std::size_t k = 0; k < lp.walks.size(); ++k) {
      const LegWalk& walk = lp.walks[k];
      if (const Footfall* f = last_footfall(walk)) end = std::max(end, f->land);
      if (std::isfinite(walk.end)) {
        const RollRegion* after = region_at_start(plan.regions, plan.windows[k].second);
        end = std::max(end, walk.end + (after ? after->fade : 0.0));
      }
    }
  }
  // A leading region starting at the profile's start adds its own fade, since no walk end comes
  // before it.
  if (!plan.regions.empty() && plan.regions.front().start == prof.start) {
    end = std::max(end, plan.regions.front().start + plan.regions.front().fade);
  }
  return end;
}

// Rise keyframes at every lift, landing, walk end and fade boundary.
void plan_rise(GaitPlan& plan, const ResolvedGait& gait) {
  // Knots go wherever a foot's height can change pace: lifts, landings, walk ends and their fade
  // ends, and each region's start, fade end and end.
  std::vector<double> knots{plan.profile.start};
  for (const LegPlan& lp : plan.legs) {
    for (const LegWalk& walk : lp.walks) {
      for (const Footfall& f : walk.footfalls) {
        knots.push_back(f.lift);
        knots.push_back(f.land);
      }
      if (std::isfinite(walk.end)) {
        knots.push_back(walk.end);
        for (const RollRegion& r : plan.regions) {
          if (r.start <= walk.end && walk.end <= r.end) {
            knots.push_back(std::min(walk.end + r.fade, r.end));
            break;
          }
        }
      }
    }
  }
  for (const RollRegion& r : plan.regions) {
    knots.push_back(r.start);
    knots.push_back(std::min(r.start + r.fade, r.end));
    knots.push_back(r.end);
  }
  // After sorting, a knot within kTime of the last kept one is dropped, so near-equal times from
  // different legs give one knot.
  std::stable_sort(knots.begin(), knots.end());
  std::vector<double> kept;
  for (double t : knots) {
    if (kept.empty() || t - kept.back() > kTime) kept.push_back(t);
  }
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    if (kept[k + 1] - kept[k] < kShortest) continue;
    // rise_at is sampled only at the knots; between them the keyframe segment stands for it, and
    // flat runs merge in add_segment.
    add_segment(plan.rise, kept[k], kept[k + 1], rise_at(plan, gait, kept[k]), rise_at(plan, gait, kept[k + 1]));
  }
}

}  // namespace

GaitPlan plan_gait(const ResolvedGait& gait, const Pose& offset, BodyProfile profile,
                   std::span<const std::pair<Eigen::Vector3d, double>> start_feet,
                   std::span<const std::optional<Footfall>> pending, std::vector<ArmSwing> arm_swings,
                   const GroundQuery& ground) {
  const std::size_t n_legs = gait.legs.size();
  // Extra start_feet entries are ignored; too few throws.
  if (start_feet.size() < n_legs) {
    throw InternalError("plan_gait needs where every leg's foot stands (a start_feet entry per leg)");
  }
  GaitPlan plan;
  plan.profile = std::move(profile);
  plan.arm_swings = std::move(arm_swings);
  const BodyProfile& prof = plan.profile;
  // A foot's air time per step: duty 0.75 and period 1.2 s give 0.3 s.
  const double swing = (1 - gait.duty) * gait.period;

  // The order matters: footholds read plan.pitch through the Planner, footfalls read the windows,
  // and plan_end and plan_rise read the footfalls.
  plan_pitch(plan, feet_half_span(gait));
  plan_windows(plan, swing);

  // The planner holds references into plan, so plan stays in place until the planner's last use.
  const Planner planner{gait, offset, prof, plan.pitch, ground};

  // The footfall schedule, leg by leg and window by window.
  plan.legs.resize(n_legs);
  for (std::size_t leg = 0; leg < n_legs; ++leg) {
    LegPlan& lp = plan.legs[leg];
    lp.start_position = start_feet[leg].first;
    lp.start_yaw = start_feet[leg].second;
    for (std::size_t k = 0; k < plan.windows.size(); ++k)
      lp.walks.push_back(plan_leg_walk(plan, planner, lp, leg, k, swing, pending));
  }

  plan.end = plan_end(plan);
  plan_rise(plan, gait);

  // The sway runs until the plan's end rather than the route's.
  if (gait.bob > 0 || gait.lateral > 0) {
    plan.sway = Sway{prof.start, plan.end, gait.period, swing, gait.bob, gait.lateral, gait.side_sign};
  }
  return plan;
}

LegState GaitPlan::state(const ResolvedGait& gait, std::size_t leg, double t) const {
  const LegPlan& lp = legs.at(leg);
  // Reports the region leading into a window, with the foot where the previous window left it;
  // throws when no region leads into that window.
  auto rolling_before = [&](std::size_t window, const Eigen::Vector3d& position, double yaw) {
    for (std::size_t r = 0; r < regions.size(); ++r) {
      if (regions[r].before_window && regions[r].window == window) {
        return LegState{LegState::Rolling{r, foot_pose(gait, leg, position, yaw)}};
      }
    }
    throw InternalError("every roll region is planned");
  };
  // Position and yaw carry forward: each walk starts from its start pose, then its landed
  // footfalls, so a region between windows sees the previous walk's last foothold.
  Eigen::Vector3d position = lp.start_position;
  double yaw = lp.start_yaw;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (t < windows[i].first) return rolling_before(i, position, yaw);
    const LegWalk& walk = lp.walks[i];
    position = walk.start_position;
    yaw = walk.start_yaw;
    // Landed footfalls move the foot. The first lifted but not landed one gives a swing with phase
    // (t − lift)/(land − lift), e.g. 0.4 at 1.2 s into a 3 s swing. An unlifted one ends the scan
    // with the foot planted.
    if (t < walk.end) {
      for (const Footfall& f : walk.footfalls) {
        if (t >= f.land) {
          position = f.position;
          yaw = f.yaw;
          continue;
        }
        if (t >= f.lift) {
          return LegState{LegState::Swing{foot_pose(gait, leg, position, yaw), foot_pose(gait, leg, f.position, f.yaw),
                                          (t - f.lift) / (f.land - f.lift), f.height}};
        }
        break;
      }
      return LegState{LegState::Planted{foot_pose(gait, leg, position, yaw)}};
    }
    if (const Footfall* f = last_footfall(walk)) {
      position = f->position;
      yaw = f->yaw;
    }
  }
  // Past every walk end, the foot rolls in the trailing region from its last foothold.
  for (std::size_t r = 0; r < regions.size(); ++r) {
    if (!regions[r].before_window) return LegState{LegState::Rolling{r, foot_pose(gait, leg, position, yaw)}};
  }
  throw InternalError("every roll region is planned");
}

void GaitPlan::owned_at(const ResolvedGait& gait, double t, std::vector<zorvane_model::DofIndex>& out) const {
  out.clear();
  // Leg joints are always owned; arm joints only until kTime before the profile's end.
  for (const ResolvedLeg& leg : gait.legs) out.insert(out.end(), leg.joints.begin(), leg.joints.end());
  if (t < profile.end - kTime) {
    for (const ArmSwing& arm : arm_swings) out.push_back(arm.joint);
  }
}

std::vector<double> GaitPlan::rest(const ResolvedGait& gait) const {
  std::vector<double> q = gait.stance;
  // The stance vector is indexed by each arm joint's DOF value, and .at throws when a joint lies
  // past its end.
  for (const ArmSwing& arm : arm_swings) q.at(arm.joint.value()) = arm.centre;
  return q;
}

Pose swing_pose(const Pose& from, const Pose& to, double height, double s) {
  // s is clamped first, so the lift term height·sin(πs) is zero at both ends and peaks at s = 0.5.
  // The position uses the eased v, but the lift uses the raw s.
  s = std::clamp(s, 0.0, 1.0);
  const double v = smoothstep(s);
  Pose out;
  // Slerp along the shorter arc.
  Eigen::Quaterniond target = to.rotation;
  double dot = from.rotation.dot(target);
  // q and −q are the same rotation, so flipping the target to a non-negative dot keeps the slerp
  // on the shorter arc.
  if (dot < 0) {
    target.coeffs() = -target.coeffs();
    dot = -dot;
  }
  // A dot at or above 1 (equal rotations, or rounding past 1) would put acos out of range, so the
  // start rotation is kept.
  if (dot >= 1) {
    out.rotation = from.rotation;
  } else {
    const double angle = std::acos(dot);
    const double sin_angle = std::sin(angle);
    // A tiny angle takes the target rotation rather than dividing by a near-zero sine.
    if (sin_angle <= 1e-9) {
      out.rotation = to.rotation;
    } else {
      const double a = std::sin((1 - v) * angle) / sin_angle;
      const double b = std::sin(v * angle) / sin_angle;
      // The slerp weights of two unit quaternions give a unit quaternion, so no normalisation
      // follows.
      out.rotation.coeffs() = a * from.rotation.coeffs() + b * target.coeffs();
    }
  }
  const Eigen::Vector3d& p = from.translation;
  const Eigen::Vector3d& q = to.translation;
  // A height of 0.1 at s = 0.5 puts the foot 0.1 m above the midpoint of the two z values.
  out.translation = Eigen::Vector3d(p.x() + v * (q.x() - p.x()), p.y() + v * (q.y() - p.y()),
                                    p.z() + v * (q.z() - p.z()) + height * std::sin(std::numbers::pi * s));
  return out;
}

// Climbs and drops count alike through the absolute value.
double nominal_swing_height(const ResolvedGait& gait, double from_z, double to_z) {
  return gait.lift + 0.5 * std::abs(to_z - from_z);
}

// Before the first segment the value holds the first y0, and after the last it holds the last y1.
// A t in a gap between segments takes the next segment's y0, and a zero-length segment gives its
// y0.
double pitch_angle(std::span<const BodyRise> segments, double t) {
  if (segments.empty()) return 0.0;
  if (t <= segments.front().t0) return segments.front().y0;
  for (const BodyRise& s : segments) {
    if (!(t < s.t1)) continue;
    if (t <= s.t0 || s.t1 - s.t0 <= 1e-12) return s.y0;
    return s.y0 + smoothstep((t - s.t0) / (s.t1 - s.t0)) * (s.y1 - s.y0);
  }
  return segments.back().y1;
}

std::vector<std::pair<Eigen::Vector3d, double>> feet_at(const zorvane_model::RobotModel& model,
                                                        const ResolvedGait& gait, std::span<const double> q,
                                                        const Pose& X_WR) {
  // Forward kinematics gives every link's world pose, and each leg reads its foot link by index.
  auto X_WL = zorvane_kin::forward_kinematics_with_base(model, q, X_WR);
  if (!X_WL) throw InternalError("q has robot DOF");
  // All feet get the root's heading, not their own link's yaw.
  const double yaw = heading_of(X_WR);
  std::vector<std::pair<Eigen::Vector3d, double>> out;
  out.reserve(gait.legs.size());
  for (const ResolvedLeg& leg : gait.legs) out.emplace_back((*X_WL)[leg.foot_link.value()].translation, yaw);
  return out;
}

}  // namespace zorvane_scene::gait
