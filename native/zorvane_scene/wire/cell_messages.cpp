/*
 * Builds the server messages that each carry a whole collection of the cell. Most map every scene
 * entry through its record converter with `map_list`, keeping the scene's order. Motions also need
 * the scene's robot list to convert. Toolpaths are first turned into overlay polylines in the
 * scene and then joined with their check marks by path name.
 */
#include "zorvane_scene/wire/cell_messages.hpp"

#include "zorvane_scene/toolpath/plan/sampling.hpp"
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

ToolpathsMessage toolpaths_message(const Scene& scene) {
  ToolpathsMessage out;
  out.toolpaths.reserve(scene.toolpaths.size());
  // Each overlay line becomes one message polyline of x, y, z triples, with room reserved for all
  // its points.
  const auto points = [](const toolpath::Polyline& line) {
    PolylineMsg msg;
    msg.reserve(line.size());
    for (const auto& p : line) msg.push_back({p.x(), p.y(), p.z()});
    return msg;
  };
  for (const toolpath::Toolpath& path : scene.toolpaths) {
    // A toolpath in a frame the scene does not have cannot be placed: it
    // is left out, the others keep their order.
    const auto overlay = toolpath::overlay_polylines(scene, path);
    if (!overlay) continue;
    // The name is set first; feed, rapid and marks start empty and are filled below.
    ToolpathOverlayMsg msg{path.name, {}, {}, {}};
    for (const auto& line : overlay->feed) msg.feed.push_back(points(line));
    for (const auto& line : overlay->rapid) msg.rapid.push_back(points(line));
    // Marks are found by a linear scan matching the path's name; only the first matching entry is
    // used, and a path with no entry gets an empty marks list.
    for (const auto& [name, marks] : scene.toolpath_marks) {
      if (name != path.name) continue;
      for (const PathMark& mark : marks) msg.marks.push_back(PathMarkMsg{mark.position, mark.kind});
      break;
    }
    out.toolpaths.push_back(std::move(msg));
  }
  return out;
}

}  // namespace zorvane_scene::wire
