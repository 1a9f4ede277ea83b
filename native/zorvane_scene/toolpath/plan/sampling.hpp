#pragma once
// Resolution and sampling of a toolpath: the part frame resolved against the
// scene's named frames, the sparse targets densified into world-frame
// samples, the tool pose a sample stands for, and the plain polylines a
// display draws. Metres, radians, m/s; the tool axis is the TCP's +z,
// pointing from the part back toward the tool.

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::toolpath {

// The free rotation about the tool axis: chosen sample by sample from the
// previous solution, or by a search over a grid of spins.
struct Greedy {
  bool operator==(const Greedy&) const = default;
};
struct Optimize {
  double spin_step = 0.2617993877991494;  // rad (π/12)
  std::size_t beam_width = 8;             // configurations kept per sample
  bool operator==(const Optimize&) const = default;
};
using SpinMode = std::variant<Greedy, Optimize>;

// The options of sampling, following, planning and checking.
struct ToolpathOptions {
  std::optional<double> rapid_speed;  // m/s: duration floor of rapid samples; none: no floor
  SpinMode spin = Greedy{};
  double step_pos = 0.005;       // m between consecutive samples, at most
  double step_rot = 0.05;        // rad of tool-axis turn between consecutive samples, at most
  double jump_threshold = 0.5;   // largest joint-space distance between consecutive solutions
  double axis_tolerance = 0.0;   // rad, on spin-free samples of the greedy follow
};

// The most samples one toolpath may be densified into.
inline constexpr std::size_t kMaxSamples = 5'000'000;

// One densified point, in travel order.
struct ToolpathSample {
  std::optional<double> spin;  // rad about the tool axis; absent where free
  std::optional<double> feed;  // m/s on feed samples; absent on rapids and on the very first sample
  Eigen::Vector3d position = Eigen::Vector3d::Zero();   // world, m
  Eigen::Vector3d tool_axis = Eigen::Vector3d::UnitZ();  // world, unit
  std::size_t move = 0;       // index of the move it belongs to
  double step_length = 0;     // m from the previous sample; 0 for the first
};

// The world samples of the toolpath (never empty on success): UnknownFrame,
// NoTargets, or, for steps or a jump threshold that are not finite and
// positive, an axis tolerance outside [0, π], or a path that would need
// more than kMaxSamples samples, BadOption and TooManySamples.
zorvane_base::Result<std::vector<ToolpathSample>, ToolpathError> resolve_and_sample(const Scene& scene,
                                                                                      const Toolpath& path,
                                                                                      const ToolpathOptions& options);

// The sample at the fraction f (0 < f < 1) of the way from one sample to
// the next, interpolated as sampling interpolates between targets: the
// position on the straight line, the axis turned by that share of the
// shortest arc, the spin only between two fixed ones; the later sample's
// move and feed, the step length from `from`.
ToolpathSample sample_between(const ToolpathSample& from, const ToolpathSample& to, double f);

// The tool pose of a world position, unit world tool axis and spin (a free
// spin passed as 0): z = the axis, x = the axis's reference perpendicular
// turned by the spin.
zorvane_base::Pose target_pose(const Eigen::Vector3d& position, const Eigen::Vector3d& axis, double spin);

// The reference perpendicular of a unit axis: x (or y when the axis lies
// near x) with its component along the axis taken out, unit length.
Eigen::Vector3d reference_perpendicular(const Eigen::Vector3d& axis);

using Polyline = std::vector<Eigen::Vector3d>;
struct Overlay {
  std::vector<Polyline> feed;
  std::vector<Polyline> rapid;
};
// The display polylines (targets, not samples); none for an unknown frame.
std::optional<Overlay> overlay_polylines(const Scene& scene, const Toolpath& path);

}  // namespace zorvane_scene::toolpath
