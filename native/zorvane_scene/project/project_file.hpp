#pragma once
// The project document: one whole cell as versioned JSON text. Version 2 is
// written (two-space indentation, 21 keys in fixed order, no final line
// feed); version 1 is read and migrated; any other version is refused.
// Reading and writing touch no scene and no file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/project/contact_msg.hpp"
#include "zorvane_scene/project/project_error.hpp"
#include "zorvane_scene/project/robot_msg.hpp"
#include "zorvane_scene/records/coat/coat_json.hpp"
#include "zorvane_scene/records/connections/connection_plan.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/records/toolpath/toolpath_msg.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/effect_msg.hpp"
#include "zorvane_scene/wire/motion_msg.hpp"
#include "zorvane_scene/wire/obstacle_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/scenario_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"

namespace zorvane_scene::project {

struct ProjectFile {
  std::uint32_t version = ProjectError::kVersion;
  std::vector<ProjectRobotMsg> robots;
  std::vector<wire::ObstacleMsg> obstacles;
  std::vector<wire::MotionMsg> motions;
  std::vector<wire::FrameMsg> frames;
  std::vector<wire::SequenceMsg> sequences;
  std::vector<wire::SignalDefMsg> signals;
  std::vector<wire::SensorMsg> sensors;
  std::vector<wire::DeviceMsg> devices;
  std::vector<wire::CameraMsg> cameras;
  std::vector<wire::LidarMsg> lidars;
  std::vector<wire::FlashMsg> flashes;
  std::vector<wire::ScenarioMsg> scenarios;
  std::vector<toolpath::ToolpathMsg> toolpaths;
  std::vector<AllowedContactMsg> allowed_contacts;
  std::vector<AllowedObjectContactMsg> allowed_object_contacts;
  std::vector<ApplicatorMsg> applicators;
  std::vector<coat::Brush> brushes;
  iomap::IoMap io;  // written "{}" when empty
  std::vector<part::PartEntry> parts;
  connections::ConnectionPlan connection_plan;  // left out when empty
  bool operator==(const ProjectFile&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();

  // The document as indented text. Cannot fail: a number JSON cannot hold
  // is written as null (which no reader takes back as a number).
  std::string to_json() const;
  // The same, refusing such a number with the field's path (NonFinite):
  // what every file and upload text is written with.
  zorvane_base::Result<std::string, ProjectError> to_json_checked() const;
  // Reads a version-1 or version-2 document; the result is version 2.
  // Fails with Json or UnsupportedVersion only.
  static zorvane_base::Result<ProjectFile, ProjectError> from_json(std::string_view text);
  // The JSON Schema (draft 2020-12) of the document, as indented text; the
  // same text on every call.
  static std::string json_schema();
};

}  // namespace zorvane_scene::project
