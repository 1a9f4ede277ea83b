/*
 * Names each id of a scene's id pictures: obstacles first, then every robot's links as
 * "robot/link", numbered in that order from 1.
 */
#include "zorvane_scene/raster/segmentation.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::raster {

std::vector<std::pair<std::string, std::int32_t>> segmentation_ids(const Scene& scene) {
  std::vector<std::pair<std::string, std::int32_t>> out;
  // One counter runs across obstacles and robots, so two obstacles and a three-link robot give ids
  // 1 to 5.
  std::int32_t id = 1;
  for (const Obstacle& o : scene.obstacles) out.emplace_back(o.name, id++);
  for (const SceneRobot& r : scene.robots) {
    for (const auto& link : r.model->links) out.emplace_back(zorvane_base::cat(r.name, "/", link.name), id++);
  }
  return out;
}

}  // namespace zorvane_scene::raster
