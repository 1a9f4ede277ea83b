// The IO derivation on small scenes written here: the walk's step numbering
// and placement, the point rules of signals and devices, binding through
// an uplink chain, the final order, and the same answer on every run.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace io_derive_test_file {
namespace {

namespace io = zorvane_scene::iomap;
namespace seq = zorvane_scene::seq;
using zorvane_base::Pose;
using zorvane_scene::Scene;

// Builds a condition that waits for the named signal with the value true; set below likewise
// writes true.
seq::Condition signal(std::string name) { return {seq::Condition::Signal{std::move(name), true}}; }
seq::Condition immediately() { return {seq::Condition::Immediately{}}; }
seq::Action set(std::string name) { return {seq::Action::Set{std::move(name), true}}; }
seq::Action device(std::string name, seq::DeviceCommand::Variant cmd) {
  return {seq::Action::Device{std::move(name), {std::move(cmd)}}};
}
// Makes a step with the given actions and transition, its fourth member left default; branching
// arms are added afterwards through select.
seq::Step step(std::string name, std::vector<seq::Action> actions, seq::Condition transition) {
  return seq::Step{std::move(name), std::move(actions), std::move(transition), {}};
}

// A base scene with one robot `r`, three signals all false, one zone sensor `eye` and three
// devices: a running conveyor `belt`, a vehicle `cart` and a source `feed`. It has no IO nodes and
// no sequences, so each test adds its own; belt and feed still yield points in every derivation
// below.
Scene cell() {
  Scene s = Scene::with_base(scene_test::from_urdf_text(R"(<robot name="r"><link name="base"/></robot>)"),
                             Pose::identity());
  s.signals = {{"go", false}, {"flag", false}, {"idle", false}};
  s.sensors = {{"eye", {seq::SensorKind::Zone{}}, {}, std::nullopt}};
  seq::DeviceKind::Conveyor running;
  running.running = true;
  s.devices = {{"belt", {running}}, {"cart", {seq::DeviceKind::Vehicle{}}}, {"feed", {seq::DeviceKind::Source{}}}};
  return s;
}

// Flattens each point to `label direction host source status`, with `-` for a missing host, so a
// whole derivation is checked as one vector of strings in its final order.
std::vector<std::string> labels(const io::IoDerivation& d) {
  std::vector<std::string> out;
  for (const io::IoPoint& p : d.points)
    out.push_back(p.label() + " " + std::string(io::word(p.direction)) + " " + p.host.value_or("-") + " " +
                  std::string(io::word(p.source)) + " " + std::string(io::word(p.status.kind)));
  return out;
}

TEST(IoDerive, StepsAreNumberedOverArmsAndArmGuardsBelongToTheBranchingStep) {
  // a = 0, b = 1 (two arms of two steps each: 2, 3 and 4, 5), c = 6.
  Scene s = cell();
  seq::Step b = step("b", {}, immediately());
  b.select = {seq::SelectArm{signal("go"), {step("b1", {}, signal("eye")), step("b2", {}, immediately())}},
              seq::SelectArm{signal("flag"), {step("b3", {set("go")}, immediately()), step("b4", {}, immediately())}}};
  s.sequences = {{"main", {step("a", {}, immediately()), b, step("c", {set("flag")}, signal("eye"))}}};
  // usage walks one sequence and records, per signal or sensor name, the steps that read and write
  // it.
  const auto u = io::usage(s, s.io_map, s.sequences[0]);
  ASSERT_TRUE(u) << u.error();
  // The arm guards go and flag are charged to b itself (index 1), not to the first step of their
  // arm.
  EXPECT_EQ(u->reads.at("go"), (std::vector<io::StepRef>{{"main", 1, "b"}}));
  EXPECT_EQ(u->reads.at("flag"), (std::vector<io::StepRef>{{"main", 1, "b"}}));
  // eye is read by b1's transition (2, the first step of the first arm) and by c (6, after the
  // arms took 2 to 5).
  EXPECT_EQ(u->reads.at("eye"), (std::vector<io::StepRef>{{"main", 2, "b1"}, {"main", 6, "c"}}));
  EXPECT_EQ(u->writes.at("go"), (std::vector<io::StepRef>{{"main", 4, "b3"}}));
  // With no IO nodes and no robot driven, the host falls back to `<cell>`.
  EXPECT_EQ(u->host, "<cell>");
}

TEST(IoDerive, WalkFailuresAndPlacement) {
  Scene s = cell();
  // Four one-step sequences: m starts an unknown motion, w waits on an unknown robot, x ramps an
  // unknown robot, y attaches with the known robot r.
  s.sequences = {{"m", {step("a", {{seq::Action::StartMotion{"nowhere"}}}, immediately())}},
                 {"w", {step("a", {}, {seq::Condition::RobotDone{"R"}})}},
                 {"x", {step("a", {{seq::Action::StartRamp{std::string("q"), {}, 1.0, false}}}, immediately())}},
                 {"y", {step("a", {{seq::Action::Attach{std::string("r"), "o", {}, {}, {}}}}, immediately())}}};
  // Returns the host when the walk succeeds and the error text when it fails, so both outcomes
  // compare as strings.
  const auto message = [&](std::size_t i) {
    auto u = io::usage(s, s.io_map, s.sequences[i]);
    return u ? u->host : u.error();
  };
  EXPECT_EQ(message(0), "unknown motion `nowhere`");
  EXPECT_EQ(message(1), "unknown robot `R`");
  // The ramp error lists the scene's robots, here only r.
  EXPECT_EQ(message(2), "unknown robot `q` (robots: r)");
  // One robot driven, no controller node: its implicit host.
  EXPECT_EQ(message(3), "<r>");
  // A robot controller for r and a remote IO node that lists program y.
  s.io_map.nodes = {{"rc", io::IoNodeKind::RobotController{{"r"}}, {}, {}, {}, {}, {}},
                    {"rio", io::IoNodeKind::RemoteIo{}, {"y"}, {}, {}, {}, {}}};
  // The node that names y among its programs wins over r's controller.
  EXPECT_EQ(message(3), "rio");
  s.io_map.nodes[1].programs.clear();
  // With no node listing y, the controller of the robot it drives becomes the host.
  EXPECT_EQ(message(3), "rc");
  // An explicit list fails on its unknown name, `nope`, even though y itself walks fine.
  const auto d = io::derive(s, std::vector<std::string>{"y", "nope"});
  EXPECT_EQ(d.error().message(), "unknown sequence `nope`");
  // With no list every sequence is derived, and the first failing one, m, is named in front of its
  // walk error.
  EXPECT_EQ(io::derive(s, std::nullopt).error().message(), "sequence `m`: unknown motion `nowhere`");
}

TEST(IoDerive, SignalsDevicesAndTheFinalOrder) {
  // go: written on P1, read on P1 and P2 -> a handshake output on P1 and an
  // input on P2; flag: written and read on P1 -> internal; idle: nothing.
  Scene s = cell();
  // P1 runs sequence one and P2 runs sequence two.
  s.io_map.nodes = {{"P1", io::IoNodeKind::Plc{}, {"one"}, {}, {}, {}, {}},
                    {"P2", io::IoNodeKind::Plc{}, {"two"}, {}, {}, {}, {}}};
  s.sequences = {
      {"one", {step("w", {set("go"), set("flag")}, signal("go")), step("r", {}, signal("flag")),
               step("d", {device("cart", seq::DeviceCommand::Goto{"x"})}, immediately())}},
      {"two", {step("r", {device("feed", seq::DeviceCommand::Start{})}, signal("go"))}}};
  const auto d = io::derive(s, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  // At equal name the input comes before the output even though its host P2 sorts after P1;
  // host-less points show `-`, and cosmetic feed is last. cart's Goto yields both a dispatch and a
  // station output.
  EXPECT_EQ(labels(*d), (std::vector<std::string>{
                            "belt output - device:run constant",
                            "cart.dispatch output P1 device:command unbound",
                            "cart.station output P1 device:command unbound",
                            "eye input - sensor unbound",
                            "flag output P1 signal:internal internal",
                            "go input P2 signal:handshake unbound",
                            "go output P1 signal:handshake unbound",
                            "feed output - device:cosmetic cosmetic",
                        }));
  // Index 6 is `go output P1` in the list above.
  const io::IoPoint& go_out = d->points[6];
  EXPECT_EQ(go_out.writers, (std::vector<io::StepRef>{{"one", 0, "w"}}));
  // Step w both sets go and waits on it, so it is a reader as well as the writer.
  EXPECT_EQ(go_out.readers, (std::vector<io::StepRef>{{"one", 0, "w"}, {"two", 0, "r"}}));
  // Index 7 is feed: though cosmetic, it still records two/r, whose Start command writes it.
  EXPECT_EQ(d->points[7].writers, (std::vector<io::StepRef>{{"two", 0, "r"}}));
  // Each sequence is placed on the node whose programs list names it.
  EXPECT_EQ(d->placement, (std::vector<std::pair<std::string, std::string>>{{"one", "P1"}, {"two", "P2"}}));
  // Run twice: the same points and findings.
  const auto again = io::derive(s, std::nullopt);
  EXPECT_EQ(again->points, d->points);
  EXPECT_EQ(again->findings, d->findings);

  // A scenario can open the wires of these input points only: `go` comes
  // into P2 from P1, `flag` never leaves P1.
  EXPECT_EQ(io::input_wires(s), (std::vector<std::string>{"eye", "go"}));
  s.scenarios = {{"cut go", {}, {}, {}, {{seq::Fault::Open{"go"}}}},
                 {"cut flag", {}, {}, {}, {{seq::Fault::Open{"flag"}}}}};
  // Opening go's wire forces that input to false.
  ASSERT_TRUE(s.apply_scenario("cut go", &io::input_wires));
  EXPECT_EQ(s.forced_inputs, (std::vector<std::pair<std::string, bool>>{{"go", false}}));
  EXPECT_EQ(s.apply_scenario("cut flag", &io::input_wires).error().message(),
            "scenario `cut flag`: `flag` has no input wire to open \u2014 it is written and read on one controller (or "
            "only written); force it with stuck(...) instead");
  // A walk error in any sequence makes input_wires fail, prefixed with the sequence name.
  s.sequences[0].steps[0].actions.push_back({seq::Action::StartMotion{"nowhere"}});
  EXPECT_EQ(io::input_wires(s).error(), "sequence `one`: unknown motion `nowhere`");
}

TEST(IoDerive, PointOrderKeys) {
  // A name before the names it prefixes, no aspect before aspects, hosts
  // in byte order (B is listed first), cosmetic points last whatever
  // their name.
  Scene s = cell();
  // An unused sensor e: it still gets a host-less point, and as a prefix of eye it sorts before
  // it.
  s.sensors.push_back({"e", {seq::SensorKind::Zone{}}, {}, std::nullopt});
  s.io_map.nodes = {{"B", io::IoNodeKind::Plc{}, {"b"}, {}, {}, {}, {}},
                    {"A", io::IoNodeKind::Plc{}, {"a"}, {}, {}, {}, {}}};
  // b is declared before a, but the points below still list host A first.
  s.sequences = {{"b", {step("y", {}, signal("eye"))}},
                 {"a", {step("x", {device("cart", seq::DeviceCommand::Goto{"s"})}, {seq::Condition::DeviceDone{"cart"}}),
                        step("z", {}, signal("eye"))}}};
  const auto d = io::derive(s, std::nullopt);
  ASSERT_TRUE(d) << d.error().message();
  // cart's done input has no aspect, so it precedes cart.dispatch and cart.station; eye on A
  // precedes eye on B.
  EXPECT_EQ(labels(*d), (std::vector<std::string>{
                            "belt output - device:run constant",
                            "cart input A device:done unbound",
                            "cart.dispatch output A device:command unbound",
                            "cart.station output A device:command unbound",
                            "e input - sensor unbound",
                            "eye input A sensor unbound",
                            "eye input B sensor unbound",
                            "feed output - device:cosmetic cosmetic",
                        }));
  // Index 5 is eye on A, read only by z, the second step of a.
  EXPECT_EQ(d->points[5].readers, (std::vector<io::StepRef>{{"a", 1, "z"}}));
}

TEST(IoDerive, BindingsReachThroughUplinksAndTheFirstBindingKeepsThePoint) {
  Scene s = cell();
  // S is a remote IO uplinked to P1 with DI channel A and DO channel B; X is a separate PLC with
  // no uplink.
  s.io_map.nodes = {{"P1", io::IoNodeKind::Plc{}, {"one"}, {}, {}, {}, {}},
                    {"S", io::IoNodeKind::RemoteIo{}, {}, io::Uplink{"P1", {}}, {{"A", io::ChannelKind::Di, {}, {}, {}},
                                                                                   {"B", io::ChannelKind::Do, {}, {}, {}}},
                     {}, {}},
                    {"X", io::IoNodeKind::Plc{}, {}, {}, {{"A", io::ChannelKind::Di, {}, {}, {}}}, {}, {}}};
  s.sequences = {{"one", {step("r", {}, signal("eye"))}}};
  const auto binding = [](std::string node, std::string channel) {
    io::IoBinding b;
    b.point = {"eye", std::nullopt, io::IoDirection::Input};
    b.node = std::move(node);
    b.channel = std::move(channel);
    return b;
  };
  // X.A sits on a node that never reaches P1; S.B reaches P1 but is a DO channel; S.A fits on both
  // counts.
  s.io_map.bindings = {binding("X", "A"), binding("S", "B"), binding("S", "A")};
  const auto d = io::derive(s, std::nullopt);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->points.size(), 3u);  // belt, eye on P1, feed
  const io::IoPoint& eye = d->points[1];
  // The 1 matches S.B's position in bindings: X.A is refused for its host, S.B keeps the point
  // despite its kind error, and the later S.A is not the one recorded.
  EXPECT_EQ(eye.status, (io::PointStatus{io::StatusKind::Bound, 1}));
  std::vector<std::string> texts;
  // Only host and kind findings are compared; any other findings this scene raises are ignored.
  for (const io::IoFinding& f : d->findings)
    if (f.code == io::FindingCode::HostMismatch || f.code == io::FindingCode::Kind) texts.push_back(f.display());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "error host_mismatch: binding `eye` sits on X.A, but the point lives on P1 \u2014 bind it "
                       "there (or uplink X to that controller)",
                       "error kind: `eye` is a DI point but S.B is a DO channel"}));
}

// Step names are shared copies: equal texts from any source are one name,
// the empty name is the default, and order follows the text (not where a
// copy happens to live), so sorted references come out in text order.
TEST(IoDerive, StepNamesCompareByTextWhereverTheyCameFrom) {
  // Built at run time, so the text does not come from the same literal as the name it is compared
  // with.
  const std::string built = std::string("st") + "ep";
  EXPECT_EQ(io::StepName(built), io::StepName("step"));
  // Equal texts share one stored copy: both names point at the same characters.
  EXPECT_EQ(io::StepName(built).view().data(), io::StepName("step").view().data());
  EXPECT_EQ(io::StepName(), io::StepName(""));
  EXPECT_NE(io::StepName("a"), io::StepName("b"));
  // Made in reverse order, so their copies sit in reverse order too.
  const io::StepName z("zz-late"), a("aa-late");
  EXPECT_LT(a, z);
  EXPECT_LT(io::StepName("b-x"), io::StepName("b-y"));
  std::vector<io::StepRef> refs = {{z, 0, "s"}, {a, 2, "t"}, {a, 1, "u"}};
  // StepRef sorts by sequence name, then by index, so u (1) comes before t (2) under aa-late.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<io::StepRef>{{"aa-late", 1, "u"}, {"aa-late", 2, "t"}, {"zz-late", 0, "s"}}));
  // display joins sequence and step name with a slash and leaves the index out.
  EXPECT_EQ(refs.front().display(), "aa-late/u");
}

}  // namespace
}  // namespace io_derive_test_file
