// Confirms the project's own records: the robot source union (tag anywhere,
// null and omission rules, both writers), the robot, group and arm records,
// the physics declarations, the mount, gait and wheel records with their
// conversions, the contact records, and the part pinning and connection
// plan records with the catalog reference's text form: each read on the text and buffered
// paths with its refusal texts, and written back as the document writes it.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/project/contact_msg.hpp"
#include "zorvane_scene/project/mount_msg.hpp"
#include "zorvane_scene/project/robot_msg.hpp"
#include "zorvane_scene/project/robot_source_msg.hpp"
#include "zorvane_scene/records/connections/connections_json.hpp"
#include "zorvane_scene/records/part/part_json.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"

using namespace zorvane_scene::project;
namespace json = zorvane_base::json;
namespace seq = zorvane_scene::seq;

using wire_test::read_ok;
using wire_test::rewrite;
using wire_test::run_cases;

namespace {

// An identity pose in object form, spliced into many record texts below.
const char* const kPose = R"({"position":[0,0,0],"quaternion":[0,0,0,1]})";

// A composite source built from two URDF parts, with flange f, mount m and kPose as offset.
// `extra` is inserted before the closing brace, so it must begin with a comma.
std::string composite(const std::string& extra) {
  return std::string(R"({"kind":"composite","base":{"kind":"urdf","xml":"<a/>"},"tool":{"kind":"urdf","xml":"<b/>"},)") +
         R"("flange":"f","mount":"m","offset":)" + kPose + extra + "}";
}

}  // namespace

TEST(RobotSourceMsg, ReadsTheTagAnywhereAndRefusesWithTheUnionTexts) {
  // The tag is found before or after the variant's own fields. A fourth entry, where set, is a
  // second expected text; here it differs only for the numeric tag, where the other text names the
  // missing `path` field.
  run_cases<RobotSourceMsg>({
      {"tag first", R"({"kind":"urdf","xml":"<robot/>"})", "ok", nullptr},
      {"tag last", R"({"xml":"<robot/>","kind":"urdf"})", "ok", nullptr},
      {"no tag", R"({"xml":"<robot/>"})", "missing field `kind`", nullptr},
      {"tag in capitals", R"({"kind":"URDF","xml":"x"})",
       "unknown variant `URDF`, expected one of `urdf`, `usd`, `catalog`, `composite`", nullptr},
      {"tag not a string", R"({"kind":1,"xml":"x"})", "invalid type: integer `1`, expected variant identifier",
       "missing field `path`"},
      {"tag twice", R"({"kind":"urdf","kind":"urdf","xml":"x"})", "duplicate field `kind`", nullptr},
      {"a string", R"("urdf")", "invalid type: string \"urdf\", expected internally tagged enum RobotSourceMsg",
       nullptr},
      {"a field twice", R"({"kind":"urdf","xml":"a","xml":"b"})", "duplicate field `xml`", nullptr},
      {"xml not a string", R"({"kind":"urdf","xml":3})", "invalid type: integer `3`, expected a string", nullptr},
      {"usd without root", R"({"kind":"usd","path":"/a.usda"})", "missing field `articulation_root`", nullptr},
      {"composite without base or offset", R"({"kind":"composite","tool":{"kind":"urdf","xml":""}})",
       "missing field `base`", nullptr},
      {"role in capitals", composite(R"(,"role":"Arm")"), "unknown variant `Arm`, expected `tool` or `arm`", nullptr},
      {"nested source a number", R"({"kind":"composite","base":5})",
       "invalid type: integer `5`, expected internally tagged enum RobotSourceMsg", nullptr},
  });
}

TEST(RobotSourceMsg, WritersFollowTheNullAndOmissionRules) {
  // A key of another variant is dropped; tcp and prefix come back as null,
  // a tool role and a missing group stay out.
  EXPECT_EQ(rewrite<RobotSourceMsg>(R"({"path":"x","xml":"<r/>","kind":"urdf"})"), R"({"kind":"urdf","xml":"<r/>"})");
  // tcp is given as null and role as tool. In the output, tcp and prefix are null, while the tool
  // role and the absent group are left out.
  const std::string tool = rewrite<RobotSourceMsg>(composite(R"(,"tcp":null,"role":"tool")"));
  EXPECT_EQ(tool, std::string(R"({"kind":"composite","base":{"kind":"urdf","xml":"<a/>"},"tool":{"kind":"urdf",)") +
                      R"("xml":"<b/>"},"flange":"f","mount":"m","offset":{"position":[0.0,0.0,0.0],)" +
                      R"("quaternion":[0.0,0.0,0.0,1.0]},"tcp":null,"prefix":null})");
  // The two texts agree up to tool's final brace, so the arm text is compared from that index: its
  // tail adds role and group before the brace.
  EXPECT_EQ(rewrite<RobotSourceMsg>(composite(R"(,"role":"arm","group":"left")")).substr(tool.size() - 1),
            R"(,"role":"arm","group":"left"})");
  // A bare catalog source gains its always-written fields and nothing else;
  // electrical comes back with its keys sorted.
  EXPECT_EQ(rewrite<RobotSourceMsg>(R"({"kind":"catalog","id":"a/b","revision":"r","inner":{"kind":"urdf","xml":""}})"),
            R"({"kind":"catalog","id":"a/b","revision":"r","tcp":null,"flange":null,"mount":null,)"
            R"("compatibility":{"mounts":[],"requires_adapter":[],"programs":[]},"electrical":null,)"
            R"("inner":{"kind":"urdf","xml":""}})");
  // Keys come out in writer order whatever the input order. The integer 850 in specs is written
  // 850.0, the empty grasp list stays out, and electrical's keys are sorted.
  EXPECT_EQ(rewrite<RobotSourceMsg>(
                R"({"inner":{"kind":"urdf","xml":""},"electrical":{"b":1,"a":[2]},"revision":"r","id":"a","kind":"catalog",)"
                R"("specs":[["reach_mm",850]],"grasp":[]})"),
            R"({"kind":"catalog","id":"a","revision":"r","tcp":null,"flange":null,"mount":null,"specs":[["reach_mm",850.0]],)"
            R"("compatibility":{"mounts":[],"requires_adapter":[],"programs":[]},"electrical":{"a":[2],"b":1},)"
            R"("inner":{"kind":"urdf","xml":""}})");
  // A catalog source without id is refused by naming id, even though revision is given.
  EXPECT_EQ(json::from_text<RobotSourceMsg>(R"({"kind":"catalog","revision":"r"})").error().message(),
            "missing field `id`");

  // Any source, nested, survives both writers; the two texts differ in
  // whitespace only.
  RobotSourceMsg::Composite c;
  RobotSourceMsg::Composite inner;
  inner.base = RobotSourceMsg(RobotSourceMsg::Usd{"/s/robot.usda", "/World/arm"});
  inner.tool = RobotSourceMsg(RobotSourceMsg::Urdf{"<robot name=\"t\">\n</robot>"});
  inner.flange = "tool0";
  inner.mount = "base";
  // A quaternion of length 2, which nothing normalises, so the round trip must carry it exactly.
  inner.offset.quaternion = {0, 0, 0, 2};
  inner.role = MountRoleMsg::Arm;
  inner.prefix = "left_";
  c.base = RobotSourceMsg(std::move(inner));
  c.tool = RobotSourceMsg(RobotSourceMsg::Urdf{"<g/>"});
  c.flange = "left_tool0";
  c.mount = "g";
  c.tcp = "tip";
  const RobotSourceMsg source(std::move(c));
  wire_test::survives_writers(source);
  std::string squeezed;
  bool in_string = false;
  // Strips spaces and newlines outside strings, tracking strings by toggling on each quote. The
  // escaped quotes in the URDF text come as a pair around t with no whitespace between them, and
  // newlines inside strings are written as the two-character escape, so neither disturbs the
  // squeeze.
  for (const char ch : json::to_pretty(source)) {
    if (ch == '"') in_string = !in_string;
    if (in_string || (ch != ' ' && ch != '\n')) squeezed.push_back(ch);
  }
  EXPECT_EQ(squeezed, json::to_compact(source));
  // A whole text: whitespace around it is fine, anything else is not.
  EXPECT_TRUE(json::from_text<RobotSourceMsg>(" \t\r\n{\"kind\":\"urdf\",\"xml\":\"\"}\n"));
  auto trailing = json::from_text<RobotSourceMsg>(R"({"kind":"urdf","xml":""} x)");
  ASSERT_FALSE(trailing);
  // Column 26 is the x: the source text ends at column 24 and a space follows.
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 26");
}

TEST(ProjectRobotMsg, RequiredKeysPositionalFormAndOmissions) {
  const std::string src = R"({"kind":"urdf","xml":""})";
  // The array form must give at least the first four of the 11 entries (name, source, base pose,
  // joints): three are refused and four read. allowed_collisions holds pairs, so one, three or an
  // object in place of a pair are each refused.
  run_cases<ProjectRobotMsg>({
      {"complete", R"({"source":)" + src + R"(,"base_pose":)" + kPose + R"(,"joint_positions":[]})", "ok", nullptr},
      {"no source", R"({"name":"a","base_pose":)" + std::string(kPose) + R"(,"joint_positions":[]})",
       "missing field `source`", nullptr},
      {"no joints", R"({"source":)" + src + R"(,"base_pose":)" + kPose + "}", "missing field `joint_positions`", nullptr},
      {"three values", R"(["a",)" + src + "," + kPose + "]",
       "invalid length 3, expected struct ProjectRobotMsg with 11 elements", nullptr},
      {"four values", R"([null,)" + src + "," + kPose + ",[1,2]]", "ok", nullptr},
      {"groups null", R"({"source":)" + src + R"(,"base_pose":)" + kPose + R"(,"joint_positions":[],"groups":null})",
       "invalid type: null, expected a sequence", nullptr},
      {"pair of one", R"({"source":)" + src + R"(,"base_pose":)" + kPose +
                          R"(,"joint_positions":[],"allowed_collisions":[["a"]]})",
       "invalid length 1, expected a tuple of size 2", nullptr},
      {"pair of three", R"({"source":)" + src + R"(,"base_pose":)" + kPose +
                            R"(,"joint_positions":[],"allowed_collisions":[["a","b","c"]]})",
       "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"pair as object", R"({"source":)" + src + R"(,"base_pose":)" + kPose +
                             R"(,"joint_positions":[],"allowed_collisions":[{"a":"b"}]})",
       "invalid type: map, expected a tuple of size 2", nullptr},
      {"a number", "7", "invalid type: integer `7`, expected struct ProjectRobotMsg", nullptr},
  });
  // A missing or null name comes back null; empty lists stay out; unknown
  // keys are dropped.
  EXPECT_EQ(rewrite<ProjectRobotMsg>(R"({"x":{"deep":[1]},"source":)" + src + R"(,"base_pose":)" + kPose +
                                     R"(,"joint_positions":[],"groups":[],"declared_cameras":[]})"),
            R"({"name":null,"source":{"kind":"urdf","xml":""},"base_pose":{"position":[0.0,0.0,0.0],)"
            R"("quaternion":[0.0,0.0,0.0,1.0]},"joint_positions":[]})");
}

TEST(ProjectRobotMsg, GroupAndArmRecordsDifferOnJoints) {
  // A group must list its joints; a catalog arm may omit them but must name its tip. In array form
  // both expect four entries.
  run_cases<GroupSpecMsg>({
      {"no joints", R"({"name":"left","tip":"t"})", "missing field `joints`", nullptr},
      {"short array", R"(["left","t"])", "invalid length 2, expected struct GroupSpecMsg with 4 elements", nullptr},
  });
  run_cases<CatalogArmMsg>({
      {"no joints", R"({"name":"left","tip":"t"})", "ok", nullptr},
      {"no tip", R"({"name":"left"})", "missing field `tip`", nullptr},
      {"short array", R"(["left"])", "invalid length 1, expected struct CatalogArmMsg with 4 elements", nullptr},
  });
  // A null flange stays out of both records, but an empty joints list is written for a group and
  // left out for an arm.
  EXPECT_EQ(rewrite<GroupSpecMsg>(R"({"name":"l","tip":"t","joints":[],"flange":null})"),
            R"({"name":"l","tip":"t","joints":[]})");
  EXPECT_EQ(rewrite<CatalogArmMsg>(R"({"name":"l","tip":"t","joints":[],"flange":null})"), R"({"name":"l","tip":"t"})");
}

TEST(PhysicsDeclarations, ReadAndWriteAsDeclared) {
  // A link material needs all three fields, in object or array form, and friction must be a
  // number, not null.
  run_cases<LinkMaterialMsg>({
      {"no restitution", R"({"link":"pad","friction":1})", "missing field `restitution`", nullptr},
      {"short array", R"(["pad",1])", "invalid length 2, expected struct LinkMaterialMsg with 3 elements", nullptr},
      {"long array", R"(["pad",1,0,4])", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {"friction null", R"({"link":"pad","friction":null,"restitution":0})", "invalid type: null, expected f64",
       nullptr},
      {"a string", R"("pad")", "invalid type: string \"pad\", expected struct LinkMaterialMsg", nullptr},
  });
  run_cases<RobotDynamicsMsg>({
      {"floating a number", R"({"floating":0})", "invalid type: integer `0`, expected a boolean", nullptr},
      {"floating a string", R"({"floating":"yes"})", "invalid type: string \"yes\", expected a boolean", nullptr},
  });
  run_cases<GripperDriveMsg>({{"joints null", R"({"joints":null})", "invalid type: null, expected a sequence", nullptr}});
  // Integers are written as doubles, so 1 and 0 come back as 1.0 and 0.0.
  EXPECT_EQ(rewrite<LinkMaterialMsg>(R"({"link":"pad","friction":1,"restitution":0})"),
            R"({"link":"pad","friction":1.0,"restitution":0.0})");
  // A null max_force, an empty joints list and the unknown nested key all disappear, leaving "{}".
  EXPECT_EQ(rewrite<GripperDriveMsg>(R"({"max_force":null,"joints":[],"x":{"y":[{"z":1}]}})"), "{}");
  // floating round-trips in each of its three states: absent, true and false.
  for (const char* floating : {"", R"("floating":true)", R"("floating":false)"}) {
    SCOPED_TRACE(floating);
    EXPECT_EQ(rewrite<RobotDynamicsMsg>(std::string("{") + floating + "}"), std::string("{") + floating + "}");
  }
  // An empty record is written "{}" on one line inside the document too.
  EXPECT_EQ(json::to_pretty(RobotDynamicsMsg{}), "{}");
  // The third of the five constructor values is mass_floor, the only one set here; the other four
  // stay out of the text.
  EXPECT_EQ(json::to_pretty(RobotDynamicsMsg{std::nullopt, std::nullopt, 0.2, std::nullopt, std::nullopt}),
            "{\n  \"mass_floor\": 0.2\n}");
}

TEST(MountRecords, ReadWithTheirDefaultsAndRefusals) {
  // A complete gait without its closing brace, so that cases can append further keys.
  const std::string gait = R"({"legs":[],"pattern":{"kind":"trot"},"period":0.5,"lift":0.05,"stance":[],"max_stride":0.2)";
  // In array form the custom pattern's second entry is read as an f64, which is why "x" is refused
  // there while 0.6 followed by a phase list reads.
  run_cases<GaitMsg>({
      {"no legs", R"({"pattern":{"kind":"trot"}})", "missing field `legs`", nullptr},
      {"no stance", R"({"legs":[],"pattern":{"kind":"walk"},"period":1,"lift":0,"max_stride":1})",
       "missing field `stance`", nullptr},
      {"bob null", gait + R"(,"bob":null})", "invalid type: null, expected f64", nullptr},
      {"pattern without kind", R"({"legs":[],"pattern":{}})", "missing field `kind`", nullptr},
      {"pattern unknown", R"({"legs":[],"pattern":{"kind":"gallop"}})",
       "unknown variant `gallop`, expected one of `walk`, `trot`, `biped`, `custom`", nullptr},
      {"custom without duty", R"({"legs":[],"pattern":{"kind":"custom","phases":[0]}})", "missing field `duty`",
       nullptr},
      {"custom a string", R"({"legs":[],"pattern":["custom","x"]})",
       "invalid type: string \"x\", expected f64", nullptr},
      {"pattern a number", R"({"legs":[],"pattern":2})",
       "invalid type: integer `2`, expected internally tagged enum GaitPatternMsg", nullptr},
      {"pattern custom array", gait.substr(0, gait.find("\"pattern\"")) + R"("pattern":["custom",0.6,[0,0.5]],)" +
                                   gait.substr(gait.find("\"period\"")) + "}",
       "ok", nullptr},
      {"leg without foot", R"({"legs":[{"name":"fl"}]})", "missing field `foot`", nullptr},
      {"a list", R"(true)", "invalid type: boolean `true`, expected struct GaitMsg", nullptr},
  });
  run_cases<RobotMountMsg>({
      {"no device", R"({"offset":[[0,0,0],[0,0,0,1]]})", "missing field `device`", nullptr},
      {"gait and drive null", R"({"device":"agv","offset":[[0,0,0],[0,0,0,1]],"gait":null,"drive":null})", "ok",
       nullptr},
      {"spin null", R"({"device":"agv","offset":[[0,0,0],[0,0,0,1]],"spin":null})",
       "invalid type: null, expected a sequence", nullptr},
  });
  // mode is read from a lowercase word or from a map whose single key is the word, as in
  // {"walk":null}.
  run_cases<WheelDriveMsg>({
      {"mode in capitals", R"({"mode":"Roll"})", "unknown variant `Roll`, expected one of `auto`, `roll`, `walk`",
       nullptr},
      {"mode as a map", R"({"mode":{"walk":null}})", "ok", nullptr},
      {"wheel without radius", R"({"wheels":[{"joint":"w"}]})", "missing field `radius`", nullptr},
  });
  // Defaults that are written, and those that stay out.
  std::string trot_with_duty = gait + R"(,"arm_swing":[]})";
  // Swaps the 15-character `{"kind":"trot"}` for one carrying a duty after the tag, to show that
  // trot writes no duty.
  trot_with_duty.replace(trot_with_duty.find(R"({"kind":"trot"})"), 15, R"({"duty":0.3,"kind":"trot"})");
  // duty and the empty arm_swing stay out, while foot_radius, bob and lateral are written as 0.0.
  EXPECT_EQ(rewrite<GaitMsg>(trot_with_duty),
            std::string(R"({"legs":[],"pattern":{"kind":"trot"},"period":0.5,"lift":0.05,"stance":[],)") +
                R"("max_stride":0.2,"foot_radius":0.0,"bob":0.0,"lateral":0.0})");
  // The auto mode, a max_step of -0.0 and an empty wheel list are all left out, so the drive
  // writes as "{}".
  EXPECT_EQ(rewrite<WheelDriveMsg>(R"({"mode":"auto","max_step":-0.0,"wheels":[]})"), "{}");
  // A lateral_ratio of 0 is left out; the radius is kept.
  EXPECT_EQ(rewrite<WheelDriveMsg>(R"({"wheels":[{"joint":"w","radius":0.1,"lateral_ratio":0}]})"),
            R"({"wheels":[{"joint":"w","radius":0.1}]})");
  // An empty drive is present, not absent.
  const auto mount = read_ok<RobotMountMsg>(R"({"device":"agv","offset":[[0,0,0],[0,0,0,1]],"drive":{}})", false);
  ASSERT_TRUE(mount.drive);
  // spin [] stays out and the empty drive stays in. The offset, read in array form, is written as
  // an object.
  EXPECT_EQ(rewrite<RobotMountMsg>(R"({"device":"agv","offset":[[0,0,0],[0,0,0,1]],"drive":{},"spin":[]})"),
            R"({"device":"agv","offset":{"position":[0.0,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},"drive":{}})");
}

TEST(MountRecords, GaitAndWheelConversionsAreInverses) {
  seq::GaitSpec g;
  // One leg for each of the three contact kinds, so all three spellings are converted.
  g.legs = {{"fl", "fl_foot", seq::LegContact::Point}, {"fr", "fr_foot", seq::LegContact::SoleYawFree},
            {"hl", "hl_foot", seq::LegContact::Sole}};
  // A custom pattern with three phases and a duty of 0.7.
  g.pattern.value = seq::GaitPattern::Custom{{0, 0.3, 0.6}, 0.7};
  g.stance = {{"j1", 0.5}, {"j2", -1}};
  g.arm_swing = {{"a", 0.1}};
  g.body_link = "trunk";
  g.speed = 0.4;
  g.foothold = 0.02;
  const GaitMsg m = gait_msg(g);
  // SoleYawFree is spelled with underscores in the record.
  EXPECT_EQ(m.legs[1].contact, "sole_yaw_free");
  const auto back = gait_from_msg(m);
  ASSERT_TRUE(back);
  // Converting to the record, back, and to the record again gives the first record.
  EXPECT_EQ(gait_msg(*back), m);
  wire_test::survives_writers(m);

  // Contacts are compared exactly; the first bad leg is named.
  GaitMsg bad = m;
  bad.legs[1].contact = "Sole";
  bad.legs[2].contact = "sole ";
  // Both legs 1 and 2 are bad, and the error names fr, the first. Matching is exact, so "Sole" in
  // capitals fails, as "sole " with a trailing space would.
  EXPECT_EQ(gait_from_msg(bad).error(), "leg `fr`: contact must be point, sole or sole_yaw_free, got `Sole`");

  seq::WheelDrive d;
  // One wheel without a steer joint and one with s2, so both states of steer go through the
  // conversion.
  d.wheels = {{"w1", std::nullopt, 0.1, 0}, {"w2", std::string("s2"), 0.05, 1}};
  d.base_frame = "chassis";
  d.mode = seq::LocomotionMode::Walk;
  d.max_step = 0.03;
  const WheelDriveMsg wm = wheel_drive_msg(d);
  // A drive record converted to the drive and back is unchanged.
  EXPECT_EQ(wheel_drive_msg(wheel_drive_from_msg(wm)), wm);
  const seq::WheelDrive again = wheel_drive_from_msg(wm);
  EXPECT_EQ(again.max_step, d.max_step);
  EXPECT_EQ(again.wheels[1].steer, d.wheels[1].steer);
  // A drive without a step stays without one.
  EXPECT_FALSE(wheel_drive_from_msg(wheel_drive_msg(seq::WheelDrive{})).max_step);
}

TEST(ContactRecords, ReadWithTheirExpectationTexts) {
  // In array form a robot contact needs all three entries, while an object contact needs only two,
  // its window being optional.
  run_cases<AllowedContactMsg>({
      {"array", R"(["arm","tool0","box"])", "ok", nullptr},
      {"short array", R"(["arm","tool0"])", "invalid length 2, expected struct AllowedContactMsg with 3 elements",
       nullptr},
      {"a string", R"("arm")", "invalid type: string \"arm\", expected struct AllowedContactMsg", nullptr},
  });
  run_cases<AllowedObjectContactMsg>({
      {"two-element array", R"(["screw","hole"])", "ok", nullptr},
      {"one-element array", R"(["screw"])",
       "invalid length 1, expected struct AllowedObjectContactMsg with 3 elements", nullptr},
      {"window without angle", R"({"object":"a","obstacle":"b","window":{"point":[0,0,0],"axis":[0,0,1],"radius":1}})",
       "missing field `angle`", nullptr},
      {"short point", R"({"object":"a","obstacle":"b","window":{"point":[0,0],"axis":[0,0,1],"radius":1,"angle":0}})",
       "invalid length 2, expected an array of length 3", nullptr},
  });
  run_cases<ContactWindowMsg>({
      {"short array", R"([[0,0,0],[0,0,1],1])", "invalid length 3, expected struct ContactWindowMsg with 4 elements",
       nullptr},
      {"a number", "1", "invalid type: integer `1`, expected struct ContactWindowMsg", nullptr},
  });
  // A null window is left out, and object and obstacle are written in that order whatever the
  // input order.
  EXPECT_EQ(rewrite<AllowedObjectContactMsg>(R"({"window":null,"obstacle":"b","object":"a"})"),
            R"({"object":"a","obstacle":"b"})");
}

TEST(PartRecords, CatalogReferenceTextSplitsAtTheFirstAt) {
  using zorvane_scene::part::CatalogRef;
  struct Case { const char* text; const char* id; std::optional<std::string> revision; };
  // The text splits at the first @. An empty part after it, or no @ at all, gives no revision:
  // "a@b@c" yields a and b@c, and "@" yields an empty id and no revision.
  const Case cases[] = {{"cam-1@2", "cam-1", "2"}, {"cam-1@", "cam-1", std::nullopt}, {"a@@", "a", "@"},
                        {"a@b@c", "a", "b@c"},    {"@x", "", "x"},                    {"@", "", std::nullopt},
                        {"", "", std::nullopt},   {"plain", "plain", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CatalogRef::parse(c.text), (CatalogRef{c.id, c.revision}));
  }
  EXPECT_EQ(zorvane_scene::part::parse_target_kind("io_node"), zorvane_scene::part::PartTargetKind::IoNode);
  // Target kinds match exactly: capitals, leading space, hyphen and the empty word are all
  // refused.
  for (const char* word : {"Robot", " robot", "", "io-node"}) EXPECT_FALSE(zorvane_scene::part::parse_target_kind(word));
}

TEST(PartRecords, ReadSkippingUnknownKeysAndWriteOnlyWhatIsThere) {
  using zorvane_scene::part::Part;
  using zorvane_scene::part::PartEntry;
  // Unknown part keys are skipped. qty must be a nonnegative integer, attribute values must be
  // numbers or strings, and catalog must be a record, not the text form a@b.
  run_cases<Part>({
      {"empty", "{}", "ok", nullptr},
      {"unknown key", R"({"colour":"red","qty":2})", "ok", nullptr},
      {"qty fraction", R"({"qty":1.0})", "invalid type: floating point `1.0`, expected u32", nullptr},
      {"qty negative", R"({"qty":-1})", "invalid value: integer `-1`, expected u32", nullptr},
      {"qty null", R"({"qty":null})", "invalid type: null, expected u32", nullptr},
      {"attributes null", R"({"attributes":null})", "invalid type: null, expected a map", nullptr},
      {"catalog text", R"({"catalog":"a@b"})", "invalid type: string \"a@b\", expected struct CatalogRef", nullptr},
      {"catalog empty array", R"({"catalog":[]})", "invalid length 0, expected struct CatalogRef with 2 elements",
       nullptr},
      {"bool attribute", R"({"attributes":{"a":true}})", "data did not match any variant of untagged enum PartAttr",
       nullptr},
      {"null attribute", R"({"attributes":{"a":null}})", "data did not match any variant of untagged enum PartAttr",
       nullptr},
      {"repeated key", R"({"model":"a","model":"a"})", "duplicate field `model`", nullptr},
  });
  // A pinning needs target and kind, and kind must be one of the lowercase words listed.
  run_cases<PartEntry>({
      {"short array", R"(["b","obstacle"])", "invalid length 2, expected struct PartEntry with 3 elements", nullptr},
      {"no target", R"({"kind":"robot"})", "missing field `target`", nullptr},
      {"no kind", R"({"part":{},"target":"t"})", "missing field `kind`", nullptr},
      {"kind word", R"({"target":"t","kind":"Robot","part":{}})",
       "unknown variant `Robot`, expected one of `robot`, `obstacle`, `group`, `sensor`, `device`, `camera`, "
       "`lidar`, `io_node`, `tool`",
       nullptr},
  });
  // An empty part is written with its default qty of 1.
  EXPECT_EQ(rewrite<Part>("{}"), R"({"qty":1})");
  // In array form the second entry is the manufacturer; the null first entry is left out.
  EXPECT_EQ(rewrite<Part>(R"([null,"m"])"), R"({"manufacturer":"m","qty":1})");
  // A repeated attribute keeps the later value; numbers stay numbers, a
  // string holding digits a text; keys in byte order.
  EXPECT_EQ(rewrite<Part>(R"({"attributes":{"m":45,"a":"1","m":45.5,"Z":1e300,"t":-0},"catalog":{"id":"c","revision":null}})"),
            R"({"catalog":{"id":"c"},"qty":1,"attributes":{"Z":1e+300,"a":"1","m":45.5,"t":-0.0}})");
  // kind read as a map with a null payload is written back as its word. Keys follow writer order:
  // target, kind, part.
  EXPECT_EQ(rewrite<PartEntry>(R"({"part":{"model":"x","qty":3},"kind":{"group":null},"target":"fence"})"),
            R"({"target":"fence","kind":"group","part":{"model":"x","qty":3}})");
  // A number that is not finite is written as null, which the reader refuses.
  Part nan;
  nan.attributes["w"] = std::nan("");
  // The NaN attribute is written as null, which the "null attribute" case above shows the reader
  // refuses, so this part does not survive a round trip.
  EXPECT_EQ(json::to_compact(nan), R"({"qty":1,"attributes":{"w":null}})");
  EXPECT_EQ(json::to_value(nan).find("attributes")->find("w")->is_null(), true);
}

TEST(ConnectionPlanRecords, WriteEveryKeyAndReadBackEqual) {
  using zorvane_scene::connections::ConnectionPlan;
  // Both lists are written even when empty.
  EXPECT_EQ(rewrite<ConnectionPlan>("{}"), R"({"ports":[],"links":[]})");
  const std::string port =
      R"({"name":"p","target":"t","target_kind":"io_node","medium":{"signal":null},"role":"input","required":true,)"
      R"("specs":{"voltage_v":24},"io":["x","output","n"]})";
  // medium given as a map and io as an array [point, direction, node] are written back as a word
  // and an object.
  const std::string written = rewrite<ConnectionPlan>(R"({"ports":[)" + port + R"(],"links":[["l","p","q"]]})");
  // Every spec key is written, null where unset. io gains aspect null, and the link array [name,
  // source, target] becomes an object with cable and reference null.
  EXPECT_EQ(written,
            R"({"ports":[{"name":"p","target":"t","target_kind":"io_node","medium":"signal","role":"input",)"
            R"("required":true,"specs":{"voltage_v":24.0,"voltage_min_v":null,"voltage_max_v":null,"current_a":null,)"
            R"("capacity_a":null,"pressure_bar":null,"pressure_min_bar":null,"pressure_max_bar":null,)"
            R"("flow_l_min":null,"capacity_l_min":null,"flow_reference":null,"protocol":null,"signal_type":null,)"
            R"("logic":null},"io":{"point":"x","direction":"output","node":"n","aspect":null},"terminal":null,)"
            R"("reference":null}],"links":[{"name":"l","source":"p","target":"q","cable":null,"reference":null}]})");
  // The written text is a fixed point of rewriting.
  EXPECT_EQ(rewrite<ConnectionPlan>(written), written);
  wire_test::survives_writers(read_ok<ConnectionPlan>(written, false));
  // Unlike Part, the plan refuses unknown keys. In a port's array form the sixth entry is required
  // and must be a boolean.
  run_cases<ConnectionPlan>({
      {"ports null", R"({"ports":null})", "invalid type: null, expected a sequence", nullptr},
      {"port without name and required", R"({"ports":[{"target":"t"}]})", "missing field `name`", nullptr},
      {"unknown plan key", R"({"port":[]})", "unknown field `port`, expected `ports` or `links`", nullptr},
      {"repeated equal key", R"({"links":[],"links":[]})", "duplicate field `links`", nullptr},
      {"required null", R"({"ports":[["p","t","robot","power","load",null]]})", "invalid type: null, expected a boolean",
       nullptr},
  });
}
