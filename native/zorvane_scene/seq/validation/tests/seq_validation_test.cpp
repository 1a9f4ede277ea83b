// Program validation and the sequence and equipment checks on cells built
// around real robots (pybullet's Franka Panda, R2-D2 and Unitree A1): every
// message is triggered once from a table of faulty cells, with the index of
// the failing step where the fault lies in the steps, and the edge cases
// around each rule pass or fail as they should. Programs nested far deeper
// than any reader accepts are refused without recursing per level.

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/records/seq/tests/program_fixtures.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/gait_checks.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"
#include "zorvane_scene/seq/validation/sequence_checks.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace seq_validation_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::seq;
using scene_test::at;
using scene_test::box;
using zorvane_base::Pose;
using A = Action;
using C = Condition;
using D = DeviceCommand;
using K = DeviceKind;

// A quiet NaN fails every ordered comparison, so the rules that read "must be >= 0" or "must be
// positive" reject it; the expected messages print it as `NaN`.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity passes a positivity test but not a finiteness test. The cases use it for
// `set_speed(inf)`, an infinite descent_speed and a lift stop at infinity, and each is expected to
// fail.
constexpr double kInf = std::numeric_limits<double>::infinity();

// With only a name, this builds a plain step: no actions, an immediate transition and no select
// arms. A non-empty `select` makes it a branching step. The tests expect a branching step to have
// no actions and an immediate transition.
Step step(std::string name, std::vector<Action> actions = {}, Condition transition = {C::Immediately{}},
          std::vector<SelectArm> select = {}) {
  return Step{std::move(name), std::move(actions), std::move(transition), std::move(select)};
}

// Builds a branching step in the only shape validation accepts for one: no actions and an
// immediate transition. The arms alone decide where the sequence goes next.
Step fork(std::string name, std::vector<SelectArm> arms) {
  return step(std::move(name), {}, {C::Immediately{}}, std::move(arms));
}

// Wraps one device command in a device action addressed to `name`.
Action device(std::string name, DeviceCommand::Variant command) { return {A::Device{std::move(name), {command}}}; }
// The default duration is 1 s, so only the "ramp of no duration" case, which passes 0, meets the
// positive-duration rule. The trailing flag is always false here.
Action ramp(std::string robot, std::vector<std::pair<std::string, double>> targets, double duration = 1) {
  return {A::StartRamp{std::move(robot), std::move(targets), duration, false}};
}
// The link and group stay empty unless a case names them. The R2-D2 cases pass a group ("left",
// "right") to pick one of its several arms. The panda cases pass either no link or
// `panda_leftfinger`.
Action track(std::string robot, std::string object, std::optional<std::string> link = {},
             std::optional<std::string> group = {}) {
  return {A::Track{std::move(robot), std::move(object), std::move(link), std::move(group)}};
}
// Only the robot and obstacle are given. The other three fields (link, a middle field, group) stay
// empty, as the direct `A::Attach` cases show.
Action attach(std::string robot, std::string object) { return {A::Attach{std::move(robot), std::move(object), {}, {}, {}}}; }
// The policy is always named "pilot", which the tracking message quotes. The defaults of 10 Hz and
// 1 s are both positive, so only the cases passing 0 Hz or -1 s hit those rules.
Action policy(std::string robot, std::optional<std::string> group = {}, double hz = 10, double max_duration = 1) {
  return {A::Policy{"pilot", std::move(robot), std::move(group), hz, max_duration}};
}

using zorvane_scene::seq::test::nested;

// Builds `depth` levels of branching steps, each holding one arm guarded by `Elapsed{0}` that
// contains the level below. The bottom is a single "leaf" step. Depth 0 returns just the leaf;
// depth 2 gives fork b → arm → fork b → arm → leaf.
std::vector<Step> nested_arms(std::size_t depth) {
  std::vector<Step> steps{step("leaf")};
  for (std::size_t i = 0; i < depth; ++i) {
    std::vector<SelectArm> arms;
    // Moving the current list into the arm, instead of copying it, keeps construction linear and
    // non-recursive. Copying a nested step copies every level below it.
    arms.push_back(SelectArm{{C::Elapsed{0}}, std::move(steps)});
    std::vector<Step> outer;
    outer.push_back(fork("b", std::move(arms)));
    // The old list was moved into the new arm, so it is replaced by the one-step list that wraps
    // it.
    steps = std::move(outer);
  }
  return steps;
}

// The path runs (0,2) → (3,2) → (3,5): level, with a right angle at waypoint 1. Stations sit only
// at the two ends. The steered-drive cases add a station at waypoint 1 to hit the corner rule; the
// plain cell passes because its stations lie on the path's ends.
DeviceKind::Vehicle agv_kind() {
  K::Vehicle v;
  v.path.waypoints = {{0, 2, 0}, {3, 2, 0}, {3, 5, 0}};
  v.path.stations = {{"a", 0}, {"b", 2}};
  // The body must name existing obstacles; "chassis" is added by `arm_cell`. Appending an unknown
  // name triggers the body rule.
  v.body = {"chassis"};
  // Speed 0.5 m/s over the A1 gait period of 0.5 s asks for a 0.25 m stride, under the gait's 0.4
  // m max_stride. Raising it to 0.8 m/s gives exactly 0.4 m, which the walker cases expect to
  // pass.
  v.speed = 0.5;
  v.turn_speed = 0.5;
  // The start must name one of the stations; "z" in the faulty case is not one, so the message
  // lists a and b.
  v.start = "a";
  return v;
}

// A vertical lift whose car is the "cabin" obstacle, with a 1 m cube capture zone placed at
// (8,0,0.5) and stops 3 m apart. The vertical-hop case puts a vehicle path's ends at (8,0,0.2) and
// (8,0,3.2) — 0.2 and 0.2 plus the 3 m between stops — and expects it to pass.
DeviceKind::Lift lift_kind() {
  K::Lift l;
  l.car = {"cabin"};
  l.zone_pose = at(8, 0, 0.5);
  l.zone_size = Eigen::Vector3d(1, 1, 1);
  l.axis = Eigen::Vector3d::UnitZ();
  l.speed = 0.5;
  l.stops = {{"1F", 0.0}, {"2F", 3.0}};
  l.start = "1F";
  return l;
}

// The arm cell: a Panda, obstacles, one of every device kind, a signal, a
// sensor, motions and toolpaths, all valid.
Scene arm_cell() {
  // The cell starts empty so that every name the cases use comes from the lines below. The
  // expected message "(robots: panda)" depends on the panda being the only robot here.
  Scene s = Scene::empty();
  s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/franka_panda/panda.urdf"), "panda", at(0, 0, 0));
  // "box" and "part" are grasp and track targets. "chassis", "cabin" and "panel" are the bodies of
  // the vehicle, the lift and the `door` axis, so the equipment rules find their obstacles.
  for (const auto& [name, where] : {std::pair{"box", at(0.5, 0, 0.3)}, {"part", at(0.5, 0.3, 0.3)},
                                    {"chassis", at(0, 2, 0.1)}, {"cabin", at(8, 0, 0.1)}, {"panel", at(2, 0, 0.5)}}) {
    EXPECT_TRUE(s.add_obstacle(name, box(0.05, 0.05, 0.05), where));
  }
  // "busy" is the one declared signal. The branch guards and `Set` actions use it, and declaring
  // "gate" as well is what the signal-collision case adds.
  s.define_signal("busy", false);
  // The beam sensor "gate" can be read in conditions, but the test expects `Set` on it to fail as
  // a read-only input.
  EXPECT_TRUE(s.upsert_sensor(Sensor{"gate", {SensorKind::Beam{{0, -1, 0.2}, {0, 1, 0.2}, 0.01}}, {SensorWatch::AllObjects{}}, {}}));
  // The belt's third vector, (0.2, 0, 0), is nonzero, so a fixed advance passes. The `still`
  // conveyor below has a zero vector, and the test expects advancing it to fail for lack of a
  // velocity to run at.
  s.upsert_device({"belt", {K::Conveyor{at(1, 0, 0.1), {1, 0.3, 0.1}, {0.2, 0, 0}, false}}});
  s.upsert_device({"still", {K::Conveyor{at(1, 1, 0.1), {1, 0.3, 0.1}, {0, 0, 0}, false}}});
  // The `door` axis moves `panel` along Z at 0.5 m/s within [0, 1], with stops "open" at 1 and
  // "shut" at 0. A stop name also forms a signal lane, which is why "door/open" is accepted as a
  // condition and "door/half" is not.
  s.upsert_device({"door", {K::LinearAxis{{"panel"}, Eigen::Vector3d::UnitZ(), 0.5, 0, {0, 1}, {{"open", 1}, {"shut", 0}}}}});
  // `slider` has no stops and no body, so a stop command on it reports "(stops: none)".
  s.upsert_device({"slider", {K::LinearAxis{{}, Eigen::Vector3d::UnitX(), 0.5, 0, {0, 1}, {}}}});
  // The source's feed period of 2.0 s is what `set_speed` changes. The cases show that 0 passes
  // and -1 does not.
  s.upsert_device({"feeder", {K::Source{{}, at(0, 0, 0), {0, 0, 0}, at(0, 0, 0), 2.0, false}}});
  // The sink refers to `feeder` by name. The test expects any command sent to it to be refused.
  s.upsert_device({"drain", {K::Sink{at(2, 0, 0), {0.5, 0.5, 0.5}, "feeder"}}});
  s.upsert_device({"agv", {agv_kind()}});
  s.upsert_device({"elevator", {lift_kind()}});
  // One value per actuated joint, each 0.1 rad, so the "reach" motion's joint segment matches the
  // panda's joint count.
  const std::vector<double> q(s.robots[0].model->actuated.size(), 0.1);
  // "reach" has one segment and "empty" has none; the test expects a motion without segments to
  // fail.
  s.set_motions({motion::Motion{"reach", RobotIndex(0), std::nullopt, {motion::Segment{motion::SegmentKind::Joint, q, {}}}},
                 motion::Motion{"empty", RobotIndex(0), std::nullopt, {}}});
  // "trace" carries one target, so it is a valid toolpath. "blank" has a move with no targets,
  // which the toolpath rule rejects.
  s.add_toolpath({"trace", std::nullopt, {toolpath::ToolMove{toolpath::Feed{0.1}, {toolpath::PathTarget{}}, {}}}});
  s.add_toolpath({"blank", std::nullopt, {toolpath::ToolMove{toolpath::Rapid{}, {}, {}}}});
  return s;
}

// Four point-contact legs named after the A1's toes, each with the same hip, upper and lower
// angles. A trot is used with a 0.5 s period and a 0.4 m max_stride; the stride and turn-rate
// cases derive their numbers from these two values.
GaitSpec a1_gait() {
  GaitSpec g;
  for (const char* leg : {"FR", "FL", "RR", "RL"}) {
    g.legs.push_back({leg, std::string(leg) + "_toe", LegContact::Point});
    // A standing crouch, the same on every leg so the feet stand level.
    for (const auto& [joint, q] : {std::pair{"_hip_joint", 0.0}, {"_upper_joint", 0.9}, {"_lower_joint", -1.8}}) {
      g.stance.push_back({std::string(leg) + joint, q});
    }
  }
  g.pattern = {GaitPattern::Trot{}};
  g.period = 0.5;
  g.max_stride = 0.4;
  return g;
}

// The crowd cell: the arm cell with an R2-D2 (four derived arms: right,
// left, gripper_pole, head_swivel) and an A1 walking on the vehicle.
Scene crowd_cell() {
  // Robot indices follow the order of addition: panda is 0, droid is 1 and dog is 2. The tests
  // index `robots[2]` for the A1 and expect the message to list "panda, droid, dog".
  Scene s = arm_cell();
  s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/r2d2.urdf"), "droid", at(-2, 0, 0.5));
  s.add_robot(scene_test::load_urdf_file(scene_test::pybullet_data() + "/a1/a1.urdf"), "dog", at(0, 2, 0.4));
  MountOptions mount;
  mount.gait = a1_gait();
  // Mounting with a gait makes the A1 a walker on `agv`. The walker checks then compare the
  // vehicle's speed and turn rate with this gait.
  const auto mounted = s.mount_robot_with_gear(RobotIndex(2), "agv", mount);
  // Prints the mount's error text on failure, so a broken cell shows why before any case runs.
  EXPECT_TRUE(mounted) << (mounted ? std::string() : mounted.error().message());
  return s;
}

// Dereferences the looked-up index without checking it; callers pass only names the crowd cell
// contains.
SceneRobot& robot_named(Scene& s, std::string_view name) { return s.robot_at(*s.robot_index(name)); }
// A linear scan that returns the first device with the name. An absent name throws, and the test
// framework reports that as a failure of the running test.
Device& device_named(Scene& s, std::string_view name) {
  for (Device& d : s.devices) {
    if (d.name == name) return d;
  }
  throw std::runtime_error("no device");
}
// `std::get` throws `bad_variant_access` if `agv` or `elevator` ever holds another kind of device.
K::Vehicle& agv(Scene& s) { return std::get<K::Vehicle>(device_named(s, "agv").kind.value); }
K::Lift& elevator(Scene& s) { return std::get<K::Lift>(device_named(s, "elevator").kind.value); }

enum class Cell { Arm, Crowd };
// What is validated: the whole sequence (its own, the equipment's and the
// steps' checks), or its steps alone (past the equipment).
enum class Entry { Sequence, Steps };

// The constructor lets cases in the tables omit the step and the entry. Faults that are not in the
// steps then expect no step index, and every case is validated as a whole sequence unless it says
// otherwise.
struct Case {
  Case(std::string name, Cell cell, std::function<void(Scene&)> edit, std::vector<Step> steps, std::string message,
       std::optional<std::size_t> step = std::nullopt, Entry entry = Entry::Sequence)
      : name(std::move(name)), cell(cell), edit(std::move(edit)), steps(std::move(steps)), message(std::move(message)),
        step(step), entry(entry) {}

  std::string name;
  Cell cell;
  std::function<void(Scene&)> edit;
  std::vector<Step> steps;
  std::string message;               // empty: passes
  std::optional<std::size_t> step;  // the failing step, for a fault in the steps
  Entry entry;
};

class Validation : public ::testing::Test {
 protected:
  // Requires the pybullet data directory, since both cells load URDF files from it.
  void SetUp() override { ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data"); }

  // Function-local statics build both cells once, on the first call, which comes after `SetUp` has
  // checked the data. Both are built together even when only the arm cell is asked for.
  static const Scene& cell(Cell which) {
    static const Scene arm = arm_cell();
    static const Scene crowd = crowd_cell();
    return which == Cell::Arm ? arm : crowd;
  }

  static void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A copy, so one case's edit never reaches the shared cell or the cases after it.
      Scene scene = cell(c.cell);
      if (c.edit) c.edit(scene);
      Result<void, ValidationError> r;
      // The whole-sequence path wraps the steps in sequence "main", the name the axis message
      // quotes. `Entry::Steps` starts from a fresh state taken from the scene and skips the
      // equipment checks. The broken-gait crouch case needs it, because the walker check would
      // otherwise fail first with its own message.
      if (c.entry == Entry::Sequence) {
        r = validate_sequence(scene, Sequence{"main", c.steps});
      } else {
        ValidationState state = ValidationState::from_scene(scene);
        r = validate_steps(scene, c.steps, state);
      }
      // A passing result maps to the empty string, the value a passing case expects.
      EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
      // Both a message and a step are compared. A fault that is not in the steps must carry no
      // step index, and a step fault must carry the right one.
      EXPECT_EQ(r ? std::nullopt : r.error().step(), c.step);
    }
  }
};

// A single trivial step on each unedited cell must pass, so every other case's fault comes from
// its own edit or steps.
TEST_F(Validation, TheCellsThemselvesPass) {
  run({{"arm cell", Cell::Arm, {}, {step("s")}, "", {}},
       {"crowd cell", Cell::Crowd, {}, {step("s")}, "", {}}});
}

TEST_F(Validation, RobotsAndBranches) {
  // Two arms guarded on "busy" being true and false, so exactly one arm can be taken. A case fills
  // each arm with its own steps.
  const auto two_arms = [](std::vector<Step> first, std::vector<Step> second) {
    return std::vector<SelectArm>{{{C::Signal{"busy", true}}, std::move(first)},
                                  {{C::Signal{"busy", false}}, std::move(second)}};
  };
  // Step indices count top-level steps. A fault inside an arm reports the index of the branching
  // step holding it, as in the second-arm case, which expects 2. After a branch whose arms rejoin
  // alike, validation goes on from the first arm's state, so the box is free to be attached again.
  run({
      {"unknown robot", Cell::Arm, {}, {step("s", {}, {C::RobotDone{"ghost"}})}, "unknown robot `ghost` (robots: panda)", 0},
      {"the sole robot is meant", Cell::Arm, {}, {step("s", {{A::Untrack{}}})}, "untrack without an active track", 0},
      {"several robots, none named", Cell::Crowd, {}, {step("s"), step("t", {{A::Untrack{}}})},
       "the scene has 3 robots; give the action a robot (one of: panda, droid, dog)", 1},
      {"no robots at all", Cell::Arm, [](Scene& s) { s.robots.clear(); }, {step("s", {{A::Untrack{}}})},
       "the scene has 0 robots; give the action a robot (one of: )", 0},
      {"a branching step with actions", Cell::Arm, {},
       {step("s"), step("fork", {{A::Set{"busy", true}}}, {C::Immediately{}}, two_arms({}, {}))},
       "a branching step fires no actions — put them in the step before, or inside the arms", 1},
      {"a branching step with its own transition", Cell::Arm, {},
       {step("fork", {}, {C::Elapsed{1}}, two_arms({}, {}))},
       "a branching step's arms are its transitions; leave its own transition empty (immediately)", 0},
      {"an arm guard waiting on done", Cell::Arm, {},
       {fork("fork", {{{C::Any{{{C::Elapsed{1}}, {C::Done{}}}}}, {}}})},
       "arm 1 of `fork`: `done` waits for a motion/ramp, but a branching step starts none — await it in the step "
       "before",
       0},
      {"an arm guard on an unknown signal", Cell::Arm, {},
       {fork("fork", {{{C::Signal{"busy", true}}, {}}, {{C::Rising{"nope"}}, {}}})},
       "arm 2 of `fork`: unknown signal `nope` (declare it with define_signal or add a sensor)", 0},
      {"a fault in the second arm's steps", Cell::Arm, {},
       {step("s"), step("t"), fork("fork", two_arms({step("ok")}, {step("a"), step("b", {ramp("panda", {})})}))},
       "arm 2 of `fork`: ramp has no target joints", 2},
      {"arms that rejoin differently", Cell::Arm, {},
       {step("grip", {attach("panda", "box")}), fork("fork", two_arms({}, {step("drop", {{A::Detach{"box"}}})}))},
       "the arms of `fork` rejoin with different grasp/tracking state — end every arm the same way (release or hand "
       "over before rejoining)",
       1},
      {"arms that rejoin alike, then go on from the first arm's state", Cell::Arm, {},
       {step("grip", {attach("panda", "box")}),
        fork("fork", two_arms({step("drop", {{A::Detach{"box"}}})}, {step("drop too", {{A::Detach{"box"}}})})),
        step("again", {attach("panda", "box")})},
       "", {}},
      {"two ramps on shared joints", Cell::Arm, {},
       {step("s", {ramp("panda", {{"panda_joint1", 0}, {"panda_joint2", 0}}),
                   ramp("panda", {{"panda_joint3", 0}, {"panda_joint2", 0}})})},
       "a step can start at most one motion or ramp per robot arm (they drive the same joints); `panda_joint2` of "
       "`panda` already has one",
       0},
      {"two ramps on different joints", Cell::Arm, {},
       {step("s", {ramp("panda", {{"panda_joint1", 0}}), ramp("panda", {{"panda_joint2", 0}})}, {C::Done{}})}, "", {}},
      {"done after a step that starts nothing", Cell::Arm, {}, {step("s", {{A::Set{"busy", true}}}, {C::Done{}})},
       "`done` waits for a motion/ramp, but this step starts none", 0},
      {"done after a policy and a toolpath", Cell::Arm, {},
       {step("p", {policy("panda")}, {C::Done{}}), step("t", {{A::StartToolpath{"trace", "panda"}}}, {C::Done{}})}, "",
       {}},
      {"done after a crouch", Cell::Crowd, {}, {step("c", {{A::Crouch{"dog", 0.05, 0.1, {}}}}, {C::Done{}})}, "", {}},
  });
}

TEST_F(Validation, Actions) {
  // The finger's upper limit is 0.04. 1e-9 beyond it still passes and 3e-9 beyond it fails, so
  // limits are compared with a small tolerance between those two values. A NaN target is reported
  // against the limits when a joint has them, and as not finite when it has none.
  run({
      {"unknown motion", Cell::Arm, {}, {step("s", {{A::StartMotion{"nope"}}})}, "unknown motion `nope`", 0},
      {"motion without segments", Cell::Arm, {}, {step("s", {{A::StartMotion{"empty"}}})}, "motion `empty` has no segments", 0},
      {"ramp without targets", Cell::Arm, {}, {step("s", {ramp("panda", {})})}, "ramp has no target joints", 0},
      {"ramp of no duration", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_joint1", 0}}, 0)})},
       "ramp duration must be positive, got 0", 0},
      {"ramp of an unknown joint", Cell::Arm, {}, {step("s", {ramp("panda", {{"nope", 0}})})}, "unknown joint `nope`", 0},
      {"ramp of a mimic joint", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_finger_joint2", 0.01}})})},
       "joint `panda_finger_joint2` follows `panda_finger_joint1`; ramp that joint instead", 0},
      {"ramp of a fixed joint", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_joint8", 0}})})},
       "joint `panda_joint8` is not actuated", 0},
      {"ramp target out of range", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_joint1", 3}})})},
       "ramp target 3 for `panda_joint1` is outside [-2.9671, 2.9671]", 0},
      {"ramp target 1e-9 beyond the limit", Cell::Arm, {},
       {step("s", {ramp("panda", {{"panda_finger_joint1", 0.04 + 1e-9}})})}, "", {}},
      {"ramp target further beyond", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_finger_joint1", 0.04 + 3e-9}})})},
       "ramp target 0.040000003 for `panda_finger_joint1` is outside [0, 0.04]", 0},
      {"NaN ramp target of a joint with limits", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_joint1", kNaN}})})},
       "ramp target NaN for `panda_joint1` is outside [-2.9671, 2.9671]", 0},
      {"NaN ramp target of a joint without limits", Cell::Crowd, {}, {step("s", {ramp("droid", {{"head_swivel", kNaN}})})},
       "ramp target NaN for `head_swivel` is not finite", 0},
      {"policy without a name", Cell::Arm, {}, {step("s", {{A::Policy{"", "panda", {}, 10, 1}}})},
       "policy step names no policy", 0},
      {"policy on an unknown arm", Cell::Arm, {}, {step("s", {policy("panda", "nope")})}, "unknown group `nope` on `panda`", 0},
      {"policy at no rate", Cell::Arm, {}, {step("s", {policy("panda", {}, 0)})}, "policy rate must be positive, got 0 Hz", 0},
      {"policy for no time", Cell::Arm, {}, {step("s", {policy("panda", {}, 10, -1)})},
       "policy max_duration must be positive, got -1", 0},
      {"attach of an unknown obstacle", Cell::Arm, {}, {step("s", {attach("panda", "nope")})}, "unknown obstacle `nope`", 0},
      {"attach to an unknown link", Cell::Arm, {}, {step("s", {{A::Attach{"panda", "box", "nope", {}, {}}}})},
       "unknown link `nope`", 0},
      {"attach by an unknown arm", Cell::Arm, {}, {step("s", {{A::Attach{"panda", "box", {}, {}, "nope"}}})},
       "unknown group `nope`", 0},
      {"attach of a held obstacle", Cell::Arm, {}, {step("s", {attach("panda", "box")}), step("t", {attach("panda", "box")})},
       "`box` is already attached to `panda`; detach it first (a handover is detach → attach)", 1},
      {"attach of an obstacle the scene holds", Cell::Arm,
       [](Scene& s) { ASSERT_TRUE(s.attach_obstacle_in_group(RobotIndex(0), "part", {})); },
       {step("s", {attach("panda", "part")})},
       "`part` is already attached to `panda`; detach it first (a handover is detach → attach)", 0},
      {"track of a grasped obstacle", Cell::Arm, {}, {step("s", {attach("panda", "box"), track("panda", "box")})},
       "`box` is already grasped by this arm; there is nothing to track", 0},
      {"detach of an unknown obstacle", Cell::Arm, {}, {step("s", {{A::Detach{"nope"}}})}, "unknown obstacle `nope`", 0},
      {"detach of a free obstacle", Cell::Arm, {}, {step("s", {{A::Detach{"box"}}})},
       "`box` is not attached at this point in the sequence", 0},
      {"set of a sensor", Cell::Arm, {}, {step("s", {{A::Set{"gate", true}}})}, "sensor `gate` is a read-only input", 0},
      {"set of an unknown signal", Cell::Arm, {}, {step("s", {{A::Set{"nope", true}}})},
       "unknown signal `nope` (declare it with define_signal)", 0},
      {"toolpath unknown", Cell::Arm, {}, {step("s", {{A::StartToolpath{"nope", "panda"}}})}, "unknown toolpath `nope`", 0},
      {"toolpath without targets", Cell::Arm, {}, {step("s", {{A::StartToolpath{"blank", "panda"}}})},
       "toolpath `blank` has no targets", 0},
      {"crouch of a robot without a gait", Cell::Arm, {}, {step("s", {{A::Crouch{"panda", 0.1, 0, {}}}})},
       "`panda` has no gait to crouch on — crouch is for a legged robot mounted with `gait=` (mount_robot)", 0},
      {"crouch on a gait that does not resolve", Cell::Crowd,
       [](Scene& s) { robot_named(s, "dog").mount->gait->period = 0; }, {step("s", {{A::Crouch{"dog", 0.1, 0, {}}}})},
       "`dog`: gait: gait period must be positive, got 0", 0, Entry::Steps},
      {"crouch upwards", Cell::Crowd, {}, {step("s", {{A::Crouch{"dog", -0.1, 0, {}}}})},
       "crouch depth is how far the body goes down, in metres (>= 0), got -0.1", 0},
      {"crouch with a NaN lean", Cell::Crowd, {}, {step("s", {{A::Crouch{"dog", 0.1, kNaN, {}}}})},
       "crouch lean must be finite, got NaN", 0},
      {"crouch in no time", Cell::Crowd, {}, {step("s", {{A::Crouch{"dog", 0.1, 0, 0.0}}})},
       "crouch duration must be positive, got 0", 0},
  });
}

TEST_F(Validation, DeviceCommands) {
  // Some commands look wrong but are expected to pass: a negative belt speed, an advance of zero
  // and a feed period of zero. The rules reject only non-finite speeds, negative advances,
  // negative feed periods and commands a device kind cannot take.
  run({
      {"unknown device", Cell::Arm, {}, {step("s", {device("nope", D::Start{})})}, "unknown device `nope`", 0},
      {"vehicle given a start", Cell::Arm, {}, {step("s", {device("agv", D::Start{})})},
       "vehicle `agv` only takes goto commands", 0},
      {"vehicle sent to an unknown station", Cell::Arm, {}, {step("s", {device("agv", D::Goto{"c"})})},
       "vehicle `agv` has no station `c` (stations: a, b)", 0},
      {"goto to a conveyor", Cell::Arm, {}, {step("s", {device("belt", D::Goto{"a"})})},
       "`belt` is not a vehicle; goto drives a vehicle to a station", 0},
      {"belt speed not finite", Cell::Arm, {}, {step("s", {device("belt", D::SetSpeed{kInf})})},
       "set_speed(inf) is not finite", 0},
      {"belt speed backwards", Cell::Arm, {}, {step("s", {device("belt", D::SetSpeed{-1})})}, "", {}},
      {"belt moved to a position", Cell::Arm, {}, {step("s", {device("belt", D::MoveTo{1})})},
       "conveyor `belt` has no position; use start/stop", 0},
      {"belt advanced backwards", Cell::Arm, {}, {step("s", {device("belt", D::Advance{-1})})},
       "advance(-1) is not a distance", 0},
      {"belt advanced by nothing", Cell::Arm, {}, {step("s", {device("belt", D::Advance{0})})}, "", {}},
      {"a still belt advanced", Cell::Arm, {}, {step("s", {device("still", D::Advance{0.5})})},
       "conveyor `still` has zero speed; a fixed advance needs a velocity to run at", 0},
      {"belt sent to a stop", Cell::Arm, {}, {step("s", {device("belt", D::MoveToStop{"open"})})},
       "`belt` is not a lift or an axis with named stops; move_to with a stop name drives one of those", 0},
      {"axis advanced", Cell::Arm, {}, {step("s", {device("door", D::Advance{1})})},
       "`door` is not a conveyor; advance is the indexed-transfer command", 0},
      {"axis beyond its range", Cell::Arm, {}, {step("s", {device("door", D::MoveTo{1.5})})},
       "axis `door` cannot move_to(1.5) in step `s` of sequence `main`: outside the axis range [0, 1]", 0},
      {"axis to an unknown stop", Cell::Arm, {}, {step("s", {device("door", D::MoveToStop{"half"})})},
       "axis `door` has no stop `half` (stops: open, shut)", 0},
      {"axis without stops to a stop", Cell::Arm, {}, {step("s", {device("slider", D::MoveToStop{"half"})})},
       "axis `slider` has no stop `half` (stops: none)", 0},
      {"axis started", Cell::Arm, {}, {step("s", {device("door", D::Start{})})},
       "axis `door` only takes move_to commands (a position, or one of its stops)", 0},
      {"feed period negative", Cell::Arm, {}, {step("s", {device("feeder", D::SetSpeed{-1})})},
       "set_speed(-1) is not a feed period", 0},
      {"feed period zero", Cell::Arm, {}, {step("s", {device("feeder", D::SetSpeed{0})})}, "", {}},
      {"source moved", Cell::Arm, {}, {step("s", {device("feeder", D::MoveTo{0})})},
       "source `feeder` has no position; use start/stop", 0},
      {"sink commanded", Cell::Arm, {}, {step("s", {device("drain", D::Stop{})})},
       "sink `drain` is always collecting and takes no command", 0},
      {"lift to an unknown stop", Cell::Arm, {}, {step("s", {device("elevator", D::MoveToStop{"3F"})})},
       "lift `elevator` has no stop `3F` (stops: 1F, 2F)", 0},
      {"lift to a position", Cell::Arm, {}, {step("s", {device("elevator", D::MoveTo{3})})},
       R"(lift `elevator` moves to named stops; use zv.seq.move_to("elevator", "2F"))", 0},
  });
}

TEST_F(Validation, ConditionsAndNesting) {
  // `Elapsed{-0.0}` passes because -0.0 >= 0 holds, while NaN fails that comparison. Nesting of
  // exactly 64 levels, in conditions and in arms, is the deepest that must still pass.
  run({
      {"unknown arm of a robot", Cell::Arm, {}, {step("s", {}, {C::GroupDone{"panda", "nope"}})},
       "unknown group `nope` on `panda`", 0},
      {"negative elapsed", Cell::Arm, {}, {step("s", {}, {C::Elapsed{-1}})}, "elapsed seconds must be >= 0, got -1", 0},
      {"NaN elapsed", Cell::Arm, {}, {step("s", {}, {C::Elapsed{kNaN}})}, "elapsed seconds must be >= 0, got NaN", 0},
      {"zero elapsed", Cell::Arm, {}, {step("s", {}, {C::Elapsed{-0.0}})}, "", {}},
      {"unknown signal", Cell::Arm, {}, {step("s", {}, {C::Falling{"door/half"}})},
       "unknown signal `door/half` (declare it with define_signal or add a sensor)", 0},
      {"a sensor, a signal and a stop lane", Cell::Arm, {},
       {step("s", {}, {C::All{{{C::Signal{"gate", true}}, {C::Rising{"busy"}}, {C::Falling{"door/open"}}}}})}, "", {}},
      {"device done of an unknown device", Cell::Arm, {}, {step("s", {}, {C::DeviceDone{"nope"}})},
       "unknown device `nope`", 0},
      {"device done of a source", Cell::Arm, {}, {step("s", {}, {C::DeviceDone{"feeder"}})},
       "`device_done` waits for a positioning device (linear axis, vehicle, or an advancing conveyor); `feeder` has "
       "no in-position",
       0},
      {"empty group", Cell::Arm, {}, {step("s", {}, {C::Any{{{C::Elapsed{1}}, {C::All{}}}}})}, "empty condition group", 0},
      {"conditions nested 64 levels", Cell::Arm, {}, {step("s", {ramp("panda", {{"panda_joint1", 0}})}, nested(64))}, "", {}},
      {"arms nested 64 levels", Cell::Arm, {}, nested_arms(64), "", {}},
  });
}

// Programs nested far deeper than any reader accepts, built in memory, are
// refused with the readers' texts before any check recurses into them. They
// are built in place and never copied: copying a record copies its nesting
// level by level, which only the readers' bound keeps shallow.
TEST_F(Validation, TenThousandLevelsAreRefusedWithoutRecursing) {
  // A reference to the shared cell, not a copy: the sequences built below are never copied either.
  const Scene& scene = cell(Cell::Arm);
  Sequence deep_condition{"main", {}};
  deep_condition.steps.push_back(step("s"));
  // `push_back` of a temporary moves the deeply nested condition into place. The fault is in the
  // second step, so the expected index is 1.
  deep_condition.steps.push_back(step("deep", {}, nested(10'000)));
  auto r = validate_sequence(scene, deep_condition);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "conditions nest deeper than 64 levels");
  EXPECT_EQ(r.error().step(), 1u);

  // The 10,000-level arms are moved straight into the sequence. Their outermost fork is the first
  // step, so the expected index is 0.
  Sequence deep_arms{"main", nested_arms(10'000)};
  r = validate_sequence(scene, deep_arms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "select arms nest deeper than 64 levels");
  EXPECT_EQ(r.error().step(), 0u);

  // The condition check on its own, and the ownership walk, which meets
  // programs that have passed their own checks but must not recurse either.
  EXPECT_EQ(validate_condition(scene, deep_condition.steps[1].transition).error().message(),
            "conditions nest deeper than 64 levels");
  // Neither deep program commands a robot, device or signal, because the only actions are absent.
  // The ownership walk must therefore pass, and it has to get through both nestings without
  // recursing per level to do so.
  const std::vector<const Sequence*> both{&deep_arms, &deep_condition};
  EXPECT_TRUE(validate_program_ownership(scene, both));
}

TEST_F(Validation, Tracking) {
  // The `panda_finger_joint1` ramp passes when the track gives no link and fails when the track
  // servoes `panda_leftfinger`. A ramp conflicts only when it moves the servoed link itself; the
  // message names `panda_hand` as the link to track. On `droid`, untrack without a group is
  // refused while two arms track, and accepted once only one does.
  run({
      {"motion while tracking", Cell::Arm, {}, {step("s", {track("panda", "box")}), step("m", {{A::StartMotion{"reach"}}})},
       "motion `reach` cannot run while tracking `box`: plans are baked in world coordinates, so release the track "
       "first",
       1},
      {"ramping a servo joint", Cell::Arm, {},
       {step("s", {track("panda", "box", "panda_leftfinger")}), step("r", {ramp("panda", {{"panda_finger_joint1", 0}})})},
       "ramping `panda_finger_joint1` while tracking `box` fights the track: it moves the servoed link itself, so the "
       "solve would spend it chasing the part. Track a link at or above the tool mount (`panda_hand`) instead",
       1},
      {"ramping the hand while tracking its mount", Cell::Arm, {},
       {step("s", {track("panda", "box")}), step("r", {ramp("panda", {{"panda_finger_joint1", 0}})})}, "", {}},
      {"policy while tracking", Cell::Arm, {}, {step("s", {track("panda", "box")}), step("p", {policy("panda")})},
       "policy `pilot` cannot drive `panda` while it tracks `box`; untrack first", 1},
      {"tracking twice", Cell::Arm, {}, {step("s", {track("panda", "box")}), step("t", {track("panda", "part")})},
       "already tracking `box`; release it with untrack before tracking `part`", 1},
      {"untrack, track again", Cell::Arm, {},
       {step("s", {track("panda", "box")}), step("u", {{A::Untrack{"panda", {}}}}), step("t", {track("panda", "part")})},
       "", {}},
      {"untrack without a track", Cell::Arm, {}, {step("s", {{A::Untrack{"panda", {}}}})}, "untrack without an active track", 0},
      {"untrack of one of several arms", Cell::Crowd, {},
       {step("s", {track("droid", "box", {}, "left"), track("droid", "part", {}, "right")}), step("u", {{A::Untrack{"droid", {}}}})},
       "`droid` tracks with several arms (left, right); name the group to release", 1},
      {"untrack of an unknown arm", Cell::Crowd, {}, {step("u", {{A::Untrack{"droid", "nope"}}})}, "unknown group `nope`", 0},
      {"untrack of an arm that does not track", Cell::Crowd, {},
       {step("s", {track("droid", "box", {}, "left")}), step("u", {{A::Untrack{"droid", "right"}}})},
       "`right` has no active track", 1},
      {"untrack of a named arm", Cell::Crowd, {},
       {step("s", {track("droid", "box", {}, "left"), track("droid", "part", {}, "right")}),
        step("u", {{A::Untrack{"droid", "right"}}}), step("v", {{A::Untrack{"droid", {}}}})},
       "", {}},
  });
}

TEST_F(Validation, SequenceAndEquipment) {
  // Turns an edit of the `agv` vehicle record into a scene edit. The edit is captured by value, so
  // the returned lambda stays valid after the table is built.
  const auto vehicle = [](std::function<void(K::Vehicle&)> edit) {
    return [edit](Scene& s) { edit(agv(s)); };
  };
  // The same adapter for the `elevator` lift record.
  const auto lift = [](std::function<void(K::Lift&)> edit) {
    return [edit](Scene& s) { edit(elevator(s)); };
  };
  // A steered drive with only the turn radius varied; the corner and slope cases use 0.5 and the
  // radius case uses 0.
  const auto steered = [](double radius) { return Drive{Drive::Steered{false, {}, Gear::Forward, radius}}; };
  // One trivial step, so only the sequence's own rules and the equipment rules can fail in this
  // table.
  const std::vector<Step> ok{step("s")};
  // "no steps" also stops the vehicle, yet expects the empty-sequence message: the sequence's own
  // check runs before any equipment check. In the same way, the signal and sensor name collision
  // is reported before the devices are looked at.
  run({
      {"no steps", Cell::Arm, [](Scene& s) { agv(s).speed = 0; }, {}, "sequence has no steps"},
      {"a sensor named like a signal", Cell::Arm, [](Scene& s) { s.define_signal("gate", true); }, ok,
       "sensor `gate` collides with an internal signal of the same name"},
      {"a wheel without radius", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.wheels.push_back({"hub", 0, Eigen::Vector3d::UnitY(), Eigen::Vector3d::Zero(), 0}); }), ok,
       "wheel `hub`: radius must be finite and positive"},
      {"a flat tray", Cell::Arm, vehicle([](K::Vehicle& v) { v.tray = Tray{at(0, 0, 0), {0.8, 0.6, 0}}; }), ok,
       "vehicle `agv` tray size must be positive, got [[0.8, 0.6, 0.0]]"},
      {"one waypoint", Cell::Arm, vehicle([](K::Vehicle& v) { v.path.waypoints.resize(1); v.path.stations.clear(); }), ok,
       "vehicle `agv` needs at least 2 waypoints, got 1"},
      {"no station", Cell::Arm, vehicle([](K::Vehicle& v) { v.path.waypoints.resize(2); v.path.stations.clear(); }), ok,
       "vehicle `agv` has no stations"},
      {"a station past the path", Cell::Arm, vehicle([](K::Vehicle& v) { v.path.stations.push_back({"c", 9}); }), ok,
       "vehicle `agv` station `c` points at waypoint 9, but the path has 3"},
      {"two stations of one name", Cell::Arm, vehicle([](K::Vehicle& v) { v.path.stations.push_back({"a", 1}); }), ok,
       "vehicle `agv` has two stations named `a`"},
      {"an unknown start", Cell::Arm, vehicle([](K::Vehicle& v) { v.start = "z"; }), ok,
       "vehicle `agv` starts at unknown station `z` (stations: a, b)"},
      {"standing still", Cell::Arm, vehicle([](K::Vehicle& v) { v.speed = 0; }), ok,
       "vehicle `agv` speed must be positive, got 0"},
      {"turning at NaN", Cell::Arm, vehicle([](K::Vehicle& v) { v.turn_speed = kNaN; }), ok,
       "vehicle `agv` turn_speed must be positive, got NaN"},
      {"reversing backwards", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.drive = {Drive::Differential{true, {}, -1.0, Gear::Forward}}; }), ok,
       "vehicle `agv` reverse_speed must be positive, got -1"},
      {"steering on no radius", Cell::Arm, vehicle([&](K::Vehicle& v) { v.drive = steered(0); }), ok,
       "vehicle `agv` turn_radius must be positive, got 0"},
      {"steering up a slope", Cell::Arm,
       vehicle([&](K::Vehicle& v) { v.drive = steered(0.5); v.path.waypoints[2].z() = 0.5; }), ok,
       "vehicle `agv` has a turn_radius, which drives level paths only, but its path climbs to z = 0.500 m"},
      {"a steered station on a right angle", Cell::Arm,
       vehicle([&](K::Vehicle& v) { v.drive = steered(0.5); v.path.stations.push_back({"corner", 1}); }), ok,
       "vehicle `agv` station `corner` (waypoint 1) sits on a 90.0° corner, but a steered drive arrives at and leaves "
       "a station along one line — put the corner on the waypoint before the station"},
      {"a steered station on a 135° turn", Cell::Arm,
       vehicle([&](K::Vehicle& v) {
         // The other steered-corner cases also need a steered drive, since the corner rule applies
         // to steered drives.
         v.drive = steered(0.5);
         // Moving waypoint 2 to (2,3,0) makes the path arrive at waypoint 1 along +x and leave
         // along (-1,1). That is a 135° change of heading, which the message states as the 45.0°
         // angle the two segments enclose.
         v.path.waypoints[2] = {2, 3, 0};
         // The extra station sits on the turned waypoint 1, which the corner rule forbids for a
         // steered drive.
         v.path.stations.push_back({"corner", 1});
       }),
       ok,
       "vehicle `agv` station `corner` (waypoint 1) sits on a 45.0° corner, but a steered drive arrives at and leaves "
       "a station along one line — put the corner on the waypoint before the station"},
      {"a steered station at the start of an open path", Cell::Arm, vehicle([&](K::Vehicle& v) { v.drive = steered(0.5); }),
       ok, ""},
      {"a holonomic vehicle with a gear", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.drive = {Drive::Holonomic{}}; v.path.arrive = {{"b", Gear::Reverse}}; }), ok,
       "vehicle `agv` station `b` arrives in Reverse gear, but only a differential or steered drive has gears — a "
       "holonomic or aerial machine docks facing whatever it faced when parked"},
      {"a holonomic vehicle with a gear for no station", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.drive = {Drive::Holonomic{}}; v.path.arrive = {{"x", Gear::Forward}}; }), ok,
       "vehicle `agv` states an arrival gear for `x`, which is not a station"},
      {"two gears for one station", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.path.arrive = {{"a", Gear::Forward}, {"b", Gear::Reverse}, {"a", Gear::Reverse}}; }),
       ok, "vehicle `agv` states two arrival gears for station `a`"},
      {"a zero max grade", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.drive = {Drive::Differential{false, 0.0, {}, Gear::Forward}}; }), ok,
       "vehicle `agv` max_grade must be positive (rise over run), got 0"},
      {"a slope without a max grade", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.path.waypoints = {{0, 0, 0}, {10, 0, 1}, {10, 5, 1}}; }), ok,
       "vehicle `agv` path climbs 5.7° between waypoints 0 and 1, but the drive declares no max_grade — pass max_grade "
       "(rise over run, e.g. 0.10 for 10 %) to allow slopes"},
      {"a slope at the max grade", Cell::Arm,
       vehicle([](K::Vehicle& v) {
         // From (0,0,0) to (10,0,1) the path rises 1 m over a 10 m run: a 0.10 grade, or atan(0.1)
         // ≈ 5.7°, the angle the no-max_grade case reports.
         v.path.waypoints = {{0, 0, 0}, {10, 0, 1}, {10, 5, 1}};
         // A max_grade of exactly 0.10 equals that 10 % climb and is expected to pass, so the
         // limit is inclusive.
         v.drive = {Drive::Differential{false, 0.10, {}, Gear::Forward}};
       }),
       ok, ""},
      {"a slope over the max grade, on the closing segment of a ring", Cell::Arm,
       vehicle([](K::Vehicle& v) {
         // The first three segments each rise 0.2 m over 10 m (2 %). The closing segment from
         // (0,10,0.6) back to (0,0,0) drops 0.6 m over 10 m: 6 %, or atan(0.06) ≈ 3.4°. The
         // message calls that a climb, so grade is judged by its size whatever the direction.
         v.path.waypoints = {{0, 0, 0}, {10, 0, 0.2}, {10, 10, 0.4}, {0, 10, 0.6}};
         // Only because the path is a ring does the segment from waypoint 3 back to waypoint 0
         // exist and get checked.
         v.path.ring = true;
         // The holonomic drive's 0.05 max grade is the 5.0 % the message quotes.
         v.drive = {Drive::Holonomic{0.05}};
       }),
       ok,
       "vehicle `agv` path climbs 3.4° (6.0 %) between waypoints 3 and 0, over the drive's max_grade 5.0 %"},
      {"a vertical hop", Cell::Arm, vehicle([](K::Vehicle& v) { v.path.waypoints = {{0, 0, 0}, {5, 0, 0}, {5, 0, 3}}; }),
       ok,
       "vehicle `agv` path is vertical between waypoints 1 and 2 (Δz = 3.000 m with no horizontal run) — a ground "
       "drive cannot climb straight up; that hop is a lift's job (put both ends inside a lift's capture zone at its "
       "stops)"},
      {"a vertical hop a lift carries", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.path.waypoints = {{0, 0, 0.2}, {8, 0, 0.2}, {8, 0, 3.2}}; }), ok, ""},
      {"an unknown body", Cell::Arm, vehicle([](K::Vehicle& v) { v.body.push_back("ghost"); }), ok,
       "vehicle `agv` body names unknown obstacle `ghost`"},
      {"an aerial vehicle climbing straight up", Cell::Arm,
       vehicle([](K::Vehicle& v) {
         // An aerial drive with climb and descent speeds of 1; a straight vertical path must pass
         // here, unlike the ground drive's vertical-hop case.
         v.drive = {Drive::Aerial{1, 1, {}}};
         // Two waypoints stacked on the z axis: no horizontal run at all.
         v.path.waypoints = {{0, 0, 0}, {0, 0, 3}};
         // The stations are reset because the default station "b" points at waypoint 2, which this
         // path no longer has.
         v.path.stations = {{"a", 0}, {"b", 1}};
       }),
       ok, ""},
      {"an aerial vehicle that cannot climb", Cell::Arm, vehicle([](K::Vehicle& v) { v.drive = {Drive::Aerial{0, 1, {}}}; }),
       ok, "vehicle `agv` climb_speed must be positive, got 0"},
      {"an aerial vehicle that cannot descend", Cell::Arm,
       vehicle([](K::Vehicle& v) { v.drive = {Drive::Aerial{1, kInf, {}}}; }), ok,
       "vehicle `agv` descent_speed must be positive, got inf"},
      {"a lift zone without height", Cell::Arm, lift([](K::Lift& l) { l.zone_size.z() = 0; }), ok,
       "lift `elevator` zone size must be positive, got [[1.0, 1.0, 0.0]]"},
      {"a still lift", Cell::Arm, lift([](K::Lift& l) { l.speed = 0; }), ok, "lift `elevator` speed must be positive, got 0"},
      {"a lift without stops", Cell::Arm, lift([](K::Lift& l) { l.stops.clear(); }), ok, "lift `elevator` has no stops"},
      {"a stop at infinity", Cell::Arm, lift([](K::Lift& l) { l.stops[1].second = kInf; }), ok,
       "lift `elevator` stop `2F` is not finite"},
      {"two stops of one name", Cell::Arm, lift([](K::Lift& l) { l.stops.push_back({"1F", 6}); }), ok,
       "lift `elevator` has two stops named `1F`"},
      {"a lift starting nowhere", Cell::Arm, lift([](K::Lift& l) { l.start = "9F"; }), ok,
       "lift `elevator` starts at unknown stop `9F` (stops: 1F, 2F)"},
      {"a car of unknown obstacles", Cell::Arm, lift([](K::Lift& l) { l.car.push_back("ghost"); }), ok,
       "lift `elevator` car names unknown obstacle `ghost`"},
      {"an axis that never arrives", Cell::Arm,
       [](Scene& s) { std::get<K::LinearAxis>(device_named(s, "door").kind.value).speed = 0; }, ok,
       "axis `door` speed must be positive, got 0"},
      {"a walker whose gait does not resolve", Cell::Crowd,
       [](Scene& s) { robot_named(s, "dog").mount->gait->legs.resize(1); },
       ok, "robot `dog` gait: a gait needs at least 2 legs, got 1"},
      {"a walker on a conveyor", Cell::Crowd, [](Scene& s) { robot_named(s, "dog").mount->device = "belt"; }, ok,
       "robot `dog` is mounted on `belt`, which is not a vehicle"},
      {"a walker on an aerial vehicle", Cell::Crowd, vehicle([](K::Vehicle& v) { v.drive = {Drive::Aerial{1, 1, {}}}; }), ok,
       "robot `dog` has a gait, but `agv` is an aerial vehicle — legs walk floors; give the machine a ground drive or "
       "drop the gait"},
      {"a walker asked for long strides", Cell::Crowd, vehicle([](K::Vehicle& v) { v.speed = 1.0; }), ok,
       "robot `dog`: a vehicle speed of 1 m/s with a gait period of 0.5 s asks for a stride of 0.500 m, beyond the "
       "gait's max_stride 0.400 m — lower the speed or shorten the period"},
      {"a walker at exactly its stride", Cell::Crowd, vehicle([](K::Vehicle& v) { v.speed = 0.8; }), ok, ""},
      {"a walker rolling on wheels skips the stride test", Cell::Crowd,
       [](Scene& s) {
         // At 1 m/s a walker would need a 0.5 m stride against the 0.4 m max_stride, which fails
         // in the case above.
         agv(s).speed = 1.0;
         // In roll mode the mounted robot rolls on wheels, so the stride test is skipped and the
         // same speed passes.
         robot_named(s, "dog").mount->drive = WheelDrive{{}, {}, LocomotionMode::Roll, 0};
       },
       ok, ""},
      {"a sensor on an unknown device", Cell::Arm,
       [](Scene& s) { s.sensors.push_back({"eye", {SensorKind::Beam{}}, {SensorWatch::All{}}, "ghost"}); }, ok,
       "sensor `eye` is mounted on unknown device `ghost`"},
      {"a sensor on a conveyor", Cell::Arm,
       [](Scene& s) { s.sensors.push_back({"eye", {SensorKind::Beam{}}, {SensorWatch::All{}}, "belt"}); }, ok,
       "sensor `eye` is mounted on `belt`, which is not a vehicle (only vehicles carry sensors)"},
      {"a sensor on the vehicle", Cell::Arm,
       [](Scene& s) { s.sensors.push_back({"eye", {SensorKind::Beam{}}, {SensorWatch::All{}}, "agv"}); }, ok, ""},
  });
}

TEST_F(Validation, TurnsTooFastForTheGait) {
  // A copy, because the vehicle is edited.
  Scene scene = cell(Cell::Crowd);
  // At 10 rad/s, over a 0.5 s period, each metre of foot reach sweeps 5 m, far beyond the 0.4 m
  // max_stride.
  agv(scene).turn_speed = 10;
  const auto r = validate_sequence(scene, Sequence{"main", {step("s")}});
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  // Only the fixed head and tail are compared literally. The middle number depends on the A1's
  // kinematics and is recomputed below.
  const std::string head = "robot `dog`: a turn rate of 10 rad/s swings the outer feet ";
  const std::string tail = " m per gait period, beyond the gait's max_stride 0.400 m — lower turn_speed or shorten the period";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The swing is the widest stance foot's horizontal reach, the feet turned
  // by the mount offset, over one period.
  const SceneRobot& dog = scene.robots[2];
  // Forward kinematics with an identity base gives each link's pose in the robot's own frame, in
  // the joint positions the robot has on its mount.
  auto X_RL = zorvane_kin::forward_kinematics_with_base(*dog.model, dog.joint_positions, Pose::identity());
  ASSERT_TRUE(X_RL);
  double reach = 0;
  for (const char* toe : {"FR_toe", "FL_toe", "RR_toe", "RL_toe"}) {
    // Each toe is turned by the mount offset's rotation. Its horizontal distance from the base is
    // the radius it swings on when the vehicle turns.
    const Eigen::Vector3d p = dog.mount->offset.rotation * (*X_RL)[dog.model->link_index(toe)->value()].translation;
    reach = std::max(reach, std::hypot(p.x(), p.y()));
  }
  EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()),
            zorvane_base::fmt_fixed(10 * 0.5 * reach, 3));
  // A walker fault is an equipment fault, so it carries no step index.
  EXPECT_FALSE(r.error().step());
}

TEST_F(Validation, OwnershipAcrossPrograms) {
  const Scene& scene = cell(Cell::Crowd);
  // A local case type for this test: ownership is checked across several sequences, and a failure
  // carries a message but no step.
  struct Case {
    const char* name;
    std::vector<Sequence> sequences;
    const char* message;
  };
  // Builds a single-step program from a list of actions, so each case states only which outputs a
  // program commands.
  const auto one = [](std::string name, std::vector<Action> actions) {
    return Sequence{std::move(name), {step("s", std::move(actions))}};
  };
  // One program may set a signal twice. A robot is claimed per arm once an arm is named: "right"
  // and "left" of `droid` go to different programs. A later claim on the whole robot conflicts
  // with the first arm's owner, reported as `droid/right`. A ramp claims the arm that holds its
  // joints. Actions inside select arms are walked too. An unknown robot and a detach claim
  // nothing.
  const Case cases[] = {
      {"one signal set by two programs", {one("a", {{A::Set{"busy", true}}}), one("b", {{A::Set{"busy", false}}})},
       "signal `busy` is commanded by both `a` and `b`; every robot, device, and written signal belongs to one program "
       "(programs watch each other through conditions, not by sharing outputs)"},
      {"one program setting a signal twice", {one("a", {{A::Set{"busy", true}}, {A::Set{"busy", false}}}), one("b", {})}, ""},
      {"one device", {one("a", {device("belt", D::Start{})}), one("b", {}), one("c", {device("belt", D::Stop{})})},
       "device `belt` is commanded by both `a` and `c`; every robot, device, and written signal belongs to one program "
       "(programs watch each other through conditions, not by sharing outputs)"},
      {"one single-arm robot", {one("a", {{A::StartMotion{"reach"}}}), one("b", {attach("panda", "box")})},
       "robot `panda` is commanded by both `a` and `b`; every robot, device, and written signal belongs to one "
       "program (programs watch each other through conditions, not by sharing outputs)"},
      {"two arms of one robot, then the whole robot",
       {one("a", {policy("droid", "right")}), one("b", {track("droid", "box", {}, "left")}),
        one("c", {{A::StartToolpath{"trace", "droid"}}})},
       "robot `droid/right` is commanded by both `a` and `c`; every robot, device, and written signal belongs to one "
       "program (programs watch each other through conditions, not by sharing outputs)"},
      {"the whole robot, then an arm", {one("a", {{A::Untrack{"droid", {}}}}), one("b", {policy("droid", "left")})},
       "robot `droid` is commanded by both `a` and `b`; every robot, device, and written signal belongs to one program "
       "(programs watch each other through conditions, not by sharing outputs)"},
      {"a ramp claims the arm holding its joints",
       {one("a", {ramp("droid", {{"left_gripper_joint", 0}})}), one("b", {policy("droid", "gripper_pole")})},
       "robot `droid/gripper_pole` is commanded by both `a` and `b`; every robot, device, and written signal belongs to one "
       "program (programs watch each other through conditions, not by sharing outputs)"},
      {"actions in arms are walked too",
       {Sequence{"a", {fork("f", {{{C::Elapsed{0}}, {step("x", {device("door", D::MoveTo{0})})}}})}},
        one("b", {device("door", D::MoveTo{1})})},
       "device `door` is commanded by both `a` and `b`; every robot, device, and written signal belongs to one program "
       "(programs watch each other through conditions, not by sharing outputs)"},
      {"unresolved robots and detaches claim nothing",
       {one("a", {{A::Untrack{"ghost", {}}}, {A::Detach{"box"}}}), one("b", {{A::Untrack{"ghost", {}}}, {A::Detach{"box"}}})},
       ""},
  };
  // Each case builds its own pointer list from its own sequences.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const Sequence*> list;
    // The pointers refer into the case's sequences, which live in the array for the whole loop.
    for (const Sequence& s : c.sequences) list.push_back(&s);
    const auto r = validate_program_ownership(scene, list);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
  }
}

TEST_F(Validation, RampArmAndCrouchLegs) {
  const Scene& scene = cell(Cell::Crowd);
  // Dereferenced directly, since the crowd cell always contains "droid".
  const RobotIndex droid = *scene.robot_index("droid");
  using T = std::vector<std::pair<std::string, double>>;
  // R2-D2's arms, read off its tree: the legs "right" and "left" (their
  // wheels), "gripper_pole" (the pole and both gripper jaws), "head_swivel".
  EXPECT_EQ(ramp_arm(scene, droid, T{{"left_gripper_joint", 0}}), "gripper_pole");
  EXPECT_EQ(ramp_arm(scene, droid, T{{"nope", 0}, {"head_swivel", 0}}), "head_swivel");
  EXPECT_EQ(ramp_arm(scene, droid, T{{"left_gripper_joint", 0}, {"head_swivel", 0}}), std::nullopt);
  EXPECT_EQ(ramp_arm(scene, droid, T{{"nope", 0}}), std::nullopt);
  EXPECT_EQ(ramp_arm(scene, droid, T{{"left_gripper_joint", 0}, {"left_tip_joint", 0}}), std::nullopt);  // a fixed joint
  EXPECT_EQ(ramp_arm(scene, RobotIndex(0), T{{"panda_joint1", 0}}), std::nullopt);  // a single arm

  // The A1's legs, leg by leg from the foot up: lower, upper, hip.
  const auto legs = crouch_legs(scene, *scene.robot_index("dog"));
  ASSERT_TRUE(legs);
  const zorvane_model::RobotModel& a1 = *scene.robots[2].model;
  std::vector<std::string> names;
  // A degree-of-freedom index selects an entry of `actuated`, whose value is an index into
  // `joints`.
  for (zorvane_model::DofIndex d : *legs) names.push_back(a1.joints[a1.actuated[d.value()].value()].name);
  EXPECT_EQ(names, (std::vector<std::string>{"FR_lower_joint", "FR_upper_joint", "FR_hip_joint", "FL_lower_joint",
                                             "FL_upper_joint", "FL_hip_joint", "RR_lower_joint", "RR_upper_joint",
                                             "RR_hip_joint", "RL_lower_joint", "RL_upper_joint", "RL_hip_joint"}));
}

// The debug forms: a plain fault prints its text in quotes, and a step fault prints its step index
// and text in a struct-like form.
TEST(ValidationError, DebugForms) {
  EXPECT_EQ(ValidationError(validation_error::Fault{"x"}).debug(), R"(Fault("x"))");
  EXPECT_EQ(ValidationError(validation_error::StepFault{2, "y"}).debug(), R"(StepFault { step: 2, text: "y" })");
}

}  // namespace
}  // namespace seq_validation_test_file
