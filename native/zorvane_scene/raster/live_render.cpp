#include "zorvane_scene/raster/live_render.hpp"

#include <algorithm>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/world_view.hpp"

namespace zorvane_scene::raster {

using zorvane_base::cat;

// Emptying both slots makes the next scene call rebuild at the new cell. m_said is kept, so a
// rebuild queues no text already said.
void LiveRender::set_decimate(std::optional<double> cell) {
  m_decimate = cell;
  m_scenes = {};
}

const RenderScene& LiveRender::scene(const rollout::WorldView& world, RenderGeometry geometry) {
  // The geometry's enum value indexes the two-slot m_scenes array.
  std::optional<RenderScene>& slot = m_scenes[static_cast<std::size_t>(geometry)];
  if (!slot) {
    slot = RenderScene::build(world.cell(), geometry, m_decimate);
    if (auto warning = stand_in_warning(world.cell(), *slot)) {
      // m_said holds every text ever queued, so a text is queued once per state, even across
      // rebuilds. m_pending holds only those not yet taken.
      if (std::find(m_said.begin(), m_said.end(), *warning) == m_said.end()) {
        m_said.push_back(*warning);
        m_pending.push_back(std::move(*warning));
      }
    }
  }
  return *slot;
}

// Hands over the queued texts and leaves the queue empty, so a second call without a new build
// returns nothing.
std::vector<std::string> LiveRender::take_warnings() { return std::exchange(m_pending, {}); }

std::optional<std::size_t> LiveRender::triangle_count(RenderGeometry geometry) const {
  const std::optional<RenderScene>& slot = m_scenes[static_cast<std::size_t>(geometry)];
  // Never builds: an unbuilt geometry reports none rather than zero.
  if (!slot) return std::nullopt;
  return slot->triangle_count();
}

std::optional<Frame> render(const rollout::WorldView& world, LiveRender& state, std::size_t camera,
                            std::uint32_t width, std::uint32_t height, RenderGeometry geometry, bool shaded) {
  const Scene& cell = world.cell();
  // Checked before the scene is built, so a bad index builds nothing.
  if (camera >= cell.cameras.size()) return std::nullopt;
  const auto X_WC = world.camera_pose(camera);
  if (!X_WC) return std::nullopt;
  const RenderScene& built = state.scene(world, geometry);
  // Sides of 0 become 1. A null lighting pointer gives an unlit frame with no colours.
  return built.render(cell, world.poses(), cell.cameras[camera], *X_WC, std::max<std::uint32_t>(width, 1),
                      std::max<std::uint32_t>(height, 1), shaded ? &state.lighting() : nullptr);
}

zorvane_base::Result<Frame, std::string> live_picture(const rollout::WorldView& world, LiveRender& state,
                                                      std::string_view camera, std::uint64_t width,
                                                      std::uint64_t height, RenderGeometry geometry, bool shaded) {
  const Scene& cell = world.cell();
  std::size_t index = cell.cameras.size();
  // The first camera with a matching name wins, so a duplicate name is never reached.
  for (std::size_t i = 0; i < cell.cameras.size(); ++i) {
    if (cell.cameras[i].name == camera) {
      index = i;
      break;
    }
  }
  if (index == cell.cameras.size()) return std::unexpected(cat("unknown camera `", camera, "`"));
  if (width == 0 || height == 0) return std::unexpected(std::string("width and height must be positive"));
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    return std::unexpected(std::string("width and height must be at most 4096"));
  }
  // The casts lose nothing, because both sides were just checked against kMaxPictureSide.
  auto frame = render(world, state, index, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                      geometry, shaded);
  // The index is valid here, so render's none can only mean the camera pose did not resolve.
  if (!frame) return std::unexpected(cat("camera `", camera, "`: mount does not resolve"));
  return std::move(*frame);
}

}  // namespace zorvane_scene::raster
