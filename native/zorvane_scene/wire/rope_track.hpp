#pragma once
// A rope over a baked cycle, as the rope pass records it into a timeline:
// every particle's world position at every replay time, the particles
// grippers hold, the grip events and the connectors' poses. Written only
// (compact JSON, keys in declaration order, every key always written).
// Seconds from the start of the cycle, metres, world frame.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::wire {

// One change of a gripper.
struct RopeEvent {
  std::string signal;
  std::string body;  // "robot/link"
  bool closed = false;
  double source_time_s = 0;
  double applied_time_s = 0;
  std::uint32_t particle = 0;
  std::optional<std::array<double, 3>> local_anchor_m;  // a close's anchor in the link frame; null for an open
  bool operator==(const RopeEvent&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One connector carried on the rope.
struct RopeConnectorTrack {
  std::string name;
  std::string shape;                  // "sphere" or "cuboid"
  std::vector<double> dimensions_m;   // [radius] or three half extents
  double mass_kg = 0;
  std::vector<PoseMsg> poses;       // one per time of the track
  bool operator==(const RopeConnectorTrack&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct RopeTrack {
  std::string name;
  std::vector<std::array<std::uint32_t, 2>> segments;
  double radius_m = 0;
  std::vector<double> times;
  std::vector<std::vector<std::array<double, 3>>> points;  // per time, every particle
  std::vector<std::vector<std::uint32_t>> held;            // per time, ascending
  std::vector<RopeEvent> events;
  std::vector<RopeConnectorTrack> connectors;
  std::string coupling;
  std::string coordinate_system;
  std::string solver;
  std::vector<std::string> warnings;  // what the pass saw that a user should know (a grip closing far off its link)
  bool operator==(const RopeTrack&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The track as the timeline message's window starting after w sends it:
// from the last sample before w on (samples, held lists and connector
// poses cut alike); the whole track when fewer than two samples precede w.
RopeTrack window_of(const RopeTrack& track, double w);

}  // namespace zorvane_scene::wire
