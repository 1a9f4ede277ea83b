#pragma once
// The device and sensor records the Python Scene's equipment methods build,
// with their checks, apart from the argument conversion: the binding
// converts each argument into a call struct, and the functions here check
// it in a fixed order and build the record, or refuse with the first
// failure's exact text. Nothing here touches Python, so the suites check
// the records and their texts directly.
//
// Metres, seconds, radians; degrees only where a field says so.

#include <array>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"

namespace _core::hub {

class SceneHub;

// A refused call: the whole message.
struct CallError {
  std::string text;
  const std::string& message() const { return text; }
};
template <class T>
using Checked = zorvane_base::Result<T, CallError>;

template <class V>
using Named = std::vector<std::pair<std::string, V>>;

struct VehicleCall {
  std::string name;
  std::vector<std::string> body;           // obstacle names or subtree prefixes
  std::vector<std::vector<double>> path;   // waypoints, 2 or 3 numbers each
  Named<std::uint64_t> stations;           // name → waypoint index, any order
  double speed = 0.5;
  double turn_speed = std::numbers::pi / 2;
  std::optional<std::string> start;
  bool ring = false;
  bool allow_reverse = false;
  std::optional<double> max_grade;
  std::string drive = "differential";
  std::optional<double> climb_speed;
  std::optional<double> descent_speed;
  std::optional<double> fixed_yaw;
  std::optional<zorvane_base::Pose> tray_pose;  // from tray_position (and tray_quaternion)
  std::optional<std::array<double, 3>> tray_size;
  std::optional<double> reverse_speed;
  std::string prefer = "forward";
  std::optional<Named<std::string>> arrive;     // station → gear word
  std::optional<double> turn_radius;
};

struct LinearAxisCall {
  std::string name;
  std::vector<std::string> objects;
  std::array<double, 3> axis{0, 0, 0};
  double speed = 0;
  std::array<double, 2> range{0, 0};
  double position = 0;
  Named<double> stops;
};

struct LiftCall {
  std::string name;
  std::vector<std::string> car;     // obstacle names or subtree prefixes
  zorvane_base::Pose zone_pose;     // where the zone stands with the car at its start stop
  std::array<double, 3> zone_size{0, 0, 0};
  Named<double> stops;              // name → height along the axis
  double speed = 0.5;
  std::array<double, 3> axis{0, 0, 1};
  std::optional<std::string> start;
};

// The vehicle record against the scene's obstacle names (in scene order).
Checked<zorvane_scene::seq::Device> vehicle_device(VehicleCall call, std::span<const std::string> obstacles);
Checked<zorvane_scene::seq::Device> linear_axis_device(LinearAxisCall call);
Checked<zorvane_scene::seq::Device> lift_device(LiftCall call, std::span<const std::string> obstacles);

// Obstacle names for body or car entries, against the scene's obstacles in
// scene order: an exact name takes that obstacle alone; any other entry is
// a subtree prefix ("a", "a/" and "a//" all take the obstacles under
// "a/"). Each name is kept once, at its first place. An entry that takes
// nothing: "{what} entry `{}` matches no obstacle (exactly or as a prefix)".
Checked<std::vector<std::string>> resolve_body_entries(std::span<const std::string> obstacles,
                                                       std::span<const std::string> entries, std::string_view what);

// What the watch arguments of a presence sensor ask to see. A list is
// given when present (an empty list is given). Two kinds of body together
// widen to everything; `watch=[]` with `watch_robot` is a robots-only light
// curtain. Names are not checked against the scene.
zorvane_scene::seq::SensorWatch sensor_watch(std::optional<std::vector<std::string>> watch, bool watch_robot,
                                             std::optional<std::vector<std::string>> watch_robots,
                                             std::optional<Named<std::string>> watch_groups);

// The calls that read the scene before they insert: each read takes the
// scene lock for itself, and the insert another hold, so a studio edit may
// fall between them. On success the devices message follows.
Checked<void> add_vehicle(SceneHub& hub, VehicleCall call);
Checked<void> add_lift(SceneHub& hub, LiftCall call);
// Every pool member must be an obstacle ("unknown obstacle `{}`").
Checked<void> add_source(SceneHub& hub, zorvane_scene::seq::Device source);
// The source must be a device of any kind ("unknown source device `{}`").
Checked<void> add_sink(SceneHub& hub, zorvane_scene::seq::Device sink);

}  // namespace _core::hub
