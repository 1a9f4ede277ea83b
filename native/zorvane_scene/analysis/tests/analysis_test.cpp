// Analyses of baked timelines around real robots: the clearance replay
// (its sampling, attachments, naming, touches and refusals, and a warm
// sample that allocates nothing), grasp episodes (touches, release, mass,
// carry acceleration, slip) and the branch-arm coverage of a set of runs
// with its condition texts. Timelines are built by hand, but for the
// coverage of a scenario sweep, which is baked.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/analysis/arm_coverage.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/analysis/grasp_episodes.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/project/script/py_condition.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace analysis_test_file {
namespace {

using namespace zorvane_scene;
using rollout::ObjectTrack;
using rollout::RobotTrack;
using rollout::SequenceTimeline;
using S = rollout::TrackSpan;
using Eigen::Vector3d;
using scene_test::at;
using scene_test::box;

constexpr std::size_t kDof = 7;
using Named = std::pair<std::string, std::string>;

// A track standing still at q.
RobotTrack still(const std::string& name, std::vector<double> q) {
  RobotTrack track;
  track.name = name;
  track.times = {0.0};
  track.velocities = {std::vector<double>(q.size(), 0.0)};
  track.positions = {std::move(q)};
  return track;
}

// A track whose joint `j` ramps linearly from a to b over [t0, t1] (the
// other joints at `rest`), flat before and after.
RobotTrack ramp(const std::string& name, std::vector<double> rest, std::size_t j, double a, double b, double t0,
                double t1) {
  RobotTrack track = still(name, rest);
  std::vector<double> from = rest, to = rest, v(rest.size(), 0.0);
  from[j] = a;
  to[j] = b;
  track.positions = {from, from, to};
  track.times = {0.0, t0, t1};
  track.velocities = {v, v, v};
  return track;
}

class KukaCell : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    model = scene_test::kuka();
    ASSERT_TRUE(model);
    scene.add_robot(model, "kuka", Pose::identity());
    flange = *model->link_index("lbr_iiwa_link_7");
  }
  Pose link_pose(const std::vector<double>& q, zorvane_model::LinkIndex link, const Pose& X_WB = Pose::identity()) {
    return zorvane_kin::forward_kinematics_with_base(*model, q, X_WB).value()[link.value()];
  }
  zorvane_model::RobotModelPtr model;
  Scene scene;
  zorvane_model::LinkIndex flange;
  const std::vector<double> zeros = std::vector<double>(kDof, 0.0);
};

// ---- Clearance replay ------------------------------------------------------------

TEST_F(KukaCell, ClearanceSamplesUpToExactlyTheEnd) {
  // A ball closing in on the still arm: the tightest sample is the last,
  // which a cycle of 1 s sampled every 0.3 s takes at t = 1, not 0.9.
  ASSERT_TRUE(scene.add_obstacle("ball", zorvane_model::Sphere{0.05}, at(1.2, 0, 0.6)));
  SequenceTimeline timeline;
  timeline.duration = 1.0;
  timeline.robots = {still("kuka", zeros)};
  timeline.objects = {ObjectTrack{"ball", {{S::Slide{0, 1, at(1.2, 0, 0.6), Vector3d(-0.3, 0, 0)}}}}};
  const auto clearance = analysis::timeline_min_clearance(scene, timeline, 0.3);
  ASSERT_TRUE(clearance) << clearance.error().message();
  ASSERT_TRUE(clearance->has_value());
  EXPECT_EQ((*clearance)->t, 1.0);
  EXPECT_EQ((*clearance)->pair, std::nullopt);

  // The distance is the scene's own at that state.
  Scene posed = scene;
  ASSERT_TRUE(posed.set_obstacle_pose("ball", at(1.2 + 1.0 * -0.3, 0, 0.6)));
  EXPECT_DOUBLE_EQ((*clearance)->distance, posed.min_obstacle_distance().value());
  // The replay worked on a copy.
  EXPECT_EQ(scene.obstacles[0].pose.translation, Vector3d(1.2, 0, 0.6));
}

TEST_F(KukaCell, ClearanceRefusals) {
  SequenceTimeline timeline;
  timeline.duration = 2.0;
  timeline.robots = {still("kuka", zeros)};
  // Nothing to measure: absent, not an error.
  const auto empty = analysis::timeline_min_clearance(scene, timeline, 0.01);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::nullopt);

  ASSERT_TRUE(scene.add_obstacle("table", box(0.4, 0.4, 0.1), at(0.6, 0, 0.05)));
  struct Case {
    const char* name;
    double dt;
    std::vector<double> q;
    const char* message;
  };
  const Case cases[] = {
      {"a track baked for another joint count", 0.01, std::vector<double>(6, 0.0),
       "expected 7 joint positions, got 6"},
      {"a zero step", 0.0, zeros, "dt must be positive, got 0"},
      {"a negative step", -0.01, zeros, "dt must be positive, got -0.01"},
      {"a NaN step", std::nan(""), zeros, "dt must be positive, got NaN"},
      {"a step too small to finish",
       1e-7, zeros,
       "dt = 0.0000001 s over a cycle of 2 s asks for more than 1000000 clearance samples; take a larger dt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceTimeline t = timeline;
    t.robots = {still("kuka", c.q)};
    const auto clearance = analysis::timeline_min_clearance(scene, t, c.dt);
    ASSERT_FALSE(clearance);
    EXPECT_EQ(clearance.error().message(), c.message);
  }
}

// A part that rides the flange from t = 2 to t = 5 while the shoulder
// swings, and a small fixture where the part passes at t = 3.5.
class CarriedPart : public KukaCell {
 protected:
  void SetUp() override {
    KukaCell::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    timeline.duration = 8.0;
    timeline.robots = {ramp("kuka", zeros, 1, 0.0, 1.2, 2.0, 4.0)};
    X_LO = at(0, 0, 0.25);
    const Pose start = link_pose(zeros, flange) * X_LO;
    const Pose released = link_pose(timeline.robots[0].positions.back(), flange) * X_LO;
    ASSERT_TRUE(scene.add_obstacle("part", box(0.04, 0.04, 0.04), start));
    timeline.objects = {ObjectTrack{"part",
                                    {{S::Hold{0, 2, start}},
                                     {S::OnLink{2, 5, RobotIndex(0), flange, X_LO}},
                                     {S::Hold{5, 8, released}}}}};
  }
  SequenceTimeline timeline;
  Pose X_LO;
};

TEST_F(CarriedPart, AttachedFromTheFirstSampleOfTheRideToTheFirstAfterIt) {
  Scene copy = scene;
  analysis::ReplayState state(copy, timeline);
  struct Step {
    double t;
    bool attached;
  };
  // At t = 2 the hold still answers (the first span that holds t), at
  // t = 5 the ride does.
  for (const Step s : {Step{1.9, false}, Step{2.0, false}, Step{2.05, true}, Step{3.0, true}, Step{5.0, true},
                       Step{5.05, false}, Step{7.0, false}}) {
    SCOPED_TRACE(s.t);
    ASSERT_TRUE(analysis::apply_state(copy, timeline, state, s.t));
    EXPECT_EQ(copy.attachment("part") != nullptr, s.attached);
    // Carried or not, the part stands where the track puts it.
    std::vector<std::vector<Pose>> links{
        zorvane_kin::forward_kinematics_with_base(*model, copy.robots[0].joint_positions, Pose::identity()).value()};
    const Pose want = *SequenceTimeline::span_pose(timeline.objects[0].spans, links, s.t);
    EXPECT_TRUE(scene_test::near(copy.obstacles[0].pose, want, 1e-12));
  }
}

TEST_F(CarriedPart, ACarriedPartHittingAFixtureStopsTheReplay) {
  std::vector<double> at_35(kDof);
  analysis::sample_joints_into(timeline.robots[0], 3.5, at_35);
  const Pose there = link_pose(at_35, flange) * X_LO;
  ASSERT_TRUE(scene.add_obstacle("fixture", zorvane_model::Sphere{0.01}, there));
  const auto clearance = analysis::timeline_min_clearance(scene, timeline, 0.25);
  ASSERT_TRUE(clearance) << clearance.error().message();
  ASSERT_TRUE(clearance->has_value());
  EXPECT_EQ((*clearance)->pair, (Named{"part", "fixture"}));
  EXPECT_EQ((*clearance)->distance, 0.0);
  EXPECT_EQ((*clearance)->t, 3.5);
}

TEST_F(KukaCell, TouchingLinksAreNamedBareInOneRobotCellsAndByRobotInSeveral) {
  // A ball inside the fourth link at rest.
  const Pose inside = link_pose(zeros, *model->link_index("lbr_iiwa_link_4"));
  ASSERT_TRUE(scene.add_obstacle("ball", zorvane_model::Sphere{0.05}, inside));
  SequenceTimeline timeline;
  timeline.duration = 1.0;
  timeline.robots = {still("kuka", zeros)};
  auto clearance = analysis::timeline_min_clearance(scene, timeline, 0.1);
  ASSERT_TRUE(clearance && clearance->has_value());
  ASSERT_TRUE((*clearance)->pair);
  EXPECT_EQ((*clearance)->pair->second, "ball");
  EXPECT_EQ((*clearance)->pair->first.rfind("lbr_iiwa_link_", 0), 0u) << (*clearance)->pair->first;
  EXPECT_EQ((*clearance)->t, 0.0);

  // A second arm far away: the same touch now names its robot.
  scene.add_robot(model, "kuka_2", at(5, 0, 0));
  timeline.robots.push_back(still("kuka_2", zeros));
  clearance = analysis::timeline_min_clearance(scene, timeline, 0.1);
  ASSERT_TRUE(clearance && clearance->has_value() && (*clearance)->pair);
  EXPECT_EQ((*clearance)->pair->first.rfind("kuka:lbr_iiwa_link_", 0), 0u) << (*clearance)->pair->first;
}

TEST(Clearance, ATouchIsReportedAtTheSampleThatFoundIt) {
  // A graze of 1 mm, under the cell's contact tolerance: distance 0 from
  // the start but no touch; a block that slides deep into the torso later
  // is the touch, at its own time.
  Scene scene;
  scene.add_robot(scene_test::two_arms(false), "pair", Pose::identity());
  scene.contact_tolerance = 0.005;
  ASSERT_TRUE(scene.add_obstacle("graze", box(0.1, 0.1, 0.1), at(0.149, 0, 0.25)));
  ASSERT_TRUE(scene.add_obstacle("block", box(0.1, 0.1, 0.1), at(-0.6, 0, 0.25)));
  SequenceTimeline timeline;
  timeline.duration = 1.0;
  timeline.robots = {still("pair", std::vector<double>(scene.robots[0].model->actuated.size(), 0.0))};
  timeline.objects = {ObjectTrack{"block", {{S::Slide{0, 1, at(-0.6, 0, 0.25), Vector3d(0.6, 0, 0)}}}}};
  const auto clearance = analysis::timeline_min_clearance(scene, timeline, 0.1);
  ASSERT_TRUE(clearance && clearance->has_value());
  EXPECT_EQ((*clearance)->pair, (Named{"torso", "block"}));
  EXPECT_EQ((*clearance)->distance, 0.0);
  // The block enters the torso (its face at x = −0.1) from t = 0.75 on and
  // is 5 mm deep past t ≈ 0.76: the first sample is 0.8.
  EXPECT_NEAR((*clearance)->t, 0.8, 1e-12);
}

TEST_F(CarriedPart, AWarmSampleAllocatesNothing) {
  ASSERT_TRUE(scene.add_obstacle("ball", zorvane_model::Sphere{0.05}, at(1.5, 0.5, 0.6)));
  timeline.objects.push_back(ObjectTrack{"ball", {{S::Slide{0, 8, at(1.5, 0.5, 0.6), Vector3d(-0.05, 0, 0)}}}});
  Scene copy = scene;
  analysis::ReplayState state(copy, timeline);
  SceneQuery query(copy);
  // Warm: the part is riding, the ball and the arm are moving.
  for (const double t : {2.0, 2.01}) {
    ASSERT_TRUE(analysis::apply_state(copy, timeline, state, t));
    ASSERT_TRUE(query.min_obstacle_distance(copy));
  }
  const long before = zorvane_test::allocations();
  double sum = 0;
  for (int k = 0; k < 100; ++k) {
    const double t = 2.02 + 0.01 * k;
    if (!analysis::apply_state(copy, timeline, state, t)) ADD_FAILURE();
    sum += query.min_obstacle_distance(copy).value_or(-1.0);
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  // The samples ran: the part rode and the ball moved.
  EXPECT_GT(sum, 0.0);
  EXPECT_NE(copy.attachment("part"), nullptr);
  EXPECT_NEAR(copy.obstacles[1].pose.translation.x(), 1.5 - 0.05 * 3.01, 1e-12);
}

// ---- Grasp episodes ----------------------------------------------------------------

TEST_F(CarriedPart, AKinematicPickGivesOneRideWithoutTouchesOrSlip) {
  const auto episodes = analysis::grasp_episodes(timeline, scene);
  ASSERT_EQ(episodes.size(), 1u);
  const analysis::GraspEpisode& e = episodes[0];
  EXPECT_EQ(e.object, "part");
  EXPECT_EQ(e.robot, "kuka");
  EXPECT_EQ(e.link, "lbr_iiwa_link_7");
  EXPECT_EQ(e.start, 2.0);
  EXPECT_EQ(e.end, 5.0);
  EXPECT_FALSE(e.held_to_end);
  EXPECT_TRUE(e.touched.empty());
  EXPECT_FALSE(e.released_touching);
  EXPECT_EQ(e.mass_kg, std::nullopt);
  EXPECT_EQ(e.slip_m, std::nullopt);
  EXPECT_GT(e.max_accel, 0.0);  // the swing starts and stops inside the ride

  // Mass: stated, else the shapes at 1000 kg/m³.
  zorvane_physics::BodyProps props;
  props.kind = zorvane_physics::BodyKind::Dynamic;
  ASSERT_TRUE(scene.set_obstacle_physics("part", props));
  EXPECT_NEAR(analysis::grasp_episodes(timeline, scene)[0].mass_kg.value(), 0.064, 1e-15);
  props.mass = 2.5;
  ASSERT_TRUE(scene.set_obstacle_physics("part", props));
  EXPECT_EQ(analysis::grasp_episodes(timeline, scene)[0].mass_kg, 2.5);
}

TEST_F(KukaCell, PhysicsHoldsTouchesReleaseAndSlip) {
  const Pose X_LO = at(0, 0, 0.1);
  const Vector3d carried = (link_pose(zeros, flange) * X_LO).translation;
  ASSERT_TRUE(scene.add_obstacle("part", box(0.05, 0.05, 0.05), at(carried.x(), carried.y(), carried.z())));
  SequenceTimeline timeline;
  timeline.duration = 4.0;
  timeline.robots = {still("kuka", zeros)};
  const auto hold = [&](const std::string& object, double start, double end, std::size_t robot = 0) {
    rollout::GraspHold h;
    h.object = object;
    h.robot = RobotIndex(robot);
    h.link = flange;
    h.offset = X_LO;
    h.start = start;
    h.end = end;
    return h;
  };
  timeline.grasps = {hold("part", 1.0, 2.0), hold("part", 3.0, 4.0), hold("part", 0.5, 0.7, 3)};
  // The part slips 1 cm along x over the first half of the first hold, then
  // stays off by that much; sampled every 0.01 s.
  S::Sampled samples{1.0, 0.01, {}};
  for (int k = 0; k <= 100; ++k) {
    const double drift = 0.01 * std::min(1.0, k / 50.0);
    samples.poses.push_back(at(carried.x() + drift, carried.y(), carried.z()));
  }
  timeline.objects = {ObjectTrack{"part", {{S::Hold{0, 1, at(carried.x(), carried.y(), carried.z())}}, {samples}}}};
  const std::string link7 = "kuka/lbr_iiwa_link_7";
  const auto contact = [](std::string a, std::string b, double start, double end, double peak) {
    return rollout::ContactSpan{std::move(a), std::move(b), start, end, Vector3d::Zero(), peak};
  };
  timeline.contacts = {
      contact("part", link7, 0.95, 1.0, 25.0),                    // ends just before the attach: counts
      contact(link7, "part", 1.05, 1.5, 10.0),                    // 0.05 s after: counts, smaller peak
      contact("part", link7, 1.07, 1.5, 99.0),                    // 0.07 s after: does not
      contact("part", "kuka/lbr_iiwa_link_6", 1.0, 1.5, 50.0),    // not a tool link
      contact("part", "table", 1.0, 1.5, 50.0),                   // not the robot
      contact("part", link7, 1.9, 2.0, 5.0),                      // squeezing at the release
      contact("part", link7, 3.0, 4.0, 7.0),                      // held to the end
  };
  const auto episodes = analysis::grasp_episodes(timeline, scene);
  ASSERT_EQ(episodes.size(), 2u);  // the hold by a robot the scene lacks is left out

  const analysis::GraspEpisode& first = episodes[0];
  EXPECT_EQ(first.start, 1.0);
  EXPECT_EQ(first.touched, (std::vector<std::pair<std::string, double>>{{"lbr_iiwa_link_7", 25.0}}));
  EXPECT_TRUE(first.released_touching);
  ASSERT_TRUE(first.slip_m);
  EXPECT_NEAR(*first.slip_m, 0.01, 1e-12);
  EXPECT_EQ(first.max_accel, 0.0);  // a still arm

  const analysis::GraspEpisode& last = episodes[1];
  EXPECT_TRUE(last.held_to_end);
  EXPECT_FALSE(last.released_touching);  // no release test for a part still held
  EXPECT_EQ(last.touched, (std::vector<std::pair<std::string, double>>{{"lbr_iiwa_link_7", 7.0}}));

  // A part without a track shows no slip.
  timeline.objects.clear();
  EXPECT_EQ(analysis::grasp_episodes(timeline, scene)[0].slip_m, 0.0);
}

TEST_F(KukaCell, RidesComeBeforeHoldsThatStartWithThem) {
  ASSERT_TRUE(scene.add_obstacle("a", box(0.05, 0.05, 0.05), at(1, 0, 0)));
  SequenceTimeline timeline;
  timeline.duration = 3.0;
  timeline.robots = {still("kuka", zeros)};
  rollout::GraspHold h;
  h.object = "a";
  h.robot = RobotIndex(0);
  h.link = flange;
  h.start = 1.0;
  h.end = 2.0;
  timeline.grasps = {h};
  timeline.objects = {ObjectTrack{"b", {{S::OnLink{1.0, 2.0, RobotIndex(0), flange, Pose::identity()}}}},
                      ObjectTrack{"c", {{S::OnLink{0.5, 0.8, RobotIndex(0), flange, Pose::identity()}}}}};
  const auto episodes = analysis::grasp_episodes(timeline, scene);
  ASSERT_EQ(episodes.size(), 3u);
  EXPECT_EQ(episodes[0].object, "c");
  EXPECT_EQ(episodes[1].object, "b");
  EXPECT_EQ(episodes[2].object, "a");
  EXPECT_EQ(episodes[1].slip_m, std::nullopt);
  EXPECT_TRUE(episodes[2].slip_m);
}

TEST_F(KukaCell, CarryAccelerationByCentralDifferences) {
  const Pose X_LO = at(0, 0, 0.1);
  SequenceTimeline timeline;
  timeline.duration = 4.0;
  // Too short a window for one difference.
  timeline.robots = {still("kuka", zeros)};
  EXPECT_EQ(analysis::carry_accel(timeline, scene, RobotIndex(0), flange, X_LO, 1.0, 1.03), 0.0);
  EXPECT_EQ(analysis::carry_accel(timeline, scene, RobotIndex(1), flange, X_LO, 0.0, 4.0), 0.0);

  // A base gliding at constant velocity: no acceleration.
  timeline.robots[0].base = std::vector<S>{{S::Slide{0, 4, Pose::identity(), Vector3d(0.4, -0.2, 0)}}};
  EXPECT_NEAR(analysis::carry_accel(timeline, scene, RobotIndex(0), flange, X_LO, 0.0, 4.0), 0.0, 1e-9);

  // The first joint (about the vertical) turning at ω with the shoulder
  // bent: the point circles at radius r and accelerates at ω² r.
  const double omega = 1.5;
  std::vector<double> q0 = zeros, q1 = zeros;
  q0[1] = q1[1] = 0.8;
  q1[0] = omega * 4.0;
  RobotTrack turning = still("kuka", q0);
  std::vector<double> v(kDof, 0.0);
  v[0] = omega;
  turning.times = {0.0, 4.0};
  turning.positions = {q0, q1};
  turning.velocities = {v, v};
  timeline.robots = {turning};
  const Vector3d p = (link_pose(q0, flange) * X_LO).translation;
  const double r = std::hypot(p.x(), p.y());
  ASSERT_GT(r, 0.3);
  EXPECT_NEAR(analysis::carry_accel(timeline, scene, RobotIndex(0), flange, X_LO, 0.5, 3.5), omega * omega * r,
              1e-3 * omega * omega * r);
}

// ---- Branch-arm coverage -----------------------------------------------------------

TEST(PyCondition, EveryConditionAsItsHelperCall) {
  using M = wire::ConditionMsg;
  struct Case {
    M condition;
    const char* text;
  };
  const Case cases[] = {
      {M::Immediately{}, "zv.seq.immediately()"},
      {M::Done{}, "zv.seq.done()"},
      {M::RobotDone{"arm"}, R"(zv.seq.robot_done("arm"))"},
      {M::GroupDone{"arm", "left"}, R"(zv.seq.robot_done("arm", group="left"))"},
      {M::Elapsed{2.0}, "zv.seq.elapsed(2)"},
      {M::Elapsed{0.25}, "zv.seq.elapsed(0.25)"},
      {M::Signal{"part \"ok\"", false}, R"(zv.seq.signal("part \"ok\"", False))"},
      {M::Signal{"go", true}, R"(zv.seq.signal("go", True))"},
      {M::Rising{"a\\b"}, R"(zv.seq.rising("a\\b"))"},
      {M::Falling{"x"}, R"(zv.seq.falling("x"))"},
      {M::DeviceDone{"belt"}, R"(zv.seq.device_done("belt"))"},
      {M::All{}, "zv.seq.all_of()"},
      {M::Any{{M::Rising{"a"}, M::All{{M::Done{}, M::Elapsed{1e-7}}}}},
       R"(zv.seq.any_of(zv.seq.rising("a"), zv.seq.all_of(zv.seq.done(), zv.seq.elapsed(0.0000001))))"},
  };
  for (const Case& c : cases) EXPECT_EQ(project::py_condition(c.condition), c.text);
}

seq::Condition signal(const std::string& name, bool level) { return {seq::Condition::Signal{name, level}}; }

seq::Step step(const std::string& name) { return seq::Step{name, {}, {seq::Condition::Immediately{}}, {}}; }

seq::Step branch(const std::string& name, std::vector<seq::SelectArm> arms) {
  seq::Step s = step(name);
  s.select = std::move(arms);
  return s;
}

TEST(ArmCoverage, ListsTheArmsNoRunTookInAuthoringOrder) {
  Scene scene;
  // "load": a branching step with a branching step inside its second arm;
  // "unload": one branching step.
  seq::Sequence load{"load",
                     {step("wait"),
                      branch("check", {seq::SelectArm{signal("ok", true), {step("pick")}},
                                       seq::SelectArm{signal("ok", false),
                                                      {branch("retry", {seq::SelectArm{signal("again", true), {}},
                                                                        seq::SelectArm{{seq::Condition::Immediately{}}, {}}})}}})}};
  seq::Sequence unload{"unload", {branch("route", {seq::SelectArm{{seq::Condition::Rising{"left"}}, {}},
                                                   seq::SelectArm{{seq::Condition::Elapsed{3.0}}, {}}})}};
  scene.sequences = {load, unload};

  SequenceTimeline a, b;
  a.sequences = b.sequences = {"load", "unload"};
  a.branches = {{"load", "check", 0, 0}, {"unload", "route", 0, 1}};
  b.branches = {{"load", "check", 0, 1}, {"load", "retry", 1, 0}};
  const std::vector<const SequenceTimeline*> runs{&a, &b};
  const auto uncovered = analysis::arm_coverage(scene, runs);
  ASSERT_TRUE(uncovered) << uncovered.error().message();
  const std::vector<analysis::UncoveredArm> want{
      {"load", "retry", 1, 1, "zv.seq.immediately()"},
      {"unload", "route", 0, 0, R"(zv.seq.rising("left"))"},
  };
  EXPECT_EQ(*uncovered, want);

  // Every arm taken: nothing left.
  SequenceTimeline c = a;
  c.branches = {{"load", "retry", 1, 1}, {"unload", "route", 0, 0}};
  const std::vector<const SequenceTimeline*> all{&a, &b, &c};
  EXPECT_TRUE(analysis::arm_coverage(scene, all)->empty());
}

// A scenario sweep baked for real, as the hub bakes each run: the scenario
// applied to a copy of the scene, the programs prepared and run. "sort"
// grades a part by the levels the scenarios set, with branching steps nested
// in two of its arms; "pack" picks its lane once "sort" reports, by a signal
// one scenario forces with a stuck input.
TEST(ArmCoverage, ASweepOfBakedScenariosLeavesExactlyTheArmsNoScenarioReaches) {
  using C = seq::Condition;
  const auto then = [](const std::string& name, std::vector<seq::Action> actions, C transition) {
    return seq::Step{name, std::move(actions), std::move(transition), {}};
  };
  const auto finish = branch("finish", {seq::SelectArm{signal("paint", true), {step("spray")}},
                                        seq::SelectArm{{C::Immediately{}}, {step("plain")}}});
  const auto recheck = branch("recheck", {seq::SelectArm{signal("override", true), {step("force")}},
                                          seq::SelectArm{{C::Immediately{}}, {step("reject")}}});
  const auto grade =
      branch("grade", {seq::SelectArm{signal("big", true), {finish}},
                       seq::SelectArm{{C::All{{signal("big", false), signal("small", true)}}}, {step("bin")}},
                       seq::SelectArm{{C::Immediately{}}, {recheck}}});
  const auto lane = branch("lane", {seq::SelectArm{{C::All{{signal("ready", true), signal("rush", true)}}},
                                                   {step("express")}},
                                    seq::SelectArm{signal("ready", true), {step("standard")}}});

  Scene scene = Scene::empty();
  for (const char* name : {"big", "small", "paint", "override", "ready", "rush"}) scene.define_signal(name, false);
  scene.upsert_sequence({"sort",
                         {then("scan", {}, {C::Elapsed{0.1}}), grade,
                          then("ship", {{seq::Action::Set{"ready", true}}}, {C::Elapsed{0.1}})}});
  scene.upsert_sequence({"pack", {lane, then("seal", {}, {C::Elapsed{0.05}})}});
  const seq::Scenario scenarios[] = {
      {"big_painted", {{"big", true}, {"paint", true}}, {}, {}, {}},
      {"big_plain", {{"big", true}}, {}, {}, {}},
      {"small_rush", {{"small", true}}, {}, {}, {{seq::Fault::Stuck{"rush", true}}}},
      {"forced", {{"override", true}}, {}, {}, {}},
  };
  for (const seq::Scenario& s : scenarios) ASSERT_TRUE(scene.upsert_scenario(s));

  const std::vector<std::string> programs{"sort", "pack"};
  const auto bake = [&](const std::string& scenario) {
    Scene copy = scene;
    EXPECT_TRUE(copy.apply_scenario(scenario));
    auto rollout = rollout::prepare_rollout(copy, programs, {}, nullptr, {});
    if (!rollout) {
      ADD_FAILURE() << scenario << ": " << rollout.error().message();
      return SequenceTimeline{};
    }
    auto timeline = std::move(*rollout).run();
    if (!timeline) {
      ADD_FAILURE() << scenario << ": " << timeline.error().message();
      return SequenceTimeline{};
    }
    return std::move(*timeline);
  };
  std::vector<SequenceTimeline> runs;
  for (const char* s : {"baseline", "big_plain", "big_painted", "small_rush", "forced"}) runs.push_back(bake(s));
  const auto coverage = [&](std::size_t n) {
    std::vector<const SequenceTimeline*> sweep;
    for (std::size_t i = 0; i < n; ++i) sweep.push_back(&runs[i]);
    const auto got = analysis::arm_coverage(scene, sweep);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(std::vector<analysis::UncoveredArm>{});
  };

  // The authored plain part and a big unpainted one: every arm they left,
  // nested ones and the other program's included, in authoring order.
  const std::vector<analysis::UncoveredArm> two{
      {"sort", "grade", 0, 1, R"(zv.seq.all_of(zv.seq.signal("big", False), zv.seq.signal("small", True)))"},
      {"sort", "finish", 1, 0, R"(zv.seq.signal("paint", True))"},
      {"sort", "recheck", 2, 0, R"(zv.seq.signal("override", True))"},
      {"pack", "lane", 0, 0, R"(zv.seq.all_of(zv.seq.signal("ready", True), zv.seq.signal("rush", True)))"},
  };
  EXPECT_EQ(coverage(2), two);
  const std::vector<analysis::UncoveredArm> four{{"sort", "recheck", 2, 0, R"(zv.seq.signal("override", True))"}};
  EXPECT_EQ(coverage(4), four);
  // The scenario that reaches the last arm completes the sweep.
  EXPECT_TRUE(coverage(5).empty());
}

TEST(ArmCoverage, Refusals) {
  Scene scene;
  scene.sequences = {seq::Sequence{"load", {}}};
  SequenceTimeline a, b;
  a.sequences = {"load", "unload"};
  b.sequences = {"load"};
  struct Case {
    std::vector<const SequenceTimeline*> runs;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no timelines to measure coverage over"},
      {{&a, &b},
       "timelines were rolled from different sequence sets (`load + unload` vs `load`) \u2014 coverage is per set"},
      {{&a, &a}, "the scene no longer holds sequence `unload`"},
  };
  for (const Case& c : cases) {
    const auto got = analysis::arm_coverage(scene, c.runs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace analysis_test_file
