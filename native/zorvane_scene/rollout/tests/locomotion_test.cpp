// Locomotion in the rollout: the treads a foot or wheel stands on; the
// dispatch of a vehicle's route to the robots mounted on it (timing, modes,
// a wheeled rider's floor scan and its refusal); the gait runtime (the body
// placed without piling offsets, the moves that block a walk) and a real
// quadruped walking up walkable stairs with its planted feet on their
// footholds, refused over a riser beyond its max_step and on a narrow tread;
// a wheel-legged machine rolling on the wheels of its feet, walking on them
// locked, and rolling up to a walk in auto mode.
//
// The vehicle command that dispatches a route is driven here by hand
// (walker_cell.hpp).

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "walker_cell.hpp"
#include "zorvane_scene/rollout/locomotion.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace locomotion_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;
using namespace walker_cell;
using scene_test::at;
using zorvane_base::fmt_fixed;

constexpr double kPi = std::numbers::pi;

TEST(Treads, SupportPrefersTheHighestTreadWithRoom) {
  std::vector<Obstacle> obstacles(4);
  obstacles[0] = {"low", scene_test::box(1, 1, 0.1), std::nullopt, at(0, 0, 0.05)};
  obstacles[1] = {"high", scene_test::box(0.4, 1, 0.2), std::nullopt, at(0.4, 0, 0.1)};
  obstacles[2] = {"wall", scene_test::box(1, 1, 1), std::nullopt, at(0, 0, 0.5)};
  obstacles[3] = {"ball", zorvane_model::Sphere{0.3}, std::nullopt, at(0, 0, 0)};
  for (std::size_t k : {0u, 1u, 3u}) obstacles[k].walkable = true;
  const Treads treads = Treads::make(obstacles, 0.05, 0.3);
  ASSERT_EQ(treads.surfaces.size(), 2u);  // boxes only, walkable only
  EXPECT_EQ(treads.surfaces[1].name, "high");

  struct Case {
    double x, z_ref;
    std::optional<std::size_t> tread;
    double margin;
  };
  for (const Case& c : std::vector<Case>{
           {0.0, 0.0, 0, 0.5},     // the low box alone
           {0.45, 0.1, 1, 0.15},   // both hold it: the higher
           {0.21, 0.1, 0, 0.29},   // the higher one lacks room: the lower with room
           {0.58, 0.1, 1, 0.02},   // only the higher holds it, without room: still it
           {0.3, 0.6, std::nullopt, 0},  // beyond reach of both tops
           {0.7, 0.1, std::nullopt, 0},  // off both
       }) {
    SCOPED_TRACE(c.x);
    const auto s = treads.support(c.x, 0, c.z_ref);
    ASSERT_EQ(s.has_value(), c.tread.has_value());
    if (!s) continue;
    EXPECT_EQ(s->tread, *c.tread);
    EXPECT_NEAR(s->margin, c.margin, 1e-12);
    EXPECT_NEAR(s->top, *c.tread == 0 ? 0.1 : 0.2, 1e-12);
  }
}

// A foot in a box, whatever its height: a sole inside the footprint below
// the top (a sole level with the bottom of a box on the floor included);
// not one on the top, nor one beside the box. A swing's clearance over an
// edge, worked by hand: from the floor at x = 0 up onto a 0.1 m step whose
// riser stands at x = 0.1, landing at x = 0.2, the track crosses the edge
// halfway (s = 0.5, where sin(πs) = 1 and the unlifted path has risen
// halfway, 0.05 m): the foot needs 0.05 m of lift there, plus the 5 mm
// margin. A swing along the top, or past the box's side, needs none.
TEST(Treads, AFootIsInABoxAndASwingClearsItsEdge) {
  std::vector<Obstacle> obstacles(1);
  obstacles[0] = {"step", scene_test::box(1, 1, 0.1), std::nullopt, at(0.6, 0, 0.05)};
  obstacles[0].walkable = true;
  const Treads treads = Treads::make(obstacles, 0.02, 0.3);

  const auto inside = treads.holding({0.5, 0, 0});
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->tread, 0u);
  EXPECT_NEAR(inside->top, 0.1, 1e-12);
  EXPECT_NEAR(inside->margin, 0.4, 1e-12);
  EXPECT_TRUE(treads.holding({0.5, 0, 0.09}));
  EXPECT_FALSE(treads.holding({0.5, 0, 0.1}));   // on the top
  EXPECT_FALSE(treads.holding({0.05, 0, 0}));    // beside it
  EXPECT_FALSE(treads.holding({0.5, 0, -0.01}));  // under it

  auto swing = [&](const Eigen::Vector3d& from, const Eigen::Vector3d& to) {
    return treads.swing_clearance(at(from.x(), from.y(), from.z()), at(to.x(), to.y(), to.z()), 0.02, 0.06);
  };
  const auto up = swing({0, 0, 0.02}, {0.2, 0, 0.12});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->tread, 0u);
  EXPECT_NEAR(up->height, 0.055, 1e-12);
  EXPECT_FALSE(swing({0.3, 0, 0.12}, {0.5, 0, 0.12}));
  EXPECT_FALSE(swing({0, 0.6, 0.02}, {0.4, 0.6, 0.02}));
}

// A vehicle carrying only walkers: the legs stay as queued, every span is
// walked, turns pivot about the vehicle, a leg without duration yields no
// span, and the walker gets one locomotion span for the route.
TEST(Dispatch, TimesAWalkersRoute) {
  const Scene s = walker_scene(stool(), "stool", gait_test::stool_gait(), agv({{0, 0, 0}, {2, 0, 0}}));
  Rollout r = Rollout::make(s, {}, {}, nullptr, {});
  r.state.clock.now = 1.5;
  const std::deque<Leg> legs{{Leg::Turn{kPi / 2, 0.5}}, {Leg::Turn{kPi / 2, 0.5}},
                             straight({0, 2, 0}, {0, 0.4, 0})};
  const auto profile = dispatch(r, legs);
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_EQ(profile->spans.size(), 2u);
  EXPECT_TRUE(profile->modes.empty());
  EXPECT_EQ(profile->start, 1.5);
  EXPECT_NEAR(profile->spans[0].t1, 1.5 + kPi, 1e-12);
  const auto& turn = std::get<VehicleMotion::Turn>(profile->spans[0].motion.value);
  EXPECT_EQ(turn.centre, Eigen::Vector3d::Zero());
  EXPECT_EQ(turn.rate, 0.5);
  EXPECT_NEAR(gait::heading_of(profile->spans[1].pose), kPi / 2, 1e-12);
  EXPECT_NEAR(profile->end, 1.5 + kPi + 5.0, 1e-12);
  EXPECT_TRUE(profile->end_pose.translation.isApprox(Eigen::Vector3d(0, 2, 0)));
  EXPECT_EQ(vehicle(r).legs.size(), 3u);
  const auto& spans = r.state.robots.runtimes[0].mount->locomotion;
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].mode, gait::LegMode::Walk);
  EXPECT_NEAR(spans[0].distance, 2.0, 1e-12);
}

// A robot on its own wheels rolls a flat route; a walkable step on the way
// taller than the threshold (max_step, at least 5 mm) refuses the dispatch
// and leaves the queue as it was.
TEST(Dispatch, WheelsRollButCannotClimb) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  for (const auto& [top, refused] : {std::pair{0.0, false}, {0.005, false}, {0.1, true}}) {
    SCOPED_TRACE(top);
    Scene s = Scene::empty();
    s.upsert_device(agv({{0, 0, 0}, {3, 0, 0}}));
    s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/racecar/racecar.urdf"), "rover",
                at(0, 0, 0));
    if (top > 0) {
      ASSERT_TRUE(s.add_obstacle("step", scene_test::box(1, 1, top), at(1.51, 0, top / 2)));
      ASSERT_TRUE(s.set_obstacle_walkable("step", true));
    }
    seq::WheelDrive drive;
    for (const char* end : {"rear", "front"}) {
      for (const char* side : {"left", "right"}) {
        drive.wheels.push_back({std::string(side) + "_" + end + "_wheel_joint", std::nullopt, 0.05, 0.0});
      }
    }
    MountOptions mount;
    mount.drive = drive;
    const auto mounted = s.mount_robot_with_gear(RobotIndex(0), "agv", mount);
    ASSERT_TRUE(mounted) << mounted.error().message();
    Rollout r = Rollout::make(s, {}, {}, nullptr, {});
    const auto profile = dispatch(r, {straight({3, 0, 0}, {0.5, 0, 0})});
    EXPECT_EQ(vehicle(r).legs.size(), 1u);
    if (!refused) {
      ASSERT_TRUE(profile) << profile.error().message();
      EXPECT_EQ(profile->modes, std::vector<gait::LegMode>{gait::LegMode::Roll});
      ASSERT_EQ(r.state.robots.runtimes[0].mount->locomotion.size(), 1u);
      EXPECT_EQ(r.state.robots.runtimes[0].mount->locomotion[0].mode, gait::LegMode::Roll);
      continue;
    }
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message(),
              "vehicle `agv`: robot `rover` rolls, and the floor steps 0.100 m at (1.050, 0.000, 0.100) on the route "
              "dispatched at t = 0.000s, over the wheels' max_step 0.000 m; let the machine walk it (mode \"auto\"), "
              "route round the step, or state a max_step the wheels are rated for");
    EXPECT_TRUE(r.state.robots.runtimes[0].mount->locomotion.empty());
  }
}

// The stool walking a straight route with a bob.
class StoolWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    seq::GaitSpec g = gait_test::stool_gait();
    g.bob = 0.01;  // a stool cannot sway: its feet slide in x and z only
    g.max_stride = 0.4;
    scene = walker_scene(stool(), "stool", g, agv({{0, 0, 0}, {1, 0, 0}}));
  }
  Scene scene;
};

TEST_F(StoolWalk, LegsStillMovingRefuseTheWalk) {
  Rollout r = Rollout::make(scene, {}, {}, nullptr, {});
  RobotRuntime& rt = r.state.robots.runtimes[0];
  std::vector<double> to = r.state.poses.world.q[0];
  to[1] += 0.1;  // a leg joint (the first leg's hip after the arm joint)
  rt.active.push_back(ActiveMove{{DofIndex(1)}, "ramp", RampMove{r.state.poses.world.q[0], to, 0, 2}});
  const auto profile = dispatch(r, {straight({1, 0, 0}, {0.3, 0, 0})});
  ASSERT_TRUE(profile);
  const auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                           r.state.poses, r.scratch.query, agv_in(r), *profile);
  ASSERT_FALSE(started);
  const auto& model = *scene.robots[0].model;
  EXPECT_EQ(started.error().message(), "step 0 (`physics`): a move is still driving leg `FR` (joint `" +
                                           model.joints[model.actuated[1].value()].name +
                                           "`); wait for done before the goto");
}

// Ticking twice at one time leaves one body pose: the offsets of the first
// tick are taken off before the second puts them on; the second, warm,
// allocates nothing. Before any tick the parked body is the base pitched
// and raised by the keyframes alone; the feet keep their footholds.
TEST_F(StoolWalk, BodyOffsetsNeverPileUp) {
  Rollout r = Rollout::make(scene, {}, {}, nullptr, {});
  const auto profile = dispatch(r, {straight({1, 0, 0}, {0.3, 0, 0})});
  ASSERT_TRUE(profile);
  ASSERT_TRUE(zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                  r.state.poses, r.scratch.query, agv_in(r), *profile));
  MountRuntime& m = *r.state.robots.runtimes[0].mount;
  ASSERT_TRUE(m.plan);
  ASSERT_TRUE(m.plan->sway);
  ASSERT_EQ(m.walk_windows.size(), 1u);
  const Pose base = r.state.poses.world.X_WB[0];
  EXPECT_TRUE(scene_test::near(m.parked_body_at(base, 0.0), base, 1e-12));

  for (int k = 1; k * 0.01 < m.plan->end + 0.05; ++k) {
    const double t = k * 0.01;
    const auto ticked = walk_tick(r, *profile, t);
    ASSERT_TRUE(ticked) << ticked.error().message();
    const Pose once = r.state.poses.world.X_WB[0];
    const std::vector<double> q = r.state.poses.world.q[0];
    const long before = zorvane_test::allocations();
    ASSERT_TRUE(zorvane_scene::rollout::advance_gaits(r.model(), r.state.clock, r.state.robots, r.state.poses));
    EXPECT_EQ(zorvane_test::allocations() - before, 0) << t;
    EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WB[0], once, 1e-12)) << t;
    // The body bobs over the vehicle frame while walking.
    const Pose under = profile->pose_at(t) * m.offset;
    if (std::abs(t - 0.6) < 1e-9) EXPECT_GT((once.translation - under.translation).norm(), 1e-3);
    for (std::size_t i = 0; i < m.gait->legs.size(); ++i) {
      const gait::LegState state = m.plan->state(*m.gait, i, t);
      if (const auto* p = std::get_if<gait::LegState::Planted>(&state.value)) {
        EXPECT_LT((feet_of(r, 0)[i].translation - p->foot.translation).norm(), 1e-4) << t;
      }
    }
    EXPECT_EQ(r.state.poses.world.q[0], q);
  }
  // Once the plan has ended the body stands over the route's end.
  const Pose end = profile->end_pose * m.offset;
  EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WB[0], end, 1e-9));
}

// ---- A real quadruped on stairs -------------------------------------------------

class LaikagoStairs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zorvane_test::pybullet_data_dir()) model = scene_test::load_urdf_file(gait_test::laikago().file->string());
  }
  Scene cell() const { return laikago_cell(model); }
  zorvane_model::RobotModelPtr model;
};

TEST_F(LaikagoStairs, WalksUpWithFeetOnTheirFootholds) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene s = cell();
  ASSERT_TRUE(add_stairs(s));

  Rollout r = Rollout::make(s, {}, {}, nullptr, {});
  const auto profile = laikago_route(r);
  ASSERT_TRUE(profile) << profile.error().message();
  const auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                           r.state.poses, r.scratch.query, agv_in(r), *profile);
  ASSERT_TRUE(started) << started.error().message();
  const MountRuntime& m = *r.state.robots.runtimes[0].mount;
  const double radius = m.gait->foot_radius;

  // No step rises more than max_step; the last footfalls stand on the top tread.
  for (const gait::ResolvedLeg& leg : m.gait->legs) {
    double z = radius;
    for (const gait::Footfall& f : m.footfalls) {
      if (f.leg != leg.name) continue;
      EXPECT_LE(std::abs(f.position.z() - z), 0.1 + 1e-9);
      z = f.position.z();
    }
    EXPECT_NEAR(z, 0.15 + radius, 1e-12) << leg.name;
  }

  double worst = 0;
  for (int k = 1; k * 0.01 < m.plan->end + 0.05; ++k) {
    const double t = k * 0.01;
    const auto ticked = walk_tick(r, *profile, t);
    ASSERT_TRUE(ticked) << ticked.error().message();
    const std::vector<Pose> now = feet_of(r, 0);
    for (std::size_t i = 0; i < m.gait->legs.size(); ++i) {
      const gait::LegState state = m.plan->state(*m.gait, i, t);
      if (const auto* p = std::get_if<gait::LegState::Planted>(&state.value)) {
        worst = std::max(worst, (now[i].translation - p->foot.translation).norm());
      }
    }
  }
  EXPECT_LT(worst, 1e-4);
  // Standing at the top, every foot on the last tread.
  for (const Pose& foot : feet_of(r, 0)) EXPECT_NEAR(foot.translation.z(), 0.15 + radius, 1e-4);
  // The body rose with the feet.
  EXPECT_NEAR(gait::pitch_angle(m.height, m.plan->end), 0.15, 1e-9);
}

// The same walk baked from a program: the goto dispatches the route to the
// walker, the vehicle carries its base, the gait tick walks it up, and the
// bake ends with every foot on the top tread and the body risen with them.
TEST_F(LaikagoStairs, BakedFromAGoto) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene s = cell();
  ASSERT_TRUE(add_stairs(s));
  s.upsert_sequence({"p",
                     {seq::Step{"go", {{seq::Action::Device{"agv", {seq::DeviceCommand::Goto{"b"}}}}},
                                {seq::Condition::DeviceDone{"agv"}}, {}}}});
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  const auto started = r.start();
  ASSERT_TRUE(started) << started.error().message();
  const MountRuntime& m = *r.state.robots.runtimes[0].mount;
  ASSERT_TRUE(m.plan);
  double worst = 0;
  while (!r.state.programs.runs[0].finished() || r.state.clock.now < m.plan->end + 0.05) {
    const auto ticked = r.tick();
    ASSERT_TRUE(ticked) << ticked.error().message();
    const std::vector<Pose> now = feet_of(r, 0);
    for (std::size_t i = 0; i < m.gait->legs.size(); ++i) {
      const gait::LegState state = m.plan->state(*m.gait, i, r.state.clock.now);
      if (const auto* p = std::get_if<gait::LegState::Planted>(&state.value)) {
        worst = std::max(worst, (now[i].translation - p->foot.translation).norm());
      }
    }
    ASSERT_LT(r.state.clock.now, 20.0);
  }
  EXPECT_LT(worst, 1e-4);
  for (const Pose& foot : feet_of(r, 0)) EXPECT_NEAR(foot.translation.z(), 0.15 + m.gait->foot_radius, 1e-4);
  const SequenceTimeline timeline = r.timeline_from(std::nullopt);
  EXPECT_FALSE(timeline.robots[0].footfalls.empty());
  ASSERT_EQ(timeline.robots[0].locomotion.size(), 1u);
  EXPECT_NEAR(timeline.robots[0].locomotion[0].distance, 2.0, 1e-9);
}

// A riser taller than max_step, and a tread too narrow for a foot, refuse
// the walk at dispatch, naming the first footfall (leg by leg) that meets
// them.
TEST_F(LaikagoStairs, TallRiserAndNarrowTreadRefuse) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const std::vector<gait::Footfall> flat = planned_footfalls(cell());
  const seq::GaitSpec gait = stair_gait();
  const double radius = gait.foot_radius;
  // The first footfall in leg order at or beyond x = 1, and in leg order
  // the first that lands on a 3 cm tread laid under it.
  auto first_of_leg = [&](auto&& pick) -> const gait::Footfall* {
    for (const auto& leg : gait.legs) {
      for (const gait::Footfall& f : flat) {
        if (f.leg == leg.name && pick(f)) return &f;
      }
    }
    return nullptr;
  };
  const gait::Footfall* onto = first_of_leg([](const gait::Footfall& f) { return f.position.x() >= 1.0; });
  ASSERT_NE(onto, nullptr);
  {
    Scene s = cell();
    ASSERT_TRUE(s.add_obstacle("block", scene_test::box(2, 1, 0.12), at(2.0, 0, 0.06)));
    ASSERT_TRUE(s.set_obstacle_walkable("block", true));
    Rollout r = Rollout::make(s, {}, {}, nullptr, {});
    const auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                             r.state.poses, r.scratch.query, agv_in(r),
                                                             *laikago_route(r));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "robot `dog`: leg `" + onto->leg + "` would step 0.120 m at (" + fmt_fixed(onto->position.x(), 3) + ", " +
                  fmt_fixed(onto->position.y(), 3) + ", " + fmt_fixed(0.12 + radius, 3) +
                  ") on the walk dispatched at t = 0.000s, over the gait's max_step 0.100 m; smaller risers, or a "
                  "machine that climbs higher");
  }
  {
    const double centre = flat[flat.size() / 2].position.x();
    const gait::Footfall* on = first_of_leg([&](const gait::Footfall& f) { return std::abs(f.position.x() - centre) <= 0.015; });
    ASSERT_NE(on, nullptr);
    Scene s = cell();
    ASSERT_TRUE(s.add_obstacle("narrow", scene_test::box(0.03, 1, 0.01), at(centre, 0, -0.005)));
    ASSERT_TRUE(s.set_obstacle_walkable("narrow", true));
    Rollout r = Rollout::make(s, {}, {}, nullptr, {});
    const auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                             r.state.poses, r.scratch.query, agv_in(r),
                                                             *laikago_route(r));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "robot `dog`: leg `" + on->leg + "` lands " + fmt_fixed(0.015 - std::abs(on->position.x() - centre), 3) +
                  " m inside the edge of `narrow` at t = " + fmt_fixed(on->land, 3) +
                  "s (the foot needs 0.020 m); move the path, the stride or "
                  "the stairs so the foot is on the tread");
  }
}

}  // namespace

// Dispatched again while a foot is in the air, the walker keeps that step:
// it lands where it was going, and what had not lifted yet is replanned.
TEST_F(StoolWalk, ADispatchInFlightKeepsTheStep) {
  Rollout r = Rollout::make(scene, {}, {}, nullptr, {});
  const auto first = dispatch(r, {straight({1, 0, 0}, {0.3, 0, 0})});
  ASSERT_TRUE(first && zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                           r.state.poses, r.scratch.query, agv_in(r), *first));
  for (int k = 1; k <= 60; ++k) ASSERT_TRUE(walk_tick(r, *first, k * 0.01));
  const MountRuntime& m = *r.state.robots.runtimes[0].mount;
  // Trot: the first leg lifts at 0.5 s and lands at 0.75 s.
  const gait::Footfall in_flight = m.plan->legs[0].walks[0].footfalls[1];
  ASSERT_EQ(in_flight.lift, 0.5);
  const std::size_t before = m.footfalls.size();

  vehicle(r).position = first->pose_at(0.6).translation;
  const auto second = dispatch(r, {straight({1.5, 0, 0}, {0.3, 0, 0})});
  ASSERT_TRUE(second);
  const auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                           r.state.poses, r.scratch.query, agv_in(r), *second);
  ASSERT_TRUE(started) << started.error().message();
  const gait::Footfall& kept = m.plan->legs[0].walks[0].footfalls[0];
  EXPECT_EQ(kept.lift, in_flight.lift);
  EXPECT_EQ(kept.position, in_flight.position);
  // The history holds the step once, in its place; later steps go further.
  EXPECT_EQ(std::count_if(m.footfalls.begin(), m.footfalls.end(),
                          [&](const gait::Footfall& f) { return f.leg == "FR" && f.lift == 0.5; }),
            1);
  EXPECT_GT(m.footfalls.size(), before);
  EXPECT_GT(m.footfalls.back().position.x(), 1.0);
  for (int k = 61; k * 0.01 < m.plan->end + 0.05; ++k) {
    const auto ticked = walk_tick(r, *second, k * 0.01);
    ASSERT_TRUE(ticked) << ticked.error().message();
  }
  EXPECT_TRUE(scene_test::near(r.state.poses.world.X_WB[0], second->end_pose * m.offset, 1e-9));
}

// A crouch asked for while the walker still takes its settling steps
// starts when they end, on the feet it settles on; its span starts when
// it was asked for.
TEST_F(StoolWalk, ACrouchWaitsForTheSettlingSteps) {
  auto walk = [](Rollout& r) {
    vehicle(r).position = Eigen::Vector3d::Zero();
    auto profile = dispatch(r, {straight({0.3, 0, 0}, {0.3, 0, 0})});
    EXPECT_TRUE(profile && zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs,
                                                               r.state.robots, r.state.poses, r.scratch.query,
                                                               agv_in(r), *profile));
    return *profile;
  };
  double settle_end = 0;
  {
    Rollout dry = Rollout::make(scene, {}, {}, nullptr, {});
    walk(dry);
    settle_end = dry.state.robots.runtimes[0].mount->plan->end;
  }
  ASSERT_GT(settle_end, 1.0 + 0.1);  // the route itself ends at 1 s
  const double asked = 1.05;
  scene.upsert_sequence({"p",
                         {seq::Step{"wait", {}, {seq::Condition::Elapsed{asked}}, {}},
                          seq::Step{"down", {{seq::Action::Crouch{std::nullopt, 0.1, 0, std::nullopt}}},
                                    {seq::Condition::Done{}}, {}}}});
  Rollout r = Rollout::make(scene, {*scene.sequence("p")}, {}, nullptr, {});
  ASSERT_TRUE(r.start());
  const gait::BodyProfile profile = walk(r);
  MountRuntime& m = *r.state.robots.runtimes[0].mount;
  while (!r.state.programs.runs[0].finished()) {
    const double next = r.state.clock.now + 0.01;
    set_robot_base(r.state.poses, RobotIndex(0), m.loaded(profile.pose_at(next) * m.offset));
    const auto ticked = r.tick();
    ASSERT_TRUE(ticked) << ticked.error().message();
    if (const auto* c = std::get_if<CrouchState::Crouching>(&m.crouch.value)) {
      EXPECT_EQ(c->start, settle_end);
      EXPECT_EQ(c->feet.has_value(), r.state.clock.now >= settle_end - 1e-9);
    }
    ASSERT_LT(r.state.clock.now, 5.0);
  }
  ASSERT_EQ(r.state.robots.runtimes[0].moves.size(), 1u);
  EXPECT_NEAR(r.state.robots.runtimes[0].moves[0].start, asked, 1e-9);
  EXPECT_NEAR(r.state.robots.runtimes[0].moves[0].end, settle_end + 0.6, 1e-9);
  EXPECT_NEAR(r.state.clock.now, settle_end + 0.6, 0.01);
  // Crouched where it settled: the settled feet kept, the body 0.1 m down.
  const Pose settled = profile.end_pose * m.offset;
  EXPECT_NEAR(r.state.poses.world.X_WB[0].translation.z(), settled.translation.z() - 0.1, 1e-12);
  EXPECT_LT(feet_apart(feet_of(r, 0), feet(*scene.robots[0].model, *m.gait, m.gait->stance, settled)), 1e-4);
  EXPECT_EQ(m.crouch_depth, 0.1);
  EXPECT_TRUE(m.crouch.idle());
}

// The stool's four legs as URDF links and joints under `body`: a hip about
// y and a foot sliding along z (0.3 to 0.6 m down), with a wheel turning
// about y under each foot when asked.
std::string stool_legs(bool wheels) {
  std::string legs;
  for (const auto& [n, x, y] : {std::tuple{"FR", 0.3, -0.2}, {"FL", 0.3, 0.2}, {"RR", -0.3, -0.2}, {"RL", -0.3, 0.2}}) {
    const std::string name = n;
    legs += "<link name='" + name + "_thigh'/><link name='" + name + "_foot'/>" + "<joint name='" + name +
            "_hip' type='revolute'><parent link='body'/><child link='" + name + "_thigh'/><origin xyz='" +
            std::to_string(x) + " " + std::to_string(y) +
            " 0'/><axis xyz='0 1 0'/><limit lower='-1' upper='1' effort='1' velocity='3'/></joint>" +
            "<joint name='" + name + "_slide' type='prismatic'><parent link='" + name + "_thigh'/><child link='" +
            name + "_foot'/><axis xyz='0 0 1'/><limit lower='-0.6' upper='-0.3' effort='1' velocity='3'/></joint>";
    if (wheels) {
      legs += "<link name='" + name + "_wheel'/><joint name='" + name + "_roll' type='continuous'><parent link='" +
              name + "_foot'/><child link='" + name + "_wheel'/><axis xyz='0 1 0'/></joint>";
    }
  }
  return legs;
}

// The stool's four sliding legs with two arms on its body, each a 0.3 m bar
// about z at y = ±0.1: the left one turns clockwise for a positive angle,
// the right one counter-clockwise, so at the same positive angle they swing
// towards each other; and a post in the left arm's way 1.2 rad
// counter-clockwise.
zorvane_model::RobotModelPtr armed_stool() {
  const std::string legs = stool_legs(false);
  auto arm = [](const std::string& side, double y, int axis) {
    return "<link name='" + side + "_arm'><collision><origin xyz='0.15 0 0'/><geometry><box size='0.3 0.02 0.02'/>" +
           "</geometry></collision></link><joint name='" + side +
           "_swing' type='revolute'><parent link='body'/><child link='" + side + "_arm'/><origin xyz='0 " +
           std::to_string(y) + " 0.1'/><axis xyz='0 0 " + std::to_string(axis) +
           "'/><limit lower='-2' upper='2' effort='1' velocity='1'/></joint>";
  };
  return scene_test::from_urdf_text(
      "<robot name='armed'><link name='body'/>" + legs + arm("left", 0.1, -1) + arm("right", -0.1, 1) +
      "<link name='post'><collision><geometry><box size='0.04 0.04 0.1'/></geometry></collision></link>"
      "<joint name='post_fixed' type='fixed'><parent link='body'/><child link='post'/>"
      "<origin xyz='0.07 0.29 0.1'/></joint></robot>");
}

// Arm swings: only arms whose swing touches nothing of the robot at either
// extreme swing, none when the swings touch only together, none while the
// robot holds something.
TEST(ArmSwing, ClearOfTheRobotOrNotAtAll) {
  struct Case {
    std::vector<std::pair<std::string, double>> swing;
    std::vector<std::string> kept;
    bool holding = false;
  };
  for (const Case& c : std::vector<Case>{
           {{{"left_swing", 0.2}, {"right_swing", 0.2}}, {"left_swing", "right_swing"}},
           // Counter-clockwise the left arm meets the post.
           {{{"left_swing", 1.2}, {"right_swing", 0.2}}, {"right_swing"}},
           // Alone each passes the other; together at +0.5 they cross.
           {{{"left_swing", 0.5}, {"right_swing", 0.5}}, {}},
           {{{"left_swing", 0.3}}, {}, true},
       }) {
    seq::GaitSpec g = gait_test::stool_gait();
    g.arm_swing = c.swing;
    Scene s = walker_scene(armed_stool(), "armed", g, agv({{0, 0, 0}, {1, 0, 0}}));
    if (c.holding) {
      ASSERT_TRUE(s.add_obstacle("cup", scene_test::box(0.02, 0.02, 0.02), at(0, 0, 0.8)));
      ASSERT_TRUE(s.attach_obstacle_in_group(RobotIndex(0), "cup", {std::nullopt, "body", std::nullopt}));
    }
    Rollout r = Rollout::make(s, {}, {}, nullptr, {});
    const auto profile = dispatch(r, {straight({1, 0, 0}, {0.3, 0, 0})});
    ASSERT_TRUE(profile && zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs,
                                                               r.state.robots, r.state.poses, r.scratch.query,
                                                               agv_in(r), *profile));
    std::vector<std::string> kept;
    const auto& model = *s.robots[0].model;
    for (const gait::ArmSwing& a : r.state.robots.runtimes[0].mount->arm_swings) {
      kept.push_back(model.joints[model.actuated[a.joint.value()].value()].name);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// The stool with a wheel under each foot: a wheel-legged machine.
zorvane_model::RobotModelPtr wheeled_stool() {
  return scene_test::from_urdf_text("<robot name='wheelie'><link name='body'/>" + stool_legs(true) + "</robot>");
}

// In auto mode a wheel-legged machine rolls the flat and walks where the
// floor steps: the straight leg before a step is cut where walking must
// begin (the front feet's reach, a foot's radius and 5 cm before it), the
// rest rolled; a gait too slow for its stated speed refuses the walk.
TEST(Dispatch, AutoModeWalksOnlyNearTheStep) {
  std::optional<Result<gait::BodyProfile, SeqError>> result_slot;
  std::deque<Leg> legs;
  std::vector<gait::LocomotionSpan> spans;
  auto cell = [&](std::optional<double> gait_speed, double speed) {
    Scene s = Scene::empty();
    s.upsert_device(agv({{0, 0, 0}, {6, 0, 0}}, speed));
    s.add_robot(wheeled_stool(), "wheelie", at(0, 0, 0));
    ASSERT_TRUE(s.add_obstacle("step", scene_test::box(4, 1, 0.05), at(5.2, 0, 0.025)));
    ASSERT_TRUE(s.set_obstacle_walkable("step", true));
    MountOptions mount;
    mount.gait = gait_test::stool_gait();
    mount.gait->speed = gait_speed;
    seq::WheelDrive drive;
    for (const char* leg : {"FR", "FL", "RR", "RL"}) drive.wheels.push_back({std::string(leg) + "_roll", std::nullopt, 0.02, 0});
    mount.drive = drive;
    const auto mounted = s.mount_robot_with_gear(RobotIndex(0), "agv", mount);
    ASSERT_TRUE(mounted) << mounted.error().message();
    Rollout r = Rollout::make(s, {}, {}, nullptr, {});
    result_slot = dispatch(r, {straight({3, 0, 0}, {speed, 0, 0}), straight({6, 0, 0}, {speed, 0, 0})});
    legs = vehicle(r).legs;
    spans = r.state.robots.runtimes[0].mount->locomotion;
  };
  // The step lies 0.2 m into the second leg, within the lead-in 0.3 + 0.02
  // + 0.05 = 0.37 m: the first leg walks its last 0.17 m.
  cell(std::nullopt, 0.3);
  ASSERT_TRUE(result_slot);
  const auto& result = *result_slot;
  ASSERT_TRUE(result) << result.error().message();
  using gait::LegMode;
  EXPECT_EQ(result->modes, (std::vector<LegMode>{LegMode::Roll, LegMode::Walk, LegMode::Walk}));
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_TRUE(std::get<Leg::Straight>(legs[0].value).target.isApprox(Eigen::Vector3d(2.83, 0, 0), 1e-9));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].mode, LegMode::Roll);
  EXPECT_NEAR(spans[0].distance, 2.83, 1e-9);
  EXPECT_EQ(spans[1].mode, LegMode::Walk);
  EXPECT_NEAR(spans[1].distance, 3.17, 1e-9);

  cell(1.0, 1.0);
  ASSERT_TRUE(result_slot);
  ASSERT_FALSE(*result_slot);
  EXPECT_TRUE(result_slot->error().message().starts_with(
      "step 0 (`physics`): robot `wheelie` walks part of this route: a vehicle speed of 1 m/s with a gait period of "
      "0.5 s asks for a stride of 0.500 m"))
      << result_slot->error().message();
  EXPECT_EQ(legs.size(), 2u);  // the queue as build_legs left it
}

// ---- Wheel-legged machines in a bake ----------------------------------------------

// The wheeled stool in its stance, mounted with the stool's gait and a 2 cm
// wheel on every foot in `mode`, on a vehicle along `waypoints` at 0.3 m/s;
// program "p" sends the vehicle to `station` and waits for it.
Scene wheelie_cell(seq::LocomotionMode mode, std::vector<Eigen::Vector3d> waypoints, const std::string& station) {
  Scene s = Scene::empty();
  s.upsert_device(agv(std::move(waypoints)));
  s.add_robot(wheeled_stool(), "wheelie", at(0, 0, 0));
  const auto g = gait::resolve_gait(*s.robots[0].model, gait_test::stool_gait(), s.robots[0].joint_positions);
  EXPECT_TRUE(g && s.set_joint_positions_for(RobotIndex(0), g->stance));
  MountOptions mount;
  mount.gait = gait_test::stool_gait();
  mount.drive = seq::WheelDrive{};
  for (const char* leg : {"FR", "FL", "RR", "RL"}) {
    mount.drive->wheels.push_back({std::string(leg) + "_roll", std::nullopt, 0.02, 0});
  }
  mount.drive->mode = mode;
  const auto mounted = s.mount_robot_with_gear(RobotIndex(0), "agv", mount);
  EXPECT_TRUE(mounted) << mounted.error().message();
  s.upsert_sequence({"p",
                     {seq::Step{"go", {{seq::Action::Device{"agv", {seq::DeviceCommand::Goto{station}}}}},
                                {seq::Condition::DeviceDone{"agv"}}, {}}}});
  return s;
}

// The DOFs of the wheelie's wheel joints, in leg order.
std::vector<std::size_t> wheel_dofs(const zorvane_model::RobotModel& model) {
  std::vector<std::size_t> out;
  for (const char* leg : {"FR", "FL", "RR", "RL"}) {
    out.push_back(model.joints[model.joint_index(std::string(leg) + "_roll")->value()].q_index->value());
  }
  return out;
}

// A wheel-legged machine rolling a flat metre turns every wheel by exactly
// the hub's travel over its radius, tick by tick, to 50 rad (a continuous
// angle), its legs held in the stance and its feet a wheel radius over the
// floor; walking the same metre its wheels stay locked.
TEST(WheelLegs, RollOrWalkAFlatRoute) {
  for (const seq::LocomotionMode mode : {seq::LocomotionMode::Roll, seq::LocomotionMode::Walk}) {
    const bool rolls = mode == seq::LocomotionMode::Roll;
    SCOPED_TRACE(rolls ? "roll" : "walk");
    const Scene s = wheelie_cell(mode, {{0, 0, 0}, {1, 0, 0}}, "b");
    Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
    ASSERT_TRUE(r.start());
    const MountRuntime& m = *r.state.robots.runtimes[0].mount;
    const std::vector<double> stance = m.gait->stance;
    const std::vector<std::size_t> wheels = wheel_dofs(*s.robots[0].model);
    EXPECT_EQ(m.wheels->active, rolls);
    EXPECT_EQ(m.plan.has_value(), !rolls);
    double wheel_slip = 0;
    double leg_drift = 0;
    double floor_gap = 0;
    while (!r.state.programs.runs[0].finished() || (m.plan && r.state.clock.now < m.plan->end + 0.05)) {
      const auto ticked = r.tick();
      ASSERT_TRUE(ticked) << ticked.error().message();
      ASSERT_LT(r.state.clock.now, 20.0);
      const std::vector<double>& q = r.state.poses.world.q[0];
      const double travel = rolls ? vehicle(r).position.x() : 0.0;
      for (std::size_t w : wheels) wheel_slip = std::max(wheel_slip, std::abs(q[w] - travel / 0.02));
      if (!rolls) continue;
      for (DofIndex j : m.gait->leg_joints()) leg_drift = std::max(leg_drift, std::abs(q[j.value()] - stance[j.value()]));
      for (const Pose& foot : feet_of(r, 0)) floor_gap = std::max(floor_gap, std::abs(foot.translation.z() - 0.02));
    }
    EXPECT_LT(wheel_slip, 1e-9);
    EXPECT_EQ(leg_drift, 0.0);
    EXPECT_LT(floor_gap, 1e-12);
    for (std::size_t w : wheels) EXPECT_NEAR(r.state.poses.world.q[0][w], rolls ? 50.0 : 0.0, 1e-9);
    // Either way it ends standing at the station, its feet 0.3 m ahead of
    // and behind it.
    for (const Pose& foot : feet_of(r, 0)) {
      EXPECT_NEAR(std::abs(foot.translation.x() - 1.0), 0.3, 1e-4);
      EXPECT_NEAR(foot.translation.z(), 0.02, 1e-4);
    }
    EXPECT_FALSE(m.wheels->active);
  }
}

// In auto mode the machine rolls the flat up to where walking must begin
// (1.89 m: a step whose edge lies 0.245 m into the second leg, found at the
// floor scan's sample 0.26 m in, the lead-in 0.37 m before that; the step
// placed so that no foot lands on its edge),
// legs held in the stance and each wheel turning by the hub's travel; from
// there it walks up the step on locked wheels. Rolling, the wheels and the
// gait tick allocate nothing once warm.
TEST(WheelLegs, AutoModeRollsUpToTheWalk) {
  Scene s = wheelie_cell(seq::LocomotionMode::Auto, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}, "c");
  ASSERT_TRUE(s.add_obstacle("step", scene_test::box(3, 1, 0.05), at(3.745, 0, 0.025)));
  ASSERT_TRUE(s.set_obstacle_walkable("step", true));
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  const auto started = r.start();
  ASSERT_TRUE(started) << started.error().message();
  const MountRuntime& m = *r.state.robots.runtimes[0].mount;
  ASSERT_TRUE(m.plan);
  ASSERT_FALSE(m.wheels->walk_windows.empty());
  const double cut = 1.89;
  EXPECT_NEAR(m.wheels->walk_windows.front().first, cut / 0.3, 1e-9);
  const std::vector<double> stance = m.gait->stance;
  const std::vector<std::size_t> wheels = wheel_dofs(*s.robots[0].model);
  double wheel_slip = 0;
  double leg_drift = 0;
  double floor_gap = 0;
  int rolling_ticks = 0;
  while (!r.state.programs.runs[0].finished() || r.state.clock.now < m.plan->end + 0.05) {
    const auto ticked = r.tick();
    ASSERT_TRUE(ticked) << ticked.error().message();
    ASSERT_LT(r.state.clock.now, 30.0);
    const std::vector<double>& q = r.state.poses.world.q[0];
    const double travel = std::min(vehicle(r).position.x(), cut);
    for (std::size_t w : wheels) wheel_slip = std::max(wheel_slip, std::abs(q[w] - travel / 0.02));
    if (!std::holds_alternative<gait::LegState::Rolling>(m.plan->state(*m.gait, 0, r.state.clock.now).value)) continue;
    ++rolling_ticks;
    for (DofIndex j : m.gait->leg_joints()) leg_drift = std::max(leg_drift, std::abs(q[j.value()] - stance[j.value()]));
    for (const Pose& foot : feet_of(r, 0)) floor_gap = std::max(floor_gap, std::abs(foot.translation.z() - 0.02));
    if (rolling_ticks == 100) {
      // The rolling path once more at the same time, over an empty span.
      const MoveSpan still{r.state.clock.now, r.state.clock.now, VehicleMotion{VehicleMotion::Linear{{0.3, 0, 0}}}};
      const long before = zorvane_test::allocations();
      zorvane_scene::rollout::roll_wheels(r.model(), r.state.robots, r.state.poses, r.scratch, RobotIndex(0),
                                          std::span(&still, 1));
      ASSERT_TRUE(zorvane_scene::rollout::advance_gaits(r.model(), r.state.clock, r.state.robots, r.state.poses));
      EXPECT_EQ(zorvane_test::allocations() - before, 0);
    }
  }
  EXPECT_GT(rolling_ticks, 500);
  EXPECT_LT(wheel_slip, 1e-9);
  EXPECT_LT(leg_drift, 1e-12);
  EXPECT_LT(floor_gap, 1e-9);
  for (std::size_t w : wheels) EXPECT_NEAR(r.state.poses.world.q[0][w], cut / 0.02, 1e-9);
  for (const Pose& foot : feet_of(r, 0)) EXPECT_NEAR(foot.translation.z(), 0.05 + 0.02, 1e-4);
  EXPECT_FALSE(m.wheels->active);
}

// Rolling on after a walk up a step (roll, walk, roll in auto mode), each
// leg goes from its last walking posture back to the stance over the
// plan's fade: no leg joint of a rolling leg that has walked moves faster
// than its velocity limit (1 rad/s, 1 m/s) at any tick, and the legs stand
// in the stance once the fade has run out.
TEST(WheelLegs, RollingOnAfterAWalkBlendsBackToTheStance) {
  Scene s = wheelie_cell(seq::LocomotionMode::Auto, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}}, "d");
  ASSERT_TRUE(s.add_obstacle("step", scene_test::box(5, 1, 0.05), at(4.745, 0, 0.025)));
  ASSERT_TRUE(s.set_obstacle_walkable("step", true));
  Rollout r = Rollout::make(s, {*s.sequence("p")}, {}, nullptr, {});
  const auto started = r.start();
  ASSERT_TRUE(started) << started.error().message();
  const MountRuntime& m = *r.state.robots.runtimes[0].mount;
  ASSERT_TRUE(m.plan);
  const gait::ResolvedGait& g = *m.gait;
  std::vector<bool> walked(g.legs.size(), false);
  double fastest = 0;
  int rolling_after_walk = 0;
  while (!r.state.programs.runs[0].finished() || r.state.clock.now < m.plan->end + 0.05) {
    const std::vector<double> before = r.state.poses.world.q[0];
    const auto ticked = r.tick();
    ASSERT_TRUE(ticked) << ticked.error().message();
    ASSERT_LT(r.state.clock.now, 40.0);
    const std::vector<double>& q = r.state.poses.world.q[0];
    for (std::size_t i = 0; i < g.legs.size(); ++i) {
      if (!std::holds_alternative<gait::LegState::Rolling>(m.plan->state(g, i, r.state.clock.now).value)) {
        walked[i] = true;
        continue;
      }
      if (!walked[i]) continue;
      ++rolling_after_walk;
      for (DofIndex j : g.legs[i].joints) {
        fastest = std::max(fastest, std::abs(q[j.value()] - before[j.value()]) / 0.01);
      }
    }
  }
  EXPECT_GT(rolling_after_walk, 400);
  EXPECT_LE(fastest, 3.0 + 1e-9);
  for (DofIndex j : g.leg_joints()) EXPECT_NEAR(r.state.poses.world.q[0][j.value()], g.stance[j.value()], 1e-12);
}
}  // namespace locomotion_test_file
