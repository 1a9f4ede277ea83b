// Rigid units and the robots' share of a physics bake: a small cell on
// which each rule of the unit derivation fires once (reasons, members,
// masses and the final order exact), the grouping by names and part
// pinnings, the category lists, the slab threshold, the declared scope,
// the body properties a part completes, the scene's dynamics declaration,
// lenient dynamics and floating bases, and the refusal of bad numbers in
// physics declarations.

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/physics_world/physics_plan.hpp"
#include "zorvane_scene/physics_world/robot_physics.hpp"
#include "zorvane_scene/physics_world/units.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace physics_world_test_file {
namespace {

using namespace scene_test;
using zorvane_physics::BodyKind;
using zorvane_physics::BodyProps;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;
using zorvane_scene::physics_world::derive_units;
using zorvane_scene::physics_world::Unit;
using zorvane_scene::rollout::PhysicsOptions;
namespace part = zorvane_scene::part;
namespace seq = zorvane_scene::seq;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A post with a lifting flange; `effort` is the lift joint's effort limit.
RobotModelPtr stick(const std::string& effort = "40") {
  return from_urdf_text(R"(<robot name="stick">
  <link name="post"><collision><origin xyz="0 0 0.25"/><geometry><box size="0.1 0.1 0.5"/></geometry></collision></link>
  <joint name="lift" type="prismatic">
    <parent link="post"/><child link="flange"/><origin xyz="0 0 0.5"/><axis xyz="0 0 1"/>
    <limit lower="0" upper="0.3" effort=")" + effort + R"(" velocity="0.5"/>
  </joint>
  <link name="flange"><collision><geometry><box size="0.08 0.08 0.02"/></geometry></collision></link>
</robot>)");
}

BodyProps declared(BodyKind kind, std::optional<double> mass = std::nullopt) {
  BodyProps p;
  p.kind = kind;
  p.mass = mass;
  p.friction = 0.5;
  p.angular_damping = 0.05;
  return p;
}

part::PartEntry pin(std::string target, part::PartTargetKind kind, std::optional<std::string> category,
                    std::optional<part::PartAttr> mass_kg = std::nullopt) {
  part::PartEntry e;
  e.target = std::move(target);
  e.kind = kind;
  e.part.category = std::move(category);
  if (mass_kg) e.part.attributes["mass_kg"] = *mass_kg;
  return e;
}

seq::Action attach(std::string object) {
  seq::Action a;
  a.value = seq::Action::Attach{std::nullopt, std::move(object), std::nullopt, std::nullopt, std::nullopt};
  return a;
}

seq::Step step_with(std::vector<seq::Action> actions) {
  seq::Step s;
  s.name = "s";
  s.actions = std::move(actions);
  return s;
}

void add(Scene& scene, const std::string& name, const Pose& X_WO, zorvane_model::Geometry shape = box(0.2, 0.2, 0.2)) {
  auto added = scene.add_obstacle(name, std::move(shape), X_WO);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(*added, name);
}

void set_physics(Scene& scene, const std::string& name, BodyProps props) {
  auto r = scene.set_obstacle_physics(name, props);
  ASSERT_TRUE(r) << r.error().message();
}

// A unit as names, for comparison.
struct Row {
  std::string name;
  std::vector<std::string> members;
  std::string reason;
  BodyKind kind;
  std::optional<double> mass;
};

std::vector<Row> rows(const Scene& scene, const std::vector<Unit>& units) {
  std::vector<Row> out;
  for (const Unit& u : units) {
    Row r{u.name, {}, u.reason, u.kind, u.props.mass};
    for (ObstacleIndex m : u.members) r.members.push_back(scene.obstacles[m.value()].name);
    EXPECT_EQ(u.members.front(), u.anchor) << u.name;
    // The engine kind and the body kind agree on what the engine moves.
    EXPECT_EQ(u.kind == BodyKind::Dynamic, u.props.kind == BodyKind::Dynamic) << u.name;
    out.push_back(std::move(r));
  }
  return out;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].members, want[i].members);
    EXPECT_EQ(got[i].reason, want[i].reason);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].mass, want[i].mass);
  }
}

PhysicsOptions whole_cell(std::optional<double> ground = 0.0, bool anchored = true) {
  PhysicsOptions o = PhysicsOptions::whole_cell();
  o.ground = ground;
  o.anchored = anchored;
  return o;
}

// One cell on which each rule fires once: 1 a disabled obstacle, 2 a
// declared static guard that stays out of its rack, 3 a carried tool, 4 an
// axis slider, 5 a walkable floor that also lies below the ground, 6 a
// widget a program grasps, 7 a slab, 8 a rack pinned as structure with its
// shelf and bolt folded in (the shelf added before the rack, so the rack's
// unit is anchored on a later obstacle) and the declared dynamic crate with
// its lid, 9 a loose box. Keys in byte order differ from anchor order, so
// the final sort shows.
TEST(DeriveUnits, EachRuleOnceOnASmallCell) {
  Scene scene = Scene::empty();
  scene.add_robot(stick(), std::string("arm"), Pose{});
  add(scene, "floor", at(0, 0, -0.05), box(4, 4, 0.1));             // 0
  add(scene, "rack/shelf", at(2, 0, 0.8), box(1, 0.4, 0.02));        // 1
  add(scene, "rack", at(2, 0.5, 0.8), box(1, 0.1, 1.6));             // 2
  add(scene, "rack/shelf/bolt", at(2, 0, 0.82), box(0.01, 0.01, 0.01));  // 3
  add(scene, "rack/guard", at(2.6, 0, 0.8), box(0.02, 0.4, 1.6));    // 4
  add(scene, "crate", at(1, 1, 0.2), box(0.4, 0.4, 0.4));            // 5
  add(scene, "crate/lid", at(1, 1, 0.41), box(0.4, 0.4, 0.02));      // 6
  add(scene, "tool", at(0, 0, 0.52));                                // 7
  add(scene, "slider", at(-1, 1, 0.1));                              // 8
  add(scene, "widget", at(-1, -1, 0.1));                             // 9
  add(scene, "pit", at(-2, 0, -0.5), box(1, 1, 0.4));                // 10
  add(scene, "ghost", at(3, 3, 0.1));                                // 11
  add(scene, "box1", at(0.5, -1, 0.1));                              // 12
  ASSERT_TRUE(scene.set_obstacle_walkable("floor", true));
  scene.obstacles[11].enabled = false;
  BodyProps guard = declared(BodyKind::Static);
  guard.friction = 0.9;
  set_physics(scene, "rack/guard", guard);
  set_physics(scene, "crate", declared(BodyKind::Dynamic));
  zorvane_scene::AttachOptions flange;
  flange.link = "flange";
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "tool", flange));
  seq::Device axis;
  axis.name = "axis";
  seq::DeviceKind::LinearAxis moves;
  moves.objects = {"slider"};
  axis.kind.value = moves;
  scene.upsert_device(axis);
  scene.upsert_sequence(seq::Sequence{"main", {step_with({attach("widget")})}});
  ASSERT_TRUE(scene.set_parts({
      pin("rack", part::PartTargetKind::Obstacle, "structure.frame"),
      pin("crate", part::PartTargetKind::Obstacle, "carton", 12.5),
      pin("tool", part::PartTargetKind::Obstacle, "workpiece", 2.0),
  }));

  const std::vector<Unit> units = derive_units(scene, whole_cell());
  expect_rows(rows(scene, units),
              {
                  {"floor", {"floor"}, "walkable floor", BodyKind::Kinematic, std::nullopt},
                  {"rack", {"rack", "rack/shelf", "rack/shelf/bolt"}, "equipment (structure.frame)",
                   BodyKind::Kinematic, std::nullopt},
                  {"rack/guard", {"rack/guard"}, "declared static", BodyKind::Kinematic, std::nullopt},
                  {"crate", {"crate", "crate/lid"}, "declared dynamic", BodyKind::Dynamic, 12.5},
                  {"tool", {"tool"}, "carried by arm/flange", BodyKind::Dynamic, 2.0},
                  {"slider", {"slider"}, "moved by a device", BodyKind::Kinematic, std::nullopt},
                  {"widget", {"widget"}, "grasped by a program", BodyKind::Dynamic, std::nullopt},
                  {"pit", {"pit"}, "below the ground (a floor slab)", BodyKind::Kinematic, std::nullopt},
                  {"ghost", {"ghost"}, "no collision geometry (not lowered)", BodyKind::Kinematic, std::nullopt},
                  {"box1", {"box1"}, "loose (unpinned)", BodyKind::Dynamic, std::nullopt},
              });
  // A declared unit carries its own properties; the others the defaults.
  EXPECT_EQ(units[2].props.friction, 0.9);
  EXPECT_EQ(units[2].props.kind, BodyKind::Static);
  for (std::size_t i : {0u, 1u, 4u, 9u}) {
    EXPECT_EQ(units[i].props.friction, 0.5);
    EXPECT_EQ(units[i].props.restitution, 0.0);
    EXPECT_EQ(units[i].props.linear_damping, 0.0);
    EXPECT_EQ(units[i].props.angular_damping, 0.05);
    EXPECT_FALSE(units[i].props.ccd || units[i].props.inertia);
  }
  EXPECT_EQ(units[1].anchor, ObstacleIndex(2));

  // Without the whole cell only the crate is simulated.
  expect_rows(rows(scene, derive_units(scene, PhysicsOptions{})),
              {{"crate", {"crate"}, "declared dynamic", BodyKind::Dynamic, 12.5}});
}

// The declared scope: enabled obstacles declared dynamic, one unit each in
// obstacle order, no grouping by name. Under the whole cell a disabled
// dynamic obstacle still decides its unit while another member is there.
TEST(DeriveUnits, DeclaredScopeAndDisabledMembers) {
  Scene scene = Scene::empty();
  add(scene, "b", at(0, 0, 1));
  add(scene, "a", at(1, 0, 1));
  add(scene, "a/x", at(1, 0, 1.3));
  add(scene, "off", at(2, 0, 1));
  add(scene, "still", at(3, 0, 1));
  add(scene, "d", at(4, 0, 1));
  add(scene, "d/handle", at(4, 0, 1.3));
  for (const char* name : {"b", "a", "a/x", "off", "d"}) set_physics(scene, name, declared(BodyKind::Dynamic));
  set_physics(scene, "still", declared(BodyKind::Kinematic));
  scene.obstacles[3].enabled = false;
  scene.obstacles[5].enabled = false;

  expect_rows(rows(scene, derive_units(scene, PhysicsOptions{})),
              {
                  {"b", {"b"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
                  {"a", {"a"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
                  {"a/x", {"a/x"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
              });
  expect_rows(rows(scene, derive_units(scene, whole_cell())),
              {
                  {"b", {"b"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
                  {"a", {"a"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
                  {"a/x", {"a/x"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
                  {"off", {"off"}, "no collision geometry (not lowered)", BodyKind::Kinematic, std::nullopt},
                  {"still", {"still"}, "declared static", BodyKind::Kinematic, std::nullopt},
                  {"d", {"d", "d/handle"}, "declared dynamic", BodyKind::Dynamic, std::nullopt},
              });
}

// A group pinning gathers "kit/b" and "kit/c" into the unit "kit"
// (anchored on the first member, no obstacle being called "kit"), and its
// category decides between equipment and loose; an obstacle pinning of a
// category in neither list leaves the obstacle loose.
TEST(DeriveUnits, PartCategoriesDecideEquipmentAndLooseGoods) {
  struct Case {
    const char* name;
    bool group;  // pinned as a group over kit/b and kit/c, else the obstacle "kit" alone
    std::optional<std::string> category;
    bool anchored;
    const char* reason;
    BodyKind kind;
  };
  const Case cases[] = {
      {"structure anchored", true, "structure.frame", true, "equipment (structure.frame)", BodyKind::Kinematic},
      {"structure let loose", true, "structure.frame", false, "loose (structure.frame)", BodyKind::Dynamic},
      {"machine tool prefix", true, "machine_tool.lathe", true, "equipment (machine_tool.lathe)", BodyKind::Kinematic},
      {"pallet subcategory", true, "pallet.euro", true, "loose (pallet.euro)", BodyKind::Dynamic},
      {"bin", true, "bin", true, "loose (bin)", BodyKind::Dynamic},
      {"binder is no bin", false, "binder", true, "loose (binder)", BodyKind::Dynamic},
      {"palletizer by a group pin", true, "palletizer", true, "equipment (palletizer)", BodyKind::Kinematic},
      {"palletizer by an obstacle pin", false, "palletizer", true, "loose (palletizer)", BodyKind::Dynamic},
      {"group pin without category", true, std::nullopt, true, "equipment (unnamed)", BodyKind::Kinematic},
      {"obstacle pin without category", false, std::nullopt, true, "loose (unpinned)", BodyKind::Dynamic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Scene::empty();
    if (c.group) {
      add(scene, "kit/b", at(0, 0, 1));
      add(scene, "kit/c", at(0, 0, 1.3));
    } else {
      add(scene, "kit", at(0, 0, 1));
    }
    ASSERT_TRUE(scene.set_parts(
        {pin("kit", c.group ? part::PartTargetKind::Group : part::PartTargetKind::Obstacle, c.category, 4.0)}));
    const auto got = rows(scene, derive_units(scene, whole_cell(0.0, c.anchored)));
    const std::optional<double> mass = c.kind == BodyKind::Dynamic ? std::optional(4.0) : std::nullopt;
    expect_rows(got, {{"kit", c.group ? std::vector<std::string>{"kit/b", "kit/c"} : std::vector<std::string>{"kit"},
                       c.reason, c.kind, mass}});
  }
}

// A unit is a floor slab only when its lowest point lies more than 1 cm
// under the ground, and only when a ground is set.
TEST(DeriveUnits, FloorSlabThreshold) {
  struct Case {
    const char* name;
    double lowest;
    std::optional<double> ground;
    const char* reason;
  };
  const Case cases[] = {
      {"5 mm under", -0.005, 0.0, "loose (unpinned)"},
      {"2 cm under", -0.02, 0.0, "below the ground (a floor slab)"},
      {"2 cm under a raised ground", 0.48, 0.5, "below the ground (a floor slab)"},
      {"no ground", -0.02, std::nullopt, "loose (unpinned)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Scene::empty();
    add(scene, "slab", at(0, 0, c.lowest + 0.1));
    const std::vector<Unit> units = derive_units(scene, whole_cell(c.ground));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].reason, c.reason);
  }
}

// Only a step that attaches exactly one object marks it grasped; the steps
// of branch arms count, at any depth.
TEST(DeriveUnits, GraspedAloneWalksBranchArms) {
  seq::Step branching = step_with({});
  branching.select.push_back(seq::SelectArm{{}, {step_with({attach("deep")})}});
  branching.select.push_back(seq::SelectArm{{}, {step_with({attach("x"), attach("y")})}});
  seq::Step outer = step_with({attach("top")});
  outer.select.push_back(seq::SelectArm{{}, {branching}});
  const std::vector<seq::Step> steps = {outer, step_with({attach("a"), attach("b")})};
  std::set<std::string, std::less<>> names;
  zorvane_scene::physics_world::grasped_alone(steps, names);
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"deep", "top"}));
}

// The stated properties of a dynamic obstacle take their unset mass from
// the first pinning of the name when that is an obstacle pinning stating a
// finite mass above zero.
TEST(ResolvedBodyProps, MassCompletedFromThePartPinning) {
  struct Case {
    const char* name;
    BodyProps stated;
    std::vector<part::PartEntry> pins;
    std::optional<double> mass;
  };
  using part::PartTargetKind;
  const auto obstacle_pin = [](part::PartAttr mass) { return pin("o", PartTargetKind::Obstacle, "part", mass); };
  const BodyProps dynamic = declared(BodyKind::Dynamic);
  const Case cases[] = {
      {"a positive mass", dynamic, {obstacle_pin(3.5)}, 3.5},
      {"a subnormal mass", dynamic, {obstacle_pin(5e-324)}, 5e-324},
      {"zero", dynamic, {obstacle_pin(0.0)}, std::nullopt},
      {"negative", dynamic, {obstacle_pin(-1.0)}, std::nullopt},
      {"infinite", dynamic, {obstacle_pin(kInf)}, std::nullopt},
      {"NaN", dynamic, {obstacle_pin(kNaN)}, std::nullopt},
      {"a text", dynamic, {obstacle_pin(std::string("12"))}, std::nullopt},
      {"a group pinning first", dynamic, {pin("o", PartTargetKind::Group, "part", 2.0), obstacle_pin(3.5)},
       std::nullopt},
      {"another name first", dynamic, {pin("o/x", PartTargetKind::Obstacle, "part", 2.0), obstacle_pin(3.5)}, 3.5},
      {"a stated mass wins", declared(BodyKind::Dynamic, 1.0), {obstacle_pin(3.5)}, 1.0},
      {"a static body", declared(BodyKind::Static), {obstacle_pin(3.5)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Scene::empty();
    add(scene, "o", at(0, 0, 1));
    add(scene, "o/x", at(0, 0, 1.5));
    set_physics(scene, "o", c.stated);
    scene.parts = c.pins;
    const auto props = scene.resolved_body_props("o");
    ASSERT_TRUE(props);
    EXPECT_EQ(props->mass, c.mass);
    EXPECT_EQ(props->kind, c.stated.kind);
    EXPECT_FALSE(scene.resolved_body_props("o/x"));  // states nothing
    EXPECT_FALSE(scene.resolved_body_props("nothing"));
  }
}

// The scene stores strictly resolved dynamics with the floating choice,
// keeps what it had when resolution fails, and removes them on request.
TEST(RobotDynamicsDeclaration, StoredReplacedAndRemoved) {
  using zorvane_scene::dynamics::DynamicsSettings;
  Scene scene = Scene::empty();
  scene.add_robot(stick(), std::string("arm"), Pose{});
  const RobotIndex arm(0);

  ASSERT_TRUE(scene.set_robot_dynamics_with(arm, false, {}, std::nullopt));  // nothing to remove
  EXPECT_FALSE(scene.robots[0].dynamics);

  ASSERT_TRUE(scene.set_robot_dynamics_with(arm, true, {.armature = 0.5}, true));
  ASSERT_TRUE(scene.robots[0].dynamics);
  const auto& d = *scene.robots[0].dynamics;
  ASSERT_EQ(d.servos.size(), 1u);
  EXPECT_EQ(d.servos[0].max_force, 40);
  EXPECT_EQ(d.servos[0].damping, 40 / 0.0002);
  EXPECT_EQ(d.servos[0].max_velocity, 0.5);
  EXPECT_EQ(d.servos[0].armature, 0.5);
  EXPECT_EQ(d.armature, 0.5);
  EXPECT_EQ(d.floating, true);

  struct Case {
    const char* name;
    DynamicsSettings settings;
    const char* message;
  };
  const Case refusals[] = {
      {"max_force 0", {.max_force = 0.0}, "max_force must be positive, got 0"},
      {"mass_floor NaN", {.mass_floor = kNaN}, "mass_floor must be positive, got NaN"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = scene.set_robot_dynamics_with(arm, true, c.settings, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<scene_error::BadDynamics>());
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_TRUE(scene.robots[0].dynamics);
    EXPECT_EQ(scene.robots[0].dynamics->floating, true);
    EXPECT_EQ(scene.robots[0].dynamics->armature, 0.5);
  }

  // A model without an effort limit is refused strictly; the robot keeps
  // its dynamics.
  Scene bare = Scene::empty();
  bare.add_robot(stick("0"), std::string("arm"), Pose{});
  auto no_limit = bare.set_robot_dynamics_with(arm, true, {}, std::nullopt);
  ASSERT_FALSE(no_limit);
  EXPECT_EQ(no_limit.error().message(), "joint `lift` declares no effort limit — pass max_force=");

  auto past = scene.set_robot_dynamics_with(RobotIndex(3), true, {}, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "no robot at index 3");

  ASSERT_TRUE(scene.set_robot_dynamics_with(arm, false, {.max_force = -1.0}, std::nullopt));
  EXPECT_FALSE(scene.robots[0].dynamics);
}

// Stored dynamics are used as they are; under the whole cell a robot that
// declares none is resolved leniently (a model without effort limits gets
// the 2000 N cap of a prismatic joint, flagged); outside it, none.
TEST(RobotPhysics, DynamicsForABake) {
  using zorvane_scene::physics_world::robot_dynamics_for;
  Scene scene = Scene::empty();
  scene.add_robot(stick("0"), std::string("bare"), Pose{});
  scene.add_robot(stick(), std::string("declared"), Pose{});
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(1), true, {.damping = 7.0}, std::nullopt));

  EXPECT_FALSE(robot_dynamics_for(scene, RobotIndex(0), PhysicsOptions{}));
  const auto lenient = robot_dynamics_for(scene, RobotIndex(0), whole_cell());
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->defaulted);
  ASSERT_EQ(lenient->dynamics.servos.size(), 1u);
  EXPECT_EQ(lenient->dynamics.servos[0].max_force, 2000);
  EXPECT_EQ(lenient->dynamics.servos[0].damping, 2000 / 0.0002);
  EXPECT_EQ(lenient->dynamics.servos[0].armature, 1.0);
  EXPECT_FALSE(lenient->dynamics.floating);
  EXPECT_FALSE(scene.robots[0].dynamics);  // nothing stored

  for (const PhysicsOptions& options : {PhysicsOptions{}, whole_cell()}) {
    const auto stored = robot_dynamics_for(scene, RobotIndex(1), options);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->defaulted);
    EXPECT_EQ(stored->dynamics.servos[0].damping, 7.0);
    EXPECT_EQ(stored->dynamics.damping, 7.0);
  }
  const auto physics = zorvane_scene::physics_world::robot_physics(scene, RobotIndex(0), whole_cell());
  EXPECT_TRUE(physics.dynamics && physics.dynamics->defaulted);
  EXPECT_FALSE(physics.floating);
}

// A base floats as declared; otherwise only under the whole cell, when the
// mount carries a gait or names an aerial vehicle.
TEST(RobotPhysics, FloatingBases) {
  using zorvane_scene::physics_world::robot_floating;
  struct Case {
    const char* name;
    std::optional<std::string> vehicle;  // the mount's device
    bool gait;
    bool dynamic;                  // declares dynamics ...
    std::optional<bool> floating;  // ... with this floating choice
    bool world;
    bool floats;
  };
  const Case cases[] = {
      {"on its stand", std::nullopt, false, false, std::nullopt, true, false},
      {"on a drone", "drone", false, false, std::nullopt, true, true},
      {"on a drone, declared scope", "drone", false, false, std::nullopt, false, false},
      {"on a cart", "cart", false, false, std::nullopt, true, false},
      {"on an unknown vehicle", "nowhere", false, false, std::nullopt, true, false},
      {"walking", "cart", true, false, std::nullopt, true, true},
      {"dynamics without a choice", "drone", false, true, std::nullopt, true, true},
      {"declared false on a drone", "drone", false, true, false, true, false},
      {"declared true on its stand", std::nullopt, false, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = Scene::empty();
    scene.add_robot(stick(), std::string("arm"), Pose{});
    for (const char* name : {"drone", "cart"}) {
      seq::Device d;
      d.name = name;
      seq::DeviceKind::Vehicle vehicle;
      if (std::string(name) == "drone") vehicle.drive.value = seq::Drive::Aerial{};
      d.kind.value = vehicle;
      scene.upsert_device(d);
    }
    if (c.vehicle) {
      seq::RobotMount mount;
      mount.device = *c.vehicle;
      if (c.gait) mount.gait = seq::GaitSpec{};
      scene.robots[0].mount = mount;
    }
    if (c.dynamic) {
      ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, {}, c.floating));
    }
    PhysicsOptions options;
    options.world = c.world;
    EXPECT_EQ(robot_floating(scene, RobotIndex(0), options), c.floats);
    EXPECT_EQ(zorvane_scene::physics_world::robot_physics(scene, RobotIndex(0), options).floating, c.floats);
  }
}

// Physics declarations refuse numbers the engine could not take when they
// are stored, and leave what was stored.
TEST(PhysicsDeclarations, BadNumbersAreRefusedWhenDeclared) {
  Scene scene = Scene::empty();
  add(scene, "crate", at(0, 0, 1));
  set_physics(scene, "crate", declared(BodyKind::Dynamic, 2.0));

  BodyProps zero_mass = declared(BodyKind::Dynamic, 0.0);
  BodyProps slippery = declared(BodyKind::Static);
  slippery.friction = -0.2;
  struct Case {
    const char* name;
    const char* obstacle;
    BodyProps props;
    const char* message;
  };
  const Case cases[] = {
      {"mass 0", "crate", zero_mass, "mass must be positive, got 0"},
      {"negative friction", "crate", slippery, "friction must be finite and not negative, got -0.2"},
      {"unknown obstacle", "nothing", declared(BodyKind::Static), "unknown obstacle `nothing`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scene.set_obstacle_physics(c.obstacle, c.props);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(scene.obstacles[0].physics->mass, 2.0);
  }
  ASSERT_TRUE(scene.set_obstacle_physics("crate", std::nullopt));
  EXPECT_FALSE(scene.obstacles[0].physics);

  // A gripper drive's gains: a NaN stiffness or a negative damping would
  // otherwise wait in the scene for the engine to refuse.
  scene.add_robot(stick(), std::string("arm"), Pose{});
  const std::vector<std::string> lift = {"lift"};
  zorvane_scene::GripperDriveOptions gains;
  gains.joints = lift;
  gains.stiffness = kNaN;
  auto nan = scene.set_gripper_drive(RobotIndex(0), gains);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "stiffness must be finite and not negative, got NaN");
  gains.stiffness = 0.0;
  gains.damping = -1.0;
  auto negative = scene.set_gripper_drive(RobotIndex(0), gains);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "damping must be finite and not negative, got -1");
  EXPECT_FALSE(scene.robots[0].gripper_drive);
  gains.damping = 0.0;
  EXPECT_TRUE(scene.set_gripper_drive(RobotIndex(0), gains));
}

// The physics plan of a cell with a pinned rack, a group-pinned kit, a
// floor slab, a dynamic crate of stated mass resting into a loose box, a
// disabled obstacle and a robot with lenient dynamics: its Markdown exactly.
TEST(PhysicsPlan, MarkdownOfASmallCell) {
  Scene scene = Scene::empty();
  scene.add_robot(stick(), std::string("arm"), Pose{});
  add(scene, "rack", at(2, 0.5, 0.8), box(1, 0.1, 1.6));
  add(scene, "rack/shelf", at(2, 0, 0.8), box(1, 0.4, 0.02));
  add(scene, "kit/a", at(-2, 2, 0.1));
  add(scene, "kit/b", at(-2, 2.3, 0.1));
  add(scene, "slab", at(0, -3, -0.5), box(1, 1, 0.4));
  add(scene, "crate", at(1, 1, 0.2), box(0.4, 0.4, 0.4));
  add(scene, "loose", at(1.2, 1.2, 0.2), box(0.2, 0.2, 0.2));
  add(scene, "ghost", at(1, 1, 0.2), box(0.1, 0.1, 0.1));
  scene.obstacles[7].enabled = false;
  set_physics(scene, "crate", declared(BodyKind::Dynamic, 12.25));
  ASSERT_TRUE(scene.set_parts({
      pin("rack", part::PartTargetKind::Obstacle, "structure.frame"),
      pin("kit", part::PartTargetKind::Group, "fixture.jig"),
      pin("loose", part::PartTargetKind::Obstacle, "box", 1.0),
  }));

  const auto plan = zorvane_scene::physics_world::physics_plan(scene, whole_cell(0.0));
  EXPECT_EQ(plan.to_markdown(),
            "| body | kind | members | mass kg | reason |\n"
            "|---|---|---|---|---|\n"
            "| ground | ground |  |  | half-space at z = 0 |\n"
            "| rack | fixed | 2 |  | equipment (structure.frame) |\n"
            "| kit | fixed | 2 |  | equipment (fixture.jig) |\n"
            "| slab | fixed |  |  | below the ground (a floor slab) |\n"
            "| crate | dynamic |  | 12.25 | declared dynamic |\n"
            "| loose | dynamic |  | 1 | loose (box) |\n"
            "| ghost | fixed |  |  | no collision geometry (not lowered) |\n"
            "| arm | robot |  |  | 1 joints servo under a program that drives it, passive without, base on its stand |\n"
            "\n"
            "Starting in contact (interpenetrating — the engine will push these apart):\n"
            "- crate × loose\n"
            "- loose × crate\n");

  // Only the declared scope: no ground, no robot row, every enabled
  // obstacle but the crate mirrored; a box overlap of 3 mm is no contact.
  scene.obstacles[6].pose = at(1.297, 1, 0.2);
  const auto declared_only = zorvane_scene::physics_world::physics_plan(scene, PhysicsOptions{});
  EXPECT_EQ(declared_only.to_markdown(),
            "| body | kind | members | mass kg | reason |\n"
            "|---|---|---|---|---|\n"
            "| crate | dynamic |  | 12.25 | declared dynamic |\n"
            "\n"
            "6 obstacle(s) mirrored individually (kinematic).\n");
  EXPECT_EQ(declared_only.mirrors, 6u);
}

}  // namespace
}  // namespace physics_world_test_file
