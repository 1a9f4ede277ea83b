// Lidar sweeps of the hub's scene: now, on a copy taken under the scene
// lock, or at an instant of the last bake, on its copy; each with the
// measuring band of the lidar in the scene the sweep used.

#include <algorithm>
#include <string>
#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/error.hpp"

namespace _core::hub {

using zorvane_scene::Scene;
using zorvane_scene::scan::LidarScan;
using zorvane_scene::scan::ScanNoise;

namespace {

constexpr const char* kNothingBaked = "nothing baked yet — simulate a sequence first";

// The band of the lidar the scan just used; its absence is the core's fault.
SceneHub::Band band_of(const Scene& scene, std::string_view name) {
  const auto it = std::find_if(scene.lidars.begin(), scene.lidars.end(), [&](const auto& l) { return l.name == name; });
  if (it == scene.lidars.end()) throw zorvane_base::InternalError("the scan resolved this lidar");
  return it->range;
}

}  // namespace

zorvane_base::Result<std::pair<LidarScan, SceneHub::Band>, std::string> SceneHub::lidar_scan(
    std::string_view name, std::optional<double> t, const std::optional<ScanNoise>& noise) const {
  using Out = zorvane_base::Result<std::pair<LidarScan, Band>, std::string>;
  if (t) {
    const auto bake = baked();
    if (!bake) return std::unexpected(std::string(kNothingBaked));
    auto sweep = zorvane_scene::scan::lidar_scan_at(bake->first, bake->second, name, *t, noise);
    if (!sweep) return std::unexpected(sweep.error().message());
    return std::pair{std::move(*sweep), band_of(bake->first, name)};
  }
  // On a copy: a sweep may take seconds, and the cell stays answered
  // meanwhile, to the studios above all.
  const Scene scene = snapshot();
  auto sweep = zorvane_scene::scan::lidar_scan(scene, name, noise);
  if (!sweep) return std::unexpected(sweep.error().message());
  return Out(std::pair{std::move(*sweep), band_of(scene, name)});
}

zorvane_base::Result<std::pair<std::vector<LidarScan>, SceneHub::Band>, std::string> SceneHub::scan_sweep(
    std::string_view name, const std::optional<ScanNoise>& noise, double fps) const {
  const auto bake = baked();
  if (!bake) return std::unexpected(std::string(kNothingBaked));
  auto frames = zorvane_scene::scan::scan_sweep(bake->first, bake->second, name, noise, fps);
  if (!frames) return std::unexpected(frames.error().message());
  return std::pair{std::move(*frames), band_of(bake->first, name)};
}

}  // namespace _core::hub
