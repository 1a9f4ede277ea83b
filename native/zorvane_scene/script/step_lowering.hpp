#pragma once
// The walk at the heart of the controller-program export: the steps of one
// robot's sequence become an export-neutral command list plus warnings.
// Moves are not planned again: they are the joint paths the rollout planned
// for this sequence, in the order the sequence fired them. Entry actions
// become digital outputs and comments, transitions become waits (waits.hpp),
// and branching steps become selections whose arms are spliced from several
// baked runs of the same sequence: the primary run supplies the shared
// path, and an arm it skipped comes from the first other run that took it.
//
// Joint vectors hold every actuated joint of the robot (radians, metres for
// prismatic joints) until the export slices them to one arm.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_export/program.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/script/waits.hpp"

namespace zorvane_model {
class RobotModel;
}
namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::rollout {
struct PlannedMove;
struct BranchTaken;
}  // namespace zorvane_scene::rollout

namespace zorvane_scene::script {

// One baked run as the walk sees it; the records are borrowed from its
// timeline, which outlives the walk.
struct Source {
  std::string name;                                  // a scenario name, or "baseline"
  std::vector<const rollout::PlannedMove*> planned;  // the exported robot's moves of this sequence, track order
  std::vector<const rollout::BranchTaken*> branches;  // this sequence's decisions, timeline order
  std::vector<double> config;                        // where this run's robot stands at the walk's point
  std::size_t next_move = 0;
  std::size_t next_branch = 0;

  // Consumes the next planned move, which must carry exactly the asked name
  // (none for a ramp) and at least one segment; `config` becomes the end of
  // its last segment.
  Result<const rollout::PlannedMove*, std::string> next_planned(std::optional<std::string_view> name,
                                                                std::string_view label);
};

// The state of one export walk. Counters, warnings and the pending rejoin
// are shared by the whole walk, arms included, in walk order.
struct Lowering {
  std::optional<std::size_t> group;               // the exported arm among the robot's planning groups
  std::vector<Source> sources;                    // the primary run first
  std::vector<std::string> warnings;              // in the order they arise
  std::optional<std::vector<std::size_t>> group_joints;  // the arm's DOFs, in the arm's order
  // Left by a branching step whose arms end apart: its label and the spread
  // (rad), reported by the next straight-line segment.
  std::optional<std::pair<std::string, double>> pending_rejoin;
  SequenceIo io;
  const Scene* scene = nullptr;                   // read only: its motions
  const zorvane_model::RobotModel* model = nullptr;  // read only: its joints
  double blend = 0;                               // m, blend radius of intermediate waypoints
  double joint_speed = 0;                         // rad/s
  double joint_accel = 0;                         // rad/s^2
  double tcp_speed = 0;                           // m/s
  double tcp_accel = 0;                           // m/s^2
  std::size_t step_counter = 0;
  std::size_t select_counter = 0;

  // Lowers a step list into `commands`. `active`: indices into `sources` of
  // the runs that took this path; `primary` (one of them) supplies the
  // planned moves when `has_primary` is set. `config` is read and updated.
  Result<void, std::string> lower_steps(std::span<const seq::Step> steps, std::span<const std::size_t> active,
                                        bool has_primary, std::size_t primary, std::vector<double>& config,
                                        std::vector<Command>& commands);

  // Lowers one branching step labelled `label`.
  Result<void, std::string> lower_select(const seq::Step& step, const std::string& label,
                                         std::span<const std::size_t> active, bool has_primary, std::size_t primary,
                                         std::vector<double>& config, std::vector<Command>& commands);
};

}  // namespace zorvane_scene::script
