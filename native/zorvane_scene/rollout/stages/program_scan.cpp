// The program scan over the model and the state's parts: how lanes are read
// and written, how a transition condition is read for one program, which
// transition of its current step is ready, what taking it and entering the
// next step record. Firing the entered step's actions is the step actions'
// (the scan loop in scan.cpp calls these in order).

#include <algorithm>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

// A lane's level is its last recorded edge, and a lane with no edges reads low.
bool lane_level(const ProgramsState& programs, std::size_t lane) {
  const auto& edges = programs.signals[lane].edges;
  return !edges.empty() && edges.back().second;
}

void set_lane(ProgramsState& programs, std::size_t lane, bool level, double t) {
  // A forced lane drops every write, so only the forcing keeps setting its level.
  for (const auto& f : programs.forced) {
    if (f.first == lane) return;
  }
  auto& edges = programs.signals[lane].edges;
  // An empty lane already reads low, so only a high write is recorded on it; otherwise only a
  // change is. lane_writes counts each appended edge, and close_scan stamps the image with that
  // count.
  if (edges.empty() ? level : edges.back().second != level) {
    edges.emplace_back(t, level);
    ++programs.lane_writes;
  }
}

namespace {

bool elapsed_holds(const Program& p, double now, const ResolvedCondition::Elapsed& c) {
  // The kTimeEps tolerance makes the condition hold on the tick that lands at the limit: a step
  // entered at 1.0 with 0.5 seconds holds from now = 1.5 - kTimeEps.
  return now - p.entered_at >= c.seconds - kTimeEps;
}

}  // namespace

// The image holds the lane levels at the close of this program's last scan, and Rising and Falling
// compare against it.
void close_scan(ProgramsState& programs, std::size_t program) {
  Program& p = programs.runs[program];
  // No lane changed since the image was taken: it is what a copy would give.
  if (programs.image_current(p)) return;
  std::vector<bool>& image = p.scan_image;
  const std::size_t n = programs.signals.size();
  // The resize covers lanes the image does not yet cover.
  if (image.size() != n) image.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& edges = programs.signals[i].edges;
    image[i] = !edges.empty() && edges.back().second;
  }
  // Stamping the write count lets a later scan skip the copy when no lane has been written since.
  p.image_writes = programs.lane_writes;
}

std::string step_name_in(const RolloutModel& model, const ProgramsState& programs, std::size_t program,
                         std::size_t step) {
  const ProgramModel& p = model.programs[program];
  // A step index past the last step gives an empty name. With one program the sequence prefix is
  // left off.
  const std::string& name = step < p.steps.size() ? p.steps[step].name : std::string();
  if (programs.runs.size() == 1) return name;
  return cat(p.sequence.name, "/", name);
}

bool device_done(const ClockState& clock, const RobotsState& robots, const EquipmentState& equipment,
                 DeviceIndex device) {
  // A device that has not arrived is never done, whatever its robots do.
  if (!equipment.devices[device.value()].arrived()) return false;
  // A vehicle whose walkers still take their last steps has not delivered
  // them: the body arrives with the route, the feet land up to a stride
  // later.
  return std::none_of(robots.runtimes.begin(), robots.runtimes.end(), [&](const RobotRuntime& rt) {
    // Any robot mounted on this device whose mount plan has not yet ended keeps the device not
    // done.
    return rt.mount && rt.mount->device == device && rt.mount->plan && clock.now < rt.mount->plan->end - kTimeEps;
  });
}

bool condition_holds(const ClockState& clock, const ProgramsState& programs, const RobotsState& robots,
                     const EquipmentState& equipment, std::size_t program, const ResolvedCondition& condition) {
  using C = ResolvedCondition;
  const Program& p = programs.runs[program];
  const double now = clock.now;
  auto holds = [&](const C& c) { return condition_holds(clock, programs, robots, equipment, program, c); };
  return std::visit(
      Overloaded{
          [](const C::Constant& c) { return c.value; },
          [&](const C::Done&) {
            // Done holds once every done time has passed. An empty list holds at once, and a
            // running policy's infinite slot holds it false.
            return std::all_of(p.done_times.begin(), p.done_times.end(),
                               [&](double t) { return now >= t - kTimeEps; });
          },
          [&](const C::RobotDone& c) {
            const RobotRuntime& rt = robots.runtimes[c.robot.value()];
            // A robot is done with no active moves, and, if it is mounted, with its crouch idle.
            return rt.active.empty() && (!rt.mount || rt.mount->crouch.idle());
          },
          [&](const C::GroupDone& c) {
            // A group is busy if any active move uses any of its joints; moves on other joints of
            // the robot do not block it.
            for (const ActiveMove& m : robots.runtimes[c.robot.value()].active) {
              for (DofIndex j : m.joints) {
                if (std::find(c.joints.begin(), c.joints.end(), j) != c.joints.end()) return false;
              }
            }
            return true;
          },
          [&](const C::Elapsed& c) { return elapsed_holds(p, now, c); },
          [&](const C::Level& c) { return lane_level(programs, c.lane.value()) == c.value; },
          [&](const C::Rising& c) {
            const std::size_t i = c.lane.value();
            if (!lane_level(programs, i)) return false;
            // Rising means high now and low in the image. A lane beyond the image counts as low
            // there, so a high one reads as rising.
            return i >= p.scan_image.size() || !p.scan_image[i];
          },
          [&](const C::Falling& c) {
            const std::size_t i = c.lane.value();
            // Falling needs the lane in the image, high there and low now. A lane beyond the image
            // never falls.
            if (i >= p.scan_image.size()) return false;
            return p.scan_image[i] && !lane_level(programs, i);
          },
          [&](const C::DeviceDone& c) { return device_done(clock, robots, equipment, c.device); },
          [&](const C::All& c) { return std::all_of(c.conditions.begin(), c.conditions.end(), holds); },
          [&](const C::Any& c) { return std::any_of(c.conditions.begin(), c.conditions.end(), holds); },
      },
      condition.value);
}

std::optional<std::size_t> ready_transition(const RolloutModel& model, const ClockState& clock,
                                            const ProgramsState& programs, const RobotsState& robots,
                                            const EquipmentState& equipment, std::size_t program) {
  const Program& p = programs.runs[program];
  // A finished program has no transitions to take.
  if (p.finished()) return std::nullopt;
  const std::vector<ResolvedCondition>& conditions = model.programs[program].conditions[p.cursor];
  // Most ticks of a waiting program ask a timer or an edge: the timer is
  // read in place, and an edge cannot have come while the program's image
  // is every lane's level.
  const bool no_edges = programs.image_current(p);
  // The list order is the priority: the first condition that holds wins, even when later ones hold
  // too.
  for (std::size_t t = 0; t < conditions.size(); ++t) {
    const ResolvedCondition& c = conditions[t];
    if (const auto* e = std::get_if<ResolvedCondition::Elapsed>(&c.value)) {
      if (elapsed_holds(p, clock.now, *e)) return t;
      continue;
    }
    // Only a top-level edge is skipped here; one nested in All or Any is still evaluated through
    // condition_holds.
    if (no_edges && (std::holds_alternative<ResolvedCondition::Rising>(c.value) ||
                     std::holds_alternative<ResolvedCondition::Falling>(c.value))) {
      continue;
    }
    if (condition_holds(clock, programs, robots, equipment, program, c)) return t;
  }
  return std::nullopt;
}

void take_transition(const RolloutModel& model, const ClockState& clock, const PosesState& poses,
                     ProgramsState& programs, RobotsState& robots, std::size_t program, std::size_t transition) {
  Program& p = programs.runs[program];
  const ProgramModel& pm = model.programs[program];
  const FlatStep& step = pm.steps[p.cursor];
  // On a select step the chosen transition's index is recorded as a branch.
  if (step.select) programs.branches.push_back(BranchTaken{pm.sequence.name, step.name, *step.select, transition});
  // span_index is checked against step_spans before the span is closed.
  if (p.span_index < programs.step_spans.size()) programs.step_spans[p.span_index].end = clock.now;
  // Every robot gets the waypoint, not only the robots this program drives.
  for (std::size_t r = 0; r < robots.runtimes.size(); ++r) {
    robots.runtimes[r].append_tick(joints_of(poses, RobotIndex(r)), clock.now);
  }
  // Each transition pairs a condition slot with its target, and the second member is the index of
  // the next flat step.
  p.cursor = step.transitions[transition].second;
}

// This runs after take_transition, since it reads the new cursor. Clearing done_times drops the
// previous step's slots, and the span starts with equal start and end until take_transition closes
// it.
void open_step(const RolloutModel& model, const ClockState& clock, ProgramsState& programs, std::size_t program) {
  Program& p = programs.runs[program];
  p.entered_at = clock.now;
  p.done_times.clear();
  p.span_index = programs.step_spans.size();
  programs.step_spans.push_back(StepSpan{step_name_in(model, programs, program, p.cursor), clock.now, clock.now,
                                         model.programs[program].sequence.name, p.cursor, std::nullopt});
}

bool program_drives(const RolloutModel& model, RobotIndex robot) {
  // A name that fails to resolve counts as not driving this robot.
  auto resolves_to = [&](const std::optional<std::string>& name) {
    const auto r = seq::resolve_seq_robot(*model.cell, name ? std::optional<std::string_view>(*name) : std::nullopt);
    return r && *r == robot;
  };
  // The scan stops at the first action that drives the robot, so the cost grows with the size of
  // the programs only when none does.
  for (const ProgramModel& p : model.programs) {
    for (const FlatStep& step : p.steps) {
      for (const seq::Action& action : step.actions) {
        const bool drives = std::visit(
            Overloaded{
                [&](const seq::Action::StartMotion& a) {
                  // A motion drives the robot named in the motion itself, and an unknown motion
                  // drives none.
                  const motion::Motion* m = model.cell->motion(a.motion);
                  return m && m->robot == robot;
                },
                [&](const seq::Action::StartRamp& a) { return resolves_to(a.robot); },
                [&](const seq::Action::Policy& a) { return resolves_to(a.robot); },
                [&](const seq::Action::Attach& a) { return resolves_to(a.robot); },
                [&](const seq::Action::Track& a) { return resolves_to(a.robot); },
                [&](const seq::Action::Untrack& a) { return resolves_to(a.robot); },
                [&](const seq::Action::StartToolpath& a) { return resolves_to(a.robot); },
                [](const seq::Action::Detach&) { return false; },
                [](const seq::Action::Set&) { return false; },
                [](const seq::Action::Device&) { return false; },
                [](const seq::Action::Crouch&) { return false; },
            },
            action.value);
        if (drives) return true;
      }
    }
  }
  return false;
}

}  // namespace zorvane_scene::rollout
