// The cell report's short numbers, its Markdown and JSON forms on reports
// written here, and its assembly from small scenes and hand-made timelines.

#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/records/part/bom.hpp"

#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/robot_source.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/report/report.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace report_test_file {
namespace {

namespace rp = zorvane_scene::report;
namespace io = zorvane_scene::iomap;
using zorvane_base::Pose;
using zorvane_scene::Scene;

// True when part occurs anywhere in text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReportNum, ShortForms) {
  // -0.0 takes the integer path and prints "0", while -0.0001 rounds through the fixed path and
  // prints "-0". 1e15 misses the integer bound but still prints without a point.
  const std::vector<std::pair<double, std::string>> cases{
      {3, "3"},       {2.5, "2.5"},   {1.23456, "1.235"}, {0.0001, "0"},       {-0.0001, "-0"},
      {-0.0, "0"},    {1e15, "1000000000000000"},         {std::nan(""), "NaN"}, {INFINITY, "inf"},
      {1250, "1250"}, {0.5, "0.5"}};
  for (const auto& [x, want] : cases) EXPECT_EQ(rp::num(x), want) << x;
}

TEST(ReportMarkdown, EmptyReportKeepsItsShape) {
  rp::CellReport r;
  r.title = "cell";
  // An empty IoSummary, rather than an absent one, is what makes the I/O summary row and the I/O
  // section appear.
  r.io = rp::IoSummary{};
  EXPECT_EQ(r.to_markdown(),
            "# cell \u2014 cell report\n\n| | |\n|---|---|\n| Robots |  |\n"
            "| Cycle time | \u2014 (no bake supplied) |\n| Min clearance | \u2014 |\n"
            "| Footprint | 0.00 \u00d7 0.00 m (0.00 m\u00b2), height 0.00 m |\n"
            "| I/O | 0 points (none), 0 unbound, 0 finding(s) |\n"
            "| BOM | 0 lines, 0 unidentified |\n"
            "\n## I/O\n\n0 points over : 0 bound, 0 unbound, 0 internal, 0 safety.\n\n"
            "\n## Bill of materials\n\n0 lines, 0 unidentified.\n\n"
            "\n## Footprint\n\nx 0.00 \u2026 0.00 m, y 0.00 \u2026 0.00 m \u2014 0.00 \u00d7 0.00 m, 0.00 m\u00b2, "
            "tallest item 0.00 m.\n\n");
  const std::string json = r.to_json();
  // The BOM object is written even with zero rows, nested at four spaces.
  EXPECT_TRUE(has(json, "\"bom\": {\n    \"rows\": 0,")) << json;
}

// Names holding markup read as text: escaped in headings, lines and cells,
// as they are in code spans, which show what they hold.
TEST(ReportMarkdown, MarkupInNamesReadsAsText) {
  rp::CellReport r;
  r.title = "<cell> & co";
  rp::CycleSummary c{"<arm>", {"a<b", "feed"}, {}, 1, {{"a<b/s", "a<b", 0, 1}}, {}, {}, {}};
  c.clearance = rp::ClearanceRow{0.1, 0.5, std::make_pair(std::string("<cell>"), std::string("x&y"))};
  r.cycles = {c};
  r.sections = {{"R&D <notes>", "body\n", {}}};
  const std::string md = r.to_markdown();
  // Headings, prose and table cells are escaped, while code spans such as `<arm>` and `a<b` keep
  // their raw text.
  for (const std::string line : {
           "# &lt;cell&gt; &amp; co \u2014 cell report\n",
           "## Cycle `<arm>`\n\nPrograms: `a<b`, `feed`.",
           "Min clearance 0.100 m at 0.50 s (&lt;cell&gt; / x&amp;y).\n",
           "| a&lt;b/s | 0.00 | 1.00 |\n",
           "\n## R&amp;D &lt;notes&gt;\n"}) {
    EXPECT_TRUE(has(md, line)) << line << "\n---\n" << md;
  }
}

// One report that exercises every section, including a pipe in a robot name, placed and unplaced
// cabinets, group use, branches, findings with mixed-case severities, a failed scenario, a machine
// with a door, a NaN total, an empty section and a deliverable without a hash.
rp::CellReport full() {
  rp::CellReport r;
  r.title = "t";
  r.robots = {{"a1", 6, {0, 0, 0}, {}, std::string("ACME"), {}, {}, rp::ControllerSummary{"rc", {}, {}}},
              {"b|2", 7, {1, 0, 0}, {}, {}, {}, {}, rp::ControllerSummary{"rc2", {}, std::string("cab A")}}};
  rp::CycleSummary one{"c1", {"main", "feed"}, std::string("jam"), 8,
                       {{"s", "main", 0, 1.005}, {"feed/grip", "feed", 1.005, 2}}, {}, {}, {}};
  // Utilisations of 0.46 and 0.125 are expected to show as "46 %" and "12 %".
  one.robots = {{"a1", {}, 3.68, 0.46}, {"a1", std::string("left"), 1, 0.125}};
  one.clearance = rp::ClearanceRow{0.05, 1.5, std::make_pair(std::string("a1:link6"), std::string("post"))};
  one.branches = {{"main", "route", 2}};
  // c2 ties c1 at 0.05 m and has no pair, and the summary row is expected to name c1 at 1.50 s.
  rp::CycleSummary two{"c2", {"main"}, {}, 2, {{"s", "main", 0, 1}}, {}, rp::ClearanceRow{0.05, 0.5, {}}, {}};
  r.cycles = {one, two};
  r.io = rp::IoSummary{{"main"}, 3, {{"DI", 2}, {"DO", 1}}, 1, 2, 0, 0, {{"plc", "plc", 1, 16}},
                       {{"error", "unbound", "x"}, {"warning", "capacity", "y"}, {"error", "unbound", "z"},
                        {"Error", "kind", "w"}}};
  r.scenarios = {{"base", true, 8.0, {}}, {"jam", false, {}, std::string("stuck | blocked")}};
  r.machines = {{"mill1", "machine_tool.mill", std::string("DMG"), std::string("DMU 50"), {},
                 rp::DoorSummary{"mill1/door", std::string("pneumatic"), 800.0, 0.25, {"mill1/door/open"}, true},
                 {"mill1/panel/start"}, std::string("mill1/cnc"), {"load", "run"}}};
  r.bom = rp::BomSummary{3, 1, {{"robot", 2}}, {{"mass_kg", 1250}, {"power_kw", std::nan("")}}};
  r.sections = {{"Extra", "body\n", {}}, {"Empty", "", {}}};
  r.deliverables = {{"out.xml", std::string("ab"), 12}, {"gone", {}, {}}};
  return r;
}

TEST(ReportMarkdown, RowsOfAFullReport) {
  const std::string md = full().to_markdown();
  // Only the two lowercase "error" severities count toward "2 error(s)", not "Error". Pipes in
  // names and errors are escaped as "\|".
  for (const std::string line : {
           "| Robots | a1 (ACME, 6 DOF, cabinet rc \u2014 unplaced), b\\|2 (7 DOF, cabinet rc2) |\n",
           "| Cycle time | c1: 8.00 s, c2: 2.00 s |\n",
           "| Min clearance | 0.050 m at 1.50 s (c1) \u2014 a1:link6 / post |\n",
           "| I/O | 3 points (2 DI, 1 DO), 2 unbound, 4 finding(s), **2 error(s)** |\n",
           "| BOM | 3 lines, 1 unidentified, mass_kg 1250, power_kw NaN |\n",
           "| Scenarios | 1/2 passed |\n| Deliverables | 2 files hashed |\n",
           "\n## Cycle `c1` (scenario `jam`)\n\nPrograms: `main`, `feed`. Duration **8.00 s**.\n\n",
           "| a1 | 3.68 | 46 % |\n| a1/left | 1.00 | 12 % |\n\n",
           "Min clearance 0.050 m at 1.50 s (a1:link6 / post).\n\nBranches taken: main/route \u2192 arm 2.\n\n",
           // A span the bake already qualified keeps its one prefix.
           "| main/s | 0.00 | 1.00 |\n| feed/grip | 1.00 | 2.00 |\n\n## Cycle `c2`\n",
           "| s | 0.00 | 1.00 |\n\n## I/O\n",
           "| kind | points |\n|---|---|\n| DI | 2 |\n| DO | 1 |\n\n| node | kind | bound / channels |\n",
           "- **Error** `kind`: w\n\n## Scenarios",
           "| jam | **failed** \u2014 stuck \\| blocked |  |\n",
           "| mill1 (DMG DMU 50) | mill1/door (axis, 0.25 m/s) | 800 mm | pneumatic | mill1/door/open | start | "
           "mill1/cnc (load, run) |\n",
           "| robot | 2 |\n\nTotals: mass_kg = 1250, power_kw = NaN.\n\n",
           "\n## Extra\n\nbody\n\n## Empty\n\n\n\n## Deliverables\n",
           "| out.xml | 12 | ab |\n| gone |  |  |\n"}) {
    EXPECT_TRUE(has(md, line)) << line << "\n---\n" << md;
  }
  // The Markdown ends with a line feed.
  EXPECT_EQ(md.back(), '\n');
}

TEST(ReportJson, DeclarationOrderOmissionsAndValueForm) {
  const rp::CellReport r = full();
  const std::string json = r.to_json();
  // to_json keeps the order of declaration and indents by two spaces.
  EXPECT_TRUE(has(json, "{\n  \"title\": \"t\",\n  \"robots\": [\n    {\n      \"name\": \"a1\",\n      \"dof\": 6,"));
  // The whole-robot use row has no group, so "busy" follows "robot" directly.
  EXPECT_TRUE(has(json, "{\n          \"robot\": \"a1\",\n          \"busy\": 3.68,"));
  EXPECT_TRUE(has(json, "\"robot\": \"a1\",\n          \"group\": \"left\",\n"));
  // A NaN total becomes null, while 1250 is written in double form as 1250.0.
  EXPECT_TRUE(has(json, "\"power_kw\": null")) << json;
  EXPECT_TRUE(has(json, "\"mass_kg\": 1250.0"));
  // Branches are written as nested arrays of (program, step, arm).
  EXPECT_TRUE(has(json, "\"branches\": [\n        [\n          \"main\",\n          \"route\",\n          2\n"));
  // No line feed follows the closing brace.
  EXPECT_EQ(json.back(), '}');
  const auto value = r.serialize();
  // serialize sorts object members by key, unlike to_json.
  const auto& robot = value.find("robots")->as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& m : robot) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "catalog", "controller", "dof", "manufacturer", "model", "name",
                                            "reach"}));
  // The whole-robot row has three members because its absent group is left out.
  EXPECT_EQ(value.find("cycles")->as_array()[0].find("robots")->as_array()[0].as_object().size(), 3u);
}

TEST(ReportAssembly, CatalogIdentityThroughAWeldedTool) {
  namespace src = zorvane_model::source;
  src::Catalog arm;
  arm.id = "acme/arm6";
  arm.revision = "abc123";
  arm.meta.manufacturer = "ACME";
  arm.meta.product = "Arm 6";
  // The two "reach_mm" specs differ, and the expected 0.85 m shows that the first one wins.
  arm.meta.specs = {{"payload_kg", 6}, {"reach_mm", 850}, {"reach_mm", 900}};
  src::Composite welded;
  welded.base = zorvane_model::RobotSource(arm);
  welded.tool = zorvane_model::RobotSource(src::Urdf{"<robot/>"});
  // The catalog arm is the base under a welded URDF tool, so its identity comes through the
  // Composite.
  const auto [catalog, manufacturer, model, reach] = rp::catalog_identity(zorvane_model::RobotSource(welded));
  EXPECT_EQ(catalog, "acme/arm6@abc123");
  EXPECT_EQ(manufacturer, "ACME");
  EXPECT_EQ(model, "Arm 6");
  EXPECT_EQ(reach, 0.85);
  // A plain URDF source gives the default tuple, with all four values absent.
  EXPECT_EQ(rp::catalog_identity(zorvane_model::RobotSource(src::Urdf{"<robot/>"})),
            (decltype(rp::catalog_identity(zorvane_model::RobotSource{})){}));
}

TEST(ReportAssembly, IoSummaryCounts) {
  io::IoDerivation d;
  const auto point = [](io::ChannelKind kind, io::StatusKind status, bool safety) {
    io::IoPoint p;
    p.name = "p";
    p.kind = kind;
    p.status.kind = status;
    p.safety = safety;
    return p;
  };
  // Of the five points, the cosmetic Ao is dropped entirely, even with its safety flag. The
  // Constant SafeDi counts toward points, kinds and safety but toward no status count, so the
  // expected totals are 4 points and 1 safety.
  d.points = {point(io::ChannelKind::Di, io::StatusKind::Bound, false),
              point(io::ChannelKind::Do, io::StatusKind::Unbound, false),
              point(io::ChannelKind::Di, io::StatusKind::Internal, false),
              point(io::ChannelKind::SafeDi, io::StatusKind::Constant, true),
              point(io::ChannelKind::Ao, io::StatusKind::Cosmetic, true)};
  d.map.nodes = {io::IoNode{"plc", io::IoNodeKind::Plc{}, {}, {}, {io::IoChannel{"DI0"}, io::IoChannel{"DI1"}}, {}, {}},
                 io::IoNode{"rc", io::IoNodeKind::RobotController{{"arm"}}, {}, {}, {}, {}, {}}};
  // The single binding names "plc", so plc shows 1 bound out of its 2 channels, while rc shows 0.
  d.map.bindings = {io::IoBinding{{"p", std::nullopt, io::IoDirection::Input}, "plc", "DI0"}};
  d.findings = {io::IoFinding{"m", {}, io::Severity::Warning, io::FindingCode::StaleBinding}};
  d.sequences = {"main"};
  const rp::IoSummary s = rp::io_summary(d);
  EXPECT_EQ(s.points, 4u);
  EXPECT_EQ(s.by_kind, (std::map<std::string, std::uint64_t>{{"DI", 2}, {"DO", 1}, {"SafeDI", 1}}));
  EXPECT_EQ(std::tie(s.bound, s.unbound, s.internal, s.safety), std::make_tuple(1u, 1u, 1u, 1u));
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(std::tie(s.nodes[0].kind, s.nodes[0].bound, s.nodes[0].channels),
            std::make_tuple(std::string("plc"), 1u, 2u));
  EXPECT_EQ(s.nodes[1].kind, "robot_controller");
  // Severity and code are expected in their word forms.
  EXPECT_EQ(std::tie(s.findings[0].severity, s.findings[0].code), std::make_tuple("warning", "stale_binding"));
}

Scene two_groups_scene() {
  // One robot built from a URDF with a single link, placed at the identity pose.
  Scene s = Scene::with_base(scene_test::from_urdf_text(R"(<robot name="r"><link name="base"/></robot>)"),
                             Pose::identity());
  return s;
}

TEST(ReportAssembly, TitleCyclesIoErrorAndMachines) {
  Scene s = two_groups_scene();
  s.robots[0].name = "arm1";
  zorvane_scene::rollout::SequenceTimeline t;
  t.sequences = {"main"};
  // With a zero-length cycle, m1 is clipped to (0,0) and m2 and m3 start after the end and are
  // dropped. Busy time is 0, and utilisation is 0 through the zero-duration guard.
  t.duration = 0;
  zorvane_scene::rollout::RobotTrack track;
  track.name = "arm1";
  track.moves = {{"m1", 0.0, 1.0, "main", 0, {}}, {"m2", 0.5, 2.0, "main", 1, {}}, {"m3", 3.0, 4.0, "main", 2, {}}};
  t.robots = {track};
  t.step_spans = {{"s", 0.0, 4.0, "main", 0, {}}};
  // The summary keeps the program, the step and the last field, 1, as the arm.
  t.branches = {{"main", "route", 0, 1}};
  // A zero-length cycle: busy is still the move time up to its end (0).
  rp::ReportInputs in;
  in.cycles = {{"c", std::nullopt, &t}};
  // An unknown program makes the I/O derivation fail, so io stays absent and io_error holds the
  // message.
  in.sequences = std::vector<std::string>{"ghost"};
  auto r = rp::cell_report(s, in);
  EXPECT_EQ(r.title, "arm1 cell");
  EXPECT_FALSE(r.io);
  EXPECT_EQ(r.io_error, "unknown sequence `ghost`");
  ASSERT_EQ(r.cycles.size(), 1u);
  // Only the whole-robot row is expected, with no per-group rows for this model.
  EXPECT_EQ(r.cycles[0].robots.size(), 1u);
  EXPECT_EQ(r.cycles[0].robots[0].utilization, 0.0);
  EXPECT_EQ(r.cycles[0].branches, (decltype(r.cycles[0].branches){{"main", "route", 1}}));
  // With an 8 s cycle the moves merge to (0,2) and (3,4), which gives 3 s busy and a utilisation
  // of 0.375.
  t.duration = 8;
  EXPECT_EQ(rp::robot_busy(t, "arm1"), (std::vector<std::pair<double, double>>{{0.0, 2.0}, {3.0, 4.0}}));
  EXPECT_FALSE(rp::robot_busy(t, "nobody"));
  r = rp::cell_report(s, in);
  EXPECT_DOUBLE_EQ(r.cycles[0].robots[0].busy, 3.0);
  EXPECT_DOUBLE_EQ(r.cycles[0].robots[0].utilization, 3.0 / 8);
  // The summary counts the scene's own bill.
  EXPECT_EQ(r.bom.rows, s.bom().rows.size());

  // An empty title from the caller is kept. Once it is reset and there are no robots, the title
  // falls back to "cell".
  in.title = "";
  s.robots.clear();
  EXPECT_EQ(rp::cell_report(s, in).title, "");
  in.title.reset();
  EXPECT_EQ(rp::cell_report(s, in).title, "cell");

  // Machines: a door driven by an axis with stops, a door attribute read
  // as text, a panel button and the first node under the machine with
  // programs.
  namespace part = zorvane_scene::part;
  part::Part mill;
  mill.category = "machine_tool.mill";
  mill.manufacturer = "DMG";
  mill.catalog = part::CatalogRef{"dmg/dmu50", std::string("r1")};
  part::Part door;
  door.category = "machine_tool.door";
  // A numeric drive of 2.0 should print as "2", and a text stroke of "800" should parse to 800.
  door.attributes = {{"drive", 2.0}, {"stroke_mm", std::string("800")}};
  part::Part doorway;
  doorway.category = "machine_tool.doorway";
  s.parts = {{"mill1", part::PartTargetKind::Group, mill}, {"mill1/door", part::PartTargetKind::Group, door},
             {"gate", part::PartTargetKind::Group, doorway}};
  zorvane_scene::seq::DeviceKind::LinearAxis axis;
  axis.speed = 0.3;
  // Lanes follow the order of the stops: open, then closed.
  axis.stops = {{"open", 0.8}, {"closed", 0.0}};
  s.devices = {{"mill1/door", {axis}}};
  s.sensors = {{"mill1/panel/start", {zorvane_scene::seq::SensorKind::Zone{}}, {}, std::nullopt}};
  // mill1/cell_plc has no programs, so mill1/cnc becomes the controller.
  s.io_map.nodes = {io::IoNode{"mill1/cell_plc", io::IoNodeKind::Plc{}, {}, {}, {}, {}, {}},
                    io::IoNode{"mill1/cnc", io::IoNodeKind::Plc{}, {"load"}, {}, {}, {}, {}}};
  const auto machines = rp::machine_summaries(s);
  ASSERT_EQ(machines.size(), 1u);
  const rp::MachineSummary& m = machines[0];
  EXPECT_EQ(m.catalog, "dmg/dmu50");
  ASSERT_TRUE(m.door);
  EXPECT_TRUE(m.door->driven);
  EXPECT_EQ(m.door->speed, 0.3);
  EXPECT_EQ(m.door->lanes, (std::vector<std::string>{"mill1/door/open", "mill1/door/closed"}));
  EXPECT_EQ(m.door->drive, "2");
  EXPECT_EQ(m.door->stroke_mm, 800.0);
  EXPECT_EQ(m.buttons, (std::vector<std::string>{"mill1/panel/start"}));
  EXPECT_EQ(m.controller, "mill1/cnc");
  // Without the axis device the door is undriven and has no speed. No sensor lies under
  // "mill1/door/", so the lanes stay empty.
  s.devices.clear();
  // Stroke text that does not parse leaves the stroke absent.
  s.parts[1].part.attributes["stroke_mm"] = std::string("eight hundred");
  const auto loose = rp::machine_summaries(s)[0].door;
  EXPECT_FALSE(loose->driven);
  EXPECT_FALSE(loose->speed);
  EXPECT_FALSE(loose->stroke_mm);
  EXPECT_EQ(loose->lanes, std::vector<std::string>{});
}

}  // namespace
}  // namespace report_test_file
