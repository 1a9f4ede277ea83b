#pragma once
// Pictures of a live world: the renderer's share of one world (its
// lighting, its mesh decimation cell and the two render scenes, visual and
// collision, each built on the first picture that asks for it) and the
// pictures taken through the world's cameras.
//
// The state is kept beside the live rollout rather than inside it: the
// rollout's stages never read it, and one world's pictures are taken on one
// thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/raster/render_scene.hpp"

namespace zorvane_scene::rollout {
class WorldView;
}

namespace zorvane_scene::raster {

// The largest picture side a live rollout takes: a depth picture costs 16
// bytes a pixel, a colour one 26, so 4096 a side is already about 440 MB.
inline constexpr std::uint64_t kMaxPictureSide = 4096;

class LiveRender {
 public:
  // Value type: copies share the render scenes' triangles.
  const Lighting& lighting() const { return m_lighting; }
  void set_lighting(const Lighting& lighting) { m_lighting = lighting; }
  std::optional<double> decimate() const { return m_decimate; }
  // Stores the cell (none: full detail) and drops both render scenes.
  void set_decimate(std::optional<double> cell);
  // The render scene of `geometry`, built from the world's cell on first use.
  const RenderScene& scene(const rollout::WorldView& world, RenderGeometry geometry);
  // Its triangle count; none while it is not built.
  std::optional<std::size_t> triangle_count(RenderGeometry geometry) const;
  // The warnings of the render scenes built since the last call (links
  // drawn by their collision shapes), each text once in this state's life:
  // a rebuild after a change of cell says nothing new.
  std::vector<std::string> take_warnings();
  bool has_warnings() const { return !m_pending.empty(); }

 private:
  Lighting m_lighting;
  std::optional<double> m_decimate;
  std::array<std::optional<RenderScene>, 2> m_scenes;  // by RenderGeometry
  std::vector<std::string> m_pending;  // written by scene, read by take_warnings
  std::vector<std::string> m_said;     // every text queued so far
};

// A picture through the world's camera `camera` (an index into its cell's
// cameras), lit by the state's lighting when `shaded`; none for an index
// out of range or a camera whose mount does not resolve. Sides of 0 read as 1.
std::optional<Frame> render(const rollout::WorldView& world, LiveRender& state, std::size_t camera,
                            std::uint32_t width, std::uint32_t height, RenderGeometry geometry, bool shaded);

// A picture as a live rollout's render and render_rgb take it, the camera
// by name, refused in this order: "unknown camera `{}`", "width and height
// must be positive", "width and height must be at most 4096", "camera `{}`:
// mount does not resolve".
zorvane_base::Result<Frame, std::string> live_picture(const rollout::WorldView& world, LiveRender& state,
                                                      std::string_view camera, std::uint64_t width,
                                                      std::uint64_t height, RenderGeometry geometry, bool shaded);

}  // namespace zorvane_scene::raster
