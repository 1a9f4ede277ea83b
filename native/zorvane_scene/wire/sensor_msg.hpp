#pragma once
// The sensor record: a pseudo-sensor whose geometric test (a zone box, a
// thickened beam, a camera's view frustum, a sector of a lidar's scan
// plane) is published as a read-only input signal of the sensor's name;
// its kind an object of its own tagged by `kind`; and the watch set of the
// bodies that trip it. Shapes only: camera, lidar, vehicle, obstacle,
// robot and arm names are not resolved here. Metres; a field's `sector` in
// degrees.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

// One arm (a planning group) of one robot instance, by name.
struct GroupRefMsg {
  std::string robot;
  std::string group;
  bool operator==(const GroupRefMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace watch_sets {
struct Objects {
  std::vector<std::string> names;  // obstacle names; an empty list is not `all_objects`
  bool operator==(const Objects&) const = default;
};
struct AllObjects {
  bool operator==(const AllObjects&) const = default;
};
struct Robot {
  bool operator==(const Robot&) const = default;
};
struct Robots {
  std::vector<std::string> names;  // robot instance names; an empty list is not `robot`
  bool operator==(const Robots&) const = default;
};
struct Groups {
  std::vector<GroupRefMsg> groups;
  bool operator==(const Groups&) const = default;
};
struct All {
  bool operator==(const All&) const = default;
};
}  // namespace watch_sets

struct SensorWatchMsg : std::variant<watch_sets::Objects, watch_sets::AllObjects, watch_sets::Robot,
                                     watch_sets::Robots, watch_sets::Groups, watch_sets::All> {
  using variant::variant;
  using Objects = watch_sets::Objects;
  using AllObjects = watch_sets::AllObjects;
  using Robot = watch_sets::Robot;
  using Robots = watch_sets::Robots;
  using Groups = watch_sets::Groups;
  using All = watch_sets::All;
  static const zorvane_base::json::UnionDesc& json_desc();
};

namespace sensor_kinds {
struct Zone {
  PoseMsg pose;
  std::array<double, 3> size{0, 0, 0};  // full edge lengths
  bool operator==(const Zone&) const = default;
};
struct Beam {
  std::array<double, 3> from{0, 0, 0};
  std::array<double, 3> to{0, 0, 0};
  double radius = 0;
  bool operator==(const Beam&) const = default;
};
struct Vision {
  std::string camera;
  std::optional<std::array<double, 2>> detect_range;  // near, far
  bool occlusion = false;  // required: no default in the record
  bool operator==(const Vision&) const = default;
};
struct Field {
  std::string lidar;
  std::optional<double> range;
  std::optional<std::array<double, 2>> sector;  // start, end (degrees)
  bool shadowing = false;  // required: no default in the record
  bool operator==(const Field&) const = default;
};
}  // namespace sensor_kinds

struct SensorKindMsg
    : std::variant<sensor_kinds::Zone, sensor_kinds::Beam, sensor_kinds::Vision, sensor_kinds::Field> {
  using variant::variant;
  using Zone = sensor_kinds::Zone;
  using Beam = sensor_kinds::Beam;
  using Vision = sensor_kinds::Vision;
  using Field = sensor_kinds::Field;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct SensorMsg {
  std::string name;
  SensorKindMsg kind;
  SensorWatchMsg watch;
  std::optional<std::string> mount;  // a vehicle; left out when absent
  bool operator==(const SensorMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Model to record: every field to its namesake, the same case of each
// union, numbers bit for bit, the zone pose as held.
SensorMsg sensor_msg(const seq::Sensor& sensor);

// Record to model: the same, the zone quaternion normalised (the identity
// when tiny or not a number). Refused, naming the sensor and the field: a
// number that is not finite (quaternions aside), and a negative zone size,
// beam radius or field range. Names, bands and sectors are the scene's to
// judge.
zorvane_base::Result<seq::Sensor, WireError> sensor_from_msg(const SensorMsg& msg);

}  // namespace zorvane_scene::wire
