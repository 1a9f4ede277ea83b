#pragma once
// The session's messages to studio clients, internally tagged by `type`
// (written first), each kind one declaration in server_message.cpp. Written
// only, as compact JSON: members in declaration order, absent values as
// null except where a kind leaves them out, numbers in their shortest
// round-trip form, a non-finite number as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/bom_message.hpp"
#include "zorvane_scene/wire/cell_messages.hpp"
#include "zorvane_scene/wire/frames_message.hpp"
#include "zorvane_scene/wire/io_message.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/scene_description_msg.hpp"
#include "zorvane_scene/wire/sequences_message.hpp"
#include "zorvane_scene/wire/state_msg.hpp"
#include "zorvane_scene/wire/timeline_msg.hpp"

namespace zorvane_scene::wire {

// The answer to a lidar sweep: hit points x, y, z in metres, empty when the
// sweep failed; `error` left out on success.
struct ScanResultMessage {
  bool ok = false;
  std::string lidar;
  std::optional<std::string> error;
  std::vector<std::array<double, 3>> points;
};

// From a running bake stream: the body under the studio hand, and whether
// the bake took hold of it.
struct GrabMessage {
  std::string name;
  bool held = false;
};

// The answer to a USD export request.
struct UsdDocumentMessage {
  bool ok = false;
  std::string name;
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
};

// The answer to a plan request; trajectory and statistics null when
// planning failed.
struct PlanResultMessage {
  std::string robot;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<TrajectoryMsg> trajectory;
  std::optional<PlanStatsMsg> stats;
};

// One window of a streamed bake; `stream` and `live_from` left out when
// absent.
struct BakeChunkMessage {
  std::optional<std::uint32_t> stream;
  double from = 0;  // s
  bool done = false;
  std::optional<double> live_from;  // s
  TimelineMsg timeline;
};

// The result of a bake; `scenario` and `stream` left out when absent.
struct SequenceResultMessage {
  bool ok = false;
  std::string sequence;  // the sequence names joined by " + ", or a bake's label
  std::optional<std::string> scenario;
  std::optional<std::string> error;
  std::optional<TimelineMsg> timeline;
  std::optional<double> planning_time_ms;
  std::optional<std::uint32_t> stream;
};

struct RecordingResultMessage {
  bool ok = false;
  std::string source;
  std::optional<std::string> error;
  std::optional<std::string> mode;
  std::vector<std::string> warnings;
  std::optional<TimelineMsg> timeline;
};

// The answer to planning a named motion.
struct MotionResultMessage {
  std::string robot;
  bool ok = false;
  std::string motion;
  std::optional<std::string> error;
  std::optional<TrajectoryMsg> trajectory;
  std::vector<double> segment_ends;  // s; empty on failure
  std::optional<double> planning_time_ms;
};

struct ServerMessage
    : std::variant<SceneInitMessage, ObstaclesMessage, FramesMessage, ToolpathsMessage, StateMessage,
                   PlanResultMessage, MotionsMessage, SequencesMessage, SensorsMessage, DevicesMessage,
                   CamerasMessage, LidarsMessage, ScenariosMessage, EffectsMessage, IoMessage, BomMessage,
                   ScanResultMessage,
                   GrabMessage,
                   BakeChunkMessage, SequenceResultMessage, RecordingResultMessage, UsdDocumentMessage,
                   MotionResultMessage> {
  using variant::variant;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// The message's compact JSON text, appended to `out`. Cannot fail.
void write_server_message(std::string& out, const ServerMessage& message);
std::string server_message_json(const ServerMessage& message);

}  // namespace zorvane_scene::wire
