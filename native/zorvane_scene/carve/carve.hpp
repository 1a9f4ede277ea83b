#pragma once
// Stock carving: the stock obstacle voxelised in its own frame, a
// cylindrical cutter swept along a robot's baked tool path through it, and
// the machined part as a coloured triangle mesh with its volumes; and the
// staged timeline that shows such a process (or any staged display, such
// as a paint film building up) progressing over a baked cycle.
//
// Frames: S is the stock, W the world, L the tool link. The cutter occupies
// the segment from the link origin along the link's +z for its length.
// Metres, seconds, m³.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_scene {
class Scene;
namespace rollout {
struct SequenceTimeline;
}
}  // namespace zorvane_scene

namespace zorvane_scene::carve {

using zorvane_base::Pose;

namespace carve_error {
struct UnknownStock {
  std::string name;  // "unknown obstacle `{}`"
  friend bool operator==(const UnknownStock&, const UnknownStock&) = default;
};
struct NoStockGeometry {
  std::string stock;  // "stock `{}` has no collision geometry to voxelize"
  friend bool operator==(const NoStockGeometry&, const NoStockGeometry&) = default;
};
struct TooManyCells {
  // "voxel size {} m over the stock needs {} cells (cap {}); use a coarser voxel"
  double voxel_size = 0;
  std::string cells;  // decimal: the count can exceed every integer type
  std::uint64_t cap = 0;
  friend bool operator==(const TooManyCells&, const TooManyCells&) = default;
};
struct BadVoxelSize {
  double voxel_size = 0;  // "voxel size must be positive, got {}"
  friend bool operator==(const BadVoxelSize&, const BadVoxelSize&) = default;
};
struct BadCutter {  // "cutter radius/length must be positive"
  friend bool operator==(const BadCutter&, const BadCutter&) = default;
};
// A walk that would not end, or would take unbounded time or memory
// ("dt must be positive, got {}"), shown as it stands.
struct BadWalk {
  std::string text;
  friend bool operator==(const BadWalk&, const BadWalk&) = default;
};
}  // namespace carve_error

class CarveError : public zorvane_base::ErrorSet<carve_error::UnknownStock, carve_error::NoStockGeometry,
                                                 carve_error::TooManyCells, carve_error::BadVoxelSize,
                                                 carve_error::BadCutter, carve_error::BadWalk> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string to_string() const { return message(); }
  std::string debug() const;
};

inline constexpr std::uint64_t kMaxCells = 50'000'000;
// The walk over the cycle and the stage count are bounded too: a tiny dt
// or a huge stage count would otherwise run (or allocate) without end.
inline constexpr double kMaxWalkSteps = 10'000'000;
inline constexpr std::size_t kMaxStages = 10'000;

struct CarveOptions {
  double voxel_size = 0.001;     // m, cube edge
  double cutter_radius = 0.004;  // m
  double cutter_length = 0.03;   // m, from the tool point along the link's +z
  double dt = 0.01;              // s, walk step over the cycle
  std::array<float, 3> stock_color{0.58f, 0.60f, 0.63f};  // linear RGB, the stock's own skin
  std::array<float, 3> cut_color{0.92f, 0.94f, 0.98f};    // linear RGB, surfaces the cutter made
};

// One byte per cell, 1 material and 0 empty, x fastest:
// index = i + nx·(j + ny·k); the cell (i, j, k) has its centre at
// origin + voxel_size·(i + ½, j + ½, k + ½).
struct VoxelGrid {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();  // the box's minimum corner, stock frame
  double voxel_size = 0;
  std::array<std::size_t, 3> n{0, 0, 0};
  std::vector<std::uint8_t> cells;
};

struct CarveStage {
  zorvane_mesh::MeshData mesh;  // stock frame
  double time = 0;              // s: the slice's last cut
  double removed_volume = 0;    // m³ up to this slice
};

struct CarvedStock {
  zorvane_mesh::MeshData mesh;  // stock frame, one colour per triangle
  Pose pose;                    // the stock's world pose: place the mesh with it
  double voxel_size = 0;
  double initial_volume = 0;
  double removed_volume = 0;
  double remaining_volume = 0;
  std::vector<CarveStage> stages;  // empty from carve_stock
};

// Carves the stock over the cycle in `stages` equal time slices (at least
// one), recording the part after every slice that removed material. The
// robot index selects the scene robot and its track; the cutter sits at
// the origin of `link`. The robot stands at its track's base pose at each
// instant (a robot on a track or vehicle), else at its scene base; the
// stock keeps its scene pose. Checks, in order: voxel size, cutter, walk
// (dt, step and stage caps), stock, its geometry, the cell cap; all before
// the grid is allocated.
zorvane_base::Result<CarvedStock, CarveError> carve_stock_staged(const Scene& scene,
                                                                 const rollout::SequenceTimeline& timeline,
                                                                 std::string_view stock, std::size_t robot,
                                                                 zorvane_model::LinkIndex link,
                                                                 const CarveOptions& options, std::size_t stages);
// One slice, no stages kept.
zorvane_base::Result<CarvedStock, CarveError> carve_stock(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::string_view stock, std::size_t robot,
                                                          zorvane_model::LinkIndex link, const CarveOptions& options);

// The outer surface of the grid's material cells, merged into rectangles
// per layer, every triangle facing away from the material; a face whose
// outside neighbour was material in `initial` (a machined face) takes
// `cut_color`, every other face `stock_color`. `initial` has the grid's
// cell count.
zorvane_mesh::MeshData boundary_mesh(const VoxelGrid& grid, std::span<const std::uint8_t> initial,
                                     const std::array<float, 3>& stock_color, const std::array<float, 3>& cut_color);

// A copy of the timeline whose tracks of `target` are replaced by one that
// holds it at `pose` until the first stage's time and hides it after, and
// which gains one track per stage obstacle, held at `pose` from its time
// to the next stage's (the last to the cycle's end) and hidden otherwise.
// `times` has one entry per name. Used by every staged display.
rollout::SequenceTimeline staged_timeline(const rollout::SequenceTimeline& timeline, std::string_view target,
                                          const Pose& pose, std::span<const std::string> names,
                                          std::span<const double> times);

}  // namespace zorvane_scene::carve
