// The studio's io message: member order, what each record leaves out, and
// a derivation that fails sent as the stored map with one finding.

#include <string>

#include <gtest/gtest.h>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/io_message.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace wire_io_message_test_file {
namespace {

namespace io = zorvane_scene::iomap;
namespace seq = zorvane_scene::seq;
using zorvane_scene::Scene;
using zorvane_scene::wire::server_message_json;

// Builds scenes by hand and holds the io message's compact JSON against exact text, so member
// order, left-out members, and the topology's ids and labels are all pinned. The first case binds
// the signal `go` to a PLC output channel. It expects one bound output point with its single
// writer, no findings, and a field, host and program node joined by one io edge. The second case
// gives a sequence a motion the scene lacks. The message then carries an empty map, no points, an
// empty topology and a single error finding that names the sequence and the motion.
TEST(IoMessage, PointsFindingsAndTopologyLeaveOutWhatTheyLack) {
  Scene s = Scene::empty();
  s.signals = {{"go", false}};
  s.sequences = {{"main", {{"w", {{seq::Action::Set{"go", true}}}, {seq::Condition::Immediately{}}, {}}}}};
  s.io_map.nodes = {{"P", io::IoNodeKind::Plc{}, {"main"}, {}, {{"DO0", io::ChannelKind::Do, {}, "%QX0.0", {}}}, {}, {}}};
  io::IoBinding b;
  // The middle member is left empty, and the expected binding's point shows only name and
  // direction, so an absent value there is left out rather than written as null.
  b.point = {"go", std::nullopt, io::IoDirection::Output};
  b.node = "P";
  b.channel = "DO0";
  s.io_map.bindings = {b};
  // The point's writers list comes from the sequence step that sets `go`, and its status, node,
  // channel and address come from the binding. Readers stay empty because no step reads the
  // signal.
  EXPECT_EQ(server_message_json(zorvane_scene::wire::io_message(s)),
            R"x({"type":"io","io":{"nodes":[{"name":"P","kind":{"kind":"plc"},"programs":["main"],)x"
            R"x("channels":[{"id":"DO0","kind":"do","address":"%QX0.0"}]}],"bindings":[{"point":{"name":"go",)x"
            R"x("direction":"output"},"node":"P","channel":"DO0"}]},"points":[{"name":"go","label":"go",)x"
            R"x("direction":"output","kind":"DO","source":"signal:write-only","host":"P","safety":false,"writers":[)x"
            R"x({"sequence":"main","index":0,"name":"w"}],"readers":[],"status":"bound","node":"P","channel":"DO0",)x"
            R"x("address":"%QX0.0"}],"findings":[],"topology":{"nodes":[{"id":"field:go","kind":"field",)x"
            R"x("label":"go"},{"id":"host:P","kind":"host","label":"P (plc)","node_kind":"plc"},{"id":"prog:main",)x"
            R"x("kind":"program","label":"main","host":"P"}],"edges":[{"from":"host:P","to":"field:go","kind":"io",)x"
            R"x("label":"go → P.DO0 [%QX0.0]","lane":"go","point":"go","node":"P","channel":"DO0",)x"
            R"x("address":"%QX0.0"}]}})x");
}

TEST(IoMessage, AFailedDerivationIsOneFinding) {
  Scene s = Scene::empty();
  // StartMotion names a motion the scene never defines, which is what makes the derivation fail
  // here.
  s.sequences = {{"main", {{"m", {{seq::Action::StartMotion{"nowhere"}}}, {seq::Condition::Immediately{}}, {}}}}};
  EXPECT_EQ(server_message_json(zorvane_scene::wire::io_message(s)),
            R"x({"type":"io","io":{},"points":[],"findings":[{"severity":"error","code":"unknown_ref",)x"
            R"x("message":"the I/O map cannot be derived: sequence `main`: unknown motion `nowhere`","at":[]}],)x"
            R"x("topology":{"nodes":[],"edges":[]}})x");
}

}  // namespace
}  // namespace wire_io_message_test_file
