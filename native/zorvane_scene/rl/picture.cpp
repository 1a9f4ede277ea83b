/*
 * Resolves a channel's camera name and picture size to a camera index, and hands out one row's
 * renderings through a memo. picture runs when a spec is bound. picture_of runs for each request
 * while a row is filled: it searches the memo by equality of the whole request before rendering,
 * and it keeps every result it renders, an empty one included, so a camera that gave nothing is
 * not tried again in the same row.
 */
#include "zorvane_scene/rl/picture.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::rl {

using zorvane_base::cat;

zorvane_base::Result<std::size_t, std::string> picture(std::span<const seq::Camera> cameras, std::string_view name,
                                                       std::uint64_t width, std::uint64_t height) {
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    if (cameras[i].name != name) continue;
    if (width < 1 || height < 1 || width > raster::kMaxPictureSide || height > raster::kMaxPictureSide) {
      return std::unexpected(cat("observation: camera `", name, "`: picture size ", width, "×", height,
                                 " must be 1..=4096 a side"));
    }
    return i;
  }
  return std::unexpected(cat("observation: unknown camera `", name, "`"));
}

const raster::Frame* picture_of(PictureMemo& memo, const rollout::WorldView& world, raster::LiveRender& state,
                                const PictureRequest& request) {
  for (const auto& [asked, frame] : memo.entries) {
    if (asked == request) return frame ? &*frame : nullptr;
  }
  // emplace_back can move the earlier entries, which is why a returned pointer lasts only until
  // the next call on the memo.
  memo.entries.emplace_back(request, raster::render(world, state, request.camera, request.width, request.height,
                                                    request.geometry, request.shaded));
  const auto& frame = memo.entries.back().second;
  return frame ? &*frame : nullptr;
}

}  // namespace zorvane_scene::rl
