#pragma once
// The cloth pass over a baked cycle: the robots' baked joint tracks move
// the grippers, the cycle's boolean signals close and open them, and a
// cloth cell is stepped at a fixed step from 0 to the end of the cycle
// into a cloth track. A step the cell rejects is retried in halves down
// to eighths; one still rejected ends the track early with its reason,
// which is data, not a failure of the pass. A step refused only because
// the straight line between its samples, along which the track blends
// them, crosses the cloth is halved down to 64ths, and the last of those
// takes its sound end state whatever its line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_cloth/cloth_cell.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"

namespace zorvane_scene {
struct SceneRobot;
struct Scene;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}

namespace zorvane_cloth::pass {

// At most this many steps per pass and this many vertex samples per track
// (vertices × planned samples), refused before the cloth is built.
inline constexpr std::uint64_t kMaxSteps = 10'000'000;
inline constexpr std::uint64_t kMaxVertexSamples = 250'000'000;
// Softening stops making an attachment more compliant here: as good as
// released, and still a value the coupled world takes.
inline constexpr double kMaxSoftCompliance = 1e30;

struct GripperBinding {
  std::optional<GripperPad> pad;
  double radius = 0.0;  // m, around the gripper's origin
  double compliance = 0.0;
  std::uint64_t soften = 0;  // steps before an opening; 0: off
  std::string signal;        // closes the gripper while high
  std::size_t robot = 0;     // in the scene's robot list
  std::size_t link = 0;      // in that robot's model
};

struct ClothPass {
  std::string name;
  ClothCellSpec spec;
  std::optional<double> ground;
  std::vector<GripperBinding> grippers;
  double step = 0.0;  // s
};

// A binding resolved against a cycle: where the gripper is and whether it
// is closed, as functions of time.
struct GripperDrive {
  std::optional<GripperPad> pad;
  double radius = 0.0;
  double compliance = 0.0;
  std::uint64_t soften = 0;
  std::function<zorvane_base::Pose(double)> pose;
  std::function<bool(double)> grip;
  // The times at which `grip` changes level, ascending: one that falls
  // inside a step is taken at the step's end, and the track says so.
  std::vector<double> changes;
};

// What a pass's cell steps cost, summed over the pass (split pieces count
// as steps; a rejected step's attempt only in `rejected`); filled only when
// the caller asks.
struct PassCosts {
  std::uint64_t steps = 0;
  std::uint64_t rejected = 0;
  std::uint64_t newton_iterations = 0;
  double solve_seconds = 0.0;
  double contact_seconds = 0.0;
  double rejected_seconds = 0.0;  // wall time of the rejected attempts
};

// Checks the pass against the scene's robots and the cycle, then drives.
CellResult<zorvane_scene::cloth::ClothTrack> animate(const std::vector<zorvane_scene::SceneRobot>& robots,
                                                     const zorvane_scene::rollout::SequenceTimeline& cycle,
                                                     const ClothPass& pass, PassCosts* costs = nullptr);

// Steps a cell of the spec through [0, duration] in max(round(duration /
// step), 1) equal steps (none for a cycle of no length).
CellResult<zorvane_scene::cloth::ClothTrack> drive(const std::string& name, const ClothCellSpec& spec,
                                                   std::optional<double> ground,
                                                   const std::vector<GripperDrive>& drives, double duration,
                                                   double step, PassCosts* costs = nullptr);

// The cloth meets only its floor and the grippers' pads: it passes
// through the scene's obstacles as if they were not there. The track is
// warned of each enabled obstacle that a sample finds a vertex more than
// kThrough inside of (where the cycle has the obstacle at that time),
// naming the first such time and how many vertices were inside then.
inline constexpr double kThrough = 0.002;  // m
void warn_through_obstacles(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& cycle,
                            zorvane_scene::cloth::ClothTrack& track);

}  // namespace zorvane_cloth::pass
