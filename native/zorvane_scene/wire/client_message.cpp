/*
 * Describes how each client request is read from JSON: a tagged union keyed by "type", with one
 * variant per request giving its tag, record name and fields. `read_client_message` parses text
 * into that union and wraps any parse failure as a `WireError`. `client_message_tag` finds the tag
 * of the alternative a message holds through the same description, so this one table serves both
 * reading and naming.
 */
#include "zorvane_scene/wire/client_message.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using namespace client;

const json::UnionDesc& ClientMessage::json_desc() {
  // The description is built on the first call and kept in a function-local static, which C++
  // initialises once even under concurrent first calls; later calls return the same object.
  static const auto d = json::tagged_union<ClientMessage>("ClientMessage", "type", [](auto& u) {
    // Each registration pairs the tag read from the "type" key with a record name, and throughout
    // this table the tag is the snake_case form of that name. Registration order fixes each
    // variant's position in the description's `variants` list, which `client_message_tag` reaches
    // through `by_alt`.
    u.template variant<SetJointPositions>("set_joint_positions", "SetJointPositions", [](auto& r) {
      r.field("robot", &SetJointPositions::robot);
      r.field("positions", &SetJointPositions::positions);
    });
    u.template variant<SetTcpTarget>("set_tcp_target", "SetTcpTarget", [](auto& r) {
      r.field("robot", &SetTcpTarget::robot);
      r.field("link", &SetTcpTarget::link);
      r.field("pose", &SetTcpTarget::pose);
      r.field("group", &SetTcpTarget::group);
    });
    u.template variant<SetRobotBasePose>("set_robot_base_pose", "SetRobotBasePose", [](auto& r) {
      r.field("robot", &SetRobotBasePose::robot);
      r.field("pose", &SetRobotBasePose::pose);
    });
    u.template variant<AddObstacle>("add_obstacle", "AddObstacle",
                                    [](auto& r) { r.field("obstacle", &AddObstacle::obstacle); });
    u.template variant<UpdateObstaclePose>("update_obstacle_pose", "UpdateObstaclePose", [](auto& r) {
      r.field("name", &UpdateObstaclePose::name);
      r.field("pose", &UpdateObstaclePose::pose);
    });
    // Both lists are marked defaulted here, unlike the single-obstacle `update_obstacle_pose`
    // above, which names one obstacle and one pose.
    u.template variant<UpdatePoses>("update_poses", "UpdatePoses", [](auto& r) {
      r.field("obstacles", &UpdatePoses::obstacles).defaulted();
      r.field("frames", &UpdatePoses::frames).defaulted();
    });
    u.template variant<UpdateObstacleGeometry>("update_obstacle_geometry", "UpdateObstacleGeometry", [](auto& r) {
      r.field("name", &UpdateObstacleGeometry::name);
      r.field("geometry", &UpdateObstacleGeometry::geometry);
    });
    u.template variant<RemoveObstacle>("remove_obstacle", "RemoveObstacle",
                                       [](auto& r) { r.field("name", &RemoveObstacle::name); });
    u.template variant<SetObstacleEnabled>("set_obstacle_enabled", "SetObstacleEnabled", [](auto& r) {
      r.field("name", &SetObstacleEnabled::name);
      r.field("enabled", &SetObstacleEnabled::enabled);
    });
    u.template variant<AttachObstacle>("attach_obstacle", "AttachObstacle", [](auto& r) {
      r.field("name", &AttachObstacle::name);
      r.field("robot", &AttachObstacle::robot);
      r.field("link", &AttachObstacle::link);
      r.field("touch_links", &AttachObstacle::touch_links);
      r.field("group", &AttachObstacle::group);
    });
    u.template variant<DetachObstacle>("detach_obstacle", "DetachObstacle",
                                       [](auto& r) { r.field("name", &DetachObstacle::name); });
    u.template variant<PlanRequest>("plan_request", "PlanRequest", [](auto& r) {
      r.field("robot", &PlanRequest::robot);
      r.field("goal_positions", &PlanRequest::goal_positions);
      r.field("group", &PlanRequest::group);
    });
    u.template variant<AddSegment>("add_segment", "AddSegment", [](auto& r) {
      r.field("motion", &AddSegment::motion);
      r.field("robot", &AddSegment::robot);
      r.field("segment", &AddSegment::segment);
      r.field("group", &AddSegment::group);
    });
    u.template variant<RemoveSegment>("remove_segment", "RemoveSegment", [](auto& r) {
      r.field("motion", &RemoveSegment::motion);
      r.field("index", &RemoveSegment::index);
    });
    u.template variant<ClearMotion>("clear_motion", "ClearMotion", [](auto& r) { r.field("motion", &ClearMotion::motion); });
    u.template variant<RemoveMotion>("remove_motion", "RemoveMotion",
                                     [](auto& r) { r.field("motion", &RemoveMotion::motion); });
    u.template variant<PlanMotion>("plan_motion", "PlanMotion", [](auto& r) { r.field("motion", &PlanMotion::motion); });
    u.template variant<UpsertSequence>("upsert_sequence", "UpsertSequence",
                                       [](auto& r) { r.field("sequence", &UpsertSequence::sequence); });
    u.template variant<RemoveSequence>("remove_sequence", "RemoveSequence",
                                       [](auto& r) { r.field("name", &RemoveSequence::name); });
    u.template variant<DefineSignal>("define_signal", "DefineSignal", [](auto& r) {
      r.field("name", &DefineSignal::name);
      r.field("initial", &DefineSignal::initial);
    });
    u.template variant<RemoveSignal>("remove_signal", "RemoveSignal", [](auto& r) { r.field("name", &RemoveSignal::name); });
    // `simulate_sequence` and `simulate_sequences` describe the same scenario, `max_duration` and
    // physics fields; they differ only in taking one name or a list of names.
    u.template variant<SimulateSequence>("simulate_sequence", "SimulateSequence", [](auto& r) {
      r.field("name", &SimulateSequence::name);
      r.field("scenario", &SimulateSequence::scenario);
      r.field("max_duration", &SimulateSequence::max_duration);
      r.field("physics", &SimulateSequence::physics);
    });
    u.template variant<SimulateSequences>("simulate_sequences", "SimulateSequences", [](auto& r) {
      r.field("names", &SimulateSequences::names);
      r.field("scenario", &SimulateSequences::scenario);
      r.field("max_duration", &SimulateSequences::max_duration);
      r.field("physics", &SimulateSequences::physics);
    });
    u.template variant<SimulatePhysics>("simulate_physics", "SimulatePhysics", [](auto& r) {
      r.field("duration", &SimulatePhysics::duration);
      r.field("scenario", &SimulatePhysics::scenario);
    });
    // Has the fields of `simulate_sequences` plus `stream`, but here names and physics are marked
    // defaulted, while in `simulate_sequences` they are not.
    u.template variant<StartBake>("start_bake", "StartBake", [](auto& r) {
      r.field("names", &StartBake::names).defaulted();
      r.field("scenario", &StartBake::scenario);
      r.field("max_duration", &StartBake::max_duration);
      r.field("physics", &StartBake::physics).defaulted();
      r.field("stream", &StartBake::stream);
    });
    // Registered with no field callback, as is `release` below, so only the tag is described for
    // these two requests.
    u.template variant<StopBake>("stop_bake", "StopBake");
    u.template variant<Drag>("drag", "Drag", [](auto& r) {
      r.field("name", &Drag::name);
      r.field("local", &Drag::local);
      r.field("target", &Drag::target);
    });
    u.template variant<Release>("release", "Release");
    u.template variant<ExportUsd>("export_usd", "ExportUsd", [](auto& r) { r.field("fps", &ExportUsd::fps); });
    u.template variant<UpsertScenario>("upsert_scenario", "UpsertScenario",
                                       [](auto& r) { r.field("scenario", &UpsertScenario::scenario); });
    u.template variant<RemoveScenario>("remove_scenario", "RemoveScenario",
                                       [](auto& r) { r.field("name", &RemoveScenario::name); });
    u.template variant<UpsertSensor>("upsert_sensor", "UpsertSensor", [](auto& r) { r.field("sensor", &UpsertSensor::sensor); });
    u.template variant<RemoveSensor>("remove_sensor", "RemoveSensor", [](auto& r) { r.field("name", &RemoveSensor::name); });
    u.template variant<UpsertDevice>("upsert_device", "UpsertDevice", [](auto& r) { r.field("device", &UpsertDevice::device); });
    u.template variant<RemoveDevice>("remove_device", "RemoveDevice", [](auto& r) { r.field("name", &RemoveDevice::name); });
    u.template variant<UpsertCamera>("upsert_camera", "UpsertCamera", [](auto& r) { r.field("camera", &UpsertCamera::camera); });
    u.template variant<RemoveCamera>("remove_camera", "RemoveCamera", [](auto& r) { r.field("name", &RemoveCamera::name); });
    u.template variant<UpsertLidar>("upsert_lidar", "UpsertLidar", [](auto& r) { r.field("lidar", &UpsertLidar::lidar); });
    u.template variant<RemoveLidar>("remove_lidar", "RemoveLidar", [](auto& r) { r.field("name", &RemoveLidar::name); });
    u.template variant<ScanLidar>("scan_lidar", "ScanLidar", [](auto& r) {
      r.field("name", &ScanLidar::name);
      r.field("t", &ScanLidar::t);
    });
    // The node, binding and declaration fields are I/O map records, which is why `io_map_json.hpp`
    // is included.
    u.template variant<UpsertIoNode>("upsert_io_node", "UpsertIoNode", [](auto& r) { r.field("node", &UpsertIoNode::node); });
    u.template variant<RemoveIoNode>("remove_io_node", "RemoveIoNode", [](auto& r) { r.field("name", &RemoveIoNode::name); });
    u.template variant<BindIo>("bind_io", "BindIo", [](auto& r) { r.field("binding", &BindIo::binding); });
    u.template variant<UnbindIo>("unbind_io", "UnbindIo", [](auto& r) {
      r.field("point", &UnbindIo::point);
      r.field("node", &UnbindIo::node);
    });
    u.template variant<DeclareIo>("declare_io", "DeclareIo", [](auto& r) { r.field("decl", &DeclareIo::decl); });
    u.template variant<UndeclareIo>("undeclare_io", "UndeclareIo", [](auto& r) { r.field("name", &UndeclareIo::name); });
    // `reassign` is the only field of this request and is marked defaulted.
    u.template variant<AutoAssignIo>("auto_assign_io", "AutoAssignIo",
                                     [](auto& r) { r.field("reassign", &AutoAssignIo::reassign).defaulted(); });
  });
  return d;
}

std::string_view client_message_tag(const ClientMessage& message) {
  // Uses the same static description as reading, so the first call here may be the one that builds
  // it.
  const auto& u = ClientMessage::json_desc();
  // `message.index()` is the alternative's position in the `std::variant`; `by_alt` maps it to the
  // registration's position in `variants`, whose tag is returned. For example, if the alternative
  // at index 0 is the one registered first, `by_alt[0]` is 0 and the tag is that registration's
  // tag.
  return u.variants[static_cast<std::size_t>(u.by_alt[message.index()])].tag;
}

zorvane_base::Result<ClientMessage, WireError> read_client_message(std::string_view text) {
  // Starts as the first alternative, constructed rather than value-initialized
  // (which would first zero the whole variant); the read replaces it.
  zorvane_base::Result<ClientMessage, WireError> message(std::in_place, std::in_place_index<0>);
  // On failure the partly read message is replaced by a `Parse` error carrying the reader's error,
  // so a caller never receives a half-filled message; on success the value read in place is
  // returned.
  if (auto e = json::read_text_into(*message, text, json::ReadOptions{.null_as_unit = true}))
    message = std::unexpected(WireError(wire_error::Parse{std::move(*e)}));
  return message;
}

}  // namespace zorvane_scene::wire
