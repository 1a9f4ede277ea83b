#pragma once
// The camera pictures of observation channels: a channel is bound to a
// camera and a picture size once, when its spec is resolved; while one
// world's observation row is filled, each distinct picture is rendered once
// and shared by every channel that asks for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/raster/render_scene.hpp"
#include "zorvane_scene/records/seq/optics.hpp"

namespace zorvane_scene::rl {

// One picture a channel asks for.
struct PictureRequest {
  std::size_t camera = 0;  // index into the world scene's cameras
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  raster::RenderGeometry geometry = raster::RenderGeometry::Visual;
  bool shaded = false;
  bool operator==(const PictureRequest&) const = default;
};

// The pictures of one row, in the order first asked; none where the camera
// could not take one. Lives for one row.
struct PictureMemo {
  std::vector<std::pair<PictureRequest, std::optional<raster::Frame>>> entries;
};

// The index of the first camera named `name`, once the size is 1..=4096 a
// side; else "observation: unknown camera `{}`" or "observation: camera
// `{}`: picture size {}×{} must be 1..=4096 a side".
zorvane_base::Result<std::size_t, std::string> picture(std::span<const seq::Camera> cameras, std::string_view name,
                                                       std::uint64_t width, std::uint64_t height);

// The memo's picture for the request, rendered on first ask; null when the
// camera cannot take one. Valid until the next call on the memo.
const raster::Frame* picture_of(PictureMemo& memo, const rollout::WorldView& world, raster::LiveRender& state,
                                const PictureRequest& request);

}  // namespace zorvane_scene::rl
