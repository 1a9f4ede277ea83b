// The scan loop: how a rollout starts, what one tick does and in which
// order, how each program advances through its ready steps, how transition
// conditions are read, and when a bake ends. Like a controller's scan: the
// world moves first, then the sensors, then the programs one after another;
// a lane written by a step is visible at once to every later evaluation,
// and edges are relative to each program's own previous scan.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/shared_rules.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

namespace {

// How long a settling cell must stay at rest before a physics bake ends.
constexpr double kRestHold = 0.25;

}  // namespace

// ---- Lanes and names ----------------------------------------------------------

bool Rollout::lane_level(std::size_t i) const {
  const auto& edges = signals[i].edges;
  return !edges.empty() && edges.back().second;
}

void Rollout::set_lane(std::size_t i, bool level, double t) {
  for (const auto& f : forced) {
    if (f.first == i) return;
  }
  auto& edges = signals[i].edges;
  if (edges.empty() ? level : edges.back().second != level) edges.emplace_back(t, level);
}

std::string Rollout::step_name_in(std::size_t program, std::size_t step) const {
  const ProgramModel& p = model().programs[program];
  const std::string& name = step < p.steps.size() ? p.steps[step].name : std::string();
  if (programs.size() == 1) return name;
  return cat(p.sequence.name, "/", name);
}

SeqError Rollout::live_err(std::string message) const {
  if (programs.empty()) return seq_error::StepFailed{0, "physics", std::move(message)};
  const std::size_t cursor = programs[lane].cursor;
  return seq_error::StepFailed{cursor, step_name_in(lane, cursor), std::move(message)};
}

bool Rollout::program_drives(RobotIndex robot) const {
  auto resolves_to = [&](const std::optional<std::string>& name) {
    const auto r = seq::resolve_seq_robot(scene, name ? std::optional<std::string_view>(*name) : std::nullopt);
    return r && *r == robot;
  };
  for (const ProgramModel& p : model().programs) {
    for (const FlatStep& step : p.steps) {
      for (const seq::Action& action : step.actions) {
        const bool drives = std::visit(
            Overloaded{
                [&](const seq::Action::StartMotion& a) {
                  const motion::Motion* m = scene.motion(a.motion);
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

// ---- Start, tick, run ---------------------------------------------------------

Result<void, SeqError> Rollout::start() {
  clock = 0;
  ticks = 0;
  if (auto r = init_physics(); !r) return r;
  if (auto r = update_sensors(); !r) return r;
  for (std::size_t p = 0; p < programs.size(); ++p) close_scan(p);
  // Every program enters its first step before any evaluates a transition.
  for (std::size_t p = 0; p < programs.size(); ++p) {
    lane = p;
    if (programs[p].finished()) continue;
    if (auto r = enter_step(); !r) return r;
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    lane = p;
    if (auto r = advance_through_ready_steps(); !r) return r;
    close_scan(p);
  }
  return {};
}

SeqError Rollout::timeout() const {
  ForcedLanes forced_list;
  for (const auto& [i, level] : forced) forced_list.emplace_back(signals[i].name, level);
  if (programs.size() == 1) {
    const Program& p = programs.front();
    return seq_error::TimedOut{options().max_duration, p.cursor, step_name_in(0, p.cursor), std::move(forced_list)};
  }
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (!programs[i].finished()) waiting.push_back(step_name_in(i, programs[i].cursor));
  }
  return seq_error::TimedOutMany{options().max_duration, zorvane_base::join(waiting, ", "), std::move(forced_list)};
}

Result<void, SeqError> Rollout::tick() {
  ++ticks;
  // A product, never a running sum: rounding does not build up over a bake.
  clock = options().dt * static_cast<double>(ticks);
  if (clock > options().max_duration && !settle_start) return std::unexpected(timeout());

  // Policy decisions fall before the world advances, so the tick carries
  // them out.
  if (auto r = pace_policies(); !r) return r;

  if (auto r = advance_world(); !r) return r;

  if (settle_start) {
    // Without a physics world the cell is at rest at once; a physics world
    // is measured by its engine.
    if (!physics_at_rest()) {
      at_rest_since.reset();
    } else if (!at_rest_since) {
      at_rest_since = clock;
    }
  }

  check_driven_collisions();

  if (auto r = update_sensors(); !r) return r;

  const std::size_t n = programs.size();
  for (std::size_t p = 0; p < n; ++p) {
    lane = p;
    if (auto r = advance_through_ready_steps(); !r) return r;
    close_scan(p);
  }

  if (!settle_start && !programs.empty() &&
      std::all_of(programs.begin(), programs.end(), [](const Program& p) { return p.finished(); })) {
    settle_start = clock;
  }
  return {};
}

bool Rollout::running() const {
  if (std::any_of(programs.begin(), programs.end(), [](const Program& p) { return !p.finished(); })) return true;
  if (fixed_duration && clock + kTimeEps < *fixed_duration) return true;
  if (!physics || !options().physics) return false;
  if (!(options().physics->settle > 0) || programs.empty()) return false;
  if (!settle_start) return true;
  if (clock + kTimeEps >= *settle_start + options().physics->settle) return false;
  if (at_rest_since && clock + kTimeEps >= *at_rest_since + kRestHold) return false;
  return true;
}

Result<SequenceTimeline, SeqError> Rollout::run() && {
  if (auto r = start(); !r) return std::unexpected(std::move(r.error()));
  zorvane_base::InterruptCounter interrupts;
  while (running()) {
    interrupts.tick();
    if (auto r = tick(); !r) return std::unexpected(std::move(r.error()));
  }
  while (!policy_runs.empty()) finish_policy(0);
  return timeline_from(std::nullopt);
}

// ---- Programs -----------------------------------------------------------------

void Rollout::close_scan(std::size_t program) {
  std::vector<bool>& image = programs[program].scan_image;
  image.resize(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) image[i] = lane_level(i);
}

Result<void, SeqError> Rollout::advance_through_ready_steps() {
  Program& p = programs[lane];
  const ProgramModel& pm = model().programs[lane];
  std::size_t entered = 0;
  for (;;) {
    if (p.finished()) return {};
    const FlatStep& step = pm.steps[p.cursor];
    const std::vector<ResolvedCondition>& conditions = pm.conditions[p.cursor];
    std::optional<std::size_t> taken;
    for (std::size_t t = 0; t < conditions.size(); ++t) {
      if (condition_holds(conditions[t])) {
        taken = t;
        break;
      }
    }
    if (!taken) return {};
    if (step.select) branches.push_back(BranchTaken{pm.sequence.name, step.name, *step.select, *taken});
    if (p.span_index < step_spans.size()) step_spans[p.span_index].end = clock;
    for (RobotRuntime& robot : robots) {
      robot.append_rest(robot.positions, clock);
    }
    p.cursor = step.transitions[*taken].second;
    if (p.finished()) return {};
    if (++entered > options().step_cap) {
      return std::unexpected(
          SeqError(seq_error::TooManySteps{p.cursor, options().step_cap, step_name_in(lane, p.cursor)}));
    }
    if (auto r = enter_step(); !r) return r;
  }
}

Result<void, SeqError> Rollout::enter_step() {
  Program& p = programs[lane];
  const ProgramModel& pm = model().programs[lane];
  p.entered_at = clock;
  p.done_times.clear();
  p.span_index = step_spans.size();
  step_spans.push_back(StepSpan{step_name_in(lane, p.cursor), clock, clock, pm.sequence.name, p.cursor, std::nullopt});
  // The model's actions never change; an action may append to the
  // program's records, so the program is not held across them.
  const std::vector<seq::Action>& actions = pm.steps[p.cursor].actions;
  const std::vector<ResolvedAction>& resolved = pm.actions[p.cursor];
  for (std::size_t k = 0; k < actions.size(); ++k) {
    if (auto r = fire(actions[k], resolved[k]); !r) return r;
  }
  return {};
}

bool Rollout::condition_holds(const ResolvedCondition& condition) const {
  using C = ResolvedCondition;
  const Program& p = programs[lane];
  return std::visit(
      Overloaded{
          [](const C::Constant& c) { return c.value; },
          [&](const C::Done&) {
            return std::all_of(p.done_times.begin(), p.done_times.end(),
                               [&](double t) { return clock >= t - kTimeEps; });
          },
          [&](const C::RobotDone& c) {
            const RobotRuntime& rt = robots[c.robot.value()];
            return rt.active.empty() && (!rt.mount || rt.mount->crouch.idle());
          },
          [&](const C::GroupDone& c) {
            for (const ActiveMove& m : robots[c.robot.value()].active) {
              for (DofIndex j : m.joints) {
                if (std::find(c.joints.begin(), c.joints.end(), j) != c.joints.end()) return false;
              }
            }
            return true;
          },
          [&](const C::Elapsed& c) { return clock - p.entered_at >= c.seconds - kTimeEps; },
          [&](const C::Level& c) { return lane_level(c.lane.value()) == c.value; },
          [&](const C::Rising& c) {
            const std::size_t i = c.lane.value();
            if (!lane_level(i)) return false;
            return i >= p.scan_image.size() || !p.scan_image[i];
          },
          [&](const C::Falling& c) {
            const std::size_t i = c.lane.value();
            if (i >= p.scan_image.size()) return false;
            return p.scan_image[i] && !lane_level(i);
          },
          [&](const C::DeviceDone& c) { return devices[c.device.value()].arrived(); },
          [&](const C::All& c) {
            return std::all_of(c.conditions.begin(), c.conditions.end(),
                               [&](const C& m) { return condition_holds(m); });
          },
          [&](const C::Any& c) {
            return std::any_of(c.conditions.begin(), c.conditions.end(),
                               [&](const C& m) { return condition_holds(m); });
          },
      },
      condition.value);
}

// ---- Observers ----------------------------------------------------------------

std::vector<std::pair<std::string, std::optional<std::string>>> WorldView::current_steps() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t i = 0; i < m_rollout.programs.size(); ++i) {
    const Program& p = m_rollout.programs[i];
    const ProgramModel& pm = m_rollout.model().programs[i];
    std::optional<std::string> step;
    if (!p.finished()) step = pm.steps[p.cursor].name;
    out.emplace_back(pm.sequence.name, std::move(step));
  }
  return out;
}

std::optional<Pose> WorldView::camera_pose(std::size_t camera) const {
  const Scene& scene = m_rollout.scene;
  if (camera >= scene.cameras.size()) return std::nullopt;
  const seq::Camera& cam = scene.cameras[camera];
  return std::visit(Overloaded{
                        [&](const seq::Mount::World&) -> std::optional<Pose> { return cam.pose; },
                        [&](const seq::Mount::Link& l) -> std::optional<Pose> {
                          const auto r = scene.robot_index(l.robot);
                          if (!r) return std::nullopt;
                          const auto link = scene.robot_at(*r).model->link_index(l.link);
                          if (!link) return std::nullopt;
                          return scene.link_poses_for(*r)[link->value()] * cam.pose;
                        },
                        [&](const seq::Mount::Vehicle& v) -> std::optional<Pose> {
                          const auto X_WV = vehicle_pose(v.device);
                          if (!X_WV) return std::nullopt;
                          return *X_WV * cam.pose;
                        },
                    },
                    cam.mount.value);
}

const Scene& WorldView::scene() const { return m_rollout.scene; }

double WorldView::clock() const { return m_rollout.clock; }

std::optional<Pose> WorldView::vehicle_pose(std::string_view name) const {
  for (const DeviceRuntime& d : m_rollout.devices) {
    const auto* veh = std::get_if<DeviceRuntime::Vehicle>(&d.value);
    if (!veh || m_rollout.model().devices[d.record.value()].name != name) continue;
    Pose X_WV;
    X_WV.translation = veh->position;
    X_WV.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(veh->heading, Eigen::Vector3d::UnitZ()));
    return X_WV;
  }
  return std::nullopt;
}

}  // namespace zorvane_scene::rollout
