// Confirms the studio messages: the scene description and the state message
// built from a scene (null and left-out members, joints, groups, pairs, IK
// verdicts), the server envelope's member rules, and the client envelope
// reader with every refusal text, on a table of frames and on random input.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/rng.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"

using namespace zorvane_scene::wire;
namespace json = zorvane_base::json;
using scene_test::at;
using scene_test::box;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;

namespace {

// Two revolute joints (one limited, one continuous with limits in the
// file), a prismatic mimic follower, a fixed tool; visuals with and without
// colour, a link without visuals, and a mesh.
const char* kSmallRobot = R"(<robot name="small">
  <link name="base"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><axis xyz="0 0 1"/>
    <limit lower="-1.5" upper="1.5" velocity="1" effort="1"/></joint>
  <link name="l1">
    <visual><geometry><box size="0.1 0.2 0.3"/></geometry><material name="red"><color rgba="1 0 0 1"/></material></visual>
  </link>
  <joint name="j2" type="continuous"><parent link="l1"/><child link="l2"/><origin xyz="0 0 0.3"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="1" effort="1"/></joint>
  <link name="l2"><visual><origin xyz="0 0 0.5"/><geometry><cylinder radius="0.1" length="0.2"/></geometry></visual></link>
  <joint name="slide" type="prismatic"><parent link="l2"/><child link="l3"/><axis xyz="1 0 0"/>
    <limit lower="0" upper="0.1" velocity="1" effort="1"/><mimic joint="j1" multiplier="2" offset="0.5"/></joint>
  <link name="l3"/>
  <joint name="weld" type="fixed"><parent link="l3"/><child link="tool"/></joint>
  <link name="tool"><visual><geometry><mesh filename="/parts/Tool.STL" scale="2 2 2"/></geometry></visual></link>
</robot>
)";

// Pins the studio's JSON text for messages in both directions. The scene tests build scenes with
// the scene_test helpers, turn them into the scene description or state messages, and compare
// compact text or fields against the scene's own queries. Here registry hands out mesh URLs and
// records the paths it was asked for. The server tests pass a table of messages through write. The
// client tests feed frames to read_client_message and reduce each outcome to its tag or its error
// text, covering object and array forms, duplicate, missing and null fields, nested records, parse
// positions and 20000 generated frames.
MeshUrlFn registry(std::vector<std::string>& seen) {
  // Captures seen by reference, so the callback must not outlive the vector. The URL counts the
  // paths seen so far: the first request gets /meshes/0 and the second /meshes/1.
  return [&seen](const std::string& path) {
    seen.push_back(path);
    return std::make_pair("/meshes/" + std::to_string(seen.size() - 1), std::string("stl"));
  };
}

// Compact server-envelope text; every expected string below has no spaces.
std::string write(const ServerMessage& m) { return server_message_json(m); }

}  // namespace

TEST(SceneDescription, RobotsWithTheirLinksJointsGroupsAndAssets) {
  Scene scene = Scene::empty();
  std::vector<std::string> seen;
  // A USD asset lookup that gives no robot an asset, so each robot writes `"usd_asset":null`.
  const RobotAssetFn no_asset = [](std::size_t) { return std::nullopt; };
  EXPECT_EQ(write(SceneInitMessage{SceneDescriptionMsg::from_scene(scene, registry(seen), no_asset)}),
            R"({"type":"scene_init","scene":{"robots":[]}})");

  // Both robots come from the same URDF text at different bases; only index 1 is handed a USD
  // asset.
  scene.add_robot(scene_test::from_urdf_text(kSmallRobot), std::string("small"), at(1, 0, 0));
  scene.add_robot(scene_test::from_urdf_text(kSmallRobot), std::string("usd"), at(2, 0, 0));
  const RobotAssetFn second_is_usd = [](std::size_t i) -> std::optional<UsdAssetMsg> {
    if (i != 1) return std::nullopt;
    return UsdAssetMsg{"/usd-assets/1/small.usda", "/World/small"};
  };
  const auto desc = SceneDescriptionMsg::from_scene(scene, registry(seen), second_is_usd);
  ASSERT_EQ(desc.robots.size(), 2u);
  const std::string small = json::to_compact(desc.robots[0]);
  // j2 is continuous and reports null limits although the file gives −1 to 1. The mimic `slide`
  // and the fixed `weld` get no q_index, and l2's visual without colour has no color key at all,
  // while base and l3 show empty visual lists.
  EXPECT_EQ(small,
            R"({"name":"small","usd_asset":null,)"
            R"("base_pose":{"position":[1.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("links":[{"name":"base","visuals":[]},)"
            R"({"name":"l1","visuals":[{"origin":{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("geometry":{"kind":"box","size":[0.1,0.2,0.3]},"color":[1.0,0.0,0.0]}]},)"
            R"({"name":"l2","visuals":[{"origin":{"position":[0.0,0.0,0.5],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("geometry":{"kind":"cylinder","radius":0.1,"length":0.2}}]},)"
            R"({"name":"l3","visuals":[]},)"
            R"({"name":"tool","visuals":[{"origin":{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("geometry":{"kind":"mesh","url":"/meshes/0","ext":"stl","scale":[2.0,2.0,2.0]}}]}],)"
            R"("joints":[{"name":"j1","joint_type":"revolute","q_index":0,"limits":[-1.5,1.5],"mimic":null},)"
            R"({"name":"j2","joint_type":"continuous","q_index":1,"limits":null,"mimic":null},)"
            R"({"name":"slide","joint_type":"prismatic","q_index":null,"limits":[0.0,0.1],)"
            R"("mimic":{"joint":"j1","multiplier":2.0,"offset":0.5}},)"
            R"({"name":"weld","joint_type":"fixed","q_index":null,"limits":null,"mimic":null}],)"
            R"("tcp_link":"tool",)"
            R"("groups":[{"name":"arm","joints":[0,1],"tip_link":"tool","base_link":"base","flange_link":null}]})");
  // The earlier description of the empty scene asked for nothing. Each robot then registers its
  // own tool mesh, so the same path appears twice and robot 0 holds /meshes/0.
  EXPECT_EQ(seen, (std::vector<std::string>{"/parts/Tool.STL", "/parts/Tool.STL"}));
  const std::string usd = json::to_compact(desc.robots[1]);
  EXPECT_TRUE(usd.starts_with(R"({"name":"usd","usd_asset":{"url":"/usd-assets/1/small.usda","articulation_root":"/World/small"},)"))
      << usd;
}

TEST(StateMessage, RobotsPairsDistanceAndTheIkVerdictOfOneRobot) {
  Scene scene = Scene::empty();
  // With no robots, min_distance is written as null rather than left out.
  EXPECT_EQ(write(state_message_with_ik(scene, std::nullopt)),
            R"({"type":"state","robots":[],"collisions":[],"min_distance":null})");

  scene.add_robot(scene_test::two_arms(false), std::string("first"), zorvane_base::Pose::identity());
  scene.add_robot(scene_test::two_arms(false), std::string("second"), at(5, 0, 0));
  // Only a robot-to-obstacle distance counts: none yet.
  EXPECT_FALSE(state_message_with_ik(scene, std::nullopt).min_distance);
  // A block through the first robot's left forearm, one far away.
  ASSERT_TRUE(scene.add_obstacle("block", box(0.1, 0.1, 0.1), at(0.55, 0.25, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("far", box(0.1, 0.1, 0.1), at(0, 0, 9)));
  // Six positions go to robot index 1 only; robot 0 stays where it was.
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(1), {0.1, -0.2, 0.3, 0.4, 0.0, 0.01}));

  const IkStatusMsg verdict{false, 0.25, 0.5, std::nullopt};
  // The verdict is attached only to the robot whose index is paired with it, so robot 0's
  // ik_status stays empty.
  const StateMessage state = state_message_with_ik(scene, std::make_pair(std::size_t{1}, verdict));
  ASSERT_EQ(state.robots.size(), 2u);
  EXPECT_FALSE(state.robots[0].ik_status);
  ASSERT_TRUE(state.robots[1].ik_status);
  // An absent group is left out of the verdict, whereas an absent ik_status is written as null, as
  // the text check further down shows.
  EXPECT_EQ(json::to_compact(*state.robots[1].ik_status), R"({"converged":false,"pos_error":0.25,"rot_error":0.5})");
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto poses = scene.link_poses_for(RobotIndex(i));
    ASSERT_EQ(state.robots[i].link_poses.size(), scene.robots[i].model->links.size());
    // Each link pose in the message must equal pose_msg of the scene's own pose for that link, in
    // link order.
    for (std::size_t l = 0; l < poses.size(); ++l) EXPECT_EQ(state.robots[i].link_poses[l], pose_msg(poses[l]));
    EXPECT_EQ(state.robots[i].joint_positions, scene.robots[i].joint_positions);
  }
  const auto pairs = scene.check_collisions();
  ASSERT_FALSE(pairs.empty());
  ASSERT_EQ(state.collisions.size(), pairs.size());
  // Pairs keep the scene's order. A link side names its robot, while an obstacle side carries only
  // its name.
  EXPECT_EQ(json::to_compact(state.collisions[0]),
            R"({"a":{"kind":"link","robot":"first","name":"left_fore"},"b":{"kind":"obstacle","name":"block"}})");
  EXPECT_EQ(state.min_distance, scene.min_obstacle_distance());
  ASSERT_TRUE(state.min_distance);

  // A verdict with a group names it; one for an index past the robots is
  // attached to none.
  const auto grouped = state_message_with_ik(scene, std::make_pair(std::size_t{0}, IkStatusMsg{true, 0, 0, "left"}));
  EXPECT_EQ(json::to_compact(*grouped.robots[0].ik_status),
            R"({"converged":true,"pos_error":0.0,"rot_error":0.0,"group":"left"})");
  const auto nowhere = state_message_with_ik(scene, std::make_pair(std::size_t{7}, verdict));
  // Index 7 is past both robots, so the verdict lands nowhere and the message still builds.
  EXPECT_FALSE(nowhere.robots[0].ik_status || nowhere.robots[1].ik_status);
  const std::string text = write(state);
  // Robot 0's empty verdict appears as an explicit null in the written text.
  EXPECT_NE(text.find(R"("ik_status":null)"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(ServerMessage, EachKindWritesItsMembersInOrderWithItsAbsentRule) {
  struct Case {
    const char* name;
    ServerMessage message;
    const char* text;
  };
  // Two absent rules meet in this table. A scan's missing error is left out, while usd_document
  // writes missing text or error as null. The é in the exported text is written raw, with only the
  // quote and the line feed escaped. NaN becomes null, and 0.1 + 0.2 is written with the shortest
  // digits that read back exactly, 0.30000000000000004.
  const Case cases[] = {
      {"scan that worked", ScanResultMessage{true, "front", std::nullopt, {{1, 2, 3}}},
       R"({"type":"scan_result","ok":true,"lidar":"front","points":[[1.0,2.0,3.0]]})"},
      {"scan that failed", ScanResultMessage{false, "front", "no bake yet", {}},
       R"({"type":"scan_result","ok":false,"lidar":"front","error":"no bake yet","points":[]})"},
      {"grab", GrabMessage{"crate", true}, R"({"type":"grab","name":"crate","held":true})"},
      {"failed export", UsdDocumentMessage{false, "cell", std::nullopt, "no bake", {}},
       R"({"type":"usd_document","ok":false,"name":"cell","text":null,"error":"no bake","warnings":[]})"},
      {"export", UsdDocumentMessage{true, "cell", "#usda 1.0\n\"é\"", std::nullopt, {"a"}},
       "{\"type\":\"usd_document\",\"ok\":true,\"name\":\"cell\",\"text\":\"#usda 1.0\\n\\\"é\\\"\",\"error\":null,"
       "\"warnings\":[\"a\"]}"},
      {"no frames", FramesMessage{}, R"({"type":"frames","frames":[]})"},
      {"no obstacles", ObstaclesMessage{}, R"({"type":"obstacles","obstacles":[]})"},
      {"distance not a number", StateMessage{{}, {}, std::nan("")},
       R"({"type":"state","robots":[],"collisions":[],"min_distance":null})"},
      {"distance", StateMessage{{}, {}, 0.1 + 0.2},
       R"({"type":"state","robots":[],"collisions":[],"min_distance":0.30000000000000004})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.message), c.text);
  }
}

TEST(ServerMessage, FramesKeepTheirFirstPlace) {
  Scene scene = Scene::empty();
  scene.add_frame("home", at(1, 0, 0));
  scene.add_frame("drop", at(2, 0, 0));
  scene.add_frame("home", at(3, 0, 0));
  // Adding `home` again replaces its pose with (3, 0, 0) but keeps its first place, ahead of
  // `drop`.
  EXPECT_EQ(write(frames_message(scene)),
            R"({"type":"frames","frames":[{"name":"home","pose":{"position":[3.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]}},)"
            R"({"name":"drop","pose":{"position":[2.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]}}]})");
}

// ---- client envelope ------------------------------------------------------------

namespace {

// Reduces a read to one comparable string, either the error text or "ok " plus the tag, so one
// table column holds both outcomes.
std::string read_text(std::string_view frame) {
  auto m = read_client_message(frame);
  if (!m) return m.error().message();
  return "ok " + std::string(client_message_tag(*m));
}

// Every tag in the order the unknown-variant error lists them.
const char* kAllTags =
    "one of `set_joint_positions`, `set_tcp_target`, `set_robot_base_pose`, `add_obstacle`, "
    "`update_obstacle_pose`, `update_poses`, `update_obstacle_geometry`, `remove_obstacle`, "
    "`set_obstacle_enabled`, `attach_obstacle`, `detach_obstacle`, `plan_request`, `add_segment`, "
    "`remove_segment`, `clear_motion`, `remove_motion`, `plan_motion`, `upsert_sequence`, `remove_sequence`, "
    "`define_signal`, `remove_signal`, `simulate_sequence`, `simulate_sequences`, `simulate_physics`, "
    "`start_bake`, `stop_bake`, `drag`, `release`, `export_usd`, `upsert_scenario`, `remove_scenario`, "
    "`upsert_sensor`, `remove_sensor`, `upsert_device`, `remove_device`, `upsert_camera`, `remove_camera`, "
    "`upsert_lidar`, `remove_lidar`, `scan_lidar`, `upsert_io_node`, `remove_io_node`, `bind_io`, `unbind_io`, "
    "`declare_io`, `undeclare_io`, `auto_assign_io`";

}  // namespace

TEST(ClientMessage, FramesReadOrFailWithTheEnvelopeTexts) {
  struct Case {
    const char* name;
    std::string frame;
    std::string result;
  };
  // Column 22 is the closing quote of the wrongly cased tag in its frame. Tag matching is
  // case-sensitive.
  const std::string unknown = std::string("unknown variant `Clear_Motion`, expected ") + kAllTags + " at line 1 column 22";
  // In this table, errors at the envelope level (tag, parse, trailing data) carry a line and
  // column, while errors inside a variant's fields carry none. For example, the duplicate `type`
  // reports column 24, the closing quote of the second key. The missing tag reports column 14, the
  // closing brace. The cut-short nesting reports 222, which is the 22 characters before the
  // brackets plus 200 of them. 4294967296 is 2^32, one past the largest u32. In array form, the
  // element count excludes the tag and optional fields cannot be skipped, so plan_request needs
  // all 3. A node-kind arm may be given by index, with 5 refused because the valid range is 0 to
  // 4.
  const Case cases[] = {
      {"tag after the field", R"({"motion":"m","type":"clear_motion"})", "ok clear_motion"},
      {"unknown keys and a foreign field", R"({"type":"clear_motion","motion":"m","x":[{}],"name":7})", "ok clear_motion"},
      {"required field missing", R"({"type":"clear_motion"})", "missing field `motion`"},
      {"field twice", R"({"type":"clear_motion","motion":"m","motion":"n"})", "duplicate field `motion`"},
      {"optional field twice, the first null", R"({"type":"plan_request","robot":null,"goal_positions":[],"robot":"r"})",
       "duplicate field `robot`"},
      // Fields are converted as they are met, so a null for a required
      // field fails before a second occurrence is seen.
      {"required field null, then given", R"({"type":"clear_motion","motion":null,"motion":"m"})",
       "invalid type: unit value, expected a string"},
      {"tag in another case", R"({"type":"Clear_Motion","motion":"m"})", unknown},
      {"tag as a number", R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"tag twice", R"({"type":"release","type":"release"})", "duplicate field `type` at line 1 column 24"},
      {"no tag", R"({"motion":"m"})", "missing field `type` at line 1 column 14"},
      {"a number", "42", "invalid type: integer `42`, expected internally tagged enum ClientMessage at line 1 column 2"},
      {"null", "null", "invalid type: unit value, expected internally tagged enum ClientMessage at line 1 column 4"},
      {"optional fields null", R"({"type":"plan_request","goal_positions":[0,1],"robot":null,"group":null})",
       "ok plan_request"},
      {"string field null", R"({"type":"remove_obstacle","name":null})",
       "invalid type: unit value, expected a string"},
      {"string field a number", R"({"type":"remove_obstacle","name":5})", "invalid type: integer `5`, expected a string"},
      {"negative index", R"({"type":"remove_segment","motion":"m","index":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"stream too large", R"({"type":"start_bake","stream":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"float where a bool belongs", R"({"type":"define_signal","name":"s","initial":1.5})",
       "invalid type: floating point `1.5`, expected a boolean"},
      {"defaulted field null", R"({"type":"update_poses","obstacles":null})",
       "invalid type: unit value, expected a sequence"},
      {"every field optional", R"({"type":"start_bake"})", "ok start_bake"},
      {"unit kind ignores members", R"({"type":"stop_bake","names":["x"],"y":null})", "ok stop_bake"},
      {"record field inside", R"({"type":"update_obstacle_pose","name":"a","pose":{"position":[0,0,0]}})",
       "missing field `quaternion`"},
      {"pair list", R"({"type":"update_poses","frames":[["f",[[0,0,0],[0,0,0,1]]]]})", "ok update_poses"},
      {"pair as an object", R"({"type":"update_poses","frames":[{"name":"f"}]})",
       "invalid type: map, expected a tuple of size 2"},
      {"geometry tag by number", R"({"type":"update_obstacle_geometry","name":"a","geometry":{"kind":2,"radius":1}})",
       "ok update_obstacle_geometry"},
      {"obstacle record", R"({"type":"add_obstacle","obstacle":{"name":"a","geometry":["sphere",1],"pose":[[0,0,0],[0,0,0,1]]}})",
       "ok add_obstacle"},
      {"array form", R"(["clear_motion","m"])", "ok clear_motion"},
      {"array of the tag alone", R"(["clear_motion"])",
       "invalid length 0, expected struct variant ClientMessage::ClearMotion with 1 element"},
      {"array with a surplus", R"(["clear_motion","m","n"])", "invalid length 2, expected 1 element in sequence"},
      {"optional field left out before a required one", R"(["plan_request"])",
       "invalid length 1, expected struct variant ClientMessage::PlanRequest with 3 elements"},
      {"unit kind with an element", R"(["release",1])", "invalid length 1, expected 0 elements in sequence"},
      {"unit kind alone", R"(["release"])", "ok release"},
      {"empty array", "[]", "missing field `type` at line 1 column 2"},
      {"trailing line feed", "{\"type\":\"release\"}\n", "ok release"},
      {"a second object", R"({"type":"release"}{})", "trailing characters at line 1 column 19"},
      {"empty frame", "", "EOF while parsing a value at line 1 column 0"},
      {"blank frame", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"not json", "{type}", "key must be a string at line 1 column 2"},
      {"a member nobody reads, at any depth", R"({"type":"release","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "ok release"},
      {"a member nobody reads, cut short", R"({"type":"release","x":)" + std::string(200, '['),
       "EOF while parsing a list at line 1 column 222"},
      {"an array for the tag", std::string(200, '['), "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {"a sequence", R"({"type":"upsert_sequence","sequence":{"name":"s","steps":[]}})", "ok upsert_sequence"},
      {"a sequence with a fault inside", R"({"type":"upsert_sequence","sequence":{"name":"s","steps":[{}]}})",
       "missing field `name`"},
      {"a scenario", R"({"type":"upsert_scenario","scenario":{"name":"s"}})", "ok upsert_scenario"},
      {"a declaration", R"({"type":"declare_io","decl":{"name":"s"}})", "ok declare_io"},
      {"an IO message still needs its fields", R"({"type":"bind_io"})", "missing field `binding`"},
      {"a node kind by arm number", R"({"type":"upsert_io_node","node":{"name":"p","kind":{"kind":3,"robots":[]}}})",
       "ok upsert_io_node"},
      {"a node kind number out of range", R"({"type":"upsert_io_node","node":{"name":"p","kind":{"kind":5}}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"a point with a word as a one-key object",
       R"({"type":"unbind_io","point":{"name":"a","aspect":{"done":{}},"direction":{"input":null}}})", "ok unbind_io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.frame), c.result);
  }
}

TEST(ClientMessage, FieldsArriveAsTheKindDeclaresThem) {
  // In array form, fields come by position in declaration order, and null fills an optional field;
  // here the robot is left empty.
  auto tcp = read_client_message(R"(["set_tcp_target",null,"tool",[[1,2,3],[0,0,0,2]],"arm"])");
  ASSERT_TRUE(tcp);
  const auto& t = std::get<client::SetTcpTarget>(*tcp);
  EXPECT_FALSE(t.robot);
  EXPECT_EQ(t.link, "tool");
  EXPECT_EQ(t.pose.quaternion[3], 2.0);  // normalised later, by the dispatch
  EXPECT_EQ(t.group, "arm");
  auto bake = read_client_message(R"({"type":"start_bake","physics":true,"stream":9})");
  ASSERT_TRUE(bake);
  const auto& b = std::get<client::StartBake>(*bake);
  EXPECT_TRUE(b.names.empty());
  EXPECT_TRUE(b.physics);
  EXPECT_EQ(b.stream, 9u);
  // Members may come in any order, with the tag last.
  auto drag = read_client_message(R"({"target":[1,2,3],"local":[0,0,0.5],"name":"arm/l1","type":"drag"})");
  ASSERT_TRUE(drag);
  EXPECT_EQ(std::get<client::Drag>(*drag).target, (std::array<double, 3>{1, 2, 3}));
  // Every tag reads as its own kind.
  const auto& u = ClientMessage::json_desc();
  // Fixes the count of client kinds; adding one must update this number and kAllTags.
  ASSERT_EQ(u.variants.size(), 47u);
  // by_alt is the identity, so the i-th declared variant is read as the i-th alternative of the
  // message type.
  for (std::size_t i = 0; i < u.variants.size(); ++i) EXPECT_EQ(u.by_alt[i], static_cast<int>(i));
}

TEST(ClientMessage, RandomBytesAndRandomJsonNeverCrashTheReader) {
  // A fixed seed makes the 20000 frames the same on every run.
  zorvane_base::XorShift64Star rng(0x5eed);
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", "\"type\"", "\"drag\"", "\"name\"", "\"pose\"", "null", "true", "-1", "1e400",
      "0.5", "\"\\u12\"", "\"\\ud800\"", "\"x\"", " ", "\n", "\"obstacle\"", "\"add_obstacle\"", "\"update_poses\"",
      "\"frames\"", "\"position\"", "\"quaternion\"", "[0,0,0]", "{\"kind\":\"box\",\"size\":[1,1,1]}", "\xff", "\xc3"};
  const std::vector<std::string> valid = {
      R"({"type":"add_obstacle","obstacle":{"name":"a","geometry":{"kind":"box","size":[1,1,1]},"pose":[[0,0,0],[0,0,0,1]]}})",
      R"({"type":"update_poses","obstacles":[["a",[[0,0,0],[0,0,0,1]]]],"frames":[]})",
      R"(["set_tcp_target","r","l",{"position":[0,0,0],"quaternion":[0,0,0,1]},"g"])",
  };
  std::size_t ok = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string frame;
    // The three generators take turns by i % 3: raw bytes, token soup, and mutated valid messages.
    switch (i % 3) {
      case 0:  // raw bytes
        // Up to 39 bytes of any value, including bytes that are not valid text.
        for (std::uint64_t n = rng.next_u64() % 40; n > 0; --n) frame.push_back(static_cast<char>(rng.next_u64() & 0xff));
        break;
      case 1:  // JSON-ish tokens
        // Up to 29 tokens. The pieces include a cut-short escape, a lone surrogate escape, an
        // overflowing number and stray high bytes, so the reader's failure paths are exercised.
        for (std::uint64_t n = rng.next_u64() % 30; n > 0; --n) frame += pieces[rng.next_u64() % pieces.size()];
        break;
      default: {  // a valid message with bytes changed, dropped or repeated
        frame = valid[rng.next_u64() % valid.size()];
        for (int k = 0; k < 3; ++k) {
          // frame.size() stays positive because each valid frame is far longer than the three
          // edits can shorten it.
          const std::size_t at = rng.next_u64() % frame.size();
          switch (rng.next_u64() % 3) {
            case 0: frame[at] = static_cast<char>(rng.next_u64() & 0xff); break;
            case 1: frame.erase(at, 1); break;
            // Duplicates up to 7 characters in place; a zero-length substring leaves the frame
            // unchanged.
            default: frame.insert(at, frame.substr(at, rng.next_u64() % 8)); break;
          }
        }
      }
    }
    const auto m = read_client_message(frame);
    if (m) ++ok;
    else EXPECT_FALSE(m.error().message().empty());
  }
  // Some of the changed messages still read.
  EXPECT_GT(ok, 0u);
}
