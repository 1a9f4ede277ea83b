#pragma once
// A robot riding a vehicle as a project keeps it: the mount record, the
// gait that walks a machine whose legs are the robot, the wheels that roll
// one, and the conversions between the gait and wheel records and the
// scene's own declarations. The records carry values unchanged: whether a
// gait or a wheel drive suits the robot is decided when the mount is
// applied. Metres, seconds, radians; the offset is in the vehicle's frame.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/vehicle_reference_msg.hpp"

namespace zorvane_scene::project {

// One leg: its foot link and contact mode, the mode read as free text
// ("point", "sole" or "sole_yaw_free") and judged by gait_from_msg.
struct GaitLegMsg {
  std::string name;
  std::string foot;
  std::string contact;
  bool operator==(const GaitLegMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace gait_pattern_msg {
struct Walk {
  bool operator==(const Walk&) const = default;
};
struct Trot {
  bool operator==(const Trot&) const = default;
};
struct Biped {
  bool operator==(const Biped&) const = default;
};
struct Custom {
  double duty = 0;             // fraction of the cycle each foot stands
  std::vector<double> phases;  // one per leg, in the order of `legs`
  bool operator==(const Custom&) const = default;
};
}  // namespace gait_pattern_msg

struct GaitPatternMsg
    : std::variant<gait_pattern_msg::Walk, gait_pattern_msg::Trot, gait_pattern_msg::Biped, gait_pattern_msg::Custom> {
  using variant::variant;
  using Walk = gait_pattern_msg::Walk;
  using Trot = gait_pattern_msg::Trot;
  using Biped = gait_pattern_msg::Biped;
  using Custom = gait_pattern_msg::Custom;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct GaitMsg {
  std::optional<std::string> body_link;  // absent: the robot's root link
  std::vector<GaitLegMsg> legs;
  GaitPatternMsg pattern;
  double period = 0;  // s
  double lift = 0;    // m
  std::vector<std::pair<std::string, double>> stance;  // (joint, value)
  double max_stride = 0;   // m
  double foot_radius = 0;  // m
  std::vector<std::pair<std::string, double>> arm_swing;  // (joint, amplitude)
  double bob = 0;      // m
  double lateral = 0;  // m
  std::optional<double> max_step;    // m
  std::optional<double> speed;       // m/s
  std::optional<double> turn_speed;  // rad/s
  std::optional<double> foothold;    // m; absent: foot_radius
  bool operator==(const GaitMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

enum class LocomotionModeMsg : std::uint8_t { Auto, Roll, Walk };

struct MountWheelMsg {
  std::string joint;
  double radius = 0;  // m
  double lateral_ratio = 0;
  std::optional<std::string> steer;
  bool operator==(const MountWheelMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct WheelDriveMsg {
  std::vector<MountWheelMsg> wheels;
  std::optional<std::string> base_frame;
  LocomotionModeMsg mode = LocomotionModeMsg::Auto;
  double max_step = 0;  // m
  bool operator==(const WheelDriveMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct RobotMountMsg {
  std::string device;
  wire::PoseMsg offset;  // X_VB
  std::optional<wire::VehicleMountReferenceMsg> reference;  // the carrier frame, carried whole
  std::optional<GaitMsg> gait;
  std::vector<std::pair<std::string, double>> spin;  // (joint, rad/s)
  std::optional<WheelDriveMsg> drive;
  bool operator==(const RobotMountMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Copies every field of the scene's gait; a leg's contact mode becomes its
// text.
GaitMsg gait_msg(const seq::GaitSpec& gait);
// The reverse copy; fails at the first leg whose contact text is not
// exactly "point", "sole" or "sole_yaw_free" ("leg `{}`: contact must be
// point, sole or sole_yaw_free, got `{}`"). Nothing else is judged here.
zorvane_base::Result<seq::GaitSpec, std::string> gait_from_msg(const GaitMsg& msg);

// Exact inverses of each other.
WheelDriveMsg wheel_drive_msg(const seq::WheelDrive& drive);
seq::WheelDrive wheel_drive_from_msg(const WheelDriveMsg& msg);

}  // namespace zorvane_scene::project

template <>
struct zorvane_base::json::Traits<zorvane_scene::project::LocomotionModeMsg> {
  static const EnumDesc& desc();
};
