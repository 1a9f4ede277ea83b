#include "zorvane_scene/wire/server_message.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::UnionDesc& ServerMessage::json_desc() {
  static const auto d = json::tagged_union<ServerMessage>("ServerMessage", "type", [](auto& u) {
    using SceneInit = SceneInitMessage;
    u.template variant<SceneInit>("scene_init", "SceneInit", [](auto& r) { r.field("scene", &SceneInit::scene); });
    u.template variant<ObstaclesMessage>(
        "obstacles", "Obstacles", [](auto& r) { r.field("obstacles", &ObstaclesMessage::obstacles); });
    u.template variant<FramesMessage>("frames", "Frames", [](auto& r) { r.field("frames", &FramesMessage::frames); });
    u.template variant<StateMessage>("state", "State", [](auto& r) {
      r.field("robots", &StateMessage::robots);
      r.field("collisions", &StateMessage::collisions);
      r.field("min_distance", &StateMessage::min_distance).write_null();
    });
    u.template variant<SequencesMessage>("sequences", "Sequences", [](auto& r) {
      r.field("sequences", &SequencesMessage::sequences);
      r.field("signals", &SequencesMessage::signals);
    });
    u.template variant<ScanResultMessage>("scan_result", "ScanResult", [](auto& r) {
      r.field("ok", &ScanResultMessage::ok);
      r.field("lidar", &ScanResultMessage::lidar);
      r.field("error", &ScanResultMessage::error);
      r.field("points", &ScanResultMessage::points);
    });
    u.template variant<GrabMessage>("grab", "Grab", [](auto& r) {
      r.field("name", &GrabMessage::name);
      r.field("held", &GrabMessage::held);
    });
    u.template variant<UsdDocumentMessage>("usd_document", "UsdDocument", [](auto& r) {
      r.field("ok", &UsdDocumentMessage::ok);
      r.field("name", &UsdDocumentMessage::name);
      r.field("text", &UsdDocumentMessage::text).write_null();
      r.field("error", &UsdDocumentMessage::error).write_null();
      r.field("warnings", &UsdDocumentMessage::warnings);
    });
  });
  return d;
}

void write_server_message(std::string& out, const ServerMessage& message) {
  json::Writer w(out, json::Writer::Style::Compact);
  json::write(w, message);
}

std::string server_message_json(const ServerMessage& message) {
  std::string out;
  out.reserve(128);
  write_server_message(out, message);
  return out;
}

}  // namespace zorvane_scene::wire
