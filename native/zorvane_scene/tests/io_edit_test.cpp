// The scene's IO map edits: the checks with their texts in check order,
// each edit all or nothing, replacement in place, and what a removal takes
// along.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/io_checks.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace io_edit_test_file {
namespace {

namespace io = zorvane_scene::iomap;
using zorvane_base::Pose;
using zorvane_scene::Scene;

// The non-finite voltage that the node check reports as "NaN" in its message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A scene with one robot named "arm" that has a single link, "base". A RobotController kind is
// checked against that robot name, so "arm" passes and "ghost" or "robot" does not.
Scene with_arm() {
  return Scene::with_base(scene_test::from_urdf_text(R"(<robot name="arm"><link name="base"/></robot>)"),
                          Pose::identity());
}

// Leaves the channel's three optional fields empty. A test that wants electrical data sets it
// afterwards, as the NaN voltage case does.
io::IoChannel ch(std::string id, io::ChannelKind kind = io::ChannelKind::Di) {
  return io::IoChannel{std::move(id), kind, std::nullopt, std::nullopt, std::nullopt};
}

// An uplink is set only when a parent name is given, and its second field is always left empty.
io::IoNode node(std::string name, io::IoNodeKind kind = io::IoNodeKind::Plc{}, std::vector<io::IoChannel> channels = {},
                std::optional<std::string> uplink = std::nullopt) {
  io::IoNode n;
  n.name = std::move(name);
  n.kind = std::move(kind);
  n.channels = std::move(channels);
  if (uplink) n.uplink = io::Uplink{*uplink, std::nullopt};
  return n;
}

// A binding is identified by its point (name, aspect and direction) together with its node.
// Direction defaults to Input and aspect to none.
io::IoBinding bind(std::string point, std::string node_name, std::string channel,
                   io::IoDirection direction = io::IoDirection::Input, std::optional<io::Aspect> aspect = std::nullopt) {
  io::IoBinding b;
  b.point = io::IoPointId{std::move(point), aspect, direction};
  b.node = std::move(node_name);
  b.channel = std::move(channel);
  return b;
}

// Names come back in list order and duplicates stay, so a test can see where a replacement landed
// and whether two nodes share a name.
std::vector<std::string> node_names(const Scene& s) {
  std::vector<std::string> out;
  for (const auto& n : s.io_map.nodes) out.push_back(n.name);
  return out;
}

TEST(IoEdit, NodeChecksRunInTheirOrder) {
  // Each row's node is checked against a list holding PLC1 and itself; the
  // first failing test decides.
  const Scene scene = with_arm();
  // The two channels are distinct, so the repeated-channel check passes and only the NaN voltage
  // on channel B can fail.
  io::IoNode voltage = node("V", io::IoNodeKind::Plc{}, {ch("A"), ch("B")});
  voltage.channels[1].electrical = io::Electrical{kNaN, std::nullopt};
  struct Case {
    const char* name;
    io::IoNode node;
    const char* message;  // empty: accepted
  };
  // Each row breaks more than one rule, so the expected text shows which check runs first. The
  // empty-name row also has an unknown robot and an unknown uplink, yet the name check wins. In
  // the robot row, "ghost" is reported rather than "ghost2", and that row's uplink to itself is
  // never reached. In the self-uplink row, the repeated channel A goes unreported. "plc1" does not
  // match "PLC1". In the repeated-channel row, B is reported because its second copy comes before
  // A's second copy.
  const Case cases[] = {
      {"empty name before everything", node("", io::IoNodeKind::RobotController{{"ghost"}}, {}, "nowhere"),
       "an I/O node needs a name"},
      {"first unknown robot", node("RC", io::IoNodeKind::RobotController{{"arm", "ghost", "ghost2"}}, {}, "RC"),
       "unknown robot `ghost`"},
      {"uplink to itself", node("S", io::IoNodeKind::RemoteIo{}, {ch("A"), ch("A")}, "S"),
       "node `S` cannot uplink to itself"},
      {"uplink to a missing node", node("S", io::IoNodeKind::RemoteIo{}, {}, "plc1"), "unknown I/O node `plc1`"},
      {"repeated channel", node("S", io::IoNodeKind::Plc{}, {ch("A"), ch("B"), ch("B"), ch("A")}),
       "node `S` lists channel `B` twice"},
      {"voltage that is not finite", voltage, "voltage must be a finite number, got NaN"},
      {"controller of no robot", node("RC", io::IoNodeKind::RobotController{{}}), ""},
      {"uplink to a node of the list", node("S", io::IoNodeKind::SafetyPlc{}, {}, "PLC1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds the node itself, so an uplink to its own name still fails as a self-uplink
    // even though that name resolves.
    const std::vector<io::IoNode> nodes = {node("PLC1"), c.node};
    const auto r = Scene::check_io_node(scene.robots, nodes, c.node);
    // An empty expected message means the check must succeed.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
  }
}

TEST(IoEdit, BindingChecksReportTheChannelBeforeTheKind) {
  io::IoMap map;
  map.nodes = {node("PLC1", io::IoNodeKind::Plc{}, {ch("DI0")}), node("doc", io::IoNodeKind::Other{"cabinet"}, {ch("X")})};
  io::IoBinding hot = bind("a", "PLC1", "DI0");
  // INFINITY comes from <cmath>, and the message prints it as "inf".
  hot.device = io::Electrical{INFINITY, std::nullopt};
  struct Case {
    const char* name;
    io::IoBinding binding;
    const char* message;
  };
  // The "doc" rows show the channel lookup runs before the refusal of an Other-kind node. A bad
  // channel on "doc" reports the channel, and only a good channel reaches the kind refusal. The
  // device voltage is checked after both.
  const Case cases[] = {
      {"unknown node", bind("a", "plc1", "DI0"), "unknown I/O node `plc1`"},
      {"unknown channel", bind("a", "PLC1", "DI1"), "unknown channel `DI1` on I/O node `PLC1`"},
      {"missing channel of an other node", bind("a", "doc", "Y"), "unknown channel `Y` on I/O node `doc`"},
      {"other node", bind("a", "doc", "X"), "node `doc` is documentation only (kind other) and takes no bindings"},
      {"device voltage not finite", hot, "voltage must be a finite number, got inf"},
      {"fine", bind("a", "PLC1", "DI0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = io::check_io_binding(map, c.binding);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
  }
}

TEST(IoEdit, UpsertReplacesInPlaceAndChecksOnATrialList) {
  Scene s = with_arm();
  ASSERT_TRUE(s.upsert_io_node(node("PLC1", io::IoNodeKind::Plc{}, {ch("DI0"), ch("DI1")})));
  ASSERT_TRUE(s.upsert_io_node(node("RIO1", io::IoNodeKind::RemoteIo{}, {}, "PLC1")));
  ASSERT_TRUE(s.bind_io(bind("a", "PLC1", "DI1")));
  // The node is replaced where it stands; its binding to a channel it no
  // longer has stays (a finding, not a refusal).
  ASSERT_TRUE(s.upsert_io_node(node("PLC1", io::IoNodeKind::Plc{}, {ch("DI0")})));
  EXPECT_EQ(node_names(s), (std::vector<std::string>{"PLC1", "RIO1"}));
  EXPECT_EQ(s.io_map.nodes[0].channels.size(), 1u);
  EXPECT_EQ(s.io_map.bindings.size(), 1u);
  // A node may uplink to the one it replaces only if that name stays in
  // the trial list: itself is not there twice.
  const io::IoMap before = s.io_map;
  // RIO1 already exists in the map, but the upsert checks against a trial list in which the new
  // RIO1 takes the old one's place, so the uplink can only point to itself.
  auto r = s.upsert_io_node(node("RIO1", io::IoNodeKind::RemoteIo{}, {}, "RIO1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node `RIO1` cannot uplink to itself");
  r = s.upsert_io_node(node("RC", io::IoNodeKind::RobotController{{"robot"}}));
  EXPECT_EQ(r.error().message(), "unknown robot `robot`");
  // Both refused upserts leave the map exactly as it was.
  EXPECT_EQ(s.io_map, before);
  ASSERT_TRUE(s.upsert_io_node(node("RC", io::IoNodeKind::RobotController{{"arm"}})));
  // A new name is appended at the end of the list.
  EXPECT_EQ(node_names(s), (std::vector<std::string>{"PLC1", "RIO1", "RC"}));
}

TEST(IoEdit, RemovalTakesBindingsAndPinningsAndLeavesUplinks) {
  Scene s = with_arm();
  // "PLC1" appears twice, at index 0 and index 3, while "Plc1" differs only in case. Together they
  // show that removal matches by exact name and takes every node with that name.
  s.io_map.nodes = {node("PLC1", io::IoNodeKind::Plc{}, {ch("DI0")}), node("Plc1", io::IoNodeKind::Plc{}, {ch("DI0")}),
                    node("RIO1", io::IoNodeKind::RemoteIo{}, {}, "PLC1"), node("PLC1")};
  s.io_map.bindings = {bind("a", "PLC1", "DI0"), bind("a", "Plc1", "DI0"), bind("b", "PLC1", "DI0")};
  s.parts = {{"PLC1", zorvane_scene::part::PartTargetKind::IoNode, {}},
             {"Plc1", zorvane_scene::part::PartTargetKind::IoNode, {}}};
  // Nothing matches "plc1", so the call fails and nothing is removed.
  auto r = s.remove_io_node("plc1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown I/O node `plc1`");
  // Removing PLC1 drops both nodes named PLC1, the bindings of points a and b to it, and the part
  // targeting it. RIO1's uplink is left still naming PLC1.
  ASSERT_TRUE(s.remove_io_node("PLC1"));
  EXPECT_EQ(node_names(s), (std::vector<std::string>{"Plc1", "RIO1"}));
  ASSERT_EQ(s.io_map.bindings.size(), 1u);
  EXPECT_EQ(s.io_map.bindings[0].node, "Plc1");
  EXPECT_EQ(s.io_map.nodes[1].uplink->parent, "PLC1");
  ASSERT_EQ(s.parts.size(), 1u);
  EXPECT_EQ(s.parts[0].target, "Plc1");
}

TEST(IoEdit, BindingsAreKeyedByPointAndNode) {
  Scene s = with_arm();
  ASSERT_TRUE(s.upsert_io_node(node("PLC1", io::IoNodeKind::Plc{}, {ch("DI0"), ch("DI1")})));
  ASSERT_TRUE(s.upsert_io_node(node("PLC2", io::IoNodeKind::Plc{}, {ch("DI0")})));
  io::IoBinding automatic = bind("a", "PLC1", "DI0");
  automatic.auto_ = true;
  ASSERT_TRUE(s.bind_io(automatic));
  // The next two bindings share the name "line" and the same channel but differ in aspect and
  // direction. Both are added because they count as different points.
  ASSERT_TRUE(s.bind_io(bind("line", "PLC1", "DI0", io::IoDirection::Input, io::Aspect::Index)));
  ASSERT_TRUE(s.bind_io(bind("line", "PLC1", "DI0", io::IoDirection::Output)));
  // The same key again replaces the record as a whole, in its place.
  ASSERT_TRUE(s.bind_io(bind("a", "PLC1", "DI1")));
  // The same point on PLC2 is a different key, so it is appended as binding 3.
  ASSERT_TRUE(s.bind_io(bind("a", "PLC2", "DI0")));
  ASSERT_EQ(s.io_map.bindings.size(), 4u);
  EXPECT_EQ(s.io_map.bindings[0].channel, "DI1");
  EXPECT_FALSE(s.io_map.bindings[0].auto_);
  EXPECT_EQ(s.io_map.bindings[3].node, "PLC2");

  const io::IoPointId a{"a", std::nullopt, io::IoDirection::Input};
  // With a node given, only that node's binding of the point is removed, and the count removed is
  // returned.
  EXPECT_EQ(s.unbind_io(a, std::string("PLC2")).value(), 1u);
  ASSERT_TRUE(s.bind_io(bind("a", "PLC2", "DI0")));
  // With no node given, every binding of the point goes: here the rebound one on PLC2 and the one
  // on PLC1.
  EXPECT_EQ(s.unbind_io(a, std::nullopt).value(), 2u);
  EXPECT_EQ(s.unbind_io(a, std::nullopt).error().message(), "no binding for `a`");
  // Aspect and direction are part of the point: `line` without aspect as an
  // output is another point than line.index as an input.
  const io::IoPointId line_output{"line", std::nullopt, io::IoDirection::Output};
  const io::IoPointId line_input{"line", std::nullopt, io::IoDirection::Input};
  EXPECT_EQ(s.unbind_io(line_input, std::nullopt).error().message(), "no binding for `line`");
  EXPECT_EQ(s.unbind_io(io::IoPointId{"line", io::Aspect::Index, io::IoDirection::Output}, std::nullopt)
                .error()
                .message(),
            "no binding for `line.index`");
  EXPECT_EQ(s.unbind_io(line_output, std::nullopt).value(), 1u);
  ASSERT_EQ(s.io_map.bindings.size(), 1u);
  EXPECT_EQ(s.io_map.bindings[0].point.aspect, io::Aspect::Index);
}

TEST(IoEdit, DeclarationsReplaceByNameAndGoAllAtOnce) {
  Scene s = with_arm();
  s.declare_io({"estop", io::DeclRole::Input, {}, false, {}, {}});
  s.declare_io({"lamp", {}, {}, false, {}, {}});
  // Redeclaring "estop" replaces the whole record at its existing index, so the role from the
  // first declaration is gone.
  s.declare_io({"estop", {}, io::ChannelKind::SafeDi, true, "estop_b", {}});
  ASSERT_EQ(s.io_map.decls.size(), 2u);
  EXPECT_EQ(s.io_map.decls[0].kind, io::ChannelKind::SafeDi);
  EXPECT_FALSE(s.io_map.decls[0].role);
  // Two declarations of a name (as a project may bring) go together.
  s.io_map.decls.push_back({"lamp", {}, {}, true, {}, {}});
  // Declaration names are matched case-sensitively.
  EXPECT_EQ(s.undeclare_io("Lamp").error().message(), "no I/O declaration for `Lamp`");
  ASSERT_TRUE(s.undeclare_io("lamp"));
  ASSERT_EQ(s.io_map.decls.size(), 1u);
  EXPECT_EQ(s.io_map.decls[0].name, "estop");
}

TEST(IoEdit, SetMapChecksEverythingBeforeItReplacesAnything) {
  Scene s = with_arm();
  ASSERT_TRUE(s.upsert_io_node(node("OLD", io::IoNodeKind::Plc{}, {ch("X")})));
  s.parts = {{"OLD", zorvane_scene::part::PartTargetKind::IoNode, {}}};
  io::IoMap bad;
  // Node B uplinks to "C", which is not in the new map, and the binding names channel Y, which A
  // does not have.
  bad.nodes = {node("A", io::IoNodeKind::Plc{}, {ch("X")}), node("B", io::IoNodeKind::Plc{}, {}, "C")};
  bad.bindings = {bind("p", "A", "Y")};
  // The node error is reported before the binding error.
  auto r = s.set_io_map(bad);
  EXPECT_EQ(r.error().message(), "unknown I/O node `C`");
  bad.nodes[1].uplink.reset();
  r = s.set_io_map(bad);
  EXPECT_EQ(r.error().message(), "unknown channel `Y` on I/O node `A`");
  // Neither failed call changes the current nodes or parts.
  EXPECT_EQ(node_names(s), (std::vector<std::string>{"OLD"}));
  EXPECT_EQ(s.parts.size(), 1u);
  // Two nodes sharing a name are not refused by a whole map.
  bad.bindings.clear();
  bad.nodes.push_back(node("A"));
  ASSERT_TRUE(s.set_io_map(bad));
  EXPECT_EQ(node_names(s), (std::vector<std::string>{"A", "B", "A"}));
  // OLD is gone after the replacement, and so is the part that targeted it.
  EXPECT_TRUE(s.parts.empty());
  // An empty map is accepted and leaves the map equal to a default-constructed one.
  ASSERT_TRUE(s.set_io_map({}));
  EXPECT_EQ(s.io_map, io::IoMap{});
}

TEST(IoEdit, ReachEndsAtALoopAndFiltersFollowIt) {
  io::IoMap map;
  // A and B uplink to each other, R uplinks to PLC, and the remaining nodes have no uplink.
  map.nodes = {node("A", io::IoNodeKind::Plc{}, {}, "B"), node("B", io::IoNodeKind::Plc{}, {}, "A"),
               node("R", io::IoNodeKind::RemoteIo{}, {}, "PLC"), node("PLC"), node("doc", io::IoNodeKind::Other{"x"}),
               node("RC", io::IoNodeKind::RobotController{{}})};
  map.nodes[3].programs = {"main"};
  // "Main" and "main " do not match "main", so program names are compared exactly.
  map.nodes[5].programs = {"Main", "main "};
  // reach starts with the given name and follows uplinks, stopping when a name repeats. From A it
  // goes to B, and B's uplink back to A ends the walk.
  EXPECT_EQ(map.reach("A"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(map.reach("B"), (std::vector<std::string>{"B", "A"}));
  // An unknown name is returned on its own.
  EXPECT_EQ(map.reach("nobody"), (std::vector<std::string>{"nobody"}));
  EXPECT_EQ(map.reach("R"), (std::vector<std::string>{"R", "PLC"}));
  auto names = [](const std::vector<const io::IoNode*>& list) {
    std::vector<std::string> out;
    for (const io::IoNode* n : list) out.push_back(n->name);
    return out;
  };
  // reaching returns the nodes, in list order, whose reach includes the given name. In the A–B
  // loop, each node reaches the other.
  EXPECT_EQ(names(map.reaching("PLC")), (std::vector<std::string>{"R", "PLC"}));
  EXPECT_EQ(names(map.reaching("A")), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(names(map.program_nodes("main")), (std::vector<std::string>{"PLC"}));
  // Only PLC and RC are roots. A, B and R have uplinks, and doc is left out even though it has
  // none.
  EXPECT_EQ(names(map.roots()), (std::vector<std::string>{"PLC", "RC"}));
}

}  // namespace
}  // namespace io_edit_test_file
