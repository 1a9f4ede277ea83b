#pragma once
// What a walker's locomotion leaves in a baked timeline: the steps its legs
// took, the keyframes of its body's pitch and height, and how a robot that
// is its vehicle's running gear took each drive. Seconds, metres, radians;
// positions are world positions.

#include <cstdint>
#include <string>

#include <Eigen/Core>

namespace zorvane_scene::gait {

// One leg step: lift-off and landing, where the foot link's origin landed,
// and how high the swing to it rises over the straight line between its two
// footholds.
struct Footfall {
  std::string leg;
  double lift = 0;  // s
  double land = 0;  // s
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double yaw = 0;     // rad
  double height = 0;  // m
};

// One segment of a body keyframe profile: the value goes from y0 to y1
// between t0 and t1 (radians for pitch, metres for height).
struct BodyRise {
  double t0 = 0;
  double t1 = 0;
  double y0 = 0;
  double y1 = 0;
};

// How a span of a drive was taken: walked ("walk") or rolled ("roll").
enum class LegMode : std::uint8_t { Walk, Roll };

// One drive of a robot that is its vehicle's running gear.
struct LocomotionSpan {
  double t0 = 0;        // s
  double t1 = 0;        // s
  double distance = 0;  // m
  LegMode mode = LegMode::Walk;
};

}  // namespace zorvane_scene::gait
