#pragma once
// The cell report: the one-document summary of a work cell a reviewer reads
// (robots, baked cycles, the I/O picture, the scenario matrix, machine
// tools, the bill of materials in short, the plan-view footprint, sections
// other modules contribute and the delivered files with their digests),
// its assembly from a scene and the caller's inputs, and its three forms:
// Markdown, indented JSON and an in-memory JSON value.
//
// Plain values. Lengths in metres, times in seconds unless a field's name
// says otherwise. Fields are declared in the order of their JSON form.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane_base/json/value.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}
namespace zorvane_scene::iomap {
struct IoDerivation;
}
namespace zorvane_model {
struct RobotSource;
}

namespace zorvane_scene::report {

struct ControllerSummary {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> place;  // absent: not placed
};

struct RobotSummary {
  std::string name;
  std::uint64_t dof = 0;
  std::array<double, 3> base{0, 0, 0};
  std::optional<std::string> catalog;  // "{id}@{revision}"
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<double> reach;  // m
  std::optional<ControllerSummary> controller;
};

struct StepRow {
  std::string name;
  std::string sequence;
  double start = 0;
  double end = 0;
};

struct RobotUse {
  std::string robot;
  std::optional<std::string> group;  // absent: the whole robot (left out of JSON)
  double busy = 0;                   // s
  double utilization = 0;            // fraction of the cycle
};

struct ClearanceRow {
  double distance = 0;
  double t = 0;
  std::optional<std::pair<std::string, std::string>> pair;
};

struct CycleSummary {
  std::string name;
  std::vector<std::string> sequences;
  std::optional<std::string> scenario;
  double duration = 0;
  std::vector<StepRow> steps;
  std::vector<RobotUse> robots;
  std::optional<ClearanceRow> clearance;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> branches;  // (program, step, arm)
};

struct NodeUsage {
  std::string name;
  std::string kind;  // "plc", "safety_plc", "remote_io", "robot_controller", "other"
  std::uint64_t bound = 0;
  std::uint64_t channels = 0;
};

struct FindingRow {
  std::string severity;
  std::string code;
  std::string message;
};

struct IoSummary {
  std::vector<std::string> sequences;
  std::uint64_t points = 0;
  std::map<std::string, std::uint64_t> by_kind;
  std::uint64_t bound = 0;
  std::uint64_t unbound = 0;
  std::uint64_t internal = 0;
  std::uint64_t safety = 0;
  std::vector<NodeUsage> nodes;
  std::vector<FindingRow> findings;
};

struct ScenarioRow {
  std::string name;
  bool ok = false;
  std::optional<double> duration;
  std::optional<std::string> error;
};

struct BomSummary {
  std::uint64_t rows = 0;
  std::uint64_t unidentified = 0;
  std::map<std::string, std::uint32_t> by_category;
  std::map<std::string, double> totals;
};

struct FootprintSummary {
  std::array<double, 2> min{0, 0};
  std::array<double, 2> max{0, 0};
  double width = 0;
  double depth = 0;
  double area = 0;  // m²
  double height = 0;
};

struct DoorSummary {
  std::string name;
  std::optional<std::string> drive;
  std::optional<double> stroke_mm;
  std::optional<double> speed;  // m/s
  std::vector<std::string> lanes;
  bool driven = false;
};

struct MachineSummary {
  std::string name;
  std::string category;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> catalog;
  std::optional<DoorSummary> door;
  std::vector<std::string> buttons;
  std::optional<std::string> controller;
  std::vector<std::string> programs;
};

struct Deliverable {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
};

struct ReportSection {
  std::string title;
  std::string markdown;
  zorvane_base::json::Value json;  // members in ascending key order
};

struct CellReport {
  std::string title;
  std::vector<RobotSummary> robots;
  std::vector<CycleSummary> cycles;
  std::optional<IoSummary> io;
  std::optional<std::string> io_error;
  std::vector<ScenarioRow> scenarios;
  std::vector<MachineSummary> machines;
  // The bill of materials in short.
  BomSummary bom;
  FootprintSummary footprint;
  std::vector<ReportSection> sections;
  std::vector<Deliverable> deliverables;

  std::string to_markdown() const;
  // Two-space indented JSON, members in declaration order, no final line
  // feed.
  std::string to_json() const;
  // The same content as a JSON value whose objects keep their members in
  // ascending key order.
  zorvane_base::json::Value serialize() const;
};

// One baked cycle to report; the timeline must outlive the assembly.
struct CycleInput {
  std::string name;
  std::optional<ClearanceRow> clearance;
  const rollout::SequenceTimeline* timeline = nullptr;
};

struct ReportInputs {
  std::vector<CycleInput> cycles;
  std::vector<ScenarioRow> scenarios;
  std::vector<ReportSection> sections;
  std::vector<Deliverable> deliverables;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> sequences;  // the I/O summary's programs; absent: all
  double ground_z = 0.02;
};


// Assembles the report; never fails (a failed I/O derivation is recorded
// in `io_error`). The scene is only read.
CellReport cell_report(const Scene& scene, ReportInputs inputs);

// (catalog "{id}@{revision}", manufacturer, product, reach in m) of a
// catalog robot, through welded tools to the base; all absent otherwise.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
           std::optional<double>>
catalog_identity(const zorvane_model::RobotSource& source);
IoSummary io_summary(const iomap::IoDerivation& derivation);
std::optional<ControllerSummary> controller_summary(const Scene& scene, std::string_view robot);
std::vector<MachineSummary> machine_summaries(const Scene& scene);

// The merged (start, end) intervals of a robot's moves (of one planning
// group's, for group_busy), cut at the cycle's end; none without a track of
// that name.
std::optional<std::vector<std::pair<double, double>>> robot_busy(const rollout::SequenceTimeline& timeline,
                                                                 std::string_view robot);
std::optional<std::vector<std::pair<double, double>>> group_busy(const rollout::SequenceTimeline& timeline,
                                                                 std::string_view robot, std::string_view group);

// The short number text: whole numbers below 1e15 as integers, others with
// up to three decimals (trailing zeros and point removed).
std::string num(double x);

}  // namespace zorvane_scene::report
