// The text pieces of the IO list and the topology: CSV cells (formula
// guard, quoting), JSON strings, Mermaid ids and labels,
// DOT labels with their escapes; and the controller ports of a script.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/iomap/derive/sequence_io.hpp"
#include "zorvane_scene/iomap/derive/topology.hpp"

namespace io_render_test_file {
namespace {

namespace io = zorvane_scene::iomap;

TEST(IoRender, CellsAndStringsEscapeWhatTheirReadersNeed) {
  struct Case {
    const char* text;
    const char* csv;
    const char* json;
  };
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"", "", "\"\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\"", "\"say \\\"x\\\"\""},
      {"-B1", "'-B1", "\"-B1\""},
      {"=1+2", "'=1+2", "\"=1+2\""},
      {"+x", "'+x", "\"+x\""},
      {"@a", "'@a", "\"@a\""},
      {"\tx", "'\tx", "\"\\tx\""},
      {"a\rb", "\"a\rb\"", "\"a\\rb\""},
      {"\r", "\"'\r\"", "\"\\r\""},
      {"a\r\nb|c", "\"a\r\nb|c\"", "\"a\\r\\nb|c\""},
      {"\x08\x1b\x7f", "\x08\x1b\x7f", "\"\\u0008\\u001b\x7f\""},
      {"a\\b", "a\\b", "\"a\\\\b\""},
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    // Names the failing input in the test output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(io::csv_cell(c.text), c.csv);
    EXPECT_EQ(io::json_str(c.text), c.json);
  }
}

TEST(IoRender, TopologyIdsAndLabels) {
  // Each byte outside letters and digits becomes one underscore: the colon and the space here, and
  // both bytes of é in the next line.
  EXPECT_EQ(io::mermaid_id("host:PLC 1"), "host_PLC_1");
  EXPECT_EQ(io::mermaid_id("field:\xc3\xa9x"), "field__x");
  // Inside the quoted label a double quote becomes an apostrophe.
  EXPECT_EQ(io::mermaid_label("a \"b\""), "\"a 'b'\"");
  // <, > and & become #lt;, #gt; and #amp;, and # itself becomes #35;.
  EXPECT_EQ(io::mermaid_label("<cell> & #1;"), "\"#lt;cell#gt; #amp; #35;1;\"");
  struct Case {
    const char* text;
    const char* dot;
  };
  const Case cases[] = {
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {"\x01", "\"\\u{1}\""},
      {"\xc2\xa0", "\"\\u{a0}\""},                 // no-break space
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining acute
      {"\xc3\xa9'", "\"\xc3\xa9'\""},              // precomposed, apostrophe
      {"\xe2\x80\x8b", "\"\\u{200b}\""},           // zero-width space
      {"\xee\x80\x80", "\"\\u{e000}\""},           // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is printable
  };
  for (const Case& c : cases) EXPECT_EQ(io::dot_label(c.text), c.dot) << c.dot;
  // The NUL is made with an explicit length, since a literal would end before it; it is written as
  // \0.
  EXPECT_EQ(io::dot_label(std::string("\0", 1)), "\"\\0\"");
}

TEST(IoRender, VisibleTopologyFollowsItsLayers) {
  using K = io::TopoNodeKind;
  using E = io::TopoEdgeKind;
  using L = io::TopoLayer;
  // Hosts P and Q, station R uplinked to P, one program with a functional self-edge, a plain and a
  // safety sensor on P, and a device fed by P.
  io::Topology t;
  const auto node = [&](std::string id, K kind) {
    io::TopoNode n;
    n.id = std::move(id);
    n.kind = kind;
    t.nodes.push_back(std::move(n));
  };
  const auto edge = [&](std::string from, std::string to, E kind, bool safety) {
    io::TopoEdge e;
    e.from = std::move(from);
    e.to = std::move(to);
    e.kind = kind;
    e.safety = safety;
    t.edges.push_back(std::move(e));
  };
  node("host:P", K::Host);
  node("host:Q", K::Host);
  node("host:R", K::Station);
  node("prog:main", K::Program);
  node("sensor:eye", K::Sensor);
  node("sensor:gate", K::Sensor);
  node("device:belt", K::Device);
  edge("host:R", "host:P", E::Uplink, false);
  edge("sensor:eye", "host:P", E::Io, false);
  edge("sensor:gate", "host:P", E::Io, true);
  edge("host:P", "device:belt", E::Io, false);
  edge("prog:main", "prog:main", E::Functional, false);
  // Lists the visible node ids, then `|`, then the source of each visible edge, in input order.
  const auto ids = [&](std::vector<L> layers) {
    const io::VisibleTopology v = io::topo_visible(t, layers);
    std::string out;
    for (const io::TopoNode* n : v.nodes) out += n->id + " ";
    out += "|";
    for (const io::TopoEdge* e : v.edges) out += " " + e->from;
    return out;
  };
  // No layer: every edge and program; hosts and stations always.
  EXPECT_EQ(ids({}), "host:P host:Q host:R prog:main sensor:eye sensor:gate device:belt "
                     "| host:R sensor:eye sensor:gate host:P prog:main");
  // Without the functional layer no program shows; a sensor whose edges
  // are all hidden goes, a host without visible edges stays.
  EXPECT_EQ(ids({L::Safety}), "host:P host:Q host:R sensor:gate | sensor:gate");
  // The network layer keeps only the uplink from R to P, so sensors, device and program all drop.
  EXPECT_EQ(ids({L::Network}), "host:P host:Q host:R | host:R");
  // The functional layer shows the program and its self-edge, and no other edge.
  EXPECT_EQ(ids({L::Functional}), "host:P host:Q host:R prog:main | prog:main");
}

// A program on a station (a controller hanging off another) is drawn
// inside the station's box, as on a host, so the edges that name it never
// meet an undeclared id; a station without programs stays a lone node.
TEST(IoRender, ProgramsOnStationsAreDrawn) {
  // P is a host; stations R and S hang off P; arm runs on R and main on P.
  io::Topology t;
  const auto node = [&](std::string id, std::string label, io::TopoNodeKind kind, std::optional<std::string> host) {
    io::TopoNode n;
    n.id = std::move(id);
    n.label = std::move(label);
    n.kind = kind;
    n.host = std::move(host);
    t.nodes.push_back(std::move(n));
  };
  node("host:P", "P (plc)", io::TopoNodeKind::Host, std::nullopt);
  node("host:R", "R (robot controller: r)", io::TopoNodeKind::Station, "P");
  node("host:S", "S (remote io)", io::TopoNodeKind::Station, "P");
  node("prog:arm", "arm", io::TopoNodeKind::Program, "R");
  node("prog:main", "main", io::TopoNodeKind::Program, "P");
  io::TopoEdge e;
  e.from = "prog:arm";
  e.to = "prog:main";
  e.kind = io::TopoEdgeKind::Functional;
  t.edges.push_back(e);
  // Each host or station with programs gets a subgraph, sg_ plus its id, titled with the full
  // label while the node inside shows the bare name; stations use the [[ ]] shape. S, without
  // programs, is a lone node carrying its full label, and the functional edge is drawn dotted.
  EXPECT_EQ(io::render_mermaid(t, {}),
            "flowchart LR\n"
            "  subgraph sg_host_P[\"P (plc)\"]\n    host_P[\"P\"]\n    prog_main[\"main\"]\n  end\n"
            "  subgraph sg_host_R[\"R (robot controller: r)\"]\n    host_R[[\"R\"]]\n    prog_arm[\"arm\"]\n  end\n"
            "  host_S[[\"S (remote io)\"]]\n"
            "  prog_arm -.-> prog_main\n");
  const std::string dot = io::render_dot(t, {});
  // In DOT the station becomes a cluster named after it, the station drawn as a component and its
  // program as a box.
  EXPECT_NE(dot.find("  subgraph \"cluster_R\" {\n    label=\"R (robot controller: r)\"; style=solid;\n"
                     "    \"host:R\" [shape=component label=\"R (robot controller: r)\"];\n"
                     "    \"prog:arm\" [shape=box label=\"arm\"];\n  }\n"),
            std::string::npos)
      << dot;
  // S, having no programs, is a plain component node outside any cluster.
  EXPECT_NE(dot.find("  \"host:S\" [shape=component label=\"S (remote io)\"];\n"), std::string::npos);
}

TEST(IoRender, EmptyDerivationsRenderTheirFrames) {
  io::IoDerivation d;
  d.sequences = {"main"};
  // The CSV frame is only the header row, one name for each of the 20 columns.
  EXPECT_EQ(io::render_csv(d),
            "name,aspect,direction,kind,source,host,node,channel,address,tag,field,contact,invert,safety,model,"
            "location,writers,readers,status,note\n");
  // Past the header line, the Markdown table keeps a separator row of 20 cells.
  EXPECT_EQ(io::render_markdown(d).substr(io::render_markdown(d).find('\n') + 1),
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // JSON keeps its four keys in this order, lists the sequences even with no points, and ends with
  // a line feed.
  EXPECT_EQ(io::render_json(d), "{\"sequences\":[\"main\"],\"points\":[],\"summary\":{},\"findings\":[]}\n");
  io::Topology t;
  EXPECT_EQ(io::render_topology_json(t, {}), "{\"nodes\":[],\"edges\":[]}\n");
  EXPECT_EQ(io::render_mermaid(t, {}), "flowchart LR\n");
}

TEST(IoRender, ControllerPortsNameBoundPlainPointsAndDoneInputs) {
  io::IoDerivation d;
  const auto point = [](std::string name, std::optional<io::Aspect> aspect, io::IoDirection dir, std::size_t b) {
    io::IoPoint p;
    p.name = std::move(name);
    p.aspect = aspect;
    p.direction = dir;
    p.status = {io::StatusKind::Bound, b};
    return p;
  };
  io::IoMap map;
  // rc has ports 3 and 1 and a port-less DO9; rio, uplinked to rc, has port 7; other is a PLC that
  // rc never reaches.
  map.nodes = {{"rc", io::IoNodeKind::RobotController{{}}, {}, {}, {{"DI3", io::ChannelKind::Di, 3u, {}, {}},
                                                                  {"DO1", io::ChannelKind::Do, 1u, {}, {}},
                                                                  {"DO9", io::ChannelKind::Do, {}, {}, {}}}, {}, {}},
               {"rio", io::IoNodeKind::RemoteIo{}, {}, io::Uplink{"rc", {}}, {{"X", io::ChannelKind::Do, 7u, {}, {}}},
                {}, {}},
               {"other", io::IoNodeKind::Plc{}, {}, {}, {{"Y", io::ChannelKind::Di, 5u, {}, {}}}, {}, {}}};
  const auto bind = [](std::string name, std::optional<io::Aspect> aspect, io::IoDirection dir, std::string node,
                       std::string channel, bool invert) {
    io::IoBinding b;
    b.point = {std::move(name), aspect, dir};
    b.node = std::move(node);
    b.channel = std::move(channel);
    b.invert = invert;
    return b;
  };
  const auto in = io::IoDirection::Input;
  const auto out = io::IoDirection::Output;
  // lift is a done input and is kept; r has a Start aspect and is dropped; lamp is plain on rio
  // and reached through the uplink; far sits on other and is not reached.
  map.bindings = {bind("lift", io::Aspect::Done, in, "rc", "DI3", false), bind("r", io::Aspect::Start, out, "rc", "DO1", false),
                  bind("lamp", std::nullopt, out, "rio", "X", true), bind("far", std::nullopt, in, "other", "Y", false)};
  // Each binding also needs a Bound point here with the same name, aspect and direction, or
  // sequence_io skips it.
  d.points = {point("lift", io::Aspect::Done, in, 0), point("r", io::Aspect::Start, out, 1),
              point("lamp", std::nullopt, out, 2), point("far", std::nullopt, in, 3)};
  const auto ports = io::sequence_io(d, map, "rc");
  ASSERT_TRUE(ports) << ports.error();
  EXPECT_EQ(ports->inputs, (std::map<std::string, io::IoPort>{{"lift", {3, false}}}));
  // lamp carries its binding's invert flag.
  EXPECT_EQ(ports->outputs, (std::map<std::string, io::IoPort>{{"lamp", {7, true}}}));
  // A plain bound output on a channel without a port turns the whole result into an error.
  map.bindings.push_back(bind("lamp2", std::nullopt, out, "rc", "DO9", false));
  d.points.push_back(point("lamp2", std::nullopt, out, 4));
  EXPECT_EQ(io::sequence_io(d, map, "rc").error(),
            "`lamp2` is bound to rc.DO9, which has no vendor port number \u2014 the script cannot name it (give the "
            "channel a port, or pass inputs= / outputs=)");
}

}  // namespace
}  // namespace io_render_test_file
