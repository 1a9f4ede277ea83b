#pragma once
// Simulated lidar sweeps: one ray per beam of a scanner's angular grid,
// cast against the collision shapes of the enabled obstacles and of every
// robot link that has shapes. Three sources of the world: the stored scene,
// an instant of a baked cycle, and a live rollout's world. Every sweep is a
// pure function of its inputs; optional Gaussian range noise is a hash of a
// seed, the beam and the instant, so a noisy sweep repeats bit for bit.
//
// Frames: X_WS is the scanner in the world; the scan plane is the scanner's
// xy plane, azimuth 0 along +x, counter-clockwise toward +y, elevation
// positive toward +z. Metres, seconds; azimuths and elevations in degrees.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/records/seq/optics.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::seq {
struct Device;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
class WorldView;
}

namespace zorvane_scene::scan {

using zorvane_base::Pose;

// One sweep. The four per-beam lists have one entry per beam: ring by ring
// (in the order of the ring list), within a ring by ascending azimuth.
struct LidarScan {
  std::optional<double> t;                   // absent for the stored scene
  std::vector<double> angles;                // degrees, as the grid computes them
  std::vector<double> elevations;            // degrees
  std::vector<double> ranges;                // m; 0 = no return
  std::vector<std::optional<std::string>> hits;  // obstacle name or "robot/link"
  Pose pose;                                 // X_WS at capture

  // The hit points of every stride-th beam (0 reads as 1) with a return, in
  // beam order; in the scan frame, or in the world with `world`.
  std::vector<std::array<double, 3>> points(bool world, std::size_t stride) const;
};

// Range noise: one standard deviation in metres and the seed of the hash.
struct ScanNoise {
  double sigma = 0;
  std::uint64_t seed = 0;
};

// Which beams a live sweep reads: rings by index (absent: all) and every
// stride-th azimuth (0 reads as 1).
struct BeamSelection {
  std::optional<std::vector<std::uint32_t>> rings;
  std::size_t stride = 1;
};

// The posed world one sweep casts against.
struct SweepWorld {
  std::optional<std::pair<RobotIndex, std::size_t>> mount_link;  // the link the scanner is bolted to
  std::vector<Pose> obstacle_poses;                              // X_WO per scene obstacle
  std::vector<char> obstacle_included;                           // per scene obstacle
  std::vector<std::vector<Pose>> link_poses;                     // X_WL per robot, per link
  Pose scanner;                                                  // X_WS
};

// The SplitMix64 output function of z + 0x9E3779B97F4A7C15.
std::uint64_t noise_mix(std::uint64_t z);
// One standard normal draw keyed by h (Box–Muller on two hashed uniforms).
double gaussian(std::uint64_t h);

// The azimuth count and the ring elevations (degrees) of a lidar.
std::pair<std::size_t, std::vector<double>> grid_of(const seq::Lidar& lidar);
// The obstacles a mounted scanner ignores (its vehicle's body) and the link
// it is bolted to, when its mount resolves.
std::pair<std::vector<std::size_t>, std::optional<std::pair<RobotIndex, std::size_t>>> mount_exclusions(
    const Scene& scene, const seq::Lidar& lidar);
// A vehicle standing at its start station (identity when that does not
// resolve).
Pose parked_vehicle_frame(std::span<const seq::Device> devices, std::string_view vehicle);

// The ray casting core shared by the entry points.
LidarScan sweep_grid(const Scene& scene, const seq::Lidar& lidar, const SweepWorld& world, std::optional<double> t,
                     const std::optional<ScanNoise>& noise, const BeamSelection& beams);

// The stored scene: obstacles where they stand, robots at their joints, a
// vehicle-mounted scanner on its vehicle parked at its start station.
zorvane_base::Result<LidarScan, SceneError> lidar_scan(const Scene& scene, std::string_view name,
                                                       const std::optional<ScanNoise>& noise);
// An instant of a baked cycle (t clamped to it); `scene` is the one the
// timeline was baked from.
zorvane_base::Result<LidarScan, SceneError> lidar_scan_at(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                          std::string_view name, double t,
                                                          const std::optional<ScanNoise>& noise);
// One sweep at every k / fps below the duration, then one at the duration.
zorvane_base::Result<std::vector<LidarScan>, SceneError> scan_sweep(const Scene& scene,
                                                                    const rollout::SequenceTimeline& timeline,
                                                                    std::string_view name,
                                                                    const std::optional<ScanNoise>& noise, double fps);

// A live rollout's world as it stands (t = its clock), the lidar by index
// into its scene, with Gaussian noise of `sigma` (when above 0) drawn from
// the world's noise seed; none for an index that is not a lidar.
std::optional<LidarScan> lidar_scan_live(const rollout::WorldView& world, std::size_t lidar,
                                         const BeamSelection& beams, double sigma, std::uint64_t seed);

// A live reading's ranges: a beam without return reads `max_range`.
std::vector<double> ranges_or_max(const LidarScan& scan, double max_range);
// A live reading's points, one per beam in the scan frame; (0, 0, 0) for a
// beam without return.
std::vector<std::array<double, 3>> beam_points(const LidarScan& scan);

// The most frames one sweep over a baked cycle returns.
inline constexpr std::size_t kMaxSweepFrames = 100000;

}  // namespace zorvane_scene::scan
