// Confirms the scenario, fault, motion, constraint, effect and result
// records: a scenario of every delta and fault and a real arm's motions
// round trip through model, writers and both read paths; the refusal texts
// of each record on both paths; the motion conversions' name lookups
// against real robots; the writers' null and left-out rules of flashes,
// overlays, timelines, trajectories and the result messages; and a real
// arm's timed trajectory (pybullet's KUKA iiwa) sent to the studio with
// every sample read back bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"
#include "zorvane_scene/wire/cell_messages.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_traj/parameterize.hpp"

using namespace zorvane_scene::wire;
namespace json = zorvane_base::json;
namespace seq = zorvane_scene::seq;
namespace motion = zorvane_scene::motion;
using zorvane_base::Pose;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using wire_test::run_cases;
using wire_test::survives_writers;

namespace wire_cell_records_test_file {
namespace {

// Quiet NaN used further down as a planning time, to show that a number JSON cannot hold is
// written as null rather than refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A pose in object form with integer numbers, spliced into list-form scenario input so one record
// can mix both forms; the integers come out as 1.0, 2.0, 3.0 and so on.
const std::string kPose = R"({"position":[1,2,3],"quaternion":[0,0,0,1]})";

// A test-matrix row of every delta and fault: repeats kept, a baseline
// name, unit quaternions that normalise to themselves, numbers whose text
// is easy to get wrong.
seq::Scenario full_scenario() {
  // Each list below is filled in a way the writers could get wrong: repeated names, empty strings,
  // an empty position list and hard-to-print numbers.
  seq::Scenario s;
  // The name is not special to the writers; it only has to come out as given.
  s.name = "baseline";
  // The same signal appears twice with opposite levels, plus one with an empty name. The expected
  // text keeps all three, in this order, so the writers neither merge nor sort them.
  s.signals = {{"ready", true}, {"ready", false}, {"", true}};
  // The position numbers check number formatting: 1e-7 stays 1e-7, -0.0 keeps its sign, and 1e16
  // is written as 1e+16. Both quaternions are already unit length, so the normalising read gives
  // back the same values and the model round trip stays exact.
  s.obstacles = {{"pallet", Pose::from_xyz_quat({1e-7, -0.0, 1e16}, {0, 0, 1, 0})},
                 {"pallet", Pose::from_xyz_quat({0.1, 0.2, 0.3}, {0.5, -0.5, 0.5, -0.5})}};
  // -1.5707963267948966 needs 17 significant digits to come back as the same double. The second
  // entry for "arm" has no positions and must still be written as an empty list.
  s.joints = {{"arm", {0.1, -1.5707963267948966, 3}}, {"arm", {}}};
  // All three fault kinds appear. The last Stuck has an empty target and a false value, so an
  // empty string and false are not treated as "absent" and dropped.
  s.faults = {{seq::Fault::Stuck{"part_present", true}}, {seq::Fault::Open{"door_closed"}},
              {seq::Fault::NodeDown{"station_2"}}, {seq::Fault::Stuck{"", false}}};
  // Returned by value; each test builds its own copy.
  return s;
}

}  // namespace

// Three checks run on the same record: the shared writer checks, model → message → model → message
// text equality, and the exact compact text with its field order.
TEST(ScenarioMsg, EveryDeltaAndFaultRoundTripsThroughModelWritersAndBothPaths) {
  // scenario_msg converts the model scenario into its wire record; everything below compares
  // against this record.
  const ScenarioMsg m = scenario_msg(full_scenario());
  // survives_writers is the shared wire_test helper; whatever it checks applies to every record
  // built in this file.
  survives_writers(m);
  // The round trip goes through scenario_from_msg, which normalises quaternions. It still matches
  // only because full_scenario holds unit quaternions.
  EXPECT_EQ(json::to_compact(scenario_msg(scenario_from_msg(m))), json::to_compact(m));
  // Expected text: fields in the order name, signals, obstacles, joints, faults. Integers get a
  // decimal part (3 becomes 3.0), and each fault is written with its kind tag first.
  EXPECT_EQ(json::to_compact(m),
            R"({"name":"baseline","signals":[{"name":"ready","value":true},{"name":"ready","value":false},)"
            R"({"name":"","value":true}],"obstacles":[{"name":"pallet","pose":{"position":[1e-7,-0.0,1e+16],)"
            R"("quaternion":[0.0,0.0,1.0,0.0]}},{"name":"pallet","pose":{"position":[0.1,0.2,0.3],)"
            R"("quaternion":[0.5,-0.5,0.5,-0.5]}}],"joints":[{"robot":"arm","positions":[0.1,-1.5707963267948966,3.0]},)"
            R"({"robot":"arm","positions":[]}],"faults":[{"kind":"stuck","target":"part_present","value":true},)"
            R"({"kind":"open","target":"door_closed"},{"kind":"node_down","target":"station_2"},)"
            R"({"kind":"stuck","target":"","value":false}]})");
  using wire_test::rewrite;
  // A name alone, and empty lists, write the name alone; the list form
  // reads.
  EXPECT_EQ(rewrite<ScenarioMsg>(R"({"name":"s","signals":[],"obstacles":[],"joints":[],"faults":[],"note":"x"})"),
            R"({"name":"s"})");
  // A one-element list is the list form of the record, holding only the name. It is rewritten in
  // object form with only the name, so empty lists are left out.
  EXPECT_EQ(rewrite<ScenarioMsg>(R"(["s"])"), R"({"name":"s"})");
  // Three list elements: name, signals as [name, value] pairs, and obstacles as [name, pose]. The
  // pose inside is object form, so the two forms nest freely. Positions written as integers come
  // out as doubles.
  EXPECT_EQ(rewrite<ScenarioMsg>(R"(["s",[["a",true]],[["o",)" + kPose + R"(]]])"),
            R"({"name":"s","signals":[{"name":"a","value":true}],"obstacles":[{"name":"o","pose":{"position":)"
            R"([1.0,2.0,3.0],"quaternion":[0.0,0.0,0.0,1.0]}}]})");
  // The tag may stand last; an open fault drops a value.
  EXPECT_EQ(rewrite<FaultMsg>(R"({"target":"s","value":true,"kind":"stuck"})"),
            R"({"kind":"stuck","target":"s","value":true})");
  // An open fault given a value is not refused: the value is dropped on read, and the rewrite
  // holds only kind and target.
  EXPECT_EQ(rewrite<FaultMsg>(R"({"kind":"open","target":"s","value":true})"), R"({"kind":"open","target":"s"})");
  // An unknown key inside a fault is ignored the same way, and the node_down record is written
  // with only its two fields.
  EXPECT_EQ(rewrite<FaultMsg>(R"({"kind":"node_down","target":"n","extra":[1]})"),
            R"({"kind":"node_down","target":"n"})");
  // Obstacle poses come in normalised and go out as held.
  const ScenarioMsg odd{"s", {}, {{"o", PoseMsg{{1, 2, 3}, {0, 0, 0, 0}}}, {"p", PoseMsg{{0, 0, 0}, {0, 0, 0, 2}}}}, {}, {}};
  // scenario_from_msg normalises each obstacle quaternion. The all-zero quaternion becomes the
  // identity (0,0,0,1), and (0,0,0,2) is scaled to (0,0,0,1). Positions pass through unchanged,
  // and the writer then writes the normalised values as the model holds them.
  EXPECT_EQ(json::to_compact(scenario_msg(scenario_from_msg(odd)).obstacles),
            R"([{"name":"o","pose":{"position":[1.0,2.0,3.0],"quaternion":[0.0,0.0,0.0,1.0]}},)"
            R"({"name":"p","pose":{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]}}])");
}

// Bad input for each part of a scenario, with the exact refusal text on the project-file path and
// the studio path, which can differ.
TEST(ScenarioMsg, RefusalsOnBothReadPaths) {
  // Wraps raw fault text in a scenario named "s", so each row only spells out the fault list.
  auto with_faults = [](const std::string& faults) { return R"({"name":"s","faults":[)" + faults + "]}"; };
  // Each row gives a name, the input and an expected refusal text. A fourth field that is not null
  // gives a different text for the other read path; "ok" there means that path accepts the input.
  // Example: a fault kind given as index 2 is refused by one path and read as node_down by the
  // other.
  run_cases<ScenarioMsg>({
      {"a number", "1", "invalid type: integer `1`, expected struct ScenarioMsg", nullptr},
      {"no name", R"({"signals":[{"name":"a","value":true}]})", "missing field `name`", nullptr},
      {"name twice", R"({"name":"a","name":"b"})", "duplicate field `name`", nullptr},
      {"signals null", R"({"name":"s","signals":null})", "invalid type: null, expected a sequence", nullptr},
      {"a signal without value", R"({"name":"s","signals":[{"name":"a"}]})", "missing field `value`", nullptr},
      {"a signal level of 1", R"({"name":"s","signals":[{"name":"a","value":1}]})",
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"a signal level as text", R"({"name":"s","signals":[{"name":"a","value":"true"}]})",
       "invalid type: string \"true\", expected a boolean", nullptr},
      {"a signal a string", R"({"name":"s","signals":["a"]})",
       "invalid type: string \"a\", expected struct ScenarioSignalMsg", nullptr},
      {"a signal of one value", R"({"name":"s","signals":[["a"]]})",
       "invalid length 1, expected struct ScenarioSignalMsg with 2 elements", nullptr},
      {"a signal of three values", R"({"name":"s","signals":[["a",true,1]]})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"an obstacle without pose", R"({"name":"s","obstacles":[{"name":"o"}]})", "missing field `pose`", nullptr},
      {"an obstacle null", R"({"name":"s","obstacles":[null]})",
       "invalid type: null, expected struct ScenarioObstacleMsg", nullptr},
      {"an obstacle of one value", R"({"name":"s","obstacles":[["o"]]})",
       "invalid length 1, expected struct ScenarioObstacleMsg with 2 elements", nullptr},
      {"positions holding text", R"({"name":"s","joints":[{"robot":"r","positions":[1,"2"]}]})",
       "invalid type: string \"2\", expected f64", nullptr},
      {"joints without robot", R"({"name":"s","joints":[{"positions":[]}]})", "missing field `robot`", nullptr},
      {"joints of one value", R"({"name":"s","joints":[["r"]]})",
       "invalid length 1, expected struct ScenarioJointsMsg with 2 elements", nullptr},
      {"an empty list", "[]", "invalid length 0, expected struct ScenarioMsg with 5 elements", nullptr},
      {"a list of six", R"(["s",[],[],[],[],[]])", "trailing characters",
       "invalid length 6, expected 5 elements in sequence"},
      {"a fault a string", with_faults(R"("stuck")"),
       "invalid type: string \"stuck\", expected internally tagged enum FaultMsg", nullptr},
      {"a fault without kind", with_faults(R"({"target":"s","value":true})"), "missing field `kind`", nullptr},
      {"kind twice", with_faults(R"({"kind":"open","kind":"open","target":"s"})"), "duplicate field `kind`", nullptr},
      {"a capital fault", with_faults(R"({"kind":"Stuck","target":"s","value":true})"),
       "unknown variant `Stuck`, expected one of `stuck`, `open`, `node_down`", nullptr},
      {"a fault with blanks", with_faults(R"({"kind":" open","target":"s"})"),
       "unknown variant ` open`, expected one of `stuck`, `open`, `node_down`", nullptr},
      {"a fault by index", with_faults(R"({"kind":2,"target":"n"})"),
       "invalid type: integer `2`, expected variant identifier", "ok"},
      {"a fault index past the arms", with_faults(R"({"kind":3,"target":"n"})"),
       "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"stuck without value", with_faults(R"({"kind":"stuck","target":"s"})"), "missing field `value`", nullptr},
      {"stuck without either", with_faults(R"({"kind":"stuck"})"), "missing field `target`", nullptr},
      {"stuck at 1", with_faults(R"({"kind":"stuck","target":"s","value":1})"),
       "invalid type: integer `1`, expected a boolean", nullptr},
      {"a target twice", with_faults(R"({"kind":"open","target":"s","target":"t"})"), "duplicate field `target`",
       nullptr},
      {"an empty fault list", with_faults("[]"), "missing field `kind`", nullptr},
      {"stuck of one value", with_faults(R"(["stuck","s"])"),
       "invalid length 1, expected struct variant FaultMsg::Stuck with 2 elements", nullptr},
      {"open of no value", with_faults(R"(["open"])"),
       "invalid length 0, expected struct variant FaultMsg::Open with 1 element", nullptr},
      {"node down of two values", with_faults(R"(["node_down","n","m"])"),
       "invalid length 2, expected 1 element in sequence", nullptr},
  });
  // In the project file a fault's error stands after its closing brace; in
  // the studio there is none.
  EXPECT_EQ(json::from_text<ScenarioMsg>(R"({"name":"s","faults":[{"kind":"stuck","target":"s"}]})").error().message(),
            "missing field `value` at line 1 column 51");
  // Studio path: the scenario travels inside an upsert_scenario envelope. The list-form fault
  // [0,"x"] takes index 0 as stuck, which needs two fields, so it fails on length. Unlike the
  // project-file text above, the message has no line and column suffix.
  auto studio = read_client_message(R"({"type":"upsert_scenario","scenario":{"name":"s","faults":[[0,"x"]]}})");
  // The expected text is the variant's length message alone, with no position appended.
  EXPECT_EQ(studio.error().message(), "invalid length 1, expected struct variant FaultMsg::Stuck with 2 elements");
  // The envelope's type tag may come after the payload. With the missing value supplied, the same
  // index-tagged list form reads.
  auto ok = read_client_message(R"({"scenario":{"name":"s","faults":[[0,"x",true]]},"type":"upsert_scenario"})");
  // Stops here if the message failed to read, since the next line dereferences it.
  ASSERT_TRUE(ok);
  // Index 0 read with target "x" and value true gives exactly one Stuck fault.
  EXPECT_EQ(std::get<client::UpsertScenario>(*ok).scenario.faults,
            (std::vector<FaultMsg>{FaultMsg::Stuck{"x", true}}));
}

namespace {

// Fixture holding two robots built from the same model, so motion records can name a robot and a
// group and be resolved against real robots.
class ArmMotions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture needs the pybullet_data directory before the model is used; the macro decides
    // what happens when it is missing.
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    // The model must load before add_robot dereferences it; an ASSERT in SetUp stops the test
    // here.
    ASSERT_TRUE(scene_test::kuka());
    // The first robot, "iiwa", is RobotIndex(0) at the identity pose. The writers name index 0 as
    // null, not "iiwa".
    scene.add_robot(scene_test::kuka(), std::string("iiwa"), Pose{});
    // The second copy, "iiwa_2", is RobotIndex(1), one metre along x. Its name differs, so lookups
    // by name can tell the two apart.
    scene.add_robot(scene_test::kuka(), std::string("iiwa_2"), Pose::from_xyz_quat({1, 0, 0}, {0, 0, 0, 1}));
    // Both robots share the model, so the same group list applies to either; group indices in
    // motions index this list.
    groups = scene_test::kuka()->groups();
    // The tests use groups[0] and groups.size(), so at least one group must exist.
    ASSERT_FALSE(groups.empty());
  }
  // Scene filled by SetUp; each test gets a fresh fixture.
  Scene scene;
  // Group list of the model, kept for building group names and the out-of-range index.
  std::vector<zorvane_model::Group> groups;
};

// Builds a segment with its kind, goal positions and optional path constraints, in that field
// order.
motion::Segment segment(motion::SegmentKind kind, std::vector<double> goal, std::vector<motion::Constraint> c = {}) {
  // Goal and constraints are moved in; the caller's temporaries are not used again.
  return motion::Segment{kind, std::move(goal), std::move(c)};
}

}  // namespace

// Motions are stored in a scene, written to records, checked as text, then read back against the
// same robots to test name resolution both ways.
TEST_F(ArmMotions, MotionsRoundTripAgainstTheRobotsAndResolveNames) {
  using C = motion::Constraint;
  // Three motions. "approach" is on robot 0 with no group and two segments. "second" is on robot 1
  // with group 0 and no segments. "stale group" uses an index equal to groups.size(), one past the
  // last group.
  const std::vector<motion::Motion> motions = {
      {"approach", RobotIndex(0), std::nullopt,
       {segment(motion::SegmentKind::Joint, {0, 0.5, 0, -1, 0, 0.5, 1e-7}),
        segment(motion::SegmentKind::CartesianLine, {0.1, 0.6, 0, -1.2, 0, 0.4, 0},
                {{C::OrientationCone{{0, 0, 3}, {0, 0, -1}, -0.25}}, {C::PositionBox{{0.5, -1, 0}, {-0.5, 1, 2}}}})}},
      {"second", RobotIndex(1), std::size_t{0}, {}},
      {"stale group", RobotIndex(0), groups.size(), {segment(motion::SegmentKind::Joint, {})}},
  };
  // set_motions stores the list; motions_message reads it back from the scene.
  scene.set_motions(motions);
  // motions_message turns each stored motion into a record, looking robots and groups up by index.
  const MotionsMessage message = motions_message(scene);
  // All three motions are written, including the one with the out-of-range group.
  ASSERT_EQ(message.motions.size(), 3u);
  // The first robot is written as null, never by name; a group index past
  // the robot's groups is written without `group`.
  EXPECT_EQ(json::to_compact(message.motions[1]),
            R"({"name":"second","robot":"iiwa_2","group":")" + groups[0].name + R"(","segments":[]})");
  // Robot 0 is written as null, and a group index past the robot's groups gives no `group` key at
  // all. The empty goal is still written as an empty list.
  EXPECT_EQ(json::to_compact(message.motions[2]),
            R"({"name":"stale group","robot":null,"segments":[{"kind":"joint","goal_positions":[],"constraints":[]}]})");
  // Constraints are written as stored, without checks: the axis (0,0,3) is not normalised, the
  // angle stays negative, and a box whose min exceeds its max on x is kept.
  EXPECT_EQ(json::to_compact(message.motions[0].segments[1]),
            R"({"kind":"cartesian_line","goal_positions":[0.1,0.6,0.0,-1.2,0.0,0.4,0.0],"constraints":[)"
            R"({"type":"orientation_cone","axis_local":[0.0,0.0,3.0],"axis_world":[0.0,0.0,-1.0],"angle":-0.25},)"
            R"({"type":"position_box","min":[0.5,-1.0,0.0],"max":[-0.5,1.0,2.0]}]})");
  // Every record, including the one with the out-of-range group, goes through the shared writer
  // checks.
  for (const MotionMsg& m : message.motions) survives_writers(m);
  // Read back against the same robots, the same motions come out, but the
  // stale group, which reads back as none.
  for (std::size_t i = 0; i < 2; ++i) {
    // Only the first two motions are read back here. motion_from_msg maps a null robot to index 0
    // and a group name back to its index in that robot's groups.
    auto back = motion_from_msg(scene.robots, message.motions[i]);
    // The error text is printed on failure, so a bad name shows up in the test output.
    ASSERT_TRUE(back) << back.error().message();
    // Robot indices come back equal: null to 0, "iiwa_2" to 1.
    EXPECT_EQ(back->robot, motions[i].robot);
    // Group indices come back equal: none stays none, and the group name maps back to 0.
    EXPECT_EQ(back->group, motions[i].group);
    // Writing the read-back motion reproduces the text exactly, so the record-to-model-to-record
    // path is stable.
    EXPECT_EQ(json::to_compact(motion_msg(scene.robots, *back)), json::to_compact(message.motions[i]));
  }
  // The stale group's record has no `group`, so it reads back as no group rather than the original
  // out-of-range index.
  EXPECT_EQ(motion_from_msg(scene.robots, message.motions[2])->group, std::nullopt);
  // The first robot named explicitly reads as robot 0 and is written as null.
  MotionMsg named{"m", "iiwa", std::nullopt, {}};
  // Naming the first robot explicitly resolves to the same index as null.
  EXPECT_EQ(motion_from_msg(scene.robots, named)->robot, RobotIndex(0));
  // Written back, the named first robot becomes null; the writer never names index 0.
  EXPECT_EQ(json::to_compact(motion_msg(scene.robots, *motion_from_msg(scene.robots, named))),
            R"({"name":"m","robot":null,"segments":[]})");
  // Names the scene does not have; the robot is looked up first.
  auto error_of = [&](const MotionMsg& m, std::span<const zorvane_scene::SceneRobot> robots) {
    // Looks names up in the given span, so the same record can be checked against the scene's
    // robots or against none.
    auto r = motion_from_msg(robots, m);
    // Returns "ok" or the refusal text, so each case compares one string.
    return r ? std::string("ok") : r.error().message();
  };
  // Both the robot and the group are unknown, yet the message is about the robot, so the robot is
  // looked up before the group.
  EXPECT_EQ(error_of({"m", "ur5", "nope", {}}, scene.robots), "unknown robot `ur5`");
  // The robot resolves, so the unknown group is reported this time.
  EXPECT_EQ(error_of({"m", "iiwa_2", "nope", {}}, scene.robots), "unknown group `nope`");
  // A null robot needs at least one robot in the span; an empty span gives this text.
  EXPECT_EQ(error_of({"m", std::nullopt, std::nullopt, {}}, {}), "the first robot, and the scene has none");
  // A named robot against an empty span reports the name as unknown.
  EXPECT_EQ(error_of({"m", "iiwa", std::nullopt, {}}, {}), "unknown robot `iiwa`");
  // Segment conversions copy every number bit for bit.
  const motion::Segment s = segment_from_msg(message.motions[0].segments[1]);
  // The cone was written first, so it must be the first constraint; std::get throws if the variant
  // differs.
  const auto& cone = std::get<C::OrientationCone>(s.constraints[0].value);
  // The unnormalised axis (0,0,3) comes back exactly, so the conversion does not normalise.
  EXPECT_EQ(cone.axis_local, (std::array<double, 3>{0, 0, 3}));
  // The negative angle is kept as it is.
  EXPECT_EQ(cone.angle, -0.25);
  // Goal positions, including their zeros, come back equal to the originals.
  EXPECT_EQ(s.goal, motions[0].segments[1].goal);
  // The studio's add_segment carries one segment record.
  auto add = read_client_message(R"({"type":"add_segment","motion":"m","segment":)" +
                                 json::to_compact(message.motions[0].segments[1]) + "}");
  // The segment record as written above is accepted inside an add_segment message.
  ASSERT_TRUE(add) << add.error().message();
  // The segment from the studio message equals the written record field for field.
  EXPECT_EQ(std::get<client::AddSegment>(*add).segment, message.motions[0].segments[1]);
}

// Refusal texts for motion records, their segments and constraints on both read paths, then the
// same on the studio path.
TEST(MotionMsg, RefusalsOnBothReadPaths) {
  // Builds a motion named "m" with one segment, whose kind text and constraint list are spliced in
  // raw.
  auto seg = [](const std::string& kind, const std::string& constraints = "[]") {
    return R"({"name":"m","segments":[{"kind":)" + kind + R"(,"goal_positions":[1,2],"constraints":)" + constraints +
           "}]}";
  };
  // Puts one raw constraint into a joint segment, so each constraint row stays short.
  auto cone = [&](const std::string& c) { return seg(R"("joint")", "[" + c + "]"); };
  // Same row layout as the scenario table. A kind may be a string or a map with one key; an empty
  // map as its payload is accepted by one path only.
  run_cases<MotionMsg>({
      {"a string", R"("m")", "invalid type: string \"m\", expected struct MotionMsg", nullptr},
      {"no segments", R"({"name":"m","robot":null,"group":null})", "missing field `segments`", nullptr},
      {"nothing", "{}", "missing field `name`", nullptr},
      {"robot a number", R"({"name":"m","robot":1,"segments":[]})", "invalid type: integer `1`, expected a string",
       nullptr},
      {"an empty list", "[]", "invalid length 0, expected struct MotionMsg with 4 elements", nullptr},
      {"a list of the name", R"(["m"])", "invalid length 3, expected struct MotionMsg with 4 elements", nullptr},
      {"a list of five", R"(["m",null,null,[],1])", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {"a capital kind", seg(R"("Joint")"), "unknown variant `Joint`, expected `joint` or `cartesian_line`", nullptr},
      {"a hyphen in the kind", seg(R"("cartesian-line")"),
       "unknown variant `cartesian-line`, expected `joint` or `cartesian_line`", nullptr},
      {"the kind as a one-key object", seg(R"({"cartesian_line":null})"), "ok", nullptr},
      {"the kind with an empty payload", seg(R"({"cartesian_line":{}})"), "invalid type: map, expected unit", "ok"},
      {"the kind a number", seg("5"), "expected value", "invalid type: integer `5`, expected string or map"},
      {"the kind of two keys", seg(R"({"joint":null,"cartesian_line":null})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {"a segment without constraints", R"({"name":"m","segments":[{"kind":"joint","goal_positions":[]}]})",
       "missing field `constraints`", nullptr},
      {"a goal holding null", R"({"name":"m","segments":[{"kind":"joint","goal_positions":[null],"constraints":[]}]})",
       "invalid type: null, expected f64", nullptr},
      {"a segment of two values", R"({"name":"m","segments":[["joint",[]]]})",
       "invalid length 2, expected struct SegmentMsg with 3 elements", nullptr},
      {"a segment of four values", R"({"name":"m","segments":[["joint",[],[],1]]})", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"a box with the tag last", cone(R"({"min":[0,0,0],"max":[1,1,1],"type":"position_box"})"), "ok", nullptr},
      {"a cone without angle", cone(R"({"type":"orientation_cone","axis_local":[0,0,1],"axis_world":[0,0,1]})"),
       "missing field `angle`", nullptr},
      {"a cone without axes", cone(R"({"type":"orientation_cone","angle":1})"), "missing field `axis_local`", nullptr},
      {"a min of two", cone(R"({"type":"position_box","min":[0,0],"max":[1,1,1]})"),
       "invalid length 2, expected an array of length 3", nullptr},
      {"a min of four", cone(R"({"type":"position_box","min":[0,0,0,0],"max":[1,1,1]})"),
       "invalid length 4, expected 3 elements in sequence", nullptr},
      {"an angle as a list", cone(R"({"type":"orientation_cone","axis_local":[0,0,1],"axis_world":[0,0,1],)"
                                  R"("angle":[1]})"),
       "invalid type: sequence, expected f64", nullptr},
      {"an angle as text", cone(R"({"type":"orientation_cone","axis_local":[0,0,1],"axis_world":[0,0,1],)"
                                R"("angle":"1"})"),
       "invalid type: string \"1\", expected f64", nullptr},
      {"a capital constraint", cone(R"({"type":"Position_box","min":[0,0,0],"max":[1,1,1]})"),
       "unknown variant `Position_box`, expected `orientation_cone` or `position_box`", nullptr},
      {"a constraint by index", cone(R"({"type":1,"min":[0,0,0],"max":[1,1,1]})"),
       "invalid type: integer `1`, expected variant identifier", "ok"},
      {"a constraint index past the arms", cone(R"({"type":2})"),
       "invalid type: integer `2`, expected variant identifier",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"a constraint a number", cone("1"), "invalid type: integer `1`, expected internally tagged enum ConstraintMsg",
       nullptr},
      {"an empty constraint list", cone("[]"), "missing field `type`", nullptr},
      {"a cone of one value", cone(R"(["orientation_cone",[0,0,1]])"),
       "invalid length 1, expected struct variant ConstraintMsg::OrientationCone with 3 elements", nullptr},
      {"a box of three values", cone(R"(["position_box",[0,0,0],[1,1,1],1])"),
       "invalid length 3, expected 2 elements in sequence", nullptr},
      {"a type twice", cone(R"({"type":"position_box","type":"position_box"})"), "duplicate field `type`", nullptr},
  });
  using wire_test::rewrite;
  // Keys that belong to the cone variant are ignored on a position_box. The rewrite writes only
  // min and max, with integers as doubles.
  EXPECT_EQ(rewrite<ConstraintMsg>(R"({"type":"position_box","angle":1,"axis_local":[0,0,1],"min":[0,0,0],)"
                                   R"("max":[1,1,1]})"),
            R"({"type":"position_box","min":[0.0,0.0,0.0],"max":[1.0,1.0,1.0]})");
  // The studio reads a bad segment kind with the same text as the second column above, for kind 5.
  auto studio = read_client_message(R"({"type":"add_segment","motion":"m","segment":{"kind":5}})");
  // No position suffix on the studio path.
  EXPECT_EQ(studio.error().message(), "invalid type: integer `5`, expected string or map");
  // add_segment without a segment is refused by field name.
  auto pending = read_client_message(R"({"type":"add_segment","motion":"m"})");
  EXPECT_EQ(pending.error().message(), "missing field `segment`");
}

// Flash records: defaults on read, key order, the list form, refusals, validation on conversion,
// and the effects message from a scene.
TEST(FlashMsg, ReadsWritesAndConverts) {
  using wire_test::rewrite;
  // A missing kind reads as "flash". spin_link is written as null when absent, and cone is left
  // out entirely.
  EXPECT_EQ(rewrite<FlashMsg>(R"({"name":"w","signal":"arc","robot":"arm"})"),
            R"({"name":"w","signal":"arc","robot":"arm","kind":"flash","spin_link":null})");
  // Keys in any order. The kind as a one-key map {"spin":null} reads as spin, and a null cone is
  // left out on write.
  EXPECT_EQ(rewrite<FlashMsg>(R"({"cone":null,"kind":{"spin":null},"spin_link":"tool","robot":"r","signal":"s",)"
                              R"("name":"n"})"),
            R"({"name":"n","signal":"s","robot":"r","kind":"spin","spin_link":"tool"})");
  // List form with six elements in field order: name, signal, robot, kind, spin_link, cone.
  EXPECT_EQ(rewrite<FlashMsg>(R"(["n","s","r","spray",null,[0.3,0.05]])"),
            R"({"name":"n","signal":"s","robot":"r","kind":"spray","spin_link":null,"cone":[0.3,0.05]})");
  // Refusals, with the same row layout as the other tables.
  run_cases<FlashMsg>({
      {"a capital kind", R"({"name":"n","signal":"s","robot":"r","kind":"Spin"})",
       "unknown variant `Spin`, expected one of `flash`, `trace`, `spray`, `spin`", nullptr},
      {"a kind of null", R"({"name":"n","signal":"s","robot":"r","kind":null})", "expected value",
       "invalid type: null, expected string or map"},
      {"no robot", R"({"name":"n","signal":"s"})", "missing field `robot`", nullptr},
      {"a list of two", R"(["n","s"])", "invalid length 2, expected struct FlashMsg with 6 elements", nullptr},
      {"a cone of one", R"({"name":"n","signal":"s","robot":"r","cone":[1]})",
       "invalid length 1, expected an array of length 2", nullptr},
      {"a number", "1", "invalid type: integer `1`, expected struct FlashMsg", nullptr},
  });
  // A spray flash with a two-number cone and no spin link.
  seq::WeldFlash spray{"paint", "gun_on", "arm", seq::FlashKind::Spray, std::nullopt, seq::Cone{0.3, 0.05}};
  // flash_msg writes the cone as a two-element array.
  const FlashMsg m = flash_msg(spray);
  survives_writers(m);
  // flash_from_msg checks values as well as types.
  const auto back = flash_from_msg(m);
  ASSERT_TRUE(back);
  // The second cone element becomes the model cone's radius.
  EXPECT_EQ(back->cone->radius, 0.05);
  EXPECT_EQ(back->kind, seq::FlashKind::Spray);
  // Copy of the good record with only the cone's second element made negative.
  FlashMsg bad = m;
  (*bad.cone)[1] = -0.05;
  // The refusal names the flash and the element index, and repeats the bad value.
  EXPECT_EQ(flash_from_msg(bad).error().message(), "weld flash `paint`: cone[1] must be finite and not negative, got -0.05");
  // Empty scene whose flash list is set below.
  Scene scene;
  // The second flash is a trace with a spin link and no cone, so both absent rules show in one
  // message.
  scene.set_weld_flashes({spray, seq::WeldFlash{"arc", "weld", "arm", seq::FlashKind::Trace, "spindle", std::nullopt}});
  // Flashes are written in the order set. The trace has no cone key, while its spin_link is
  // written as a string.
  EXPECT_EQ(server_message_json(effects_message(scene)),
            R"({"type":"effects","flashes":[{"name":"paint","signal":"gun_on","robot":"arm","kind":"spray",)"
            R"("spin_link":null,"cone":[0.3,0.05]},{"name":"arc","signal":"weld","robot":"arm","kind":"trace",)"
            R"("spin_link":"spindle"}]})");
}

// Writes timeline and result messages and pins down, per field, whether an absent value becomes
// null, is left out, or is written as an empty list.
TEST(ResultMessages, EachKindWritesItsMembersWithItsAbsentRule) {
  // Only the fields set here hold data; the rest stay as default-constructed.
  TimelineMsg timeline;
  timeline.duration = 2.5;
  RobotTimelineMsg robot;
  robot.name = "arm";
  // A trajectory with two samples; link_poses and object_tracks are absent and are written as
  // null.
  robot.trajectory = TrajectoryMsg{2.5, {0, 2.5}, {{0.1}, {0.2}}, std::nullopt, std::nullopt};
  // A move span that carries a group; the group is written.
  robot.moves = {StepSpanMsg{"approach", 0, 1.5, "main", 0, "left"}};
  timeline.robots = {robot};
  // "part" has no visibility flags, so its `visible` key is left out; "lid" has one flag per pose.
  timeline.objects = {ObjectTrackMsg{"part", {PoseMsg{}}, {}},
                      ObjectTrackMsg{"lid", {PoseMsg{}, PoseMsg{}}, {FlagMsg{true}, FlagMsg{false}}}};
  // A step span without a group; `group` is left out, not written as null.
  timeline.step_spans = {StepSpanMsg{"go", 0, 2.5, "main", 1, std::nullopt}};
  // A signal track: times paired with levels, plus the lane kind written as "sensor".
  timeline.signals = {SignalTrackMsg{"busy", {0, 1}, {FlagMsg{false}, FlagMsg{true}}, LaneKindMsg::Sensor}};
  // Which arm of a branch was taken at a given step.
  timeline.branches = {BranchTakenMsg{"main", "sort", 0, 1}};
  // vehicles is written as [] even though it is empty, while cloths, contacts and physics are left
  // out when unset.
  EXPECT_EQ(json::to_compact(timeline),
            R"({"duration":2.5,"robots":[{"name":"arm","trajectory":{"duration":2.5,"times":[0.0,2.5],)"
            R"("joint_positions":[[0.1],[0.2]],"link_poses":null,"object_tracks":null},"moves":[{"name":"approach",)"
            R"("start":0.0,"end":1.5,"sequence":"main","step":0,"group":"left"}]}],"objects":[{"name":"part","poses":)"
            R"([{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]}]},{"name":"lid","poses":[{"position":)"
            R"([0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]}],)"
            R"("visible":[true,false]}],"vehicles":[],"step_spans":[{"name":"go","start":0.0,"end":2.5,)"
            R"("sequence":"main","step":1}],"signals":[{"name":"busy","times":[0.0,1.0],"values":[false,true],)"
            R"("kind":"sensor"}],"branches":[{"sequence":"main","step":"sort","select":0,"arm":1}]})");
  // A physics bake's contacts and engine, a cloth with its landmarks in
  // byte order.
  TimelineMsg physics;
  // A contact between two named bodies, with start and end times, a position and its peak force.
  physics.contacts = {ContactMsg{"part", "arm/finger", 0.5, 1.0, {1, 2, 3}, 12.5}};
  // The engine name is written only when set.
  physics.physics = "tarvex";
  // Cloth points are floats; 0.1f is written as 0.1, its shortest float form. The landmark map is
  // written in byte order, so "Corner_a" comes before "corner_b" because uppercase letters sort
  // before lowercase.
  ClothTrackMsg cloth{"towel", {{0, 1, 2}}, {0}, {{{0.1f, 0.2f, 0.3f}, {1, 0, 0}, {0, 1, 0}}}, {{1}},
                      {{"corner_b", 2}, {"Corner_a", 0}}};
  physics.cloths = {cloth};
  // With physics data set, cloths, contacts and physics appear; the empty lists the base timeline
  // always writes still do.
  EXPECT_EQ(json::to_compact(physics),
            R"({"duration":0.0,"robots":[],"objects":[],"cloths":[{"name":"towel","triangles":[[0,1,2]],"times":[0.0],)"
            R"("points":[[[0.1,0.2,0.3],[1.0,0.0,0.0],[0.0,1.0,0.0]]],"held":[[1]],"landmarks":{"Corner_a":0,)"
            R"("corner_b":2}}],"vehicles":[],"step_spans":[],"signals":[],"branches":[],"contacts":[{"a":"part",)"
            R"("b":"arm/finger","start":0.5,"end":1.0,"position":[1.0,2.0,3.0],"peak_force":12.5}],"physics":"tarvex"})");
  // One server message and its exact JSON text.
  struct Case {
    const char* name;
    ServerMessage message;
    std::string text;
  };
  // PlanResultMessage writes error, trajectory and stats as null. SequenceResultMessage leaves
  // scenario and stream out when absent. BakeChunkMessage leaves out stream and live_from.
  // Toolpath overlays omit `marks` when empty. A NaN planning time becomes null.
  const Case cases[] = {
      {"a failed plan", PlanResultMessage{"arm", false, "no path", std::nullopt, std::nullopt},
       R"({"type":"plan_result","robot":"arm","ok":false,"error":"no path","trajectory":null,"stats":null})"},
      {"a plan", PlanResultMessage{"arm", true, std::nullopt, TrajectoryMsg{}, PlanStatsMsg{12.5, 7}},
       R"({"type":"plan_result","robot":"arm","ok":true,"error":null,"trajectory":{"duration":0.0,"times":[],)"
       R"("joint_positions":[],"link_poses":null,"object_tracks":null},"stats":{"planning_time_ms":12.5,)"
       R"("waypoints":7}})"},
      {"a bake outside a stream", SequenceResultMessage{true, "main + aux", std::nullopt, std::nullopt, std::nullopt,
                                                        3.25, std::nullopt},
       R"({"type":"sequence_result","ok":true,"sequence":"main + aux","error":null,"timeline":null,)"
       R"("planning_time_ms":3.25})"},
      {"a failed stream", SequenceResultMessage{false, "main", "jam", "no physics", std::nullopt, std::nullopt, 7u},
       R"({"type":"sequence_result","ok":false,"sequence":"main","scenario":"jam","error":"no physics",)"
       R"("timeline":null,"planning_time_ms":null,"stream":7})"},
      {"a chunk without stream", BakeChunkMessage{std::nullopt, 1.5, false, std::nullopt, TimelineMsg{}},
       R"({"type":"bake_chunk","from":1.5,"done":false,"timeline":{"duration":0.0,"robots":[],"objects":[],)"
       R"("vehicles":[],"step_spans":[],"signals":[],"branches":[]}})"},
      {"a live chunk", BakeChunkMessage{4294967295u, 0, true, 0.5, TimelineMsg{}},
       R"({"type":"bake_chunk","stream":4294967295,"from":0.0,"done":true,"live_from":0.5,"timeline":{)"
       R"("duration":0.0,"robots":[],"objects":[],"vehicles":[],"step_spans":[],"signals":[],"branches":[]}})"},
      {"a recording", RecordingResultMessage{false, "rec.json", "unreadable", std::nullopt, {"w"}, std::nullopt},
       R"({"type":"recording_result","ok":false,"source":"rec.json","error":"unreadable","mode":null,)"
       R"("warnings":["w"],"timeline":null})"},
      {"an unknown motion", MotionResultMessage{"arm", false, "m", "unknown motion `m`", std::nullopt, {}, std::nullopt},
       R"({"type":"motion_result","robot":"arm","ok":false,"motion":"m","error":"unknown motion `m`",)"
       R"("trajectory":null,"segment_ends":[],"planning_time_ms":null})"},
      {"no scenarios", ScenariosMessage{}, R"({"type":"scenarios","scenarios":[]})"},
      {"no motions", MotionsMessage{}, R"({"type":"motions","motions":[]})"},
      {"an overlay without marks",
       ToolpathsMessage{{ToolpathOverlayMsg{"deburr", {{{0, 0, 0}, {1, 0, 0}}}, {}, {}}}},
       R"({"type":"toolpaths","toolpaths":[{"name":"deburr","feed":[[[0.0,0.0,0.0],[1.0,0.0,0.0]]],"rapid":[]}]})"},
      {"an overlay with a mark",
       ToolpathsMessage{{ToolpathOverlayMsg{"deburr", {}, {{}}, {PathMarkMsg{{1, 2, 3}, "unreachable"}}}}},
       R"({"type":"toolpaths","toolpaths":[{"name":"deburr","feed":[],"rapid":[[]],"marks":[{"position":)"
       R"([1.0,2.0,3.0],"kind":"unreachable"}]}]})"},
      {"a distance that is not a number", PlanResultMessage{"arm", true, std::nullopt, std::nullopt,
                                                            PlanStatsMsg{kNaN, 0}},
       R"({"type":"plan_result","robot":"arm","ok":true,"error":null,"trajectory":null,"stats":)"
       R"({"planning_time_ms":null,"waypoints":0}})"},
  };
  // Each case is labelled in the failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // server_message_json adds the type tag first, then the members.
    EXPECT_EQ(server_message_json(c.message), c.text);
  }
  // The scene's toolpath overlays: targets as polylines in the world, the
  // marks of the toolpath's name, a toolpath in a missing frame left out.
  namespace tp = zorvane_scene::toolpath;
  // A scene with no toolpaths writes an empty list.
  Scene scene;
  EXPECT_EQ(server_message_json(toolpaths_message(scene)), R"({"type":"toolpaths","toolpaths":[]})");
  // Frame "part" sits one metre along x, so every target in it is shifted by +1 in x.
  scene.frames.push_back({"part", zorvane_base::Pose::from_xyz_quat({1, 0, 0}, {0, 0, 0, 1})});
  // "lost" is in frame "jig", which the scene does not have; it is left out of the message, not
  // refused.
  scene.toolpaths.push_back(tp::Toolpath{"lost", "jig", {tp::ToolMove{tp::Rapid{}, {tp::PathTarget{}}, {}}}});
  // In "deburr", a rapid goes from the frame origin to (0,1,0), then a feed goes to (0,2,0). In
  // the world these become rapid [(1,0,0),(1,1,0)] and feed [(1,1,0),(1,2,0)]: the feed polyline
  // starts where the previous move ended.
  scene.toolpaths.push_back(tp::Toolpath{
      "deburr", "part",
      {tp::ToolMove{tp::Rapid{}, {tp::PathTarget{}, tp::PathTarget{{0, 1, 0}}}, {}},
       tp::ToolMove{tp::Feed{0.1}, {tp::PathTarget{{0, 2, 0}}}, {}}}});
  // Marks are matched to a toolpath by name. Their positions are written as stored, not shifted by
  // the frame: (1,2,0) stays (1,2,0).
  scene.toolpath_marks.push_back({"deburr", {zorvane_scene::PathMark{{1, 2, 0}, "unreachable"}}});
  // Only "deburr" appears, with its feed, rapid and marks.
  EXPECT_EQ(server_message_json(toolpaths_message(scene)),
            R"({"type":"toolpaths","toolpaths":[{"name":"deburr","feed":[[[1.0,1.0,0.0],[1.0,2.0,0.0]]],)"
            R"("rapid":[[[1.0,0.0,0.0],[1.0,1.0,0.0]]],"marks":[{"position":[1.0,2.0,0.0],"kind":"unreachable"}]}]})");
  // Every declared kind has its own tag.
  const auto& u = ServerMessage::json_desc();
  // The count must change whenever a server message kind is added or removed.
  EXPECT_EQ(u.variants.size(), 23u);
}

TEST_F(ArmMotions, ARealArmsTrajectoryReachesTheStudioWithEverySampleBitForBit) {
  // A timed path through random configurations of the iiwa.
  zorvane_base::XorShift64Star rng(20240620);
  // The same model the fixture loaded.
  const auto& model = *scene_test::kuka();
  std::vector<zorvane_traj::JointVector> path;
  // Five random configurations become the path's waypoints.
  for (int i = 0; i < 5; ++i) path.push_back(zorvane_test::random_q(model, rng));
  // Two limit vectors, one entry per joint of the seven-joint arm, with values 1.3 and 2.6.
  const zorvane_traj::Limits limits{std::vector<double>(7, 1.3), std::vector<double>(7, 2.6)};
  // Times the path with default sweep and step settings; the third argument is left unset.
  auto timed = zorvane_traj::parameterize_impl(path, limits, std::nullopt, zorvane_traj::kDefaultSweeps,
                                               zorvane_traj::kDefaultStep);
  // Parameterisation can fail; the error text is printed on failure.
  ASSERT_TRUE(timed) << timed.error().message();
  const auto& trajectory = timed->trajectory;
  // trajectory_msg samples the timed trajectory at a fixed step.
  const TrajectoryMsg m = trajectory_msg(trajectory);
  // More than 30 samples, so the interior loop below checks many points.
  ASSERT_GT(m.times.size(), 30u);
  // The end points are exact: duration, a start at 0, and a last time equal to the duration.
  EXPECT_EQ(m.duration, trajectory.duration());
  EXPECT_EQ(m.times.front(), 0.0);
  EXPECT_EQ(m.times.back(), trajectory.duration());
  // The last sample is the trajectory's final position itself, not a resampled value.
  EXPECT_EQ(m.joint_positions.back(), trajectory.positions.back());
  // Interior times are built by adding kTrackSampleStep to the previous time. Exact equality needs
  // the same accumulation, and each row equals sample() at that time.
  for (std::size_t i = 1; i + 1 < m.times.size(); ++i) {
    EXPECT_EQ(m.times[i], m.times[i - 1] + kTrackSampleStep);
    EXPECT_EQ(m.joint_positions[i], trajectory.sample(m.times[i]));
  }
  // Through the plan_result text and a JSON reader, every sample is the
  // same double.
  const std::string text =
      server_message_json(PlanResultMessage{"iiwa", true, std::nullopt, m, PlanStatsMsg{1.5, path.size()}});
  // Reads the written text back with the generic JSON reader, not the record reader.
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  // The trajectory object inside the plan_result message.
  const json::Value& t = *doc->find("trajectory");
  const auto& times = t.find("times")->as_array();
  const auto& rows = t.find("joint_positions")->as_array();
  // One time per sample survives the text.
  ASSERT_EQ(times.size(), m.times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Compares bit patterns, so any change in the last digit, or 0.0 written for -0.0, fails. The
    // writer must print enough digits for every double to read back exactly.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(times[i].to_double()), std::bit_cast<std::uint64_t>(m.times[i]));
    const auto& row = rows[i].as_array();
    // Each row has one value per joint of the seven-joint arm.
    ASSERT_EQ(row.size(), 7u);
    for (std::size_t j = 0; j < 7; ++j)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(row[j].to_double()), std::bit_cast<std::uint64_t>(m.joint_positions[i][j]));
  }
  // link_poses was never filled, so it is written as JSON null.
  EXPECT_EQ(t.find("link_poses")->kind(), json::Value::Kind::Null);
  // An empty trajectory has no samples.
  EXPECT_EQ(json::to_compact(trajectory_msg({})),
            R"({"duration":0.0,"times":[],"joint_positions":[],"link_poses":null,"object_tracks":null})");
}

// Generates the JSON schema for three records and checks the definitions against how the readers
// behave: required fields, defaults, nullability and descriptions.
TEST(CellRecordSchema, DefinitionsLaidOutAsTheRecordsRead) {
  // The generator collects a definition for each record asked for and for every record they
  // reference.
  json::SchemaGenerator g;
  g.subschema_for<ScenarioMsg>();
  g.subschema_for<MotionMsg>();
  g.subschema_for<FlashMsg>();
  // The collected definitions; they come out in alphabetical order, as the expected list shows.
  const auto& defs = g.definitions();
  // Sorts keys in a copy, so each comparison ignores key order in the generated schema.
  auto sorted = [](const json::Value& v) {
    json::Value copy = v;
    json::sort_keys(copy);
    return json::to_compact(copy);
  };
  std::vector<std::string> names;
  // Twelve definitions: the three records asked for, plus the nested records and enums they
  // reference.
  for (const auto& [name, _] : defs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ConstraintMsg", "FaultMsg", "FlashKindMsg", "FlashMsg", "MotionMsg",
                                             "PoseMsg", "ScenarioJointsMsg", "ScenarioMsg", "ScenarioObstacleMsg",
                                             "ScenarioSignalMsg", "SegmentKindMsg", "SegmentMsg"}));
  // Only the name is required, matching the reader, which accepts a scenario with every list
  // absent.
  EXPECT_EQ(sorted(*defs.at("ScenarioMsg").find("required")), R"(["name"])");
  // faults is an array of FaultMsg references, with a description.
  EXPECT_EQ(sorted(*defs.at("ScenarioMsg").find("properties")->find("faults")),
            R"({"description":"Inputs forced for the whole run (absent in older files).",)"
            R"("items":{"$ref":"#/$defs/FaultMsg"},"type":"array"})");
  // signals has no description, only its item type.
  EXPECT_EQ(sorted(*defs.at("ScenarioMsg").find("properties")->find("signals")),
            R"({"items":{"$ref":"#/$defs/ScenarioSignalMsg"},"type":"array"})");
  // One oneOf arm per fault variant, in declaration order.
  const auto& faults = defs.at("FaultMsg").find("oneOf")->as_array();
  // The stuck arm fixes kind as a constant and requires all three fields, matching the "missing
  // field `value`" refusal.
  EXPECT_EQ(sorted(faults[0]),
            R"({"properties":{"kind":{"const":"stuck","type":"string"},"target":{"type":"string"},)"
            R"("value":{"type":"boolean"}},"required":["kind","target","value"],"type":"object"})");
  // The third arm is node_down and carries its own description.
  EXPECT_EQ(sorted(*faults[2].find("description")), R"("An I/O node dropped off: every input wired on it opens.")");
  const json::Value& motion = *defs.at("MotionMsg").find("properties");
  // robot may be a string or null, defaulting to null, which the reader takes as the first robot.
  EXPECT_EQ(sorted(*motion.find("robot")),
            R"({"default":null,"description":"Owning robot instance name; `None` means the first robot.",)"
            R"("type":["string","null"]})");
  // group has no default key, even though it is nullable on read.
  EXPECT_EQ(motion.find("group")->find("default"), nullptr);
  // name and segments are required, matching the "missing field" refusals in the motion table.
  EXPECT_EQ(sorted(*defs.at("MotionMsg").find("required")), R"(["name","segments"])");
  // SegmentKindMsg is a plain string enum of its two names.
  EXPECT_EQ(sorted(defs.at("SegmentKindMsg")), R"({"enum":["joint","cartesian_line"],"type":"string"})");
  // The description text is copied exactly as declared.
  EXPECT_EQ(sorted(*defs.at("ConstraintMsg").find("description")), R"("A TCP path constraint (see `motion::Constraint`).")");
  const json::Value& flash = *defs.at("FlashMsg").find("properties");
  // kind defaults to "flash", matching the reader's default when the key is missing.
  EXPECT_EQ(sorted(*flash.find("kind")),
            R"({"$ref":"#/$defs/FlashKindMsg","default":"flash","description":"Rendering kind; absent in older )"
            R"(payloads (= flash)."})");
  // spin_link defaults to null.
  EXPECT_EQ(sorted(*flash.find("spin_link")->find("default")), "null");
  // cone has no default, yet its type below admits null.
  EXPECT_EQ(flash.find("cone")->find("default"), nullptr);
  // cone may be an array or null.
  EXPECT_EQ(sorted(*flash.find("cone")->find("type")), R"(["array","null"])");
  // spin has its own oneOf arm because it carries a description; the three other kinds share one
  // plain enum.
  EXPECT_EQ(sorted(defs.at("FlashKindMsg")),
            R"({"oneOf":[{"enum":["flash","trace","spray"],"type":"string"},{"const":"spin","description":)"
            R"("The bound link spun while the signal is on, nothing drawn.","type":"string"}]})");
}
}  // namespace wire_cell_records_test_file
