#pragma once
// The paint film a baked spray cycle leaves on one target obstacle: the
// walk that lays the applicator's footprint on the target's patches
// (incidence, distance, shadowing by other obstacles and by the part
// itself, overspray traced to the other obstacles), the statistics a paint
// engineer reads off the result, and the colouring and colour key the film
// is shown with. The walk runs in the target's own frame at its scene pose.
// Metres of wet film, m², m³, seconds, radians; colours are linear RGB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/obstacle.hpp"
#include "zorvane_scene/records/coat/coat.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"

namespace zorvane_scene {
class Scene;
namespace rollout {
struct SequenceTimeline;
}
}  // namespace zorvane_scene

namespace zorvane_scene::coat {

using Rgb = std::array<float, 3>;

// How a film is coloured; Auto is a request only, resolved to Spec with a
// band and to Amount without.
enum class FilmStyle { Auto, Amount, Spec };

// The resolved colouring of one film, shared by its stages and its key.
struct FilmPalette {
  std::optional<std::pair<double, double>> spec;  // (low, high), m
  std::array<Rgb, 10> colors{};                   // the amount ramp, lightest first
  double scale = 0;  // m: where the ramp reaches its last colour
  Rgb bare{};
  FilmStyle style = FilmStyle::Amount;  // never Auto

  static FilmPalette resolve(FilmStyle style, const std::optional<std::pair<double, double>>& spec,
                             const std::optional<Rgb>& paint_color, const std::optional<Rgb>& substrate,
                             const std::optional<Rgb>& target_color, double largest);
};

// The linear value of an 8-bit sRGB code, worked out in 32-bit floats.
Rgb srgb_to_linear(std::uint32_t code);

// One colour per thickness, in order.
std::vector<Rgb> film_colors(std::span<const double> thickness, const FilmPalette& palette);
// The colour key, top row first; labels are whole micrometres.
std::vector<LegendStop> film_legend(const FilmPalette& palette);

struct CoatOptions {
  std::optional<std::pair<double, double>> spec;  // acceptable band (low, high), m
  std::optional<Eigen::Vector3d> facing;          // world direction of the face that counts
  std::optional<std::string> gate;                // enable signal lane
  std::optional<Rgb> paint_color;
  std::optional<Rgb> substrate;
  double patch_size = 0.005;                     // m
  double dt = 0.01;                              // s
  double max_incidence = 1.0471975511965979;     // rad; clamped to [0, π/2]
  double facing_tolerance = 1.0471975511965979;  // rad; clamped to [0, π]
  bool occlusion = true;
  FilmStyle style = FilmStyle::Auto;
};

// The film a cycle left on its target.
struct FilmCoat {
  std::optional<double> in_spec_ratio;
  std::optional<std::pair<double, double>> spec;
  FilmPalette palette;
  std::string target;
  zorvane_mesh::MeshData mesh;  // the patches, target frame, one colour per patch
  std::vector<double> thickness;  // m, per patch
  std::vector<bool> addressed;
  std::vector<std::pair<std::string, double>> overspray;           // per obstacle, scene order, > 0 only
  std::vector<std::pair<std::string, double>> sprayed_by_brush;    // "" for strokes without a brush
  std::vector<std::pair<std::string, double>> deposited_by_brush;
  zorvane_base::Pose pose;  // the target's world pose at coat time
  double patch_size = 0;
  std::uint64_t patch_count = 0;
  double surface_area = 0;
  double total_area = 0;  // addressed area: the statistics run over it
  double mean = 0;
  double min = 0;
  double max = 0;
  double sigma = 0;
  double uncoated_area = 0;
  double thin_area = 0;
  double thick_area = 0;
  double sprayed_volume = 0;
  double deposited_volume = 0;  // anywhere on the target
  double gun_on_time = 0;
  double too_close_time = 0;
  double lost_volume = 0;
};

// The film as it stood at one time of a staged walk.
struct FilmStage {
  zorvane_mesh::MeshData mesh;  // the film's mesh, coloured with its palette
  double time = 0;
  double deposited = 0;  // m³ on the target by then
};

// The most steps, sub-steps and stages one walk may take.
inline constexpr std::uint64_t kMaxFilmSteps = 10'000'000;
inline constexpr std::uint64_t kMaxFilmSubsteps = 100'000'000;
inline constexpr std::size_t kMaxFilmStages = 10'000;

// Walks the robot's baked cycle in `stages` equal slices (0 and 1 both one)
// and returns the film with a stage after every slice that changed the
// deposit; a single slice that sprayed is one stage, so that a short cycle
// still animates. The tool is the pose of
// `tcp_link` of scene robot `robot` (its track's base at each instant when
// it has one, the scene base otherwise); the target keeps its scene pose.
// Refusals in order: patch size, dt, step and stage caps, target, its
// surface, the trigger, the patches, the sub-step cap.
zorvane_base::Result<std::pair<FilmCoat, std::vector<FilmStage>>, CoatError> spray_coat_staged(
    const Scene& scene, const rollout::SequenceTimeline& timeline, std::string_view target, std::size_t robot,
    zorvane_model::LinkIndex tcp_link, const std::optional<Applicator>& applicator, const CoatOptions& options,
    std::size_t stages);

// The film alone: one slice, no stage kept.
zorvane_base::Result<FilmCoat, CoatError> spray_coat(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                     std::string_view target, std::size_t robot,
                                                     zorvane_model::LinkIndex tcp_link,
                                                     const std::optional<Applicator>& applicator,
                                                     const CoatOptions& options);

}  // namespace zorvane_scene::coat
