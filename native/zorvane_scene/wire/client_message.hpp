#pragma once
// The studio client's commands: one JSON value per WebSocket text frame, an
// object internally tagged by `type` (the tag anywhere among the members)
// or an array of the tag and then the fields by position. 47 kinds, each
// one declaration in client_message.cpp; their positions there are the tag
// indices and the order of the tags in the "unknown variant" text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/motion_msg.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/scenario_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

namespace client {
using Name = std::string;
using MaybeName = std::optional<std::string>;

struct SetJointPositions { MaybeName robot; std::vector<double> positions; };
struct SetTcpTarget { MaybeName robot; Name link; PoseMsg pose; MaybeName group; };
struct SetRobotBasePose { MaybeName robot; PoseMsg pose; };
struct AddObstacle { ObstacleMsg obstacle; };
struct UpdateObstaclePose { Name name; PoseMsg pose; };
struct UpdatePoses { NamedPoseList obstacles; NamedPoseList frames; };
struct UpdateObstacleGeometry { Name name; GeometryMsg geometry; };
struct RemoveObstacle { Name name; };
struct SetObstacleEnabled { Name name; bool enabled = false; };
struct AttachObstacle {
  Name name;
  MaybeName robot;
  MaybeName link;
  std::optional<std::vector<std::string>> touch_links;
  MaybeName group;
};
struct DetachObstacle { Name name; };
struct PlanRequest { MaybeName robot; std::vector<double> goal_positions; MaybeName group; };
struct AddSegment { Name motion; MaybeName robot; SegmentMsg segment; MaybeName group; };
struct RemoveSegment { Name motion; std::uint64_t index = 0; };
struct ClearMotion { Name motion; };
struct RemoveMotion { Name motion; };
struct PlanMotion { Name motion; };
struct UpsertSequence { SequenceMsg sequence; };
struct RemoveSequence { Name name; };
struct DefineSignal { Name name; bool initial = false; };
struct RemoveSignal { Name name; };
struct SimulateSequence {
  Name name;
  MaybeName scenario;
  std::optional<double> max_duration;  // s
  std::optional<bool> physics;
};
struct SimulateSequences {
  std::vector<std::string> names;
  MaybeName scenario;
  std::optional<double> max_duration;  // s
  std::optional<bool> physics;
};
struct SimulatePhysics { double duration = 0; MaybeName scenario; };
struct StartBake {
  std::vector<std::string> names;
  MaybeName scenario;
  std::optional<double> max_duration;  // s
  bool physics = false;
  std::optional<std::uint32_t> stream;
};
struct StopBake {};
struct Drag { Name name; std::array<double, 3> local{0, 0, 0}; std::array<double, 3> target{0, 0, 0}; };
struct Release {};
struct ExportUsd { double fps = 0; };
struct UpsertScenario { ScenarioMsg scenario; };
struct RemoveScenario { Name name; };
struct UpsertSensor { SensorMsg sensor; };
struct RemoveSensor { Name name; };
struct UpsertDevice { DeviceMsg device; };
struct RemoveDevice { Name name; };
struct UpsertCamera { CameraMsg camera; };
struct RemoveCamera { Name name; };
struct UpsertLidar { LidarMsg lidar; };
struct RemoveLidar { Name name; };
struct ScanLidar { Name name; std::optional<double> t; };
struct UpsertIoNode { iomap::IoNode node; };
struct RemoveIoNode { Name name; };
struct BindIo { iomap::IoBinding binding; };
struct UnbindIo { iomap::IoPointId point; MaybeName node; };
struct DeclareIo { iomap::IoDecl decl; };
struct UndeclareIo { Name name; };
struct AutoAssignIo { bool reassign = false; };
}  // namespace client

struct ClientMessage
    : std::variant<client::SetJointPositions, client::SetTcpTarget, client::SetRobotBasePose, client::AddObstacle,
                   client::UpdateObstaclePose, client::UpdatePoses, client::UpdateObstacleGeometry,
                   client::RemoveObstacle, client::SetObstacleEnabled, client::AttachObstacle,
                   client::DetachObstacle, client::PlanRequest, client::AddSegment, client::RemoveSegment,
                   client::ClearMotion, client::RemoveMotion, client::PlanMotion, client::UpsertSequence,
                   client::RemoveSequence, client::DefineSignal, client::RemoveSignal, client::SimulateSequence,
                   client::SimulateSequences, client::SimulatePhysics, client::StartBake, client::StopBake,
                   client::Drag, client::Release, client::ExportUsd, client::UpsertScenario,
                   client::RemoveScenario, client::UpsertSensor, client::RemoveSensor, client::UpsertDevice,
                   client::RemoveDevice, client::UpsertCamera, client::RemoveCamera, client::UpsertLidar,
                   client::RemoveLidar, client::ScanLidar, client::UpsertIoNode, client::RemoveIoNode,
                   client::BindIo, client::UnbindIo, client::DeclareIo, client::UndeclareIo,
                   client::AutoAssignIo> {
  using variant::variant;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// The tag of the kind a message holds ("plan_request").
std::string_view client_message_tag(const ClientMessage& message);

// Reads one text frame. Errors found while the frame text is read carry
// the position suffix " at line {} column {}"; those found while a kind's
// fields are converted carry none (Parse).
zorvane_base::Result<ClientMessage, WireError> read_client_message(std::string_view text);

}  // namespace zorvane_scene::wire
