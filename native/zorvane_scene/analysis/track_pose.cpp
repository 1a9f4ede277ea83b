/*
 * Samples a robot track's joints at a time and poses every link of its model. knot_count trims the
 * three knot lists to their common length, sample_length checks that every knot agrees on a joint
 * count, and sample_joints_into hands the trimmed lists to the Hermite sampler. TrackPoser::pose
 * needs a track that fits, writes the joints into its own buffer, picks the track's base at t or
 * else the scene's, and runs forward kinematics into its link buffer.
 */
#include "zorvane_scene/analysis/track_pose.hpp"

#include <algorithm>
#include <cassert>

#include "zorvane_base/error.hpp"

#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_scene::analysis {

namespace {

// The knots the three lists have in common.
std::size_t knot_count(const rollout::RobotTrack& track) {
  return std::min({track.times.size(), track.positions.size(), track.velocities.size()});
}

}  // namespace

std::size_t sample_length(const rollout::RobotTrack& track) {
  const std::size_t n = knot_count(track);
  if (n == 0) return 0;
  const std::size_t length = track.positions.front().size();
  for (std::size_t k = 0; k < n; ++k) {
    // The first knot whose length differs decides the result, so a ragged track cannot report a
    // length that matches the model.
    if (track.positions[k].size() != length) return track.positions[k].size();
    if (track.velocities[k].size() != length) return track.velocities[k].size();
  }
  return length;
}

void sample_joints_into(const rollout::RobotTrack& track, double t, std::span<double> out) {
  const std::size_t n = knot_count(track);
  // Spans cut to n knots, so surplus entries in a longer list are never read.
  zorvane_traj::hermite_sample_into(std::span(track.times).first(n), std::span(track.positions).first(n),
                                    std::span(track.velocities).first(n), t, out);
}

TrackPoser::TrackPoser(zorvane_model::RobotModelPtr model)
    : m_model(std::move(model)), m_fk(*m_model), m_q(m_model->actuated.size(), 0.0) {}

void TrackPoser::pose(const rollout::RobotTrack& track, const Pose& scene_X_WB, double t) {
  assert(fits(track));
  sample_joints_into(track, t, m_q);
  const std::optional<Pose> X_WB = rollout::SequenceTimeline::base_pose(track, t);
  // m_q is sized from the same model, so a failure here means the buffers and model disagree.
  if (!zorvane_kin::forward_kinematics(*m_model, m_q, X_WB ? *X_WB : scene_X_WB, m_fk))
    throw zorvane_base::InternalError("the joint buffer is sized from the model");
}

}  // namespace zorvane_scene::analysis
