#include "zorvane_traj/parameterize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zorvane_base/text.hpp"

namespace zorvane_traj {

using zorvane_base::cat;

std::string TrajError::message() const {
  switch (kind_) {
    case Kind::EmptyPath:
      return "path is empty";
    case Kind::WaypointLength:
      return cat("expected ", expected_, " joint values, got ", got_, " at waypoint ", index_);
    case Kind::BadLimits:
      return "velocity/acceleration limits must be positive";
    case Kind::FloorCount:
      return cat("expected ", expected_, " segment duration floors, got ", got_);
    case Kind::NonFiniteWaypoint:
      return cat("waypoint ", index_, " holds a value that is not a finite number");
    case Kind::NonFiniteFloor:
      return cat("duration floor ", index_, " is not a finite number");
  }
  throw zorvane_base::InternalError("TrajError: unknown kind");
}

std::string TrajError::debug() const {
  switch (kind_) {
    case Kind::EmptyPath:
      return "EmptyPath";
    case Kind::WaypointLength:
      return cat("WaypointLength { expected: ", expected_, ", got: ", got_, ", waypoint: ", index_, " }");
    case Kind::BadLimits:
      return "BadLimits";
    case Kind::FloorCount:
      return cat("FloorCount { expected: ", expected_, ", got: ", got_, " }");
    case Kind::NonFiniteWaypoint:
      return cat("NonFiniteWaypoint { waypoint: ", index_, " }");
    case Kind::NonFiniteFloor:
      return cat("NonFiniteFloor { segment: ", index_, " }");
  }
  throw zorvane_base::InternalError("TrajError: unknown kind");
}

namespace {

double distance(const JointVector& a, const JointVector& b) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double d = b[j] - a[j];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// ceil(x) as a count; saturates instead of overflowing, so an absurdly long
// path fails by allocation rather than by an undefined conversion.
std::size_t ceil_count(double x) {
  const double c = std::ceil(x);
  if (!(c > 0.0)) return 0;
  if (c >= 9.0e18) return static_cast<std::size_t>(INT64_MAX);
  return static_cast<std::size_t>(c);
}

zorvane_base::Result<void, TrajError> check_inputs(std::span<const JointVector> path, const Limits& limits,
                                                   std::optional<std::span<const double>> floors) {
  using zorvane_base::unexpected;
  if (path.empty()) return unexpected(TrajError::empty_path());
  const std::size_t n = path.front().size();
  for (std::size_t w = 0; w < path.size(); ++w) {
    if (path[w].size() != n) return unexpected(TrajError::waypoint_length(n, path[w].size(), w));
  }
  if (limits.velocity.size() != n || limits.acceleration.size() != n) {
    return unexpected(TrajError::bad_limits());
  }
  // Written as !(x > 0) so that NaN counts as not positive.
  for (double v : limits.velocity) {
    if (!(v > 0.0)) return unexpected(TrajError::bad_limits());
  }
  for (double a : limits.acceleration) {
    if (!(a > 0.0)) return unexpected(TrajError::bad_limits());
  }
  if (floors && floors->size() != path.size() - 1) {
    return unexpected(TrajError::floor_count(path.size() - 1, floors->size()));
  }
  // A NaN or infinite coordinate would make the piece count undefined, and an
  // infinite floor would make every later time infinite: refuse both.
  for (std::size_t w = 0; w < path.size(); ++w) {
    for (double x : path[w]) {
      if (!std::isfinite(x)) return unexpected(TrajError::non_finite_waypoint(w));
    }
  }
  if (floors) {
    for (std::size_t s = 0; s < floors->size(); ++s) {
      if (!std::isfinite((*floors)[s])) return unexpected(TrajError::non_finite_floor(s));
    }
  }
  return {};
}

// Stretches piece durations in place until the finite-difference
// acceleration at every knot is within its limit, or the sweep cap is hit.
void acceleration_sweeps(const std::vector<JointVector>& p, const std::vector<double>& a_max,
                         std::vector<double>& dt, unsigned max_sweeps, Stretch stretch) {
  const std::size_t n_knots = p.size();
  const std::size_t n_joints = a_max.size();

  // Position differences of every piece, (n_knots - 1) x n_joints, flat:
  // the sweeps read each one many times, the durations change under them.
  std::vector<double> delta((n_knots - 1) * n_joints);
  for (std::size_t k = 0; k + 1 < n_knots; ++k) {
    for (std::size_t j = 0; j < n_joints; ++j) delta[k * n_joints + j] = p[k + 1][j] - p[k][j];
  }

  bool changed = false;
  auto visit = [&](std::size_t k) {
    const bool last = k + 1 == n_knots;
    const double* in = k > 0 ? &delta[(k - 1) * n_joints] : nullptr;
    const double* out = last ? nullptr : &delta[k * n_joints];
    for (std::size_t j = 0; j < n_joints; ++j) {
      const double v_in = k > 0 ? in[j] / dt[k - 1] : 0.0;
      double v_out;
      double span;
      double factor;
      if (!last) {
        v_out = out[j] / dt[k];
        // The end knots start or stop from rest within one piece, hence the
        // factor 2 (a = 2 * dv / T for a ramp over the whole piece).
        if (k == 0) {
          span = dt[0];
          factor = 2.0;
        } else {
          span = std::min(dt[k - 1], dt[k]);
          factor = 1.0;
        }
      } else {
        v_out = 0.0;
        span = dt[k - 1];
        factor = 2.0;
      }
      const double a = std::fabs((v_out - v_in) * factor / span);
      if (a > 1.001 * a_max[j]) {
        // Stretching a piece by s scales its velocity by 1/s and the
        // acceleration by about 1/s^2, so sqrt(a / a_max) is the stretch that
        // would just meet the limit; capped so one knot cannot dominate.
        double s;
        if (stretch == Stretch::Capped) {
          s = std::min(std::sqrt(a / a_max[j]), 1.5);
        } else if (k == 0 || last) {
          // From or to rest within the stretched piece itself: a scales
          // with 1/s^2 exactly.
          s = std::sqrt(a / a_max[j]);
        } else if (v_out * v_in > 0.0) {
          // The faster side slows to the slower side's speed plus what the
          // limit allows over the span, the span growing with the stretch
          // while the stretched piece is the shorter one:
          // a_max h s^2 + slow s - fast = 0 for a piece of time h, else
          // fast / s = slow + a_max * (the other piece's time).
          const bool out_faster = std::fabs(v_out) >= std::fabs(v_in);
          const double fast = out_faster ? std::fabs(v_out) : std::fabs(v_in);
          const double slow = out_faster ? std::fabs(v_in) : std::fabs(v_out);
          const double h = out_faster ? dt[k] : dt[k - 1];
          const double other = out_faster ? dt[k - 1] : dt[k];
          s = 2.0 * fast / (slow + std::sqrt(slow * slow + 4.0 * a_max[j] * h * fast));
          if (s * h > other) s = fast / (slow + a_max[j] * other);
        } else {
          // A reversal: both sides must slow toward rest, a little at a
          // time over the sweeps.
          s = std::min(std::sqrt(a / a_max[j]), 1.5);
        }
        if (last) {
          dt[k - 1] *= s;
        } else if (k == 0) {
          dt[k] *= s;
        } else if (std::fabs(v_out) >= std::fabs(v_in)) {
          dt[k] *= s;
        } else {
          dt[k - 1] *= s;
        }
        changed = true;
      }
    }
  };

  for (unsigned sweep = 0; sweep < max_sweeps; ++sweep) {
    changed = false;
    for (std::size_t k = 0; k < n_knots; ++k) visit(k);
    for (std::size_t k = n_knots; k-- > 0;) visit(k);
    if (!changed) break;
  }
}

}  // namespace

zorvane_base::Result<Parameterized, TrajError> parameterize_impl(
    std::span<const JointVector> path, const Limits& limits,
    std::optional<std::span<const double>> floors, unsigned max_sweeps, double step, Stretch stretch) {
  if (auto ok = check_inputs(path, limits, floors); !ok) return zorvane_base::unexpected(ok.error());
  if (!(step > 0.0)) throw zorvane_base::InternalError("parameterize_impl: densification step must be positive");

  const std::size_t n_joints = path.front().size();

  // Densify: every segment becomes pieces at most `step` long; each dense
  // point after the first remembers the floor of the piece that ends at it.
  std::vector<JointVector> dense{path.front()};
  std::vector<double> piece_floor;  // (n_dense - 1) seconds
  std::vector<std::size_t> segment_ends{0};
  segment_ends.reserve(path.size());
  for (std::size_t s = 0; s + 1 < path.size(); ++s) {
    const JointVector& a = path[s];
    const JointVector& b = path[s + 1];
    const double d = distance(a, b);
    if (d < 1e-12) {
      segment_ends.push_back(dense.size() - 1);
      continue;
    }
    const std::size_t m = std::max<std::size_t>(ceil_count(d / step), 1);
    const double floor = floors ? (*floors)[s] / static_cast<double>(m) : 0.0;
    for (std::size_t k = 1; k < m; ++k) {
      const double f = static_cast<double>(k) / static_cast<double>(m);
      JointVector q(n_joints);
      for (std::size_t j = 0; j < n_joints; ++j) q[j] = a[j] + f * (b[j] - a[j]);
      dense.push_back(std::move(q));
      piece_floor.push_back(floor);
    }
    dense.push_back(b);
    piece_floor.push_back(floor);
    segment_ends.push_back(dense.size() - 1);
  }

  Parameterized out;
  out.segment_ends = std::move(segment_ends);
  JointTrajectory& traj = out.trajectory;

  if (dense.size() == 1) {
    traj.times = {0.0};
    traj.velocities = {JointVector(n_joints, 0.0)};
    traj.positions = std::move(dense);
    return out;
  }

  // Shortest piece times the velocity limits allow, never below 0.1 ms and
  // never below the piece's floor; matched stretching lets a piece's own
  // floor stand in for the 0.1 ms.
  const std::size_t n_knots = dense.size();
  std::vector<double> dt(n_knots - 1);
  for (std::size_t i = 0; i + 1 < n_knots; ++i) {
    double t = stretch == Stretch::Matched && piece_floor[i] > 0.0 ? 0.0 : 1e-4;
    for (std::size_t j = 0; j < n_joints; ++j) {
      t = std::max(t, std::fabs(dense[i + 1][j] - dense[i][j]) / limits.velocity[j]);
    }
    dt[i] = std::max(t, piece_floor[i]);
  }

  acceleration_sweeps(dense, limits.acceleration, dt, max_sweeps, stretch);

  traj.times.resize(n_knots);
  traj.times[0] = 0.0;
  for (std::size_t k = 0; k + 1 < n_knots; ++k) traj.times[k + 1] = traj.times[k] + dt[k];

  // Central differences at interior knots, clamped to the velocity limits;
  // the path starts and ends at rest.
  traj.velocities.assign(n_knots, JointVector(n_joints, 0.0));
  for (std::size_t k = 1; k + 1 < n_knots; ++k) {
    const double span = traj.times[k + 1] - traj.times[k - 1];
    for (std::size_t j = 0; j < n_joints; ++j) {
      const double v = (dense[k + 1][j] - dense[k - 1][j]) / span;
      traj.velocities[k][j] = std::clamp(v, -limits.velocity[j], limits.velocity[j]);
    }
  }
  traj.positions = std::move(dense);
  return out;
}

}  // namespace zorvane_traj
