#include "zorvane_traj/joint_trajectory.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>

namespace zorvane_traj {

JointVector JointTrajectory::sample(double t) const {
  if (times.empty() || positions.empty()) return {};
  JointVector out(positions.front().size());
  sample_into(t, out);
  return out;
}

void JointTrajectory::sample_into(double t, std::span<double> out) const {
  hermite_sample_into(times, positions, velocities, t, out);
}

void hermite_sample_into(std::span<const double> times, std::span<const JointVector> positions,
                         std::span<const JointVector> velocities, double t, std::span<double> out) {
  if (times.empty() || positions.empty()) return;
  const JointVector& first = positions.front();
  assert(out.size() == first.size());
  auto copy = [&](const JointVector& p) {
    std::copy_n(p.begin(), static_cast<std::ptrdiff_t>(out.size()), out.begin());
  };
  if (std::isnan(t)) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  if (times.size() == 1 || t <= times.front()) return copy(first);
  if (t >= times.back()) return copy(positions.back());

  // First knot at or after t; with repeated times (joined trajectories) the
  // earliest of them answers.
  const auto it = std::lower_bound(times.begin(), times.end(), t);
  const std::size_t i = static_cast<std::size_t>(it - times.begin());
  if (times[i] == t) return copy(positions[i]);

  const double h = times[i] - times[i - 1];
  const double s = (t - times[i - 1]) / h;
  const double s2 = s * s;
  const double s3 = s2 * s;
  // Cubic Hermite basis on the unit interval; the tangent terms carry h
  // because the knot velocities are per second, not per unit of s.
  const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
  const double h10 = s3 - 2.0 * s2 + s;
  const double h01 = -2.0 * s3 + 3.0 * s2;
  const double h11 = s3 - s2;

  const JointVector& p0 = positions[i - 1];
  const JointVector& p1 = positions[i];
  const JointVector& v0 = velocities[i - 1];
  const JointVector& v1 = velocities[i];
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j] = h00 * p0[j] + h10 * h * v0[j] + h01 * p1[j] + h11 * h * v1[j];
  }
}

JointTrajectory::Resampled JointTrajectory::resample(double dt) const {
  Resampled r;
  const double end = duration();
  // A step that is not positive, or so small that adding it no longer moves
  // t, would never reach the end: such calls get the end sample only.
  if (end > 0.0 && dt > 0.0) {
    for (double t = 0.0; t < end;) {
      r.times.push_back(t);
      r.positions.push_back(sample(t));
      const double next = t + dt;
      if (next == t) break;
      t = next;
    }
  }
  r.times.push_back(end);
  r.positions.push_back(positions.empty() ? JointVector{} : positions.back());
  return r;
}

}  // namespace zorvane_traj
