#pragma once
// Time parameterisation of a geometric joint path under per-joint velocity
// and acceleration limits (rad/s, rad/s^2; m/s, m/s^2 for prismatic joints).
// A knot-based heuristic: densify into short straight pieces, give each piece
// the shortest time its velocity limits allow, then stretch pieces until the
// finite-difference acceleration at every knot is within limits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_traj {

// Per-joint limits, one entry per joint, all positive.
struct Limits {
  std::vector<double> velocity;
  std::vector<double> acceleration;
};

// How a knot over its acceleration limit stretches a piece.
//  - `Capped`: by sqrt(a / a_max), at most 1.5 per visit, with no piece
//    shorter than 0.1 ms. Every motion plan is timed this way.
//  - `Matched`: by just what the knot needs beside the neighbouring piece's
//    speed, so a piece slowed at one knot lets the next speed up again at
//    the limit; a piece with a floor may be as short as its floor. On dense
//    knots (a toolpath sampled finely) the capped stretch copies each
//    slow-down to every later piece, and the path gets slower the finer it
//    is sampled; this one does not.
enum class Stretch : std::uint8_t { Capped, Matched };

// What every caller of the parameterisation passes.
inline constexpr unsigned kDefaultSweeps = 64;
inline constexpr double kDefaultStep = 0.15;

class TrajError {
 public:
  enum class Kind {
    EmptyPath,
    WaypointLength,     // expected, got, index (a waypoint)
    BadLimits,
    FloorCount,         // expected, got
    NonFiniteWaypoint,  // index (a waypoint)
    NonFiniteFloor,     // index (a segment)
  };

  static TrajError empty_path() { return TrajError(Kind::EmptyPath, 0, 0, 0); }
  static TrajError waypoint_length(std::size_t expected, std::size_t got, std::size_t waypoint) {
    return TrajError(Kind::WaypointLength, expected, got, waypoint);
  }
  static TrajError bad_limits() { return TrajError(Kind::BadLimits, 0, 0, 0); }
  static TrajError floor_count(std::size_t expected, std::size_t got) {
    return TrajError(Kind::FloorCount, expected, got, 0);
  }
  static TrajError non_finite_waypoint(std::size_t waypoint) {
    return TrajError(Kind::NonFiniteWaypoint, 0, 0, waypoint);
  }
  static TrajError non_finite_floor(std::size_t segment) {
    return TrajError(Kind::NonFiniteFloor, 0, 0, segment);
  }

  Kind kind() const { return kind_; }
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }
  std::size_t index() const { return index_; }

  // The display text, e.g. "expected 6 joint values, got 5 at waypoint 2".
  std::string message() const;
  // The debug form, e.g. WaypointLength { expected: 6, got: 5, waypoint: 2 }.
  std::string debug() const;

  bool operator==(const TrajError&) const = default;

 private:
  TrajError(Kind kind, std::size_t expected, std::size_t got, std::size_t index)
      : kind_(kind), expected_(expected), got_(got), index_(index) {}

  Kind kind_;
  std::size_t expected_;
  std::size_t got_;
  std::size_t index_;
};

struct Parameterized {
  JointTrajectory trajectory;
  // One knot index per input waypoint: the knot at which it lies. A waypoint
  // closer than 1e-12 to its predecessor shares the predecessor's knot.
  std::vector<std::size_t> segment_ends;
};

// Times `path` under `limits`. `floors`, when given, holds one minimum
// duration in seconds per segment between consecutive waypoints. At most
// `max_sweeps` acceleration sweeps run; `step` is the longest dense piece in
// the joint space's Euclidean norm and must be positive.
zorvane_base::Result<Parameterized, TrajError> parameterize_impl(
    std::span<const JointVector> path, const Limits& limits,
    std::optional<std::span<const double>> floors, unsigned max_sweeps, double step,
    Stretch stretch = Stretch::Capped);

}  // namespace zorvane_traj
