// Physics in the rollout, on the real engine adapter: what the lowering
// hands the engine (ground, units, mirrors, defaults, every refusal), boxes
// falling to rest with their tracks and contact spans, a unit whose members
// keep their own spans, a continuous joint servoed through a whole turn,
// belts switched with their conveyors and an indexed advance carried its
// distance, a servoed and a gravity-compensated iiwa holding still, torque
// commands and their refusals, holding torques, a part released mid-swing
// with the velocity it was carried at, the gripper figures of a robot's
// provenance, a bake repeated byte for byte, and a warm tick that allocates
// nothing.

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/gripper_tool_specs.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/physics.hpp"
#include "zorvane_scene/rollout/tests/equipment_test_support.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace physics_rollout_test_file {
namespace {

using namespace scene_test;
using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_physics::BodyProps;
using zorvane_scene::Scene;
using zorvane_scene::rollout::ActiveMove;
using zorvane_scene::rollout::DriveMove;
using zorvane_scene::rollout::PhysicsOptions;
using zorvane_scene::rollout::RampMove;
using zorvane_scene::rollout::Rollout;
using zorvane_scene::rollout::RolloutOptions;
using zorvane_scene::rollout::TrackSpan;
using equipment_test::fire;
namespace seq = zorvane_scene::seq;

BodyProps dynamic_props(std::optional<double> mass = std::nullopt) {
  BodyProps p = zorvane_physics::default_body_props(BodyKind::Dynamic);
  p.mass = mass;
  return p;
}

void add(Scene& scene, const std::string& name, const Pose& X_WO, zorvane_model::Geometry shape = box(0.2, 0.2, 0.2)) {
  auto added = scene.add_obstacle(name, std::move(shape), X_WO);
  ASSERT_TRUE(added) << added.error().message();
}

void make_dynamic(Scene& scene, const std::string& name, std::optional<double> mass = std::nullopt) {
  auto r = scene.set_obstacle_physics(name, dynamic_props(mass));
  ASSERT_TRUE(r) << r.error().message();
}

RolloutOptions with_physics(std::optional<PhysicsOptions> physics) {
  RolloutOptions o;
  o.physics = std::move(physics);
  return o;
}

PhysicsOptions grounded(double ground = 0.0) {
  PhysicsOptions p;
  p.ground = ground;
  return p;
}

// A started rollout of no programs on the real engine; fails the test
// (returning none) when it cannot start.
std::optional<Rollout> started(const Scene& scene, const RolloutOptions& options, double duration = 10.0) {
  auto r = zorvane_scene::rollout::idle_rollout(
      scene, duration, options, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return std::nullopt;
  if (auto s = r->start(); !s) {
    ADD_FAILURE() << s.error().message();
    return std::nullopt;
  }
  return std::move(*r);
}

void ticks(Rollout& r, int n) {
  for (int i = 0; i < n; ++i) {
    auto t = r.tick();
    ASSERT_TRUE(t) << t.error().message();
  }
}

const zorvane_scene::rollout::ObjectTrack* track_of(const Rollout& r, std::string_view name) {
  for (const auto& t : r.state.recording.objects) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A one-joint arm: a fixed post and a 0.5 m beam on a joint about z at its
// top; `kind` the joint type, `inertial` the beam's inertial block.
RobotModelPtr swing_arm(const std::string& kind = "revolute", const std::string& inertial = "") {
  return from_urdf_text(R"(<robot name="swing">
  <link name="post"><collision><origin xyz="0 0 0.25"/><geometry><box size="0.1 0.1 0.5"/></geometry></collision></link>
  <joint name="turn" type=")" + kind + R"("><parent link="post"/><child link="beam"/><origin xyz="0 0 0.55"/>
    <axis xyz="0 0 1"/><limit )" + (kind == "continuous" ? "" : "lower=\"-3\" upper=\"3\" ") +
                      R"(effort="50" velocity="3"/></joint>
  <link name="beam">)" + inertial + R"(<collision><origin xyz="0.25 0 0"/><geometry><box size="0.5 0.05 0.05"/></geometry></collision></link>
</robot>)");
}

// Servos of 50 N·m (or N) on every joint, whatever the model states.
zorvane_scene::dynamics::DynamicsSettings servos(std::optional<double> armature = std::nullopt) {
  zorvane_scene::dynamics::DynamicsSettings d;
  d.max_force = 50.0;
  d.armature = armature;
  return d;
}

// ---- Lowering ---------------------------------------------------------------

TEST(PhysicsLowering, BodiesGroundMirrorsAndDefaults) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 1));
  add(scene, "table", at(1, 0, 0.5));
  add(scene, "off", at(2, 0, 0.5));
  scene.obstacles[2].enabled = false;
  make_dynamic(scene, "box");

  // An engine without options: only declared dynamics, no ground, four
  // substeps.
  auto bare = started(scene, with_physics(std::nullopt));
  ASSERT_TRUE(bare && bare->state.physics.world);
  EXPECT_EQ(bare->state.physics.world->body_names, (std::vector<std::string>{"box", "table"}));
  EXPECT_EQ(bare->state.physics.world->substeps, 4u);
  ASSERT_EQ(bare->state.physics.world->dynamic.size(), 1u);
  EXPECT_EQ(bare->state.physics.world->dynamic[0].body, BodyId(0));
  EXPECT_TRUE(bare->state.physics.world->dynamic[0].dynamic);
  ASSERT_EQ(bare->state.physics.world->kinematic.size(), 1u);
  EXPECT_EQ(bare->state.physics.world->kinematic[0].body, BodyId(1));
  EXPECT_EQ(bare->state.physics.dynamic_bodies, std::vector<ObstacleIndex>{*bare->cell().obstacle_index("box")});
  EXPECT_EQ(bare->state.poses.contact_tolerance, 0.005);
  ticks(*bare, 10);
  // Free fall under the default gravity: z = 1 − g t² / 2 at t = 0.1.
  EXPECT_NEAR(bare->state.poses.world.X_WO[0].translation.z(), 1 - 0.5 * 9.81 * 0.01, 2e-3);

  // Opened for live use, the same world.
  auto live = zorvane_scene::rollout::open_physics_rollout(scene, 1.0, with_physics(std::nullopt),
                                         std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->rollout.state.physics.world->body_names, bare->state.physics.world->body_names);
  EXPECT_EQ(live->rollout.state.clock.now, 0.0);

  // A ground at 0.2 is body 0; zero substeps run one engine step.
  PhysicsOptions p = grounded(0.2);
  p.substeps = 0;
  auto ground = started(scene, with_physics(p));
  ASSERT_TRUE(ground);
  EXPECT_EQ(ground->state.physics.world->body_names, (std::vector<std::string>{"ground", "box", "table"}));
  EXPECT_EQ(ground->state.physics.world->substeps, 1u);
  EXPECT_EQ(ground->state.physics.world->dynamic[0].body, BodyId(1));
}

TEST(PhysicsLowering, RefusalsLeaveTheEngineUntouched) {
  struct Case {
    const char* name;
    void (*setup)(Scene&);
    const char* message;
  };
  const Case cases[] = {
      {"a device moves a dynamic body",
       [](Scene& s) {
         seq::Device axis;
         axis.name = "axis";
         seq::DeviceKind::LinearAxis moves;
         moves.objects = {"box"};
         axis.kind.value = moves;
         s.upsert_device(axis);
       },
       "step 0 (`physics`): device `axis` drives `box`, which is a physics-dynamic obstacle; a dynamic body has one "
       "pose owner — remove it from the device, or author it static"},
      {"the engine refuses the world",
       [](Scene& s) { s.obstacles[0].physics->mass = -1.0; },
       "step 0 (`physics`): physics backend error: "},
      {"a driven joint moves a link without geometry",
       [](Scene& s) {
         s.add_robot(from_urdf_text(R"(<robot name="bare">
  <link name="post"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <joint name="spin" type="revolute"><parent link="post"/><child link="tip"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort="5" velocity="1"/></joint>
  <link name="tip"/></robot>)"),
                     std::string("bare"), at(3, 0, 0));
         ASSERT_TRUE(s.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
       },
       "step 0 (`physics`): driven joint `spin` moves a link with no collision geometry (`tip`) — a friction drive "
       "needs a real finger body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Scene::empty();
    add(scene, "box", at(0, 0, 1));
    make_dynamic(scene, "box");
    c.setup(scene);
    auto r = zorvane_scene::rollout::idle_rollout(
        scene, 1.0, with_physics(grounded()), std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
    ASSERT_TRUE(r);
    auto s = r->start();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
    EXPECT_FALSE(r->state.physics.world.has_value());
  }
}

// States started over one model lower the world the model's start makes
// once; a state edited before its start lowers its own, at its poses (a
// moved box, an arm turned), and leaves the model's for the states after.
TEST(PhysicsLowering, AnEditedStateLowersItsOwnWorld) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 1));
  make_dynamic(scene, "box");
  scene.add_robot(swing_arm(), std::string("arm"), at(1, 0, 0));
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
  scene.upsert_sequence(seq::Sequence{"p", {seq::Step{"wait", {}, {seq::Condition::Elapsed{0.1}}, {}}}});
  auto model =
      zorvane_scene::rollout::prepare_model(scene, std::vector<std::string>{"p"}, with_physics(grounded()), {});
  ASSERT_TRUE(model) << model.error().message();
  const auto over = [&] { return Rollout::over(*model, std::make_unique<zorvane_physics_tarvex::TarvexBackend>()); };
  const auto bodies = [](const Rollout& r) {
    std::vector<Pose> out;
    for (std::size_t b = 0; b < r.state.physics.world->body_names.size(); ++b) {
      out.push_back(r.engine->body_pose(BodyId(static_cast<std::uint32_t>(b))));
    }
    return out;
  };

  Rollout first = over();
  ASSERT_TRUE(first.start());
  Rollout edited = over();
  const Pose moved = at(0.3, 0, 2);
  edited.state.poses.world.X_WO[0] = moved;
  zorvane_scene::rollout::set_robot_joints(edited.cell(), edited.state.poses, RobotIndex(0), std::vector<double>{0.7});
  ASSERT_TRUE(edited.start());
  Rollout later = over();
  ASSERT_TRUE(later.start());

  const auto& names = first.state.physics.world->body_names;
  ASSERT_EQ(names, (std::vector<std::string>{"ground", "box", "arm/post", "arm/beam"}));
  EXPECT_EQ(edited.state.physics.world->body_names, names);
  EXPECT_TRUE(near(edited.engine->body_pose(BodyId(1)), moved));
  EXPECT_EQ(edited.state.physics.world->dynamic[0].pose, moved);
  const Pose beam = zorvane_scene::link_poses(edited.cell(), edited.state.poses.world, RobotIndex(0))[1];
  EXPECT_TRUE(near(edited.engine->body_pose(BodyId(3)), beam));
  EXPECT_FALSE(near(first.engine->body_pose(BodyId(3)), beam));
  EXPECT_EQ(edited.state.robots.runtimes[0].commanded, std::vector<double>{0.7});

  EXPECT_TRUE(near(first.engine->body_pose(BodyId(1)), at(0, 0, 1)));
  EXPECT_EQ(bodies(later), bodies(first));
  EXPECT_EQ(later.state.robots.runtimes[0].commanded, std::vector<double>{0.0});
}

// ---- The tick -----------------------------------------------------------------

// A 0.2 m box of 8 kg dropped on the ground comes to rest on it: its track
// holds, samples the fall and holds again, and its contact with the ground
// stays open with the box's weight as this tick's force.
TEST(PhysicsTick, BoxFallsToRestWithTrackAndContact) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 0.5));
  make_dynamic(scene, "box");
  auto r = started(scene, with_physics(grounded()));
  ASSERT_TRUE(r);
  ticks(*r, 300);  // the engine lets a body sleep after 2 s at rest
  const Pose& X = r->state.poses.world.X_WO[0];
  EXPECT_NEAR(X.translation.z(), 0.1, 2e-3);
  const auto* track = track_of(*r, "box");
  ASSERT_NE(track, nullptr);
  ASSERT_GE(track->spans.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Sampled>(track->spans[0].value));
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Hold>(track->spans.back().value));

  ASSERT_EQ(r->state.physics.world->contacts.size(), 1u);
  EXPECT_EQ(r->state.physics.world->contacts[0].a, "ground");
  EXPECT_EQ(r->state.physics.world->contacts[0].b, "box");
  EXPECT_NEAR(r->state.physics.world->contacts[0].peak_force, 8 * 9.81, 0.1 * 8 * 9.81);
  const auto tl = r->timeline_from(std::nullopt);
  ASSERT_EQ(tl.contacts.size(), 1u);
  EXPECT_EQ(tl.contacts[0].end, r->state.clock.now);
  EXPECT_GT(tl.contacts[0].peak_force, 8 * 9.81);  // the landing hit harder than the weight
  EXPECT_EQ(tl.physics, std::optional<std::string>("tarvex"));
}

// The members of a unit keep their own open-span flags: when the unit comes
// to rest every member's sampled span is closed, and a later move opens a
// new span instead of stretching the old one.
TEST(PhysicsTick, UnitMembersCloseTheirOwnSpans) {
  Scene scene = Scene::empty();
  add(scene, "crate", at(0, 0, 0.4));
  add(scene, "crate/lid", at(0, 0, 0.51), box(0.2, 0.2, 0.02));
  make_dynamic(scene, "crate");
  PhysicsOptions p = PhysicsOptions::whole_cell();
  p.ground = 0.0;
  auto r = started(scene, with_physics(p));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->state.physics.world->dynamic.size(), 1u);
  ASSERT_EQ(r->state.physics.world->dynamic[0].members.size(), 1u);
  ticks(*r, 300);
  const auto* crate = track_of(*r, "crate");
  const auto* lid = track_of(*r, "crate/lid");
  ASSERT_TRUE(crate && lid);
  ASSERT_TRUE(std::holds_alternative<TrackSpan::Hold>(crate->spans.back().value));
  ASSERT_TRUE(std::holds_alternative<TrackSpan::Hold>(lid->spans.back().value));
  const auto samples = [](const zorvane_scene::rollout::ObjectTrack& t) {
    std::size_t n = 0;
    for (const TrackSpan& s : t.spans) {
      if (const auto* sampled = std::get_if<TrackSpan::Sampled>(&s.value)) n += sampled->poses.size();
    }
    return n;
  };
  EXPECT_EQ(samples(*crate), samples(*lid));
  const auto first_lid = lid->spans;

  // A push: the lid's old spans stay as they were, a new sampled one opens.
  zorvane_physics::BodyVelocity kick;
  kick.linear = Eigen::Vector3d(1, 0, 0);
  ASSERT_TRUE(r->engine->set_body_kind(r->state.physics.world->dynamic[0].body, BodyKind::Dynamic, kick));
  ticks(*r, 3);
  ASSERT_GT(lid->spans.size(), first_lid.size());
  for (std::size_t i = 0; i + 1 < first_lid.size(); ++i) EXPECT_EQ(lid->spans[i], first_lid[i]) << i;
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Sampled>(lid->spans.back().value));
}

// A continuous joint servoed from 0 to 5 rad passes ±π without a jump: the
// read-back takes the turn nearest the previous position.
TEST(PhysicsTick, ContinuousJointPassesAWholeTurn) {
  Scene scene = Scene::empty();
  scene.add_robot(swing_arm("continuous"), std::string("arm"), Pose{});
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
  PhysicsOptions p;
  p.powered = true;
  p.gravity = {0, 0, 0};
  auto r = started(scene, with_physics(p));
  ASSERT_TRUE(r);
  r->state.robots.runtimes[0].active.push_back(ActiveMove{{DofIndex(0)}, "drive", DriveMove{{5.0}, {2.0}}});
  double before = 0;
  for (int i = 0; i < 400; ++i) {
    ticks(*r, 1);
    const double q = r->state.poses.world.q[0][0];
    ASSERT_LT(std::abs(q - before), 0.2) << "tick " << i;
    before = q;
  }
  EXPECT_NEAR(before, 5.0, 1e-2);
}

// A servoed iiwa holds a bent pose under gravity; with torque control at
// zero torque and gravity compensation it holds it as well.
TEST(PhysicsTick, IiwaHoldsItsPoseUnderGravity) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const std::vector<double> pose{0.3, 0.6, -0.2, -1.2, 0.4, 0.8, 0.1};
  for (const bool torque : {false, true}) {
    SCOPED_TRACE(torque ? "gravity-compensated zero torque" : "position servos");
    Scene scene = Scene::empty();
    scene.add_robot(kuka(), std::string("iiwa"), Pose{});
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), pose));
    ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt));
    PhysicsOptions p;
    p.powered = true;
    auto r = started(scene, with_physics(p));
    ASSERT_TRUE(r);
    if (torque) {
      std::vector<DofIndex> all;
      for (std::size_t j = 0; j < 7; ++j) all.emplace_back(j);
      r->state.robots.runtimes[0].active.push_back(ActiveMove{all, "drive", DriveMove{pose, std::vector<double>(7, 1.0)}});
      std::vector<std::pair<std::size_t, double>> zero;
      for (std::size_t j = 0; j < 7; ++j) zero.emplace_back(j, 0.0);
      ASSERT_TRUE(zorvane_scene::rollout::command_torque(r->model(), r->state.clock, r->state.programs, r->state.robots,
                                                         RobotIndex(0), zero, true));
    }
    double worst = 0;
    for (int i = 0; i < 200; ++i) {
      ticks(*r, 1);
      for (std::size_t j = 0; j < 7; ++j) worst = std::max(worst, std::abs(r->state.poses.world.q[0][j] - pose[j]));
    }
    EXPECT_LT(worst, torque ? 1e-3 : 1e-2);
    // The baked path is sampled every tick.
    EXPECT_EQ(r->state.robots.runtimes[0].times.size(), 201u);
  }
}

// A live drag pulls a 2 kg body at rest from 1 m away with the capped
// 50 m/s², so 100 N; once the body is carried the drag lets go.
TEST(PhysicsTick, DragPullsWithACappedSpring) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 1), box(0.1, 0.1, 0.1));
  make_dynamic(scene, "box", 2.0);
  PhysicsOptions p;
  p.gravity = {0, 0, 0};
  auto r = started(scene, with_physics(p));
  ASSERT_TRUE(r);
  r->state.physics.world->drag = zorvane_scene::rollout::DragGrip{Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 1), BodyId(0)};
  ticks(*r, 1);
  const auto v = r->engine->body_velocity(BodyId(0));
  EXPECT_NEAR(v.linear.x(), 50 * r->options().dt, 1e-6);
  EXPECT_NEAR(v.linear.norm(), v.linear.x(), 1e-9);
  zorvane_scene::rollout::physics_attach(r->state.robots, r->state.poses, r->state.physics, r->engine.get(),
                                         r->model().cell->obstacle_index("box"));
  ticks(*r, 1);
  EXPECT_FALSE(r->state.physics.world->drag.has_value());
}

// A dynamic box (body 1) at the left end of a 4 m deck (body 0) a belt
// runs along.
Scene box_on_deck() {
  Scene scene = Scene::empty();
  add(scene, "deck", at(0, 0, -0.05), box(4, 0.6, 0.1));
  add(scene, "box", at(-1, 0, 0.05), box(0.2, 0.2, 0.1));
  make_dynamic(scene, "box");
  return scene;
}

// Belts are zones in conveyor order: the second conveyor's belt carries
// the box at 0.5 m/s, and stopping it switches the zone off in that tick.
TEST(PhysicsTick, BeltsFollowTheirConveyors) {
  Scene scene = box_on_deck();
  using K = seq::DeviceKind;
  scene.upsert_device({"idle", {K::Conveyor{at(0, 5, 0), {1, 1, 0.1}, {0.3, 0, 0}, false}}});
  scene.upsert_device({"belt", {K::Conveyor{at(0, 0, 0.05), {4, 0.6, 0.1}, {0.5, 0, 0}, false}}});
  auto r = started(scene, with_physics(PhysicsOptions{}));
  ASSERT_TRUE(r);
  auto& belt = std::get<zorvane_scene::rollout::DeviceRuntime::Conveyor>(r->state.equipment.devices[1].value);
  belt.running = true;
  belt.velocity = Eigen::Vector3d(0.5, 0, 0);
  // The belt's device advance is not part of this tick; the physics tick
  // alone reads the conveyors.
  const auto step = [&] {
    ++r->state.clock.ticks;
    r->state.clock.now = r->options().dt * static_cast<double>(r->state.clock.ticks);
    zorvane_scene::rollout::step_physics(r->model(), r->state.clock, r->state.robots, r->state.equipment,
                                         r->state.physics, r->state.recording, r->state.poses, r->engine.get());
  };
  for (int i = 0; i < 100; ++i) step();
  EXPECT_NEAR(r->engine->body_velocity(BodyId(1)).linear.x(), 0.5, 0.02);
  belt.running = false;
  for (int i = 0; i < 30; ++i) step();
  EXPECT_LT(std::abs(r->engine->body_velocity(BodyId(1)).linear.x()), 0.02);
}

// An indexed advance of a stopped conveyor moves its belt in the engine as
// the kinematic bake moves it: the box rides 0.3 m at 0.5 m/s and stops.
// What the box loses getting up to belt speed it gains sliding to a stop,
// so friction leaves only a few millimetres either way.
TEST(PhysicsTick, IndexedBeltCarriesItsDistance) {
  Scene scene = box_on_deck();
  using K = seq::DeviceKind;
  scene.upsert_device({"belt", {K::Conveyor{at(0, 0, 0.05), {4, 0.6, 0.1}, {0.5, 0, 0}, false}}});
  auto r = started(scene, with_physics(PhysicsOptions{}));
  ASSERT_TRUE(r);
  ticks(*r, 50);  // settled on the deck
  const double x0 = r->state.poses.world.X_WO[1].translation.x();
  auto& belt = std::get<zorvane_scene::rollout::DeviceRuntime::Conveyor>(r->state.equipment.devices[0].value);
  ASSERT_FALSE(belt.running);
  belt.indexing = true;
  belt.remaining = 0.3;
  ticks(*r, 150);  // 0.6 s of belt motion and then some
  EXPECT_FALSE(belt.indexing);
  EXPECT_NEAR(r->state.poses.world.X_WO[1].translation.x() - x0, 0.3, 0.01);
  EXPECT_LT(r->engine->body_velocity(BodyId(1)).linear.norm(), 1e-3);
}

// ---- Torque control --------------------------------------------------------------

TEST(TorqueControl, CommandsAreCheckedAllOrNothing) {
  Scene scene = Scene::empty();
  scene.add_robot(swing_arm(), std::string("arm"), Pose{});
  scene.add_robot(swing_arm(), std::string("still"), at(2, 0, 0));
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
  auto r = started(scene, with_physics(PhysicsOptions{}));
  ASSERT_TRUE(r);
  using Pairs = std::vector<std::pair<std::size_t, double>>;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  auto undriven = zorvane_scene::rollout::command_torque(r->model(), r->state.clock, r->state.programs, r->state.robots,
                                                         RobotIndex(0), Pairs{{0, 1.0}}, false);
  ASSERT_FALSE(undriven);
  EXPECT_EQ(undriven.error().message(), "step 0 (`physics`): robot `arm` is not driven; call drive first");
  r->state.robots.runtimes[0].active.push_back(ActiveMove{{DofIndex(0)}, "drive", DriveMove{{0.0}, {1.0}}});

  struct Case {
    const char* name;
    std::size_t robot;
    Pairs pairs;
    const char* message;
  };
  const Case cases[] = {
      {"no such robot", 5, {}, "no robot at index 5"},
      {"kinematic robot", 1, {},
       "robot `still` is not dynamic: torque control needs set_robot_dynamics(dynamic = true) and a physics backend"},
      {"joint past the dof", 0, {{0, 1.0}, {3, 1.0}}, "joint index 3 out of range (dof 1)"},
      {"not finite", 0, {{0, nan}}, "joint torque NaN is not finite"},
      {"infinite", 0, {{0, std::numeric_limits<double>::infinity()}}, "joint torque inf is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = zorvane_scene::rollout::command_torque(r->model(), r->state.clock, r->state.programs, r->state.robots,
                                                    RobotIndex(c.robot), c.pairs, true);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), std::string("step 0 (`physics`): ") + c.message);
    EXPECT_FALSE(r->state.robots.runtimes[0].torques[0].has_value());
  }
  ASSERT_TRUE(zorvane_scene::rollout::command_torque(r->model(), r->state.clock, r->state.programs, r->state.robots,
                                                     RobotIndex(0), Pairs{}, true));
  EXPECT_FALSE(r->state.robots.runtimes[0].torques[0].has_value());
  ASSERT_TRUE(zorvane_scene::rollout::command_torque(r->model(), r->state.clock, r->state.programs, r->state.robots,
                                                     RobotIndex(0), Pairs{{0, 2.5}}, true));
  EXPECT_EQ(r->state.robots.runtimes[0].torques[0], std::optional<double>(2.5));
  EXPECT_TRUE(r->state.robots.runtimes[0].gravity_comp[0]);
}

// A beam of 2 kg whose centre of mass lies 0.5 m out from a joint turning
// about world y holds 9.81 N·m against gravity; a slide lifting 3 kg holds
// 29.43 N; a kinematic robot has no holding torques.
TEST(TorqueControl, HoldingTorques) {
  const std::string mass2 = R"(<inertial><origin xyz="0.5 0 0"/><mass value="2"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial>)";
  Scene scene = Scene::empty();
  // The arm's joint axis z turned onto world y.
  scene.add_robot(swing_arm("revolute", mass2), std::string("arm"), turned(Eigen::Vector3d::UnitX(), -std::numbers::pi / 2, {0, 0, 0}));
  const std::string mass3 = R"(<inertial><mass value="3"/>
    <inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.01"/></inertial>)";
  scene.add_robot(swing_arm("prismatic", mass3), std::string("lift"), at(2, 0, 0));
  scene.add_robot(swing_arm(), std::string("still"), at(4, 0, 0));
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(1), true, servos(0.0), std::nullopt));
  auto r = started(scene, with_physics(PhysicsOptions{}));
  ASSERT_TRUE(r);
  const auto arm = zorvane_scene::rollout::gravity_torques_with(r->model(), r->state.robots, r->state.poses,
                                                                RobotIndex(0), r->state.physics.world->link_masses);
  ASSERT_TRUE(arm);
  ASSERT_EQ(arm->size(), 1u);
  EXPECT_NEAR((*arm)[0], -9.81, 1e-9);
  const auto lift = zorvane_scene::rollout::gravity_torques_with(r->model(), r->state.robots, r->state.poses,
                                                                 RobotIndex(1), r->state.physics.world->link_masses);
  ASSERT_TRUE(lift);
  EXPECT_NEAR((*lift)[0], 29.43, 1e-9);
  EXPECT_FALSE(zorvane_scene::rollout::gravity_torques_with(r->model(), r->state.robots, r->state.poses, RobotIndex(2),
                                                            r->state.physics.world->link_masses));
  EXPECT_FALSE(zorvane_scene::rollout::gravity_torques_with(r->model(), r->state.robots, r->state.poses, RobotIndex(7),
                                                            r->state.physics.world->link_masses));
}

// ---- Grasping ----------------------------------------------------------------------

// A box carried on a swinging beam and let go mid-swing flies on with the
// velocity of its last carried tick, which is the beam's within 1 %.
TEST(PhysicsGrasp, ReleasedMidSwingKeepsItsVelocity) {
  Scene scene = Scene::empty();
  scene.add_robot(swing_arm(), std::string("arm"), Pose{});
  add(scene, "part", at(0.45, 0, 0.61), box(0.06, 0.06, 0.06));
  make_dynamic(scene, "part", 0.2);
  zorvane_scene::AttachOptions on_beam;
  on_beam.link = "beam";
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", on_beam));
  PhysicsOptions p;
  p.gravity = {0, 0, 0};
  auto r = started(scene, with_physics(p));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->state.physics.world->dynamic.size(), 1u);
  EXPECT_FALSE(r->state.physics.world->dynamic[0].dynamic);  // carried from the start

  // Swing 0 → 1.5 rad over 1 s (smoothstep), released at t = 0.5 where the
  // beam turns at 2.25 rad/s.
  r->state.robots.runtimes[0].active.push_back(ActiveMove{{DofIndex(0)}, "ramp", RampMove{{0.0}, {1.5}, 0.0, 1.0}});
  ticks(*r, 50);
  ASSERT_TRUE(fire(*r, {seq::Action::Detach{"part"}}));  // lets the engine take the part back
  const zorvane_physics::BodyVelocity v = r->engine->body_velocity(r->state.physics.world->dynamic[0].body);
  const double carried = 2.25 * 0.45;
  EXPECT_NEAR(v.linear.norm(), carried, 0.01 * carried);
  EXPECT_NEAR(v.angular.z(), 2.25, 0.01 * 2.25);
  EXPECT_TRUE(r->state.physics.world->dynamic[0].dynamic);
  ticks(*r, 5);
  const Eigen::Vector3d moved = r->state.poses.world.X_WO[0].translation;
  ticks(*r, 1);
  const double speed = (r->state.poses.world.X_WO[0].translation - moved).norm() / r->options().dt;
  EXPECT_NEAR(speed, carried, 0.01 * carried);

  // Taken again at rest and let go in the same tick: at rest.
  ticks(*r, 100);
  zorvane_scene::rollout::physics_attach(r->state.robots, r->state.poses, r->state.physics, r->engine.get(),
                                         r->model().cell->obstacle_index("part"));
  EXPECT_FALSE(r->state.physics.world->dynamic[0].dynamic);
  zorvane_scene::rollout::physics_detach(r->model(), r->state.poses, r->state.physics, r->engine.get(),
                                         r->model().cell->obstacle_index("part"));
  EXPECT_LT(r->engine->body_velocity(r->state.physics.world->dynamic[0].body).linear.norm(), 1e-12);
}

// A dynamic robot holding a dynamic part when the bake starts welds it to
// the link that carries it: the part turns with the beam, in the scene and
// in the engine. A program cannot let such a part go yet.
TEST(PhysicsGrasp, APartHeldAtTheStartIsWelded) {
  Scene scene = Scene::empty();
  scene.add_robot(swing_arm(), std::string("arm"), Pose{});
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, servos(), std::nullopt));
  add(scene, "part", at(0.45, 0, 0.61), box(0.06, 0.06, 0.06));
  make_dynamic(scene, "part", 0.2);
  zorvane_scene::AttachOptions on_beam;
  on_beam.link = "beam";
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", on_beam));
  PhysicsOptions p;
  p.powered = true;
  auto r = started(scene, with_physics(p));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->state.physics.world->dynamic.size(), 1u);
  EXPECT_TRUE(r->state.physics.world->dynamic[0].welded);
  r->state.robots.runtimes[0].active.push_back(ActiveMove{{DofIndex(0)}, "drive", DriveMove{{1.0}, {2.0}}});
  ticks(*r, 150);
  EXPECT_NEAR(r->state.poses.world.q[0][0], 1.0, 1e-2);
  const Eigen::Vector3d want(0.45 * std::cos(1.0), 0.45 * std::sin(1.0), 0.61);
  EXPECT_LT((r->state.poses.world.X_WO[0].translation - want).norm(), 1e-2);
  EXPECT_LT((r->engine->body_pose(r->state.physics.world->dynamic[0].body).translation - want).norm(), 1e-2);

  seq::Step drop{"drop", {{seq::Action::Detach{"part"}}}, {seq::Condition::Immediately{}}, {}};
  scene.upsert_sequence(seq::Sequence{"p", {drop}});
  auto prepared = zorvane_scene::rollout::prepare_rollout(scene, std::vector<std::string>{"p"}, with_physics(p),
                                        std::make_unique<zorvane_physics_tarvex::TarvexBackend>(), {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto refused = prepared->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "step 0 (`drop`): `part` is grasped by a dynamic robot when the bake starts and welded to it under "
            "physics; detaching it in a program is not supported yet — release it before the bake, or keep the robot "
            "kinematic");
}

TEST(PhysicsGrasp, GripperFiguresFollowTheProvenance) {
  using zorvane_model::RobotSource;
  const auto catalog = [](std::string id, std::vector<std::pair<std::string, double>> specs, RobotSource inner) {
    RobotSource::Catalog c;
    c.id = std::move(id);
    c.meta.specs = std::move(specs);
    c.inner = zorvane_model::Boxed<RobotSource>(std::move(inner));
    return RobotSource(std::move(c));
  };
  RobotSource::Composite composite;
  composite.base = zorvane_model::Boxed<RobotSource>(catalog("arm.ur5", {{"payload_kg", 5.0}}, RobotSource{}));
  composite.tool = zorvane_model::Boxed<RobotSource>(
      catalog("gripper.two_finger", {{"grip_force_max_n", 140.0}, {"payload_kg", 2.0}},
              catalog("gripper.", {{"grip_force_min_n", 20.0}}, RobotSource{})));
  std::vector<std::pair<std::string, double>> got;
  zorvane_scene::grasp::gripper_tool_specs::walk(RobotSource(std::move(composite)), got);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                     {"grip_force_max_n", 140.0}, {"payload_kg", 2.0}, {"grip_force_min_n", 20.0}}));
}

// ---- Whole bakes ---------------------------------------------------------------------

// Boxes tumbling onto each other and the ground bake to the same timeline
// twice, contact spans included.
TEST(PhysicsBake, RepeatsExactly) {
  Scene scene = Scene::empty();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "box" + std::to_string(i);
    add(scene, name, turned(Eigen::Vector3d(1, 1, 0).normalized(), 0.3 * i, {0.05 * i, 0.03 * i, 0.3 + 0.25 * i}));
    make_dynamic(scene, name);
  }
  const auto bake = [&] {
    auto r = zorvane_scene::rollout::idle_rollout(
        scene, 1.5, with_physics(grounded()), std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
    EXPECT_TRUE(r);
    auto tl = std::move(*r).run();
    EXPECT_TRUE(tl) << tl.error().message();
    return std::move(*tl);
  };
  const auto first = bake();
  const auto second = bake();
  EXPECT_FALSE(first.contacts.empty());
  EXPECT_EQ(first.contacts, second.contacts);
  ASSERT_EQ(first.objects.size(), second.objects.size());
  for (std::size_t i = 0; i < first.objects.size(); ++i) EXPECT_EQ(first.objects[i].spans, second.objects[i].spans);
}

// Once warm, a tick of a resting box beside a kinematic obstacle that keeps
// moving allocates nothing.
TEST(PhysicsTick, WarmTickAllocatesNothing) {
  Scene scene = Scene::empty();
  add(scene, "box", at(0, 0, 0.1));
  add(scene, "pusher", at(2, 0, 0.1));
  make_dynamic(scene, "box");
  auto r = started(scene, with_physics(grounded()));
  ASSERT_TRUE(r);
  const auto step = [&](int i) {
    ++r->state.clock.ticks;
    r->state.clock.now = r->options().dt * static_cast<double>(r->state.clock.ticks);
    zorvane_scene::Pose pusher = r->state.poses.world.X_WO[1];
    pusher.translation.y() = 0.001 * i;
    zorvane_scene::rollout::move_obstacle(r->cell(), r->state.poses, zorvane_scene::ObstacleIndex(1), pusher);
    zorvane_scene::rollout::step_physics(r->model(), r->state.clock, r->state.robots, r->state.equipment,
                                         r->state.physics, r->state.recording, r->state.poses, r->engine.get());
  };
  // Warm: the box has come to rest and its track holds.
  for (int i = 0; i < 300; ++i) step(i);
  const long before = zorvane_test::allocations();
  for (int i = 300; i < 400; ++i) step(i);
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
}

}  // namespace
}  // namespace physics_rollout_test_file
