/*
 * Carves a voxelized stock along the path of one robot link over a sequence timeline, reporting
 * failures as CarveError with text and debug forms. carve_stock_staged checks the options, fills a
 * grid with the stock's collision geometry (a cell is material when its centre is inside), then
 * walks the timeline in dt steps. At each step it poses the cutter, a flat-ended cylinder from the
 * link origin along the link's Z axis in the stock frame, and Carver clears the cells swept
 * between consecutive poses. At each stage boundary where material changed, boundary_mesh rebuilds
 * the surface, colouring faces the cutter exposed differently from the original skin.
 * staged_timeline then schedules the stock and each stage mesh so that each one is shown only over
 * its own time span.
 */
#include "zorvane_scene/carve/carve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::carve {

using zorvane_base::cat;
using zorvane_base::debug_str;
namespace e = carve_error;

namespace {

// One overload per error alternative, as std::visit requires, giving the user-facing text.
struct Message {
  std::string operator()(const e::UnknownStock& x) const { return cat("unknown obstacle `", x.name, "`"); }
  std::string operator()(const e::NoStockGeometry& x) const {
    return cat("stock `", x.stock, "` has no collision geometry to voxelize");
  }
  // The cell count arrives as text because it can exceed every built-in integer type.
  std::string operator()(const e::TooManyCells& x) const {
    return cat("voxel size ", x.voxel_size, " m over the stock needs ", x.cells, " cells (cap ", x.cap,
               "); use a coarser voxel");
  }
  std::string operator()(const e::BadVoxelSize& x) const { return cat("voxel size must be positive, got ", x.voxel_size); }
  std::string operator()(const e::BadCutter&) const { return "cutter radius/length must be positive"; }
  std::string operator()(const e::BadWalk& x) const { return x.text; }
};

// The same alternatives rendered with field names and exact numbers.
struct Debug {
  std::string operator()(const e::UnknownStock& x) const { return cat("UnknownStock(", debug_str(x.name), ")"); }
  std::string operator()(const e::NoStockGeometry& x) const { return cat("NoStockGeometry(", debug_str(x.stock), ")"); }
  std::string operator()(const e::TooManyCells& x) const {
    return cat("TooManyCells { voxel_size: ", zorvane_base::fmt_num_debug(x.voxel_size), ", cells: ", x.cells,
               ", cap: ", x.cap, " }");
  }
  std::string operator()(const e::BadVoxelSize& x) const {
    return cat("BadVoxelSize(", zorvane_base::fmt_num_debug(x.voxel_size), ")");
  }
  std::string operator()(const e::BadCutter&) const { return "BadCutter"; }
  std::string operator()(const e::BadWalk& x) const { return cat("BadWalk(", debug_str(x.text), ")"); }
};

}  // namespace

std::string CarveError::message() const { return std::visit(Message{}, m_v); }
std::string CarveError::debug() const { return std::visit(Debug{}, m_v); }

namespace {

// Decimal text of an unsigned 128-bit count.
std::string decimal(unsigned __int128 v) {
  // Without this the loop below never runs and zero would come out as an empty string.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    // Digits come out least significant first and are reversed afterwards: 120 builds "021", then
    // becomes "120".
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The cell counts along each axis, or the cap refusal. The counts are
// judged as doubles first: a product of three axes near 2^64 cells each
// would overflow any integer before it could be compared.
zorvane_base::Result<std::array<std::size_t, 3>, CarveError> grid_counts(const zorvane_collide::Aabb& box, double v) {
  std::array<double, 3> n{};
  // Each axis gets at least one cell, so a flat box still yields one layer; an extent of 10 at
  // voxel 3 gives ceil(3.33) = 4 cells.
  for (int a = 0; a < 3; ++a) n[a] = std::max(std::ceil((box.max[a] - box.min[a]) / v), 1.0);
  constexpr double kExact = 1099511627776.0;  // 2^40: three of these multiply exactly in 128 bits
  // Fast path when the double product is clearly within the cap; a NaN product fails both
  // comparisons and falls through to the checks below.
  if (n[0] * n[1] * n[2] <= static_cast<double>(kMaxCells) && n[0] * n[1] * n[2] >= 1)
    return std::array<std::size_t, 3>{static_cast<std::size_t>(n[0]), static_cast<std::size_t>(n[1]),
                                      static_cast<std::size_t>(n[2])};
  std::string cells;
  // Near the cap the double product is rounded, so the exact 128-bit product makes the final
  // decision whenever each axis is small enough for it to be exact.
  if (n[0] <= kExact && n[1] <= kExact && n[2] <= kExact) {
    const unsigned __int128 c = static_cast<unsigned __int128>(n[0]) * static_cast<unsigned __int128>(n[1]) *
                                static_cast<unsigned __int128>(n[2]);
    if (c <= kMaxCells)
      return std::array<std::size_t, 3>{static_cast<std::size_t>(n[0]), static_cast<std::size_t>(n[1]),
                                        static_cast<std::size_t>(n[2])};
    cells = decimal(c);
  } else {
    // Past 2^40 cells on some axis the product can only be reported approximately, through the
    // double.
    cells = zorvane_base::fmt_num(n[0] * n[1] * n[2]);
  }
  // The refusal carries the voxel size, the count as text and the cap for the message.
  return std::unexpected(CarveError(e::TooManyCells{v, std::move(cells), kMaxCells}));
}

// The tip and axis are both expressed in the stock's local frame, the frame the grid lives in.
struct CutterPose {
  Eigen::Vector3d c;  // tip, stock frame
  Eigen::Vector3d u;  // unit axis, stock frame
};

// Clears cells in the grid it references, so the grid must outlive the Carver.
class Carver {
 public:
  Carver(VoxelGrid& grid, const CarveOptions& o) : m_grid(grid), m_r(o.cutter_radius), m_l(o.cutter_length) {}

  // Removes the cells the cutter covers on its way from a to b; the number
  // removed.
  std::size_t sweep(const CutterPose& a, const CutterPose& b) {
    const double v = m_grid.voxel_size;
    const double dist = (b.c - a.c).norm();
    // A pose that is not a number cuts nothing (and must not reach the
    // integer conversions below).
    if (!std::isfinite(dist) || !a.u.allFinite() || !b.u.allFinite()) return 0;
    // Placements sit at most half a voxel apart along the tip path; a tip moving 10 voxels gives
    // 20 steps and 21 placements, both ends included.
    const double steps = std::max(std::ceil(dist / (v / 2)), 1.0);
    // A jump across the whole grid still visits each placement's cells
    // only; the count of placements is bounded by the distance, which the
    // robot's reach bounds.
    const auto n = static_cast<std::size_t>(steps);
    std::size_t removed = 0;
    for (std::size_t m = 0; m <= n; ++m) {
      const double f = static_cast<double>(m) / static_cast<double>(n);
      const Eigen::Vector3d c = m == n ? b.c : Eigen::Vector3d(a.c * (1 - f) + b.c * f);
      // The axis is blended linearly and then renormalized, not interpolated on the sphere.
      Eigen::Vector3d u = a.u * (1 - f) + b.u * f;
      const double len = u.norm();
      if (!(len > 0)) continue;  // opposite axes halfway: no direction to cut along
      u /= len;
      removed += place(c, u);
      // Interrupts are polled once per placement, so a long sweep can still be stopped.
      m_interrupts.tick();
    }
    return removed;
  }

 private:
  // Clears every material cell whose centre lies within radius m_r of the axis and between the tip
  // and m_l along it; the return value is the number of cells cleared.
  std::size_t place(const Eigen::Vector3d& c, const Eigen::Vector3d& u) {
    const double v = m_grid.voxel_size;
    const Eigen::Vector3d tip2 = c + m_l * u;
    std::array<std::size_t, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
      // The candidate range is the bounding box of the axis segment grown by the radius; with
      // origin 0, voxel 1, tip x 5, far end 15 and radius 2 this gives low 3 and exclusive high
      // 18.
      const double low = std::floor((std::min(c[a], tip2[a]) - m_r - m_grid.origin[a]) / v);
      const double high = std::floor((std::max(c[a], tip2[a]) + m_r - m_grid.origin[a]) / v) + 1;
      const double na = static_cast<double>(m_grid.n[a]);
      // Clamping to [0, n] before the cast keeps negative or huge doubles out of the size_t
      // conversion.
      lo[a] = static_cast<std::size_t>(std::clamp(low, 0.0, na));
      hi[a] = static_cast<std::size_t>(std::clamp(high, 0.0, na));
      // The cutter's box misses the grid along this axis, so no cell can be inside the cylinder.
      if (lo[a] >= hi[a]) return 0;
    }
    const std::size_t nx = m_grid.n[0], ny = m_grid.n[1];
    std::size_t removed = 0;
    for (std::size_t k = lo[2]; k < hi[2]; ++k)
      for (std::size_t j = lo[1]; j < hi[1]; ++j)
        for (std::size_t i = lo[0]; i < hi[0]; ++i) {
          // x varies fastest, the same layout the voxelization and boundary_mesh use.
          std::uint8_t& cell = m_grid.cells[i + nx * (j + ny * k)];
          // Cells already cleared, or never material, are skipped, so each cell is counted at most
          // once overall.
          if (cell == 0) continue;
          const Eigen::Vector3d p =
              m_grid.origin + v * Eigen::Vector3d(static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5,
                                                  static_cast<double>(k) + 0.5);
          // s is the cell centre's distance along the axis; rejecting s outside [0, m_l] gives the
          // cylinder flat ends rather than rounded caps.
          const double s = (p - c).dot(u);
          if (s < 0 || s > m_l) continue;
          if ((p - (c + s * u)).norm() <= m_r) {
            cell = 0;
            ++removed;
          }
        }
    return removed;
  }

  VoxelGrid& m_grid;
  double m_r;
  double m_l;
  zorvane_base::InterruptPoller m_interrupts;
};

// Every limit is checked before anything is allocated; the negated comparisons also reject NaN.
std::optional<CarveError> check_options(const CarveOptions& o, double duration, std::size_t stages) {
  if (!(o.voxel_size > 0) || !std::isfinite(o.voxel_size)) return CarveError(e::BadVoxelSize{o.voxel_size});
  if (!(o.cutter_radius > 0) || !(o.cutter_length > 0) || !std::isfinite(o.cutter_radius) ||
      !std::isfinite(o.cutter_length))
    return CarveError(e::BadCutter{});
  if (!(o.dt > 0) || !std::isfinite(o.dt)) return CarveError(e::BadWalk{cat("dt must be positive, got ", o.dt)});
  // A negative duration is treated as zero.
  const double d = std::max(duration, 0.0);
  // 10 s at dt 0.001 s needs 10000 steps; the negated test also refuses an infinite or NaN step
  // count.
  const double steps = std::ceil(d / o.dt);
  if (!(steps <= kMaxWalkSteps))
    return CarveError(e::BadWalk{cat("the walk over ", d, " s at dt ", o.dt, " s takes ", steps,
                                     " steps (cap 10000000); use a larger dt")});
  // Zero stages passes here and is later treated as one slice.
  if (stages > kMaxStages)
    return CarveError(e::BadWalk{cat("stage count ", stages, " is above the cap of 10000")});
  return std::nullopt;
}

}  // namespace

zorvane_base::Result<CarvedStock, CarveError> carve_stock_staged(const Scene& scene,
                                                                 const rollout::SequenceTimeline& timeline,
                                                                 std::string_view stock, std::size_t robot,
                                                                 zorvane_model::LinkIndex link,
                                                                 const CarveOptions& options, std::size_t stages) {
  if (auto refused = check_options(options, timeline.duration, stages)) return std::unexpected(std::move(*refused));
  const auto index = scene.obstacle_index(stock);
  if (!index) return std::unexpected(CarveError(e::UnknownStock{std::string(stock)}));
  const auto& collider = scene.colliders[index->value()];
  // The grid is built over the local bounding box, so all carving happens in the stock's own
  // frame.
  if (!collider || !collider->local_aabb) return std::unexpected(CarveError(e::NoStockGeometry{std::string(stock)}));
  const zorvane_collide::Aabb box = *collider->local_aabb;
  const double v = options.voxel_size;
  auto counts = grid_counts(box, v);
  if (!counts) return std::unexpected(std::move(counts.error()));

  VoxelGrid grid;
  grid.origin = box.min;
  grid.voxel_size = v;
  grid.n = *counts;
  const auto [nx, ny, nz] = grid.n;
  grid.cells.assign(nx * ny * nz, 0);
  zorvane_base::InterruptPoller interrupts;
  std::size_t material = 0;
  // Interrupts are polled once per z layer while voxelizing.
  for (std::size_t k = 0; k < nz; ++k) {
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < nx; ++i) {
        const Eigen::Vector3d p = grid.origin + v * Eigen::Vector3d(static_cast<double>(i) + 0.5,
                                                                    static_cast<double>(j) + 0.5,
                                                                    static_cast<double>(k) + 0.5);
        if (collider->contains(p)) {
          grid.cells[i + nx * (j + ny * k)] = 1;
          ++material;
        }
      }
    interrupts.tick();
  }
  const std::size_t n0 = material;
  // A copy of the uncut grid lets boundary_mesh tell faces the cutter exposed from the stock's
  // original skin.
  const std::vector<std::uint8_t> initial = grid.cells;
  const Pose X_WS = scene.obstacles[index->value()].pose;
  // The stock's current scene pose is used for the whole walk.
  const Pose X_SW = X_WS.inverse();

  // The cutter at t: the track sampled and posed from its base at t (the
  // scene's base when it has none); none when the robot or its track is
  // missing, or the track does not fit the model.
  const bool has_robot = robot < scene.robots.size() && robot < timeline.robots.size();
  std::optional<analysis::TrackPoser> poser;
  if (has_robot) {
    poser.emplace(scene.robots[robot].model);
    // If the track does not fit the model or the link index is out of range, the poser is dropped,
    // pose_at always yields none and nothing is carved.
    if (!poser->fits(timeline.robots[robot]) || link.value() >= scene.robots[robot].model->links.size()) poser.reset();
  }
  const auto pose_at = [&](double t) -> std::optional<CutterPose> {
    if (!poser) return std::nullopt;
    poser->pose(timeline.robots[robot], scene.robots[robot].base_pose, t);
    const Pose X_SL = X_SW * poser->X_WL()[link.value()];
    // The cutter tip is the link origin and its axis is the link's Z axis, both mapped into the
    // stock frame.
    return CutterPose{X_SL.translation, X_SL.rotation * Eigen::Vector3d::UnitZ()};
  };

  const double vol = v * v * v;
  // A stage count of zero is treated as a single slice.
  const std::size_t slices = std::max<std::size_t>(stages, 1);
  const double duration = timeline.duration;
  Carver carver(grid, options);
  CarvedStock out;
  out.pose = X_WS;
  out.voxel_size = v;
  double t = 0;
  std::optional<CutterPose> prev = pose_at(0);
  std::size_t n_prev = n0;
  for (std::size_t s = 1; s <= slices; ++s) {
    // Slice ends are evenly spaced: duration 6 with 3 slices gives 2, 4 and 6.
    const double t_end = duration * static_cast<double>(s) / static_cast<double>(slices);
    std::optional<double> last_cut;
    // The 1e-9 margin stops rounding from adding a near-empty extra step; clamping t to t_end
    // makes each slice end exactly on its boundary.
    while (t < t_end - 1e-9) {
      t = std::min(t + options.dt, t_end);
      std::optional<CutterPose> next = pose_at(t);
      // A step with a missing pose at either end is skipped, but prev is still replaced, so a gap
      // in the path is never swept across.
      if (prev && next) {
        const std::size_t removed = carver.sweep(*prev, *next);
        material -= removed;
        if (removed > 0) last_cut = t;
      }
      prev = std::move(next);
      interrupts.tick();
    }
    // A stage is recorded only when this slice removed material; its time is the last step that
    // cut, or the slice end.
    if (material != n_prev) {
      out.stages.push_back(CarveStage{boundary_mesh(grid, initial, options.stock_color, options.cut_color),
                                      last_cut.value_or(t_end), static_cast<double>(n0 - material) * vol});
      n_prev = material;
    }
  }
  // With no stages nothing was removed, so the mesh is the original skin.
  out.mesh = out.stages.empty() ? boundary_mesh(grid, initial, options.stock_color, options.cut_color)
                                : out.stages.back().mesh;
  out.initial_volume = static_cast<double>(n0) * vol;
  // n_prev equals the final material here whether or not the last slice recorded a stage.
  out.removed_volume = static_cast<double>(n0 - n_prev) * vol;
  out.remaining_volume = static_cast<double>(n_prev) * vol;
  return out;
}

// Runs as a single slice and discards the stage list, keeping only the final mesh and volumes.
zorvane_base::Result<CarvedStock, CarveError> carve_stock(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::string_view stock, std::size_t robot,
                                                          zorvane_model::LinkIndex link, const CarveOptions& options) {
  auto carved = carve_stock_staged(scene, timeline, stock, robot, link, options, 1);
  if (carved) carved->stages.clear();
  return carved;
}

// For each axis d and each side, every layer gets a 2D mask of exposed faces, and equal-kind faces
// are greedily merged into rectangles, giving one quad of two triangles per rectangle.
zorvane_mesh::MeshData boundary_mesh(const VoxelGrid& grid, std::span<const std::uint8_t> initial,
                                     const std::array<float, 3>& stock_color, const std::array<float, 3>& cut_color) {
  zorvane_mesh::MeshData mesh;
  const auto& n = grid.n;
  const auto at = [&](const std::array<std::size_t, 3>& c) { return c[0] + n[0] * (c[1] + n[1] * c[2]); };
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> covered;
  for (int d = 0; d < 3; ++d) {
    // The other two axes are taken cyclically, so a, b and d form a right-handed set and the
    // winding below follows from dir alone.
    const int a = (d + 1) % 3, b = (d + 2) % 3;
    const std::size_t na = n[a], nb = n[b];
    mask.assign(na * nb, 0);
    covered.assign(na * nb, 0);
    for (const int dir : {-1, 1}) {
      for (std::size_t l = 0; l < n[d]; ++l) {
        // The mask of this layer: 1 for the stock's own skin, 2 for a face
        // whose outside neighbour was material once (the cutter made it).
        const bool inside = dir > 0 ? l + 1 < n[d] : l > 0;
        for (std::size_t j = 0; j < nb; ++j)
          for (std::size_t i = 0; i < na; ++i) {
            std::array<std::size_t, 3> c{};
            c[d] = l;
            c[a] = i;
            c[b] = j;
            std::uint8_t e = 0;
            if (grid.cells[at(c)] != 0) {
              if (!inside) {
                e = 1;
              } else {
                c[d] = dir > 0 ? l + 1 : l - 1;
                const std::size_t nbr = at(c);
                // The face is exposed when the neighbour is empty, and counts as cut when the
                // neighbour held material in the uncut grid.
                e = grid.cells[nbr] != 0 ? 0 : (initial[nbr] != 0 ? 2 : 1);
              }
            }
            mask[i + na * j] = e;
          }
        // Coverage is per layer, so it is cleared before each layer is merged.
        std::fill(covered.begin(), covered.end(), 0);
        // Face plane in voxel units: the far face of layer l when facing +d, its near face when
        // facing -d.
        const double P = static_cast<double>(dir > 0 ? l + 1 : l);
        for (std::size_t j = 0; j < nb; ++j)
          for (std::size_t i = 0; i < na; ++i) {
            const std::uint8_t e = mask[i + na * j];
            if (e == 0 || covered[i + na * j] != 0) continue;
            // The rectangle grows along a while the face kind matches and is uncovered, then grows
            // along b for as long as every cell across that width matches; a row 1 1 2 starting at
            // i gives w = 2.
            std::size_t w = 1;
            while (i + w < na && mask[i + w + na * j] == e && covered[i + w + na * j] == 0) ++w;
            std::size_t h = 1;
            for (; j + h < nb; ++h) {
              bool row = true;
              for (std::size_t x = i; x < i + w && row; ++x)
                row = mask[x + na * (j + h)] == e && covered[x + na * (j + h)] == 0;
              if (!row) break;
            }
            for (std::size_t y = j; y < j + h; ++y)
              for (std::size_t x = i; x < i + w; ++x) covered[x + na * y] = 1;
            const auto corner = [&](double ca, double cb) {
              Eigen::Vector3d q;
              q[d] = P;
              q[a] = ca;
              q[b] = cb;
              const Eigen::Vector3d p = grid.origin + grid.voxel_size * q;
              return std::array<double, 3>{p.x(), p.y(), p.z()};
            };
            const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
            const double i0 = static_cast<double>(i), j0 = static_cast<double>(j);
            mesh.vertices.push_back(corner(i0, j0));                                    // A
            mesh.vertices.push_back(corner(i0 + static_cast<double>(w), j0));           // B
            mesh.vertices.push_back(corner(i0 + static_cast<double>(w), j0 + static_cast<double>(h)));  // C
            mesh.vertices.push_back(corner(i0, j0 + static_cast<double>(h)));           // D
            // A to B runs along +a and B to C along +b, so A, B, C faces +d; the winding is
            // reversed for -d so every normal points out of the material.
            const std::uint32_t A = base, B = base + 1, C = base + 2, D = base + 3;
            if (dir > 0) {
              mesh.triangles.push_back({A, B, C});
              mesh.triangles.push_back({A, C, D});
            } else {
              mesh.triangles.push_back({A, C, B});
              mesh.triangles.push_back({A, D, C});
            }
            // Two colours per quad, one for each triangle.
            const auto& color = e == 2 ? cut_color : stock_color;
            mesh.face_colors.push_back(color);
            mesh.face_colors.push_back(color);
          }
      }
    }
  }
  return mesh;
}

// Copies the timeline and replaces any tracks for target: the stock is held at pose until the
// first stage time and hidden afterwards, and each stage is shown from its own time until the next
// stage's time. With duration 10 and times 3 and 7, the stock shows over 0 to 3, stage 0 over 3 to
// 7 and stage 1 over 7 to 10.
rollout::SequenceTimeline staged_timeline(const rollout::SequenceTimeline& timeline, std::string_view target,
                                          const Pose& pose, std::span<const std::string> names,
                                          std::span<const double> times) {
  using rollout::ObjectTrack;
  using rollout::TrackSpan;
  rollout::SequenceTimeline out = timeline;
  std::erase_if(out.objects, [&](const ObjectTrack& t) { return t.name == target; });
  const double D = out.duration;
  // Names or times beyond the shorter of the two lists are ignored.
  const std::size_t m = std::min(names.size(), times.size());
  ObjectTrack held{std::string(target), {}};
  // With no stages the stock is held for the whole duration.
  const double l = m > 0 ? times[0] : D;
  held.spans.push_back(TrackSpan{TrackSpan::Hold{0, l, pose}});
  if (l < D) held.spans.push_back(TrackSpan{TrackSpan::Hidden{l, D, pose}});
  out.objects.push_back(std::move(held));
  for (std::size_t i = 0; i < m; ++i) {
    const double u = times[i];
    const double end = i + 1 < m ? times[i + 1] : D;
    ObjectTrack stage{names[i], {}};
    if (u > 0) stage.spans.push_back(TrackSpan{TrackSpan::Hidden{0, u, pose}});
    stage.spans.push_back(TrackSpan{TrackSpan::Hold{u, end, pose}});
    if (end < D) stage.spans.push_back(TrackSpan{TrackSpan::Hidden{end, D, pose}});
    out.objects.push_back(std::move(stage));
  }
  return out;
}

}  // namespace zorvane_scene::carve
