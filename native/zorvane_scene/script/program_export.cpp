/*
 * Turns the rolled-out timelines of one sequence into a single robot's controller program.
 * merged_sequence_program first checks that every run shares one sequence set, then resolves the
 * sequence with resolve_sequence and finds its one robot with driven_robot. It then picks the arm,
 * if any, and builds a Source per run from the timeline's planned moves and branch decisions for
 * that sequence. Lowering walks the steps and consumes those moves and decisions in order;
 * afterwards every run must be used up, and the commands are sliced to the arm's joints.
 * driven_robot_name uses the same first two stages to report the robot alone.
 */
#include "zorvane_scene/script/program_export.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/script/step_lowering.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::script {

using zorvane_base::cat;
using zorvane_base::unexpected;
using A = seq::Action;

namespace {

// Names in backquotes joined by ", ".
template <class Names, class Get>
std::string ticked(const Names& names, Get get) {
  // Only the first name gets a bare opening backquote, so {"a", "b"} gives "`a`, `b`"; an empty
  // list gives an empty string.
  std::string out;
  for (const auto& n : names) out += cat(out.empty() ? "`" : ", `", get(n), "`");
  return out;
}
// The overload for a plain list of names, which are their own text.
std::string ticked(std::span<const std::string> names) {
  return ticked(names, [](const std::string& n) -> const std::string& { return n; });
}

// Shared by driven_robot_name and merged_sequence_program when driven_robot finds no robot.
std::string drives_no_robot(std::string_view sequence) {
  return cat("sequence `", sequence,
             "` drives no robot \u2014 nothing to export (device-only programs stay on the cell controller)");
}

// Starts at +infinity, so an empty span returns infinity. std::min(m, v) keeps m when v is NaN, so
// NaN entries are skipped.
double smallest(std::span<const double> values) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : values) m = std::min(m, v);
  return m;
}

// Whether a planned move concerns the export of arm `group` (its DOFs
// `joints`); every move concerns a whole-robot export.
bool concerns(const Scene& scene, const rollout::PlannedMove& move, std::optional<std::size_t> group,
              std::span<const std::size_t> joints) {
  // With no arm the export is the whole robot, so every move counts.
  if (!group) return true;
  // A named motion counts unless it names a group other than the arm. An unknown motion, or one
  // with no group, counts.
  if (move.name) {
    const motion::Motion* m = scene.motion(*move.name);
    return !(m && m->group && *m->group != *group);
  }
  // A ramp concerns the arm when it moves one of the arm's joints.
  if (move.segments.empty() || move.segments.front().waypoints.size() < 2) return false;
  // Only the first two waypoints of the first segment are compared. With arm joints {2, 3},
  // w[0][2] = 0.1 and w[1][2] = 0.1, joint 2 does not count; an index beyond either waypoint is
  // ignored.
  const auto& w = move.segments.front().waypoints;
  for (std::size_t j : joints) {
    if (j < w[0].size() && j < w[1].size() && std::abs(w[0][j] - w[1][j]) > 1e-12) return true;
  }
  // No arm joint changes by more than 1e-12 between the two waypoints.
  return false;
}

// All of an empty list is true, so no commands also counts as only comments.
bool only_comments(std::span<const Command> commands) {
  return std::all_of(commands.begin(), commands.end(),
                     [](const Command& c) { return std::holds_alternative<Command::Comment>(c.kind); });
}

}  // namespace

// A requested name must be one of the rolled sequences. Without one, exactly one rolled sequence
// is taken; zero or several is an error that lists them.
Result<std::string, std::string> resolve_sequence(std::span<const std::string> rolled,
                                                  const std::optional<std::string>& wanted) {
  if (wanted) {
    if (std::find(rolled.begin(), rolled.end(), *wanted) != rolled.end()) return *wanted;
    return unexpected(cat("sequence `", *wanted, "` was not part of this rollout (rolled: ", ticked(rolled),
                          ") \u2014 simulate it, together with the programs it runs beside, first"));
  }
  if (rolled.size() == 1) return rolled.front();
  return unexpected(cat("the timeline was rolled from ", rolled.size(), " programs; pass sequence=<name> (one of: ",
                        ticked(rolled), ")"));
}

// Records the first robot any action names and fails on a second, different one. Policy, Detach,
// Set and Device actions name none, so a sequence made only of them returns no robot.
Result<std::optional<RobotIndex>, std::string> driven_robot(const Scene& scene, const seq::Sequence& sequence) {
  std::optional<RobotIndex> found;
  auto note = [&](RobotIndex r) -> Result<void, std::string> {
    if (!found) {
      found = r;
    } else if (*found != r) {
      return unexpected(cat("sequence `", sequence.name, "` drives both `", scene.robots[found->value()].name,
                            "` and `", scene.robots[r.value()].name,
                            "` \u2014 a controller program is one robot's; split it into per-robot programs "
                            "(simulate_sequences) and export each"));
    }
    return {};
  };
  auto resolved = [&](const std::optional<std::string>& robot) -> Result<void, std::string> {
    // A missing robot name is passed on as nullopt for resolve_seq_robot to settle; its error text
    // becomes this function's error.
    auto r = seq::resolve_seq_robot(scene, robot ? std::optional<std::string_view>(*robot) : std::nullopt);
    if (!r) return unexpected(r.error().message());
    return note(*r);
  };
  auto walked = seq::walk_actions(
      std::span<const seq::Step>(sequence.steps), [&](const A& action) -> Result<void, std::string> {
        return std::visit(
            zorvane_base::Overload{
                [&](const A::StartMotion& a) -> Result<void, std::string> {
                  // A started motion drives the robot the motion belongs to; a name the scene does
                  // not know is an error.
                  const motion::Motion* m = scene.motion(a.motion);
                  if (!m) return unexpected(cat("unknown motion `", a.motion, "`"));
                  return note(m->robot);
                },
                [&](const A::StartRamp& a) { return resolved(a.robot); },
                [&](const A::Track& a) { return resolved(a.robot); },
                [&](const A::StartToolpath& a) { return resolved(a.robot); },
                [&](const A::Attach& a) { return resolved(a.robot); },
                [&](const A::Crouch& a) { return resolved(a.robot); },
                [&](const A::Untrack& a) { return resolved(a.robot); },
                [](const A::Policy&) -> Result<void, std::string> { return {}; },
                [](const A::Detach&) -> Result<void, std::string> { return {}; },
                [](const A::Set&) -> Result<void, std::string> { return {}; },
                [](const A::Device&) -> Result<void, std::string> { return {}; },
            },
            action.value);
      });
  // The first error raised inside the walk becomes the result.
  if (!walked) return unexpected(std::move(walked.error()));
  return found;
}

// The sequence must be in the rollout, in the scene and drive exactly one robot; the result is
// that robot's name.
Result<std::string, std::string> driven_robot_name(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                   const std::optional<std::string>& sequence) {
  auto name = resolve_sequence(timeline.sequences, sequence);
  if (!name) return unexpected(std::move(name.error()));
  const seq::Sequence* s = scene.sequence(*name);
  if (!s) return unexpected(cat("the timeline's scene snapshot holds no sequence `", *name, "`"));
  auto robot = driven_robot(scene, *s);
  if (!robot) return unexpected(std::move(robot.error()));
  if (!*robot) return unexpected(drives_no_robot(*name));
  return scene.robots[(*robot)->value()].name;
}

// Replaces each MoveJoint and MoveLinear target with its values at `joints`, in that order. With
// target {a, b, c, d} and joints {1, 3} it gives {b, d}; an index past the target gives 0.0.
// Select arms are sliced recursively, and other commands are left as they are.
void slice_commands(std::vector<Command>& commands, std::span<const std::size_t> joints) {
  auto slice = [&](std::vector<double>& target) {
    std::vector<double> kept;
    kept.reserve(joints.size());
    for (std::size_t j : joints) kept.push_back(j < target.size() ? target[j] : 0.0);
    target = std::move(kept);
  };
  for (Command& c : commands) {
    if (auto* m = std::get_if<Command::MoveJoint>(&c.kind)) {
      slice(m->target);
    } else if (auto* l = std::get_if<Command::MoveLinear>(&c.kind)) {
      slice(l->target);
    } else if (auto* s = std::get_if<Command::Select>(&c.kind)) {
      for (zorvane_export::SelectArm& arm : s->arms) slice_commands(arm.commands, joints);
    }
  }
}

Result<ExportedProgram, std::string> merged_sequence_program(const Scene& scene, std::span<const Run> runs,
                                                             const std::optional<std::string>& wanted,
                                                             const SequenceIo& binding, const ExportOptions& options,
                                                             const std::optional<std::string>& arm) {
  // 1-2. Runs of one sequence set.
  if (runs.empty()) return unexpected(std::string("no timelines to export"));
  // The vectors compare in order, so the same sequences rolled in another order also count as a
  // different set.
  const auto& names = runs.front().timeline->sequences;
  for (const Run& run : runs) {
    if (run.timeline->sequences != names) {
      return unexpected(cat("timeline `", run.name, "` was rolled from a different sequence set (`",
                            zorvane_base::join(names, " + "), "` vs `",
                            zorvane_base::join(run.timeline->sequences, " + "),
                            "`) \u2014 merge the runs of one scenario sweep"));
    }
  }

  // 3-6. The sequence and its one robot.
  auto name = resolve_sequence(names, wanted);
  if (!name) return unexpected(std::move(name.error()));
  const seq::Sequence* sequence = scene.sequence(*name);
  if (!sequence) return unexpected(cat("the timeline's scene snapshot holds no sequence `", *name, "` (internal mismatch)"));
  // The walk recurses through select arms and conditions: hold it to the
  // nesting every program of a bake was held to.
  for (const seq::Step& step : sequence->steps) {
    // The nesting check runs before driven_robot, because driven_robot's walk recurses through
    // select arms and conditions.
    if (auto fault = seq::nesting_fault(step)) return unexpected(cat("sequence `", *name, "`: ", *fault));
  }
  auto driven = driven_robot(scene, *sequence);
  if (!driven) return unexpected(std::move(driven.error()));
  if (!*driven) return unexpected(drives_no_robot(*name));
  const SceneRobot& robot = scene.robots[(*driven)->value()];
  // A robot whose mount has a gait is refused even when it was found.
  if (robot.mount && robot.mount->gait) {
    return unexpected(cat("robot `", robot.name,
                          "` walks its vehicle: its legs are a gait, not a program \u2014 there is no controller "
                          "script to export for it (the cycle belongs to the PLC side: export_plcopen)"));
  }

  // 7-8. The arm.
  const zorvane_model::RobotModel& model = *robot.model;
  const auto& groups = model.groups();
  auto group_names = [&] { return ticked(groups, [](const zorvane_model::Group& g) -> const std::string& { return g.name; }); };
  // Starts from the caller's binding but sets the robot and clears its group and other arms, so
  // they come only from the arm chosen below.
  Lowering l;
  l.io = binding;
  l.io.robot = robot.name;
  l.io.group.reset();
  l.io.other_arms.clear();
  if (arm) {
    const auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.name == *arm; });
    if (g == groups.end()) return unexpected(cat("robot `", robot.name, "` has no arm `", *arm, "` (arms: ", group_names(), ")"));
    // The group index is the arm's position in groups(), and its joints are its DOF indices, which
    // slice_commands and concerns later use.
    l.group = static_cast<std::size_t>(g - groups.begin());
    std::vector<std::size_t> joints;
    for (const auto& dof : g->joints) joints.push_back(dof.value());
    l.group_joints = std::move(joints);
    l.io.group = g->name;
    for (const auto& other : groups) {
      if (&other != &*g) l.io.other_arms.push_back(other.name);
    }
  } else if (groups.size() >= 2) {
    return unexpected(cat("robot `", robot.name, "` has several arms (", group_names(),
                          ") \u2014 pass group= to export one arm's controller program"));
  }

  // 9. Settings.
  auto positive = [](double x) { return x > 0.0; };  // NaN is not positive
  // Only these three are checked; blend_radius is taken as given.
  if (!positive(options.speed_scale) || !positive(options.tcp_speed) || !positive(options.tcp_accel)) {
    return unexpected(std::string("speed scale, tcp speed, and tcp acceleration must be positive"));
  }

  // 10. One source per run.
  for (const Run& run : runs) {
    const auto& tracks = run.timeline->robots;
    // Each run's timeline must hold a track whose name is the robot's.
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.name == robot.name; });
    if (track == tracks.end()) return unexpected(cat("timeline `", run.name, "` has no track for robot `", robot.name, "`"));
    Source src;
    src.name = run.name;
    // Sources keep pointers into the run's timeline, which they read only during this call. Only
    // this sequence's moves and branches are kept, in timeline order.
    for (const rollout::PlannedMove& m : track->planned) {
      if (m.sequence == *name) src.planned.push_back(&m);
    }
    for (const rollout::BranchTaken& b : run.timeline->branches) {
      if (b.sequence == *name) src.branches.push_back(&b);
    }
    // The track sampled at t = 0: its knots start at the clock's zero and
    // are clamped before it, so that is the first knot.
    src.config = track->positions.empty() ? robot.joint_positions : track->positions.front();
    l.sources.push_back(std::move(src));
  }

  // 11. The walk's settings.
  const auto limits = motion::traj_limits(model);
  l.scene = &scene;
  l.model = &model;
  // Scaled by the slowest joint: velocities {3.1, 2.0} with speed_scale 0.5 give 1.0. An empty
  // limit list gives infinity.
  l.joint_speed = options.speed_scale * smallest(limits.velocity);
  l.joint_accel = options.speed_scale * smallest(limits.acceleration);
  l.tcp_speed = options.speed_scale * options.tcp_speed;
  l.tcp_accel = options.speed_scale * options.tcp_accel;
  l.blend = options.blend_radius;

  // 12. The start.
  std::vector<double> config = l.sources.front().config;
  std::vector<Command> commands;
  // A step comment, an action and a wait per step, roughly.
  commands.reserve(3 * sequence->steps.size() + 1);
  if (options.move_to_start) {
    const std::span<const std::size_t> arm_joints =
        l.group_joints ? std::span<const std::size_t>(*l.group_joints) : std::span<const std::size_t>();
    // Only the first planned move that concerns the arm is used. If its first segment has a
    // waypoint, a MoveJoint goes there and becomes the start; the loop stops at that move either
    // way.
    for (const rollout::PlannedMove* m : l.sources.front().planned) {
      if (!concerns(scene, *m, l.group, arm_joints)) continue;
      if (!m->segments.empty() && !m->segments.front().waypoints.empty()) {
        config = m->segments.front().waypoints.front();
        commands.push_back(Command::MoveJoint{l.joint_speed, l.joint_accel, 0.0, config});
      }
      break;
    }
  }

  // 13. The walk.
  std::vector<std::size_t> all(l.sources.size());
  // Every source takes part in the top-level walk, by its index in l.sources.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (auto r = l.lower_steps(sequence->steps, all, true, 0, config, commands); !r) return unexpected(std::move(r.error()));

  // 14. Every run consumed exactly.
  for (const Source& src : l.sources) {
    // Lowering advances next_move and next_branch as it consumes entries, so anything left over
    // means the timeline and the sequence no longer match.
    if (src.next_move < src.planned.size()) {
      return unexpected(cat("timeline `", src.name, "` holds more planned moves for `", *name,
                            "` than the sequence fires (was the sequence edited after the rollout?)"));
    }
    if (src.next_branch < src.branches.size()) {
      return unexpected(cat("timeline `", src.name, "` holds more branch decisions for `", *name,
                            "` than the sequence has branching steps (was the sequence edited after the rollout?)"));
    }
  }

  // 15-16. Something that acts, on the exported joints.
  if (only_comments(commands)) return unexpected(cat("sequence `", *name, "` lowers to no commands"));
  // Slicing and joint names come only after the only-comments check, which therefore sees the
  // unsliced commands.
  ExportedProgram out;
  out.program.name = *name;
  const auto joint_names = model.actuated_joint_names();
  if (l.group_joints) {
    slice_commands(commands, *l.group_joints);
    // Joint names follow the arm's DOF order, matching the sliced targets.
    for (std::size_t j : *l.group_joints) out.program.joint_names.emplace_back(joint_names[j]);
  } else {
    // Without an arm, every actuated joint is exported in DOF order.
    for (std::string_view j : joint_names) out.program.joint_names.emplace_back(j);
  }
  out.program.commands = std::move(commands);
  out.warnings = std::move(l.warnings);
  return out;
}

}  // namespace zorvane_scene::script
