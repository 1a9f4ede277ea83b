// Confirms the project document: its reader (version probe, migration of
// version 1, the refusal texts with their positions), its writer (key
// order, left-out keys, layout, numbers JSON cannot hold), the refusal of
// content whose records have not landed, and its JSON Schema.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_scene/project/project_file.hpp"

using namespace zorvane_scene::project;
namespace json = zorvane_base::json;

namespace {

const std::string kMinimal = R"({"version":2,"robots":[],"obstacles":[],"motions":[]})";

// The reader's message for a document, or "ok".
std::string read_message(const std::string& text) {
  // `from_json` returns a result that is true on success and otherwise carries
  // `error().message()`, the full refusal text the cases below compare against.
  auto p = ProjectFile::from_json(text);
  return p ? "ok" : p.error().message();
}

// Splices `extra` in as further root members. It drops kMinimal's closing brace and appends "," +
// extra + "}", so the comma sits at column 53 and extra's first character at column 54. The column
// numbers in the spliced cases are counted from there.
std::string with(const std::string& extra) { return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}"; }

}  // namespace

// In "robot without source", the replace finds the 12-character `"robots":[],` in kMinimal and
// removes it from the spliced text. with() keeps kMinimal's prefix unchanged, so the offset is the
// same in both strings, and the appended robots list becomes the only one.
TEST(ProjectFile, ReadsAndRefusesWithTheReaderTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"minimal", kMinimal, "ok"},
      {"unknown key", with(R"("note":{"by":"another tool","n":[1,2]})"), "ok"},
      {"no motions", R"({"version":2,"robots":[],"obstacles":[]})",
       "invalid project JSON: missing field `motions` at line 1 column 40"},
      {"no robots", "{\"version\":2,\n\"obstacles\":[],\"motions\":[]}",
       "invalid project JSON: missing field `robots` at line 2 column 28"},
      {"no version", R"({"robots":[],"obstacles":[],"motions":[]})",
       "invalid project JSON: missing field `version` at line 1 column 41"},
      {"version as text", R"({"version":"2","robots":[]})",
       "invalid project JSON: invalid type: string \"2\", expected u32 at line 1 column 14"},
      {"version with a fraction", R"({"version":2.0})",
       "invalid project JSON: invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {"version negative", R"({"version":-1})",
       "invalid project JSON: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"version 7", R"({"version":7})", "unsupported project version 7 (expected <= 2)"},
      {"version 0", R"({"version":0,"robots":[]})", "unsupported project version 0 (expected <= 2)"},
      {"version twice", R"({"version":2,"version":2})", "invalid project JSON: duplicate field `version` at line 1 column 22"},
      {"a key twice", with(R"("frames":[],"frames":[])"),
       "invalid project JSON: duplicate field `frames` at line 1 column 73"},
      {"frames null", with(R"("frames":null)"),
       "invalid project JSON: invalid type: null, expected a sequence at line 1 column 66"},
      {"io null", with(R"("io":null)"), "invalid project JSON: invalid type: null, expected struct IoMap at line 1 column 62"},
      {"trailing text", kMinimal + " x", "invalid project JSON: trailing characters at line 1 column 55"},
      {"a number", "3", "invalid project JSON: invalid type: integer `3`, expected struct VersionProbe at line 1 column 1"},
      {"empty", "", "invalid project JSON: EOF while parsing a value at line 1 column 0"},
      {"cut in an object", R"({"version":2,"robots":[)", "invalid project JSON: EOF while parsing a list at line 1 column 23"},
      {"cut in a string", R"({"version":2,"rob)", "invalid project JSON: EOF while parsing a string at line 1 column 17"},
      {"cut after a member", R"({"version":2)", "invalid project JSON: EOF while parsing an object at line 1 column 12"},
      {"robot without source", with(R"("robots":[{"base_pose":[[0,0,0],[0,0,0,1]],"joint_positions":[]}])")
                                   .replace(kMinimal.find(R"("robots":[],)"), 12, ""),
       "invalid project JSON: missing field `source` at line 1 column 105"},
      {"version 1", R"({"version":1,"robot_urdf":"<robot/>","joint_positions":[0.5],"obstacles":[],"motions":[],"x":1})",
       "ok"},
      {"version 1 without motions", R"({"version":1,"robot_urdf":"","joint_positions":[],"obstacles":[]})",
       "invalid project JSON: missing field `motions` at line 1 column 65"},
  };
  // Each case runs under SCOPED_TRACE, so a failing comparison names the case it came from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_message(c.text), c.message);
  }
}

// Reading kMinimal must give exactly the default ProjectFile. A version 1 text must come out
// already migrated to the version 2 shape.
TEST(ProjectFile, MinimalAndMigratedDocumentsReadAsVersion2) {
  auto p = ProjectFile::from_json(kMinimal);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, ProjectFile{});

  auto v1 = ProjectFile::from_json(
      R"({"version":1,"robot_urdf":"<robot name=\"r\"/>","joint_positions":[0.5,-1],"obstacles":[],"motions":[]})");
  ASSERT_TRUE(v1);
  // The migrated record reports version 2, not the 1 it was read from.
  EXPECT_EQ(v1->version, 2u);
  // robot_urdf and joint_positions of the version 1 text are folded into one robot record.
  ASSERT_EQ(v1->robots.size(), 1u);
  const ProjectRobotMsg& robot = v1->robots[0];
  EXPECT_FALSE(robot.name);
  // The URDF text moves into a Urdf source unchanged, escaped quotes included. The robot gets no
  // name, no mount and no groups, and its base pose is the default one.
  EXPECT_EQ(robot.source, RobotSourceMsg(RobotSourceMsg::Urdf{"<robot name=\"r\"/>"}));
  EXPECT_EQ(robot.base_pose, zorvane_scene::wire::PoseMsg{});
  EXPECT_EQ(robot.joint_positions, (std::vector<double>{0.5, -1}));
  EXPECT_FALSE(robot.mount);
  EXPECT_TRUE(robot.groups.empty());
}

TEST(ProjectFile, WritesTheDocumentLayout) {
  ProjectFile empty;
  const std::string text = empty.to_json();
  // Two-space indentation, one key per line, root keys in the writer's fixed order, and io last as
  // an empty object. Keys that stay out when empty, such as allowed_object_contacts, do not appear
  // at all.
  EXPECT_EQ(text,
            "{\n  \"version\": 2,\n  \"robots\": [],\n  \"obstacles\": [],\n  \"motions\": [],\n  \"frames\": [],\n"
            "  \"sequences\": [],\n  \"signals\": [],\n  \"sensors\": [],\n  \"devices\": [],\n  \"cameras\": [],\n"
            "  \"lidars\": [],\n  \"flashes\": [],\n  \"scenarios\": [],\n  \"toolpaths\": [],\n"
            "  \"allowed_contacts\": [],\n  \"applicators\": [],\n  \"brushes\": [],\n  \"io\": {}\n}");
  auto back = ProjectFile::from_json(text);
  ASSERT_TRUE(back);
  // The written text reads back equal to the value it came from.
  EXPECT_EQ(*back, empty);

  ProjectFile p;
  // Once it holds an entry, allowed_object_contacts is written, which the layout check below
  // confirms.
  p.allowed_object_contacts.push_back({"screw", "hole", ContactWindowMsg{{0, 0, 0}, {0, 0, 2}, 0.001, 0.1}});
  p.frames.push_back({"f", zorvane_scene::wire::PoseMsg{{1, 2, 3}, {0, 0, 0, 1}}});
  const std::string written = p.to_json();
  // Array elements nested under a root key are indented four spaces, and their keys six; object is
  // the first key written.
  EXPECT_NE(written.find("\"allowed_object_contacts\": [\n    {\n      \"object\": \"screw\""), std::string::npos);
  auto again = ProjectFile::from_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
  // Writing the re-read value gives the same bytes again, so a read followed by a write changes
  // nothing.
  EXPECT_EQ(again->to_json(), written);
}

TEST(ProjectFile, NumbersJsonCannotHoldAreRefusedByTheCheckedWriter) {
  ProjectFile p;
  // Three obstacles, so that the field path in the refusal carries index 2 rather than the trivial
  // 0.
  p.obstacles.resize(3);
  p.obstacles[2].name = "crate";
  p.obstacles[2].physics = zorvane_scene::wire::PhysicsMsg{};
  p.obstacles[2].physics->mass = std::nan("");
  // The plain writer writes null, which reads back as no mass at all...
  auto lossy = ProjectFile::from_json(p.to_json());
  ASSERT_TRUE(lossy);
  // mass is optional, so the null written for NaN reads back as no mass instead of failing. The
  // plain writer loses the value without any error.
  EXPECT_FALSE(lossy->obstacles[2].physics->mass);
  // ...so files are written by the checked one, which names the field.
  auto checked = p.to_json_checked();
  ASSERT_FALSE(checked);
  // The refusal names the path with array indexes in brackets and nested fields joined by dots.
  EXPECT_EQ(checked.error().message(), "field `obstacles[2].physics.mass` holds NaN, which JSON cannot represent");
  p.obstacles[2].physics.reset();
  // With physics removed, the only bad number left is -inf in a required coordinate, and the
  // checked writer spells it "-inf".
  p.obstacles[0].pose.position[1] = -INFINITY;
  EXPECT_EQ(p.to_json_checked().error().message(),
            "field `obstacles[0].pose.position[1]` holds -inf, which JSON cannot represent");
  // Here the plain writer's null is refused on reading, because position holds plain doubles, not
  // optional ones. The 57 characters keep the message up to "at", cutting off the position.
  EXPECT_EQ(read_message(p.to_json()).substr(0, 57), "invalid project JSON: invalid type: null, expected f64 at");
}

TEST(ProjectFile, DepthIsBoundedWithoutCountingSkippedValues) {
  // A hostile unknown member a million levels deep is skipped without
  // recursion; the depth of what is read is bounded.
  const int depth = 1000000;
  // One million `[` followed by as many `]` under the unknown key junk. A skip that recursed once
  // per level would need a million stack frames.
  const std::string deep = with("\"junk\":" + std::string(depth, '[') + std::string(depth, ']'));
  // The deep unknown member is skipped and the document reads normally.
  EXPECT_EQ(read_message(deep), "ok");
  // So is one in a union's body, the union's fields read as ever.
  const std::string deep_read = with(R"("obstacles":[{"name":"o","geometry":{"kind":"box","junk":)" +
                                     std::string(600, '[') + std::string(600, ']') + "}}]")
                                    .replace(kMinimal.find(R"("obstacles":[],)"), 15, "");
  // The replace removes the 15-character `"obstacles":[],` so the spliced list is the only
  // obstacles key. The 600-deep junk inside the box geometry is skipped too, and the refusal that
  // follows is the box's missing size.
  EXPECT_EQ(read_message(deep_read).substr(0, 42), "invalid project JSON: missing field `size`");
  const std::string cut = kMinimal.substr(0, kMinimal.size() - 1) + ",\"junk\":" + std::string(depth, '[');
  // An unclosed nest inside skipped content is still reported as the end of input inside a list.
  EXPECT_EQ(read_message(cut).substr(0, 47), "invalid project JSON: EOF while parsing a list ");
}

// The carrier-frame snapshot read on its own: its nine keys in order, the
// two that are left out when absent, null for the two that are not, and the
// refusals of its reader.
TEST(ProjectFile, VehicleMountReferenceRecord) {
  using zorvane_scene::wire::VehicleMountReferenceMsg;
  // Every key is present, in writer order, with nulls spelled out, so the compact writer can be
  // compared against this text byte for byte.
  const std::string full =
      R"({"carrier":{"id":"base-1","revision":"r2"},"sources":[{"kind":"measurement","url":"u","ref":null,)"
      R"("fetched_at":null}],"path_complete":true,"flange":"rail","declared_flange":null,)"
      R"("flange_pose":{"position":[0.25,0.0,0.5],"quaternion":[0.0,0.0,0.7071068,0.7071068]},"mount":"base_link"})";
  auto r = json::from_text<VehicleMountReferenceMsg>(full);
  ASSERT_TRUE(r) << r.error().message();
  // Byte-for-byte equality pins key order, the written nulls and number spellings such as 0.0 and
  // 0.25.
  EXPECT_EQ(json::to_compact(*r), full);
  EXPECT_EQ(json::from_text<VehicleMountReferenceMsg>(json::to_pretty(*r)).value(), *r);
  // The seven digits stand as written: nothing normalises them on reading.
  EXPECT_EQ(r->flange_pose.quaternion[3], 0.7071068);

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string pose = R"("flange_pose":{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]})";
  // Unlike the project root, this reader refuses unknown keys and lists all nine it accepts. For
  // "empty", the first missing key, sources, is reported at the closing brace, column 2.
  const Case cases[] = {
      {"empty", "{}", "missing field `sources` at line 1 column 2"},
      {"unknown key", R"({"sources":[],"flange":"f",)" + pose + R"(,"mount":"m","extra":1})",
       "unknown field `extra`, expected one of `carrier`, `sources`, `mounting`, `order`, `path_complete`, `flange`, "
       "`declared_flange`, `flange_pose`, `mount` at line 1 column 118"},
      {"repeated key", R"({"sources":[],"flange":"f","flange":"g"})", "duplicate field `flange` at line 1 column 35"},
      {"wrong type", "7", "invalid type: integer `7`, expected struct VehicleMountReference at line 1 column 1"},
      {"trailing", R"({"sources":[],"flange":"f",)" + pose + R"(,"mount":"m"} x)",
       "trailing characters at line 1 column 113"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = json::from_text<VehicleMountReferenceMsg>(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.message);
  }
  // Written without `mounting` and `order`, and read back equal.
  auto bare = json::from_text<VehicleMountReferenceMsg>(R"({"sources":[],"flange":"f",)" + pose + R"(,"mount":"m"})");
  ASSERT_TRUE(bare);
  // path_complete defaults to false when absent.
  EXPECT_FALSE(bare->path_complete);
  // carrier and declared_flange are written as null even though absent from the input, while
  // mounting and order stay out. This is the rule the test's comment names.
  EXPECT_EQ(json::to_compact(*bare), R"({"carrier":null,"sources":[],"path_complete":false,"flange":"f",)"
                                     R"("declared_flange":null,)" + pose + R"(,"mount":"m"})");
  EXPECT_EQ(json::from_text<VehicleMountReferenceMsg>(json::to_compact(*bare)).value(), *bare);
}

TEST(ProjectSchema, RootDefinitionsAndLayout) {
  const std::string text = ProjectFile::json_schema();
  // Two calls give the same text, so the schema is built deterministically.
  EXPECT_EQ(ProjectFile::json_schema(), text);
  EXPECT_EQ(text.back(), '}');
  auto schema = json::parse(text);
  ASSERT_TRUE(schema);
  std::vector<std::string> keys;
  for (const auto& m : schema->as_object()) keys.push_back(m.key);
  // The root keys come in this fixed order, with $defs last.
  EXPECT_EQ(keys, (std::vector<std::string>{"$id", "$schema", "title", "description", "type", "properties", "required",
                                            "$defs"}));
  EXPECT_EQ(schema->find("title")->as_string(), "zorvane project (.zorvane)");
  EXPECT_EQ(schema->find("$schema")->as_string(), "https://json-schema.org/draft/2020-12/schema");
  const auto& required = schema->find("required")->as_array();
  // These are the same four keys whose absence the reader refuses in the cases above.
  EXPECT_EQ(required, (json::Value::Array{"version", "robots", "obstacles", "motions"}));

  // Root properties in byte order, their defaults as the writer has them.
  const json::Value& props = *schema->find("properties");
  std::vector<std::string> names;
  for (const auto& m : props.as_object()) names.push_back(m.key);
  // Root properties are sorted bytewise, so the 21 names end with "version".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(names.back(), "version");
  // A default appears only where the writer fills in an absent value: an empty list for
  // allowed_contacts, an empty object for io.
  EXPECT_EQ(*props.find("allowed_contacts")->find("default"), json::Value::array());
  EXPECT_EQ(*props.find("io")->find("default"), json::Value::object());
  // Required keys carry no default, and neither do allowed_object_contacts, parts and
  // connection_plan, which are left out of the written document when empty.
  for (const char* key : {"allowed_object_contacts", "parts", "connection_plan", "version", "robots"})
    EXPECT_FALSE(props.find(key)->find("default")) << key;
  // The uint32 format matches the "expected u32" refusals the reader gives for version.
  EXPECT_EQ(props.find("version")->find("format")->as_string(), "uint32");

  // One definition per record reached, the document itself not among them.
  std::set<std::string> defs;
  for (const auto& m : schema->find("$defs")->as_object()) defs.insert(m.key);
  const std::set<std::string> expected = {
      // the project's own records
      "RobotSourceMsg", "MountRoleMsg", "ProjectRobotMsg", "GroupSpecMsg", "LinkMaterialMsg", "GripperDriveMsg",
      "RobotDynamicsMsg", "RobotMountMsg", "GaitMsg", "GaitLegMsg", "GaitPatternMsg", "WheelDriveMsg",
      "MountWheelMsg", "LocomotionModeMsg", "AllowedContactMsg", "AllowedObjectContactMsg", "ContactWindowMsg",
      "VehicleMountReference",
      // the scene's object, program, equipment and result records
      "VehicleWheel", "PoseMsg", "ObstacleMsg", "GeometryMsg", "VisualAssetMsg", "MaterialMsg", "PhysicsMsg",
      "AttachmentMsg", "FrameMsg", "LegendMsg", "LegendStopMsg", "SequenceMsg", "StepMsg", "SelectArmMsg",
      "ActionMsg", "ConditionMsg", "DeviceCommandMsg", "RampTargetMsg", "SignalDefMsg", "DeviceMsg", "DeviceKindMsg",
      "VehiclePathMsg", "VehicleStationMsg", "GearMsg", "AerialMsg", "VehicleTrayMsg", "LiftStopMsg", "SensorMsg",
      "SensorKindMsg", "SensorWatchMsg", "GroupRefMsg", "CameraMsg", "CameraMountMsg", "LidarMsg", "LidarMountMsg",
      "MotionMsg", "SegmentMsg", "SegmentKindMsg", "ConstraintMsg", "ScenarioMsg", "FaultMsg", "ScenarioSignalMsg",
      "ScenarioObstacleMsg", "ScenarioJointsMsg", "FlashMsg", "FlashKindMsg",
      // toolpaths and spray settings
      "ToolpathMsg", "ToolMoveMsg", "PathTargetMsg", "ApplicatorMsg", "Pattern", "Brush",
      // the IO map
      "IoMap", "IoNode", "IoNodeKind", "Uplink", "IoChannel", "ChannelKind", "Electrical", "Logic", "IoBinding",
      "IoPointId", "Aspect", "IoDirection", "Contact", "IoDecl", "DeclRole",
      // part pinnings and the connection plan
      "PartEntry", "Part", "PartTargetKind", "CatalogRef", "PartAttr", "ConnectionPlan", "Port", "Connection",
      "Medium", "Role", "Specs", "IoRef",
      // a catalog robot's package records
      "CatalogArmMsg", "CatalogOrder", "CatalogSource", "Compatibility", "DimensionRange", "FastenerRules", "HoleKind",
      "InterfacePair", "InterfaceRole", "KitAttachment", "KitOffset", "KitRepresentation", "KitScope", "KitSpec",
      "KitSupport", "ListingStatus", "LocatorKind", "MountAlternative", "MountBox", "MountClearance", "MountEvidence",
      "MountFastener", "MountGeometry", "MountHole", "MountInterface", "MountLocator", "MountPose",
      "MountRequirement", "MountThread", "MountingSpec", "OrderInclude", "OrderRequirement", "ProgramListing",
      "RepresentationStatus"};
  // Set differences in both directions report any definition missing or unexpected by name,
  // printed as a JSON array in the failure message.
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), defs.begin(), defs.end(), std::back_inserter(missing));
  std::set_difference(defs.begin(), defs.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << json::to_compact(json::Value(json::Value::Array(missing.begin(), missing.end())));
  EXPECT_TRUE(extra.empty()) << "extra: " << json::to_compact(json::Value(json::Value::Array(extra.begin(), extra.end())));

  // Definitions as the schema rules write them.
  const json::Value& d = *schema->find("$defs");
  // An optional record field is described as anyOf its definition or null.
  EXPECT_EQ(json::to_compact(*d.find("AllowedObjectContactMsg")->find("properties")->find("window")),
            R"({"anyOf":[{"$ref":"#/$defs/ContactWindowMsg"},{"type":"null"}]})");
  // Only object and obstacle are required. window may be absent, as the two-element array form in
  // the records test also shows.
  EXPECT_EQ(json::to_compact(*d.find("AllowedObjectContactMsg")->find("required")), R"(["object","obstacle"])");
  // A fixed-length vector is described with minItems and maxItems 3 and double items. The text is
  // matched in its pretty form, so the indentation is part of the check.
  EXPECT_NE(text.find("\"axis\": {\n          \"type\": \"array\",\n          \"items\": {\n            \"type\": "
                      "\"number\",\n            \"format\": \"double\"\n          },\n          \"maxItems\": 3,\n"
                      "          \"minItems\": 3\n        }"),
            std::string::npos);
  EXPECT_EQ(json::to_compact(*d.find("MountRoleMsg")->find("enum")), R"(["tool","arm"])");
  const json::Value& reference = *d.find("VehicleMountReference");
  EXPECT_EQ(reference.find("description")->as_string(),
            "Geometry-free snapshot of the carrier frame used for a vehicle mount.\n"
            "Capturing the frame once avoids re-fetching or duplicating carrier meshes\n"
            "when saving, cloning or generating an offline Python replay.");
  EXPECT_EQ(json::to_compact(*reference.find("required")), R"(["sources","flange","flange_pose","mount"])");
  // Closed to extra keys, matching the unknown-field refusal of that record's reader above.
  EXPECT_FALSE(reference.find("additionalProperties")->as_bool());
  EXPECT_EQ(json::to_compact(*reference.find("properties")->find("path_complete")),
            R"({"description":"False for older snapshots or a carrier whose internal assembly was\nnot captured. )"
            R"(Absence on such a path cannot prove a required part missing.","type":"boolean","default":false})");
  EXPECT_EQ(json::to_compact(*d.find("RobotMountMsg")->find("properties")->find("reference")),
            R"({"anyOf":[{"$ref":"#/$defs/VehicleMountReference"},{"type":"null"}]})");
  const json::Value& robot = *d.find("ProjectRobotMsg");
  EXPECT_EQ(json::to_compact(*robot.find("required")), R"(["source","base_pose","joint_positions"])");
  EXPECT_EQ(json::to_compact(*robot.find("properties")->find("name")->find("default")), "null");
  const json::Value& source = *d.find("RobotSourceMsg");
  // The four variants appear in the order the union's refusal text names them (urdf, usd, catalog,
  // composite), so index 2 is catalog and index 3 is composite.
  ASSERT_EQ(source.find("oneOf")->as_array().size(), 4u);
  const json::Value& catalog = source.find("oneOf")->as_array()[2];
  EXPECT_EQ(json::to_compact(*catalog.find("required")), R"(["kind","id","revision","inner"])");
  // An optional string is described as string-or-null with a null default.
  EXPECT_EQ(json::to_compact(*catalog.find("properties")->find("mount")), R"({"type":["string","null"],"default":null})");
  EXPECT_EQ(json::to_compact(*catalog.find("properties")->find("compatibility")->find("default")),
            R"({"mounts":[],"programs":[],"requires_adapter":[]})");
  EXPECT_EQ(json::to_compact(*catalog.find("properties")->find("electrical")->find("default")), "null");
  const json::Value& comp = source.find("oneOf")->as_array()[3];
  EXPECT_EQ(json::to_compact(*comp.find("required")), R"(["kind","base","tool","flange","mount","offset"])");
  EXPECT_EQ(json::to_compact(*comp.find("properties")->find("base")), R"({"$ref":"#/$defs/RobotSourceMsg"})");
  EXPECT_EQ(json::to_compact(*comp.find("properties")->find("tcp")), R"({"type":["string","null"],"default":null})");
  // The composite role has no default in the schema.
  EXPECT_FALSE(comp.find("properties")->find("role")->find("default"));
  const json::Value& gait = *d.find("GaitMsg");
  EXPECT_EQ(json::to_compact(*gait.find("required")), R"(["legs","pattern","period","lift","stance","max_stride"])");
  // bob's default of 0.0 matches the writer, which always writes it.
  EXPECT_EQ(json::to_compact(*gait.find("properties")->find("bob")),
            R"({"type":"number","format":"double","default":0.0})");
}
