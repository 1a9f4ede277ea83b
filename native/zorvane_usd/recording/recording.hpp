#pragma once
// A recorded animation read back for the cell's robots and obstacles: a
// stage in which a cycle was baked over time (another simulator's capture,
// or a stage this system exported). Each robot is found at the path the
// export writes it under, at a path the caller names, or, when it is the
// only robot, by the layout of its links; obstacles at their own prim path
// or where the export writes objects. The result is one pose per link per
// frame in the system's frame (z up, metres), joint positions where the
// stage records them for every actuated joint, and the obstacles that move
// or hide.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_usd/stage/import_error.hpp"

namespace zorvane_model {
class RobotModel;
}

namespace zorvane_usd::recording {

using zorvane_base::Pose;

struct RecordingImportOptions {
  std::vector<std::filesystem::path> search_paths;
  // (instance name, prim path): the first pair with a robot's exact name
  // decides where it sits.
  std::vector<std::pair<std::string, std::string>> robot_roots;
  // Replay the link transforms even where joint states are recorded.
  bool force_transforms = false;
};

struct ImportedRobotRecording {
  std::string name;
  std::vector<std::vector<Pose>> link_poses;  // per frame, per model link
  // Per frame, one value per actuated joint (rad, m); present only when the
  // joints drive the robot.
  std::optional<std::vector<std::vector<double>>> joint_positions;
  bool uses_transforms = true;
};

struct ObstacleTrack {
  std::string name;
  std::vector<Pose> poses;    // per frame
  std::vector<bool> visible;  // per frame
};

struct ImportedRecording {
  std::vector<double> times;  // s, the first 0
  // s on the axis of `times`: the range's end (its last time sample, or
  // endTimeCode) over the rate. The last of `times` is that end rounded up
  // to a whole time code, so it can lie up to a frame later.
  double end_time = 0.0;
  std::vector<ImportedRobotRecording> robots;  // in input order
  std::vector<ObstacleTrack> obstacles;        // those that move or hide, in input order
  std::vector<std::string> warnings;
};

// The most poses one recording may be read into (frames × tracked prims):
// a time range from the file is refused above it before anything per frame
// is allocated, so a small file naming a long range cannot ask for more
// memory than this many poses take (about 64 bytes each here, and what the
// playback builds from them).
inline constexpr double kMaxRecordingPoses = 5'000'000;

using NamedModel = std::pair<std::string, std::shared_ptr<const zorvane_model::RobotModel>>;

std::expected<ImportedRecording, UsdImportError> import_recording(std::string_view path,
                                                                  std::span<const NamedModel> robots,
                                                                  std::span<const std::string> obstacles,
                                                                  const RecordingImportOptions& options);

}  // namespace zorvane_usd::recording
