// Robot instances after they were added: renaming with every reference the
// scene keeps by name, joints and base poses that carry attached obstacles,
// link materials, ramp joints; and the bulk replacement of scene lists with
// part pruning and the connection plan check.

#include <gtest/gtest.h>

#include "scene_test_support.hpp"
#include "zorvane_scene/part_targets.hpp"

namespace scene_robots_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;
namespace iomap = zorvane_scene::iomap;
namespace part = zorvane_scene::part;
using part::PartTargetKind;

// Builds a camera with fixed optics; only the name and mount vary, and those are all the rename
// and pruning tests look at.
seq::Camera camera(std::string name, seq::Mount mount) {
  seq::Camera c;
  c.name = std::move(name);
  c.mount = std::move(mount);
  c.fov_deg = 60;
  c.resolution = {640, 480};
  c.near = 0.05;
  c.far = 5;
  return c;
}

// A cell whose every list names the robot "arm" somewhere.
Scene referencing_cell() {
  // Two robots, "arm" at the origin and "other" three metres along x, so a later rename of "arm"
  // to "other" must collide. The lists mix exact references, names that merely begin with "arm",
  // and path names such as "arm/wrist".
  Scene scene = Scene::empty();
  // add_robot returns the name it stored; both requested names are free here, so each comes back
  // unchanged.
  EXPECT_EQ(scene.add_robot(two_arms(true), std::string("arm"), Pose{}), "arm");
  EXPECT_EQ(scene.add_robot(two_arms(true), std::string("other"), at(3, 0, 0)), "other");

  // "armrest" begins with "arm" but is a different name; the rename test expects it untouched.
  seq::Sensor watch_robots{"fence", {}, {seq::SensorWatch::Robots{{"arm", "other", "armrest"}}}, std::nullopt};
  seq::Sensor watch_groups{"gate", {}, {seq::SensorWatch::Groups{{{"arm", "left"}, {"other", "left"}}}}, std::nullopt};
  // The vision sensor refers to a camera by its "arm/..." name, not to the robot itself.
  seq::Sensor vision{"eye", {seq::SensorKind::Vision{"arm/wrist", std::nullopt, false}}, {}, std::nullopt};
  scene.sensors = {watch_robots, watch_groups, vision};

  seq::Step inner{"grip", {{seq::Action::StartRamp{std::string("arm"), {{"left_finger_joint", 0.01}}, 1.0, false}}},
                  {seq::Condition::RobotDone{"arm"}}, {}};
  seq::Step branch{"choose", {}, {}, {{{seq::Condition::Any{{{seq::Condition::GroupDone{"arm", "left"}}}}}, {inner}}}};
  seq::Step first{"pick",
                  {{seq::Action::Attach{std::string("arm"), "box", std::nullopt, std::nullopt, std::nullopt}},
                   {seq::Action::Attach{std::string("armrest"), "box", std::nullopt, std::nullopt, std::nullopt}},
                   {seq::Action::Untrack{std::nullopt, std::nullopt}}},
                  {seq::Condition::All{{{seq::Condition::RobotDone{"arm"}}, {seq::Condition::RobotDone{"other"}}}}},
                  {}};
  // One sequence holds the plain step and the branch, so references are found both at top level
  // and inside a select arm's nested step.
  scene.sequences = {{"main", {first, branch}}};
  scene.flashes = {{"weld", "torch_on", "arm", seq::FlashKind::Flash, std::nullopt, std::nullopt}};
  // Scenario joints pair robot names with joint values; "other" has an empty list.
  scene.scenarios = {{"late", {}, {}, {{"arm", {0, 0, 0, 0, 0, 0}}, {"other", {}}}, {}}};

  // The controller node lists both robots by name.
  iomap::IoNode rc{"rc1", {iomap::IoNodeKind::RobotController{{"arm", "other"}}}, {}, std::nullopt, {}, {}, {}};
  scene.io_map.nodes = {rc};
  auto binding = [](std::string name, std::optional<iomap::Aspect> aspect) {
    iomap::IoBinding b;
    b.point = {std::move(name), aspect, iomap::IoDirection::Output};
    b.node = "rc1";
    b.channel = "DO1";
    return b;
  };
  // One binding per aspect plus one without an aspect, all on the same point name, so the rename
  // test can tell by position which aspects follow the robot.
  scene.io_map.bindings = {binding("arm", iomap::Aspect::Start), binding("arm", iomap::Aspect::Done),
                           binding("arm", iomap::Aspect::Program), binding("arm", iomap::Aspect::Index),
                           binding("arm", iomap::Aspect::Speed), binding("arm", std::nullopt)};

  EXPECT_TRUE(scene.upsert_camera(camera("arm/wrist", {seq::Mount::Link{"arm", "left_hand"}})));
  EXPECT_TRUE(scene.upsert_camera(camera("arm/overview", {seq::Mount::World{}})));
  // Named independently of the robot but mounted on it, so only its mount should change.
  EXPECT_TRUE(scene.upsert_camera(camera("side", {seq::Mount::Link{"arm", "torso"}})));
  seq::Lidar lidar;
  // A lidar whose name starts with the robot's name and which is mounted on it.
  lidar.name = "arm/scan";
  lidar.mount.value = seq::Mount::Link{"arm", "torso"};
  scene.lidars = {lidar};
  // Entries of several kinds share the "arm" prefix; the Device entry "arm" and "armrest/tool" are
  // the controls that must not follow the robot.
  scene.parts = {{"arm", PartTargetKind::Robot, {}}, {"arm/wrist", PartTargetKind::Camera, {}},
                 {"arm", PartTargetKind::Device, {}}, {"arm/controller", PartTargetKind::IoNode, {}},
                 {"arm/tool", PartTargetKind::Tool, {}}, {"armrest/tool", PartTargetKind::Tool, {}}};
  zorvane_scene::connections::Port port;
  port.name = "p";
  port.target = "arm";
  port.target_kind = PartTargetKind::Robot;
  port.medium = zorvane_scene::connections::Medium::Signal;
  port.role = zorvane_scene::connections::Role::Input;
  // The port names the robot both as its target and as its io point.
  port.io = zorvane_scene::connections::IoRef{"arm", iomap::IoDirection::Input, "rc1", std::nullopt};
  scene.connection_plan.ports = {port};
  return scene;
}

// Each expectation pins one kind of reference; indices follow the order in which referencing_cell
// filled the lists.
TEST(SceneRobots, RenameRewritesEveryReferenceInOrder) {
  Scene scene = referencing_cell();
  // "other" is taken, so the robot becomes other_2.
  EXPECT_EQ(scene.rename_robot(RobotIndex(0), "other"), "other_2");
  const std::string n = "other_2";
  EXPECT_EQ(scene.robots[0].name, n);

  const auto& robots = std::get<seq::SensorWatch::Robots>(scene.sensors[0].watch.value).names;
  // Only the exact name is replaced, in place, so list order holds and "armrest" stays.
  EXPECT_EQ(robots, (std::vector<std::string>{n, "other", "armrest"}));
  const auto& groups = std::get<seq::SensorWatch::Groups>(scene.sensors[1].watch.value).groups;
  EXPECT_EQ(groups[0].first, n);
  EXPECT_EQ(groups[1].first, "other");
  // The vision sensor follows the camera's new name, "other_2/wrist", because the camera itself
  // was renamed.
  EXPECT_EQ(std::get<seq::SensorKind::Vision>(scene.sensors[2].kind.value).camera, n + "/wrist");

  const seq::Step& first = scene.sequences[0].steps[0];
  EXPECT_EQ(std::get<seq::Action::Attach>(first.actions[0].value).robot, n);
  EXPECT_EQ(std::get<seq::Action::Attach>(first.actions[1].value).robot, "armrest");
  // An Untrack without a robot stays without one.
  EXPECT_FALSE(std::get<seq::Action::Untrack>(first.actions[2].value).robot);
  const auto& all = std::get<seq::Condition::All>(first.transition.value).conditions;
  EXPECT_EQ(std::get<seq::Condition::RobotDone>(all[0].value).robot, n);
  EXPECT_EQ(std::get<seq::Condition::RobotDone>(all[1].value).robot, "other");
  const seq::SelectArm& arm = scene.sequences[0].steps[1].select[0];
  const auto& any = std::get<seq::Condition::Any>(arm.condition.value).conditions;
  // The GroupDone inside the Any of the select arm's condition is reached too.
  EXPECT_EQ(std::get<seq::Condition::GroupDone>(any[0].value).robot, n);
  EXPECT_EQ(std::get<seq::Action::StartRamp>(arm.steps[0].actions[0].value).robot, n);
  EXPECT_EQ(std::get<seq::Condition::RobotDone>(arm.steps[0].transition.value).robot, n);

  EXPECT_EQ(scene.flashes[0].robot, n);
  EXPECT_EQ(scene.scenarios[0].joints[0].first, n);
  EXPECT_EQ(scene.scenarios[0].joints[1].first, "other");
  EXPECT_EQ(std::get<iomap::IoNodeKind::RobotController>(scene.io_map.nodes[0].kind).robots,
            (std::vector<std::string>{n, "other"}));
  // Only the handshake aspects (start, done, program) follow the robot.
  const std::vector<std::string> expected_points{n, n, n, "arm", "arm", "arm"};
  // Compared by index, so a reordering of the bindings would fail here as well.
  for (std::size_t i = 0; i < expected_points.size(); ++i) {
    EXPECT_EQ(scene.io_map.bindings[i].point.name, expected_points[i]) << i;
  }

  // The wrist camera takes the new prefix and keeps its place in the list, and its mount follows
  // the robot.
  EXPECT_EQ(scene.cameras[0].name, n + "/wrist");
  EXPECT_EQ(std::get<seq::Mount::Link>(scene.cameras[0].mount.value).robot, n);
  EXPECT_EQ(scene.cameras[1].name, n + "/overview");  // named after the robot, mounted elsewhere
  EXPECT_EQ(scene.cameras[2].name, "side");
  // The "side" camera keeps its name; only its mount changes.
  EXPECT_EQ(std::get<seq::Mount::Link>(scene.cameras[2].mount.value).robot, n);
  EXPECT_EQ(scene.lidars[0].name, "arm/scan");  // lidar names stay
  EXPECT_EQ(std::get<seq::Mount::Link>(scene.lidars[0].mount.value).robot, n);

  // A rename neither removes nor adds part entries.
  ASSERT_EQ(scene.parts.size(), 6u);
  EXPECT_EQ(scene.parts[0].target, n);
  EXPECT_EQ(scene.parts[1].target, n + "/wrist");
  EXPECT_EQ(scene.parts[2].target, "arm");  // a device entry of the same name
  // The IoNode and Tool entries under "arm/" take the new prefix, while "armrest/tool", which only
  // shares the first letters, stays.
  EXPECT_EQ(scene.parts[3].target, n + "/controller");
  EXPECT_EQ(scene.parts[4].target, n + "/tool");
  EXPECT_EQ(scene.parts[5].target, "armrest/tool");
  EXPECT_EQ(scene.connection_plan.ports[0].target, n);
  // The port's io reference is optional; referencing_cell set it, so dereferencing it here is
  // valid.
  EXPECT_EQ(scene.connection_plan.ports[0].io->point, n);
}

TEST(SceneRobots, RenameToItsOwnOrAnEmptyName) {
  Scene scene = referencing_cell();
  // Renaming to the current name returns it unchanged and leaves derived names such as "arm/wrist"
  // as they were.
  EXPECT_EQ(scene.rename_robot(RobotIndex(0), "arm"), "arm");
  EXPECT_EQ(scene.cameras[0].name, "arm/wrist");
  // An empty name falls back to "robot"; robot 1 takes it first, so robot 0 then receives
  // "robot_2".
  EXPECT_EQ(scene.rename_robot(RobotIndex(1), ""), "robot");
  EXPECT_EQ(scene.rename_robot(RobotIndex(0), ""), "robot_2");
  EXPECT_EQ(scene.robots[0].name, "robot_2");
}

TEST(SceneRobots, JointPositionsNeedOneValuePerActuatedJoint) {
  // The KUKA model has 7 actuated joints, so the 6 values below are refused with a WrongDof error
  // that carries the expected count.
  const RobotModelPtr model = kuka();
  ASSERT_TRUE(model);
  Scene scene = Scene::with_base(model, Pose{});
  const std::vector<double> before = scene.robots[0].joint_positions;
  auto r = scene.set_joint_positions_for(RobotIndex(0), std::vector<double>(6, 0.1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected 7 joint positions, got 6");
  ASSERT_TRUE(r.error().get_if<zorvane_scene::scene_error::WrongDof>());
  EXPECT_EQ(r.error().get_if<zorvane_scene::scene_error::WrongDof>()->expected, 7u);
  // The failed call leaves the stored positions untouched.
  EXPECT_EQ(scene.robots[0].joint_positions, before);
  // Stored as given, without a limit test.
  const std::vector<double> wide(7, 5.0);
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), wide));
  EXPECT_EQ(scene.robots[0].joint_positions, wide);
}

// An obstacle attached in the "left" group rides on the left hand, so moving either the base or
// the joints moves it.
TEST(SceneRobots, JointsAndBasePoseMoveWhatTheRobotCarries) {
  Scene scene = Scene::with_base(two_arms(true), Pose{});
  // A 2 cm box near the left hand, whose origin sits at (0.7, 0.25, 0.5) at zero joints: 0.4 + 0.3
  // along x from the arm's mount.
  ASSERT_TRUE(scene.add_obstacle("part", box(0.02, 0.02, 0.02), at(0.75, 0.25, 0.5)));
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "part", {.group = "left"}));
  const Pose start = scene.obstacles[0].pose;
  // The old base was the identity, so the carried box's new pose is the 1 m lift composed before
  // its old pose.
  scene.set_robot_base_pose_for(RobotIndex(0), at(0, 0, 1));
  EXPECT_TRUE(near(scene.obstacles[0].pose, at(0, 0, 1) * start, 1e-12));
  std::vector<double> q = scene.robots[0].joint_positions;
  // Every joint, the finger included, shifts by 0.01, which moves the hand, and with it the box,
  // by more than 1e-6.
  for (double& v : q) v += 0.01;
  ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), q));
  EXPECT_FALSE(near(scene.obstacles[0].pose, at(0, 0, 1) * start, 1e-6));
  // The carried pose is the hand's pose composed with the grasp.
  const auto hand = *scene.robots[0].model->link_index("left_hand");
  // link_poses_for is indexed by link, so the hand's index taken from the model picks its pose.
  EXPECT_TRUE(near(scene.obstacles[0].pose, scene.link_poses_for(RobotIndex(0))[hand.value()] * scene.attachments[0].grasp, 1e-12));
}

TEST(SceneRobots, LinkMaterialsStartFromDefaults) {
  Scene scene = Scene::with_base(two_arms(false), Pose{});
  // Setting only restitution on a link with no material fills friction from the default, 0.5.
  ASSERT_TRUE(scene.set_link_material(RobotIndex(0), "left_hand", std::nullopt, 0.3));
  const auto hand = *scene.robots[0].model->link_index("left_hand");
  EXPECT_EQ(scene.robots[0].link_materials[hand.value()]->friction, 0.5);
  EXPECT_EQ(scene.robots[0].link_materials[hand.value()]->restitution, 0.3);
  // An absent restitution keeps the 0.3 stored by the previous call.
  ASSERT_TRUE(scene.set_link_material(RobotIndex(0), "left_hand", 0.9, std::nullopt));
  EXPECT_EQ(scene.robots[0].link_materials[hand.value()]->friction, 0.9);
  EXPECT_EQ(scene.robots[0].link_materials[hand.value()]->restitution, 0.3);
  // An unknown link name is refused with an error that names it.
  auto r = scene.set_link_material(RobotIndex(0), "paw", 1.0, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown link `paw`");
}

// The result keeps only targets with a q_index, in the targets' order: the fixed left_wrist and
// the unknown "nope" drop out, and right_finger_joint stays ahead of left_shoulder.
TEST(SceneRobots, DriverJointsNameActuatedJointsOnly) {
  Scene scene = Scene::with_base(two_arms(false), Pose{});
  const auto& model = *scene.robots[0].model;
  const std::vector<std::pair<std::string, double>> targets{
      {"right_finger_joint", 0.02}, {"left_wrist", 0.0}, {"nope", 1.0}, {"left_shoulder", 0.1}};
  const std::vector<DofIndex> expected{*model.joints[model.joint_index("right_finger_joint")->value()].q_index,
                                       *model.joints[model.joint_index("left_shoulder")->value()].q_index};
  EXPECT_EQ(Scene::driver_joints(scene.robots[0], targets), expected);
}

// Replacing a scene list removes the part entries whose target no longer exists and keeps the rest
// in order.
TEST(SceneBulk, EquipmentReplacementPrunesPartEntriesWhoseTargetWent) {
  Scene scene = referencing_cell();
  ASSERT_TRUE(scene.add_obstacle("table", box(1, 1, 1), at(5, 5, 0)));
  scene.parts = {{"arm/wrist", PartTargetKind::Camera, {}}, {"arm", PartTargetKind::Robot, {}},
                 {"table", PartTargetKind::Obstacle, {}}, {"fence", PartTargetKind::Sensor, {}}};
  scene.set_sensors(scene.sensors);  // the same list keeps every entry
  EXPECT_EQ(scene.parts.size(), 4u);
  // The new camera list lacks "arm/wrist", so its Camera entry goes; the Robot, Obstacle and
  // Sensor entries stay.
  scene.set_cameras({camera("side", {seq::Mount::World{}})});
  ASSERT_EQ(scene.parts.size(), 3u);
  EXPECT_EQ(scene.parts[0].target, "arm");
  EXPECT_EQ(scene.parts[1].target, "table");
  // Emptying the sensors takes the "fence" entry with it, leaving "arm" and "table".
  scene.set_sensors({});
  EXPECT_EQ(scene.parts.size(), 2u);
  // Duplicate names are stored as given.
  scene.set_signals({{"go", false}, {"go", true}});
  scene.set_sequences({{"main", {}}, {"main", {}}});
  scene.set_scenarios({{"s", {}, {}, {}, {}}, {"s", {}, {}, {}, {}}});
  // Two of each, six in all: nothing was deduplicated.
  EXPECT_EQ(scene.signals.size() + scene.sequences.size() + scene.scenarios.size(), 6u);
}

// Of the four records only the last fits: "ghost" names no obstacle, RobotIndex 1 names no robot
// in this one-robot scene, and `links` is one past the last link index.
TEST(SceneBulk, SetAttachmentsKeepsOnlyRecordsThatFitAndPlacesThem) {
  Scene scene = Scene::with_base(two_arms(true), Pose{});
  ASSERT_TRUE(scene.add_obstacle("part", box(0.02, 0.02, 0.02), at(9, 9, 9)));
  const LinkIndex hand = *scene.robots[0].model->link_index("left_hand");
  // Equal to the link count, so it is one past the last valid index.
  const LinkIndex links(scene.robots[0].model->links.size());
  const RobotIndex r0(0), r1(1);
  zorvane_scene::Attachment valid{"part", {hand}, r0, hand, at(0.1, 0, 0)};
  scene.set_attachments({{"ghost", {}, r0, hand, Pose{}}, {"part", {}, r1, hand, Pose{}}, {"part", {}, r0, links, Pose{}},
                         valid});
  ASSERT_EQ(scene.attachments.size(), 1u);
  EXPECT_EQ(scene.attachments[0].grasp, valid.grasp);
  // Keeping the record also moves the box from (9, 9, 9) to the hand's pose composed with the
  // grasp.
  EXPECT_TRUE(near(scene.obstacles[0].pose, scene.link_poses_for(RobotIndex(0))[hand.value()] * valid.grasp, 1e-12));
}

// On the first bad entry, "scan" (only "arm/scan" is a lidar), set_parts returns that error and
// keeps the old one-entry list; the later unknown device is not the one reported.
TEST(SceneBulk, SetPartsChecksEveryTargetBeforeReplacing) {
  Scene scene = referencing_cell();
  scene.parts = {{"arm", PartTargetKind::Robot, {}}};
  auto r = scene.set_parts({{"other", PartTargetKind::Robot, {}}, {"scan", PartTargetKind::Lidar, {}},
                            {"none", PartTargetKind::Device, {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "part `scan`: no lidar of that name");
  ASSERT_EQ(scene.parts.size(), 1u);
  EXPECT_EQ(scene.parts[0].target, "arm");
  // With the lidar's full name every target resolves, so the list is replaced.
  ASSERT_TRUE(scene.set_parts({{"other", PartTargetKind::Robot, {}}, {"arm/scan", PartTargetKind::Lidar, {}}}));
  EXPECT_EQ(scene.parts.size(), 2u);
}

TEST(SceneBulk, PartTargetsResolveByKindAndPrefix) {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(false), std::string("belt"), Pose{});
  seq::Device belt{"belt", {}};
  scene.devices = {belt};
  for (const char* n : {"rack", "rack/panel1", "belt"}) ASSERT_TRUE(scene.add_obstacle(n, box(1, 1, 1), Pose{}));
  using part::resolve_hits;
  // A name can hit several kinds at once: "belt" is a robot, a device and an obstacle, reported in
  // that order.
  EXPECT_EQ(resolve_hits(scene, "belt"),
            (std::vector<PartTargetKind>{PartTargetKind::Robot, PartTargetKind::Device, PartTargetKind::Obstacle}));
  // With "rack/panel1" present, resolve_hits reports "rack" only as a Group, yet target_exists
  // still finds it when asked for an Obstacle.
  EXPECT_EQ(resolve_hits(scene, "rack"), (std::vector<PartTargetKind>{PartTargetKind::Group}));
  EXPECT_TRUE(part::target_exists(scene, "rack", PartTargetKind::Obstacle));
  // The two-arm robot has actuated joints and no catalog: it needs a controller row.
  EXPECT_EQ(resolve_hits(scene, "belt/controller"), (std::vector<PartTargetKind>{PartTargetKind::IoNode}));
  EXPECT_TRUE(resolve_hits(scene, "none").empty());
}

// set_connection_plan stores a plan only when it passes its checks; the good plan goes in first so
// each refused case can show that it is still in place.
TEST(SceneBulk, ConnectionPlanIsValidatedBeforeItIsStored) {
  namespace cx = zorvane_scene::connections;
  Scene scene = Scene::empty();
  auto port = [](std::string name, cx::Medium medium, cx::Role role) {
    cx::Port p;
    p.name = std::move(name);
    p.target = "cell";
    p.medium = medium;
    p.role = role;
    return p;
  };
  cx::ConnectionPlan good;
  good.ports = {port("a", cx::Medium::Power, cx::Role::Supply)};
  // This link names "nowhere", and the plan is still accepted.
  good.links = {{"a", "a", "nowhere", std::nullopt, std::nullopt}};
  ASSERT_TRUE(scene.set_connection_plan(good));

  struct Case {
    const char* what;
    std::vector<cx::Port> ports;
    std::vector<cx::Connection> links;
    const char* message;
  };
  cx::Port negative = port("v", cx::Medium::Power, cx::Role::Supply);
  negative.specs.voltage_v = -24;
  cx::Port negative_zero = port("z", cx::Medium::Power, cx::Role::Supply);
  // -0.0 passes the nonnegative check: the case that uses this port is refused only for its
  // duplicate link.
  negative_zero.specs.voltage_v = -0.0;
  cx::Port consumption = port("c", cx::Medium::Pneumatic, cx::Role::Supply);
  // A current set on a pneumatic supply is refused as a consumption value.
  consumption.specs.current_a = 1;
  cx::Port two_props = port("t", cx::Medium::Power, cx::Role::Load);
  // Neither key belongs to a power load, and the error names only flow_reference.
  two_props.specs.protocol = "x";
  two_props.specs.flow_reference = "y";
  cx::Port blank_ref = port("b", cx::Medium::Pneumatic, cx::Role::Load);
  // Text made only of whitespace counts as blank.
  blank_ref.specs.flow_reference = " \t";
  cx::Port minmax = port("m", cx::Medium::Power, cx::Role::Load);
  minmax.specs.voltage_min_v = 24;
  minmax.specs.voltage_max_v = 12;
  // A signal input port that carries an io reference but targets a Device.
  cx::Port io_on_device = port("i", cx::Medium::Signal, cx::Role::Input);
  io_on_device.target_kind = PartTargetKind::Device;
  io_on_device.io = cx::IoRef{"x", iomap::IoDirection::Input, "n", std::nullopt};
  // Each case holds exactly one fault, so its message pins down which check fired.
  const Case cases[] = {
      {"duplicate port", {port("p", cx::Medium::Power, cx::Role::Load), port("p", cx::Medium::Power, cx::Role::Load)},
       {}, "invalid or duplicate connection port: \"p\""},
      {"role", {port("r", cx::Medium::Pneumatic, cx::Role::Input)}, {}, "r: role does not match the port medium"},
      {"negative", {negative}, {}, "v: specifications must be finite and nonnegative"},
      {"consumption", {consumption}, {}, "c: consumption belongs to loads, capacity to supplies"},
      {"key order", {two_props}, {}, "t: flow_reference is not a property of this medium"},
      {"blank text", {blank_ref}, {}, "b: flow_reference must be nonempty"},
      {"min above max", {minmax}, {}, "m: minimum exceeds maximum"},
      {"io on a device", {io_on_device}, {}, "i: io references belong to signal ports on I/O nodes"},
      {"duplicate link", {negative_zero}, {{"l", "a", "b", {}, {}}, {"l", "a", "b", {}, {}}},
       "invalid or duplicate connection: \"l\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cx::ConnectionPlan plan;
    plan.ports = c.ports;
    plan.links = c.links;
    auto r = scene.set_connection_plan(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // After every refusal the stored plan is still the good one with its single port "a".
    ASSERT_EQ(scene.connection_plan.ports.size(), 1u);
    EXPECT_EQ(scene.connection_plan.ports[0].name, "a");
  }
}

}  // namespace
}  // namespace scene_robots_test_file
