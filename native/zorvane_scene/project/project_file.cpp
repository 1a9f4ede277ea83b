/*
 * Reads, writes and describes the versioned project document through the JSON record layer. Each
 * record type registers its fields once in a descriptor, and that descriptor drives the reader,
 * the writer and the schema generator alike. Reading tries a direct version-2 parse first. When
 * that fails, or the document says version 1, a version probe picks between the version-1 layout
 * and the current one. A version-1 document is migrated into the current form. Writing has a
 * lenient form and a strict form that refuses numbers JSON cannot hold.
 */
#include "zorvane_scene/project/project_file.hpp"

#include <algorithm>

#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/connections/connections_json.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/part/part_json.hpp"

namespace zorvane_scene::project {

namespace json = zorvane_base::json;
using zorvane_base::cat;

namespace {

// Read first, alone: the version decides how the rest is read.
struct VersionProbe {
  // Only this field is described, so the probe reads nothing of the document but its version.
  std::uint32_t version = 0;
  // The descriptor is built on the first call into a function-local static, and every later call
  // returns that same object. The language runs that initialization once, even when first calls
  // race.
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<VersionProbe>("VersionProbe", [](auto& r) {
      r.field("version", &VersionProbe::version);
    });
    return d;
  }
};

// A version-1 document: one robot from URDF text, its joints, obstacles and
// motions.
struct ProjectV1 {
  // Kept as unparsed text. Migration moves it into a URDF source as is, so a malformed URDF
  // surfaces only when the model is rebuilt, not while reading.
  std::string robot_urdf;
  std::vector<double> joint_positions;
  std::vector<wire::ObstacleMsg> obstacles;
  std::vector<wire::MotionMsg> motions;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<ProjectV1>("ProjectV1", [](auto& r) {
      r.field("robot_urdf", &ProjectV1::robot_urdf);
      r.field("joint_positions", &ProjectV1::joint_positions);
      r.field("obstacles", &ProjectV1::obstacles);
      r.field("motions", &ProjectV1::motions);
    });
    return d;
  }
};

// Only the reader's display text survives. The structured JsonError is dropped.
ProjectError json_error(const json::JsonError& e) { return project_error::Json{e.message()}; }

// The single version-1 robot becomes the only entry of `robots`, with no name, a default base pose
// and no mount. Lists version 1 never had stay empty, and `version` keeps its default of kVersion.
// For example, a version-1 file with 3 obstacles and 2 motions yields 1 robot, 3 obstacles, 2
// motions and empty frames, sequences and so on.
ProjectFile migrate(ProjectV1 v1) {
  ProjectFile p;
  ProjectRobotMsg robot;
  robot.source = RobotSourceMsg::Urdf{std::move(v1.robot_urdf)};
  robot.joint_positions = std::move(v1.joint_positions);
  p.robots.push_back(std::move(robot));
  p.obstacles = std::move(v1.obstacles);
  p.motions = std::move(v1.motions);
  return p;
}

}  // namespace

// The order of the field calls below is the order of keys in written text. Fields marked defaulted
// may be absent when read and are still written. Fields marked omit_if_default are left out of
// written text when they equal their default.
const json::RecordDesc& ProjectFile::json_desc() {
  static const auto d = json::record<ProjectFile>("ProjectFile", [](auto& r) {
    r.doc(
        "A `.zorvane` project: one robot cell as text — robots and their\n"
        "placement, obstacles, frames, motions, sequences, signals, sensors,\n"
        "devices, scenarios, toolpaths, the I/O map and the parts pinned to all\n"
        "of them. Every list is additive: a field a file does not carry is\n"
        "empty. `version` is 2.");
    r.field("version", &ProjectFile::version).doc("Project file format version (currently 2).");
    // Unlike every field after them, `version`, `robots`, `obstacles` and `motions` carry neither
    // mark.
    r.field("robots", &ProjectFile::robots);
    r.field("obstacles", &ProjectFile::obstacles);
    r.field("motions", &ProjectFile::motions);
    r.field("frames", &ProjectFile::frames).defaulted().doc("Named world frames (absent in older v2 files).");
    r.field("sequences", &ProjectFile::sequences).defaulted().doc("PLC-style sequences (absent in older v2 files).");
    r.field("signals", &ProjectFile::signals)
        .defaulted()
        .doc("Internal signal declarations (absent in older v2 files).");
    r.field("sensors", &ProjectFile::sensors).defaulted().doc("Pseudo-sensors (absent in older v2 files).");
    r.field("devices", &ProjectFile::devices).defaulted().doc("Auxiliary devices (absent in older v2 files).");
    r.field("cameras", &ProjectFile::cameras).defaulted().doc("Cameras (absent in older files).");
    r.field("lidars", &ProjectFile::lidars).defaulted().doc("LiDAR scanners (absent in older files).");
    r.field("flashes", &ProjectFile::flashes).defaulted().doc("Weld-flash bindings (absent in older files).");
    r.field("scenarios", &ProjectFile::scenarios)
        .defaulted()
        .doc("Scenarios — named initial-state deltas (absent in older files).");
    r.field("toolpaths", &ProjectFile::toolpaths)
        .defaulted()
        .doc("Toolpaths — Cartesian process paths (absent in older files).");
    r.field("allowed_contacts", &ProjectFile::allowed_contacts)
        .defaulted()
        .doc("Process-contact exemptions, by names (absent in older files).");
    // Left out when empty, so a project without such exemptions writes the same text as before the
    // key existed.
    r.field("allowed_object_contacts", &ProjectFile::allowed_object_contacts)
        .omit_if_default()
        .doc(
            "Carried-object contact exemptions — a part allowed to meet what it\n"
            "is fitted into (absent in older files).");
    r.field("applicators", &ProjectFile::applicators)
        .defaulted()
        .doc("Spray applicators by name (absent in older files).");
    r.field("brushes", &ProjectFile::brushes)
        .defaulted()
        .doc(
            "Brushes — named process settings toolpath strokes run with (absent\n"
            "in older files).");
    r.field("io", &ProjectFile::io)
        .defaulted()
        .doc(
            "The I/O map's assignment layer — controller nodes, point → channel\n"
            "bindings, declarations (absent in older files). The points\n"
            "themselves are derived, never stored.");
    r.field("parts", &ProjectFile::parts)
        .omit_if_default()
        .doc(
            "Part identity pinned to residents and groups (absent in older\n"
            "files). The BOM itself is derived, never stored.");
    r.field("connection_plan", &ProjectFile::connection_plan)
        .omit_if_default()
        .doc(
            "Physical interface requirements and utility connections. These do\n"
            "not execute the cell; the I/O assignment remains in `io`.");
  });
  return d;
}

// Goes through the non-strict writer, so it has no error path.
std::string ProjectFile::to_json() const { return json::to_pretty(*this); }

zorvane_base::Result<std::string, ProjectError> ProjectFile::to_json_checked() const {
  auto text = json::to_pretty_strict(*this);
  // The strict writer's error text already names the offending field. It is passed through
  // unchanged as NonFinite.
  if (!text) return std::unexpected(ProjectError(project_error::NonFinite{text.error().text()}));
  return std::move(*text);
}

zorvane_base::Result<ProjectFile, ProjectError> ProjectFile::from_json(std::string_view text) {
  // A version-2 document read whole at once is what the probe would have
  // passed (the whole text valid JSON, one u32 `version`), so its version
  // decides without the probe's extra pass over the text. Anything the
  // direct read refuses goes the probe's way, for the probe's error.
  if (auto direct = json::from_text<ProjectFile>(text)) {
    // The usual case: a current document is returned from the single parse, with no probe.
    if (direct->version == ProjectError::kVersion) return std::move(*direct);
    // Any other version except 1 is refused here. For example, a document that parses fully as
    // ProjectFile but says version 3 yields UnsupportedVersion{3} without a second pass.
    if (direct->version != 1) return std::unexpected(ProjectError(project_error::UnsupportedVersion{direct->version}));
  }
  // Reached when the direct read failed or said version 1. A probe failure means the text is not
  // JSON or has no readable `version`, and that reader error is returned.
  auto probe = json::from_text<VersionProbe>(text);
  if (!probe) return std::unexpected(json_error(probe.error()));
  switch (probe->version) {
    case 1: {
      // A document saying version 1 but laid out as version 2 fails here, with the version-1
      // reader's error.
      auto v1 = json::from_text<ProjectV1>(text);
      if (!v1) return std::unexpected(json_error(v1.error()));
      return migrate(std::move(*v1));
    }
    // The direct read already refused this text, so this second read fails again. It runs to
    // return the full reader's error, which the probe alone would not give.
    case 2: {
      auto v2 = json::from_text<ProjectFile>(text);
      if (!v2) return std::unexpected(json_error(v2.error()));
      return std::move(*v2);
    }
    // For example, version 0 or 7 in a document whose other keys did not fit ProjectFile.
    default: return std::unexpected(ProjectError(project_error::UnsupportedVersion{probe->version}));
  }
}

// Built from the same codec as reading and writing, so the schema follows every field change.
// Title and id are set on the root after generation.
std::string ProjectFile::json_schema() {
  json::SchemaGenerator g;
  json::Value root = g.document(json::codec_of<ProjectFile>());
  root.set("title", "zorvane project (.zorvane)");
  root.set("$id", "https://zorvane.dev/schemas/project.schema.json");
  return json::write_schema(root);
}

}  // namespace zorvane_scene::project
