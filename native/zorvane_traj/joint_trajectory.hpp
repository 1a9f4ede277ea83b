#pragma once
// Timed joint trajectories: knot times in seconds, joint positions (radians
// or metres) and joint velocities per knot, played back by cubic Hermite
// interpolation so that every knot is passed exactly.

#include <cstddef>
#include <span>
#include <vector>

namespace zorvane_traj {

using JointVector = std::vector<double>;

// The playback rule of JointTrajectory over knot lists held elsewhere (a
// baked robot track keeps the same three lists): writes the joint positions
// at t into `out`, allocating nothing. `out` has the first knot's length and
// every knot has at least that many values; no knots leave `out` unchanged.
void hermite_sample_into(std::span<const double> times, std::span<const JointVector> positions,
                         std::span<const JointVector> velocities, double t, std::span<double> out);

// A value type: copying duplicates the three lists.
struct JointTrajectory {
  std::vector<double> times;            // (n_knots) seconds from 0, non-decreasing
  std::vector<JointVector> positions;   // (n_knots x n_joints)
  std::vector<JointVector> velocities;  // (n_knots x n_joints)

  // Joint positions at time t: the end knots outside the knot range, the knot
  // itself at a knot time, Hermite interpolation in between. A t that is not
  // a number yields a vector of NaN of the first knot's length (callers pass
  // finite times; NaN keeps a misuse visible). No knots: an empty vector.
  JointVector sample(double t) const;
  // The same into a caller's buffer of the first knot's length, allocating
  // nothing: the form for per-tick playback.
  void sample_into(double t, std::span<double> out) const;

  struct Resampled {
    std::vector<double> times;
    std::vector<JointVector> positions;
  };
  // Samples at 0, dt, 2dt, ... (times accumulated by addition) while below the
  // duration, then the duration itself with the last knot's positions.
  // Requires dt > 0; callers refuse anything else before calling.
  Resampled resample(double dt) const;

  JointTrajectory clone() const { return *this; }

  // The last knot time; 0 without knots.
  double duration() const { return times.empty() ? 0.0 : times.back(); }
};

}  // namespace zorvane_traj
