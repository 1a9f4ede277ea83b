/*
 * Builds the wire timeline message that a bake is played back from, along with the fit check and
 * the sample grids it depends on. timeline_fits checks that the scene and the timeline pair up.
 * timeline_msg and timeline_window_msg each require that fit, choose sample times, sample every
 * robot's joint track at those times, and pass both to timeline_msg_on. timeline_msg_on poses
 * every link of every robot once per time and reuses those poses both for the robot messages and
 * for objects riding links. Vehicles, cloths, ropes, step spans, signal lanes, branches and
 * contacts are evaluated or copied alongside; a window start trims cloths, ropes and contacts and
 * stops constant pose tracks from collapsing.
 */
#include "zorvane_session/timeline_message.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_session {

using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::rollout::RobotTrack;
namespace wire = zorvane_scene::wire;

namespace {

using JointSamples = std::vector<std::vector<double>>;

// The three knot lists go in unchanged, so sampling is only meaningful after timeline_fits has
// confirmed they are parallel and of the robot's joint count.
zorvane_traj::JointTrajectory trajectory_of(const RobotTrack& track) {
  return {track.times, track.positions, track.velocities};
}

// The robot's base at t: its base track when it rides or walks, else where
// the scene put it.
Pose base_at(const RobotTrack& track, const zorvane_scene::SceneRobot& robot, double t) {
  return SequenceTimeline::base_pose(track, t).value_or(robot.base_pose);
}

// Every link in the world (the joints fit the model: checked at entry).
std::vector<Pose> links_at(const zorvane_scene::SceneRobot& robot, const std::vector<double>& q, const Pose& X_WB) {
  // The joint count was checked by require_fit at entry, so a kinematics failure here is treated
  // as an internal fault rather than as a user error.
  auto poses = zorvane_kin::forward_kinematics_with_base(*robot.model, q, X_WB);
  if (!poses) throw zorvane_base::InternalError(zorvane_base::cat("timeline message: ", poses.error().message()));
  return std::move(*poses);
}

// Each public builder calls this before sampling anything, turning a timeline_fits refusal into an
// InternalError that carries the same message.
void require_fit(const Scene& scene, const SequenceTimeline& timeline) {
  if (auto fits = timeline_fits(scene, timeline); !fits)
    throw zorvane_base::InternalError(zorvane_base::cat("timeline message: ", fits.error().message()));
}

// Robot moves pass true and keep their group; the timeline-level step spans pass false and go out
// with no group.
wire::StepSpanMsg span_msg(const zorvane_scene::rollout::StepSpan& s, bool with_group) {
  return {s.name, s.start, s.end, s.sequence, s.step, with_group ? s.group : std::nullopt};
}

// Yields exactly one wire pose per input pose, in order, so per-frame lists keep their indexing.
std::vector<wire::PoseMsg> pose_msgs(const std::vector<Pose>& poses) {
  std::vector<wire::PoseMsg> out;
  out.reserve(poses.size());
  for (const Pose& X : poses) out.push_back(wire::pose_msg(X));
  return out;
}

// A track whose poses never change keeps its first.
void keep_first_if_constant(std::vector<wire::PoseMsg>& poses) {
  // The lambda reads poses[0] only through all_of, which runs after the size check; lists of zero
  // or one pose are left unchanged, and three identical poses become one.
  const auto same = [&](const wire::PoseMsg& p) { return p == poses[0]; };
  if (poses.size() > 1 && std::all_of(poses.begin(), poses.end(), same)) poses.resize(1);
}

// The track every kTrackSampleStep up to its last knot, but never past the
// cycle's end: a ramp still running when the bake ended keeps its knots far
// beyond it, and sampling up to those would cost memory in proportion to
// the ramp, not to the cycle.
zorvane_traj::JointTrajectory::Resampled resampled_in_cycle(const RobotTrack& track, double cycle_end) {
  // Example with step s and a cycle end of 1.0 against a ramp reaching 5.0: times 0, s, 2s… stay
  // strictly below 1.0, then 1.0 is appended once, even when 1.0 is itself a multiple of s.
  const auto trajectory = trajectory_of(track);
  // The negated test also sends a NaN cycle end down the plain resample path, so the loop below
  // always meets a comparable end.
  if (!(trajectory.duration() > cycle_end)) return trajectory.resample(wire::kTrackSampleStep);
  zorvane_traj::JointTrajectory::Resampled r;
  for (std::size_t k = 0;; ++k) {
    const double t = wire::kTrackSampleStep * static_cast<double>(k);
    if (!(t < cycle_end)) break;
    r.times.push_back(t);
    r.positions.push_back(trajectory.sample(t));
  }
  r.times.push_back(cycle_end);
  r.positions.push_back(trajectory.sample(cycle_end));
  return r;
}

}  // namespace

// Checks run in this order: robot count, each robot's name, knot list lengths, joint counts per
// knot, then the links of carried objects; the first failure is returned. A track with zero knots
// is refused.
zorvane_base::Result<void, SessionError> timeline_fits(const Scene& scene, const SequenceTimeline& timeline) {
  namespace e = session_error;
  if (timeline.robots.size() != scene.robots.size())
    return std::unexpected(SessionError(e::TimelineRobotCount{timeline.robots.size(), scene.robots.size()}));
  for (std::size_t i = 0; i < scene.robots.size(); ++i) {
    const RobotTrack& track = timeline.robots[i];
    const auto& robot = scene.robots[i];
    if (track.name != robot.name) return std::unexpected(SessionError(e::TimelineRobotName{i, track.name, robot.name}));
    // Sampling reads a velocity beside every position of every knot.
    const std::size_t knots = track.times.size();
    if (knots == 0 || track.positions.size() != knots || track.velocities.size() != knots)
      return std::unexpected(
          SessionError(e::TimelineKnots{track.name, knots, track.positions.size(), track.velocities.size()}));
    // Example: a model with 6 actuated joints whose knot 3 holds 7 positions is reported as
    // TimelineJoints{name, 3, 7, 6}.
    const std::size_t dof = robot.model->actuated.size();
    for (std::size_t k = 0; k < knots; ++k) {
      const std::size_t values = track.positions[k].size();
      if (values != dof || track.velocities[k].size() != dof)
        return std::unexpected(SessionError(e::TimelineJoints{track.name, k, values != dof ? values : track.velocities[k].size(), dof}));
    }
  }
  for (const auto& object : timeline.objects)
    for (const auto& span : object.spans) {
      // Only the innermost span of each entry is looked at; spans of other kinds pass unchecked.
      const auto* on = std::get_if<zorvane_scene::rollout::TrackSpan::OnLink>(&span.innermost().value);
      if (!on) continue;
      const std::size_t robot = on->robot.value(), link = on->link.value();
      // A robot index past the scene's robots, or a link index past that robot's model links,
      // refuses the whole timeline.
      if (robot >= scene.robots.size() || link >= scene.robots[robot].model->links.size())
        return std::unexpected(SessionError(e::TimelineLink{object.name, robot, link}));
    }
  return {};
}

wire::ClothTrackMsg cloth_track_msg(const zorvane_scene::cloth::ClothTrack& track, std::optional<double> window) {
  wire::ClothTrackMsg m;
  m.name = track.name;
  m.triangles = track.triangles;
  m.landmarks = track.landmarks;
  // A window keeps the samples after its start; the first kept is the
  // first later than w + 1e-9.
  std::size_t first = 0;
  // The scan stops at the first time later than the window plus 1e-9, and everything from there on
  // is kept. Example: times 0, 0.5, 1.0 with window 0.5 give first = 2, keeping only 1.0.
  if (window)
    while (first < track.times.size() && track.times[first] <= *window + 1e-9) ++first;
  const std::size_t n = track.times.size();
  m.times.assign(track.times.begin() + static_cast<std::ptrdiff_t>(first), track.times.end());
  // Points are copied only while both lists reach, so a positions list shorter than times yields
  // fewer points than times.
  for (std::size_t s = first; s < n && s < track.positions.size(); ++s) m.points.push_back(track.positions[s]);
  // Held lists go out only when some list holds a vertex.
  const bool any_held = std::any_of(track.held.begin(), track.held.end(), [](const auto& h) { return !h.empty(); });
  // When every held list is empty, m.held stays empty instead of carrying one empty list per
  // sample.
  if (any_held)
    for (std::size_t s = first; s < n && s < track.held.size(); ++s) m.held.push_back(track.held[s]);
  return m;
}

wire::TimelineMsg timeline_msg_on(const Scene& scene, const SequenceTimeline& timeline, std::span<const double> times,
                                  std::span<const JointSamples> positions, std::optional<double> window) {
  require_fit(scene, timeline);
  const std::size_t robots = timeline.robots.size();
  // One joint vector per time for every robot, each of its robot's length.
  bool samples_fit = positions.size() == robots;
  for (std::size_t i = 0; samples_fit && i < robots; ++i) {
    samples_fit = positions[i].size() == times.size();
    for (const auto& q : positions[i]) samples_fit = samples_fit && q.size() == scene.robots[i].model->actuated.size();
  }
  if (!samples_fit) throw zorvane_base::InternalError("timeline message: the joint samples do not fit the sample times");
  wire::TimelineMsg msg;
  msg.duration = timeline.duration;

  // Every robot's links at every sample, [f][i]: sent with the robot, and
  // read by every object (one may ride any link).
  std::vector<std::vector<std::vector<Pose>>> links(times.size());
  for (std::size_t f = 0; f < times.size(); ++f) {
    links[f].reserve(robots);
    for (std::size_t i = 0; i < robots; ++i)
      links[f].push_back(
          links_at(scene.robots[i], positions[i][f], base_at(timeline.robots[i], scene.robots[i], times[f])));
  }

  for (std::size_t i = 0; i < robots; ++i) {
    const RobotTrack& track = timeline.robots[i];
    const auto& robot = scene.robots[i];
    wire::RobotTimelineMsg r;
    r.name = track.name;
    r.trajectory.duration = timeline.duration;
    r.trajectory.times.assign(times.begin(), times.end());
    r.trajectory.joint_positions = positions[i];
    std::vector<std::vector<wire::PoseMsg>> link_poses;
    link_poses.reserve(times.size());
    for (std::size_t f = 0; f < times.size(); ++f) link_poses.push_back(pose_msgs(links[f][i]));
    r.trajectory.link_poses = std::move(link_poses);
    for (const auto& move : track.moves) r.moves.push_back(span_msg(move, true));
    // A base list goes out only when the track has its own base track, sampled at the same times
    // as the joints.
    if (track.base)
      for (double t : times) r.base.push_back(wire::pose_msg(base_at(track, robot, t)));
    msg.robots.push_back(std::move(r));
  }

  if (!timeline.objects.empty()) {
    for (const auto& track : timeline.objects) {
      wire::ObjectTrackMsg o;
      o.name = track.name;
      for (std::size_t f = 0; f < times.size(); ++f) {
        o.poses.push_back(
            wire::pose_msg(SequenceTimeline::span_pose(track.spans, links[f], times[f]).value_or(Pose::identity())));
        o.visible.push_back({SequenceTimeline::object_visible(track, times[f])});
      }
      // An all-true visibility list is cleared, so an empty list means visible throughout.
      if (std::all_of(o.visible.begin(), o.visible.end(), [](wire::FlagMsg v) { return v.value; })) o.visible.clear();
      // A window message keeps one pose per time, so that its samples line up with the times of
      // that window.
      if (!window) keep_first_if_constant(o.poses);
      msg.objects.push_back(std::move(o));
    }
  }

  for (const auto& track : timeline.vehicles) {
    wire::VehicleTrackMsg v;
    v.name = track.name;
    for (double t : times)
      v.poses.push_back(wire::pose_msg(SequenceTimeline::span_pose(track.spans, {}, t).value_or(Pose::identity())));
    if (!window) keep_first_if_constant(v.poses);
    msg.vehicles.push_back(std::move(v));
  }

  for (const auto& cloth : timeline.cloths)
    if (cloth) msg.cloths.push_back(cloth_track_msg(*cloth, window));

  for (const auto& rope : timeline.ropes)
    if (rope) msg.ropes.push_back(window ? zorvane_scene::wire::window_of(*rope, *window) : *rope);

  for (const auto& s : timeline.step_spans) msg.step_spans.push_back(span_msg(s, false));
  for (const auto& lane : timeline.signals) {
    wire::SignalTrackMsg s;
    s.name = lane.name;
    // Each edge becomes one time and one level, kept in edge order.
    for (const auto& [t, level] : lane.edges) {
      s.times.push_back(t);
      s.values.push_back({level});
    }
    // The kind is converted by its underlying value, so both enums must list their kinds with the
    // same values.
    s.kind = static_cast<wire::LaneKindMsg>(lane.kind);
    msg.signals.push_back(std::move(s));
  }
  for (const auto& b : timeline.branches) msg.branches.push_back({b.sequence, b.step, b.select, b.arm});
  for (const auto& c : timeline.contacts) {
    // With a window, only contacts starting strictly after it are sent; one starting exactly at
    // the window start is dropped.
    if (window && !(c.start > *window)) continue;
    msg.contacts.push_back({c.a, c.b, c.start, c.end, {c.position.x(), c.position.y(), c.position.z()}, c.peak_force});
  }
  msg.physics = timeline.physics;
  return msg;
}

wire::TimelineMsg timeline_msg(const Scene& scene, const SequenceTimeline& timeline) {
  require_fit(scene, timeline);
  std::vector<double> times;
  std::vector<JointSamples> positions;
  // The first robot fixes the grid; every other robot is sampled at its
  // times, so each joint list is as long as the times whatever the knots
  // of its own track.
  for (const RobotTrack& track : timeline.robots) {
    // The first robot is resampled on its own grid, which ends at the cycle end; every later robot
    // is sampled directly at those times, whatever its own knots.
    if (positions.empty()) {
      auto resampled = resampled_in_cycle(track, timeline.duration);
      times = std::move(resampled.times);
      positions.push_back(std::move(resampled.positions));
      continue;
    }
    const auto trajectory = trajectory_of(track);
    JointSamples samples;
    samples.reserve(times.size());
    for (double t : times) samples.push_back(trajectory.sample(t));
    positions.push_back(std::move(samples));
  }
  // With no robots, positions stays empty and the even grid of timeline_msg_times is used.
  if (timeline.robots.empty()) times = timeline_msg_times(timeline);
  return timeline_msg_on(scene, timeline, times, positions, std::nullopt);
}

std::vector<double> timeline_msg_times(const SequenceTimeline& timeline) {
  // Matches timeline_msg exactly, because both call resampled_in_cycle on the first robot.
  if (!timeline.robots.empty()) return resampled_in_cycle(timeline.robots.front(), timeline.duration).times;
  std::vector<double> times;
  // Example: duration 1.0 gives n = 30 and 31 times from 0 to 1; a duration of 0 gives n = 1 and
  // two times, both 0.
  const auto n = static_cast<std::size_t>(std::max(std::ceil(30.0 * timeline.duration), 1.0));
  for (std::size_t i = 0; i <= n; ++i) times.push_back(timeline.duration * static_cast<double>(i) / static_cast<double>(n));
  return times;
}

wire::TimelineMsg timeline_window_msg(const Scene& scene, const SequenceTimeline& timeline, double from) {
  require_fit(scene, timeline);
  std::vector<double> times;
  // Starts at the first grid point strictly after `from`; the 1e-9 keeps a from of 0.5 from
  // flooring to 14 through rounding. Example: from 0.5 gives k = 16, first time 16/30 ≈ 0.533. The
  // grid stops at the last k/30 not beyond the duration, so the duration itself is not added, and
  // a `from` at or past the duration yields no times.
  for (auto k = static_cast<long long>(std::floor(30.0 * (from + 1e-9))) + 1;
       static_cast<double>(k) / 30.0 <= timeline.duration + 1e-9; ++k)
    times.push_back(static_cast<double>(k) / 30.0);
  std::vector<JointSamples> positions;
  for (const RobotTrack& track : timeline.robots) {
    const auto trajectory = trajectory_of(track);
    JointSamples samples;
    samples.reserve(times.size());
    for (double t : times) samples.push_back(trajectory.sample(t));
    positions.push_back(std::move(samples));
  }
  return timeline_msg_on(scene, timeline, times, positions, from);
}

}  // namespace zorvane_session
