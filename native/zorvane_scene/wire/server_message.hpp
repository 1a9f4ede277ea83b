#pragma once
// The session's messages to studio clients, internally tagged by `type`
// (written first), each kind one declaration in server_message.cpp. Written
// only, as compact JSON: members in declaration order, absent values as
// null except where a kind leaves them out, numbers in their shortest
// round-trip form, a non-finite number as null.
//
// Kinds declared so far: scene_init, obstacles, frames, state, sequences,
// scan_result, grab, usd_document. The others (toolpaths, plan_result,
// motions, sensors, devices, cameras, lidars, scenarios, effects, bom, io,
// bake_chunk, sequence_result, recording_result, motion_result) join with
// the records they carry.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/wire/frames_message.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/scene_description_msg.hpp"
#include "zorvane_scene/wire/sequences_message.hpp"
#include "zorvane_scene/wire/state_msg.hpp"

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

struct ServerMessage : std::variant<SceneInitMessage, ObstaclesMessage, FramesMessage, StateMessage,
                                    SequencesMessage, ScanResultMessage, GrabMessage, UsdDocumentMessage> {
  using variant::variant;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// The message's compact JSON text, appended to `out`. Cannot fail.
void write_server_message(std::string& out, const ServerMessage& message);
std::string server_message_json(const ServerMessage& message);

}  // namespace zorvane_scene::wire
