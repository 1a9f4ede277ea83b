// Gait planning: keyframe profiles and swing poses worked by hand; a
// hand-built quadruped's footfall schedule (trot timing, footholds at the
// middle of the coming stance, the final footholds, caps); walk windows,
// pauses and roll regions with their fades; pitch on a ramp and rise over a
// walkable box; and real quadrupeds walking a straight route, a turn and a
// climb onto a platform, whose planted feet, solved by the leg IK and read
// back by forward kinematics, stay put. Per-tick evaluation allocates
// nothing.

#include <cmath>
#include <deque>
#include <filesystem>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gait_fixtures.hpp"
#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"

namespace gait_plan_test_file {
namespace {

using namespace gait_test;
using Eigen::Vector3d;
using zorvane_base::Pose;
namespace gait = zorvane_scene::gait;
namespace rollout = zorvane_scene::rollout;
constexpr double kPi = std::numbers::pi;

Pose vehicle_at(const Vector3d& p, double heading) {
  Pose X;
  X.translation = p;
  X.rotation = rollout::yaw_rotation(heading);
  return X;
}

gait::BodyProfile straight(const Vector3d& from, const Vector3d& to, double speed, double t0) {
  const Vector3d d = to - from;
  return profile_of({rollout::Leg{rollout::Leg::Straight{to, d.normalized() * speed}}}, from, std::atan2(d.y(), d.x()),
                    t0);
}

// A resolved gait with its robot.
struct Walking {
  RobotModel model;
  gait::ResolvedGait gait;
};

Walking stool_walking(seq::GaitSpec spec = stool_gait()) {
  Walking w{stool(), {}};
  auto g = gait::resolve_gait(w.model, spec, w.model.neutral_positions());
  EXPECT_TRUE(g.has_value()) << g.error().message();
  w.gait = std::move(*g);
  return w;
}

// Where every stance foot stands under the vehicle at X_WV (no pitch).
std::vector<std::pair<Vector3d, double>> stance_feet(const gait::ResolvedGait& g, const Pose& X_WV) {
  std::vector<std::pair<Vector3d, double>> out;
  for (const auto& leg : g.legs) {
    out.emplace_back((X_WV * g.stand_pose) * leg.stance_foot.translation, gait::heading_of(X_WV));
  }
  return out;
}

gait::GaitPlan plan(const gait::ResolvedGait& g, const gait::BodyProfile& p,
                    const std::vector<std::pair<Vector3d, double>>& feet, const gait::GroundQuery& ground = {},
                    std::vector<gait::ArmSwing> arms = {}, std::vector<std::optional<gait::Footfall>> pending = {}) {
  return gait::plan_gait(g, g.stand_pose, p, feet, pending, std::move(arms), ground);
}

TEST(GaitKeyframes, PitchAngleEasesWithinSegmentsAndHoldsOutside) {
  const std::vector<gait::BodyRise> segs = {{1, 2, 0, 1}, {2, 2, 5, 5}, {2, 4, 1, 1}, {4, 5, 1, -1}};
  struct Case {
    double t, value;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {1.5, 0.5}, {1.25, 0.15625}, {3, 1}, {4.5, 0}, {5, -1}, {9, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_NEAR(gait::pitch_angle(segs, c.t), c.value, 1e-15);
  }
  EXPECT_EQ(gait::pitch_angle({}, 3.0), 0.0);
}

TEST(GaitKeyframes, SwingPoseLiftsByTheFullHeightAtMidSwingAndClampsItsPhase) {
  Pose from;
  from.translation = {0, 0, 0.1};
  Pose to;
  to.translation = {0.2, 0.1, 0.3};
  to.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Vector3d::UnitZ()));
  const Pose mid = gait::swing_pose(from, to, 0.07, 0.5);
  EXPECT_NEAR((mid.translation - Vector3d(0.1, 0.05, 0.2 + 0.07)).norm(), 0, 1e-15);
  EXPECT_NEAR(mid.rotation.angularDistance(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Vector3d::UnitZ()))), 0, 1e-12);
  const Pose over = gait::swing_pose(from, to, 0.07, 1.3);
  EXPECT_NEAR((over.translation - to.translation).norm(), 0, 1e-15);
  EXPECT_NEAR(over.rotation.angularDistance(to.rotation), 0, 1e-12);
  // The shorter arc: a target quaternion of the opposite sign is the same turn.
  Pose flipped = to;
  flipped.rotation.coeffs() = -to.rotation.coeffs();
  EXPECT_NEAR(gait::swing_pose(from, flipped, 0.07, 0.5).rotation.angularDistance(mid.rotation), 0, 1e-12);
  // s = 0.25: smoothstep 0.15625 across, sin(π/4) of the lift.
  const Pose quarter = gait::swing_pose(from, to, 0.07, 0.25);
  EXPECT_NEAR(quarter.translation.x(), 0.2 * 0.15625, 1e-15);
  EXPECT_NEAR(quarter.translation.z(), 0.1 + 0.15625 * 0.2 + 0.07 * std::sin(kPi / 4), 1e-15);
}

TEST(GaitPlan, ATrotOnAStraightRouteStepsOnTimeAndLandsUnderTheComingStance) {
  const Walking w = stool_walking();
  const auto& g = w.gait;  // trot: phases 0, 0.5, 0.5, 0; duty 0.5; period 0.5
  // 2 m along +x at 0.25 m/s: 8 s.
  const auto p = straight({0, 0, 0}, {2, 0, 0}, 0.25, 1.0);
  const auto pl = plan(g, p, stance_feet(g, vehicle_at({0, 0, 0}, 0)));
  ASSERT_EQ(pl.windows.size(), 1u);
  EXPECT_EQ(pl.windows[0], (std::pair<double, double>(1.0, 9.0)));
  EXPECT_TRUE(pl.regions.empty());
  ASSERT_EQ(pl.legs.size(), 4u);
  for (std::size_t leg = 0; leg < 4; ++leg) {
    SCOPED_TRACE(leg);
    const auto& falls = pl.legs[leg].walks.at(0).footfalls;
    ASSERT_FALSE(falls.empty());
    const double phase = (leg == 1 || leg == 2) ? 0.25 : 0.0;
    for (std::size_t k = 0; k < falls.size(); ++k) {
      EXPECT_NEAR(falls[k].lift, 1.0 + phase + 0.5 * static_cast<double>(k), 1e-12);
      EXPECT_NEAR(falls[k].land - falls[k].lift, 0.25, 1e-12);  // (1 − duty) × period in the air
    }
    // The first step lands where the stance foot stands a quarter period
    // after touch-down: the vehicle at x = 0.25 × (lift + 0.25 + 0.125 − 1).
    const double x = 0.25 * (falls[0].lift + 0.375 - 1.0);
    const Vector3d under = (vehicle_at({x, 0, 0}, 0) * g.stand_pose) * g.legs[leg].stance_foot.translation;
    EXPECT_NEAR((falls[0].position - under).norm(), 0, 1e-12);
    EXPECT_NEAR(falls[0].position.z(), 0.02, 1e-12);  // foot_radius above the floor
    // The last step puts the foot under the body at the route's end, and
    // no step follows once it is there.
    const Vector3d final = (p.end_pose * g.stand_pose) * g.legs[leg].stance_foot.translation;
    EXPECT_NEAR((falls.back().position - final).norm(), 0, 1e-12);
    EXPECT_LT(falls.back().lift, 9.0 + 0.5 + 1e-9);
    EXPECT_TRUE(std::isinf(pl.legs[leg].walks[0].end));
    for (std::size_t k = 1; k < falls.size(); ++k) {
      EXPECT_LE((falls[k].position - falls[k - 1].position).norm(), g.max_stride);
    }
  }
  // Flat and level: no pitch, no rise; the plan ends with the last landing.
  for (const auto& s : pl.pitch) EXPECT_TRUE(s.y0 == 0 && s.y1 == 0);
  for (double t = 1.0; t < 10.0; t += 0.01) EXPECT_NEAR(gait::pitch_angle(pl.rise, t), 0, 1e-12);
  double last_land = 0;
  for (const auto& lp : pl.legs) last_land = std::max(last_land, lp.walks[0].footfalls.back().land);
  EXPECT_EQ(pl.end, last_land);
  EXPECT_FALSE(pl.sway.has_value());
}

TEST(GaitPlan, WithoutSpansOnlyAFootAwayFromItsStanceSteps) {
  const Walking w = stool_walking();
  const auto& g = w.gait;
  gait::BodyProfile p;
  p.start = p.end = 2.0;
  p.end_pose = vehicle_at({1, 1, 0}, 0.3);
  auto feet = stance_feet(g, p.end_pose);
  feet[2].first.x() += 0.1;
  const auto pl = plan(g, p, feet);
  ASSERT_EQ(pl.windows.size(), 1u);
  EXPECT_EQ(pl.windows[0], (std::pair<double, double>(2.0, 2.0)));
  for (std::size_t leg = 0; leg < 4; ++leg) {
    SCOPED_TRACE(leg);
    const auto& falls = pl.legs[leg].walks.at(0).footfalls;
    if (leg != 2) {
      EXPECT_TRUE(falls.empty());
      continue;
    }
    ASSERT_EQ(falls.size(), 1u);
    EXPECT_NEAR(falls[0].lift, 2.25, 1e-12);  // phase 0.5 of a 0.5 s period
    EXPECT_NEAR((falls[0].position - stance_feet(g, p.end_pose)[2].first).norm(), 0, 1e-12);
  }
  EXPECT_NEAR(pl.end, 2.5, 1e-12);
}

TEST(GaitPlan, APendingStepLeadsAndTheScheduleResumesAfterItLands) {
  const Walking w = stool_walking();
  const auto& g = w.gait;
  const auto p = straight({0, 0, 0}, {1, 0, 0}, 0.25, 0.0);
  const auto feet = stance_feet(g, vehicle_at({0, 0, 0}, 0));
  std::vector<std::optional<gait::Footfall>> pending(4);
  pending[0] = gait::Footfall{"FR", -0.1, 0.15, {0.35, -0.2, 0.02}, 0.0};
  const auto pl = plan(g, p, feet, {}, {}, pending);
  const auto& falls = pl.legs[0].walks[0].footfalls;
  ASSERT_GE(falls.size(), 2u);
  EXPECT_EQ(falls[0].position, Vector3d(0.35, -0.2, 0.02));  // kept: the window is not empty
  EXPECT_NEAR(falls[1].lift, 0.5, 1e-12);  // the lift at 0 is before the pending landing
  // Mid-flight at the plan's start, the leg swings from where it stood.
  const auto s = pl.state(g, 0, 0.0);
  const auto* swing = std::get_if<gait::LegState::Swing>(&s.value);
  ASSERT_NE(swing, nullptr);
  EXPECT_NEAR(swing->phase, 0.4, 1e-12);
  EXPECT_EQ(swing->from.translation, feet[0].first);
}

TEST(GaitPlan, APauseAndATrailingRollBecomeRollRegionsWithTheirFades) {
  const Walking w = stool_walking();
  const auto& g = w.gait;
  // Walk 0–2 s, stand 2–3 s, walk 3–5 s, then roll 5–7 s.
  gait::BodyProfile p;
  p.start = 0;
  p.end = 7;
  const Pose a = vehicle_at({0, 0, 0}, 0);
  const Pose b = vehicle_at({0.5, 0, 0}, 0);
  const Pose c = vehicle_at({1.0, 0, 0}, 0);
  const rollout::VehicleMotion east{rollout::VehicleMotion::Linear{{0.25, 0, 0}}};
  p.spans = {{0, 2, a, east}, {3, 5, b, east}, {5, 7, c, east}};
  p.modes = {gait::LegMode::Walk, gait::LegMode::Walk, gait::LegMode::Roll};
  p.end_pose = vehicle_at({1.5, 0, 0}, 0);
  EXPECT_EQ(p.windows(gait::LegMode::Roll), (std::vector<std::pair<double, double>>{{5, 7}}));
  const auto drives = p.locomotion();
  ASSERT_EQ(drives.size(), 3u);  // the pause splits the walking
  EXPECT_EQ(drives[1].t0, 3.0);
  EXPECT_EQ(drives[2].mode, gait::LegMode::Roll);
  EXPECT_NEAR(drives[2].distance, 0.5, 1e-15);
  const auto pl = plan(g, p, stance_feet(g, a));
  ASSERT_EQ(pl.windows.size(), 2u);
  ASSERT_EQ(pl.regions.size(), 2u);
  const double swing = 0.25;
  // The pause: (gap − swing) / 2.
  EXPECT_TRUE(pl.regions[0].before_window);
  EXPECT_EQ(pl.regions[0].window, 1u);
  EXPECT_EQ(pl.regions[0].start, 2.0);
  EXPECT_EQ(pl.regions[0].end, 3.0);
  EXPECT_NEAR(pl.regions[0].fade, 0.5 * (1.0 - swing), 1e-15);
  // The trailing roll: capped at 1 s.
  EXPECT_FALSE(pl.regions[1].before_window);
  EXPECT_EQ(pl.regions[1].start, 5.0);
  EXPECT_NEAR(pl.regions[1].fade, std::min(0.5 * (2.0 - swing), 1.0), 1e-15);

  for (std::size_t leg = 0; leg < 4; ++leg) {
    SCOPED_TRACE(leg);
    const auto& walk0 = pl.legs[leg].walks[0];
    const auto& walk1 = pl.legs[leg].walks[1];
    EXPECT_TRUE(std::isfinite(walk1.end));
    // During the pause the leg rolls (stands) where its last step put it.
    const double t = std::max(2.9, walk0.end + 1e-6);
    if (t < 3.0) {
      const auto s = pl.state(g, leg, t);
      const auto* r = std::get_if<gait::LegState::Rolling>(&s.value);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->region, 0u);
      EXPECT_EQ(r->foot.translation, walk0.footfalls.back().position);
    }
    // After the last walk, in the trailing region.
    const auto s = pl.state(g, leg, 6.5);
    const auto* r = std::get_if<gait::LegState::Rolling>(&s.value);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->region, 1u);
    // The second walk starts from the stance foot under the body at 3 s.
    EXPECT_NEAR((walk1.start_position - (b * g.stand_pose) * g.legs[leg].stance_foot.translation).norm(), 0, 1e-12);
  }
}

TEST(GaitPlan, OnAThirtyPercentRampThePitchReachesTheSlopeAfterHalfTheFootSpan) {
  const Walking w = stool_walking();
  const auto& g = w.gait;  // feet at x = ±0.3: half span 0.3 m
  // 1 m flat at 0.5 m/s, then 2 m along x rising 0.6 m.
  gait::BodyProfile p = profile_of({rollout::Leg{rollout::Leg::Straight{{1, 0, 0}, {0.5, 0, 0}}},
                                    rollout::Leg{rollout::Leg::Straight{{3, 0, 0.6}, {0.5, 0, 0.15}}}},
                                   {0, 0, 0}, 0, 0);
  ASSERT_NEAR(p.end, 6.0, 1e-12);
  const auto pl = plan(g, p, stance_feet(g, vehicle_at({0, 0, 0}, 0)));
  // The tilt eases in from half a foot span before the climb (1.4 s) to
  // half a foot span into it (2.6 s).
  EXPECT_NEAR(gait::pitch_angle(pl.pitch, 1.4), 0, 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.pitch, 2.0), std::atan(0.3) / 2, 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.pitch, 2.0 + 0.3 / 0.5), std::atan(0.3), 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.pitch, 4.0), std::atan(0.3), 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.pitch, 6.0), 0, 1e-12);
  // On the slope the feet land on the ramp's own surface: the rise stays
  // within the fore-and-aft tilt of the feet (no step onto anything).
  for (const auto& seg : pl.rise) EXPECT_LT(std::abs(seg.y0), 0.2);
}

TEST(GaitPlan, FootholdsOnAWalkableBoxRaiseTheBodyByItsTop) {
  const Walking w = stool_walking();
  const auto& g = w.gait;
  // A walkable box 0.1 m high covering x ≥ 1.2: the route runs 0 → 3 m on
  // the floor, so the feet climb onto it.
  const gait::GroundQuery ground = [](double x, double, double) -> std::optional<double> {
    if (x >= 1.2) return 0.1;
    return std::nullopt;
  };
  const auto p = straight({0, 0, 0}, {3, 0, 0}, 0.25, 0.0);
  const auto pl = plan(g, p, stance_feet(g, vehicle_at({0, 0, 0}, 0)), ground);
  for (const auto& lp : pl.legs) {
    for (const auto& f : lp.walks[0].footfalls) {
      EXPECT_NEAR(f.position.z(), f.position.x() >= 1.2 ? 0.12 : 0.02, 1e-12);
    }
  }
  // Once every foot stands on the box, the body is 0.1 m above the route.
  double all_on = 0;
  for (const auto& lp : pl.legs) {
    for (const auto& f : lp.walks[0].footfalls) {
      if (f.position.x() >= 1.2) {
        all_on = std::max(all_on, f.land);
        break;
      }
    }
  }
  EXPECT_NEAR(gait::pitch_angle(pl.rise, all_on + 0.01), 0.1, 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.rise, pl.end), 0.1, 1e-12);
  EXPECT_NEAR(gait::pitch_angle(pl.rise, 0.5), 0.0, 1e-12);
}

TEST(GaitPlan, OwnedJointsRestPoseAndSway) {
  seq::GaitSpec spec = stool_gait();
  spec.arm_swing = {{"arm_joint", 0.3}};
  spec.bob = 0.01;
  const Walking w = stool_walking(spec);
  const auto& g = w.gait;
  const auto p = straight({0, 0, 0}, {1, 0, 0}, 0.25, 0.0);
  const auto arm = g.arm_swing.at(0).first;
  const auto pl = plan(g, p, stance_feet(g, vehicle_at({0, 0, 0}, 0)), {}, {gait::ArmSwing{arm, 0.4, 0.3}});
  std::vector<zorvane_model::DofIndex> owned;
  pl.owned_at(g, p.end - 2e-9, owned);
  EXPECT_EQ(owned.size(), 9u);
  EXPECT_EQ(owned.back(), arm);
  pl.owned_at(g, p.end - 1e-9, owned);
  EXPECT_EQ(owned, g.leg_joints());
  const auto rest = pl.rest(g);
  EXPECT_EQ(rest[arm.value()], 0.4);
  ASSERT_TRUE(pl.sway.has_value());
  EXPECT_EQ(pl.sway->end, pl.end);
  EXPECT_EQ(pl.sway->swing, 0.25);
}

// A real quadruped walking a route: every tick's foot targets (planted,
// swinging or standing) are solved by the leg IK with the body over the
// route (pitched and raised by the plan's keyframes, as the gait runtime
// places it), and read back by forward kinematics.
void walk_and_check(const Walker& walker, const gait::BodyProfile& p, const gait::GroundQuery& ground = {}) {
  RobotModel model = zorvane_test::load_file(*walker.file);
  auto resolved = gait::resolve_gait(model, walker.gait, model.neutral_positions());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  const gait::ResolvedGait& g = *resolved;
  const auto start = gait::feet_at(model, g, g.stance, p.pose_at(p.start) * g.stand_pose);
  const auto pl = plan(g, p, start, ground);
  ASSERT_TRUE(std::isfinite(pl.end));

  rollout::PlantedLegsData data(model, g);
  std::vector<double> q = g.stance;
  std::vector<Pose> targets(g.legs.size());
  std::vector<std::optional<Pose>> planted_before(g.legs.size());
  std::vector<double> highest(g.legs.size(), -1.0);
  const double dt = 0.01;
  for (double t = p.start; t <= pl.end + 0.5; t += dt) {
    Pose X_WR = p.pose_at(t) * g.stand_pose;
    X_WR.rotation = X_WR.rotation * Eigen::AngleAxisd(-gait::pitch_angle(pl.pitch, t), Vector3d::UnitY());
    X_WR.translation.z() += gait::pitch_angle(pl.rise, t);
    std::vector<bool> planted(g.legs.size());
    for (std::size_t leg = 0; leg < g.legs.size(); ++leg) {
      const auto s = pl.state(g, leg, t);
      if (const auto* f = std::get_if<gait::LegState::Planted>(&s.value)) {
        targets[leg] = f->foot;
        planted[leg] = true;
      } else if (const auto* sw = std::get_if<gait::LegState::Swing>(&s.value)) {
        const double h = g.lift + 0.5 * std::abs(sw->to.translation.z() - sw->from.translation.z());
        targets[leg] = gait::swing_pose(sw->from, sw->to, h, sw->phase);
        highest[leg] = std::max(highest[leg], targets[leg].translation.z() - sw->from.translation.z());
      } else {
        FAIL() << "a walker without wheels never rolls";
      }
    }
    const auto solved = rollout::solve_planted_legs(model, g, X_WR, targets, q, data);
    ASSERT_TRUE(solved.has_value()) << "leg " << solved.error().leg << " at t = " << t;
    q.assign(solved->begin(), solved->end());
    const auto X_WL = *zorvane_kin::forward_kinematics_with_base(model, q, X_WR);
    for (std::size_t leg = 0; leg < g.legs.size(); ++leg) {
      const Vector3d foot = X_WL[g.legs[leg].foot_link.value()].translation;
      EXPECT_LT((foot - targets[leg].translation).norm(), 1e-4) << "leg " << leg << " at t = " << t;
      // A foot that stays planted from one tick to the next does not move.
      if (planted[leg] && planted_before[leg]) {
        EXPECT_EQ(targets[leg].translation, planted_before[leg]->translation);
      }
      planted_before[leg] = planted[leg] ? std::optional(targets[leg]) : std::nullopt;
    }
  }
  for (std::size_t leg = 0; leg < g.legs.size(); ++leg) {
    SCOPED_TRACE(g.legs[leg].name);
    // Swings lift the foot by the gait's lift (to within a tick's phase).
    EXPECT_GT(highest[leg], 0.95 * g.lift);
    // Every foot ends under the body at the route's end, on the walkable
    // surface there when there is one.
    Vector3d final = (p.end_pose * g.stand_pose) * g.legs[leg].stance_foot.translation;
    if (ground) {
      if (const auto h = ground(final.x(), final.y(), 0.0)) final.z() = *h + g.foot_radius;
    }
    const auto s = pl.state(g, leg, pl.end + 1.0);
    ASSERT_TRUE(std::holds_alternative<gait::LegState::Planted>(s.value));
    EXPECT_NEAR((std::get<gait::LegState::Planted>(s.value).foot.translation - final).norm(), 0, 1e-9);
  }
}

TEST(GaitPlan, RealQuadrupedsWalkStraightTurnAndClimbWithTheirPlantedFeetStill) {
  for (const Walker& walker : {a1(), laikago()}) {
    SCOPED_TRACE(walker.name);
    ZV_REQUIRE_REAL_DATA(walker.file && std::filesystem::exists(*walker.file), walker.package);
    {
      SCOPED_TRACE("straight");
      walk_and_check(walker, straight({0, 0, 0}, {1.2, 0.3, 0}, 0.3, 0.5));
    }
    {
      SCOPED_TRACE("turn in place, then on");
      walk_and_check(walker, profile_of({rollout::Leg{rollout::Leg::Turn{kPi / 2, 0.6}},
                                         rollout::Leg{rollout::Leg::Straight{{0, 0.6, 0}, {0, 0.3, 0}}}},
                                        {0, 0, 0}, 0, 0.0));
    }
    {
      // Up onto a walkable platform 6 cm high from x = 0.5 m: the feet land
      // on its top and the body rises with them.
      SCOPED_TRACE("onto a platform");
      const gait::GroundQuery platform = [](double x, double, double) -> std::optional<double> {
        if (x >= 0.5) return 0.06;
        return std::nullopt;
      };
      walk_and_check(walker, straight({0, 0, 0}, {1.2, 0, 0}, 0.3, 0.0), platform);
    }
  }
}

TEST(GaitPlan, PerTickEvaluationAllocatesNothing) {
  const Walking w = stool_walking();
  const auto& g = w.gait;
  const auto p = straight({0, 0, 0}, {2, 0, 0}, 0.25, 0.0);
  const auto pl = plan(g, p, stance_feet(g, vehicle_at({0, 0, 0}, 0)));
  std::vector<Pose> targets(g.legs.size());
  auto tick = [&](double t) {
    std::size_t swinging = 0;
    for (std::size_t leg = 0; leg < g.legs.size(); ++leg) {
      const auto s = pl.state(g, leg, t);
      if (const auto* sw = std::get_if<gait::LegState::Swing>(&s.value)) {
        targets[leg] = gait::swing_pose(sw->from, sw->to, g.lift, sw->phase);
        ++swinging;
      } else if (const auto* f = std::get_if<gait::LegState::Planted>(&s.value)) {
        targets[leg] = f->foot;
      }
    }
    return swinging + static_cast<std::size_t>(gait::pitch_angle(pl.rise, t) + gait::pitch_angle(pl.pitch, t));
  };
  tick(0.0);
  const long before = zorvane_test::allocations();
  std::size_t swings = 0;
  for (int k = 1; k <= 100; ++k) swings += tick(0.01 * k);
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_GT(swings, 0u);  // swings were evaluated
}

}  // namespace
}  // namespace gait_plan_test_file
