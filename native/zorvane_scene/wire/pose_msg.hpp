#pragma once
// The pose record and the named-frame record, as every studio message and
// the project file carry them, and the conversions between a pose record
// and the scene's rigid transform. Metres; quaternions are x, y, z, w.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/pose.hpp"

namespace zorvane_scene::wire {

// A position and a rotation quaternion (x, y, z, w), held exactly as the JSON
// said: readers neither check nor normalise it.
struct PoseMsg {
  std::array<double, 3> position{0, 0, 0};
  std::array<double, 4> quaternion{0, 0, 0, 1};
  bool operator==(const PoseMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A named world-frame pose (mount point / teach reference).
struct FrameMsg {
  std::string name;
  PoseMsg pose;
  bool operator==(const FrameMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A name-and-pose pair: a JSON array of exactly two elements, the name then
// the pose ("a tuple of size 2"); `update_poses` carries lists of them.
using NamedPoseMsg = std::pair<std::string, PoseMsg>;
using NamedPoseList = std::vector<NamedPoseMsg>;

// Transform to record: translation and quaternion copied exactly, without
// normalising or changing sign.
PoseMsg pose_msg(const zorvane_base::Pose& X);

// Record to transform: the translation unchanged; the quaternion divided by
// its length when its squared length exceeds 1e-18, else (tiny, zero or not
// a number) the identity rotation; a quaternion whose squares pass the
// largest double is scaled down first, and one with an infinite component
// is the identity. One already of unit length to within rounding (squared
// length within 8 ulps of 1) is taken as it stands, so a transform written
// by pose_msg reads back bit for bit. Never fails.
zorvane_base::Pose pose_from_msg(const PoseMsg& msg);

// Whether a quaternion names no rotation: its squared length is at most
// 1e-18 (all zeros, in practice). pose_from_msg reads one as the identity,
// but the API refuses it ("quaternion must be non-zero"), and so does
// every record that reaches the cell from outside.
bool names_no_rotation(const std::array<double, 4>& quaternion);

// The JSON path ("obstacles[0].pose") of the first pose of a record's
// value, in the written form's key order, whose quaternion names no
// rotation, `place` standing for the value itself; none when every pose
// names one. Every pose of every list is met, whatever record holds it.
std::optional<std::string> rotationless_pose(const zorvane_base::json::Value& value, const std::string& place);

}  // namespace zorvane_scene::wire
