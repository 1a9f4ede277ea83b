#pragma once
// How a robot rides a vehicle: the mount itself, and the running gear (legs,
// wheels) that stands it on the vehicle. Metres, seconds, radians; the
// mount's offset is in the vehicle frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/mounting/vehicle.hpp"
#include "zorvane_scene/records/seq/seq_error.hpp"

namespace zorvane_scene::seq {

using zorvane_base::Pose;

// The gear a wheel-legged robot takes the route in: Auto (the default),
// Roll (legs held in the stance, wheels turned) or Walk (wheels locked, the
// axles planted like feet).
enum class LocomotionMode : std::uint8_t { Auto, Roll, Walk };

// The mode written exactly "auto", "roll" or "walk" (case-sensitive), else
// BadLocomotionMode with the given text.
zorvane_base::Result<LocomotionMode, EquipmentError> parse_locomotion_mode(std::string_view text);
// "auto", "roll" or "walk".
std::string_view locomotion_mode_name(LocomotionMode mode);

enum class LegContact : std::uint8_t { Point, Sole, SoleYawFree };

struct LegSpec {
  std::string name;
  std::string foot;  // foot link name
  LegContact contact = LegContact::Point;
};

struct GaitPattern {
  struct Walk {};
  struct Trot {};
  struct Biped {};
  struct Custom {
    std::vector<double> phases;
    double duty = 0;
  };
  using Variant = std::variant<Walk, Trot, Biped, Custom>;
  Variant value = Trot{};
};

// The gait parameters of a legged robot, stored as handed in.
struct GaitSpec {
  std::vector<LegSpec> legs;
  GaitPattern pattern;
  std::vector<std::pair<std::string, double>> stance;
  std::vector<std::pair<std::string, double>> arm_swing;
  double period = 0.5;
  double lift = 0.06;
  double max_stride = 0.4;
  double foot_radius = 0.0;
  double bob = 0.0;
  double lateral = 0.0;
  std::optional<std::string> body_link;
  std::optional<double> max_step;
  std::optional<double> speed;
  std::optional<double> turn_speed;
  std::optional<double> foothold;
};

struct MountWheel {
  std::string joint;
  std::optional<std::string> steer;
  double radius = 0;
  double lateral_ratio = 0;
};

// The wheel drive of a robot that is a vehicle's running gear.
struct WheelDrive {
  std::vector<MountWheel> wheels;
  std::optional<std::string> base_frame;
  LocomotionMode mode = LocomotionMode::Auto;
  std::optional<double> max_step;                        // m
  std::vector<std::pair<std::string, double>> posture;  // (joint, value) the wheels stand in
};

struct RobotMount {
  std::string device;  // the vehicle
  Pose offset;         // robot base in the vehicle frame
  std::optional<mounting::vehicle::VehicleMountReference> reference;
  std::optional<GaitSpec> gait;
  std::vector<std::pair<std::string, double>> spin;  // (joint, rad/s)
  std::optional<WheelDrive> drive;
};

}  // namespace zorvane_scene::seq
