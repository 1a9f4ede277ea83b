#include "zorvane_scene/wire/cell_messages.hpp"

#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

SensorsMessage sensors_message(const Scene& scene) {
  return SensorsMessage{detail::map_list<SensorMsg>(scene.sensors, sensor_msg)};
}

DevicesMessage devices_message(const Scene& scene) {
  return DevicesMessage{detail::map_list<DeviceMsg>(scene.devices, device_msg)};
}

CamerasMessage cameras_message(const Scene& scene) {
  return CamerasMessage{detail::map_list<CameraMsg>(scene.cameras, camera_msg)};
}

LidarsMessage lidars_message(const Scene& scene) {
  return LidarsMessage{detail::map_list<LidarMsg>(scene.lidars, lidar_msg)};
}

ScenariosMessage scenarios_message(const Scene& scene) {
  return ScenariosMessage{detail::map_list<ScenarioMsg>(scene.scenarios, scenario_msg)};
}

EffectsMessage effects_message(const Scene& scene) {
  return EffectsMessage{detail::map_list<FlashMsg>(scene.flashes, flash_msg)};
}

MotionsMessage motions_message(const Scene& scene) {
  return MotionsMessage{detail::map_list<MotionMsg>(
      scene.motions, [&](const motion::Motion& m) { return motion_msg(scene.robots, m); })};
}

zorvane_base::Result<ToolpathsMessage, WireError> toolpaths_message(const Scene& scene) {
  if (!scene.toolpaths.empty())
    return std::unexpected(WireError(wire_error::NotSupported{"the `toolpaths` message of a scene with toolpaths"}));
  return ToolpathsMessage{};
}

}  // namespace zorvane_scene::wire
