// Applying scenarios: a table of fault sets (stuck inputs, open wires read
// through inverted bindings, a node down that opens its stations' inputs
// through their uplinks, inputs forced twice) with the forced inputs each
// leaves or the exact text it fails with, and the starting-state deltas
// written only when everything resolves.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"

namespace equipment_scenario_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;
namespace seq = zorvane_scene::seq;
namespace iomap = zorvane_scene::iomap;
using Forced = std::vector<std::pair<std::string, bool>>;

// An input binding for `point` on `node`'s DI1 channel; `invert` flips the level that is read.
// Callers change direction or aspect for the lamp and the robot start.
iomap::IoBinding input(std::string point, std::string node, bool invert) {
  iomap::IoBinding b;
  b.point = {std::move(point), std::nullopt, iomap::IoDirection::Input};
  b.node = std::move(node);
  b.channel = "DI1";
  b.invert = invert;
  return b;
}

// A step from its name, actions and transition condition, with its last field empty.
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

// A PLC with a remote station on its uplink and a robot controller. The
// station wires the sensors `door` (inverted) and `present`; the PLC wires
// the signal `handoff`, which the controller's program writes and the PLC's
// reads. `ready` is written and read by the PLC's own program.
Scene cell() {
  Scene scene = Scene::empty();
  scene.add_robot(two_arms(false), std::string("arm"), Pose{});
  EXPECT_TRUE(scene.add_obstacle("box", box(0.1, 0.1, 0.1), at(1, 0, 0)));
  EXPECT_TRUE(scene.add_obstacle("held", box(0.02, 0.02, 0.02), at(0.8, 0.25, 0.5)));
  // `held` rides on left_hand. Scenarios refuse to move it, and the last test checks that it
  // follows the hand.
  EXPECT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "held", {.link = "left_hand"}));
  scene.define_signal("ready", false);
  scene.define_signal("handoff", false);
  // `eye` has no binding in the I/O map, yet cell_wires lists it, so an open fault on it still
  // resolves.
  scene.sensors = {{"door", {seq::SensorKind::Zone{}}, {}, std::nullopt},
                   {"present", {seq::SensorKind::Zone{}}, {}, std::nullopt},
                   {"eye", {seq::SensorKind::Zone{}}, {}, std::nullopt}};
  scene.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});

  // The PLC has no uplink and lists the `cell` sequence, and rc lists `robot`. These are the two
  // sequences upserted below.
  iomap::IoNode plc{"plc", {iomap::IoNodeKind::Plc{}}, {"cell"}, std::nullopt, {}, {}, {}};
  // The station's uplink to the PLC is why node_down `plc` also opens the station's door and
  // present inputs.
  iomap::IoNode station{"station", {iomap::IoNodeKind::RemoteIo{}}, {}, iomap::Uplink{"plc", std::nullopt}, {}, {}, {}};
  // The only input bound on rc is the robot start aspect, which is neither a sensor nor a signal,
  // so node_down `rc` opens nothing.
  iomap::IoNode rc{"rc", {iomap::IoNodeKind::RobotController{{"arm"}}}, {"robot"}, std::nullopt, {}, {}, {}};
  // `spare` binds only `stray`, which names no sensor or signal, so node_down `spare` also opens
  // nothing.
  iomap::IoNode spare{"spare", {iomap::IoNodeKind::RemoteIo{}}, {}, std::nullopt, {}, {}, {}};
  scene.io_map.nodes = {plc, station, rc, spare};
  iomap::IoBinding lamp = input("lamp", "plc", false);
  // Turned into an output, `lamp` is not a valid fault target.
  lamp.point.direction = iomap::IoDirection::Output;
  iomap::IoBinding start = input("arm", "rc", false);
  start.point.aspect = iomap::Aspect::Start;
  // Both `door` and `handoff` are read inverted.
  scene.io_map.bindings = {input("door", "station", true), input("present", "station", false),
                           input("handoff", "plc", true),  lamp,
                           input("stray", "spare", false), start};

  // `ready` is set and awaited within the PLC's own sequence, so it has no input wire to open.
  scene.upsert_sequence({"cell",
                         {step("wait", {{seq::Action::Set{"ready", true}}}, {seq::Condition::Signal{"ready", true}}),
                          step("take", {}, {seq::Condition::Rising{"handoff"}})}});
  scene.upsert_sequence({"robot", {step("give", {{seq::Action::Set{"handoff", true}}}, {})}});
  return scene;
}

// The input wires the IO derivation gives this cell (its own suite checks
// the derivation): the sensors, and `handoff`, which crosses from the robot
// controller to the PLC. `ready` stays inside the PLC.
zorvane_base::Result<std::vector<std::string>, std::string> cell_wires(const Scene&) {
  return std::vector<std::string>{"door", "eye", "handoff", "present"};
}

seq::Fault stuck(std::string target, bool level) { return {seq::Fault::Stuck{std::move(target), level}}; }
seq::Fault open(std::string target) { return {seq::Fault::Open{std::move(target)}}; }
seq::Fault down(std::string node) { return {seq::Fault::NodeDown{std::move(node)}}; }

TEST(ScenarioApply, FaultsBecomeForcedInputsOrFailWithTheirText) {
  struct Case {
    std::vector<seq::Fault> faults;
    Forced forced;        // when it applies
    std::string message;  // when it fails
  };
  // An open wire reads low, and an inverted binding turns that into true: open(door) forces door
  // true, while open(present) forces false. For down(plc), the forced list follows the binding
  // order: door, present, then handoff, read through its inversion.
  const std::vector<Case> cases = {
      {{stuck("present", true)}, {{"present", true}}, ""},
      {{open("door")}, {{"door", true}}, ""},  // an open wire read through an inverted binding
      {{open("present"), open("eye")}, {{"present", false}, {"eye", false}}, ""},
      {{down("plc")}, {{"door", true}, {"present", false}, {"handoff", true}}, ""},  // the station's inputs too
      {{down("station")}, {{"door", true}, {"present", false}}, ""},
      {{open("handoff")}, {{"handoff", true}}, ""},
      {{stuck("door", false), open("door")}, {}, "scenario `s`: `door` is forced twice"},
      {{stuck("present", true), down("plc")},
       {},
       "scenario `s`: `present` is forced twice (node_down `plc` opens it too)"},
      {{down("rc")}, {}, "scenario `s`: node_down `rc` opens nothing — no sensor or signal input is bound on it (or its stations)"},
      {{down("spare")}, {}, "scenario `s`: node_down `spare` opens nothing — no sensor or signal input is bound on it (or its stations)"},
      {{down("belt")}, {}, "scenario `s`: `belt` is not an I/O node (add_io_node) — node_down takes a controller or a station"},
      {{open("belt")},
       {},
       "scenario `s`: fault target `belt` is not a sensor or an internal signal — a device's running lane is an "
       "output; a fault forces an input"},
      {{stuck("arm", true)},
       {},
       "scenario `s`: fault target `arm` is not a sensor or an internal signal — a robot has no input lane; force the "
       "signal its program waits on"},
      {{open("lamp")},
       {},
       "scenario `s`: fault target `lamp` is not a sensor or an internal signal — a fault forces a sensor or an "
       "internal signal (define_signal)"},
      {{open("ready")},
       {},
       "scenario `s`: `ready` has no input wire to open — it is written and read on one controller (or only "
       "written); force it with stuck(...) instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "applies" : c.message);
    Scene scene = cell();
    // A prior forced input: a success must replace the whole list, and a failure must leave it
    // exactly as it was.
    scene.forced_inputs = {{"earlier", true}};
    // The upsert accepts any faults; they are only checked when the scenario is applied.
    ASSERT_TRUE(scene.upsert_scenario({"s", {}, {}, {}, c.faults}));
    // With the wire list handed in, opening the signal `handoff` resolves.
    auto r = scene.apply_scenario("s", &cell_wires);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(scene.forced_inputs, c.forced);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<scene_error::BadScenario>());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(scene.forced_inputs, (Forced{{"earlier", true}}));
    }
  }
}

TEST(ScenarioApply, OpeningASignalNeedsTheDerivedWires) {
  // Without the derivation handed in, only a signal needs it; sensors open.
  Scene scene = cell();
  ASSERT_TRUE(scene.upsert_scenario({"s", {}, {}, {}, {open("door")}}));
  // Without the derivation, opening the sensor `door` still applies.
  EXPECT_TRUE(scene.apply_scenario("s"));
  ASSERT_TRUE(scene.upsert_scenario({"s", {}, {}, {}, {open("handoff")}}));
  EXPECT_EQ(scene.apply_scenario("s").error().message(),
            "scenario `s`: opening the signal `handoff` needs the IO derivation, which is not supported yet here");
  // A derivation that fails has its text returned, prefixed with the scenario's name.
  const auto failing = [](const Scene&) -> zorvane_base::Result<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("sequence `cell`: unknown robot `R`"));
  };
  EXPECT_EQ(scene.apply_scenario("s", failing).error().message(), "scenario `s`: sequence `cell`: unknown robot `R`");
}

TEST(ScenarioApply, StartingStateIsWrittenOnlyWhenEverythingResolves) {
  // Six values, the joint count the arm needs according to the refusal below.
  const std::vector<double> bent = {0.5, -0.5, 0.0, 0.0, 0.0, 0.0};
  struct Case {
    seq::Scenario scenario;
    std::string message;
  };
  // Each case first sets `ready` true, which is valid, then adds one bad entry. `ready` must stay
  // false, so nothing is written until every entry resolves.
  const std::vector<Case> cases = {
      {{"s", {{"ready", true}, {"door", true}}, {}, {}, {}},
       "scenario `s`: unknown signal `door` (declare it with define_signal; sensors are geometric and follow from "
       "the world)"},
      {{"s", {{"ready", true}}, {{"held", at(0, 0, 0)}}, {}, {}},
       "scenario `s`: `held` is attached — a scenario varies the world's starting state, not a held object (detach "
       "it, or vary the grasp in the sequence)"},
      {{"s", {{"ready", true}}, {{"gone", at(0, 0, 0)}}, {}, {}}, "scenario `s`: unknown obstacle `gone`"},
      {{"s", {{"ready", true}}, {}, {{"arm", {0.5}}}, {}}, "scenario `s`: expected 6 joint positions, got 1"},
      {{"s", {{"ready", true}}, {}, {{"nobody", bent}}, {}}, "scenario `s`: unknown robot `nobody`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Scene scene = cell();
    scene.scenarios = {c.scenario};
    auto r = scene.apply_scenario("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(scene.signals[0].initial) << "no level changed";
  }

  Scene scene = cell();
  scene.forced_inputs = {{"earlier", true}};
  EXPECT_EQ(scene.apply_scenario("missing").error().message(), "unknown scenario `missing`");
  // A name with no scenario is accepted here and leaves the forced inputs untouched.
  EXPECT_TRUE(scene.apply_scenario("baseline"));  // even with no scenario at all
  EXPECT_EQ(scene.forced_inputs, (Forced{{"earlier", true}}));

  // Sets `ready`, moves the box, bends the arm, and has no faults.
  scene.scenarios = {{"s", {{"ready", true}}, {{"box", at(2, 0, 0)}}, {{"arm", bent}}, {}}};
  const LinkIndex hand = *scene.robots[0].model->link_index("left_hand");
  // The held object's pose in the hand frame, recorded before the arm moves.
  const Pose X_HO = scene.link_poses_for(RobotIndex(0))[hand.value()].inverse() * scene.obstacles[1].pose;
  ASSERT_TRUE(scene.apply_scenario("s"));
  EXPECT_TRUE(scene.signals[0].initial);
  EXPECT_TRUE(near(scene.obstacles[0].pose, at(2, 0, 0)));
  EXPECT_EQ(scene.robots[0].joint_positions, bent);
  // After the joints change, the held object keeps the same pose relative to the hand.
  EXPECT_TRUE(near(scene.obstacles[1].pose, scene.link_poses_for(RobotIndex(0))[hand.value()] * X_HO, 1e-12))
      << "the held object rides on the moved hand";
  EXPECT_TRUE(scene.forced_inputs.empty()) << "a scenario without faults clears the forced inputs";
}

}  // namespace
}  // namespace equipment_scenario_test_file
