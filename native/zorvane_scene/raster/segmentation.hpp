#pragma once
// The segmentation ids of a scene's pictures: which number in an id picture
// names which body. Obstacle i (scene order) is i + 1; the links follow,
// robot by robot in scene order and link by link in model order, each link
// one id whether or not it has geometry. 0 is the background.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::raster {

// Every obstacle by its name, then every link as "robot/link", with its id.
std::vector<std::pair<std::string, std::int32_t>> segmentation_ids(const Scene& scene);

}  // namespace zorvane_scene::raster
