#pragma once
// The entry of the controller-program export: from one sequence, the baked
// timelines of one or more rollouts of the cell, the caller's IO binding
// and motion settings, one export-neutral robot program and its warnings.
// It picks and checks the sequence, the one robot it drives and the arm to
// export, prepares one source per run, lets the step walk lower the steps
// and checks that every run was consumed exactly.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_export/build_program.hpp"
#include "zorvane_export/program.hpp"
#include "zorvane_scene/records/index/scene_index.hpp"
#include "zorvane_scene/script/waits.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}

namespace zorvane_scene::script {

using zorvane_export::ExportOptions;
using zorvane_export::Program;

// One baked run: its name (the scenario, or "baseline") and its timeline,
// borrowed for the call.
struct Run {
  std::string name;
  const rollout::SequenceTimeline* timeline = nullptr;
};

struct ExportedProgram {
  Program program;                    // named after the sequence
  std::vector<std::string> warnings;  // approximations, in the order they arose
};

// `scene` is the snapshot stored with the timelines; `runs` lists the
// primary run first; `arm` selects one planning group of the robot.
Result<ExportedProgram, std::string> merged_sequence_program(const Scene& scene, std::span<const Run> runs,
                                                             const std::optional<std::string>& sequence,
                                                             const SequenceIo& io, const ExportOptions& options,
                                                             const std::optional<std::string>& arm);

// The sequence to export among the rolled ones.
Result<std::string, std::string> resolve_sequence(std::span<const std::string> rolled,
                                                  const std::optional<std::string>& wanted);

// The one robot the sequence's actions drive, none, or why not.
Result<std::optional<RobotIndex>, std::string> driven_robot(const Scene& scene, const seq::Sequence& sequence);

// The name of the robot a timeline's sequence drives, so that a caller can
// find the controller whose IO node supplies the binding.
Result<std::string, std::string> driven_robot_name(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                   const std::optional<std::string>& sequence);

// Reduces every move target, inside Select arms too, to the listed joints,
// in the listed order.
void slice_commands(std::vector<Command>& commands, std::span<const std::size_t> joints);

}  // namespace zorvane_scene::script
