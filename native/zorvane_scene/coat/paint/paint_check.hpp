#pragma once
// Paint checks: a spray program judged against its teaching rules (a
// standoff band and an incidence limit) by casting the spray axis (the
// tool's -z) at the target and reading standoff and incidence off the hit.
// `check_paint` samples an authored toolpath before anything is baked;
// `timeline_paint_report` replays a baked cycle while the gun sprayed.
// Metres, radians, seconds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"
#include "zorvane_scene/toolpath/plan/sampling.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::coat {

// The teaching rules, checked by the caller.
struct PaintLimits {
  std::optional<std::pair<double, double>> standoff;  // (low, high), m
  double max_incidence = 0.7853981633974483;          // rad
  double max_range = 1.0;                             // m: how far a probe looks
};

// One spraying sample.
struct PaintProbe {
  std::optional<std::size_t> move;  // the toolpath move; absent in the baked report
  std::optional<double> standoff;   // m; absent when the target was missed
  std::optional<double> incidence;  // rad in [0, π/2]; absent when missed
  double at = 0;                    // m along the path, or timeline seconds
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world gun tip
};

enum class PaintIssueKind { NoTarget, TooFar, TooClose, Oblique };
// "no_target", "too_far", "too_close", "oblique".
std::string_view paint_issue_word(PaintIssueKind kind);

// One broken rule at one probe.
struct PaintIssue {
  std::optional<std::size_t> move;
  std::size_t sample = 0;  // the probe's index
  double at = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double value = 0;  // the standoff or incidence; max_range for no_target
  PaintIssueKind kind = PaintIssueKind::NoTarget;
};

struct PaintReport {
  std::vector<PaintProbe> probes;
  std::vector<PaintIssue> issues;  // in probe order; a standoff issue before an oblique one
  std::size_t hits = 0;
  double standoff_min = 0;
  double standoff_max = 0;
  double standoff_mean = 0;
  double incidence_max = 0;
  double in_band_ratio = 0;
  double on_target_ratio = 0;

  std::size_t total_samples() const { return probes.size(); }
  // Met the target somewhere and, everywhere it did, kept every rule.
  bool ok() const;
};

struct Look {
  double standoff = 0;
  double incidence = 0;
};
// The ray from a world point along a world unit direction, cast at the
// target's exact surface up to max_range; incidence π/2 for a grazing hit
// or the back of a face.
std::optional<Look> look(const zorvane_collide::ObstacleCollider& target, const zorvane_base::Pose& X_OW,
                         const Eigen::Vector3d& p_W, const Eigen::Vector3d& dir_W, double max_range);

// The summary of the probes against the limits.
PaintReport assess(std::vector<PaintProbe> probes, const PaintLimits& limits);

// Every feed sample of the toolpath probed along its tool axis reversed;
// `at` is the running path length, rapids included. UnknownObstacle, Mesh,
// Toolpath.
zorvane_base::Result<PaintReport, CoatError> check_paint(const Scene& scene, const toolpath::Toolpath& path,
                                                         std::string_view target, const PaintLimits& limits,
                                                         const toolpath::ToolpathOptions& options);
// The same for the scene's toolpath of that name (an unknown one is a
// Toolpath error).
zorvane_base::Result<PaintReport, CoatError> check_scene_paint(const Scene& scene, std::string_view toolpath,
                                                               std::string_view target, const PaintLimits& limits,
                                                               const toolpath::ToolpathOptions& options);

// Every dt (0.01 when not positive) while the gate is high and the program
// sprays, the robot's TCP link posed from its baked joints and base (the
// timeline's base pose at τ, the scene's otherwise) and its -z cast at the
// target; `at` is timeline seconds. A sample whose kinematics fail makes no
// probe. UnknownObstacle, Mesh, UnknownSignal, UnknownBrush,
// UnknownApplicator, Applicator, TooManySamples.
zorvane_base::Result<PaintReport, CoatError> timeline_paint_report(const Scene& scene,
                                                                   const rollout::SequenceTimeline& timeline,
                                                                   std::string_view target, std::size_t robot,
                                                                   zorvane_model::LinkIndex tcp_link,
                                                                   const std::optional<std::string>& gate, double dt,
                                                                   const PaintLimits& limits);

}  // namespace zorvane_scene::coat
