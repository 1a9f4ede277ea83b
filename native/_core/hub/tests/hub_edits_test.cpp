// The session's edits as the Python module runs them against the hub: the
// messages each edit sends, in order, and none after a refusal; the
// handshake a new or renamed robot sends; nothing built while no studio
// listens; read-modify-write edits that keep a concurrent change; the
// robot-choice texts; plans and their results, told whether they succeed
// or fail.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_physics/physics_backend.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/dispatch.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/emits.hpp"
#include "zorvane_session/equipment.hpp"
#include "zorvane_session/io_edits.hpp"
#include "zorvane_session/planning.hpp"
#include "zorvane_session/programs.hpp"
#include "zorvane_session/tcp_target.hpp"

namespace {

namespace session = zorvane_session;
using _core::hub::SceneHub;
using zorvane_base::Pose;
using zorvane_model::RobotModelPtr;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using zorvane_session::RobotChoice;

// A two-joint arm of boxes: base, upper (revolute), fore (revolute), a
// fixed hand and one prismatic finger below it.
RobotModelPtr arm() {
  // Built once, on first call, and shared by every caller. The revolute shoulder and elbow plus
  // the prismatic finger give three joint positions; the wrist is fixed and adds none. Reach above
  // the shoulder is 0.4 + 0.3 = 0.7 m of links.
  static const RobotModelPtr model = [] {
    auto m = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
      <link name="base"><collision><geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>
      <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/>
        <origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="upper"><collision><origin xyz="0 0 0.2"/><geometry><box size="0.05 0.05 0.4"/></geometry></collision></link>
      <joint name="elbow" type="revolute"><parent link="upper"/><child link="fore"/>
        <origin xyz="0 0 0.4"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="fore"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
      <joint name="wrist" type="fixed"><parent link="fore"/><child link="hand"/><origin xyz="0 0 0.3"/></joint>
      <link name="hand"/>
      <joint name="finger_joint" type="prismatic"><parent link="hand"/><child link="finger"/>
        <axis xyz="1 0 0"/><limit lower="0" upper="0.04" velocity="1" effort="20"/></joint>
      <link name="finger"><collision><geometry><box size="0.01 0.01 0.04"/></geometry></collision></link>
    </robot>)");
    // A parse failure is reported here; the dereference on the next line still assumes a model
    // came back.
    EXPECT_TRUE(m) << m.error().message();
    return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
  }();
  return model;
}

// A position with quaternion {0, 0, 0, 1}. The components run x, y, z, w, as the ramp below shows:
// a 2° turn about x is sin 1° in the first slot and cos 1° in the last.
Pose at(double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

// A cube with sides s.
zorvane_model::Geometry box(double s) {
  zorvane_model::Box b;
  b.size = Eigen::Vector3d(s, s, s);
  return b;
}

// A hub holding one arm ("arm") and a crate far from it, with one
// subscriber standing for a studio.
struct Cell {
  // Members initialise in declaration order, so the hub exists before the subscriber is taken from
  // it.
  std::shared_ptr<SceneHub> hub = SceneHub::create(Scene::with_base(arm(), Pose::identity()));
  _core::hub::Subscriber studio = hub->subscribe();

  // Adding the crate sends messages; draining them leaves each test with an empty queue.
  Cell() { EXPECT_TRUE(session::add_obstacle(*hub, "crate", box(0.1), at(2, 0, 0))); drain(); }

  // The `type` of every message sent since the last call.
  std::vector<std::string> drain() {
    // Each pending message is parsed and its type kept in arrival order. A non-text item is
    // counted as a failure, because the studio then lost messages.
    std::vector<std::string> types;
    while (auto item = studio.try_recv()) {
      const auto* text = std::get_if<_core::hub::Text>(&*item);
      if (!text) {
        ADD_FAILURE() << "studio lost messages";
        continue;
      }
      const auto doc = zorvane_base::json::parse(**text);
      EXPECT_TRUE(doc);
      // Assumes every message has a type member.
      types.push_back(doc->find("type")->as_string());
    }
    return types;
  }
  // The last message of that type since the last drain, as JSON text.
  std::string last(const std::string& type) {
    // Consumes every pending message, of any type, and keeps only the last match; the result is
    // empty when none matched.
    std::string found;
    while (auto item = studio.try_recv()) {
      const auto& text = **std::get_if<_core::hub::Text>(&*item);
      if (zorvane_base::json::parse(text)->find("type")->as_string() == type) found = text;
    }
    return found;
  }
  // Everything a studio would be sent afresh: a whole picture of the cell.
  std::string picture() {
    std::string out;
    // The concatenated JSON of every refresh message. Two equal pictures mean the studio-visible
    // scene did not change.
    for (const auto& m : session::refresh_messages(*hub)) out += zorvane_scene::wire::server_message_json(m) + "\n";
    return out;
  }
};

using Types = std::vector<std::string>;
// Obstacle edits resend the obstacle list and then the state.
const Types kObstaclesState{"obstacles", "state"};
// The full initial set, 15 messages, sent when a robot is added or renamed; the counting host
// below checks that count against what it emits.
const Types kHandshake{"scene_init", "obstacles", "motions", "sequences", "sensors",   "devices", "cameras",
                       "lidars",     "scenarios", "effects", "frames",    "toolpaths", "io",      "bom",
                       "state"};
// One sequence, "cycle", whose only step waits for the signal go to be high.
const char* const kWaitSequence = R"({"name": "cycle", "steps": [{"name": "wait", "actions": [],
    "transition": {"type": "signal", "name": "go", "value": true}}]})";

// A scenario holding the signal "go" high from the start.
zorvane_scene::seq::Scenario go_high(std::string name) {
  // Used both as a valid scenario ("rush") and to try the reserved name "baseline".
  zorvane_scene::seq::Scenario s;
  s.name = std::move(name);
  s.signals = {{"go", true}};
  return s;
}


// Appends a joint segment to `motion` on the only robot.
zorvane_base::Result<void, std::string> add_segment(Cell& c, std::string_view motion, std::vector<double> goal,
                                                    std::optional<std::string> group = std::nullopt) {
  // RobotChoice{} picks the sole robot. The result carries a plain string error, so callers use
  // .error() directly, not .error().message().
  zorvane_scene::motion::Segment s;
  s.goal = std::move(goal);
  return session::add_segment_for(*c.hub, RobotChoice{}, motion, std::move(group), std::move(s));
}

TEST(HubEdits, EachEditSendsItsMessagesInOrder) {
  // A table of edits: a setup run first, the edit itself, and the message types it must send once
  // the setup's messages are drained.
  struct Case {
    const char* name;
    std::function<void(Cell&)> setup;
    std::function<bool(Cell&)> edit;  // whether it succeeded
    Types sent;
  };
  const auto none = [](Cell&) {};
  // Attaches the crate to the hand, so a later joint move also moves the crate and sends obstacles
  // as well as state.
  const auto carry = [](Cell& c) {
    zorvane_scene::AttachOptions o;
    o.link = "hand";
    EXPECT_TRUE(session::attach_obstacle_to(*c.hub, RobotChoice{}, "crate", o));
  };
  // Three values, one per movable joint, on motion "m".
  const auto with_motion = [](Cell& c) { EXPECT_TRUE(add_segment(c, "m", {0.1, 0.2, 0.0})); };
  namespace iomap = zorvane_scene::iomap;
  // An IO node "P" with one digital input channel, DI0.
  const auto plc = [] {
    return iomap::IoNode{"P", iomap::IoNodeKind::Plc{}, {}, {}, {{"DI0", iomap::ChannelKind::Di, {}, {}, {}}}, {}, {}};
  };
  // Binds the signal go, as an input, to P's DI0.
  const auto go = [] {
    iomap::IoBinding b;
    b.point = {"go", std::nullopt, iomap::IoDirection::Input};
    b.node = "P";
    b.channel = "DI0";
    return b;
  };
  const auto with_plc = [plc](Cell& c) { EXPECT_TRUE(session::upsert_io_node(*c.hub, plc())); };
  const auto with_binding = [plc, go](Cell& c) {
    EXPECT_TRUE(session::upsert_io_node(*c.hub, plc()));
    EXPECT_TRUE(session::bind_io(*c.hub, go()));
  };
  // The expected lists show, for instance, that an IO node change also sends bom while binding
  // sends only io, and that link contact and link material send nothing.
  const std::vector<Case> cases = {
      {"add an obstacle", none, [](Cell& c) { return session::add_obstacle(*c.hub, "", box(1), at(0, 5, 0)).has_value(); },
       kObstaclesState},
      {"move the joints", none,
       [](Cell& c) { return session::set_joint_positions_for(*c.hub, RobotChoice{}, {0.1, 0.2, 0.0}).has_value(); },
       {"state"}},
      {"move the joints of a carrier", carry,
       [](Cell& c) { return session::set_joint_positions_for(*c.hub, RobotChoice{}, {0.1, 0.2, 0.0}).has_value(); },
       kObstaclesState},
      {"place the base", none,
       [](Cell& c) { return session::set_robot_base_pose_for(*c.hub, RobotIndex(0), at(0, 1, 0)).has_value(); },
       {"state"}},
      {"add a frame", none, [](Cell& c) { return c.hub->add_frame("mount", at(1, 1, 0)), true; },
       {"frames", "toolpaths"}},
      {"remove a frame", [](Cell& c) { c.hub->add_frame("mount", at(1, 1, 0)); },
       [](Cell& c) { return session::remove_frame(*c.hub, "mount").has_value(); }, {"frames", "toolpaths"}},
      {"colour", none, [](Cell& c) { return session::set_obstacle_color(*c.hub, "crate", {{1, 0, 0}}).has_value(); },
       kObstaclesState},
      {"physics", none,
       [](Cell& c) {
         session::PhysicsPatch p;
         p.friction = 0.9;
         return session::merge_obstacle_physics(*c.hub, "crate", p).has_value();
       },
       kObstaclesState},
      {"walkable", none, [](Cell& c) { return session::set_obstacle_walkable(*c.hub, "crate", true).has_value(); },
       kObstaclesState},
      {"attach", none,
       [](Cell& c) {
         // Names the robot explicitly and uses default attach options.
         return session::attach_obstacle_to(*c.hub, RobotChoice{"arm"}, "crate", zorvane_scene::AttachOptions{})
             .has_value();
       },
       kObstaclesState},
      {"detach", carry, [](Cell& c) { return session::detach_obstacle(*c.hub, "crate").has_value(); }, kObstaclesState},
      {"remove", none, [](Cell& c) { return session::remove_obstacle(*c.hub, "crate").has_value(); }, kObstaclesState},
      {"visual asset", none,
       [](Cell& c) {
         // Changing the visual asset resends only the obstacle list, with no state.
         zorvane_model::VisualAsset a{"/assets/crate.usda", "/World/crate", {}, false};
         return session::set_obstacle_visual_asset(*c.hub, "crate", a).has_value();
       },
       {"obstacles"}},
      {"tcp target", none,
       [](Cell& c) {
         session::TcpGoal goal{"hand", std::nullopt};
         session::TcpTarget target{{0.2, 0.0, 0.6}, {0, 0, 0, 1}};
         zorvane_kin::ik::IkOptions o;
         // A position-only goal; the orientation of the target is not solved for.
         o.orientation = zorvane_kin::ik::IkOrientation::Position;
         return session::set_tcp_target_for(*c.hub, RobotChoice{}, goal, target, o).has_value();
       },
       {"state"}},
      {"link contact (silent)", none,
       [](Cell& c) { return c.hub->allow_link_obstacle_contact(RobotChoice{}, "hand", "crate").has_value(); }, {}},
      {"link material (silent)", none,
       [](Cell& c) { return c.hub->set_link_material(RobotChoice{}, "hand", 0.9, std::nullopt).has_value(); }, {}},
      {"define a signal", none, [](Cell& c) { return session::define_signal(*c.hub, "go", true).has_value(); },
       {"sequences", "io"}},
      {"remove a signal", [](Cell& c) { EXPECT_TRUE(session::define_signal(*c.hub, "go", false)); },
       [](Cell& c) { return session::remove_signal(*c.hub, "go").has_value(); }, {"sequences", "io"}},
      {"store a sequence", none,
       [](Cell& c) { return session::upsert_sequence_json(*c.hub, kWaitSequence).has_value(); }, {"sequences", "io"}},
      {"remove a sequence", [](Cell& c) { EXPECT_TRUE(session::upsert_sequence_json(*c.hub, kWaitSequence)); },
       [](Cell& c) { return session::remove_sequence(*c.hub, "cycle").has_value(); }, {"sequences", "io"}},
      {"store a scenario", none, [](Cell& c) { return session::upsert_scenario(*c.hub, go_high("rush")).has_value(); },
       {"scenarios"}},
      {"remove a scenario", [](Cell& c) { EXPECT_TRUE(session::upsert_scenario(*c.hub, go_high("rush"))); },
       [](Cell& c) { return session::remove_scenario(*c.hub, "rush").has_value(); }, {"scenarios"}},
      {"add a segment", none, [](Cell& c) { return add_segment(c, "m", {0.1, 0.2, 0.0}).has_value(); },
       {"motions"}},
      {"remove a segment", with_motion,
       [](Cell& c) { return session::remove_segment(*c.hub, "m", 0).has_value(); }, {"motions"}},
      {"clear a motion", with_motion, [](Cell& c) { return session::clear_motion(*c.hub, "m").has_value(); },
       {"motions"}},
      {"remove a motion", with_motion, [](Cell& c) { return session::remove_motion(*c.hub, "m").has_value(); },
       {"motions"}},
      {"add an IO node", none, [plc](Cell& c) { return session::upsert_io_node(*c.hub, plc()).has_value(); },
       {"io", "bom"}},
      {"remove an IO node", with_plc, [](Cell& c) { return session::remove_io_node(*c.hub, "P").has_value(); },
       {"io", "bom"}},
      {"bind a point", with_plc, [go](Cell& c) { return session::bind_io(*c.hub, go()).has_value(); }, {"io"}},
      {"unbind a point", with_binding,
       [go](Cell& c) { return session::unbind_io(*c.hub, go().point, std::nullopt) == 1u; }, {"io"}},
      {"declare", none, [](Cell& c) { return session::declare_io(*c.hub, {"go", {}, {}, false, {}, {}}), true; },
       {"io"}},
      {"auto assign", with_plc,
       [](Cell& c) { return session::auto_assign_io(*c.hub, std::nullopt, false).has_value(); }, {"io"}},
      {"rename", none, [](Cell& c) { return session::rename_robot(*c.hub, RobotChoice{}, "left").has_value(); },
       kHandshake},
      {"add a robot", none, [](Cell& c) { return c.hub->add_robot(arm(), std::nullopt, at(1, 0, 0)) == "arm_2"; },
       kHandshake},
  };
  // Each case gets a fresh cell. Its setup's messages are drained before the edit, so only the
  // edit's own messages are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cell cell;
    c.setup(cell);
    cell.drain();
    EXPECT_TRUE(c.edit(cell));
    EXPECT_EQ(cell.drain(), c.sent);
  }
}

TEST(HubEdits, ARefusedEditChangesAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<std::string(Cell&)> edit;  // the refusal's text
    std::string text;
  };
  // Each case returns the refusal text; the loop checks that nothing was sent and, except for the
  // tilted floor, that the picture is as before.
  const std::vector<Case> cases = {
      {"joint count", [](Cell& c) { return session::set_joint_positions_for(*c.hub, RobotChoice{}, {1.0}).error().message(); },
       "expected 3 joint positions, got 1"},
      {"unknown robot",
       [](Cell& c) { return session::set_robot_base_pose_for(*c.hub, RobotChoice{"b"}, at(1, 0, 0)).error().message(); },
       "unknown robot `b` (robots: arm)"},
      {"unknown obstacle", [](Cell& c) { return session::set_obstacle_color(*c.hub, "box", std::nullopt).error().message(); },
       "unknown obstacle `box`"},
      {"tilted floor",
       [](Cell& c) {
         // Tilted 2 degrees about x when it was added.
         EXPECT_TRUE(session::add_obstacle(*c.hub, "ramp", box(1), Pose::from_xyz_quat({0, 3, 0}, {0.0174524064, 0, 0, 0.9998476952})));
         // The ramp's own messages are drained so only the refused edit is judged.
         c.drain();
         // The case takes its own before-picture because adding the ramp changed the scene; the
         // loop skips its comparison for this case.
         const std::string before = c.picture();
         const std::string text = session::set_obstacle_walkable(*c.hub, "ramp", true).error().message();
         EXPECT_EQ(c.picture(), before);
         return text;
       },
       "`ramp` is tilted 2.0\u00b0 \u2014 a walkable box must stand upright (yaw only), or its top face is not a floor"},
      {"not attached", [](Cell& c) { return session::detach_obstacle(*c.hub, "ghost").error().message(); },
       "obstacle `ghost` is not attached"},
      {"unknown frame", [](Cell& c) { return session::remove_frame(*c.hub, "mount").error().message(); },
       "unknown frame `mount`"},
      {"mesh that cannot be read",
       [](Cell& c) {
         zorvane_model::Mesh m;
         m.path = "/nonexistent/part.ply";
         // Only the fixed 29-character prefix is compared; what follows is the loader's text.
         return session::add_obstacle(*c.hub, "part", m, at(0, 0, 0)).error().message().substr(0, 29);
       },
       "mesh collision shape failed: "},
      {"tcp target on an unknown link",
       [](Cell& c) {
         // The link is checked before the target, so a default target is enough.
         return session::set_tcp_target_for(*c.hub, RobotChoice{}, session::TcpGoal{"tool0", std::nullopt},
                                            session::TcpTarget{}, zorvane_kin::ik::IkOptions{})
             .error()
             .message();
       },
       "unknown link `tool0`"},
      {"unknown signal", [](Cell& c) { return session::remove_signal(*c.hub, "go").error().message(); },
       "unknown signal `go`"},
      {"unknown sequence", [](Cell& c) { return session::remove_sequence(*c.hub, "cycle").error().message(); },
       "unknown sequence `cycle`"},
      {"segment goal", [](Cell& c) { return add_segment(c, "m", {1.0}).error(); },
       "segment 0 goal expects 3 joint values, got 1"},
      {"segment of an unknown arm", [](Cell& c) { return add_segment(c, "m", {0, 0, 0}, "left").error(); },
       "unknown group `left`"},
      {"unknown motion", [](Cell& c) { return session::clear_motion(*c.hub, "m").error(); }, "unknown motion `m`"},
      {"unknown scenario", [](Cell& c) { return session::remove_scenario(*c.hub, "rush").error().message(); },
       "unknown scenario `rush`"},
      {"the unmodified scene's name",
       [](Cell& c) { return session::upsert_scenario(*c.hub, go_high("baseline")).error().message(); },
       "`baseline` is the reserved name of the unmodified scene"},
      {"sequence text that does not read",
       [](Cell& c) { return session::upsert_sequence_json(*c.hub, "{\"name\": ").error().message().substr(0, 23); },
       "invalid sequence JSON: "},
      {"same robot twice", [](Cell& c) { return c.hub->allow_inter_robot_collision("arm", "hand", "arm", "base").error().message(); },
       "`arm` is on both sides: this excuses a pair of *different* robots, and a robot's own links are governed by "
       "its self-collision matrix"},
  };
  // Each case runs on its own fresh cell.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cell cell;
    const std::string before = cell.picture();
    EXPECT_EQ(c.edit(cell), c.text);
    EXPECT_EQ(cell.drain(), Types{});
    // The tilted-floor case added the ramp itself, so its picture differs from the loop's; its own
    // comparison was made inside the case.
    if (std::string_view(c.name) != "tilted floor") {
      EXPECT_EQ(cell.picture(), before);
    }
  }
}

// A cart whose one station stands at x = 3, for mounting the arm on.
void add_cart(Cell& c) {
  // The path runs from x = 3 to x = 4 with station "a" at the first waypoint, where the cart
  // starts. A mount therefore sits at x = 3.
  zorvane_scene::seq::DeviceKind::Vehicle cart;
  cart.path.waypoints = {{3, 0, 0}, {4, 0, 0}};
  cart.path.stations = {{"a", 0}};
  cart.speed = 0.5;
  cart.turn_speed = 1.0;
  cart.start = "a";
  // The device's own messages are drained, so tests see only what follows.
  EXPECT_TRUE(session::upsert_device(*c.hub, {"cart", {std::move(cart)}}));
  c.drain();
}

TEST(HubEdits, AMountSendsTheStateAndARefusedSpinLeavesTheArmWhereItStood) {
  Cell cell;
  add_cart(cell);
  zorvane_scene::MountOptions rigid;
  rigid.offset = at(0, 0, 0.5);
  // The arm's joints all have stops: no spin can be set, and the mount the
  // spin came with is taken back with it.
  const std::string before = cell.picture();
  // A spin asked of a joint with limits is refused. The mount requested in the same call is undone
  // too, as the unchanged picture shows.
  const auto spun = cell.hub->mount_robot_with(RobotChoice{}, "cart", rigid, {{"shoulder", 1.0}});
  ASSERT_FALSE(spun);
  EXPECT_EQ(spun.error().message(),
            "spin joint `shoulder` has position limits — a spun joint must be continuous (a rotor), or the spin would "
            "drive it through its stops");
  EXPECT_EQ(cell.drain(), Types{});
  EXPECT_EQ(cell.picture(), before);
  // The crate is an obstacle, not a device, so it cannot be mounted on.
  const auto not_a_vehicle = cell.hub->mount_robot_with(RobotChoice{}, "crate", rigid, {});
  EXPECT_EQ(not_a_vehicle.error().message(), "unknown device `crate`");
  EXPECT_EQ(cell.picture(), before);

  // Without a spin the mount succeeds and sends only the state.
  ASSERT_TRUE(cell.hub->mount_robot_with(RobotChoice{}, "cart", rigid, {}));
  EXPECT_EQ(cell.drain(), Types{"state"});
  // Station at (3, 0, 0) plus the 0.5 m rigid offset gives (3, 0, 0.5).
  EXPECT_EQ(cell.hub->robot_base_isometry_for(RobotChoice{})->translation, Eigen::Vector3d(3, 0, 0.5));
}

TEST(HubEdits, TheTcpTargetAppliesTheBestAnswerAndShowsTheVerdictOnItsRobot) {
  Cell cell;
  cell.hub->add_robot(arm(), "right", at(1, 0, 0));
  cell.drain();
  zorvane_kin::ik::IkOptions o;
  o.orientation = zorvane_kin::ik::IkOrientation::Position;
  // No restarts, so a single solve attempt decides the answer.
  o.restarts = 0;
  // Out of reach: 0.8 m of arm above a 0.1 m shoulder cannot touch z = 3.
  const auto solved = session::set_tcp_target_for(*cell.hub, RobotChoice{"right"}, session::TcpGoal{"hand", {}},
                                                   session::TcpTarget{{1.0, 0.0, 3.0}, {0, 0, 0, 1}}, o);
  // An unreached target is not a refusal: the best answer found is applied and returned with
  // converged false.
  ASSERT_TRUE(solved);
  EXPECT_FALSE(solved->converged);
  EXPECT_EQ(*cell.hub->joint_positions_for(RobotChoice{"right"}), solved->q);
  // The last state message reflects the applied joints and the verdict.
  const std::string state = cell.last("state");
  const auto doc = zorvane_base::json::parse(state);
  ASSERT_TRUE(doc);
  const auto& robots = doc->find("robots")->as_array();
  // Only the robot that was targeted carries an ik_status; the other robot's is null.
  EXPECT_TRUE(robots[0].find("ik_status")->is_null());
  EXPECT_FALSE(robots[1].find("ik_status")->find("converged")->as_bool());
}

// Counts the holds of the scene lock: with no studio listening, an edit
// takes exactly the one hold of its change.
class CountingHost final : public zorvane_session::SessionHost {
 public:
  // A test session host with no studio. It counts every hold of the scene lock and every emitted
  // message, and leaves every other operation empty.
  Scene scene = Scene::with_base(arm(), Pose::identity());
  int holds = 0;
  int sent = 0;

  // Returns a copy of the scene.
  Scene snapshot() const override { return scene; }
  void emit(const zorvane_scene::wire::ServerMessage&) override { ++sent; }
  // Reporting no listeners is what lets edits skip building their messages.
  bool has_listeners() const override { return false; }
  std::pair<std::string, std::string> mesh_url(const std::string& path) override { return {path, ""}; }
  std::optional<std::string> robot_asset_url(std::size_t, const std::string&) const override { return std::nullopt; }
  std::optional<zorvane_scene::rollout::PhysicsOptions> physics_options() const override { return std::nullopt; }
  std::optional<zorvane_session::StudioEngine> physics() override { return std::nullopt; }
  void start_bake_stream(zorvane_session::StreamRequest) override {}
  void stop_bake_stream() override {}
  void join_bake_stream() override {}
  void drag(std::string, const std::array<double, 3>&, const std::array<double, 3>&) override {}
  void release() override {}
  std::vector<std::string> after_bake(const Scene&, zorvane_session::SequenceTimeline&) override { return {}; }
  void store_baked(const Scene&, const zorvane_session::SequenceTimeline&, const zorvane_session::BakeNote&) override {}
  std::optional<std::pair<Scene, zorvane_session::SequenceTimeline>> baked() const override { return std::nullopt; }
  std::optional<std::pair<Scene, zorvane_session::SequenceTimeline>> baked(zorvane_session::BakeNote&) const override {
    return std::nullopt;
  }

 protected:
  // Each call runs the edit on the host's own scene and counts one hold.
  void run_with_scene(zorvane_session::FunctionRef<void(Scene&)> f) override {
    ++holds;
    f(scene);
  }
};

TEST(HubEdits, WithoutAStudioNoMessageIsBuilt) {
  CountingHost host;
  const std::vector<std::function<void()>> edits = {
      [&] { EXPECT_TRUE(session::add_obstacle(host, "crate", box(0.1), at(2, 0, 0))); },
      [&] { EXPECT_TRUE(session::set_joint_positions_for(host, RobotChoice{}, {0.1, 0.2, 0.0})); },
      [&] { session::add_frames(host, {{"mount", at(0, 0, 1)}}); },
      [&] { EXPECT_TRUE(session::set_obstacle_enabled(host, "crate", false)); },
  };
  for (const auto& edit : edits) {
    // The count is reset so each edit is judged alone.
    host.holds = 0;
    edit();
    // One hold per edit shows no second lock was taken to build a message.
    EXPECT_EQ(host.holds, 1);
  }
  // No edit emitted anything while no listener was present.
  EXPECT_EQ(host.sent, 0);
  // A rename is the exception: every studio must redraw the robot under
  // its new name, so the whole initial set goes out all the same.
  EXPECT_TRUE(session::rename_robot(host, RobotIndex(0), "left"));
  // A rename sends the whole initial set even with no listeners, one emit per entry in kHandshake.
  EXPECT_EQ(host.sent, static_cast<int>(kHandshake.size()));
}

TEST(HubEdits, AVisualAssetIsRegisteredForTheStudioEvenWhileNoneListens) {
  auto hub = SceneHub::create(Scene::empty());
  ASSERT_TRUE(session::add_obstacle(*hub, "crate", box(0.1), at(0, 0, 0)));
  zorvane_model::VisualAsset asset{"/assets/crate.usda", "/World/crate", {}, false};
  ASSERT_TRUE(session::set_obstacle_visual_asset(*hub, "crate", asset));
  // The asset's file is registered under id 0 though no subscriber exists.
  EXPECT_EQ(hub->mesh_path(0), std::filesystem::path("/assets/crate.usda"));
}

TEST(HubEdits, AMeshIdIsServedOnlyWhileTheCellUsesItsFile) {
  // Forgotten once unused, for good: the file named again gets a new id,
  // and the old one stays dead.
  auto hub = SceneHub::create(Scene::empty());
  const zorvane_model::VisualAsset asset{"parts/bracket.obj", "", {}, false};
  ASSERT_TRUE(session::add_obstacle(*hub, "crate", box(0.1), at(0, 0, 0)));
  ASSERT_TRUE(session::set_obstacle_visual_asset(*hub, "crate", asset));
  // The first file served gets id 0.
  ASSERT_EQ(hub->mesh_url("parts/bracket.obj").first, "/meshes/0");
  EXPECT_EQ(hub->mesh_path(0), std::filesystem::path("parts/bracket.obj"));
  ASSERT_TRUE(session::remove_obstacle(*hub, "crate"));
  // Removing the only obstacle that uses the file forgets its id.
  EXPECT_FALSE(hub->mesh_path(0));
  ASSERT_TRUE(session::add_obstacle(*hub, "bin", box(0.1), at(0, 0, 0)));
  ASSERT_TRUE(session::set_obstacle_visual_asset(*hub, "bin", asset));
  // The old id is not reused when the same file comes back.
  EXPECT_FALSE(hub->mesh_path(0));
  // The file is served again under the next id, 1.
  EXPECT_EQ(hub->mesh_url("parts/bracket.obj").first, "/meshes/1");
  EXPECT_EQ(hub->mesh_path(1), std::filesystem::path("parts/bracket.obj"));
}

TEST(HubEdits, MergedPhysicsKeepsEveryConcurrentChange) {
  // Two writers merge different fields of one declaration; each merge
  // reads and stores in one hold, so neither ever writes back a stale value
  // of the other's field.
  auto hub = SceneHub::create(Scene::empty());
  ASSERT_TRUE(session::add_obstacle(*hub, "crate", box(0.1), at(0, 0, 0)));
  // Enough rounds that the two writers interleave many times.
  constexpr int kRounds = 400;
  std::atomic<bool> stale{false};
  auto writer = [&](bool friction) {
    for (int i = 1; i <= kRounds; ++i) {
      // Restitution stays within the 0..1 a bounce allows, so each round
      // stores a larger value than the last without being refused.
      const double value = friction ? double(i) : double(i) / kRounds;
      session::PhysicsPatch p;
      (friction ? p.friction : p.restitution) = value;
      EXPECT_TRUE(session::merge_obstacle_physics(*hub, "crate", p));
      // What this writer stored must still be there or have been
      // superseded by its own later write, never rolled back.
      const auto now = hub->obstacle_physics("crate");
      // A reading below this writer's own last value means the other writer stored an older copy
      // of this field.
      if ((friction ? now->friction : now->restitution) < value) stale = true;
    }
  };
  std::thread a(writer, true), b(writer, false);
  a.join();
  b.join();
  EXPECT_FALSE(stale);
  const auto final_props = hub->obstacle_physics("crate");
  // Both writers ended on their last round's value, 400 and 1.0.
  EXPECT_EQ(final_props->friction, kRounds);
  EXPECT_EQ(final_props->restitution, 1.0);
  // A field neither patch sets is expected at 0.05 after all the merges.
  EXPECT_EQ(final_props->angular_damping, 0.05);
}

TEST(HubEdits, RobotChoiceTexts) {
  struct Case {
    std::vector<std::string> robots;
    std::optional<std::string> name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "scene has no robot; add one with add_robot"},
      {{}, "arm", "unknown robot `arm` (robots: )"},
      {{"arm", "cart"}, std::nullopt, "scene has 2 robots; pass robot=<name> (one of: arm, cart)"},
      {{"arm", "cart"}, "crane", "unknown robot `crane` (robots: arm, cart)"},
  };
  for (const Case& c : cases) {
    auto hub = SceneHub::create(Scene::empty());
    // The robots are added under the case's names.
    for (const auto& n : c.robots) hub->add_robot(arm(), n, Pose::identity());
    // An empty name asks for the sole robot; a given name must match one.
    const auto index = hub->robot_index(c.name);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), c.text);
  }
  auto hub = SceneHub::create(Scene::empty());
  hub->add_robot(arm(), "arm", Pose::identity());
  // This refusal lists the robots as a JSON array, unlike the robot-choice texts above.
  EXPECT_EQ(hub->allow_inter_robot_collision("arm", "hand", "cart", "base").error().message(),
            "unknown robot `cart` (robots: [\"arm\"])");
  // An index past the end is refused with the robot count.
  EXPECT_EQ(hub->robot_model(RobotIndex(3)).error().message(), "no robot at index 3 (the scene has 1 robot)");
}

TEST(HubEdits, InterRobotPairsAreStoredOnceWithTheSmallerSideFirst) {
  auto hub = SceneHub::create(Scene::empty());
  hub->add_robot(arm(), "a", Pose::identity());
  hub->add_robot(arm(), "b", at(1, 0, 0));
  // Given with the robots in either order, the same pair is stored once.
  ASSERT_TRUE(hub->allow_inter_robot_collision("b", "fore", "a", "upper"));
  ASSERT_TRUE(hub->allow_inter_robot_collision("a", "upper", "b", "fore"));
  // Reads the allowed pairs straight from the scene.
  const auto pairs = hub->with_scene([](Scene& s) { return s.inter_robot_allowed; });
  ASSERT_EQ(pairs.size(), 1u);
  // The smaller robot index comes first: robot 0, "a", then robot 1, "b".
  EXPECT_EQ(pairs.begin()->first.first, 0u);
  EXPECT_EQ(pairs.begin()->second.first, 1u);
}

}  // namespace

// ---- plans ------------------------------------------------------------------------

// The one message of that type among everything sent since the last drain.
zorvane_base::json::Value only(Cell& c, std::string_view type) {
  // Consumes every pending message and keeps those of the given type. Anything other than exactly
  // one fails the check; a null Value is returned if none arrived.
  std::vector<zorvane_base::json::Value> found;
  while (auto item = c.studio.try_recv()) {
    auto doc = zorvane_base::json::parse(**std::get_if<_core::hub::Text>(&*item));
    if (doc->find("type")->as_string() == type) found.push_back(std::move(*doc));
  }
  EXPECT_EQ(found.size(), 1u) << type;
  return found.empty() ? zorvane_base::json::Value() : std::move(found[0]);
}

// The finger open, clear of the fore-arm it hangs off.
constexpr double kOpen = 0.04;
// The finger at its 0.04 m upper limit.
void open_finger(Cell& c) {
  EXPECT_TRUE(session::set_joint_positions_for(*c.hub, RobotChoice{}, {0.0, 0.0, kOpen}));
  c.drain();
}

// Caps the planner's iterations so a failing search ends.
zorvane_plan::PlanOptions plan_options() {
  zorvane_plan::PlanOptions o;
  o.max_iters = 2000;
  return o;
}

TEST(HubPlanning, APlanIsToldWithTheTrajectoryAndItsStatistics) {
  Cell cell;
  open_finger(cell);
  // The crate rides the hand: the message carries its pose at every sample.
  zorvane_scene::AttachOptions o;
  o.link = "hand";
  ASSERT_TRUE(session::attach_obstacle_to(*cell.hub, RobotChoice{}, "crate", o));
  cell.drain();
  const std::vector<double> goal{0.5, 0.3, kOpen};
  // Plans for robot 0 from its current joints to the goal and publishes the result.
  auto plan = session::plan_and_emit_for(*cell.hub, RobotIndex(0), std::nullopt, goal, plan_options());
  ASSERT_TRUE(plan) << plan.error();
  // The straight edge is free: start and goal are the whole path.
  ASSERT_EQ(plan->path.size(), 2u);
  EXPECT_EQ(plan->path.back(), goal);
  EXPECT_EQ(plan->trajectory.positions.back(), goal);

  const auto msg = only(cell, "plan_result");
  EXPECT_EQ(msg.find("robot")->as_string(), "arm");
  EXPECT_TRUE(msg.find("ok")->as_bool());
  EXPECT_TRUE(msg.find("error")->is_null());
  EXPECT_EQ(msg.find("stats")->find("waypoints")->to_double(), 2.0);
  EXPECT_TRUE(msg.find("stats")->find("planning_time_ms")->is_number());
  const auto& traj = *msg.find("trajectory");
  // Every per-sample array is checked against this count of times.
  const std::size_t samples = traj.find("times")->as_array().size();
  EXPECT_EQ(traj.find("duration")->to_double(), plan->trajectory.duration());
  EXPECT_EQ(traj.find("joint_positions")->as_array().size(), samples);
  // Every link at every sample (a URDF robot), and the carried crate.
  ASSERT_EQ(traj.find("link_poses")->as_array().size(), samples);
  // One pose per link of the arm (five links) at each sample.
  EXPECT_EQ(traj.find("link_poses")->as_array()[0].as_array().size(), arm()->links.size());
  const auto& tracks = traj.find("object_tracks")->as_array();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].find("name")->as_string(), "crate");
  const auto& poses = tracks[0].find("poses")->as_array();
  ASSERT_EQ(poses.size(), samples);
  // The last pose is where the crate stands once the arm is at the goal;
  // planning itself moved nothing.
  EXPECT_EQ(*cell.hub->joint_positions(), (std::vector<double>{0, 0, kOpen}));
  // Moving to the goal places the crate where the track's last pose says, to 1e-12.
  ASSERT_TRUE(session::set_joint_positions_for(*cell.hub, RobotChoice{}, goal));
  const Eigen::Vector3d there = cell.hub->obstacle_pose("crate")->translation;
  const auto& p = poses.back().find("position")->as_array();
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i].to_double(), there[i], 1e-12);
}

TEST(HubPlanning, AFailedPlanIsToldToo) {
  Cell cell;
  open_finger(cell);
  // A 0.2 m cube at x = 0.5, z = 0.4, in front of the arm.
  ASSERT_TRUE(session::add_obstacle(*cell.hub, "post", box(0.2), at(0.5, 0, 0.4)));
  cell.drain();
  struct Case {
    const char* name;
    std::vector<double> goal;
    std::string text;
  };
  // 3.5 lies past the shoulder's ±3 limit; 1.2 rad leans the arm into the post.
  const Case cases[] = {
      {"joint count", {1.0}, "expected 3 joint values, got 1"},
      // Leaning towards +x, the arm runs through the post.
      {"goal in collision", {1.2, 0.0, kOpen}, "goal configuration is invalid (in collision: fore x post)"},
      {"goal out of limits", {3.5, 0.0, kOpen},
       "goal configuration is invalid (out of limits: `shoulder` at 3.5 outside [-3, 3])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failed plan still publishes a plan_result, with its error text and null trajectory and
    // stats.
    auto plan = session::plan_and_emit_for(*cell.hub, RobotIndex(0), std::nullopt, c.goal, plan_options());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.text);
    const auto msg = only(cell, "plan_result");
    EXPECT_FALSE(msg.find("ok")->as_bool());
    EXPECT_EQ(msg.find("error")->as_string(), c.text);
    EXPECT_TRUE(msg.find("trajectory")->is_null());
    EXPECT_TRUE(msg.find("stats")->is_null());
  }
}

TEST(HubPlanning, MotionResultsNameTheMotionsRobot) {
  Cell cell;
  cell.hub->add_robot(arm(), "right", at(1, 0, 0));
  ASSERT_TRUE(session::set_joint_positions_for(*cell.hub, RobotChoice{"right"}, {0.0, 0.0, kOpen}));
  // Two joint segments on motion "reach", both on robot "right".
  ASSERT_TRUE(session::add_segment_for(*cell.hub, RobotChoice{"right"}, "reach", std::nullopt,
                                       {zorvane_scene::motion::SegmentKind::Joint, {0.4, 0.2, kOpen}, {}}));
  ASSERT_TRUE(session::add_segment_for(*cell.hub, RobotChoice{"right"}, "reach", std::nullopt,
                                       {zorvane_scene::motion::SegmentKind::Joint, {-0.4, 0.2, kOpen}, {}}));
  cell.drain();

  // The robot is found from the motion, not passed in.
  auto plan = session::plan_motion_and_emit(*cell.hub, "reach", plan_options());
  ASSERT_TRUE(plan) << plan.error();
  // "right" is the second robot, index 1.
  EXPECT_EQ(plan->robot, RobotIndex(1));
  const auto msg = only(cell, "motion_result");
  EXPECT_EQ(msg.find("robot")->as_string(), "right");
  EXPECT_EQ(msg.find("motion")->as_string(), "reach");
  EXPECT_TRUE(msg.find("ok")->as_bool());
  const auto& ends = msg.find("segment_ends")->as_array();
  ASSERT_EQ(ends.size(), 2u);
  // Segment ends increase, and the last equals the trajectory's duration.
  EXPECT_LT(ends[0].to_double(), ends[1].to_double());
  EXPECT_EQ(ends[1].to_double(), plan->planned.trajectory.duration());
  EXPECT_GE(msg.find("planning_time_ms")->to_double(), 0.0);

  // An unknown motion is told under the scene's first robot.
  auto unknown = session::plan_motion_and_emit(*cell.hub, "nope", plan_options());
  EXPECT_EQ(unknown.error(), "unknown motion `nope`");
  const auto failed = only(cell, "motion_result");
  EXPECT_EQ(failed.find("robot")->as_string(), "arm");
  EXPECT_FALSE(failed.find("ok")->as_bool());
  EXPECT_EQ(failed.find("error")->as_string(), "unknown motion `nope`");
  EXPECT_TRUE(failed.find("trajectory")->is_null());
  EXPECT_TRUE(failed.find("segment_ends")->as_array().empty());
  // No planning was timed, so the time is null.
  EXPECT_TRUE(failed.find("planning_time_ms")->is_null());

  // Without any robot there is nobody to tell.
  auto empty = SceneHub::create(Scene::empty());
  auto studio = empty->subscribe();
  EXPECT_EQ(session::plan_motion_and_emit(*empty, "nope", plan_options()).error(), "unknown motion `nope`");
  EXPECT_FALSE(studio.try_recv());
}

namespace dispatch_cases {

// One studio frame: what every studio is sent, and the line printed.
struct Frame {
  // A frame's JSON text, the message types it must send, and the exact stderr text of its refusal,
  // empty when it is accepted.
  const char* text;
  std::vector<std::string> sent;
  std::string printed;
};

TEST(HubDispatch, EachFrameEditsOrPrintsItsRefusal) {
  // The frames share one cell in order, so accepted edits carry over; the crate's x stays at 2
  // because no accepted frame moves it.
  const std::vector<Frame> frames{
      {R"({"type":"release"})", {}, ""},
      {R"({"type":"set_joint_positions","positions":[0.1,0.2,0.0]})", {"state"}, ""},
      {R"({"type":"set_joint_positions","robot":"arm","positions":[0.1]})", {},
       "zorvane: rejected set_joint_positions: expected 3 joint positions, got 1\n"},
      {R"({"type":"set_joint_positions","robot":"other","positions":[0.1]})", {},
       "zorvane: rejected set_joint_positions: unknown robot `other`\n"},
      {R"({"type":"update_poses","obstacles":[],"frames":[]})", {"obstacles", "state", "frames"}, ""},
      {R"({"type":"update_poses","obstacles":[["crate",{"position":[1,0,0],"quaternion":[0,0,0,1]}],["ghost",{"position":[0,0,0],"quaternion":[0,0,0,1]}]],"frames":[]})",
       {}, "zorvane: rejected update_poses: unknown obstacle `ghost`\n"},
      // A rotation of all zeros is refused as Python refuses it, wherever
      // the command carries it.
      {R"({"type":"update_poses","obstacles":[["crate",{"position":[1,0,0],"quaternion":[0,0,0.5,1]}]],"frames":[["f",{"position":[0,0,0],"quaternion":[0,0,0,0]}]]})",
       {}, "zorvane: rejected update_poses: quaternion must be non-zero\n"},
      {R"({"type":"update_obstacle_pose","name":"crate","pose":{"position":[1,0,0],"quaternion":[0,0,0,0]}})", {},
       "zorvane: rejected update_obstacle_pose: quaternion must be non-zero\n"},
      {R"({"type":"upsert_scenario","scenario":{"name":"s","obstacles":[{"name":"crate","pose":{"position":[1,0,0],"quaternion":[0,0,0,0]}}]}})",
       {}, "zorvane: rejected upsert_scenario: obstacles[0].pose: quaternion must be non-zero\n"},
      {R"({"type":"remove_obstacle","name":"a\nb\u001b[1m"})", {},
       "zorvane: rejected remove_obstacle: unknown obstacle `a\\nb\\u{1b}[1m`\n"},
      {R"({"type":"define_signal","name":"go","initial":true})", {"sequences", "io"}, ""},
  };
  // One cell for all frames, so state carries from frame to frame.
  Cell cell;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.text);
    testing::internal::CaptureStderr();
    // Refusals are printed to stderr, not sent to the studio; the captured text is compared
    // exactly.
    session::handle_client_message(*cell.hub, f.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.printed);
    EXPECT_EQ(cell.drain(), f.sent);
  }
  // The refused update moved nothing, not even the known obstacle.
  EXPECT_EQ(cell.hub->obstacle_pose("crate")->translation.x(), 2.0);
}

TEST(HubDispatch, ACellWithoutRobotsRefusesWhatNeedsOne) {
  auto hub = SceneHub::create(Scene::empty());
  auto studio = hub->subscribe();
  // One frame text carries the fields all four kinds need, so each is refused only for the missing
  // robot.
  for (const char* kind : {"set_joint_positions", "set_robot_base_pose", "attach_obstacle", "plan_request"}) {
    const std::string text = std::string(R"({"type":")") + kind +
                             R"(","positions":[0],"pose":{"position":[0,0,0],"quaternion":[0,0,0,1]},"name":"x","goal_positions":[0]})";
    testing::internal::CaptureStderr();
    session::handle_client_message(*hub, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("zorvane: rejected ") + kind + ": scene has no robot; add one with add_robot\n");
  }
  // Refusals reach stderr only; the studio received nothing.
  EXPECT_FALSE(studio.try_recv());
  EXPECT_EQ(session::escape_controls("a\tb\x7f\xc2\x9b"), "a\\tb\\u{7f}\\u{9b}");
}

}  // namespace dispatch_cases
