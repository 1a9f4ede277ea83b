/*
 * Lowers one robot's sequence into export commands by replaying the moves each baked run recorded,
 * never planning again. Lowering::lower_steps labels every step from a running step counter and
 * hands each entry action to the Walk helper. For each motion or ramp, Walk takes one planned move
 * from every active Source so all runs advance in lockstep, and only the primary's move becomes
 * commands. lower_select checks each active run's next recorded decision against the step, picks a
 * run per arm whose configuration agrees with the walk's, recurses into every arm and notes a
 * pending rejoin when the arms end apart. Counters, warnings and the pending rejoin live on the
 * Lowering, so they accumulate in walk order through nested arms.
 */
#include "zorvane_scene/script/step_lowering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/motion/named_motion.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::script {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_num;
using zorvane_base::unexpected;
using A = seq::Action;
using Cmd = seq::DeviceCommand;

namespace {

// Two configurations further apart than this reach a point "elsewhere".
constexpr double kSameConfig = 1e-6;

// The largest absolute joint difference over the common length.
double spread(std::span<const double> a, std::span<const double> b) {
  // Joints past the shorter vector are ignored and two empty vectors give 0; for example {0, 0.25}
  // against {0, 0} gives 0.25.
  double d = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The one message for any disagreement between a run's recorded moves and the sequence; `label`
// names the step where the walk noticed it.
std::string mismatch(std::string_view source, std::string_view label) {
  return cat("timeline `", source, "` does not match the sequence at ", label,
             " (was it edited after the rollout?) \u2014 re-simulate and export again");
}

// Renders a device command as call-like text, shared by the warnings and the comments that leave
// the command to the cell controller.
std::string device_text(const Cmd& command) {
  return std::visit(zorvane_base::Overload{
                        [](const Cmd::Start&) { return std::string("start"); },
                        [](const Cmd::Stop&) { return std::string("stop"); },
                        [](const Cmd::SetSpeed& c) { return cat("set_speed(", fmt_num(c.speed), ")"); },
                        [](const Cmd::MoveTo& c) { return cat("move_to(", fmt_num(c.position), ")"); },
                        [](const Cmd::Goto& c) { return cat("goto(", c.station, ")"); },
                        [](const Cmd::Advance& c) { return cat("advance(", fmt_num(c.distance), ")"); },
                        [](const Cmd::MoveToStop& c) { return cat("move_to(", c.stop, ")"); },
                    },
                    command.value);
}

}  // namespace

// Runs out of moves, wrong name and empty segment list all fail with the same mismatch, and the
// cursor and `config` only change on success.
Result<const rollout::PlannedMove*, std::string> Source::next_planned(std::optional<std::string_view> wanted,
                                                                      std::string_view label) {
  if (next_move >= planned.size()) return unexpected(mismatch(name, label));
  const rollout::PlannedMove* move = planned[next_move];
  // A named request needs a move of exactly that name, and a ramp (no name) needs an unnamed move,
  // so a ramp meeting the move `place` is a mismatch.
  const bool name_fits = wanted ? (move->name && *move->name == *wanted) : !move->name;
  if (!name_fits || move->segments.empty()) return unexpected(mismatch(name, label));
  ++next_move;
  // A last segment without waypoints leaves the run's configuration where it was.
  if (!move->segments.back().waypoints.empty()) config = move->segments.back().waypoints.back();
  return move;
}

namespace {

// The walk's own pieces, kept out of the header: they only read and write
// the Lowering they are handed.
struct Walk {
  // Borrowed for one lower_steps call; every helper reads or writes state through this reference.
  Lowering& l;

  // Whether an action naming `group` belongs to an arm other than the
  // exported one.
  bool another_arm(const std::optional<std::string>& group) const {
    // True only when both the export and the action name a group and they differ; an action
    // without a group counts as on the exported arm.
    return l.io.group && group && *group != *l.io.group;
  }

  // Whether the scene's motion of that name drives another arm.
  bool motion_on_another_arm(std::string_view name) const {
    // With no exported group, or a motion the scene does not know, the motion counts as on the
    // exported arm.
    if (!l.group) return false;
    const motion::Motion* m = l.scene->motion(name);
    return m && m->group && *m->group != *l.group;
  }

  // The planned move of every active source, in order; the primary's when
  // the primary flag is set.
  Result<const rollout::PlannedMove*, std::string> consume(std::optional<std::string_view> name,
                                                           std::string_view label,
                                                           std::span<const std::size_t> active, bool has_primary,
                                                           std::size_t primary) {
    // Every active source advances even when its move is not used, which keeps all runs aligned.
    // The result stays null when no primary is set, and the first failing source ends the call.
    const rollout::PlannedMove* used = nullptr;
    for (std::size_t s : active) {
      auto move = l.sources[s].next_planned(name, label);
      if (!move) return unexpected(std::move(move.error()));
      if (has_primary && s == primary) used = *move;
    }
    return used;
  }

  void moves(const rollout::PlannedMove& move, std::vector<double>& config, std::vector<Command>& commands) {
    for (const motion::PlannedSegment& seg : move.segments) {
      // A segment needs a start and at least one more point. The first waypoint is where the
      // previous move already ended, so writing starts at index 1.
      if (seg.waypoints.size() < 2) continue;
      if (seg.kind == motion::SegmentKind::Joint) {
        // A joint move ends at a definite configuration whichever arm ran before, so the rejoin no
        // longer matters.
        l.pending_rejoin.reset();
        for (std::size_t w = 1; w < seg.waypoints.size(); ++w) {
          const bool last = w + 1 == seg.waypoints.size();
          // Intermediate waypoints blend and the last one of each joint segment stops.
          commands.push_back(Command::MoveJoint{l.joint_speed, l.joint_accel, last ? 0.0 : l.blend, seg.waypoints[w]});
        }
      } else {
        // Only the first straight-line segment after a diverging branch warns, and the reset keeps
        // it to one warning.
        if (l.pending_rejoin) {
          l.warnings.push_back(cat("the arms of ", l.pending_rejoin->first, " rejoin at configurations up to ",
                                   fmt_fixed(l.pending_rejoin->second, 4),
                                   " rad apart, and the next move is a straight line \u2014 its path depends on "
                                   "which arm ran; put a joint move first if the line matters"));
          l.pending_rejoin.reset();
        }
        // The controller draws the line itself: only the goal is written.
        commands.push_back(
            Command::MoveLinear{seg.speed.value_or(l.tcp_speed), l.tcp_accel, l.blend, seg.waypoints.back()});
      }
    }
    // A program stops exactly where a move ends.
    if (!commands.empty()) {
      // The move's final command must stop. Joint segments already end with blend 0, so only a
      // trailing linear move needs zeroing.
      if (auto* line = std::get_if<Command::MoveLinear>(&commands.back().kind)) line->blend = 0;
    }
    // Keeps the walk's configuration in step with the end of the move, the same point next_planned
    // set on the source.
    if (!move.segments.back().waypoints.empty()) config = move.segments.back().waypoints.back();
  }

  // Whether a ramp's targets name some actuated joint of the exported arm.
  bool ramp_on_arm(const A::StartRamp& ramp) const {
    // Without group joints the whole robot is exported and every ramp counts. Otherwise a ramp
    // whose joints are all unknown, unactuated or on another arm is skipped.
    if (!l.group_joints) return true;
    for (const auto& [joint, value] : ramp.targets) {
      const auto j = l.model->joint_index(joint);
      if (!j) continue;
      const auto& dof = l.model->joints[j->value()].q_index;
      if (dof && std::find(l.group_joints->begin(), l.group_joints->end(), dof->value()) != l.group_joints->end())
        return true;
    }
    return false;
  }

  // With a recorded move, the ramp's span comes from the first two waypoints of its first segment.
  // Without one, it is built from the walk's configuration: for example, the lift end with index 3
  // set to 0.5 for a joint4 target of 0.5.
  Result<void, std::string> ramp(const A::StartRamp& action, const rollout::PlannedMove* move,
                                 std::string_view source, std::string_view label, std::vector<double>& config,
                                 std::vector<Command>& commands) {
    std::vector<double> from;
    std::vector<double> to;
    double duration = 0;
    if (move) {
      const auto& waypoints = move->segments.front().waypoints;
      // A ramp is recorded as one segment from its start to its goal.
      if (waypoints.size() < 2) return unexpected(mismatch(source, label));
      from = waypoints[0];
      to = waypoints[1];
      duration = move->duration;
    } else {
      // Inside an arm no run took: the ramp from the sequence alone.
      from = config;
      to = config;
      for (const auto& [joint, value] : action.targets) {
        const auto j = l.model->joint_index(joint);
        if (!j) return unexpected(cat(label, ": unknown joint `", joint, "`"));
        const auto& dof = l.model->joints[j->value()].q_index;
        if (!dof) return unexpected(cat(label, ": joint `", joint, "` is not actuated"));
        // A DOF index past the configuration's length, as with an empty configuration, is refused
        // like an unactuated joint.
        if (dof->value() >= to.size()) return unexpected(cat(label, ": joint `", joint, "` is not actuated"));
        to[dof->value()] = value;
      }
      duration = action.duration;
    }
    // Set before the no-motion shortcut so that later steps start from the ramp's goal either way.
    config = to;
    const double distance = spread(from, to);
    // Nothing moves, so only the time is kept: a 0.25 s ramp to the current value becomes
    // Sleep{0.25}, and a zero duration emits nothing.
    if (distance < 1e-12) {
      if (duration > 0) commands.push_back(Command::Sleep{duration});
      return {};
    }
    // Asked speed is distance over duration: 0.6 rad in 0.1 s asks 6 rad/s. With a 3.14 rad/s
    // limit this warns and the move runs at 3.14. A zero duration asks infinity, so it always
    // warns and is clamped.
    const double asked = duration > 0 ? distance / duration : std::numeric_limits<double>::infinity();
    if (asked > l.joint_speed + 1e-9) {
      l.warnings.push_back(cat(label, ": ramp asks ", fmt_fixed(asked, 3), " rad/s but the joint limit allows ",
                               fmt_fixed(l.joint_speed, 3), "; the controller will run it slower"));
    }
    // A ramp is a joint move and settles the configuration, so a pending rejoin warning is
    // dropped.
    l.pending_rejoin.reset();
    commands.push_back(Command::MoveJoint{std::min(asked, l.joint_speed), l.joint_accel, 0.0, std::move(to)});
    return {};
  }

  // `moved` tells the transition lowering that this step issued a move on the exported arm.
  Result<void, std::string> action(const A& action, std::string_view label, std::span<const std::size_t> active,
                                   bool has_primary, std::size_t primary, bool& moved, std::vector<double>& config,
                                   std::vector<Command>& commands) {
    using R = Result<void, std::string>;
    auto motion = [&](const std::string& name) -> R {
      auto used = consume(std::string_view(name), label, active, has_primary, primary);
      if (!used) return unexpected(std::move(used.error()));
      // The move was consumed before this check, so a motion on another arm keeps the runs aligned
      // and writes nothing.
      if (motion_on_another_arm(name)) return {};
      // A null move means no run on this path has a primary, so there is no recorded path to
      // write.
      if (!*used) {
        return unexpected(cat(label, ": motion `", name,
                              "` lies on an arm no exported rollout took, so it was never planned \u2014 add a "
                              "scenario that takes this arm to the sweep, or keep skipped arms motion-free (I/O, "
                              "ramps)"));
      }
      moves(**used, config, commands);
      moved = true;
      return {};
    };
    return std::visit(
        zorvane_base::Overload{
            [&](const A::StartMotion& a) -> R { return motion(a.motion); },
            [&](const A::StartToolpath& a) -> R { return motion(a.toolpath); },
            [&](const A::StartRamp& a) -> R {
              // A ramp always consumes an unnamed move. When no primary is set, `*used` is null
              // and ramp() builds the move from the sequence.
              auto used = consume(std::nullopt, label, active, has_primary, primary);
              if (!used) return unexpected(std::move(used.error()));
              // `moved` is set for every ramp on the arm, including one that only sleeps.
              if (!ramp_on_arm(a)) return {};
              moved = true;
              return ramp(a, *used, l.sources[primary].name, label, config, commands);
            },
            [&](const A::Policy& a) -> R {
              // A policy is not refused: it becomes a comment plus a warning, and the step
              // continues.
              if (another_arm(a.group)) return {};
              commands.push_back(Command::Comment{cat("policy ", a.policy, ": controller-side program (up to ",
                                                      fmt_num(a.max_duration), " s), not a taught path \u2014 run it here")});
              l.warnings.push_back(cat(label, ": policy `", a.policy, "` is not scripted; the controller runs it"));
              return {};
            },
            [&](const A::Attach& a) -> R {
              if (another_arm(a.group)) return {};
              commands.push_back(Command::Comment{
                  cat("attach ", a.object, " (simulation grasp \u2014 drive the real gripper via a mapped output)")});
              return {};
            },
            [&](const A::Track& a) -> R {
              if (another_arm(a.group)) return {};
              return unexpected(cat(label,
                                    ": conveyor tracking cannot be exported \u2014 the controller's own tracking "
                                    "function (e.g. UR conveyor tracking) has to take that over"));
            },
            [&](const A::Untrack& a) -> R {
              if (another_arm(a.group)) return {};
              return unexpected(cat(label,
                                    ": conveyor tracking cannot be exported \u2014 the controller's own tracking "
                                    "function (e.g. UR conveyor tracking) has to take that over"));
            },
            [&](const A::Detach& a) -> R {
              // Detach carries no group check here, so it is commented whichever arm it concerns.
              commands.push_back(Command::Comment{cat("detach ", a.object, " (simulation release)")});
              return {};
            },
            [&](const A::Set& a) -> R {
              // The output written is the action's value flipped by the binding's invert flag:
              // setting true on an inverted port writes false.
              const auto out = l.io.outputs.find(a.signal);
              if (out == l.io.outputs.end()) {
                return unexpected(cat(label, ": signal `", a.signal,
                                      "` has no output port \u2014 bind it on the robot controller node (bind_output) "
                                      "or pass outputs={\"",
                                      a.signal, "\": <port>}"));
              }
              commands.push_back(Command::SetOutput{out->second.port, a.value != out->second.invert});
              return {};
            },
            [&](const A::Device& a) -> R {
              // Only start and stop can become a digital output: start writes true and stop writes
              // false, each flipped by invert. All other commands, and unbound starts and stops,
              // fall through to a warning plus a comment.
              const bool start = std::holds_alternative<Cmd::Start>(a.command.value);
              const bool stop = std::holds_alternative<Cmd::Stop>(a.command.value);
              const std::string text = device_text(a.command);
              if (start || stop) {
                const auto out = l.io.outputs.find(a.device);
                if (out != l.io.outputs.end()) {
                  commands.push_back(Command::SetOutput{out->second.port, start != out->second.invert});
                  return {};
                }
                l.warnings.push_back(cat(label, ": device `", a.device, "` has no output port \u2014 the ", text,
                                         " stays with the cell controller (map it via outputs= to drive it from the "
                                         "robot)"));
              } else {
                l.warnings.push_back(cat(label, ": device command `", a.device, ".", text,
                                         "` is not expressible as a digital output \u2014 the cell controller keeps "
                                         "that job"));
              }
              commands.push_back(Command::Comment{cat("device ", a.device, ": ", text, " (left to the cell controller)")});
              return {};
            },
            [&](const A::Crouch&) -> R {
              // Always refused, whichever arm the sequence exports.
              return unexpected(cat(label, ": a crouch is a walking robot's posture, not a controller program's move"));
            },
        },
        action.value);
  }
};

}  // namespace

Result<void, std::string> Lowering::lower_steps(std::span<const seq::Step> steps, std::span<const std::size_t> active,
                                                bool has_primary, std::size_t primary, std::vector<double>& config,
                                                std::vector<Command>& commands) {
  // `step_counter` is a member, so numbering runs on through select arms and after them: the
  // test's branch arms are steps 4 and 5 and the next step is 6.
  Walk walk{*this};
  // One label buffer per step list, reused step after step.
  std::string label;
  for (const seq::Step& step : steps) {
    ++step_counter;
    label.assign("step ");
    label += std::to_string(step_counter);
    label += " `";
    label += step.name;
    label += '`';
    // lower_select writes its own comment, and this branch lowers neither the step's own actions
    // nor its transition.
    if (!step.select.empty()) {
      if (auto r = lower_select(step, label, active, has_primary, primary, config, commands); !r) return r;
      continue;
    }
    commands.push_back(Command::Comment{cat("step ", step_counter, ": ", step.name)});
    bool moved = false;
    for (const seq::Action& action : step.actions) {
      if (auto r = walk.action(action, label, active, has_primary, primary, moved, config, commands); !r) return r;
    }
    // Lowered after all actions so that `moved` covers the whole step.
    if (auto r = lower_condition(step.transition, io, label, moved, commands, warnings); !r) return r;
  }
  return {};
}

Result<void, std::string> Lowering::lower_select(const seq::Step& step, const std::string& label,
                                                 std::span<const std::size_t> active, bool has_primary,
                                                 std::size_t primary, std::vector<double>& config,
                                                 std::vector<Command>& commands) {
  commands.push_back(Command::Comment{cat("step ", step_counter, ": ", step.name, " (branch)")});
  // Branching steps are numbered in walk order, nested ones included, and each recorded decision
  // must carry the same number.
  const std::size_t select = select_counter++;

  // Each active source's decision at this step, by source position.
  std::vector<std::size_t> taken(sources.size(), 0);
  for (std::size_t s : active) {
    Source& src = sources[s];
    if (src.next_branch >= src.branches.size()) {
      return unexpected(cat("timeline `", src.name, "` records no decision for branching ", label,
                            " (was the sequence edited after the rollout?) \u2014 re-simulate and export again"));
    }
    const rollout::BranchTaken& d = *src.branches[src.next_branch++];
    // Both the branching step's number and its name must match the recorded decision.
    if (d.select != select || d.step != step.name) {
      return unexpected(cat("timeline `", src.name, "` decisions do not line up with the sequence (", label,
                            " vs recorded `", d.step, "`) \u2014 re-simulate and export again"));
    }
    // A sequence that lost an arm after the rollout, its step name and
    // position unchanged: the decision names an arm that is not there.
    if (d.arm >= step.select.size()) {
      return unexpected(cat("timeline `", src.name, "` took arm ", d.arm + 1, " at ", label, ", which has ",
                            step.select.size(), " arms (was the sequence edited after the rollout?) \u2014 "
                            "re-simulate and export again"));
    }
    taken[s] = d.arm;
  }

  std::vector<zorvane_export::SelectArm> arms;
  arms.reserve(step.select.size());
  std::vector<std::vector<double>> ends;
  ends.reserve(step.select.size());
  std::optional<std::size_t> primary_end;
  for (std::size_t a = 0; a < step.select.size(); ++a) {
    const seq::SelectArm& arm = step.select[a];
    // Each arm's condition becomes an I/O test, and its errors name the arm 1-based.
    auto guard = digital_test(arm.condition, io, cat(label, " arm ", a + 1));
    if (!guard) return unexpected(std::move(guard.error()));
    DigitalTest test = std::move(*guard).simplified();

    std::vector<std::size_t> arm_sources;
    for (std::size_t s : active) {
      if (taken[s] == a) arm_sources.push_back(s);
    }
    bool arm_has_primary = false;
    std::size_t arm_primary = 0;
    // If the primary took this arm, it keeps supplying the moves. Otherwise the first run that
    // took the arm donates them, but only if it reached the branch within kSameConfig of the
    // walk's configuration. A run 0.25 rad off is refused with Δ 0.2500.
    if (has_primary && !arm_sources.empty()) {
      if (std::find(arm_sources.begin(), arm_sources.end(), primary) != arm_sources.end()) {
        arm_has_primary = true;
        arm_primary = primary;
      } else {
        const Source& donor = sources[arm_sources.front()];
        const double delta = spread(donor.config, config);
        if (delta > kSameConfig) {
          return unexpected(cat("scenario `", donor.name, "` reaches ", label, " at a different configuration than `",
                                sources[primary].name, "` (\u0394 ", fmt_fixed(delta, 4),
                                " rad) \u2014 the shared path diverged before the branch, so its arm cannot be "
                                "spliced into one program"));
        }
        arm_has_primary = true;
        arm_primary = arm_sources.front();
      }
    }

    // Every arm starts from the configuration at the branch, independent of the arms lowered
    // before it.
    std::vector<double> arm_config = config;
    std::vector<Command> arm_commands;
    // With no run in this arm, `arm_has_primary` is false: ramps are rebuilt from the sequence and
    // motions are refused.
    if (auto r = lower_steps(arm.steps, arm_sources, arm_has_primary, arm_primary, arm_config, arm_commands); !r)
      return r;
    if (has_primary && taken[primary] == a) primary_end = ends.size();
    ends.push_back(std::move(arm_config));
    arms.push_back(zorvane_export::SelectArm{std::move(arm_commands), std::move(test)});
  }

  // The walk continues from the end of the primary's arm. Without a primary, the configuration
  // stays as it was at the branch.
  if (has_primary && primary_end) config = ends[*primary_end];
  // Largest pairwise spread of the arm ends: ramps ending at joint4 −0.5 and 0.5 give 1.0 rad,
  // which sets the pending rejoin until the next joint move or ramp.
  double apart = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    for (std::size_t j = i + 1; j < ends.size(); ++j) apart = std::max(apart, spread(ends[i], ends[j]));
  }
  if (apart > kSameConfig) pending_rejoin = std::pair<std::string, double>{label, apart};
  commands.push_back(Command::Select{std::move(arms)});
  return {};
}

}  // namespace zorvane_scene::script
