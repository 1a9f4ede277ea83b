#include "zorvane_scene/analysis/clearance.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene {

namespace ae = analysis::analysis_error;
using rollout::SequenceTimeline;
using rollout::TrackSpan;
using zorvane_base::Result;
using zorvane_scene::detail::Overloaded;

namespace analysis {

namespace {

// The name a side of a colliding pair goes by on the robot side: a link
// ("link" in a one-robot cell, "robot:link" otherwise) or a carried
// object; none for a free obstacle.
std::optional<std::string> robot_side(const Scene& scene, const zorvane_collide::ColliderRef& side) {
  if (const auto* l = std::get_if<zorvane_collide::LinkRef>(&side)) {
    const SceneRobot& robot = scene.robots[l->robot];
    const std::string& link = robot.model->links[l->link.value()].name;
    if (scene.robots.size() == 1) return link;
    return zorvane_base::cat(robot.name, ":", link);
  }
  if (const auto* o = std::get_if<zorvane_collide::ObstacleRef>(&side)) {
    const std::string& name = scene.obstacles[o->index].name;
    if (scene.attachment(name) != nullptr) return name;
  }
  return std::nullopt;
}

// The name of a side that is a free obstacle; none otherwise.
std::optional<std::string> free_obstacle(const Scene& scene, const zorvane_collide::ColliderRef& side) {
  const auto* o = std::get_if<zorvane_collide::ObstacleRef>(&side);
  if (!o) return std::nullopt;
  const std::string& name = scene.obstacles[o->index].name;
  if (scene.attachment(name) != nullptr) return std::nullopt;
  return name;
}

// Re-places what the robot carries at its current joints and base, with
// forward kinematics into `fk` rather than a fresh list.
void replace_carried(Scene& scene, RobotIndex robot, zorvane_kin::FkData& fk) {
  bool posed = false;
  for (const Attachment& a : scene.attachments) {
    if (a.robot != robot) continue;
    const auto index = scene.obstacle_index(a.obstacle);
    if (!index) continue;
    if (!posed) {
      const SceneRobot& r = scene.robots[robot.value()];
      if (!zorvane_kin::forward_kinematics(*r.model, r.joint_positions, r.base_pose, fk))
        throw zorvane_base::InternalError("joint_positions length is enforced by set_joint_positions");
      posed = true;
    }
    scene.obstacles[index->value()].pose = fk.X_WL[a.link.value()] * a.grasp;
  }
}

Result<void, SceneError> release(Scene& scene, const std::string& name) {
  if (scene.attachment(name) == nullptr) return {};
  return scene.detach_obstacle(name);
}

// An object starts riding a link: placed on the link as the span says
// (the link posed in the copy's current state), then attached to it.
Result<void, SceneError> ride(Scene& scene, const SequenceTimeline& timeline, const std::string& name,
                              const TrackSpan::OnLink& span) {
  if (span.robot.value() >= scene.robots.size()) {
    const std::size_t r = span.robot.value();
    return std::unexpected(SceneError::unknown_robot(
        r < timeline.robots.size() ? timeline.robots[r].name : zorvane_base::cat("#", r)));
  }
  const zorvane_model::RobotModel& model = *scene.robots[span.robot.value()].model;
  if (span.link.value() >= model.links.size())
    return std::unexpected(SceneError::unknown_link(zorvane_base::cat("#", span.link.value())));
  if (auto released = release(scene, name); !released) return released;
  const std::vector<Pose> X_WL = scene.link_poses_for(span.robot);
  if (auto placed = scene.set_obstacle_pose(name, X_WL[span.link.value()] * span.offset); !placed) return placed;
  AttachOptions options;
  options.link = model.links[span.link.value()].name;
  return scene.attach_obstacle_in_group(span.robot, name, options);
}

}  // namespace

ReplayState::ReplayState(const Scene& scene, const SequenceTimeline& timeline)
    : objects(timeline.objects.size()) {
  sample_lengths.reserve(timeline.robots.size());
  for (const rollout::RobotTrack& track : timeline.robots) sample_lengths.push_back(analysis::sample_length(track));
  fk.reserve(scene.robots.size());
  for (const SceneRobot& robot : scene.robots) fk.emplace_back(*robot.model);
}

void ReplayState::clear() { std::fill(objects.begin(), objects.end(), Applied{}); }

Result<void, SceneError> apply_state(Scene& scene, const SequenceTimeline& timeline, ReplayState& state, double t) {
  if (state.objects.size() != timeline.objects.size() || state.sample_lengths.size() != timeline.robots.size() ||
      state.fk.size() != scene.robots.size())
    throw zorvane_base::InternalError("a replay state serves the scene and timeline it was built for");
  // Robots: base, then joints, then what they carry.
  for (std::size_t r = 0; r < timeline.robots.size(); ++r) {
    const rollout::RobotTrack& track = timeline.robots[r];
    if (r >= scene.robots.size()) return std::unexpected(SceneError::unknown_robot(track.name));
    SceneRobot& robot = scene.robots[r];
    if (const std::optional<Pose> X_WB = SequenceTimeline::base_pose(track, t)) robot.base_pose = *X_WB;
    const std::size_t dof = robot.model->actuated.size();
    if (state.sample_lengths[r] != dof || robot.joint_positions.size() != dof)
      return std::unexpected(SceneError::wrong_dof(dof, state.sample_lengths[r]));
    analysis::sample_joints_into(track, t, robot.joint_positions);
    if (!scene.attachments.empty()) replace_carried(scene, RobotIndex(r), state.fk[r]);
  }

  // Objects: held and carried spans act when their span changes, moving
  // spans at every sample.
  for (std::size_t k = 0; k < timeline.objects.size(); ++k) {
    const rollout::ObjectTrack& track = timeline.objects[k];
    if (track.spans.empty()) continue;
    const TrackSpan* span = rollout::lookup_span(track.spans, t);
    const std::size_t j = static_cast<std::size_t>(span - track.spans.data());
    ReplayState::Applied& applied = state.objects[k];
    const bool changed = !applied.set || applied.span != j;
    applied = {true, j};
    // A wheel's spin is not replayed: the wheel takes its inner motion.
    const TrackSpan& inner = span->innermost();
    const auto hold = [&](const Pose& X_WO) -> Result<void, SceneError> {
      if (!changed) return {};
      if (auto released = release(scene, track.name); !released) return released;
      return scene.set_obstacle_pose(track.name, X_WO);
    };
    const auto follow = [&]() -> Result<void, SceneError> {
      if (changed) {
        if (auto released = release(scene, track.name); !released) return released;
      }
      return scene.set_obstacle_pose(track.name, inner.pose_at({}, t));
    };
    Result<void, SceneError> done = std::visit(
        Overloaded{
            [&](const TrackSpan::Spin&) -> Result<void, SceneError> { return {}; },  // innermost() passes spins
            [&](const TrackSpan::Hold& s) { return hold(s.pose); },
            [&](const TrackSpan::Hidden& s) { return hold(s.pose); },
            [&](const TrackSpan::Slide&) { return follow(); },
            [&](const TrackSpan::Turn&) { return follow(); },
            [&](const TrackSpan::Sampled&) { return follow(); },
            [&](const TrackSpan::OnLink& s) -> Result<void, SceneError> {
              if (!changed) return {};
              return ride(scene, timeline, track.name, s);
            },
        },
        inner.value);
    if (!done) return done;
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> touching_pair(
    const Scene& scene, std::span<const zorvane_collide::CollisionPair> pairs) {
  for (const zorvane_collide::CollisionPair& pair : pairs) {
    if (auto robot = robot_side(scene, pair.a)) {
      if (auto obstacle = free_obstacle(scene, pair.b)) return std::pair{std::move(*robot), std::move(*obstacle)};
    }
    if (auto robot = robot_side(scene, pair.b)) {
      if (auto obstacle = free_obstacle(scene, pair.a)) return std::pair{std::move(*robot), std::move(*obstacle)};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> touching_pair(const Scene& scene) {
  return touching_pair(scene, scene.check_collisions());
}


Result<std::optional<analysis::Clearance>, AnalysisError> timeline_min_clearance(const Scene& scene,
                                                                                const SequenceTimeline& timeline,
                                                                                double dt) {
  if (!(dt > 0.0) || !std::isfinite(dt)) return std::unexpected(ae::BadStep{dt});
  const double duration = timeline.duration;
  // Samples k = 0..n with n = ⌈duration / dt⌉; counted in reals, so that a
  // step too small for any count is refused before a loop is entered.
  const double n = duration > 0.0 ? std::ceil(duration / dt) : 0.0;
  if (!(n + 1.0 <= static_cast<double>(analysis::kMaxClearanceSamples)))
    return std::unexpected(ae::TooManySamples{dt, duration, analysis::kMaxClearanceSamples});

  Scene copy = scene;
  analysis::ReplayState state(copy, timeline);
  SceneQuery query(copy);
  std::optional<analysis::Clearance> best;
  const auto last = static_cast<std::size_t>(n);
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t k = 0; k <= last; ++k) {
    interrupts.tick();
    const double t = std::min(static_cast<double>(k) * dt, duration);
    if (auto applied = analysis::apply_state(copy, timeline, state, t); !applied)
      return std::unexpected(ae::Replay{std::move(applied.error())});
    const std::optional<double> d = query.min_obstacle_distance(copy);
    if (!d) continue;
    if (!best || *d < best->distance) best = analysis::Clearance{std::nullopt, *d, t};
    if (*d <= 0.0) {
      // The touch is reported when it is found and named: an earlier sample
      // may have reached distance 0 without a pair that names a robot side
      // against a free obstacle, and its time would not be this touch's.
      if (auto pair = analysis::touching_pair(copy, query.check_collisions(copy)))
        return analysis::Clearance{std::move(pair), 0.0, t};
    }
  }
  return best;
}

}  // namespace analysis

}  // namespace zorvane_scene
