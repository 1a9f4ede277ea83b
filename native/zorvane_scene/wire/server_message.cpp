/*
 * Describes how each kind of server message is written as JSON, and turns a message into compact
 * text. json_desc builds a tagged union once and reuses it. In that union, each variant call binds
 * one alternative of ServerMessage to the string written under "type" and lists its members in
 * write order. write_server_message appends a message to a caller's string through a compact
 * writer. server_message_json wraps that call with a per-thread size hint for each kind, so
 * repeated messages of one kind start in a buffer of about the right size.
 */
#include "zorvane_scene/wire/server_message.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "zorvane_scene/records/iomap/io_map_json.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::UnionDesc& ServerMessage::json_desc() {
  // A function-local static is built on the first call, with thread-safe initialisation under C++
  // rules; every later call returns the same object, so the returned reference stays valid.
  static const auto d = json::tagged_union<ServerMessage>("ServerMessage", "type", [](auto& u) {
    using SceneInit = SceneInitMessage;
    // The first string is the value written under "type"; the second is the kind's name within the
    // description.
    u.template variant<SceneInit>("scene_init", "SceneInit", [](auto& r) { r.field("scene", &SceneInit::scene); });
    u.template variant<ObstaclesMessage>(
        "obstacles", "Obstacles", [](auto& r) { r.field("obstacles", &ObstaclesMessage::obstacles); });
    u.template variant<FramesMessage>("frames", "Frames", [](auto& r) { r.field("frames", &FramesMessage::frames); });
    u.template variant<ToolpathsMessage>(
        "toolpaths", "Toolpaths", [](auto& r) { r.field("toolpaths", &ToolpathsMessage::toolpaths); });
    u.template variant<StateMessage>("state", "State", [](auto& r) {
      r.field("robots", &StateMessage::robots);
      r.field("collisions", &StateMessage::collisions);
      // With write_null, an empty min_distance is written as null instead of being dropped.
      r.field("min_distance", &StateMessage::min_distance).write_null();
    });
    // error, trajectory and stats become null when absent, so a failed plan still carries all five
    // keys.
    u.template variant<PlanResultMessage>("plan_result", "PlanResult", [](auto& r) {
      r.field("robot", &PlanResultMessage::robot);
      r.field("ok", &PlanResultMessage::ok);
      r.field("error", &PlanResultMessage::error).write_null();
      r.field("trajectory", &PlanResultMessage::trajectory).write_null();
      r.field("stats", &PlanResultMessage::stats).write_null();
    });
    u.template variant<MotionsMessage>(
        "motions", "Motions", [](auto& r) { r.field("motions", &MotionsMessage::motions); });
    u.template variant<SequencesMessage>("sequences", "Sequences", [](auto& r) {
      r.field("sequences", &SequencesMessage::sequences);
      r.field("signals", &SequencesMessage::signals);
    });
    u.template variant<SensorsMessage>(
        "sensors", "Sensors", [](auto& r) { r.field("sensors", &SensorsMessage::sensors); });
    u.template variant<DevicesMessage>(
        "devices", "Devices", [](auto& r) { r.field("devices", &DevicesMessage::devices); });
    u.template variant<CamerasMessage>(
        "cameras", "Cameras", [](auto& r) { r.field("cameras", &CamerasMessage::cameras); });
    u.template variant<LidarsMessage>("lidars", "Lidars", [](auto& r) { r.field("lidars", &LidarsMessage::lidars); });
    u.template variant<ScenariosMessage>(
        "scenarios", "Scenarios", [](auto& r) { r.field("scenarios", &ScenariosMessage::scenarios); });
    u.template variant<EffectsMessage>(
        "effects", "Effects", [](auto& r) { r.field("flashes", &EffectsMessage::flashes); });
    u.template variant<IoMessage>("io", "Io", [](auto& r) {
      r.field("io", &IoMessage::io);
      r.field("points", &IoMessage::points);
      r.field("findings", &IoMessage::findings);
      r.field("topology", &IoMessage::topology);
    });
    u.template variant<BomMessage>("bom", "Bom", [](auto& r) {
      r.field("lines", &BomMessage::lines);
      r.field("totals", &BomMessage::totals);
    });
    // error has no write_null, so on success the key is left out; points is written as a list even
    // when the sweep failed and it is empty.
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
    // stream and live_from have no write_null, so an absent one is left out of the object rather
    // than written as null.
    u.template variant<BakeChunkMessage>("bake_chunk", "BakeChunk", [](auto& r) {
      r.field("stream", &BakeChunkMessage::stream);
      r.field("from", &BakeChunkMessage::from);
      r.field("done", &BakeChunkMessage::done);
      r.field("live_from", &BakeChunkMessage::live_from);
      r.field("timeline", &BakeChunkMessage::timeline);
    });
    // scenario and stream vanish when absent, while error, timeline and planning_time_ms are
    // written as null, so a failed bake keeps those three keys.
    u.template variant<SequenceResultMessage>("sequence_result", "SequenceResult", [](auto& r) {
      r.field("ok", &SequenceResultMessage::ok);
      r.field("sequence", &SequenceResultMessage::sequence);
      r.field("scenario", &SequenceResultMessage::scenario);
      r.field("error", &SequenceResultMessage::error).write_null();
      r.field("timeline", &SequenceResultMessage::timeline).write_null();
      r.field("planning_time_ms", &SequenceResultMessage::planning_time_ms).write_null();
      r.field("stream", &SequenceResultMessage::stream);
    });
    // error, mode and timeline become null when absent; warnings is a list and is written even
    // when empty.
    u.template variant<RecordingResultMessage>("recording_result", "RecordingResult", [](auto& r) {
      r.field("ok", &RecordingResultMessage::ok);
      r.field("source", &RecordingResultMessage::source);
      r.field("error", &RecordingResultMessage::error).write_null();
      r.field("mode", &RecordingResultMessage::mode).write_null();
      r.field("warnings", &RecordingResultMessage::warnings);
      r.field("timeline", &RecordingResultMessage::timeline).write_null();
    });
    u.template variant<UsdDocumentMessage>("usd_document", "UsdDocument", [](auto& r) {
      r.field("ok", &UsdDocumentMessage::ok);
      r.field("name", &UsdDocumentMessage::name);
      r.field("text", &UsdDocumentMessage::text).write_null();
      r.field("error", &UsdDocumentMessage::error).write_null();
      r.field("warnings", &UsdDocumentMessage::warnings);
    });
    // segment_ends is written as a list, empty on failure, while error, trajectory and
    // planning_time_ms become null.
    u.template variant<MotionResultMessage>("motion_result", "MotionResult", [](auto& r) {
      r.field("robot", &MotionResultMessage::robot);
      r.field("ok", &MotionResultMessage::ok);
      r.field("motion", &MotionResultMessage::motion);
      r.field("error", &MotionResultMessage::error).write_null();
      r.field("trajectory", &MotionResultMessage::trajectory).write_null();
      r.field("segment_ends", &MotionResultMessage::segment_ends);
      r.field("planning_time_ms", &MotionResultMessage::planning_time_ms).write_null();
    });
  });
  return d;
}

// The writer appends to out, so any text already in it stays in front of the JSON.
void write_server_message(std::string& out, const ServerMessage& message) {
  json::Writer w(out, json::Writer::Style::Compact);
  json::write(w, message);
}

std::string server_message_json(const ServerMessage& message) {
  // Each kind starts in a buffer of the size its last message on this
  // thread came to: one allocation, not one per doubling.
  static thread_local std::array<std::size_t, std::variant_size_v<ServerMessage::variant>> last{};
  // index() is the alternative's position in the variant, so each kind keeps its own hint; for
  // example, StateMessage at index 4 uses last[4], and the array has one slot for each of the 23
  // alternatives.
  std::size_t& hint = last[message.index()];
  // A kind not yet sent on this thread has hint 0, so its buffer starts at 128 bytes; after a
  // 5000-byte state message, the next state message starts at 5000.
  std::string out = json::detail::text_buffer(std::max<std::size_t>(hint, 128));
  write_server_message(out, message);
  // This runs after the write, so the hint records the finished message's size for the next
  // message of the same kind.
  json::detail::text_done(out, hint);
  return out;
}

}  // namespace zorvane_scene::wire
