#pragma once
// The server messages that carry one whole collection of the cell, in the
// scene's order, never a difference: `sensors`, `devices`, `cameras`,
// `lidars`, `scenarios`, `effects` (the weld-flash bindings), `motions`
// and `toolpaths` (the overlays). The caller holds the scene lock.

#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/effect_msg.hpp"
#include "zorvane_scene/wire/motion_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/scenario_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

struct SensorsMessage {
  std::vector<SensorMsg> sensors;
};
struct DevicesMessage {
  std::vector<DeviceMsg> devices;
};
struct CamerasMessage {
  std::vector<CameraMsg> cameras;
};
struct LidarsMessage {
  std::vector<LidarMsg> lidars;
};
struct ScenariosMessage {
  std::vector<ScenarioMsg> scenarios;
};
struct EffectsMessage {
  std::vector<FlashMsg> flashes;
};
struct MotionsMessage {
  std::vector<MotionMsg> motions;
};
struct ToolpathsMessage {
  std::vector<ToolpathOverlayMsg> toolpaths;
};

SensorsMessage sensors_message(const Scene& scene);
DevicesMessage devices_message(const Scene& scene);
CamerasMessage cameras_message(const Scene& scene);
LidarsMessage lidars_message(const Scene& scene);
ScenariosMessage scenarios_message(const Scene& scene);
EffectsMessage effects_message(const Scene& scene);
// Every motion against the scene's robot list.
MotionsMessage motions_message(const Scene& scene);
// The overlay polylines of every toolpath with its check marks; a toolpath
// in a frame the scene does not have is left out.
ToolpathsMessage toolpaths_message(const Scene& scene);

}  // namespace zorvane_scene::wire
