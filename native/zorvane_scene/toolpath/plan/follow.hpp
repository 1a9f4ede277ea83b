#pragma once
// Following: one joint configuration of one robot per toolpath sample, by
// inverse kinematics from the previous solution, greedy or by a beam search
// over spins; and the removal of whole turns between consecutive solutions.
// Radians (metres for prismatic joints); world frame.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/toolpath/plan/sampling.hpp"

namespace zorvane_model {
class RobotModel;
}
namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::toolpath {

enum class IssueKind : std::uint8_t { Unreachable, ConfigJump, Collision };
// "Unreachable", "ConfigJump", "Collision".
std::string_view issue_kind_name(IssueKind kind);
// "unreachable", "config_jump", "collision": the mark and Python words.
std::string_view issue_kind_word(IssueKind kind);

// One failing sample.
struct PointIssue {
  std::string detail;
  std::size_t sample = 0;
  std::size_t move = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world, the sample's
  IssueKind kind = IssueKind::Unreachable;
};

struct FollowOutcome {
  std::vector<std::vector<double>> solutions;  // one per sample (checking), up to the failure (planning)
  std::vector<PointIssue> issues;              // in sample order
};

// One candidate configuration of the beam search.
struct SpinNode {
  std::optional<std::size_t> parent;  // the chosen node of the previous layer; none on a fresh layer
  std::vector<double> joint_positions;
  double spin = 0;  // rad, realised by the solution
  double cost = 0;  // accumulated along the chain
};

// The robot and link are valid indices of the scene (callers resolve names
// first). `stop_at_first`: planning ends at the first issue; checking
// attempts every sample.
FollowOutcome follow_with_mode(const Scene& scene, RobotIndex robot, zorvane_model::LinkIndex link,
                               std::span<const ToolpathSample> samples, const ToolpathOptions& options,
                               bool stop_at_first);

// One joint vector per layer: the cheapest chain, back to front; empty
// layers filled from the nearest earlier filled one.
std::vector<std::vector<double>> backtrack(std::span<const std::vector<SpinNode>> layers);

// Where the joints' straight line from one configuration to the next
// carries the tool point more than `tolerance` (m) off the segment between
// the two samples (a redundant arm drifting in its null space, a wrist
// turning fast), a sample is put at the middle of the two and solved from
// the line's own middle, and the halves that still stray are split again,
// at most eight times deep. A middle that does not converge, jumps or is
// not valid is left out and its chord stays as it was.
void split_straying_chords(const Scene& scene, RobotIndex robot, zorvane_model::LinkIndex link,
                           const ToolpathOptions& options, double tolerance, std::vector<ToolpathSample>& samples,
                           std::vector<std::vector<double>>& configurations);

// The distance from x to the segment from a to b.
double distance_to_segment(const Eigen::Vector3d& x, const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// Whole turns taken out between consecutive configurations, within limits.
void unwind_path(const zorvane_model::RobotModel& model, std::vector<std::vector<double>>& path);

// Euclidean distance over the common length of two joint vectors.
double joint_distance(std::span<const double> a, std::span<const double> b);

}  // namespace zorvane_scene::toolpath
