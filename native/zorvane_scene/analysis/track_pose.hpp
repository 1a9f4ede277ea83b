#pragma once
// Where a robot of a baked timeline stood at any time: its joint path
// sampled (cubic Hermite between knots, clamped at both ends), its base from
// the timeline's base pose or the scene's, and every link posed by forward
// kinematics into buffers sized once, so that a replay allocates nothing
// per sample.
//
// X_WB is the robot's base in the world, X_WL a link. Seconds, radians,
// metres.

#include <cstddef>
#include <span>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene::analysis {

using zorvane_base::Pose;

// The length of the track's joint samples: that of its first knot (0
// without knots). A knot of another length (a track the bake never makes)
// gives that length instead, so that it never matches a robot and the
// track is refused rather than read out of bounds.
std::size_t sample_length(const rollout::RobotTrack& track);

// The track's joint positions at t into `out`, whose length is
// sample_length(track); allocates nothing.
void sample_joints_into(const rollout::RobotTrack& track, double t, std::span<double> out);

// One robot of a timeline posed at a time, with its buffers.
class TrackPoser {
 public:
  // Value type; one per robot and caller.
  explicit TrackPoser(zorvane_model::RobotModelPtr model);
  TrackPoser(const TrackPoser&) = default;
  TrackPoser(TrackPoser&&) noexcept = default;
  TrackPoser& operator=(const TrackPoser&) = default;
  TrackPoser& operator=(TrackPoser&&) noexcept = default;

  // Whether the track's samples have the model's joint count; a walk over
  // the knots, so callers ask once per track, not per sample.
  bool fits(const rollout::RobotTrack& track) const { return sample_length(track) == m_q.size(); }
  // Samples the joints of a track that fits at t, takes its base at t (the
  // scene's X_WB when the track has none) and poses every link.
  void pose(const rollout::RobotTrack& track, const Pose& scene_X_WB, double t);

  // Written by pose: the joints (DOF order) and every link in the world.
  std::span<const double> q() const { return m_q; }
  std::span<const Pose> X_WL() const { return m_fk.X_WL; }

 private:
  zorvane_model::RobotModelPtr m_model;
  zorvane_kin::FkData m_fk;
  std::vector<double> m_q;  // (dof)
};

}  // namespace zorvane_scene::analysis
