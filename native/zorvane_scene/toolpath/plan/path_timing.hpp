#pragma once
// Timing a followed toolpath: the joint trajectory that plays one
// configuration per sample under the joints' velocity and acceleration
// limits, holds each step's floor (its length over its feed), keeps the
// tool point on the programmed segments between samples and the tool no
// faster than its feed. The limits hold for the trajectory as it plays
// (the cubic between knots), not only at its knots. Seconds; radians
// (metres for prismatic joints); world frame, metres, for the tool point.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/strong_index.hpp"
#include "zorvane_scene/records/toolpath/feed_report.hpp"
#include "zorvane_scene/toolpath/plan/sampling.hpp"
#include "zorvane_traj/joint_trajectory.hpp"
#include "zorvane_traj/parameterize.hpp"

namespace zorvane_model {
class RobotModel;
}

namespace zorvane_scene::toolpath {

// What held part of the played path below the pace of its least time: a
// joint at its velocity or acceleration limit, or the feed (a neighbouring
// step's lower feed, or the played tool kept within its own).
struct PaceBound {
  FeedLimit limit = FeedLimit::Feed;
  std::size_t joint = 0;  // with Velocity and Acceleration
  bool operator==(const PaceBound&) const = default;
};

// A value type: the played path, when it reaches each sample, and what set
// each step's time.
struct TimedPath {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<double> sample_times;  // (n) s, the time each sample is reached
  std::vector<double> least;         // (n − 1) s, the least time each step was given: its floor,
                                     // its joints' velocity limits, and what kept the tool within its feed
  std::vector<double> raised;        // (n − 1) s of `least` added to keep the played tool within its feed
  std::vector<PaceBound> held;       // (n − 1) what held each step past its least time
};

// Plays `configurations` (one per sample, unwound) through `samples` (their
// targets): the tool point, the origin of `link` on the robot based at
// X_WB, strays no more than `tolerance` (m) from the segment between two
// samples, stopping where passing a sample at speed would carry it
// farther; `floors` (one per step) are the least seconds of each step.
// The limits are one per joint; there is at least one sample.
// A timing failure (a configuration that is not finite, limits that are
// not positive) is the parameterisation's error.
zorvane_base::Result<TimedPath, zorvane_traj::TrajError> time_followed_path(
    const zorvane_model::RobotModel& model, const zorvane_base::Pose& X_WB, zorvane_model::LinkIndex link,
    std::span<const ToolpathSample> samples, const std::vector<std::vector<double>>& configurations,
    std::span<const double> floors, const zorvane_traj::Limits& limits, double tolerance);

// The approach to a toolpath from where the robot stands: a joint path at
// rest at each waypoint and straight between them (as a planned motion is
// timed), each line played at the most acceleration its joints allow up to
// the most speed they allow and back down, so the cubics between knots
// play within the limits, as the toolpath that follows does. The errors of
// the parameterisation: no waypoint, waypoints of another length than the
// limits, limits that are not positive, a value that is not finite.
zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> time_approach(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits);

// The peak of joint `joint`'s speed (FeedLimit::Velocity) or acceleration
// (FeedLimit::Acceleration) over [t0, t1] as the trajectory plays it: the
// cubic between knots evaluated exactly, not sampled.
double played_peak(const zorvane_traj::JointTrajectory& trajectory, std::size_t joint, FeedLimit limit, double t0,
                   double t1);

}  // namespace zorvane_scene::toolpath
