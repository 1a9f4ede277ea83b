/*
 * Exposes a baked sequence rollout to Python as the class SequenceTimeline, which pairs a Baked
 * timeline with a BakedScene. A BakedScene either holds its scene or rebuilds it from a sweep and
 * scenario the first time it is asked for. Most queries pick a robot track through track_for,
 * which needs robot=<name> whenever there is not exactly one track. Each query is declared as a
 * Callable with its signature text and docstring and reads its keywords through Args.
 * register_sequence_timeline binds the queries as methods next to read-only properties, and errors
 * reach Python through raise_value.
 */
#include "_core/timeline.hpp"

#include "_core/cloth_track.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "_core/args.hpp"
#include "_core/cloth_track.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/model_rules.hpp"
#include "_core/paint_results.hpp"
#include "_core/registry.hpp"
#include "_core/timeline_results.hpp"
#include "_core/timeline_script.hpp"
#include "_core/toolpath_results.hpp"
#include "_core/trajectory.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/analysis/analysis_error.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_scene/handshake/handshake.hpp"
#include "zorvane_scene/rollout/timeline_queries.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/wire/rope_track.hpp"
#include "zorvane_session/bakes.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::Pose;
namespace handshake = zorvane_scene::handshake;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::RobotTrack;
using zorvane_scene::rollout::TrackSpan;
using Baked = zorvane_scene::rollout::SequenceTimeline;

// ---- the robot choice and the arm check -------------------------------------------

std::pair<std::size_t, const RobotTrack*> SequenceTimeline::track_for(std::span<const RobotTrack> tracks,
                                                                      const std::optional<std::string>& robot) {
  // The names are gathered before the search so that both error messages can list every track, in
  // backticks.
  std::vector<std::string> names;
  for (const auto& t : tracks) names.push_back(cat("`", t.name, "`"));
  if (robot) {
    // The first track with the asked name wins, so a later track with the same name is never
    // reached from here.
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].name == *robot) return {i, &tracks[i]};
    raise_value(cat("unknown robot `", *robot, "` (robots: ", zorvane_base::join(names, ", "), ")"));
  }
  // Without a name, only a timeline with a single track resolves. Zero tracks or several tracks
  // raise an error, for example "the timeline has 0 robots".
  if (tracks.size() == 1) return {0, &tracks[0]};
  raise_value(cat("the timeline has ", tracks.size(), " robots; pass robot=<name> (one of: ",
                  zorvane_base::join(names, ", "), ")"));
}

void SequenceTimeline::check_group(std::span<const zorvane_scene::SceneRobot> robots, std::size_t index,
                                   const std::optional<std::string>& group) {
  // With no group, or a track index beyond the scene's robots, nothing is checked and the call
  // returns quietly.
  if (!group || index >= robots.size()) return;
  // Group names are compared exactly; a miss raises an error that lists the model's groups.
  const auto& groups = robots[index].model->groups();
  if (std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.name == *group; })) return;
  raise_value(cat("unknown group `", *group, "`; groups: ", group_names_list(groups)));
}

namespace timeline_file {
namespace {

// The track's joints at t, by the trajectory's playback rule.
std::vector<double> sample_of(const RobotTrack& track, double t) {
  // The vector is sized by sample_length first, because sample_joints_into writes into the buffer
  // it is given.
  std::vector<double> q(zorvane_scene::analysis::sample_length(track));
  zorvane_scene::analysis::sample_joints_into(track, t, q);
  return q;
}

}  // namespace
}  // namespace timeline_file

std::vector<std::vector<Pose>> SequenceTimeline::all_poses_at(double t) const {
  using namespace timeline_file;
  std::vector<std::vector<Pose>> links;
  // Tracks and scene robots are paired by index. The loop stops at the shorter list, so entry i of
  // the result belongs to robot i.
  for (std::size_t i = 0; i < timeline.robots.size() && i < scene().robots.size(); ++i) {
    const RobotTrack& track = timeline.robots[i];
    const auto& robot = scene().robots[i];
    const std::vector<double> q = sample_of(track, t);
    // A robot that rides or walks takes its base from the track at t. Any other robot keeps the
    // base pose fixed in the scene.
    const Pose X_WB = Baked::base_pose(track, t).value_or(robot.base_pose);
    auto X_WL = zorvane_kin::forward_kinematics_with_base(*robot.model, q, X_WB);
    // Forward kinematics gives no result when the sampled joint count differs from the model's
    // actuated joints. That case is reported with both counts.
    if (!X_WL) raise_value(cat("expected ", robot.model->actuated.size(), " joint positions, got ", q.size()));
    links.push_back(std::move(*X_WL));
  }
  return links;
}

// ---- BakedScene -----------------------------------------------------------------

struct BakedScene::State {
  // Guards the first fill of scene, so that concurrent get calls build it once.
  std::mutex mutex;
  std::shared_ptr<const zorvane_scene::Scene> scene;  // written once, under the mutex
  // sweep and scenario are set only by the sweep constructor, and make reads them.
  std::shared_ptr<const zorvane_session::SweepScene> sweep;
  std::string scenario;

  // The sweep made this world before and kept nothing of it: the same
  // snapshot and scenario make it again, bit for bit.
  std::shared_ptr<const zorvane_scene::Scene> make() const {
    // A scenario that no longer yields a world is an internal error, not a user error.
    auto world = zorvane_session::scenario_world(*sweep, scenario);
    if (!world)
      throw zorvane_base::InternalError(cat("scenario `", scenario, "` no longer applies to its sweep's scene"));
    return std::make_shared<const zorvane_scene::Scene>(std::move(*world));
  }
};

// The scene is known from the start, so get never calls make and sweep stays empty.
BakedScene::BakedScene(zorvane_scene::Scene scene) : m_state(std::make_shared<State>()) {
  m_state->scene = std::make_shared<const zorvane_scene::Scene>(std::move(scene));
}

BakedScene::BakedScene(std::shared_ptr<const zorvane_session::SweepScene> sweep, std::string scenario)
    : m_state(std::make_shared<State>()) {
  m_state->sweep = std::move(sweep);
  m_state->scenario = std::move(scenario);
}

const zorvane_scene::Scene& BakedScene::get() const {
  // The lock is held across make, so a second caller waits for the first build instead of building
  // again. After that, the cached scene lives as long as the shared state, which keeps the
  // returned reference valid.
  const std::lock_guard lock(m_state->mutex);
  if (!m_state->scene) m_state->scene = m_state->make();
  return *m_state->scene;
}

// Returns the cached scene when there is one. Otherwise it builds a fresh world outside the lock
// and does not cache it, so each such call rebuilds. The shared_ptr keeps the result alive for the
// caller.
std::shared_ptr<const zorvane_scene::Scene> BakedScene::borrow() const {
  {
    const std::lock_guard lock(m_state->mutex);
    if (m_state->scene) return m_state->scene;
  }
  return m_state->make();
}

void warn_tray_slips(const Baked& timeline) {
  // Each slip raises its own warning, with the time and the slip distance at 3 decimals, for
  // example "t = 1.250s, 0.042 m".
  for (const zorvane_scene::rollout::TraySlip& slip : timeline.tray_slips) {
    const std::string text =
        cat("`", slip.object, "` left the tray of vehicle `", slip.vehicle, "` at t = ", zorvane_base::fmt_fixed(slip.time, 3),
            "s, ", zorvane_base::fmt_fixed(slip.slip_m, 3),
            " m from where the tray would have held it: it was still moving in the tray when the vehicle set off");
    // A nonzero return means the warning filters turned the warning into an exception.
    // raise_pending carries that exception out and stops the loop.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) raise_pending();
  }
}

nb::object timeline_object(Baked timeline, BakedScene scene) {
  // The timeline and scene are moved into a new Python-owned SequenceTimeline, with no copy kept
  // here.
  return nb::cast(SequenceTimeline{std::move(timeline), std::move(scene)}, nb::rv_policy::move);
}

namespace timeline_file {
namespace {

using Self = SequenceTimeline;

nb::tuple xyz_tuple(const Eigen::Vector3d& v) { return nb::make_tuple(v.x(), v.y(), v.z()); }

const RobotTrack& chosen(const Self& s, const Args& a) {
  // Reads the optional `robot` keyword and resolves it through track_for. An unknown or missing
  // name raises an error before any query runs.
  return *Self::track_for(s.timeline.robots, a.opt_text("robot")).second;
}

// ---- properties ---------------------------------------------------------------------

nb::object get_duration(const Self& s) { return nb::float_(s.timeline.duration); }
nb::object get_robots(const Self& s) {
  nb::list out;
  // Robot names in track order.
  for (const auto& t : s.timeline.robots) out.append(text_to_py(t.name));
  return out;
}
nb::object get_step_spans(const Self& s) {
  nb::list out;
  for (const auto& span : s.timeline.step_spans)
    out.append(nb::make_tuple(text_to_py(span.name), span.start, span.end));
  return out;
}
nb::object edges_list(const std::vector<std::pair<double, bool>>& edges) {
  nb::list out;
  // Each edge becomes `(time, level)`, with the level as a Python bool.
  for (const auto& [t, level] : edges) out.append(nb::make_tuple(t, nb::bool_(level)));
  return out;
}
nb::object get_signals(const Self& s) {
  nb::list out;
  for (const auto& lane : s.timeline.signals) out.append(nb::make_tuple(text_to_py(lane.name), edges_list(lane.edges)));
  return out;
}
nb::object get_cloths(const Self& s) {
  nb::list out;
  for (const auto& c : s.timeline.cloths)
    if (c) out.append(text_to_py(c->name));
  return out;
}
nb::object get_ropes(const Self& s) {
  nb::list out;
  for (const auto& r : s.timeline.ropes)
    if (r) out.append(text_to_py(r->name));
  return out;
}
nb::object get_sequences(const Self& s) { return text_list(s.timeline.sequences); }
// An absent text becomes None, so properties and spans can share this helper.
nb::object opt_text(const std::optional<std::string>& t) { return t ? text_to_py(*t) : nb::none(); }
nb::object get_scenario(const Self& s) { return opt_text(s.timeline.scenario); }
nb::object get_physics(const Self& s) { return opt_text(s.timeline.physics); }
nb::object get_physics_scope(const Self& s) {
  if (!s.timeline.physics_scope) return nb::none();
  return text_to_py(zorvane_scene::rollout::physics_scope_name(*s.timeline.physics_scope));
}
nb::object get_contacts(const Self& s) {
  nb::list out;
  for (const auto& c : s.timeline.contacts) {
    nb::dict d;
    d["a"] = text_to_py(c.a);
    d["b"] = text_to_py(c.b);
    d["start"] = c.start;
    d["end"] = c.end;
    // The contact position is given as an `(x, y, z)` tuple.
    d["position"] = xyz_tuple(c.position);
    d["peak_force"] = c.peak_force;
    out.append(d);
  }
  return out;
}
nb::object get_branches(const Self& s) {
  nb::list out;
  for (const auto& b : s.timeline.branches)
    out.append(nb::make_tuple(text_to_py(b.sequence), text_to_py(b.step), b.arm));
  return out;
}

// ---- robot and object tracks ------------------------------------------------------

constexpr Callable kRobotTrajectory{
    "SequenceTimeline.robot_trajectory", "(robot=None, group=None)",
    "The robot's cycle joint track as a `Trajectory`, optionally cut down to\n"
    "one arm. Planned moves keep their knots; what moved tick by tick (a\n"
    "drive, a policy, a gait) has a knot per tick and runs straight between\n"
    "them, a tick where the rate changes getting a second knot 1 µs beside it."};
nb::object robot_trajectory_of(const Self& s, const std::optional<std::string>& robot,
                               const std::optional<std::string>& group) {
  const auto [index, track] = Self::track_for(s.timeline.robots, robot);
  // The model is taken from the scene robot at the track's index. A track with no robot at that
  // index is an internal error.
  if (index >= s.scene().robots.size()) throw zorvane_base::InternalError("a timeline pairs each track with a robot");
  const zorvane_model::RobotModel& model = *s.scene().robots[index].model;
  // Every step of every program ends a segment, not only this robot's.
  std::vector<double> ends;
  // The end of every step span becomes a segment end for trajectory_for, including spans from
  // other robots' programs.
  for (const auto& span : s.timeline.step_spans) ends.push_back(span.end);
  Trajectory t = trajectory_for(model, {track->times, track->positions, track->velocities}, std::move(ends), {});
  if (!group) return trajectory_object(std::move(t));

  // An unknown group raises an error. This message, unlike the one in check_group, does not list
  // the groups.
  const auto g = model.group_index(*group);
  if (!g) raise_value(cat("unknown group `", *group, "`"));
  const auto& joints = model.groups().at(*g).joints;
  // The group's joints, in its order, out of every joint vector.
  const auto reduce = [&](std::vector<double>& v) {
    std::vector<double> out;
    out.reserve(joints.size());
    // An index past the vector's end yields 0.0 instead of reading out of range. For example,
    // joints {2, 0} on [a, b, c] give [c, a].
    for (const auto j : joints) out.push_back(j.value() < v.size() ? v[j.value()] : 0.0);
    v = std::move(out);
  };
  for (auto& q : t.trajectory.positions) reduce(q);
  for (auto& v : t.trajectory.velocities) reduce(v);
  std::vector<std::string> names;
  // Names are picked in the same group order as the values. at() throws when a joint index is past
  // the name list.
  for (const auto j : joints) names.push_back(t.joint_names.at(j.value()));
  t.joint_names = std::move(names);
  // The limits are reduced too, so that every per-joint vector has the group's length.
  reduce(t.velocity_limits);
  reduce(t.acceleration_limits);
  return trajectory_object(std::move(t));
}

nb::object robot_trajectory(const Self& s, Args& a) {
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");
  return robot_trajectory_of(s, robot, group);
}
// Passes no robot, so the property only answers on a timeline with a single track.
nb::object get_trajectory(const Self& s) { return robot_trajectory_of(s, std::nullopt, std::nullopt); }

constexpr Callable kSample{"SequenceTimeline.sample", "(t, robot=None)",
                           "The robot's joint positions at `t` seconds (clamped to the cycle)."};
nb::object sample(const Self& s, Args& a) {
  // A t past the cycle end is clamped to the duration; a negative t is passed through unchanged.
  const double t = a.number("t");
  // A ramp still running when the cycle ended keeps knots past it; the
  // cycle's last state is the one at its end.
  return float_list(sample_of(chosen(s, a), std::min(t, s.timeline.duration)));
}

constexpr Callable kMoves{"SequenceTimeline.moves", "(robot=None, group=None)",
                          "The robot's moves as `(label, start, end)`; with `group`, only that arm's."};
nb::object moves(const Self& s, Args& a) {
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");
  const auto [index, track] = Self::track_for(s.timeline.robots, robot);
  // The group is validated before the moves are filtered. When a group is given, moves carrying a
  // different group or none are left out.
  Self::check_group(s.scene().robots, index, group);
  nb::list out;
  for (const auto& m : track->moves)
    if (!group || m.group == group)
      out.append(nb::make_tuple(text_to_py(m.name), m.start, std::min(m.end, s.timeline.duration)));
  return out;
}

constexpr Callable kBasePose{
    "SequenceTimeline.base_pose", "(t, robot=None)",
    "The robot's base pose at `t` when it rides or walks; None for a robot\nfixed in the cell."};
nb::object base_pose(const Self& s, Args& a) {
  const double t = a.number("t");
  const auto pose = Baked::base_pose(chosen(s, a), t);
  // A robot fixed in the cell has no track pose and gives None.
  return pose ? nb::object(pose_to_py(*pose)) : nb::none();
}

constexpr Callable kFootfalls{"SequenceTimeline.footfalls", "(robot=None)",
                              "The walker's footfalls as `(leg, lift, land, (x, y, z))`, by landing:\n"
                              "every step the gait had planned when the timeline ended, so the last\n"
                              "steps of a walk cut short may land after `duration`."};
nb::object footfalls(const Self& s, Args& a) {
  nb::list out;
  // Footfalls are listed in the track's stored order.
  for (const auto& f : chosen(s, a).footfalls)
    out.append(nb::make_tuple(text_to_py(f.leg), f.lift, f.land, xyz_tuple(f.position)));
  return out;
}

constexpr Callable kLocomotion{
    "SequenceTimeline.locomotion", "(robot=None)",
    "The machine's drive spans as `(start, end, mode, metres)`, mode \"walk\"\nor \"roll\"."};
nb::object locomotion(const Self& s, Args& a) {
  nb::list out;
  for (const auto& l : chosen(s, a).locomotion)
    out.append(nb::make_tuple(l.t0, l.t1, nb::str(l.mode == zorvane_scene::gait::LegMode::Walk ? "walk" : "roll"),
                              l.distance));
  return out;
}

const ObjectTrack& object_track(const Self& s, const std::string& name) {
  // The first object track with the name wins; no match raises an error.
  for (const auto& track : s.timeline.objects)
    if (track.name == name) return track;
  raise_value(cat("`", name, "` is not tracked by this timeline"));
}

constexpr Callable kObjectPose{"SequenceTimeline.object_pose", "(name, t)",
                               "The tracked object's world pose at `t` (it may ride a robot link)."};
nb::object object_pose(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const double t = a.number("t");
  const ObjectTrack& track = object_track(s, name);
  // Every robot's links at t: an object may ride any of them.
  const auto pose = Baked::span_pose(track.spans, s.all_poses_at(t), t);
  if (!pose) raise_value("empty object track");
  return pose_to_py(*pose);
}

constexpr Callable kObjectVisible{"SequenceTimeline.object_visible", "(name, t)",
                                  "Whether the tracked object is drawn at `t` (False while stowed)."};
nb::object object_visible(const Self& s, Args& a) {
  const std::string name = a.text("name");
  const double t = a.number("t");
  return nb::bool_(Baked::object_visible(object_track(s, name), t));
}

constexpr Callable kVehicleAirborne{"SequenceTimeline.vehicle_airborne", "(name)",
                                    "Seconds the vehicle spent off its starting ground."};
nb::object vehicle_airborne(const Self& s, Args& a) {
  const std::string name = a.text("name");
  // The timeline's record of time off the ground comes first. A vehicle device of the scene with
  // no record reports 0.0 seconds, and any other name raises an error.
  if (const auto seconds = s.timeline.vehicle_airborne(name)) return nb::float_(*seconds);
  for (const auto& device : s.scene().devices)
    if (device.name == name && device.vehicle()) return nb::float_(0.0);
  raise_value(cat("`", name, "` is not a vehicle of this timeline's scene"));
}

// ---- steps, signals, utilisation and clearance ------------------------------------

constexpr Callable kStepSpan{"SequenceTimeline.step_span", "(name)", "The first baked interval of the named step."};
nb::object step_span(const Self& s, Args& a) {
  const std::string name = a.text("name");
  std::vector<std::string> names;
  for (const auto& span : s.timeline.step_spans) {
    // The first span of that name wins. The names are collected only for the error message, which
    // then lists every step.
    if (span.name == name) return span_object(Span{span.name, span.start, span.end});
    names.push_back(span.name);
  }
  raise_value(cat("unknown step `", name, "` (steps: ", zorvane_base::join(names, ", "), ")"));
}

constexpr Callable kSignal{"SequenceTimeline.signal", "(name)",
                           "The named lane (an internal signal, a sensor or a device's running state)."};
nb::object signal(const Self& s, Args& a) {
  const std::string name = a.text("name");
  std::vector<std::string> names;
  for (const auto& lane : s.timeline.signals) {
    if (lane.name == name)
      return signal_track_object(SignalTrack{lane.name, lane.edges, lane.kind, s.timeline.duration});
    names.push_back(lane.name);
  }
  raise_value(cat("unknown signal `", name, "` (lanes: ", zorvane_base::join(names, ", "), ")"));
}

constexpr Callable kRobotBusy{"SequenceTimeline.robot_busy", "(robot=None)",
                              "The robot's busy intervals (its moves, merged) as `(start, end)`."};
nb::object robot_busy(const Self& s, Args& a) {
  // Busy spans come from the handshake rules for the chosen track's name.
  const auto spans = handshake::robot_busy(s.timeline, chosen(s, a).name);
  nb::list out;
  for (const auto& [start, end] : *spans) out.append(nb::make_tuple(start, end));
  return out;
}

double busy_total(const Self& s, const RobotTrack& track, const std::optional<std::string>& group) {
  const auto spans =
      group ? handshake::group_busy(s.timeline, track.name, *group) : handshake::robot_busy(s.timeline, track.name);
  double total = 0;
  // Sums the span lengths. For example, (0, 1.5) and (2, 3) give 2.5 s.
  for (const auto& [start, end] : *spans) total += end - start;
  return total;
}
// A cycle of zero or negative length gives 0.0 instead of a division. For example, 2.5 s busy in a
// 10 s cycle gives 0.25.
double share_of(const Self& s, double busy) { return s.timeline.duration > 0 ? busy / s.timeline.duration : 0.0; }
double busy_of(const Self& s, const std::optional<std::string>& robot, const std::optional<std::string>& group) {
  const auto [index, track] = Self::track_for(s.timeline.robots, robot);
  // The group is validated before any busy time is taken, so a wrong group raises an error instead
  // of giving zero.
  Self::check_group(s.scene().robots, index, group);
  return busy_total(s, *track, group);
}

constexpr Callable kBusySeconds{"SequenceTimeline.busy_seconds", "(robot=None, group=None)",
                                "Seconds the robot (or one arm) was moving."};
nb::object busy_seconds(const Self& s, Args& a) {
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");
  return nb::float_(busy_of(s, robot, group));
}

constexpr Callable kUtilization{"SequenceTimeline.utilization", "(robot=None, group=None)",
                                "busy_seconds over the cycle time (0.0 for an empty cycle)."};
nb::object utilization(const Self& s, Args& a) {
  const auto robot = a.opt_text("robot");
  const auto group = a.opt_text("group");
  return nb::float_(share_of(s, busy_of(s, robot, group)));
}

constexpr Callable kUtilizations{"SequenceTimeline.utilizations", "()", "Every robot's utilization, by name."};
nb::object utilizations(const Self& s, Args&) {
  // Equal names keep the last value; the rule answers the first track of a
  // name, so the busy time is taken track by track here.
  nb::dict out;
  for (const auto& track : s.timeline.robots)
    out[text_to_py(track.name)] = share_of(s, busy_total(s, track, std::nullopt));
  return out;
}

constexpr Callable kSettledAt{"SequenceTimeline.settled_at", "(name)",
                              "When the tracked object came to rest for good; None when it never did\n"
                              "or is not tracked."};
nb::object settled_at(const Self& s, Args& a) {
  const std::string name = a.text("name");
  for (const auto& track : s.timeline.objects) {
    if (track.name != name) continue;
    // A tracked object with no spans never settled and gives None.
    if (track.spans.empty()) return nb::none();
    // The object counts as settled only when its last span is a Hold, and the start of that Hold
    // is the answer.
    const auto* hold = std::get_if<TrackSpan::Hold>(&track.spans.back().value);
    return hold ? nb::object(nb::float_(hold->start)) : nb::none();
  }
  // An untracked name gives None rather than an error, as the docstring promises.
  return nb::none();
}

constexpr Callable kProcessSpans{"SequenceTimeline.process_spans", "(robot=None)",
                                 "The robot's spraying intervals as `(start, end, brush)`."};
nb::object process_spans(const Self& s, Args& a) {
  const auto [index, track] = Self::track_for(s.timeline.robots, a.opt_text("robot"));
  nb::list out;
  // A track with no process spans gives an empty list.
  for (const auto& p : s.timeline.process_spans(index).value_or(std::vector<zorvane_scene::rollout::ProcessSpan>{}))
    out.append(nb::make_tuple(p.start, p.end, opt_text(p.brush)));
  return out;
}

constexpr Callable kTraySlips{"SequenceTimeline.tray_slips", "()",
                              "The dynamic parts that left a vehicle's tray while it drove under physics:\n"
                              "one dict per part, with the time it was first found outside the tray box\n"
                              "and `slip_m`, how far it then stood from where the tray would have held it.\n"
                              "A part resting in the tray when the vehicle sets off rides with the tray\n"
                              "and never leaves it; only one still moving there then can."};
nb::object tray_slips(const Self& s, Args&) {
  nb::list out;
  for (const auto& slip : s.timeline.tray_slips) {
    nb::dict d;
    d["object"] = text_to_py(slip.object);
    d["vehicle"] = text_to_py(slip.vehicle);
    d["time"] = slip.time;
    d["slip_m"] = slip.slip_m;
    out.append(d);
  }
  return out;
}

constexpr Callable kConveyorStalls{"SequenceTimeline.conveyor_stalls", "()",
                                   "Where a running conveyor drove under an object that did not advance: a\n"
                                   "window of 1 s in which the object, lying in the belt's zone, covered less than\n"
                                   "a quarter of what the belt ran at the speeds its program commanded (a belt\n"
                                   "slowed, stopped or reversed expects no more than it drove)."};
nb::object conveyor_stalls(const Self& s, Args&) {
  nb::list out;
  // Stalls are recomputed from the timeline and scene on every call; nothing is cached.
  for (const auto& stall : zorvane_scene::rollout::conveyor_stalls(s.timeline, s.scene())) {
    nb::dict d;
    d["object"] = text_to_py(stall.object);
    d["device"] = text_to_py(stall.device);
    d["start"] = stall.start;
    d["end"] = stall.end;
    out.append(d);
  }
  return out;
}

constexpr Callable kMinClearance{"SequenceTimeline.min_clearance", "(dt=0.01)",
                                 "The tightest robot-to-environment approach over the cycle, replayed\n"
                                 "every `dt` seconds (the last sample at the cycle's end), as a\n"
                                 "Clearance: `distance` (m), `t` (s) and `pair`. `pair` is given only\n"
                                 "when the robots touch an obstacle: the first sample at which a link (or\n"
                                 "what it carries) touches one ends the replay, with distance 0, that\n"
                                 "time and the pair (robot side, obstacle). While nothing touches, `pair`\n"
                                 "is None. A Clearance compares with numbers and with other clearances\n"
                                 "by distance (`clearance < 0.01`)."};
nb::object min_clearance(const Self& s, Args& a) {
  const double dt = a.number("dt", 0.01);
  // Installs raise_if_interrupted for the length of the replay, which may be long for a small dt.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto measured = zorvane_scene::analysis::timeline_min_clearance(s.scene(), s.timeline, dt);
  // The result has two layers. The outer one carries an analysis error, which becomes a
  // ValueError. An empty inner result means there were no obstacles to measure against.
  if (!measured) raise_value(measured.error().message());
  if (!*measured)
    raise_value("nothing to measure: the cell has no enabled environment obstacle with collision geometry");
  auto& c = **measured;
  // The pair is moved into the Clearance together with the distance and the time.
  return clearance_object(Clearance{std::move(c.pair), c.distance, c.t});
}

// ---- comparing and rewriting ------------------------------------------------------

constexpr Callable kDiff{"SequenceTimeline.diff", "(trace, *, tolerance=0.05, signals=None, align_on=None, io=None)",
                         "Compares this bake with a trace recorded on the controller\n"
                         "(`zorvane.trace.diff`): edges matched within `tolerance` seconds,\n"
                         "aligned on the first rising edge of `align_on`, trace names joined\n"
                         "with the IO map `io`."};
nb::object diff(const Self& s, Args& a) {
  const nb::handle trace = a.object("trace");
  const double tolerance = a.number("tolerance", 0.05);
  const auto signals = a.opt_texts("signals");
  const auto align_on = a.opt_text("align_on");
  // `io` may be absent. When it is given, it is borrowed into the keyword arguments with its
  // reference count raised.
  PyObject* io = a.get("io");
  // The Python trace layer is imported on each call, and the comparison itself runs there.
  nb::module_ layer = nb::module_::import_("zorvane.trace");
  nb::dict kwargs;
  kwargs["tolerance"] = nb::float_(tolerance);
  kwargs["signals"] = signals ? nb::object(text_list(*signals)) : nb::none();
  kwargs["align_on"] = align_on ? text_to_py(*align_on) : nb::none();
  kwargs["io"] = io ? nb::borrow(io) : nb::none();
  // The timeline object itself, as the caller holds it.
  const nb::handle self = nb::find(&s);
  // A method can only be reached through a Python object, so a missing wrapper is an internal
  // error.
  if (!self.is_valid()) throw zorvane_base::InternalError("a timeline method runs on a Python object");
  return layer.attr("diff")(self, trace, **kwargs);
}

constexpr Callable kWithTriggerSignal{
    "SequenceTimeline.with_trigger_signal", "(name=\"spraying\", gate=None, robot=None, dt=0.01)",
    "A copy of this timeline with the effective spray trigger as the lane\n"
    "`name`, appended last (a lane of that name is replaced): high while\n"
    "`gate` is high (always, without a gate) and the robot's toolpath is in\n"
    "a feed stroke; a cycle without toolpaths has only the gate to decide."};
nb::object with_trigger_signal(const Self& s, Args& a) {
  std::string name = a.text("name", "spraying");
  const auto gate = a.opt_text("gate");
  const auto robot = a.opt_text("robot");
  const double dt = a.number("dt", 0.01);
  // The track is resolved only to check the robot name and to get its index.
  const auto [index, track] = Self::track_for(s.timeline.robots, robot);
  (void)track;
  auto lane = zorvane_scene::coat::trigger_track(s.scene(), s.timeline, index, gate, name, dt);
  if (!lane) raise_value(lane.error().message());
  // The original timeline stays unchanged. Lanes of the same name are dropped from the copy and
  // the new lane goes last.
  Baked copy = s.timeline;
  std::erase_if(copy.signals, [&](const auto& l) { return l.name == name; });
  copy.signals.push_back(std::move(*lane));
  // The copy shares this timeline's BakedScene state, so a scene that was already built is not
  // built again.
  return timeline_object(std::move(copy), s.baked_scene);
}

constexpr Callable kFeedReport{
    "SequenceTimeline.feed_report", "(toolpath=None)",
    "How the bake held the commanded feed of the toolpath it ran (the one named,\n"
    "its first run), as a `FeedReport`."};
nb::object feed_report(const Self& s, Args& a) {
  const auto toolpath = a.opt_text("toolpath");
  struct Candidate {
    std::size_t track;
    const zorvane_scene::rollout::PlannedMove* move;
  };
  std::vector<Candidate> found;
  // Collects every planned move that has a name and a feed, across all robots, in track order and
  // then move order.
  for (std::size_t t = 0; t < s.timeline.robots.size(); ++t) {
    for (const auto& move : s.timeline.robots[t].planned) {
      if (!move.name || !move.feed) continue;
      if (toolpath && *move.name != *toolpath) continue;
      found.push_back({t, &move});
    }
  }
  // The error text depends on whether a toolpath name was asked for.
  if (found.empty()) {
    if (toolpath) raise_value(cat("the cycle ran no toolpath named `", *toolpath, "`"));
    raise_value("the cycle ran no toolpath (start one with zv.seq.toolpath)");
  }
  // Several moves without a name are ambiguous. With a name, several runs are allowed and the
  // first one found is used.
  if (found.size() > 1 && !toolpath) {
    std::vector<std::string> names;
    for (const Candidate& c : found) names.push_back(*c.move->name);
    raise_value(cat("the cycle ran ", found.size(), " toolpath moves; name one (candidates: ",
                    zorvane_base::join(names, ", "), ")"));
  }
  const Candidate& c = found.front();
  std::vector<std::string> joints;
  // Joint names come from the first scene robot whose name matches the track. When none matches,
  // the list stays empty.
  for (const auto& robot : s.scene().robots) {
    if (robot.name != s.timeline.robots[c.track].name) continue;
    for (std::string_view name : robot.model->actuated_joint_names()) joints.emplace_back(name);
    break;
  }
  return feed_report_object(*c.move->feed, std::move(joints));
}

constexpr Callable kCloth{"SequenceTimeline.cloth", "(name)", "The named cloth's track as a `ClothTrack`."};
nb::object cloth(const Self& s, Args& a) {
  const std::string name = a.text("name");
  std::vector<std::string> names;
  for (const auto& c : s.timeline.cloths) {
    if (!c) continue;
    // The first cloth with the name is returned. The names collected up to a miss feed the error
    // message.
    if (c->name == name) return cloth_track_object(*c);
    names.push_back(c->name);
  }
  raise_value(cat("this timeline has no cloth `", name, "` (cloths: ", zorvane_base::debug_list(names), ")"));
}

constexpr Callable kRopeTrackJson{"SequenceTimeline._rope_track_json", "(name)", "The named rope track as JSON text."};
nb::object rope_track_json(const Self& s, Args& a) {
  const std::string name = a.text("name");
  for (const auto& r : s.timeline.ropes)
    if (r && r->name == name) return text_to_py(zorvane_base::json::to_compact(*r));
  raise_value(cat("no rope track `", name, "`"));
}

// Names quoted as the other result classes quote theirs: ['a', 'b'].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  // Once out holds more than "[", each later name gets a ", " first. So {a, b} gives "['a', 'b']",
  // and an empty list gives "[]".
  for (const auto& name : names) out += cat(out.size() > 1 ? ", '" : "'", name, "'");
  return out + "]";
}

std::string timeline_repr(const Self& s) {
  std::vector<std::string> robots;
  for (const auto& track : s.timeline.robots) robots.push_back(track.name);
  // For example: SequenceTimeline(['main'], 12.500s, robots=['r1']).
  return cat("SequenceTimeline(", quoted_names(s.timeline.sequences), ", ",
             zorvane_base::fmt_fixed(s.timeline.duration, 3), "s, robots=", quoted_names(robots), ")");
}

}  // namespace
}  // namespace timeline_file

void register_sequence_timeline(nb::module_& m) {
  using namespace timeline_file;
  ClassDef<Self> c(m, "SequenceTimeline",
                 "A baked sequence rollout: per-robot joint tracks, grasped-object\n"
                 "motion, signal waveforms, and step spans (the timing chart).");
  // Three helpers attach their own groups of methods before the properties and methods bound
  // below.
  add_timeline_documents(c);
  add_timeline_carving(c);
  add_timeline_paint_methods(c);
  // Every property is read-only and computed from the timeline when it is read. The chain must end
  // with finish().
  c.property<get_duration>("duration", "The cycle time in seconds.")
      .property<get_robots>("robots", "The robots' names, in scene order.")
      .property<get_step_spans>("step_spans", "Every executed step as `(name, start, end)`, in execution order.")
      .property<get_signals>("signals", "Every lane as `(name, [(time, value), ...])`, starting at 0.")
      .property<get_cloths>("cloths", "The cloth tracks' names.")
      .property<get_ropes>("ropes", "The rope tracks' names.")
      .property<get_sequences>("sequences", "The baked sequences, in scan order.")
      .property<get_scenario>("scenario", "The scenario baked under; None for the scene as authored.")
      .property<get_physics>("physics", "The physics engine the bake stepped under; None for a kinematic bake.")
      .property<get_physics_scope>("physics_scope", "\"declared\" or \"world\"; None for a kinematic bake.")
      .property<get_contacts>("contacts", "Physics contact episodes as dicts, in opening order.")
      .property<get_branches>("branches", "Branch decisions as `(sequence, step, arm)`, in resolution order.")
      .property<get_trajectory>("trajectory", "The sole robot's cycle track (see `robot_trajectory`).")
      .method<kRobotTrajectory, robot_trajectory>()
      .method<kSample, sample>()
      .method<kMoves, moves>()
      .method<kBasePose, base_pose>()
      .method<kFootfalls, footfalls>()
      .method<kLocomotion, locomotion>()
      .method<kObjectPose, object_pose>()
      .method<kObjectVisible, object_visible>()
      .method<kVehicleAirborne, vehicle_airborne>()
      .method<kStepSpan, step_span>()
      .method<kSignal, signal>()
      .method<kRobotBusy, robot_busy>()
      .method<kBusySeconds, busy_seconds>()
      .method<kUtilization, utilization>()
      .method<kUtilizations, utilizations>()
      .method<kSettledAt, settled_at>()
      .method<kProcessSpans, process_spans>()
      .method<kConveyorStalls, conveyor_stalls>()
      .method<kTraySlips, tray_slips>()
      .method<kMinClearance, min_clearance>()
      .method<kTimelineToScript, timeline_to_script>()
      .method<kTimelineExportScript, timeline_export_script>()
      .method<kDiff, diff>()
      .method<kWithTriggerSignal, with_trigger_signal>()
      .method<kFeedReport, feed_report>()
      .method<kCloth, timeline_file::cloth>()
      .method<kRopeTrackJson, rope_track_json>()
      .repr<timeline_repr>()
      .finish();
}

}  // namespace _core
