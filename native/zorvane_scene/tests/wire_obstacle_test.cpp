// Confirms the obstacle record and its parts (material, physics, display
// asset, attachment, legend): what each reader accepts and every refusal
// text on both paths, what the writers leave out or write as null, the
// conversions from and into the scene, and that a number the scene must
// not store is refused on the way in and by the strict writer.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_scene/tests/scene_test_support.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"

using namespace zorvane_scene::wire;
using wire_test::rewrite;
using wire_test::run_cases;
using zorvane_scene::RobotIndex;
namespace json = zorvane_base::json;

namespace {

// kPose is the input pose written with integer literals. kPoseOut is the same pose as the writers
// emit it, where every number comes back as a float, so 0 is written 0.0 and 1 is written 1.0.
const char* kPose = R"({"position":[0,0,0],"quaternion":[0,0,0,1]})";
const char* kPoseOut = R"({"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]})";

// Builds the smallest obstacle record: name, a box geometry and a pose. `extra` is pasted in
// before the closing brace, so it must begin with a comma.
std::string obstacle_with(const std::string& extra) {
  return std::string(R"({"name":"crate","geometry":{"kind":"box","size":[1,2,3]},"pose":)") + kPose + extra + "}";
}
// Builds the expected writer output. enabled and visible are always written after pose. `middle`
// holds whatever the writer puts between visible and attached_to (walkable, color, material,
// legend). attached_to is always written as null, and `tail` comes after it, which is where
// physics lands (see the physics case below).
std::string obstacle_out(const std::string& middle, const std::string& tail) {
  return std::string(R"({"name":"crate","geometry":{"kind":"box","size":[1.0,2.0,3.0]},"pose":)") + kPoseOut +
         R"(,"enabled":true,"visible":true)" + middle + R"(,"attached_to":null)" + tail + "}";
}

// Returns a mesh URL function that ignores its argument and always pairs `url` with "usd". The
// lambda captures the string by value, so the function keeps its own copy.
MeshUrlFn fixed_url(std::string url) {
  return [url](const std::string&) { return std::make_pair(url, std::string("usd")); };
}

}  // namespace

TEST(ObstacleMsg, ReadsWithDefaultsAndRefusesWithTheRecordTexts) {
  const std::string box = R"({"kind":"box","size":[1,2,3]})";
  // Twelve positional members with no closing bracket, so that thirteen and twelve_closed can end
  // the array after a thirteenth element or after the twelfth.
  const std::string twelve = std::string("[\"a\",") + box + ",null," + kPose + ",true,true,false,null,null,null,null,null";
  const std::string bad_enabled = obstacle_with(R"(,"enabled":1)");
  const std::string twice = R"({"name":"a","name":"b"})";
  const std::string no_pose = R"({"name":"a","geometry":)" + box + "}";
  const std::string short_array = "[\"a\"," + box + "]";
  const std::string nested = obstacle_with(R"(,"material":{"metalness":1})");
  const std::string short_color = obstacle_with(R"(,"color":[1,0])");
  const std::string thirteen = twelve + ",null]";
  const std::string twelve_closed = twelve + "]";
  // Each case gives a name, an input, the expected result ("ok" or the refusal text), and a second
  // text used only where the other read path words the refusal differently; nullptr means no such
  // text.
  run_cases<ObstacleMsg>({
      {"required members only", obstacle_with("").c_str(), "ok", nullptr},
      {"all twelve as an array", twelve_closed.c_str(), "ok", nullptr},
      {"enabled given as a number", bad_enabled.c_str(), "invalid type: integer `1`, expected a boolean", nullptr},
      {"name twice", twice.c_str(), "duplicate field `name`", nullptr},
      {"nothing", "{}", "missing field `name`", nullptr},
      {"pose missing", no_pose.c_str(), "missing field `pose`", nullptr},
      {"empty array", "[]", "invalid length 0, expected struct ObstacleMsg with 12 elements", nullptr},
      {"array stopping before pose", short_array.c_str(),
       "invalid length 3, expected struct ObstacleMsg with 12 elements", nullptr},
      {"array of thirteen", thirteen.c_str(), "trailing characters", "invalid length 13, expected 12 elements in sequence"},
      {"a string", R"("crate")", "invalid type: string \"crate\", expected struct ObstacleMsg", nullptr},
      {"a nested record fails inside", nested.c_str(), "missing field `roughness`", nullptr},
      {"colour of two numbers", short_color.c_str(), "invalid length 2, expected an array of length 3", nullptr},
  });
}

// Each expectation below reads with obstacle_with and writes compactly, so literals and key order
// in the input say nothing about the output.
TEST(ObstacleMsg, WritesEveryFieldByItsOwnRule) {
  // The minimal record gains enabled, visible and a null attached_to.
  EXPECT_EQ(rewrite<ObstacleMsg>(obstacle_with("")), obstacle_out("", ""));
  // Null and missing optional fields read the same; unknown keys are
  // skipped whatever they hold.
  EXPECT_EQ(rewrite<ObstacleMsg>(obstacle_with(R"(,"attached_to":null,"legend":null,"tags":[1,{"x":[]}])")),
            obstacle_out("", ""));
  // walkable only when true, between visible and the optional fields.
  EXPECT_EQ(rewrite<ObstacleMsg>(obstacle_with(R"(,"walkable":true,"color":[1,0.5,0])")),
            obstacle_out(R"(,"walkable":true,"color":[1.0,0.5,0.0])", ""));
  // walkable false is left out entirely, while enabled false is still written. Nothing else sits
  // between visible and attached_to here.
  EXPECT_EQ(rewrite<ObstacleMsg>(obstacle_with(R"(,"walkable":false,"enabled":false)")),
            std::string(R"({"name":"crate","geometry":{"kind":"box","size":[1.0,2.0,3.0]},"pose":)") + kPoseOut +
                R"(,"enabled":false,"visible":true,"attached_to":null})");
  // physics is written after attached_to, which is why it goes into obstacle_out's tail rather
  // than its middle.
  EXPECT_EQ(rewrite<ObstacleMsg>(obstacle_with(
                R"(,"physics":{"dynamic":true,"friction":1,"restitution":0,"linear_damping":0,"angular_damping":0})")),
            obstacle_out("", R"(,"physics":{"dynamic":true,"friction":1.0,"restitution":0.0,"linear_damping":0.0,)"
                             R"("angular_damping":0.0})"));
}

// Reading keeps out-of-range numbers and unknown finish names. Only material_from_msg clamps them
// or drops them.
TEST(MaterialMsg, ReadsWritesAndConvertsWithClampingAndExactFinishNames) {
  // "metalness missing first" shows that the first missing required member, in declaration order,
  // is the one named. A two-element array is enough because opacity and finish may be left off the
  // end.
  run_cases<MaterialMsg>({
      {"two required", R"({"metalness":1,"roughness":0.5})", "ok", nullptr},
      {"roughness missing", R"({"metalness":1})", "missing field `roughness`", nullptr},
      {"metalness missing first", R"({"finish":"wood"})", "missing field `metalness`", nullptr},
      {"array ending after roughness", R"([0.5,0.5])", "ok", nullptr},
      {"array too short", R"([0.5])", "invalid length 1, expected struct MaterialMsg with 4 elements", nullptr},
      {"a number", "1", "invalid type: integer `1`, expected struct MaterialMsg", nullptr},
      {"finish as a number", R"({"metalness":1,"roughness":1,"finish":3})",
       "invalid type: integer `3`, expected a string", nullptr},
  });
  // A null opacity reads as absent and is then not written at all.
  EXPECT_EQ(rewrite<MaterialMsg>(R"({"metalness":1,"roughness":0.5,"opacity":null})"),
            R"({"metalness":1.0,"roughness":0.5})");
  // An unknown finish name travels with the record...
  const auto marble = json::from_text<MaterialMsg>(R"({"metalness":1.5,"roughness":-1,"opacity":2,"finish":"marble"})");
  ASSERT_TRUE(marble);
  EXPECT_EQ(json::to_compact(*marble), R"({"metalness":1.5,"roughness":-1.0,"opacity":2.0,"finish":"marble"})");
  // ...and is dropped with the clamping when it becomes a scene material.
  const auto m = material_from_msg(*marble);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->metalness, 1.0f);
  EXPECT_EQ(m->roughness, 0.0f);
  EXPECT_EQ(m->opacity, 1.0f);
  EXPECT_FALSE(m->finish);
  // Written back from the scene, the material carries the clamped numbers and no finish key.
  EXPECT_EQ(json::to_compact(material_msg(*m)), R"({"metalness":1.0,"roughness":0.0,"opacity":1.0})");
  struct Case {
    const char* word;
    std::optional<zorvane_scene::Finish> finish;
  };
  using zorvane_scene::Finish;
  // Finish names must match exactly. "Wood" with a capital and "plastic " with a trailing space
  // still convert successfully (the result is dereferenced), but with no finish.
  for (const Case& c : {Case{"wood", Finish::Wood}, Case{"checker_plate", Finish::CheckerPlate},
                        Case{"plastic", Finish::Plastic}, Case{"Wood", std::nullopt}, Case{"plastic ", std::nullopt}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(material_from_msg(MaterialMsg{0.5f, 0.5f, std::nullopt, c.word})->finish, c.finish);
  }
  // An absent opacity is not written. The finish is written as its lower-case name.
  EXPECT_EQ(json::to_compact(material_msg(zorvane_scene::Material{0.25f, 0.5f, std::nullopt, Finish::Plastic})),
            R"({"metalness":0.25,"roughness":0.5,"finish":"plastic"})");
  // A NaN would be kept by the clamp and written as null into a project
  // that then cannot be read: refused here.
  const auto nan = material_from_msg(MaterialMsg{std::nanf(""), 0.5f, std::nullopt, std::nullopt});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "material metalness must be finite, got NaN");
}

TEST(PhysicsMsg, ReadsWritesAndConvertsTheSevenSettings) {
  // "[true]" reports length 2 because mass, the optional second member, is taken as absent, and
  // the count stops at friction. Six elements are accepted because ccd, the seventh member, may be
  // left off.
  run_cases<PhysicsMsg>({
      {"dynamic only", R"({"dynamic":true})", "missing field `friction`", nullptr},
      {"array of dynamic only", "[true]", "invalid length 2, expected struct PhysicsMsg with 7 elements", nullptr},
      {"array ending after angular_damping", "[false,null,1,0,0,0]", "ok", nullptr},
      {"ccd not a boolean", R"({"dynamic":true,"friction":1,"restitution":0,"linear_damping":0,"angular_damping":0,"ccd":1})",
       "invalid type: integer `1`, expected a boolean", nullptr},
  });
  // Five members already in writer order with float literals come back byte for byte.
  const char* five = R"({"dynamic":false,"friction":0.5,"restitution":0.25,"linear_damping":0.1,"angular_damping":0.2})";
  EXPECT_EQ(rewrite<PhysicsMsg>(five), five);
  // Keys may arrive in any order. On output a null mass is omitted and ccd is written last, after
  // angular_damping.
  EXPECT_EQ(rewrite<PhysicsMsg>(R"({"ccd":true,"mass":null,"dynamic":true,"friction":1,"restitution":0,)"
                                R"("linear_damping":0,"angular_damping":0})"),
            R"({"dynamic":true,"friction":1.0,"restitution":0.0,"linear_damping":0.0,"angular_damping":0.0,"ccd":true})");
  // Only kind, mass and friction are set. The zeros in the expected output come from BodyProps'
  // own defaults.
  zorvane_physics::BodyProps kinematic;
  kinematic.kind = zorvane_physics::BodyKind::Kinematic;
  kinematic.mass = 2.5;
  kinematic.friction = 0.8;
  // A kinematic body is written as dynamic false. Its mass appears between dynamic and friction,
  // and ccd is absent.
  const PhysicsMsg written = physics_msg(kinematic);
  EXPECT_EQ(json::to_compact(written),
            R"({"dynamic":false,"mass":2.5,"friction":0.8,"restitution":0.0,"linear_damping":0.0,"angular_damping":0.0})");
  // Read back, a kinematic body becomes a static one.
  const auto back = physics_from_msg(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, zorvane_physics::BodyKind::Static);
  EXPECT_EQ(back->mass, 2.5);
  // PhysicsMsg members in order: dynamic, mass, friction, restitution, linear_damping,
  // angular_damping, ccd. dynamic true converts to Dynamic.
  EXPECT_EQ(physics_from_msg(PhysicsMsg{true, {}, 1, 0, 0, 0, true})->kind, zorvane_physics::BodyKind::Dynamic);
  // The fifth member, linear_damping, is infinite. It is refused, and the message prints the value
  // as inf.
  const auto inf = physics_from_msg(PhysicsMsg{true, {}, 1, 0, INFINITY, 0, false});
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message(), "physics linear_damping must be finite and not negative, got inf");
  // The checks of a physics declaration: a mass must be positive, the
  // contact numbers not negative.
  EXPECT_EQ(physics_from_msg(PhysicsMsg{true, -2.0, 1, 0, 0, 0, false}).error().message(),
            "physics mass must be positive, got -2");
  EXPECT_EQ(physics_from_msg(PhysicsMsg{true, 0.0, 1, 0, 0, 0, false}).error().message(),
            "physics mass must be positive, got 0");
  EXPECT_EQ(physics_from_msg(PhysicsMsg{false, {}, -0.5, 0, 0, 0, false}).error().message(),
            "physics friction must be finite and not negative, got -0.5");
  EXPECT_EQ(physics_from_msg(PhysicsMsg{false, {}, 1, -1, 0, 0, false}).error().message(),
            "physics restitution must be finite and not negative, got -1");
}

// The transform is a flat array of 16 numbers and must have exactly that length.
TEST(VisualAssetMsg, ReadsWritesAndConvertsTheColumnMajorMatrix) {
  const std::string identity = "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]";
  // Fifteen numbers give a length error on both paths. Seventeen give "trailing characters" on one
  // path and a length error on the other, as in the thirteen-element obstacle case.
  const std::string fifteen = R"({"url":"u","prim_path":"/p","transform":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]})";
  const std::string seventeen = R"({"url":"u","prim_path":"/p","transform":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1,0]})";
  // Positional order is url, prim_path, color_override, transform. Dropping the transform, as in
  // the next case, reports length 3.
  const std::string as_array = R"(["u","/p",true,)" + identity + "]";
  run_cases<VisualAssetMsg>({
      {"array of all four", as_array.c_str(), "ok", nullptr},
      {"array without transform", R"(["u","/p",false])",
       "invalid length 3, expected struct VisualAssetMsg with 4 elements", nullptr},
      {"array of the url alone", R"(["u"])", "invalid length 1, expected struct VisualAssetMsg with 4 elements", nullptr},
      {"nothing", "{}", "missing field `url`", nullptr},
      {"transform missing after prim_path", R"({"url":"u","prim_path":"p"})", "missing field `transform`", nullptr},
      {"fifteen numbers", fifteen.c_str(), "invalid length 15, expected an array of length 16", nullptr},
      {"seventeen numbers", seventeen.c_str(), "trailing characters", "invalid length 17, expected 16 elements in sequence"},
  });
  zorvane_model::VisualAsset asset{"/cell/fixture.usd", "/World/Fixture", {}, false};
  // In column-major order the translation sits at indices 12 to 14, here (1, 2, 3).
  asset.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
  // The url written comes from the URL function, not from the asset's own path.
  VisualAssetMsg m = visual_asset_msg(asset, fixed_url("/mesh-assets/0/fixture.usd"));
  // A false color_override is omitted from the output.
  EXPECT_EQ(json::to_compact(m), R"({"url":"/mesh-assets/0/fixture.usd","prim_path":"/World/Fixture",)"
                                 R"("transform":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,1.0,2.0,3.0,1.0]})");
  // When true, color_override is written between prim_path and transform.
  m.color_override = true;
  EXPECT_TRUE(json::to_compact(m).starts_with(
      R"({"url":"/mesh-assets/0/fixture.usd","prim_path":"/World/Fixture","color_override":true,"transform":[)"));
  const auto back = visual_asset_from_msg(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, "/mesh-assets/0/fixture.usd");
  // Index 13 is the y translation in column-major order, and it is carried through unchanged.
  EXPECT_EQ(back->transform[13], 2.0);
  // A single NaN anywhere in the matrix refuses the conversion.
  m.transform[5] = std::nan("");
  EXPECT_EQ(visual_asset_from_msg(m).error().message(), "visual asset transform must be finite, got NaN");
}

TEST(LegendMsg, ReadsAndWritesTitleAndSwatchesInOrder) {
  // Errors inside a stop surface with the text of the colour or stop reader itself. A stop given
  // as an array must hold both color and label.
  run_cases<LegendMsg>({
      {"no title", R"({"stops":[]})", "missing field `title`", nullptr},
      {"title only", R"({"title":"film"})", "missing field `stops`", nullptr},
      {"colour of two", R"({"title":"t","stops":[{"color":[1,0],"label":""}]})",
       "invalid length 2, expected an array of length 3", nullptr},
      {"colour as text", R"({"title":"t","stops":[{"color":"red","label":""}]})",
       "invalid type: string \"red\", expected an array of length 3", nullptr},
      {"stop array short", R"({"title":"t","stops":[[[1,0,0]]]})",
       "invalid length 1, expected struct LegendStopMsg with 2 elements", nullptr},
  });
  // An empty stop list is written as [], not omitted.
  EXPECT_EQ(rewrite<LegendMsg>(R"({"title":"t","stops":[]})"), R"({"title":"t","stops":[]})");
  const char* two = R"({"title":"µm","stops":[{"color":[1.0,0.5,0.0],"label":""},{"color":[0.1,0.2,0.3],"label":"thin"}]})";
  // A stop may be an object with keys in any order or a positional [color, label] pair. Both are
  // written as objects with color first, keeping stop order, and the non-ASCII title passes
  // through unchanged.
  EXPECT_EQ(rewrite<LegendMsg>(R"({"stops":[{"label":"","color":[1,0.5,0]},[[0.1,0.2,0.3],"thin"]],"title":"µm"})"), two);
  // Converting into a scene legend and back reproduces the same text exactly.
  const auto legend = legend_from_msg(*json::from_text<LegendMsg>(two));
  ASSERT_TRUE(legend);
  EXPECT_EQ(json::to_compact(legend_msg(*legend)), two);
  LegendMsg bad = *json::from_text<LegendMsg>(two);
  // A non-finite channel in any stop refuses the conversion, and the message prints -inf.
  bad.stops[1].color[2] = -INFINITY;
  EXPECT_EQ(legend_from_msg(bad).error().message(), "legend colour must be finite, got -inf");
}

TEST(AttachmentMsg, ReadsWritesAndResolvesNamesAgainstTheScene) {
  run_cases<AttachmentMsg>({
      {"robot missing is fine, touch_links is not", R"({"link":"l","grasp":[[0,0,0],[0,0,0,1]]})",
       "missing field `touch_links`", nullptr},
      {"empty array", "[]", "invalid length 1, expected struct AttachmentMsg with 4 elements", nullptr},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct AttachmentMsg", nullptr},
      {"grasp inside fails as a pose", R"({"link":"l","grasp":{"position":[0,0,0]},"touch_links":[]})",
       "missing field `quaternion`", nullptr},
  });
  using scene_test::two_arms;
  // Two robots built from two_arms(false), named "first" and "second". The attachment checks below
  // use link names from two_arms.
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  scene.add_robot(two_arms(false), std::string("first"), zorvane_base::Pose::identity());
  scene.add_robot(two_arms(false), std::string("second"), scene_test::at(2, 0, 0));

  // The helper dereferences the parse result, so it assumes each document here reads successfully.
  const auto read = [](const char* doc) { return *json::from_text<AttachmentMsg>(doc); };
  // With no robot named, the attachment resolves to robot 0. The grasp quaternion [0,0,0,2] comes
  // out as [0,0,0,1], and the duplicated touch link is kept as two entries.
  const auto on_first = attachment_from_msg(
      scene.robots, "crate", read(R"({"link":"left_hand","grasp":[[0,0,0.1],[0,0,0,2]],"touch_links":["left_finger","left_finger"]})"));
  ASSERT_TRUE(on_first);
  EXPECT_EQ(on_first->robot, RobotIndex(0));
  EXPECT_EQ(on_first->obstacle, "crate");
  EXPECT_EQ(on_first->grasp.quat_xyzw(), (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_EQ(on_first->touch_links.size(), 2u);
  EXPECT_EQ(on_first->touch_links[0], on_first->touch_links[1]);
  // On the way back, the attachment on robot 0 is written with robot null and the grasp as a keyed
  // pose object.
  EXPECT_EQ(json::to_compact(attachment_msg(scene, *on_first)),
            R"({"robot":null,"link":"left_hand","grasp":{"position":[0.0,0.0,0.1],"quaternion":[0.0,0.0,0.0,1.0]},)"
            R"("touch_links":["left_finger","left_finger"]})");
  // Naming "second" resolves to index 1, and an empty touch_links is accepted.
  const auto on_second = attachment_from_msg(
      scene.robots, "crate", read(R"({"robot":"second","link":"right_hand","grasp":[[0,0,0],[0,0,0,0]],"touch_links":[]})"));
  ASSERT_TRUE(on_second);
  EXPECT_EQ(on_second->robot, RobotIndex(1));
  EXPECT_TRUE(on_second->touch_links.empty());
  // An attachment on a robot other than the first is written with that robot's scene name.
  EXPECT_TRUE(json::to_compact(attachment_msg(scene, *on_second)).starts_with(R"({"robot":"second","link":"right_hand",)"));

  struct Case {
    const char* name;
    const char* doc;
    const char* message;
  };
  // Each refusal names the first unknown name in check order: the robot before the link (so
  // "ghost", not "nope"), then the link, then each touch link. All three use the same message
  // form.
  const Case refusals[] = {
      {"unknown robot, though the link fails too", R"({"robot":"ghost","link":"nope","grasp":[[0,0,0],[0,0,0,1]],"touch_links":[]})",
       "unknown robot or link `ghost`"},
      {"unknown link", R"({"link":"nope","grasp":[[0,0,0],[0,0,0,1]],"touch_links":["left_hand"]})",
       "unknown robot or link `nope`"},
      {"unknown touch link", R"({"link":"left_hand","grasp":[[0,0,0],[0,0,0,1]],"touch_links":["left_hand","claw"]})",
       "unknown robot or link `claw`"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_from_msg(scene.robots, "crate", read(c.doc)).error().message(), c.message);
  }
  // An empty robot list with no robot named gets its own message, which names the obstacle.
  EXPECT_EQ(attachment_from_msg({}, "crate", read(R"({"link":"l","grasp":[[0,0,0],[0,0,0,1]],"touch_links":[]})"))
                .error()
                .message(),
            "attachment of `crate` names no robot and the scene has none");
}

TEST(ObstacleMsg, ASceneObstacleBecomesItsRecordAndTheListKeepsSceneOrder) {
  using scene_test::at;
  using scene_test::box;
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  // A scene with no obstacles yields an empty list.
  EXPECT_TRUE(obstacles_message(scene, fixed_url("")).obstacles.empty());
  scene.add_robot(scene_test::two_arms(false), std::string("first"), zorvane_base::Pose::identity());
  scene.add_robot(scene_test::two_arms(false), std::string("second"), at(3, 0, 0));
  ASSERT_TRUE(scene.add_obstacle("table", box(1, 1, 0.1), at(0, 0, -1)));
  ASSERT_TRUE(scene.add_obstacle("crate", box(0.04, 0.04, 0.04), at(3.7, -0.25, 0.5)));
  ASSERT_TRUE(scene.set_obstacle_walkable("table", true));
  // The table's fields are set directly on the scene entry before the crate is attached.
  auto& table = scene.obstacles[0];
  table.enabled = false;
  table.color = std::array<float, 3>{0.5f, 0.25f, 1.0f};
  table.material = zorvane_scene::Material{0.0f, 0.75f, 0.5f, zorvane_scene::Finish::Wood};
  table.legend = zorvane_scene::Legend{"heat", {{{1, 0, 0}, "hot"}}};
  zorvane_physics::BodyProps props;
  props.kind = zorvane_physics::BodyKind::Dynamic;
  props.friction = 0.5;
  table.physics = props;
  // The full record shows the writer's member order: name, geometry, pose, enabled, visible,
  // walkable, color, material, legend, attached_to, physics.
  const std::string wood = R"({"name":"table","geometry":{"kind":"box","size":[1.0,1.0,0.1]},)"
                           R"("pose":{"position":[0.0,0.0,-1.0],"quaternion":[0.0,0.0,0.0,1.0]},)"
                           R"("enabled":false,"visible":true,"walkable":true,"color":[0.5,0.25,1.0],)"
                           R"("material":{"metalness":0.0,"roughness":0.75,"opacity":0.5,"finish":"wood"},)"
                           R"("legend":{"title":"heat","stops":[{"color":[1.0,0.0,0.0],"label":"hot"}]},)"
                           R"("attached_to":null,"physics":{"dynamic":true,"friction":0.5,"restitution":0.0,)"
                           R"("linear_damping":0.0,"angular_damping":0.0}})";
  const std::vector<std::string> touch{"right_finger"};
  // The crate is attached to robot 1 on right_hand, so its record must name that robot.
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(1), "crate", {.link = "right_hand", .touch_links = touch}));
  const ObstaclesMessage msg = obstacles_message(scene, fixed_url(""));
  ASSERT_EQ(msg.obstacles.size(), 2u);
  EXPECT_EQ(json::to_compact(msg.obstacles[0]), wood);
  const ObstacleMsg& crate = msg.obstacles[1];
  ASSERT_TRUE(crate.attached_to);
  // The attached robot is written by its scene name.
  EXPECT_EQ(crate.attached_to->robot, "second");
  EXPECT_EQ(crate.attached_to->link, "right_hand");
  // The carried obstacle's record holds the pose the scene last gave it.
  EXPECT_EQ(crate.pose, pose_msg(scene.obstacles[1].pose));
  // Read back, the record names the same things.
  EXPECT_EQ(*json::from_text<ObstacleMsg>(json::to_compact(crate)), crate);
}

TEST(ObstacleMsg, TheStrictWriterRefusesANumberJsonCannotHold) {
  // A project file is written with the strict writer: a NaN colour would
  // otherwise be written as null and the file could not be read back.
  ObstacleMsg m = *json::from_text<ObstacleMsg>(obstacle_with(R"(,"color":[1,0,0])"));
  m.color->at(1) = std::nanf("");
  // The ordinary pretty writer accepts the NaN and writes it as null, which the "null," search
  // detects because another channel follows it.
  EXPECT_NE(json::to_pretty(m).find("null,"), std::string::npos);
  const auto strict = json::to_pretty_strict(m);
  ASSERT_FALSE(strict);
  // The strict writer refuses, and the message gives the field path with the element index.
  EXPECT_EQ(strict.error().message(), "field `color[1]` holds NaN, which JSON cannot represent");
}
