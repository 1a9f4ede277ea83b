// The mounting review on sources built by hand: the report's JSON form, the
// attachment graph's walk and naming, the ISO 9409-1-50-4-M6 flange pair of
// the fixtures through the face fit (seated, turned, lifted, envelopes
// touching and overlapping), fastener engagement over the drawn bounds,
// required parts, kits, and the box contact against hand-worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/mounting/fit/box_contact.hpp"
#include "zorvane_scene/mounting/fit/fasteners/fasteners.hpp"
#include "zorvane_scene/mounting/fit/geometry/correspondence.hpp"
#include "zorvane_scene/mounting/kit/kit_review.hpp"
#include "zorvane_scene/mounting/review/evaluate.hpp"

namespace {

namespace json = zorvane_base::json;
namespace zm = zorvane_model;
namespace mnt = zorvane_model::mounting;
using zorvane_base::Pose;
using zorvane_scene::mounting::Graph;
using zorvane_scene::mounting::MountingItem;
using zorvane_scene::mounting::MountingReport;
using zorvane_scene::mounting::report_robot;
using zorvane_scene::mounting::to_json;

// Reads the whole file as text. A file that does not open gives empty text, which then fails the
// parse check in `fixture_meta`.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minimal URDF with one link per name and fixed joints chaining each link to the one before:
// {"a","b","c"} gives j1 from a to b and j2 from b to c. Names are pasted in without escaping.
std::string chain_urdf(const std::string& name, const std::vector<std::string>& links) {
  std::string xml = "<robot name=\"" + name + "\">";
  for (const auto& l : links) xml += "<link name=\"" + l + "\"/>";
  for (std::size_t i = 1; i < links.size(); ++i)
    xml += "<joint name=\"j" + std::to_string(i) + "\" type=\"fixed\"><parent link=\"" + links[i - 1] +
           "\"/><child link=\"" + links[i] + "\"/></joint>";
  return xml + "</robot>";
}

// Takes the sources, order and mounting members of a fixture under the fixtures directory's
// mounting folder. The fixture must hold all three keys; `value()` throws if one does not convert.
zm::CatalogMeta fixture_meta(const std::string& file) {
  auto doc = json::parse(read_file(std::string(ZORVANE_FIXTURES_DIR) + "/mounting/" + file));
  EXPECT_TRUE(doc.has_value());
  zm::CatalogMeta meta;
  meta.sources = json::from_value<std::vector<mnt::CatalogSource>>(*doc->find("sources")).value();
  meta.order = json::from_value<std::optional<mnt::CatalogOrder>>(*doc->find("order")).value();
  meta.mounting = json::from_value<std::optional<mnt::MountingSpec>>(*doc->find("mounting")).value();
  return meta;
}

// A catalog package whose inner source is a URDF chain named "p" over `links`. Its meta stays
// empty until the caller fills it.
zm::RobotSource::Catalog catalog(std::string id, std::string revision, std::vector<std::string> links) {
  zm::RobotSource::Catalog c;
  c.id = std::move(id);
  c.revision = std::move(revision);
  c.inner = zm::RobotSource(zm::RobotSource::Urdf{chain_urdf("p", links)});
  return c;
}

// By default the tool is placed at an identity offset, with no prefix, in the tool role.
zm::RobotSource::Composite composite(zm::RobotSource base, zm::RobotSource tool, std::string flange, std::string mount,
                                     Pose offset = Pose::identity(), std::optional<std::string> prefix = {},
                                     zm::CompositeRole role = zm::CompositeRole::Tool) {
  zm::RobotSource::Composite c;
  c.base = std::move(base);
  c.tool = std::move(tool);
  c.flange = std::move(flange);
  c.mount = std::move(mount);
  c.offset = offset;
  c.prefix = std::move(prefix);
  c.role = role;
  return c;
}

// Wraps the source in a model named "r", so targets read "r", "r/tool" and so on. The model is
// passed by reference, the overload the shared-model test treats as reading everything afresh.
MountingReport review(const zm::RobotSource& source, const std::string& name = "r") {
  zm::RobotModel model;
  model.name = name;
  model.source = source;
  return report_robot(model);
}

// Returns the first item with that id. On a miss it records a test failure and returns a static
// empty item, so the caller's own expectations fail plainly instead of crashing.
const MountingItem& item(const MountingReport& report, const std::string& id) {
  for (const MountingItem& i : report.items)
    if (i.id == id) return i;
  ADD_FAILURE() << "no item " << id;
  static const MountingItem none;
  return none;
}

// An item's evidence read back (kept for the test's life).
const json::Value& evidence(const MountingItem& i) {
  // Each call parses the evidence afresh and keeps the value in a static list of owned pointers.
  // Returned references therefore stay valid even as the list grows.
  static std::vector<std::unique_ptr<json::Value>> kept;
  kept.push_back(std::make_unique<json::Value>(json::parse(i.evidence).value()));
  return *kept.back();
}

// The check of an item's evidence with that key, or null.
const json::Value* check(const MountingItem& i, const std::string& key) {
  // Gives null when the evidence has no "checks" member; `check` then reports the check as absent.
  const json::Value* checks = evidence(i).find("checks");
  if (!checks) return nullptr;
  for (const json::Value& c : checks->as_array())
    if (c.find("check")->as_string() == key) return &c;
  return nullptr;
}

// "absent" lets a missing check fail an EXPECT_EQ with a readable status instead of dereferencing
// null.
std::string status_of(const json::Value* c) { return c ? c->find("status")->as_string() : "absent"; }

// ---- the flange pair ---------------------------------------------------------------

// The fixtures' arm and gripper, made a clean pair: every tapped hole
// deep enough and ruled, the locators' positions exact, so a correct
// assembly passes every drawn rule.
struct FlangePair {
  // The arm chain is base_link, link1, tool0; the gripper chain is g50_mount, g50_tcp.
  zm::RobotSource::Catalog arm = catalog("acme/arms/a6", "r1", {"base_link", "link1", "tool0"});
  zm::RobotSource::Catalog tool = catalog("acme/grippers/g50", "r2", {"g50_mount", "g50_tcp"});

  FlangePair() {
    arm.flange = "tool0";
    arm.meta = fixture_meta("iso9409_arm.json");
    tool.mount = "g50_mount";
    tool.meta = fixture_meta("iso9409_tool.json");
    // The arm fixture's second interface is the flange face edited below; the tool fixture's first
    // interface is its mount face.
    auto& flange = arm.meta.mounting->interfaces[1];
    // The first hole's rules are copied before the loop, because the loop overwrites every hole's
    // rules, the first one's included. After it every tapped hole carries the same rules.
    const auto rules = flange.geometry->holes[0].fastener_rules;
    for (auto& h : flange.geometry->holes) {
      // Every tapped hole gets a 12–14 mm depth, and its thread start is cleared.
      h.depth_mm = mnt::detail::DimensionRange{12, 14};
      h.thread_start_mm.reset();
      h.fastener_rules = rules;
    }
    for (auto& l : flange.geometry->locators) l.position_tolerance_mm = 0.0;
    auto& mount = tool.meta.mounting->interfaces[0];
    // The tool-side holes lose their fastener rules, so only the flange-side rules apply to the
    // screws.
    for (auto& h : mount.geometry->holes) h.fastener_rules.reset();
    for (auto& l : mount.geometry->locators) l.position_tolerance_mm = 0.0;
  }
  // Gives the flange a clearance with one solid "a" centred at (0, 0, centre_z) with sizes 80, 80,
  // 90, cited as source 0, "Table 1". The tests use 45 for exact touching and 44 for a 1 mm
  // overlap with the gripper body.
  void flange_body(double centre_z) {
    mnt::detail::MountClearance c;
    c.frame_verified = true;
    c.complete = true;
    c.solids.push_back({"a", {0, 0, centre_z}, {80, 80, 90}});
    c.evidence.push_back({0, "Table 1"});
    arm.meta.mounting->interfaces[1].clearance = c;
  }
  // The "g50/" prefix renames the gripper's links, so its mount becomes g50/g50_mount. The tool is
  // attached as "r/tool".
  zm::RobotSource assembled(const Pose& offset) const {
    return composite(arm, tool, "tool0", "g50_mount", offset, "g50/");
  }
};

TEST(MountingFaceFit, SeatedFlangePairPassesGeometryAndFasteners) {
  FlangePair pair;
  pair.flange_body(45);  // touches the gripper body's face exactly
  const MountingReport report = review(pair.assembled(Pose::identity()));
  ASSERT_EQ(report.assemblies.size(), 1u);
  EXPECT_EQ(report.assemblies[0].target, "r/tool");
  EXPECT_EQ(*report.assemblies[0].base, "r");
  // Each of the six items must pass with the same fixed message pattern and an empty next action.
  for (const char* name : {"requirements_complete", "interface", "declared_pose", "geometry", "fasteners", "clearance"}) {
    const MountingItem& i = item(report, std::string("mounting:r/tool:") + name);
    EXPECT_EQ(i.status, "pass") << name << ": " << i.message;
    EXPECT_EQ(i.message, std::string(name) + ": all declared checks satisfy their bounds");
    EXPECT_EQ(i.next_action, "");
  }
  const MountingItem& fasteners = item(report, "mounting:r/tool:fasteners");
  // Screw checks are keyed by the clearance hole they pass through, here c1.
  const json::Value* screw = check(fasteners, "screw:c1");
  ASSERT_NE(screw, nullptr);
  EXPECT_EQ(screw->find("message")->as_string(), "Screw at `c1`: ");
  std::string engagement;
  for (const auto& c : screw->find("values")->find("checks")->as_array())
    if (c.find("check")->as_string() == "engagement:0") engagement = json::to_compact(*c.find("values"));
  // The engagement is a range whose bounds coincide at 10.4 mm. It is compared as compact text
  // with keys in byte order, against a 6 mm minimum.
  EXPECT_EQ(engagement, R"({"engagement_mm":{"max":10.4,"min":10.4},"minimum_mm":6.0})");
  const MountingItem& clearance = item(report, "mounting:r/tool:clearance");
  EXPECT_EQ(check(clearance, "body:a:body")->find("message")->as_string(),
            "body envelopes `a` and `body` checked in assembly pose");
}

TEST(MountingFaceFit, TurnedLiftedAndOverlappingPairs) {
  FlangePair pair;
  pair.flange_body(44);  // 1 mm into the gripper body
  Pose turned;
  // A 45° turn about z leaves the mating planes opposed but puts the hole patterns out of line. So
  // mating_plane passes while the hole checks fail.
  turned.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 4, Eigen::Vector3d::UnitZ()));
  {
    const MountingReport report = review(pair.assembled(turned));
    const MountingItem& geometry = item(report, "mounting:r/tool:geometry");
    EXPECT_EQ(geometry.status, "fail");
    EXPECT_EQ(status_of(check(geometry, "mating_plane")), "pass");
    EXPECT_EQ(status_of(check(geometry, "hole:m6_1")), "fail");
    EXPECT_EQ(status_of(check(geometry, "hole:c1")), "fail");
    EXPECT_EQ(check(geometry, "hole:m6_1")->find("values")->find("candidates")->as_array().size(), 4u);
    const MountingItem& fasteners = item(report, "mounting:r/tool:fasteners");
    EXPECT_EQ(fasteners.message,
              "fasteners: Not every required fastening position has an established counterpart; No planar "
              "clearance-to-threaded fastening pairs are declared");
    EXPECT_EQ(item(report, "mounting:r/tool:declared_pose").status, "fail");
    const MountingItem& clearance = item(report, "mounting:r/tool:clearance");
    EXPECT_EQ(clearance.status, "fail");
    EXPECT_EQ(clearance.message, "clearance: body envelopes `a` and `body` overlap");
  }
  {
    Pose lifted;
    // 0.0001 m is a 0.1 mm lift. The planes are then unseated, so geometry stops after its single
    // mating_plane check and fasteners are not evaluated.
    lifted.translation.z() = 0.0001;
    const MountingReport report = review(pair.assembled(lifted));
    const MountingItem& geometry = item(report, "mounting:r/tool:geometry");
    EXPECT_EQ(geometry.status, "fail");
    EXPECT_EQ(evidence(geometry).find("checks")->as_array().size(), 1u);
    EXPECT_EQ(item(report, "mounting:r/tool:fasteners").message,
              "fasteners: Fasteners cannot be evaluated across unseated mating planes");
  }
  {
    // A permitted pose written with seven digits is compared normalised: a
    // robot placed exactly on the quarter turn matches it.
    auto& poses = *pair.tool.meta.mounting->interfaces[0].allowed_poses;
    // 0.7071068 differs from sqrt(1/2) ≈ 0.70710678 by about 2e-8, beyond the 1e-8 that
    // `pose_matches` allows. Only a normalised comparison accepts it.
    poses[1].quaternion = {0, 0, 0.7071068, 0.7071068};
    Pose quarter;
    quarter.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()));
    const MountingReport report = review(pair.assembled(quarter));
    EXPECT_EQ(item(report, "mounting:r/tool:declared_pose").status, "pass");
  }
}

TEST(MountingFaceFit, SharedModelReportsEqualFreshReads) {
  // A shared model's URDF leaves are read once and its records' evidence
  // texts written once, both kept: its reports, the first and the later
  // ones, equal a review that reads and writes everything afresh.
  FlangePair pair;
  // Puts a second tool, a URDF text that does not read, on the gripper's g50/g50_tcp link. This
  // adds r/tool2, hosted on r/tool.
  auto model = std::make_shared<zm::RobotModel>();
  model->name = "r";
  model->source = composite(pair.assembled(Pose::identity()),
                            zm::RobotSource(zm::RobotSource::Urdf{"<robot"}), "g50/g50_tcp", "x");
  const std::shared_ptr<const zm::RobotModel> shared = model;
  // `fresh` goes through the by-reference overload. The two shared calls come after it: the first
  // fills the model's caches and the second reads from them, and both must give the same text.
  const std::string fresh = to_json(report_robot(*shared));
  EXPECT_EQ(to_json(report_robot(shared)), fresh);
  EXPECT_EQ(to_json(report_robot(shared)), fresh);
  // The unreadable tool still appears as r/tool2, with r/tool as its base.
  EXPECT_NE(fresh.find("\"target\":\"r/tool2\",\"base\":\"r/tool\""), std::string::npos);
}

// ---- correspondences and fastener rules ---------------------------------------

namespace fit = zorvane_scene::mounting::fit;
namespace detail = zorvane_model::mounting::detail;

// Threaded holes are M6 with no pitch and right-handed; clearance holes are 6.4–6.6 mm across.
// Every hole has a 0.05 mm position tolerance.
detail::MountHole hole(std::string id, detail::HoleKind kind, std::array<double, 2> at) {
  detail::MountHole h;
  h.id = std::move(id);
  h.kind = kind;
  h.position_mm = at;
  h.position_tolerance_mm = 0.05;
  if (kind == detail::HoleKind::Threaded) h.thread = detail::MountThread{6, {}, false};
  else h.diameter_mm = detail::DimensionRange{6.4, 6.6};
  return h;
}

// Joins each check as "key=status " with a trailing space, matching the case strings as written.
std::string keyed_statuses(const fit::Checks& checks) {
  std::string out;
  for (const auto& c : checks.list()) out += c.check + "=" + std::string(c.status) + " ";
  return out;
}

TEST(MountingCorrespondence, MatchingStatusesFollowTheirTables) {
  using detail::HoleKind;
  // A quaternion with w 0 and x 1 is a half turn about x. It turns the mount's +z normal to −z, so
  // it opposes the flange's +z.
  const fit::FaceTransform X{Eigen::Quaterniond(0, 1, 0, 0), Eigen::Vector3d::Zero()};  // half turn about x
  detail::MountGeometry flange, mount;
  flange.complete = mount.complete = true;
  flange.normal_z = mount.normal_z = 1;
  struct Case {
    const char* name;
    std::vector<detail::MountHole> flange, mount;
    const char* statuses;
  };
  const Case cases[] = {
      // 0.05 + 0.1 <= (6.4 - 6)/2: a pair that passes at the worst bounds.
      {"one pair", {hole("c", HoleKind::Clearance, {0.05, 0})}, {hole("t", HoleKind::Threaded, {0, 0})},
       "mating_plane=pass hole:c:t=pass "},
      {"two clearance holes on one thread",
       {hole("c1", HoleKind::Clearance, {0, 0}), hole("c2", HoleKind::Clearance, {0.01, 0})},
       {hole("t", HoleKind::Threaded, {0, 0})},
       "mating_plane=pass hole:count=fail hole:c1=unknown hole:c2=unknown hole:t=unknown "},
      {"no holes on the flange", {}, {hole("t", HoleKind::Threaded, {0, 0})},
       "mating_plane=pass hole:count=fail hole:t=fail "},
      {"threaded facing threaded", {hole("t1", HoleKind::Threaded, {0, 0})}, {hole("t2", HoleKind::Threaded, {0, 0})},
       "mating_plane=pass hole:t1=unknown hole:t2=unknown "},
      {"too far apart", {hole("c", HoleKind::Clearance, {5, 0})}, {hole("t", HoleKind::Threaded, {0, 0})},
       "mating_plane=pass hole:c=fail hole:t=fail "},
  };
  // `flange` and `mount` are reused from case to case; only their holes change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flange.holes = c.flange;
    mount.holes = c.mount;
    fit::Checks checks;
    const auto pairs = fit::geometry::review(flange, mount, X, checks);
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(keyed_statuses(checks), c.statuses);
  }
  // Both normals +1 without the half turn: the planes do not oppose.
  fit::Checks unseated;
  // With the identity transform both normals stay +1. The review returns none and records only the
  // failed mating_plane check.
  EXPECT_FALSE(fit::geometry::review(flange, mount, fit::FaceTransform{}, unseated).has_value());
  EXPECT_EQ(keyed_statuses(unseated), "mating_plane=fail ");

  // A hostile face: 500 threaded holes over 500 clearance holes at one
  // point, every pair a candidate; the matrix is walked once.
  flange.holes.clear();
  mount.holes.clear();
  // 500 threaded and 500 clearance holes all at the origin, so under the half turn every pair is a
  // candidate.
  for (int i = 0; i < 500; ++i) {
    flange.holes.push_back(hole("t" + std::to_string(i), HoleKind::Threaded, {0, 0}));
    mount.holes.push_back(hole("c" + std::to_string(i), HoleKind::Clearance, {0, 0}));
  }
  fit::Checks crowded;
  const auto none = fit::geometry::review(flange, mount, X, crowded);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // 1001 is one mating_plane check plus one check for each of the 1000 holes. Entry 1 is the first
  // hole, reported as ambiguous.
  ASSERT_EQ(crowded.list().size(), 1001u);
  EXPECT_EQ(crowded.list()[1].message, "Several complementary features are possible; correspondence is not established");
  EXPECT_EQ(crowded.list()[1000].status, "unknown");
}

TEST(MountingFasteners, ThreadAndRangeRules) {
  struct Case {
    const char* name;
    detail::MountThread actual, required;
    const char* status;
  };
  // A 5e-8 mm diameter difference is within 1e-7, but with no pitch on either side the thread
  // match stays unknown rather than pass. Equal pitches pass; a hand or pitch mismatch fails.
  const Case threads[] = {
      {"diameters within 1e-7, no pitch", {6, {}, false}, {6 + 5e-8, {}, false}, "unknown"},
      {"equal pitches", {6, 1.0, false}, {6, 1.0, false}, "pass"},
      {"left against right", {6, 1.0, true}, {6, 1.0, false}, "fail"},
      {"pitches differ", {6, 1.0, false}, {6, 0.75, false}, "fail"},
  };
  for (const Case& c : threads) {
    SCOPED_TRACE(c.name);
    fit::Checks checks;
    fit::fasteners::thread_check(c.actual, c.required, "hole_thread", checks);
    EXPECT_EQ(checks.list()[0].status, c.status);
  }
  // The screw's length against a rule, and engagement and bottoming over
  // the drawn bounds, through the flange pair's first screw.
  struct Range {
    detail::DimensionRange length, depth;
    const char *length_status, *bottoming;
  };
  // Against the 16–20 mm rule, a 20 mm screw lies within it (pass), 22–25 lies wholly above it
  // (fail), and 18–25 straddles its top (unknown). Bottoming is judged against the hole depths
  // beside them.
  const Range ranges[] = {
      {{20, 20}, {12, 14}, "pass", "pass"},
      {{22, 25}, {10, 12}, "fail", "fail"},
      {{18, 25}, {10, 12}, "unknown", "unknown"},
  };
  for (const Range& r : ranges) {
    FlangePair pair;
    // Sets the tool's first fastener length. Every flange hole then gets the depth under test and
    // a 16–20 mm length rule.
    pair.tool.meta.mounting->interfaces[0].fasteners[0].length_mm = r.length;
    for (auto& h : pair.arm.meta.mounting->interfaces[1].geometry->holes) {
      h.depth_mm = r.depth;
      h.fastener_rules->length_mm = detail::DimensionRange{16, 20};
    }
    const MountingReport report = review(pair.assembled(Pose::identity()));
    const json::Value* screw = check(item(report, "mounting:r/tool:fasteners"), "screw:c1");
    ASSERT_NE(screw, nullptr);
    std::string length, bottoming;
    for (const auto& c : screw->find("values")->find("checks")->as_array()) {
      if (c.find("check")->as_string() == "rule0:length_mm") length = c.find("status")->as_string();
      if (c.find("check")->as_string() == "bottoming") bottoming = c.find("status")->as_string();
    }
    EXPECT_EQ(length, r.length_status);
    EXPECT_EQ(bottoming, r.bottoming);
  }
}

// ---- report form ----------------------------------------------------------------------

TEST(MountingReportForm, KeyOrderNullsAndReadiness) {
  MountingReport report;
  // With no items, `ready` comes out true.
  report.compute_ready();
  EXPECT_EQ(to_json(report), R"({"ready":true,"assemblies":[],"items":[],"kits":[]})");
  zorvane_scene::mounting::Assembly a;
  a.target = "r/tool";
  a.flange = "f";
  a.mount = "m";
  // A NaN x must come out as null in the offset.
  a.offset.translation.x() = std::numeric_limits<double>::quiet_NaN();
  report.assemblies.push_back(a);
  json::Value evidence = json::Value::object();
  // Keys are set out of order on purpose; `add` must write them as order_requirement, requirement,
  // sources.
  evidence.set("requirement", 1);
  evidence.set("order_requirement", 2);
  evidence.set("sources", 3);
  report.add("r/tool", "required:plate", "pass", "ok", "", evidence);
  // The same id may be added twice; `add` only appends. This unknown item makes `ready` false, and
  // its empty value is written as "evidence":null.
  report.add("r/tool", "required:plate", "unknown", "?", "do", json::Value());
  report.compute_ready();
  EXPECT_EQ(to_json(report),
            R"({"ready":false,"assemblies":[{"target":"r/tool","base":null,"flange":"f","mount":"m",)"
            R"("offset":{"position":[null,0.0,0.0],"quaternion":[0.0,0.0,0.0,1.0]},"upstream_parts":[]}],"items":[)"
            R"({"id":"mounting:r/tool:required:plate","group":"mounting","target":"r/tool","status":"pass","message":"ok",)"
            R"("basis":"Loaded product declarations and immutable attachment source","next_action":"",)"
            R"("evidence":{"order_requirement":2,"requirement":1,"sources":3},"required":true},)"
            R"({"id":"mounting:r/tool:required:plate","group":"mounting","target":"r/tool","status":"unknown","message":"?",)"
            R"("basis":"Loaded product declarations and immutable attachment source","next_action":"do",)"
            R"("evidence":null,"required":true}],"kits":[]})");
}

// ---- graph ---------------------------------------------------------------------------

TEST(MountingGraph, NamesPartsAndEdgesAsTheSourceNests) {
  // The arm chain is base to flange; the tool chain is m to tip.
  const zm::RobotSource arm(zm::RobotSource::Urdf{chain_urdf("arm", {"base", "flange"})});
  const zm::RobotSource tool(zm::RobotSource::Urdf{chain_urdf("t", {"m", "tip"})});
  // Three tools one after another, then an arm with a prefix and one without.
  zm::RobotSource s = composite(arm, tool, "flange", "m", Pose::identity(), "a_");
  s = composite(s, tool, "a_tip", "m", Pose::identity(), "b_");
  s = composite(s, tool, "b_tip", "missing", Pose::identity(), "c_");
  // An arm role with prefix "left_" is named r/left, the prefix without its trailing underscore.
  s = composite(s, arm, "base", "base", Pose::identity(), "left_", zm::CompositeRole::Arm);
  // An arm with no prefix is named r/arm.
  s = composite(s, arm, "base", "base", Pose::identity(), {}, zm::CompositeRole::Arm);
  // No part has a link "nowhere", so this last edge has no parent, as checked below.
  s = composite(s, tool, "nowhere", "m");
  Graph g;
  unsigned counter = 0;
  g.visit(s, "r", counter);
  std::vector<std::string> names;
  for (const auto& p : g.parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"r", "r/tool", "r/tool2", "r/tool3", "r/left", "r/arm", "r/tool4"}));
  ASSERT_EQ(g.edges.size(), 6u);
  // b_'s flange a_tip is found in the first tool, part 1.
  EXPECT_EQ(*g.edges[1].parent, 1u);  // a_tip found in the first tool
  EXPECT_FALSE(g.edges[2].child.has_value());  // its mount link is not among its links
  EXPECT_EQ(g.edges[2].target, "r/tool3");
  EXPECT_EQ(g.edges[2].mount, "missing");
  EXPECT_FALSE(g.edges[5].parent.has_value());
  EXPECT_EQ(g.edges[5].flange, "nowhere");

  // A stack put on as one tool shares the counter: r/tool, then r/tool/tool2.
  Graph stack;
  counter = 0;
  // The stack is one tool of the outer composite, yet its inner tool takes number 2 from the
  // shared counter and nests under r/tool.
  stack.visit(composite(arm, composite(tool, tool, "tip", "m", Pose::identity(), "x_"), "flange", "m"), "r", counter);
  EXPECT_EQ(stack.parts[2].name, "r/tool/tool2");
  EXPECT_EQ(stack.parts[1].name, "r/tool");

  // A URDF text that does not read contributes no links.
  Graph broken;
  counter = 0;
  // The unreadable base gives no links, so the flange has no parent. The tool's m is still found,
  // so the child is set.
  broken.visit(composite(zm::RobotSource(zm::RobotSource::Urdf{"<robot"}), tool, "flange", "m"), "r", counter);
  EXPECT_FALSE(broken.edges[0].parent.has_value());
  EXPECT_TRUE(broken.edges[0].child.has_value());
}

TEST(MountingGraph, EvidenceAndPoseHelpers) {
  using zorvane_scene::mounting::pose_matches;
  using zorvane_scene::mounting::supported_source;
  // The kind must match "standard" exactly, case included, and the reference must not be blank;
  // "Standard" and "   " are both rejected.
  EXPECT_TRUE(supported_source({"standard", "ISO 9409-1", {}, {}}));
  EXPECT_FALSE(supported_source({"Standard", "ISO 9409-1", {}, {}}));
  EXPECT_FALSE(supported_source({"standard", "   ", {}, {}}));
  // q and −q are the same rotation, so these two poses match.
  Pose a = Pose::from_xyz_quat({0.1, 0.2, 0.3}, {0.5, 0.5, 0.5, 0.5});
  Pose b = Pose::from_xyz_quat({0.1, 0.2, 0.3}, {-0.5, -0.5, -0.5, -0.5});
  EXPECT_TRUE(pose_matches(a, b));
  // A 2e-8 shift in one position component exceeds the 1e-8 tolerance.
  b.translation.y() += 2e-8;
  EXPECT_FALSE(pose_matches(a, b));
  b = a;
  // A NaN component never matches, even against itself.
  b.rotation.x() = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(pose_matches(a, b));
}

// ---- required parts -------------------------------------------------------------------

TEST(MountingRequirements, FoundMissingAndUnconfirmed) {
  // An arm, a quick changer and a gripper whose order requires that changer.
  auto arm = catalog("acme/arms/a6", "r1", {"base_link", "tool0"});
  // The changer's links are qc_mount, then qc_flange. The gripper is placed on qc/qc_flange below.
  auto changer = catalog("acme/changers/qc", "r3", {"qc_mount", "qc_flange"});
  auto gripper = catalog("acme/grippers/g", "r2", {"g_mount", "g_tip"});
  // This datasheet is source 0 of the gripper. The requirement's evidence cites it with section
  // "p. 3".
  gripper.meta.sources.push_back({"manufacturer_datasheet", "https://example.com/g.pdf", {}, {}});
  gripper.meta.order = mnt::CatalogOrder{};
  // The order entry requires one QC-1 from acme/changers/qc. `order_requires = 0` below ties the
  // requirement to it.
  gripper.meta.order->requires_.push_back({"changer", "acme/changers/qc", "QC-1", 1, {}});
  mnt::MountingSpec spec;
  mnt::MountRequirement req;
  req.id = "changer";
  req.frame = "g_mount";
  req.order_requires = 0;
  req.evidence.push_back({0, "p. 3"});
  req.note = "quick changer QC-1";
  spec.requirements.push_back(req);
  gripper.meta.mounting = spec;

  // The arm carries the changer as r/tool and the changer carries the gripper as r/tool2. So the
  // requirement item is keyed under r/tool2.
  const auto with_changer =
      composite(composite(arm, changer, "tool0", "qc_mount", Pose::identity(), "qc/"), gripper, "qc/qc_flange", "g_mount",
                Pose::identity(), "g/");
  const MountingReport ok = review(with_changer);
  const MountingItem& found = item(ok, "mounting:r/tool2:required:changer");
  EXPECT_EQ(found.status, "pass");
  EXPECT_EQ(found.message, "QC-1 is on the attachment path");
  EXPECT_EQ(json::to_compact(*evidence(found).find("found")), R"(["r/tool"])");
  // Upstream parts are listed nearest first: the changer, then the arm.
  EXPECT_EQ(ok.assemblies[1].upstream_parts, (std::vector<std::string>{"r/tool", "r"}));

  // Without the changer the gripper is r/tool directly on the arm, and the complete path lacks
  // QC-1, so the item fails.
  const auto without = composite(arm, gripper, "tool0", "g_mount", Pose::identity(), "g/");
  const MountingReport without_report = review(without);
  const MountingItem& missing = item(without_report, "mounting:r/tool:required:changer");
  EXPECT_EQ(missing.status, "fail");
  EXPECT_EQ(missing.message,
            "QC-1 is required between this tool and the robot flange but is not on the attachment path — quick changer QC-1");
  EXPECT_EQ(missing.next_action,
            "Attach the required product — or the kit that includes it — between the robot flange and this tool");

  // Placed on a link the arm does not have: no parent, so the path is not
  // complete and the same absence is unknown.
  const auto incomplete = composite(arm, gripper, "nowhere", "g_mount", Pose::identity(), "g/");
  const MountingReport incomplete_report = review(incomplete);
  const MountingItem& unknown = item(incomplete_report, "mounting:r/tool:required:changer");
  EXPECT_EQ(unknown.status, "unknown");
  EXPECT_EQ(unknown.message, "QC-1: presence on the attachment path could not be established — quick changer QC-1");

  // Quantity 2 with one changer found fails; an unevidenced alternative
  // matching the arm makes it unknown and is named once.
  gripper.meta.order->requires_[0].qty = 2;
  // An alternative naming the arm's catalog id whose only evidence has a blank section, so it is
  // unevidenced. It is listed twice, yet "r" is named once.
  mnt::MountAlternative alt{"acme/arms/a6", {{0, "  "}}};
  gripper.meta.mounting->requirements[0].catalog_alternatives = {alt, alt};
  const auto twice =
      composite(composite(arm, changer, "tool0", "qc_mount", Pose::identity(), "qc/"), gripper, "qc/qc_flange", "g_mount",
                Pose::identity(), "g/");
  const MountingReport twice_report = review(twice);
  const MountingItem& partly = item(twice_report, "mounting:r/tool2:required:changer");
  EXPECT_EQ(partly.status, "unknown");
  EXPECT_EQ(json::to_compact(*evidence(partly).find("unconfirmed_alternatives")), R"(["r"])");
}

// ---- kits ---------------------------------------------------------------------------------

TEST(MountingKit, CompositionAndHost) {
  using zorvane_scene::mounting::kit::frame_matches;
  // Only these three cases are pinned: "arm/flange" matches "flange" and "adapter/sub/flange"
  // matches "adapter/flange", while "x/adapter/flange" does not match "adapter/flange".
  EXPECT_TRUE(frame_matches("arm/flange", "flange"));
  EXPECT_TRUE(frame_matches("adapter/sub/flange", "adapter/flange"));
  EXPECT_FALSE(frame_matches("x/adapter/flange", "adapter/flange"));

  auto host = catalog("acme/arms/a6", "r1", {"base_link", "tool0"});
  host.flange = "tool0";
  const auto base = catalog("acme/plates/p", "r1", {"plate_mount", "plate_top"});
  const auto gripper = catalog("acme/grippers/g", "r2", {"g_mount", "g_tip"});
  zm::kit::KitSpec spec;
  spec.base = "acme/plates/p";
  zm::kit::KitAttachment att{"acme/grippers/g", "gripper", "plate_top", "g_mount", {}};
  // The kit declares the gripper 0.01 m above plate_top, turned a quarter turn about z.
  att.offset.xyz = {0, 0, 0.01};
  att.offset.rpy = {0, 0, std::numbers::pi / 2};
  spec.attachments.push_back(att);
  // Support claim: host acme/arms/a6, mechanical mounting scope, cited as source 0 "p. 9", note
  // "tested".
  spec.manufacturer_support.push_back({"acme/arms/a6", zm::kit::KitScope::MechanicalMounting, {{0, "p. 9"}}, "tested"});

  // Builds the kit with its gripper actually loaded at 0.01 + dz m with the declared rotation. dz
  // 0 matches the declaration; 2e-8 exceeds the 1e-8 pose tolerance.
  auto kit_of = [&](double dz) {
    Pose X = Pose::from_xyz_quat({0, 0, 0.01 + dz}, att.offset.quaternion());
    // The empty URDF chain is only a placeholder, replaced on the next line by the kit's inner
    // composite.
    auto k = catalog("acme/kits/k", "r5", {});
    k.inner = zm::RobotSource(composite(base, gripper, "plate_top", "g_mount", X, "gripper/"));
    k.mount = "plate_mount";
    k.meta.kit = spec;
    k.meta.product = "Kit K";
    k.meta.sources.push_back({"manufacturer_datasheet", "https://example.com/k.pdf", {}, {}});
    return k;
  };
  const MountingReport ok = review(composite(host, kit_of(0), "tool0", "plate_mount"));
  // The kit's own attachment is recorded first (its walk ends first), then
  // the kit on the robot, under the base product's part.
  ASSERT_EQ(ok.assemblies.size(), 2u);
  EXPECT_EQ(ok.assemblies[0].target, "r/tool/components/tool");
  EXPECT_EQ(ok.assemblies[1].target, "r/tool/components");
  EXPECT_EQ(item(ok, "mounting:r/tool:kit_composition").status, "pass");
  const MountingItem& documented = item(ok, "mounting:r/tool:kit_host");
  EXPECT_EQ(documented.status, "pass");
  EXPECT_EQ(documented.message, "The manufacturer documents installation of this kit on acme/arms/a6");
  ASSERT_EQ(ok.kits.size(), 1u);
  // Keys come out in byte order. "order" is null because the kit sets none.
  EXPECT_EQ(json::to_compact(ok.kits[0]),
            R"({"catalog":"acme/kits/k","composition":{"status":"pass"},"host":"acme/arms/a6",)"
            R"("manufacturer_support":{"evidence":[{"section":"p. 9","source":{"fetched_at":null,"kind":)"
            R"("manufacturer_datasheet","ref":null,"url":"https://example.com/k.pdf"}}],"message":"The manufacturer )"
            R"(documents installation of this kit on acme/arms/a6","note":"tested","scope":"mechanical_mounting",)"
            R"("status":"pass"},"name":"Kit K","order":null,"revision":"r5","target":"r/tool"})");

  // The 2e-8 m offset fails composition. Host support then no longer counts, because the assembly
  // differs from the documented one.
  const MountingReport off = review(composite(host, kit_of(2e-8), "tool0", "plate_mount"));
  const MountingItem& composition = item(off, "mounting:r/tool:kit_composition");
  EXPECT_EQ(composition.status, "fail");
  EXPECT_EQ(composition.message, "Loaded assembly differs from the declared kit");
  EXPECT_EQ(item(off, "mounting:r/tool:kit_host").message,
            "The manufacturer documents this kit on acme/arms/a6, but the assembly or its mounting frames differ from "
            "the documented configuration");

  // The host is a bare URDF, not a catalog product, so the support claim cannot be matched to it.
  const MountingReport loose = review(composite(zm::RobotSource(zm::RobotSource::Urdf{chain_urdf("a", {"tool0"})}),
                                                kit_of(0), "tool0", "plate_mount"));
  EXPECT_EQ(item(loose, "mounting:r/tool:kit_host").message,
            "The kit's host is not a catalog product, so the manufacturer's installation claim cannot be matched to it");
  // A kit loaded alone is the robot itself. Its items are keyed under "r", and its support is
  // unknown with no evidence.
  const MountingReport alone = review(kit_of(0));
  EXPECT_EQ(item(alone, "mounting:r:kit_host").message, "The kit is not attached to a robot");
  EXPECT_EQ(json::to_compact(*alone.kits[0].find("manufacturer_support")),
            R"({"evidence":[],"message":"The kit is not attached to a robot","note":null,"scope":null,"status":"unknown"})");
}

// ---- box contact ----------------------------------------------------------------------

TEST(MountingBoxContact, DepthIsTheShortestSeparatingTranslation) {
  using zorvane_scene::mounting::fit::box_penetration;
  using zorvane_scene::mounting::fit::OrientedBox;
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // The unit box has half extents of 1, centred at the origin on the world axes.
  const OrientedBox unit{Eigen::Vector3d::Zero(), I, Eigen::Vector3d(1, 1, 1)};
  struct Case {
    const char* name;
    OrientedBox other;
    std::optional<double> depth;
  };
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(std::numbers::pi / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d tilted =
      (Eigen::AngleAxisd(std::numbers::pi / 4, Eigen::Vector3d::UnitX()) *
       Eigen::AngleAxisd(std::numbers::pi / 4, Eigen::Vector3d::UnitZ()))
          .toRotationMatrix();
  // Worked cases against the unit box. Centres 2 apart with half extents 1 + 1 just touch, giving
  // depth 0 rather than none; 2.5 apart is none. At (0.3, 1.75) the overlaps are 1.7 in x and 0.25
  // in y, so the depth is 0.25. A turned cube reaching sqrt(2), centred at 1 + sqrt(2) − 0.1,
  // enters 0.1.
  const Case cases[] = {
      {"faces touching", {Eigen::Vector3d(2, 0, 0), I, Eigen::Vector3d(1, 1, 1)}, 0.0},
      {"apart", {Eigen::Vector3d(2.5, 0, 0), I, Eigen::Vector3d(1, 1, 1)}, std::nullopt},
      {"overlap 0.25 in y", {Eigen::Vector3d(0.3, 1.75, 0), I, Eigen::Vector3d(1, 1, 1)}, 0.25},
      // A cube turned 45° about z: its edge reaches sqrt(2) from its centre.
      {"edge into a face", {Eigen::Vector3d(1 + std::sqrt(2.0) - 0.1, 0, 0), turned, Eigen::Vector3d(1, 1, 1)}, 0.1},
      {"edge on a face", {Eigen::Vector3d(1 + std::sqrt(2.0), 0, 0), turned, Eigen::Vector3d(1, 1, 1)}, 0.0},
      // Edge against edge: both turned so their edges cross; separated along
      // the cross product of the edges.
      {"edge apart from edge", {Eigen::Vector3d(0, 0, 3.5), tilted, Eigen::Vector3d(1, 1, 1)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = box_penetration(unit, c.other);
    ASSERT_EQ(d.has_value(), c.depth.has_value());
    // The expected depths are exact figures, so they are held to 1e-12.
    if (d) EXPECT_NEAR(*d, *c.depth, 1e-12);
  }
}

}  // namespace
