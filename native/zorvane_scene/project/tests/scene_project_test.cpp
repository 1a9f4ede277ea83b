// Confirms the conversion between a cell and its project document: a cell
// of plain-shape robots (one with declared groups, a welded tool with a
// group and a link pair the user added, one riding a cart) with obstacles,
// an attachment, contacts, frames, programs and physics declarations saves,
// loads into a fresh scene and saves again to the same text; the records
// carry what the scene holds; and applying a document checks the robots
// before it changes anything, then stops at the first refusal with its text.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_model/compose.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

using namespace scene_test;
using namespace zorvane_scene::project;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
namespace coat = zorvane_scene::coat;

namespace scene_project_test_file {
namespace {

// The arm again, now with collision boxes on its base and first link so the scene's collision
// checks have shapes to work with.
const std::string kArm = R"(<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="l1"><collision><origin xyz="0.1 0 0"/><geometry><box size="0.2 0.05 0.05"/></geometry></collision></link>
  <link name="flange"/>
  <joint name="j1" type="revolute"><parent link="base_link"/><child link="l1"/><origin xyz="0 0 0.1"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
  <joint name="j2" type="fixed"><parent link="l1"/><child link="flange"/><origin xyz="0.2 0 0"/></joint>
</robot>)";

// The gripper with collision boxes on palm and finger and one prismatic drive.
const std::string kGripper = R"(<robot name="gripper">
  <link name="palm"><collision><geometry><box size="0.04 0.08 0.02"/></geometry></collision></link>
  <link name="finger"><collision><geometry><box size="0.01 0.01 0.03"/></geometry></collision></link>
  <joint name="drive" type="prismatic"><parent link="palm"/><child link="finger"/>
    <axis xyz="0 1 0"/><limit lower="0" upper="0.04" velocity="1" effort="20"/></joint>
</robot>)";

// Any USD source fails; every robot in the cell comes from URDF text, so loading never depends on
// this loader succeeding.
const UsdLoader kNoUsd = [](const std::string&, const std::string&) -> zorvane_base::Result<zorvane_model::RobotModel, std::string> {
  return std::unexpected(std::string("no USD here"));
};

// Welds the gripper 0.01 above the arm's flange with `g_` on its names, then adds what the project
// must carry beyond the weld: a group `wrist` ending at `g_palm` and the user pair (l1, g_finger).
// The save-load test checks that both survive.
zorvane_model::RobotModelPtr welded_tool() {
  auto arm = zorvane_model::RobotModel::from_urdf_str(kArm).value();
  auto gripper = zorvane_model::RobotModel::from_urdf_str(kGripper).value();
  auto tool = zorvane_model::attach_tool(arm, gripper, at(0, 0, 0.01), {.flange = "flange", .prefix = "g_"}).value();
  // Declared on top of what the weld produces, and a pair the user allows.
  tool = tool.define_group("wrist", "g_palm", std::nullopt, std::nullopt).value();
  tool = zorvane_model::allow_collisions(tool, std::vector<std::pair<std::string, std::string>>{{"l1", "g_finger"}})
             .value();
  return std::make_shared<const zorvane_model::RobotModel>(std::move(tool));
}

coat::Applicator gun() { return {0.25, coat::Pattern::Round{0.1, 1}, 1e-6, 0.6, 1.0}; }

// A vehicle device along two waypoints with one station, `home`, at distance 0; its body names the
// `cart_body` obstacle the cell adds, and the rider robot mounts onto it.
seq::Device cart() {
  seq::DeviceKind::Vehicle v;
  v.path.waypoints = {{1, 2, 0}, {1, 5, 0}};
  v.path.stations = {{"home", 0}};
  v.start = "home";
  v.body = {"cart_body"};
  v.speed = 0.5;
  return seq::Device{"cart", {std::move(v)}};
}

// The cell every test starts from.
Scene cell() {
  // Robots go in at fixed indices, 0 `pair`, 1 `tool_arm`, 2 `rider`, and obstacles in insertion
  // order, 0 table, 1 pillar, 2 step, 3 ball, 4 cart_body; the refusal tests edit records by these
  // indices.
  Scene s = Scene::empty();
  s.add_robot(two_arms(true), std::string("pair"), turned(Eigen::Vector3d::UnitZ(), 0.3, {0.5, 0, 0}));
  s.add_robot(welded_tool(), std::string("tool_arm"), at(2, 0, 0));
  s.add_robot(from_urdf_text(kArm), std::string("rider"), at(0, 0, 0));
  // Six positions for robot 0 only; the other robots keep their defaults.
  EXPECT_TRUE(s.set_joint_positions_for(RobotIndex(0), {0.1, -0.2, 0.01, 0.3, 0.2, 0.02}));

  EXPECT_TRUE(s.add_obstacle("table", box(1, 0.6, 0.05), at(0.8, 0, 0.3)));
  EXPECT_TRUE(s.add_obstacle("pillar", zorvane_model::Cylinder{0.1, 1.0}, at(-1, 1, 0.5)));
  EXPECT_TRUE(s.add_obstacle("step", box(0.4, 0.4, 0.1), at(-1, -1, 0.05)));
  EXPECT_TRUE(s.add_obstacle("ball", zorvane_model::Sphere{0.02}, at(0.7, 0.25, 0.5)));
  EXPECT_TRUE(s.add_obstacle("cart_body", box(0.6, 0.4, 0.2), at(1, 2, -0.1)));
  auto& table = s.obstacles[0];
  table.color = std::array<float, 3>{0.2f, 0.3f, 0.4f};
  table.material = zorvane_scene::Material{0.5f, 0.25f, 0.75f, zorvane_scene::Finish::Wood};
  EXPECT_TRUE(s.set_obstacle_legend("table", zorvane_scene::Legend{"µm", {{{1, 0, 0}, "thin"}, {{0, 0, 1}, "thick"}}}));
  zorvane_physics::BodyProps physics;
  physics.kind = zorvane_physics::BodyKind::Dynamic;
  physics.mass = 2.5;
  physics.friction = 0.6;
  EXPECT_TRUE(s.set_obstacle_physics("ball", physics));
  // The pillar is disabled and hidden; the load test checks that the disabled state survives.
  s.obstacles[1].enabled = false;
  s.obstacles[1].visible = false;
  EXPECT_TRUE(s.set_obstacle_walkable("step", true));
  // The ball rides robot 0's `left` group; its record names that group's link, `left_hand`.
  EXPECT_TRUE(s.attach_obstacle_in_group(RobotIndex(0), "ball", {.group = std::string("left")}));

  s.add_frame("pick", at(0.3, 0.2, 0.1));
  // Lets the welded tool's `g_finger` touch the table; the record names the robot by its instance
  // name, `tool_arm`.
  EXPECT_TRUE(s.allow_link_obstacle_contact(RobotIndex(1), *s.robots[1].model->link_index("g_finger"), "table"));
  // No axis is set on this window; the record written for it carries (0, 0, 1).
  zorvane_collide::ContactWindow window;
  window.point = Eigen::Vector3d(0.8, 0, 0.3);
  window.radius = 0.01;
  window.angle = 0.1;
  EXPECT_TRUE(s.allow_object_obstacle_contact("ball", "table", window));

  s.define_signal("go", false);
  s.define_signal("weld", true);
  seq::Step wait{"wait", {}, {}, {}};
  wait.transition.value = seq::Condition::Elapsed{1.5};
  s.upsert_sequence(seq::Sequence{"main", {wait}});
  EXPECT_TRUE(s.upsert_scenario(seq::Scenario{"late", {{"go", true}}, {{"table", at(0.9, 0, 0.3)}}, {}, {}}));
  EXPECT_TRUE(s.add_weld_flash("spark", "weld", "pair"));

  EXPECT_TRUE(s.set_link_material(RobotIndex(0), "left_upper", 0.9, 0.1));
  EXPECT_TRUE(s.set_gripper_drive(RobotIndex(1), {.joints = std::vector<std::string>{"g_drive"}, .max_force = 15.0}));
  EXPECT_TRUE(s.set_robot_dynamics_with(RobotIndex(0), true, {.damping = 2.0}, false));

  s.upsert_device(cart());
  // The rider is mounted on the cart with a 0.1 z offset and then given a base pose of its own;
  // the record keeps the two apart.
  auto mounted = s.mount_robot_with_gear(RobotIndex(2), "cart", {.offset = at(0, 0, 0.1)});
  EXPECT_TRUE(mounted) << mounted.error().message();
  s.set_robot_base_pose_for(RobotIndex(2), at(1, 2.1, 0.2));
  // A carrier reference naming a catalog entry, its flange and flange pose, and the robot link it
  // mounts by; it must come back whole after loading.
  zorvane_scene::mounting::vehicle::VehicleMountReference carrier;
  carrier.carrier = zorvane_scene::part::CatalogRef{"cart-01", std::string("r3")};
  carrier.flange = "top";
  carrier.flange_pose = turned(Eigen::Vector3d::UnitZ(), 0.5, {0.1, 0, 0.3});
  carrier.mount = "base_link";
  EXPECT_TRUE(s.set_mount_reference(RobotIndex(2), carrier));
  return s;
}

// Returns an error as text rather than failing, so comparing two texts shows whichever message
// stopped a save.
std::string text_of(const Scene& scene) {
  auto p = to_project(scene);
  if (!p) return "error: " + p.error().message();
  auto t = p->to_json_checked();
  return t ? *t : "error: " + t.error().message();
}

// A document edited to be refused, and the refusal's text.
struct EditCase {
  const char* name;
  // Captureless lambdas convert to this plain function pointer; each one edits a copy of a good
  // document.
  void (*edit)(ProjectFile&);
  std::string message;
};

// Gives `ok` or the refusal's text, so a single string comparison checks both the outcome and the
// message.
std::string apply_message(Scene& scene, const ProjectFile& project) {
  auto r = apply_project(scene, project);
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(SceneProject, CellSavesLoadsAndSavesTheSameText) {
  const Scene original = cell();
  // Save, parse, rebuild from the document alone, save again: identical text means nothing was
  // lost or reordered on the way.
  const std::string first = text_of(original);
  auto doc = ProjectFile::from_json(first);
  ASSERT_TRUE(doc) << doc.error().message();
  // The loaded scene starts empty and rebuilds every robot from its source record through the
  // loader.
  auto loaded = scene_from_project(*doc, kNoUsd);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(text_of(*loaded), first);

  // What the text cannot show: the rebuilt state itself.
  ASSERT_EQ(loaded->robots.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded->robots[i].name, original.robots[i].name);
    // Base poses pass through text, so they are compared within 1e-15 rather than exactly.
    EXPECT_TRUE(near(loaded->robots[i].base_pose, original.robots[i].base_pose, 1e-15));
    EXPECT_EQ(loaded->robots[i].joint_positions, original.robots[i].joint_positions);
  }
  // The user's group and link pair on the welded tool survive.
  const auto& tool = *loaded->robots[1].model;
  EXPECT_TRUE(tool.group_index("wrist"));
  EXPECT_EQ(declared_allowed_collisions(tool), (std::vector<std::pair<std::string, std::string>>{{"l1", "g_finger"}}));
  EXPECT_EQ(loaded->check_collisions().size(), original.check_collisions().size());
  EXPECT_TRUE(loaded->robots[2].mount);
  EXPECT_TRUE(loaded->obstacles[2].walkable);
  EXPECT_FALSE(loaded->obstacles[1].enabled);
  ASSERT_EQ(loaded->attachments.size(), 1u);
  // The attached ball's pose is compared within 1e-12, a looser bound than the robot poses.
  EXPECT_TRUE(near(loaded->obstacles[3].pose, original.obstacles[3].pose, 1e-12));
}

TEST(SceneProject, RecordsCarryWhatTheSceneHolds) {
  const Scene s = cell();
  const ProjectFile p = to_project(s).value();
  EXPECT_EQ(p.version, 2u);
  ASSERT_EQ(p.robots.size(), 3u);

  const ProjectRobotMsg& pair = p.robots[0];
  EXPECT_EQ(pair.name, std::optional<std::string>("pair"));
  // Groups declared on a URDF model are written; the welded tool writes the
  // ones beyond what its weld produces.
  ASSERT_EQ(pair.groups.size(), 2u);
  EXPECT_EQ(pair.groups[0], (GroupSpecMsg{"left", "left_hand", {"left_shoulder", "left_elbow"}, std::nullopt}));
  ASSERT_EQ(pair.link_materials.size(), 1u);
  EXPECT_EQ(pair.link_materials[0], (LinkMaterialMsg{"left_upper", 0.9, 0.1}));
  ASSERT_TRUE(pair.dynamics);
  // The cell set only damping, yet the record holds a mass floor of 0.2 and floating false, while
  // max force stays absent.
  EXPECT_EQ(pair.dynamics->mass_floor, std::optional<double>(0.2));
  EXPECT_EQ(pair.dynamics->floating, std::optional<bool>(false));
  EXPECT_FALSE(pair.dynamics->max_force);
  EXPECT_FALSE(pair.mount);
  EXPECT_FALSE(pair.gripper_drive);

  const ProjectRobotMsg& tool = p.robots[1];
  ASSERT_TRUE(tool.gripper_drive);
  // A finger mass of 0.2 appears although the cell gave only the joints and a maximum force.
  EXPECT_EQ(tool.gripper_drive->finger_mass, std::optional<double>(0.2));
  EXPECT_EQ(tool.gripper_drive->joints, std::vector<std::string>{"g_drive"});
  // Only the pair the user added is written for the welded tool.
  EXPECT_EQ(tool.allowed_collisions, (std::vector<std::pair<std::string, std::string>>{{"l1", "g_finger"}}));
  EXPECT_TRUE(std::holds_alternative<RobotSourceMsg::Composite>(tool.source));
  EXPECT_FALSE(tool.groups.empty());

  const ProjectRobotMsg& rider = p.robots[2];
  ASSERT_TRUE(rider.mount);
  EXPECT_EQ(rider.mount->device, "cart");
  // Mount offset and base pose are kept apart: 0.1 z in the mount, (1, 2.1, 0.2) as the base pose.
  EXPECT_EQ(rider.mount->offset.position, (std::array<double, 3>{0, 0, 0.1}));
  EXPECT_EQ(rider.base_pose.position, (std::array<double, 3>{1, 2.1, 0.2}));

  ASSERT_EQ(p.obstacles.size(), 5u);
  EXPECT_TRUE(p.obstacles[3].attached_to);
  EXPECT_EQ(p.obstacles[3].attached_to->link, "left_hand");
  EXPECT_FALSE(p.obstacles[4].attached_to);
  EXPECT_EQ(p.obstacles[0].material->finish, std::optional<std::string>("wood"));
  // The contact is named by robot instance, link and obstacle names, not by indices.
  EXPECT_EQ(p.allowed_contacts, (std::vector<AllowedContactMsg>{{"tool_arm", "g_finger", "table"}}));
  ASSERT_EQ(p.allowed_object_contacts.size(), 1u);
  EXPECT_EQ(p.allowed_object_contacts[0].window->axis, (std::array<double, 3>{0, 0, 1}));
  EXPECT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.signals.size(), 2u);
  EXPECT_EQ(p.flashes.size(), 1u);
  EXPECT_EQ(p.scenarios.size(), 1u);
  // Saving the same scene twice gives equal documents.
  EXPECT_EQ(to_project(s).value(), p);

  // A mesh path keeps its text, its extension in lower case.
  Scene meshes = Scene::empty();
  meshes.obstacles.push_back(zorvane_scene::Obstacle{"part", zorvane_model::Mesh{"/m/Part.STL", {1, 1, 1}}, {}, {}});
  const ProjectFile with_mesh = to_project(meshes).value();
  const auto& geometry = with_mesh.obstacles[0].geometry;
  EXPECT_EQ(std::get<zorvane_scene::wire::GeometryMsg::Mesh>(geometry).url, "/m/Part.STL");
  EXPECT_EQ(std::get<zorvane_scene::wire::GeometryMsg::Mesh>(geometry).ext, "stl");

  // An empty scene: empty lists, and three keys left out when written.
  const ProjectFile empty = to_project(Scene::empty()).value();
  // An empty scene gives a document equal to a default one.
  EXPECT_EQ(empty, ProjectFile{});
}

TEST(SceneProject, ToolpathsTravelAsRecordsAndAreCheckedWhenApplied) {
  namespace tp = zorvane_scene::toolpath;
  Scene s = Scene::empty();
  s.add_toolpath(tp::Toolpath{"t", "part", {tp::ToolMove{tp::Rapid{}, {tp::PathTarget{}}, {}},
                                            tp::ToolMove{tp::Feed{0.02}, {tp::PathTarget{{1, 0, 0}, {0, 1, 0}, 0.5}}, "b"}}});
  ProjectFile written = to_project(s).value();
  ASSERT_EQ(written.toolpaths.size(), 1u);
  Scene back = Scene::empty();
  // The record goes through JSON text before being applied, so it must survive serialisation as
  // well.
  ASSERT_TRUE(apply_project(back, ProjectFile::from_json(written.to_json()).value()));
  ASSERT_EQ(back.toolpaths.size(), 1u);
  EXPECT_EQ(tp::toolpath_msg(back.toolpaths[0]), written.toolpaths[0]);
  // A zero feed on move 1, the second move counting from 0, must be refused when applied; the
  // expected text names the toolpath twice.
  std::get<tp::ToolMoveMsg::Feed>(written.toolpaths[0].moves[1]).feed = 0;
  EXPECT_EQ(apply_project(back, written).error().message(),
            "project does not fit this scene: toolpath `t`: toolpath `t`: move 1 has a non-positive feed");
}

TEST(SceneProject, ProcessSettingsTravelAsRecords) {
  Scene s = Scene::empty();
  ASSERT_TRUE(s.define_applicator("gun", gun()));
  coat::Applicator fan = gun();
  fan.pattern = coat::Pattern::Measured{{0, 0.01, 0.02}, {1, 0.5, 0}};
  ASSERT_TRUE(s.define_applicator("fan", fan));
  ASSERT_TRUE(s.define_brush({"wet", "gun", 0.5, 0.2, 0.1}));
  ASSERT_TRUE(s.define_brush({"dry", "fan"}));
  const ProjectFile written = to_project(s).value();
  ASSERT_EQ(written.applicators.size(), 2u);
  EXPECT_EQ(written.applicators[1].applicator(), fan);
  Scene back = Scene::empty();
  // An applicator only the target scene holds; the equality below shows applying replaces the list
  // rather than merging into it.
  ASSERT_TRUE(back.define_applicator("stale", gun()));
  ASSERT_TRUE(apply_project(back, ProjectFile::from_json(written.to_json()).value()));
  EXPECT_EQ(back.applicators, s.applicators);
  EXPECT_EQ(back.brushes, s.brushes);
  // A brush naming an applicator the scene has but the document lacks.
  ProjectFile lacking = written;
  // Removes `gun`, which brush `wet` still names; the scene holds `gun` from the last apply, yet
  // the document is refused, so brushes are checked against the document's applicators.
  lacking.applicators.erase(lacking.applicators.begin());
  EXPECT_EQ(apply_project(back, lacking).error().message(),
            "project does not fit this scene: brush `wet` references unknown applicator `gun`");
}

TEST(SceneProject, MountReferenceTravelsWhole) {
  const Scene original = cell();
  auto loaded = scene_from_project(ProjectFile::from_json(text_of(original)).value(), kNoUsd);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->robots[2].mount->reference);
  // The whole carrier reference compares equal after the round trip, not just the device name.
  EXPECT_EQ(*loaded->robots[2].mount->reference, *original.robots[2].mount->reference);
}

TEST(ApplyProject, ChecksChangeNothingAndRefusalsCarryTheirTexts) {
  const Scene base = cell();
  const ProjectFile good = to_project(base).value();
  // Each edit breaks one robot-level rule; the text comparison after applying shows the scene was
  // left exactly as before.
  const EditCase cases[] = {
      {"robot count", [](ProjectFile& p) { p.robots.pop_back(); },
       "project does not fit this scene: project has 2 robots, scene has 3"},
      {"joint count", [](ProjectFile& p) { p.robots[1].joint_positions.pop_back(); },
       "project does not fit this scene: project robot 1 has 1 DOF, scene robot has 2"},
      {"names repeat", [](ProjectFile& p) { p.robots[2].name = "pair"; },
       "project does not fit this scene: duplicate robot instance name `pair`"},
      {"an unnamed robot keeps its name", [](ProjectFile& p) {
         // Without a name, robot 0 keeps its scene name `pair`, so naming robot 1 `pair` repeats
         // it.
         p.robots[0].name.reset();
         p.robots[1].name = "pair";
       },
       "project does not fit this scene: duplicate robot instance name `pair`"},
      {"an invalid connection plan before the robots", [](ProjectFile& p) {
         // With one robot too few and a default port with an empty name, the port error is
         // reported, so the connection plan is checked before the robot count.
         p.robots.pop_back();
         p.connection_plan.ports.emplace_back();
       },
       "project does not fit this scene: invalid or duplicate connection port: \"\""},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFile p = good;
    c.edit(p);
    Scene scene = base;
    EXPECT_EQ(apply_message(scene, p), c.message);
    EXPECT_EQ(text_of(scene), text_of(base));
  }
}

TEST(ApplyProject, StopsAtTheFirstRefusalOfAStep) {
  const Scene base = cell();
  const ProjectFile good = to_project(base).value();
  // Each edit breaks one later step of applying; only the prefix of each refusal is compared.
  const EditCase cases[] = {
      {"walkable cylinder", [](ProjectFile& p) { p.obstacles[1].walkable = true; },
       "`pillar` is not a box — only an upright box has the flat top face a foothold needs"},
      {"attachment link", [](ProjectFile& p) { p.obstacles[3].attached_to->link = "wing"; },
       "project does not fit this scene: attachment of `ball` references unknown robot or link `wing`"},
      {"motion robot", [](ProjectFile& p) { p.motions.push_back({"m", std::string("ghost"), std::nullopt, {}}); },
       "project does not fit this scene: motion `m` references unknown robot `ghost`"},
      {"contact robot", [](ProjectFile& p) { p.allowed_contacts[0].robot = "ghost"; },
       "project does not fit this scene: allowed contact references unknown robot `ghost`"},
      {"contact link", [](ProjectFile& p) { p.allowed_contacts[0].link = "wing"; },
       "project does not fit this scene: allowed contact references unknown link `wing`"},
      {"contact obstacle", [](ProjectFile& p) { p.allowed_contacts[0].obstacle = "ghost"; },
       "project does not fit this scene: unknown obstacle `ghost`"},
      {"window axis", [](ProjectFile& p) { p.allowed_object_contacts[0].window->axis = {0, 0, 0}; },
       "project does not fit this scene: contact window axis must not be zero"},
      {"mount device", [](ProjectFile& p) { p.robots[2].mount->device = "table"; },
       "project does not fit this scene: robot `rider` mount: unknown device `table`"},
      {"mount reference", [](ProjectFile& p) { p.robots[2].mount->reference->mount = "l1"; },
       "project does not fit this scene: robot `rider` mount reference: mounting frame `l1` must be fixed to the "
       "model root"},
      {"gait contact", [](ProjectFile& p) {
         p.robots[2].mount->gait = GaitMsg{};
         // The contact kind `Sole` differs only in case from the accepted `sole` and is still
         // refused.
         p.robots[2].mount->gait->legs = {{"a", "l1", "Sole"}};
       },
       "project does not fit this scene: robot `rider` gait: leg `a`: contact must be point, sole or sole_yaw_free, "
       "got `Sole`"},
      {"io node robot", [](ProjectFile& p) {
         p.io.nodes.push_back({"rc", zorvane_scene::iomap::IoNodeKind::RobotController{{"pair", "ghost"}}, {}, {}, {},
                               {}, {}});
       },
       "unknown robot `ghost`"},
      {"link material", [](ProjectFile& p) { p.robots[0].link_materials[0].link = "wing"; },
       "project does not fit this scene: robot `pair` link material: unknown link `wing`"},
      {"applicator", [](ProjectFile& p) {
         p.applicators.push_back(ApplicatorMsg::from("gun", gun()));
         // The quote in this name appears unescaped in the refusal; setting max range equal to
         // standoff breaks the rule that it must exceed it.
         p.applicators.push_back(ApplicatorMsg::from("bad\"gun", gun()));
         p.applicators.back().max_range = p.applicators.back().standoff;
       },
       "project does not fit this scene: applicator `bad\"gun`: applicator: max_range must exceed the reference "
       "standoff"},
      {"brush", [](ProjectFile& p) { p.brushes.push_back({"b", "gun", -1, 0, 0}); },
       "project does not fit this scene: brush `b`: flow must be >= 0, got -1"},
      {"brush applicator", [](ProjectFile& p) {
         p.applicators.push_back(ApplicatorMsg::from("gun", gun()));
         // `b` resolves against the document's own `gun`, so the refusal falls on `c`, whose
         // applicator is defined nowhere.
         p.brushes.push_back({"b", "gun"});
         p.brushes.push_back({"c", "other"});
       },
       "project does not fit this scene: brush `c` references unknown applicator `other`"},
      {"obstacle geometry", [](ProjectFile& p) {
         // A negative box size on `step`; the text after the obstacle's name is not compared.
         std::get<zorvane_scene::wire::GeometryMsg::Box>(p.obstacles[2].geometry).size[0] = -1;
       },
       "obstacle `step`: "},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectFile p = good;
    c.edit(p);
    Scene scene = base;
    EXPECT_EQ(apply_message(scene, p).substr(0, c.message.size()), c.message);
  }
  // The obstacles before the walkable cylinder are in; those after are not
  // made walkable.
  ProjectFile p = good;
  // The pillar is obstacle 1: the table before it is already added, while the step after it is
  // never made walkable.
  p.obstacles[1].walkable = true;
  Scene scene = base;
  ASSERT_FALSE(apply_project(scene, p));
  EXPECT_TRUE(scene.obstacle_index("table"));
  EXPECT_FALSE(scene.obstacles[2].walkable);
}

TEST(ApplyProject, ReplacesTheScenesLists) {
  Scene scene = cell();
  ProjectFile p = to_project(scene).value();
  // Renamed robots are found by their new names in the same document; two
  // obstacles of one name get distinct ones; contacts are replaced.
  p.robots[1].name = "welder";
  p.allowed_contacts[0].robot = "welder";
  // A detached copy of the table, so two obstacles share the name `table`.
  p.obstacles.push_back(p.obstacles[0]);
  p.obstacles.back().attached_to.reset();
  p.allowed_object_contacts.clear();
  // The rider is mounted; its recorded base pose must win over the pose mounting alone would give
  // it.
  p.robots[2].base_pose.position = {4, 4, 4};
  ASSERT_EQ(apply_message(scene, p), "ok");
  EXPECT_EQ(scene.robots[1].name, "welder");
  // The second `table` receives the suffix `_2`.
  EXPECT_EQ(scene.obstacles.back().name, "table_2");
  EXPECT_EQ(scene.allowed_contacts.size(), 1u);
  EXPECT_TRUE(scene.allowed_object_contacts.empty());
  // A mounted robot ends where its record says, set again after mounting.
  EXPECT_EQ(scene.robots[2].base_pose.xyz(), (std::array<double, 3>{4, 4, 4}));
  // Applying the same document again still leaves one contact, so contacts are replaced rather
  // than appended.
  ASSERT_EQ(apply_message(scene, p), "ok");
  EXPECT_EQ(scene.allowed_contacts.size(), 1u);

  // A document of empty lists empties every list it replaces.
  ProjectFile bare;
  // Keeps only what a robot record needs to rebuild, so every other list in the document stays
  // empty.
  for (const ProjectRobotMsg& r : p.robots) {
    ProjectRobotMsg keep;
    keep.name = r.name;
    keep.source = r.source;
    keep.base_pose = r.base_pose;
    keep.joint_positions = r.joint_positions;
    bare.robots.push_back(std::move(keep));
  }
  ASSERT_EQ(apply_message(scene, bare), "ok");
  // Every list the document replaces is now empty, including ones no robot field touches.
  EXPECT_TRUE(scene.obstacles.empty());
  EXPECT_TRUE(scene.attachments.empty());
  EXPECT_TRUE(scene.frames.empty());
  EXPECT_TRUE(scene.sequences.empty());
  EXPECT_TRUE(scene.signals.empty());
  EXPECT_TRUE(scene.devices.empty());
  EXPECT_TRUE(scene.flashes.empty());
  EXPECT_TRUE(scene.scenarios.empty());
  EXPECT_TRUE(scene.allowed_contacts.empty());
}
}  // namespace scene_project_test_file
