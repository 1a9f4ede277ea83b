// Confirms the bill of materials: rows derived from robots (tool stacks,
// arms, bare bodies, catalog robots with their controllers and order
// includes), devices, sensors, cameras, lidars, I/O nodes and pinned
// obstacles; pinnings applied; rows merged (quantities saturating, the
// catalog compared as a pair); and the CSV, Markdown and JSON texts with
// their number format and cell escapes.
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/part_targets.hpp"
#include "zorvane_scene/records/part/bom.hpp"
#include "zorvane_scene/scene.hpp"

namespace scene_bom_test_file {
namespace {

using zorvane_scene::Scene;
namespace part = zorvane_scene::part;
using part::Bom;
using part::BomRow;
using part::PartTargetKind;
using zorvane_model::RobotSource;

// An arm with one revolute joint from a boxed base to a bare tip; loaded as the actuated model and
// also used as an arm or base inside composite sources.
const char* const kArm = R"(<robot name="arm">
  <link name="base"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="tip"/>
  <joint name="j" type="revolute"><parent link="base"/><child link="tip"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" velocity="1" effort="1"/></joint>
</robot>)";
// A single link with no geometry; as the base of robot d it is expected to yield no row of its
// own.
const char* const kBareBody = R"(<robot name="body"><link name="body"/></robot>)";
// A one-link box with no joints; it serves as a gripper tool in stacks and as the unactuated model
// for `model_with(..., false)`.
const char* const kBlock = R"(<robot name="b"><link name="b"><visual><geometry><box size="1 1 1"/></geometry></visual></link></robot>)";

// Wraps the URDF text as a provenance source; nothing is parsed here.
RobotSource urdf(const char* xml) { return RobotSource{RobotSource::Urdf{xml}}; }

// Nesting calls builds stacks: a composite can be the base or the tool of another, and prefix and
// group stay unset unless given.
RobotSource composite(RobotSource base, RobotSource tool, zorvane_model::CompositeRole role,
                      std::optional<std::string> prefix = std::nullopt, std::optional<std::string> group = std::nullopt) {
  RobotSource::Composite c;
  c.base = std::move(base);
  c.tool = std::move(tool);
  c.role = role;
  c.prefix = std::move(prefix);
  c.group = std::move(group);
  return RobotSource{std::move(c)};
}

// A model whose provenance is `source`, built from the arm (one actuated
// joint) or, for `actuated` false, from a block without joints.
zorvane_model::RobotModelPtr model_with(RobotSource source, bool actuated = true) {
  // The loaded links always come from kArm or kBlock whatever `source` says; only the provenance
  // is replaced, so the rows these tests expect follow `source` alone. `value()` throws if the
  // fixture fails to parse.
  auto m = zorvane_model::RobotModel::from_urdf_str(actuated ? kArm : kBlock).value();
  m.source = std::move(source);
  return std::make_shared<const zorvane_model::RobotModel>(std::move(m));
}

// Flattens each row to `category:name+name`, so a whole bill, including merged rows' names joined
// by `+`, compares as one vector.
std::vector<std::string> names_of(const Bom& b) {
  std::vector<std::string> out;
  for (const BomRow& r : b.rows) {
    std::string n;
    for (const auto& x : r.names) n += (n.empty() ? "" : "+") + x;
    out.push_back(r.category + ":" + n);
  }
  return out;
}

// Each actuated robot's rows come in the order robot, its tools, its controller; the jointless
// robot gets no controller row.
TEST(SceneBom, RobotStacksToolsArmsAndControllers) {
  Scene s = Scene::empty();
  using zorvane_model::CompositeRole;
  // r1: arm, gripper, second tool; t: a tool that is itself a stack; d: a
  // two-arm robot on a bare body.
  s.add_robot(model_with(composite(composite(urdf(kArm), urdf(kBlock), CompositeRole::Tool), urdf(kBlock),
                                   CompositeRole::Tool)),
              "r1", zorvane_base::Pose::identity());
  // Here the tool is itself a stack, so its second tool is named under the first as `t/tool/tool2`
  // rather than `t/tool2`.
  s.add_robot(model_with(composite(urdf(kArm), composite(urdf(kBlock), urdf(kBlock), CompositeRole::Tool),
                                   CompositeRole::Tool)),
              "t", zorvane_base::Pose::identity());
  // The inner arm has prefix `left_` and group `left` and is named `d/left`; the outer arm has
  // prefix `__` and no group and comes out as `d/`, with an empty suffix.
  s.add_robot(model_with(composite(composite(urdf(kBareBody), urdf(kArm), CompositeRole::Arm, "left_", "left"),
                                   urdf(kArm), CompositeRole::Arm, "__")),
              "d", zorvane_base::Pose::identity());
  // Built from kBlock with no joints, so the expected bill holds only `robot:still` and no
  // controller row after it.
  s.add_robot(model_with(urdf(kBlock), false), "still", zorvane_base::Pose::identity());
  const Bom b = s.bom();
  EXPECT_EQ(names_of(b), (std::vector<std::string>{
                             "robot:r1", "tool:r1/tool", "tool:r1/tool2", "robot_controller:r1/controller", "robot:t",
                             "tool:t/tool", "tool:t/tool/tool2", "robot_controller:t/controller", "robot:d/left",
                             "robot:d/", "robot_controller:d/controller", "robot:still"}));
  // The third BomTarget field is false for the robot itself and true for rows derived from it, as
  // the `derived` key in the compact JSON below shows.
  EXPECT_EQ(b.rows[0].targets.front(), (part::BomTarget{PartTargetKind::Robot, "r1", false}));
  EXPECT_EQ(b.rows[1].targets.front(), (part::BomTarget{PartTargetKind::Tool, "r1/tool", true}));
  // The bare body gives no row, so the first arm targets the robot.
  EXPECT_EQ(b.rows[8].targets.front(), (part::BomTarget{PartTargetKind::Robot, "d", false}));
  EXPECT_EQ(b.rows[3].description, "controller for r1");
  EXPECT_EQ(b.rows[3].targets.front().to_compact(), R"({"kind":"io_node","name":"r1/controller","derived":true})");
  // `d/`, the ungrouped second arm of d, is listed among the tool rows even though its bill row
  // has category robot.
  EXPECT_EQ(part::tool_row_names(s), (std::vector<std::string>{"r1/tool", "r1/tool2", "t/tool", "t/tool/tool2", "d/"}));
}

// A catalog source whose specs name `mass_kg` twice; the arm row is expected to keep the later
// value, 23.5.
RobotSource catalog(std::vector<std::string> controllers, std::optional<zorvane_model::mounting::CatalogOrder> order,
                    std::optional<std::string> category = "manipulator") {
  RobotSource::Catalog c;
  c.id = "kuka/iiwa";
  c.revision = "r7";
  c.meta.manufacturer = "KUKA";
  c.meta.product = "LBR iiwa 7";
  c.meta.category = std::move(category);
  c.meta.specs = {{"mass_kg", 22.0}, {"reach_mm", 800.0}, {"mass_kg", 23.5}};
  c.meta.controllers = std::move(controllers);
  c.meta.order = std::move(order);
  c.inner = urdf(kArm);
  return RobotSource{std::move(c)};
}

TEST(SceneBom, CatalogRobotsAndTheirControllerRows) {
  using zorvane_model::mounting::CatalogOrder;
  using zorvane_model::mounting::OrderInclude;
  CatalogOrder order;
  order.part_number = "SET-1";
  // Only `Control Box CB-3` appears in the expected descriptions; the teach pendant also holds a
  // controller word, but later in its text.
  order.includes = {OrderInclude{"Robot arm", std::nullopt, "A-1", 1, std::nullopt},
                    OrderInclude{"Teach pendant for the CONTROLLER", std::nullopt, "P-1", 1, std::nullopt},
                    OrderInclude{"Control Box CB-3", std::nullopt, "CB-3", 1, "with cables"}};
  struct Case {
    const char* name;
    std::vector<std::string> controllers;
    std::optional<CatalogOrder> order;
    std::optional<std::string> manufacturer, model, description;
    bool catalog;
  };
  // One controller fills manufacturer and model; two leave both unset and name the choice in the
  // description instead; an order include sets the model to its part number `CB-3` and gives the
  // row a catalog.
  const Case cases[] = {
      {"one controller", {"KR C4"}, std::nullopt, "KUKA", "KR C4", "controller for r", false},
      {"two controllers", {"KR C4", "KR C5"}, std::nullopt, std::nullopt, std::nullopt,
       "controller for r; KUKA KR C4 or KR C5", false},
      {"two and an include", {"KR C4", "KR C5"}, order, "KUKA", "CB-3",
       "controller for r; KUKA KR C4 or KR C5; in the SET-1 set: Control Box CB-3 \u2014 with cables", true},
      {"one and an include", {"KR C4"}, order, "KUKA", "KR C4",
       "controller for r; in the SET-1 set: Control Box CB-3 \u2014 with cables", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = Scene::empty();
    s.add_robot(model_with(catalog(c.controllers, c.order)), "r", zorvane_base::Pose::identity());
    const Bom b = s.bom();
    // Each case yields exactly the arm row and one controller row.
    ASSERT_EQ(b.rows.size(), 2u);
    const BomRow& arm = b.rows[0];
    EXPECT_EQ(arm.category, "manipulator");
    EXPECT_EQ(arm.model, "LBR iiwa 7");
    EXPECT_EQ(part::catalog_text(*arm.catalog), "kuka/iiwa@r7");
    EXPECT_EQ(std::get<double>(arm.attributes.at("mass_kg")), 23.5);
    EXPECT_EQ(arm.order, c.order);
    const BomRow& ctl = b.rows[1];
    EXPECT_EQ(ctl.manufacturer, c.manufacturer);
    EXPECT_EQ(ctl.model, c.model);
    EXPECT_EQ(ctl.description, c.description);
    EXPECT_EQ(ctl.catalog.has_value(), c.catalog);
  }
  // The category's last dotted word is its kind: only a manipulator gets a
  // controller row, filed under a family or not.
  struct Kind { const char* category; std::vector<std::string> names; };
  // Only a category whose last dot-separated word is exactly `manipulator` gets a controller row;
  // `manipulator_mount`, `micromanipulator` and `manipulator.rail` do not match.
  const Kind kinds[] = {
      {"robot.manipulator", {"robot.manipulator:g", "robot_controller:g/controller"}},
      {"robot.arm.manipulator", {"robot.arm.manipulator:g", "robot_controller:g/controller"}},
      {"gripper", {"gripper:g"}},
      {"robot.manipulator_mount", {"robot.manipulator_mount:g"}},
      {"micromanipulator", {"micromanipulator:g"}},
      {"manipulator.rail", {"manipulator.rail:g"}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.category);
    Scene s = Scene::empty();
    s.add_robot(model_with(catalog({"C"}, std::nullopt, k.category)), "g", zorvane_base::Pose::identity());
    EXPECT_EQ(names_of(s.bom()), k.names);
    // The controller names are every expected row but the robot's own, so their count is one less.
    EXPECT_EQ(part::controller_row_names(s).size(), k.names.size() - 1);
  }
}

TEST(SceneBom, ControllerWordsAreFoundInTheLowerCasedText) {
  struct Case { const char* text; std::optional<std::size_t> at; };
  // Offsets are byte offsets into the lower-cased UTF-8 text, which can be longer than the input:
  // `İ` (2 bytes) lower-cases to 3 bytes, so with the space `controller` starts at 4, and `Ⱥ` (2
  // bytes) becomes `ⱥ` (3 bytes). The last case reports its first match, at 0.
  const Case cases[] = {{"Control Box", 0},          {"the CONTROLLER", 4},
                        {"\u0130 controller", 4},     {"\u023a control unit", 4},
                        {"\u30b3\u30f3\u30c8\u30ed\u30fc\u30e9", 0}, {"x \u5236\u5fa1\u88c5\u7f6e", 2},
                        {"cable", std::nullopt},     {"control cabinet, controller", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(part::controller_word_at(c.text), c.at);
  }
}

TEST(SceneBom, RowsMergeByProductAndPinningsApply) {
  part::Part plc;
  plc.model = "S7";
  // Rows a and b share kind, category and part, so they merge into one; the two cameras with an
  // empty part are expected to stay apart.
  BomRow a = BomRow::from_part(PartTargetKind::IoNode, "plc", "a", plc);
  BomRow b = BomRow::from_part(PartTargetKind::IoNode, "plc", "b", plc);
  b.description = "second";
  b.attributes["x"] = 1.0;
  a.attributes["x"] = 2.0;
  BomRow cam1 = BomRow::from_part(PartTargetKind::Camera, "sensor.camera", "c1", {});
  BomRow cam2 = BomRow::from_part(PartTargetKind::Camera, "sensor.camera", "c2", {});
  part::Part ab;
  ab.catalog = part::CatalogRef{"a@b", std::nullopt};
  part::Part a_b;
  a_b.catalog = part::CatalogRef{"a", "b"};
  // Six rows merge to five: only a and b join. The catalog refs `a@b` with no revision and `a` at
  // revision `b` stay distinct because id and revision are compared as a pair, not as joined text.
  const auto merged = part::merge_rows({a, cam1, b, cam2, BomRow::from_part(PartTargetKind::Obstacle, "part", "p", ab),
                                        BomRow::from_part(PartTargetKind::Obstacle, "part", "q", a_b)});
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0].qty, 2u);
  EXPECT_EQ(merged[0].names, (std::vector<std::string>{"a", "b"}));
  // The description comes from b, a's being unset, while the shared attribute `x` keeps a's value
  // 2.0, and each merged row adds its own target.
  EXPECT_EQ(merged[0].description, "second");
  EXPECT_EQ(std::get<double>(merged[0].attributes.at("x")), 2.0);
  EXPECT_EQ(merged[0].targets.size(), 2u);
  // Quantities saturate.
  BomRow big = a;
  // max−1 plus two more rows of qty 1 would wrap; the merged qty is expected to stop at the uint32
  // maximum.
  big.qty = std::numeric_limits<std::uint32_t>::max() - 1;
  EXPECT_EQ(part::merge_rows({big, a, a}).front().qty, std::numeric_limits<std::uint32_t>::max());
  // apply: qty always, fields only when given, attributes added.
  part::Part pin;
  pin.qty = 12;
  pin.attributes["y"] = std::string("t");
  BomRow r = a;
  r.apply(pin);
  EXPECT_EQ(r.qty, 12u);
  EXPECT_EQ(r.model, "S7");
  EXPECT_EQ(r.attributes.size(), 2u);
  // An empty Part still sets qty, which comes back as 1.
  r.apply(part::Part{});
  EXPECT_EQ(r.qty, 1u);
}

TEST(SceneBom, NumbersAndCellsAreWrittenByTheirRules) {
  struct Case { double v; const char* text; };
  // Values are rounded to six decimals and their trailing zeros dropped: 0.1234567 gives 0.123457
  // and 0.0000125 gives 0.000013. −1e-7 rounds to `-0`, keeping its sign, while −0.0 prints `0`;
  // 1e15+0.5 keeps its half.
  const Case cases[] = {{3.0, "3"},       {0.1, "0.1"},       {2.5, "2.5"},
                        {1e-7, "0"},      {-1e-7, "-0"},      {-0.0, "0"},
                        {2e15, "2000000000000000"}, {1e15 + 0.5, "1000000000000000.5"},
                        {0.1234567, "0.123457"}, {0.0000125, "0.000013"}, {-3, "-3"},
                        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(part::trim_float(c.v), c.text) << c.v;
  EXPECT_EQ(part::csv_cell("a,b"), "\"a,b\"");
  EXPECT_EQ(part::csv_cell("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(part::csv_cell("a;b|c"), "a;b|c");
  // A text cell starting with `=`, `-` or CR gets a leading apostrophe, and is then quoted as any
  // cell is when it holds a comma or CR; `;` and `|` need no quoting in CSV.
  EXPECT_EQ(part::csv_text_cell("=1+1"), "'=1+1");
  EXPECT_EQ(part::csv_text_cell("-x,y"), "\"'-x,y\"");
  EXPECT_EQ(part::csv_text_cell("\rx"), "\"'\rx\"");
  // Every line ending (LF, CR, CR LF) is one space: a row stays one line.
  struct Cell { const char* text; const char* md; };
  // Each line ending counts once: CR LF is one space, but LF then CR is two endings and two
  // spaces, and a trailing CR still becomes a space. A pipe is escaped as `\|`.
  const Cell cells[] = {{"a|b\nc", "a\\|b c"}, {"a\rb", "a b"}, {"a\r\nb", "a b"},
                        {"a\n\rb", "a  b"}, {"a\r\rb\r", "a  b "}, {"\r\n\r\n", "  "}};
  for (const Cell& c : cells) EXPECT_EQ(part::md_cell(c.text), c.md) << c.text;
}

TEST(SceneBom, TheThreeTextsOfABill) {
  Bom empty;
  EXPECT_EQ(empty.to_csv(), "category,manufacturer,model,catalog,qty,description,names\n");
  EXPECT_EQ(empty.to_markdown(),
            "| # | category | manufacturer | model | catalog | qty | description | names |\n"
            "|---|---|---|---|---|---|---|---|\n");
  // An empty bill still writes both keys, the totals as an empty object.
  EXPECT_EQ(empty.to_json(), "{\n  \"rows\": [],\n  \"totals\": {}\n}");

  part::Part p;
  p.model = "M";
  p.qty = 4;
  // Attribute keys across all rows become extra columns in byte order, `-k` before `a|b` before
  // `mass`; the `-k` header gets the same apostrophe as a text cell.
  p.attributes = {{"mass", 2.5}, {"a|b", std::string("x")}, {"-k", -1.0}};
  BomRow row = BomRow::from_part(PartTargetKind::Group, "part", "fence", p);
  row.names.push_back("gate");
  part::Part q;
  q.catalog = part::CatalogRef{"c", "1"};
  q.attributes = {{"mass", std::string("heavy")}};
  // The name `=evil` is prefixed with an apostrophe in CSV but written plainly in Markdown, and
  // its catalog shows as `c@1`.
  Bom b{{row, BomRow::from_part(PartTargetKind::Obstacle, "part", "=evil", q)}};
  EXPECT_EQ(b.attribute_keys(), (std::vector<std::string>{"-k", "a|b", "mass"}));
  EXPECT_EQ(b.to_csv(),
            "category,manufacturer,model,catalog,qty,description,names,'-k,a|b,mass\n"
            "part,,M,,4,,fence; gate,-1,x,2.5\n"
            "part,,,c@1,1,,'=evil,,,heavy\n");
  // Totals sum numeric attributes times qty: mass 2.5×4 = 10 and -k −1×4 = −4; the string values
  // `x` and `heavy` add nothing.
  EXPECT_EQ(b.to_markdown(),
            "| # | category | manufacturer | model | catalog | qty | description | names | -k | a\\|b | mass |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n"
            "| 1 | part |  | M |  | 4 |  | fence; gate | -1 | x | 2.5 |\n"
            "| 2 | part |  |  | c@1 | 1 |  | =evil |  |  | heavy |\n"
            "\nTotals: -k = -4, mass = 10\n");
  // JSON keys come out sorted, unset fields such as manufacturer and description are left out, and
  // doubles keep a `.0`.
  EXPECT_EQ(b.to_json(),
            "{\n  \"rows\": [\n    {\n      \"attributes\": {\n        \"-k\": -1.0,\n        \"a|b\": \"x\",\n"
            "        \"mass\": 2.5\n      },\n      \"category\": \"part\",\n      \"model\": \"M\",\n"
            "      \"names\": [\n        \"fence\",\n        \"gate\"\n      ],\n      \"qty\": 4\n    },\n    {\n"
            "      \"attributes\": {\n        \"mass\": \"heavy\"\n      },\n      \"catalog\": {\n        \"id\": \"c\",\n"
            "        \"revision\": \"1\"\n      },\n      \"category\": \"part\",\n      \"names\": [\n"
            "        \"=evil\"\n      ],\n      \"qty\": 1\n    }\n  ],\n  \"totals\": {\n    \"-k\": -4.0,\n"
            "    \"mass\": 10.0\n  }\n}");
}

// What an order requires besides the product shows in the CSV and
// Markdown column "requires" and in the JSON rows alike, counted for the
// whole row; a bill that requires nothing keeps its seven columns.
TEST(SceneBom, RequiredPartsShowInEveryForm) {
  zorvane_model::mounting::CatalogOrder order;
  order.requires_ = {{std::string("screw"), std::nullopt, std::string("M6"), 4, std::string("8.8")},
                     {std::nullopt, std::string("acme/x/r1"), std::nullopt, 1, std::nullopt},
                     {std::nullopt, std::nullopt, std::nullopt, 2, std::string("loose")}};
  part::Part p;
  p.model = "G50";
  p.qty = 3;
  BomRow tool = BomRow::from_part(PartTargetKind::Tool, "tool", "r/tool", p);
  tool.order = order;
  const BomRow plain = BomRow::from_part(PartTargetKind::Obstacle, "part", "-x", part::Part{});
  // Each required count is multiplied by the row's qty of 3: 4 screws give 12, 1 gives 3, 2 gives
  // 6; the parentheses hold category and note when present.
  EXPECT_EQ(part::requires_text(tool), "12 \u00d7 M6 (screw, 8.8); 3 \u00d7 acme/x/r1; 6 \u00d7 (loose)");
  const Bom b{{tool, plain}};
  EXPECT_EQ(b.header().back(), "requires");
  // A row that requires nothing still gets an empty last cell, so every row has as many cells as
  // the header.
  EXPECT_EQ(b.cells(plain).back(), "");
  EXPECT_EQ(b.to_csv(),
            "category,manufacturer,model,catalog,qty,description,names,requires\n"
            "tool,,G50,,3,,r/tool,\"12 \u00d7 M6 (screw, 8.8); 3 \u00d7 acme/x/r1; 6 \u00d7 (loose)\"\n"
            "part,,,,1,,'-x,\n");
  EXPECT_TRUE(b.to_markdown().ends_with(
      "| 1 | tool |  | G50 |  | 3 |  | r/tool | 12 \u00d7 M6 (screw, 8.8); 3 \u00d7 acme/x/r1; 6 \u00d7 (loose) |\n"
      "| 2 | part |  |  |  | 1 |  | -x |  |\n"));
  const std::string json = b.to_json();
  // The screw entry writes its name M6 both as name and as part_number, and its absent catalog as
  // null.
  EXPECT_NE(json.find("\"requires\": [\n        {\n          \"catalog\": null,\n          \"category\": \"screw\",\n"
                      "          \"name\": \"M6\",\n          \"note\": \"8.8\",\n          \"part_number\": \"M6\",\n"
                      "          \"qty\": 12\n        },"),
            std::string::npos)
      << json;
  // Without any requirement the bill drops the `requires` column and keeps its seven.
  EXPECT_EQ(Bom{{plain}}.header().size(), 7u);
}

}  // namespace
}  // namespace scene_bom_test_file
