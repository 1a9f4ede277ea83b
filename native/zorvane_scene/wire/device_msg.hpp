#pragma once
// The device record: one scripted auxiliary device (conveyor, linear axis,
// source, sink, vehicle or lift) by name, its kind an object of its own
// tagged by `kind`; the vehicle's route, stations, wheels, drive options and
// load deck; the named stops of lifts and linear axes. Shapes only: names
// are not resolved and values not range-checked here. Metres, seconds,
// radians; poses are world poses unless a field says otherwise.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

// A driving direction: where the machine faces, or backing along the leg.
enum class GearMsg : std::uint8_t { Forward, Reverse };

// The aerial drive: vertical rates (m/s) and an optional yaw held over the
// whole flight (rad).
struct AerialMsg {
  double climb_speed = 0;
  double descent_speed = 0;
  std::optional<double> fixed_yaw;
  bool operator==(const AerialMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The load deck: pose in the vehicle frame and full size (m).
struct VehicleTrayMsg {
  PoseMsg pose;
  std::array<double, 3> size{0, 0, 0};
  bool operator==(const VehicleTrayMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A named stop at a waypoint (its index in the path), with the gear of the
// leg into it when one is stated.
struct VehicleStationMsg {
  std::string name;
  std::uint64_t index = 0;
  std::optional<GearMsg> arrive;
  bool operator==(const VehicleStationMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A waypoint x, y, z (m), z the floor height there. Written as three
// numbers; read from three, or from two with z = 0 as older files hold
// them (see the CodecFor specialization below).
struct WaypointMsg : std::array<double, 3> {
  friend bool operator==(const WaypointMsg&, const WaypointMsg&) = default;
};

struct VehiclePathMsg {
  std::vector<WaypointMsg> waypoints;
  std::vector<VehicleStationMsg> stations;
  bool ring = false;
  bool operator==(const VehiclePathMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One wheel of a vehicle's body: a visual obstacle turned from the distance
// travelled. Radius in m; axle and centre in the visual's frame;
// lateral_ratio 0 for a plain wheel, -1 or +1 for a mecanum wheel.
struct VehicleWheelMsg {
  std::string object;
  double radius = 0;
  std::array<double, 3> axis{0, 0, 0};
  std::array<double, 3> pivot{0, 0, 0};
  double lateral_ratio = 0;
  bool operator==(const VehicleWheelMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One named stop of a lift or a linear axis, metres along its axis.
struct LiftStopMsg {
  std::string name;
  double at = 0;
  bool operator==(const LiftStopMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace device_kinds {
struct Conveyor {
  PoseMsg zone_pose;
  std::array<double, 3> zone_size{0, 0, 0};
  std::array<double, 3> velocity{0, 0, 0};  // m/s
  bool running = false;
  bool operator==(const Conveyor&) const = default;
};
struct LinearAxis {
  std::vector<std::string> objects;
  std::array<double, 3> axis{0, 0, 0};
  double speed = 0;     // m/s
  double position = 0;  // m
  std::array<double, 2> range{0, 0};
  std::vector<LiftStopMsg> stops;  // written also when empty
  bool operator==(const LinearAxis&) const = default;
};
struct Source {
  std::vector<std::string> pool;
  PoseMsg park;
  std::array<double, 3> pitch{0, 0, 0};
  PoseMsg pose;
  double interval = 0;  // s
  bool running = false;
  bool operator==(const Source&) const = default;
};
struct Sink {
  PoseMsg zone_pose;
  std::array<double, 3> zone_size{0, 0, 0};
  std::string source;
  bool operator==(const Sink&) const = default;
};
// The drive follows from the options (see device_from_msg); the record
// keeps every option as given.
struct Vehicle {
  VehiclePathMsg path;
  std::vector<VehicleWheelMsg> wheels;  // left out when empty
  std::vector<std::string> body;
  double speed = 0;       // m/s
  double turn_speed = 0;  // rad/s
  std::string start;
  bool allow_reverse = false;  // written only when true
  std::optional<double> max_grade;
  std::optional<double> reverse_speed;  // m/s
  std::optional<GearMsg> prefer;
  std::optional<double> turn_radius;  // m
  bool holonomic = false;  // written only when true
  std::optional<AerialMsg> aerial;
  std::optional<VehicleTrayMsg> tray;
  bool operator==(const Vehicle&) const = default;
};
struct Lift {
  std::vector<std::string> car;
  PoseMsg zone_pose;
  std::array<double, 3> zone_size{0, 0, 0};
  std::array<double, 3> axis{0, 0, 0};
  double speed = 0;  // m/s
  std::vector<LiftStopMsg> stops;
  std::string start;
  bool operator==(const Lift&) const = default;
};
}  // namespace device_kinds

struct DeviceKindMsg : std::variant<device_kinds::Conveyor, device_kinds::LinearAxis, device_kinds::Source,
                                    device_kinds::Sink, device_kinds::Vehicle, device_kinds::Lift> {
  using variant::variant;
  using Conveyor = device_kinds::Conveyor;
  using LinearAxis = device_kinds::LinearAxis;
  using Source = device_kinds::Source;
  using Sink = device_kinds::Sink;
  using Vehicle = device_kinds::Vehicle;
  using Lift = device_kinds::Lift;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct DeviceMsg {
  std::string name;
  DeviceKindMsg kind;
  bool operator==(const DeviceMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Model to record: every number and flag copied bit for bit, poses and
// axes as held. The vehicle's drive becomes its options (the differential
// and steered drives write `prefer` only for Reverse), and each station
// takes the gear of the first arrival entry of its name.
DeviceMsg device_msg(const seq::Device& device);

// Record to model. Quaternions are normalised (the identity when tiny or
// not a number); an axis is divided by its length, or is (1, 0, 0) for a
// linear axis and (0, 0, 1) for a lift when its squared length is at most
// 1e-18. The drive is the first that applies of aerial (`aerial` given),
// holonomic, steered (`turn_radius` given) and differential; options the
// drive has no place for are dropped; an absent `prefer` is Forward. The
// stations split into the station list and the arrival gears of those that
// state one.
//
// Refused, naming the device and the field: a number that is not finite
// (quaternions aside), and a negative size, radius, speed, period or grade.
// Names and the rest of the values are the scene's to judge.
zorvane_base::Result<seq::Device, WireError> device_from_msg(const DeviceMsg& msg);

namespace detail {
// The waypoint reading rule: three numbers, else two with z = 0, else
// "data did not match any variant of untagged enum Wp".
bool read_waypoint(zorvane_base::json::Reader& r, const zorvane_base::json::Value& v, void* out);
}  // namespace detail

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::Traits<zorvane_scene::wire::GearMsg> {
  static const EnumDesc& desc();
};

// A waypoint is written and described as three numbers; only its reading
// rule is its own.
template <>
struct zorvane_base::json::CodecFor<zorvane_scene::wire::WaypointMsg> {
  using W = zorvane_scene::wire::WaypointMsg;
  static constexpr Codec value{
      .kind = CodecKind::Fixed,
      .elem = &CodecFor<double>::value,
      .fixed_len = 3,
      .get = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const W*>(p))[i]; },
      .get_mut = [](void* p, std::size_t i) -> void* { return &(*static_cast<W*>(p))[i]; },
      .read_value = &zorvane_scene::wire::detail::read_waypoint,
  };
};
