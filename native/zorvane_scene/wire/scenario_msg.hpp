#pragma once
// The scenario record: a named change of the cell's starting state (signal
// levels, obstacle poses, robot start configurations) with the faults
// injected for the whole run, and the fault record, tagged by `kind`. Names
// are resolved only when the scene applies the scenario, so a record may
// name what is authored later. Metres, radians.

#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/scenario.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::wire {

namespace faults {
struct Stuck {
  std::string target;
  bool value = false;
  bool operator==(const Stuck&) const = default;
};
struct Open {
  std::string target;
  bool operator==(const Open&) const = default;
};
struct NodeDown {
  std::string target;  // an IO node
  bool operator==(const NodeDown&) const = default;
};
}  // namespace faults

struct FaultMsg : std::variant<faults::Stuck, faults::Open, faults::NodeDown> {
  using variant::variant;
  using Stuck = faults::Stuck;
  using Open = faults::Open;
  using NodeDown = faults::NodeDown;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct ScenarioSignalMsg {
  std::string name;
  bool value = false;
  bool operator==(const ScenarioSignalMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct ScenarioObstacleMsg {
  std::string name;
  PoseMsg pose;  // world frame
  bool operator==(const ScenarioObstacleMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct ScenarioJointsMsg {
  std::string robot;
  std::vector<double> positions;  // one per degree of freedom, checked when applied
  bool operator==(const ScenarioJointsMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The four lists are left out when empty and read as empty when missing.
struct ScenarioMsg {
  std::string name;
  std::vector<ScenarioSignalMsg> signals;
  std::vector<ScenarioObstacleMsg> obstacles;
  std::vector<ScenarioJointsMsg> joints;
  std::vector<FaultMsg> faults;
  bool operator==(const ScenarioMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Model to record and back, element for element in order; nothing looked
// up, sorted or merged, "baseline" and empty names included. Obstacle poses
// are written as held and normalised on the way in (the identity when
// tiny or not a number). Neither fails.
ScenarioMsg scenario_msg(const seq::Scenario& scenario);
seq::Scenario scenario_from_msg(const ScenarioMsg& msg);

}  // namespace zorvane_scene::wire
