/*
 * Turns a vehicle's waypoint path into a queue of driven legs and plays that queue out tick by
 * tick. vehicle_route picks the waypoint indices between two stations. build_legs sends steered
 * drives to steered_legs, which builds straight segments joined by arcs of the turning radius with
 * cusps where the gear flips, and sends every other drive to free_legs, which turns in place and
 * then drives straight. consume_legs then eats the front of the deque from a VehicleState,
 * appending MoveSpans, and snaps the state to each leg's target and heading as the leg ends, so
 * end poses come from the legs rather than from summed rates.
 */
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include <Eigen/Geometry>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::rollout {

using detail::Overloaded;
using seq::Drive;
using seq::Gear;
using zorvane_base::cat;
using zorvane_base::InternalError;

namespace {

constexpr double kPoint = 1e-9;       // m: two points count as one
constexpr double kAlign = 1e-6;       // rad: a steered vehicle aligned with its first leg
constexpr double kShortest = 1e-12;   // s: the shortest interval that counts
// π − 1e-9: a segment turned back on the one before it to within the arc
// tolerance counts as turned back (no arc can round it).
constexpr double kTurnBack = 3.141592652589793;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

// Returns 0 for 0, so a zero input puts an arc centre offset or rate to zero.
double sign_of(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

// Throws InternalError for an out-of-range index; build_legs documents such an index as an
// internal fault rather than a RouteError.
const Eigen::Vector3d& waypoint_at(std::span<const Eigen::Vector3d> waypoints, std::size_t index) {
  if (index >= waypoints.size()) {
    throw InternalError(cat("route index ", index, " outside a path of ", waypoints.size(), " waypoints"));
  }
  return waypoints[index];
}

// The sign of the rate comes from the wrapped difference, so the turn goes the short way. For
// example, heading 170° and course −170° give diff = wrap(−340°) = +20°, a positive rate through
// 180°.
Leg turn_leg(double course, double heading, double turn_speed) {
  const double diff = wrap_angle(course - heading);
  return Leg{Leg::Turn{course, std::copysign(turn_speed, diff)}};
}

// Whether a differential drive backs into a waypoint when no gear is
// demanded: a is how far the course lies off the current heading.
bool differential_reverses(const Drive::Differential& d, double a, double distance, double speed, double turn_speed) {
  // Without a reverse speed, the drive reverses only when the course lies more than π/2 off the
  // heading; exactly π/2 goes to the preferred gear.
  if (!d.reverse_speed) {
    if (a > kPi / 2) return true;
    if (a == kPi / 2) return d.prefer == Gear::Reverse;
    return false;
  }
  // Compares the total time of each gear. With a = 2 rad, distance 1, speed 1, reverse speed 0.5
  // and turn speed 1: forward = 1 + 2 = 3 and reverse = 2 + 1.14 = 3.14, so the drive goes
  // forward. Ties go to the smaller turn, then to prefer.
  const double forward = distance / speed + a / turn_speed;
  const double reverse = distance / *d.reverse_speed + (kPi - a) / turn_speed;
  if (reverse < forward) return true;
  if (reverse > forward) return false;
  if (kPi - a < a) return true;
  if (a < kPi - a) return false;
  return d.prefer == Gear::Reverse;
}

// Differential, holonomic and aerial drives: turn in place where the drive
// turns, then drive straight at each waypoint.
std::deque<Leg> free_legs(std::span<const Eigen::Vector3d> waypoints, std::span<const std::size_t> route,
                          const Eigen::Vector3d& start, const Drive& drive, std::optional<Gear> arrive, double heading,
                          double speed, double turn_speed) {
  // The arrival gear belongs to the leg that ends at the last waypoint that
  // moves the vehicle at all.
  std::optional<std::size_t> last_moving;
  // Finds the last route entry at least kPoint from its predecessor. Later entries produce no leg
  // because of the skip below, so the arrival gear must go to this one.
  for (std::size_t k = 0; k < route.size(); ++k) {
    const Eigen::Vector3d& before = k == 0 ? start : waypoint_at(waypoints, route[k - 1]);
    if ((waypoint_at(waypoints, route[k]) - before).norm() >= kPoint) last_moving = k;
  }

  std::deque<Leg> legs;
  Eigen::Vector3d here = start;
  for (std::size_t k = 0; k < route.size(); ++k) {
    const Eigen::Vector3d& w = waypoint_at(waypoints, route[k]);
    const Eigen::Vector3d delta = w - here;
    // A waypoint within kPoint of the current point adds no leg and leaves the heading as it is.
    if (delta.norm() < kPoint) continue;
    // This is the horizontal distance. A purely vertical move keeps the old heading as its course.
    const double e = std::hypot(delta.x(), delta.y());
    double course = heading;
    std::visit(
        Overloaded{
            [&](const Drive::Differential& d) {
              if (e > kPoint) course = heading_of(delta);
              double used = speed;
              bool reverse = false;
              // On the leg that carries the arrival gear, the demanded gear wins even when
              // allow_reverse is false.
              const std::optional<Gear> demanded = (arrive && last_moving == k) ? arrive : std::nullopt;
              if (demanded) {
                reverse = *demanded == Gear::Reverse;
              } else if (e > kPoint && d.allow_reverse) {
                reverse = differential_reverses(d, std::abs(wrap_angle(course - heading)), delta.norm(), speed,
                                                turn_speed);
              }
              if (reverse) {
                // In reverse the vehicle faces away from its travel, so the course flips by π. The
                // speed becomes the reverse speed when one is given.
                course = wrap_angle(course + kPi);
                used = d.reverse_speed.value_or(speed);
              }
              if (std::abs(wrap_angle(course - heading)) > kPoint) legs.push_back(turn_leg(course, heading, turn_speed));
              // The velocity always points along delta; only the facing changes with the gear.
              legs.push_back(Leg{Leg::Straight{w, delta / delta.norm() * used}});
            },
            [&](const Drive::Holonomic&) { legs.push_back(Leg{Leg::Straight{w, delta / delta.norm() * speed}}); },
            [&](const Drive::Aerial& a) {
              // A fixed yaw overrides the travel direction. Without one, a vertical move keeps the
              // heading.
              if (a.fixed_yaw) {
                course = *a.fixed_yaw;
              } else if (e > kPoint) {
                course = heading_of(delta);
              }
              if (std::abs(wrap_angle(course - heading)) > kPoint) legs.push_back(turn_leg(course, heading, turn_speed));
              const double horizontal = e > kPoint ? e / speed : 0.0;
              double vertical = 0.0;
              if (delta.z() > kPoint) {
                vertical = delta.z() / a.climb_speed;
              } else if (delta.z() < -kPoint) {
                vertical = -delta.z() / a.descent_speed;
              }
              // The slower of the horizontal and vertical times sets the leg time, so both
              // components arrive together. For example, delta (3, 0, 2) with speed 1 and climb
              // 0.5 gives times 3 and 4, so velocity = (0.75, 0, 0.5). The kShortest floor keeps
              // the division finite when both components lie within kPoint.
              const double time = std::max({horizontal, vertical, kShortest});
              legs.push_back(Leg{Leg::Straight{w, delta / time}});
            },
            [&](const Drive::Steered&) { throw InternalError("steered drives are routed by steered_legs"); },
        },
        drive.value);
    // The course becomes the heading at the next waypoint, so a later turn is measured from it.
    heading = course;
    here = w;
  }
  return legs;
}

std::string point_label(const std::vector<std::optional<std::size_t>>& labels, std::size_t i) {
  // Entry 0 is the start, which is not a waypoint, so it is labelled "here".
  return labels[i] ? cat("waypoint ", *labels[i]) : std::string("here");
}

Gear other(Gear g) { return g == Gear::Forward ? Gear::Reverse : Gear::Forward; }

// A steered drive: straight segments joined by arcs of the turning radius,
// with a swing back through a corner where the gear changes.
zorvane_base::Result<std::deque<Leg>, RouteError> steered_legs(std::span<const Eigen::Vector3d> waypoints,
                                                               std::span<const std::size_t> route,
                                                               const Eigen::Vector3d& start,
                                                               const Drive::Steered& drive, std::optional<Gear> arrive,
                                                               double heading, double speed, double turn_speed) {
  using namespace route_error;
  const double R = drive.turn_radius;

  // Points kept: the start and every waypoint that moves on from the last one.
  std::vector<Eigen::Vector3d> points{start};
  std::vector<std::optional<std::size_t>> labels{std::nullopt};
  for (std::size_t index : route) {
    const Eigen::Vector3d& w = waypoint_at(waypoints, index);
    if ((w - points.back()).norm() >= kPoint) {
      points.push_back(w);
      labels.emplace_back(index);
    }
  }
  if (points.size() < 2) return std::deque<Leg>{};
  for (const Eigen::Vector3d& p : points) {
    // A steered route must be level: every kept point must lie within kPoint of the start's
    // height.
    if (std::abs(p.z() - points.front().z()) > kPoint) return std::unexpected(RouteError(NotLevel{p.z()}));
  }

  const std::size_t n = points.size() - 1;  // segments
  std::vector<Eigen::Vector3d> dir(n);
  std::vector<double> length(n);
  std::vector<double> head(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d d = points[i + 1] - points[i];
    length[i] = d.norm();
    dir[i] = d / length[i];
    head[i] = heading_of(dir[i]);
  }

  std::vector<Gear> gear(n, Gear::Forward);
  // The first segment must start aligned with the heading, or exactly opposite to it, in which
  // case the vehicle reverses if allowed. Any other angle cannot be turned on the spot.
  const double a0 = wrap_angle(head[0] - heading);
  if (std::abs(a0) >= kAlign) {
    if (std::abs(std::abs(a0) - kPi) >= kAlign) {
      return std::unexpected(RouteError(TurnOnSpot{point_label(labels, 1), a0 * 57.29577951308232}));
    }
    if (!drive.allow_reverse) return std::unexpected(RouteError(AgainstHeading{point_label(labels, 1)}));
    gear[0] = Gear::Reverse;
  }
  // With one segment there is no corner at which to change gear, so the arrival gear must equal
  // the starting gear.
  if (n == 1 && arrive && *arrive != gear[0]) return std::unexpected(RouteError(FacingAway{*arrive}));

  // v is the speed in a gear. w is the arc rate at radius R, capped at turn_speed: speed 1, R 2
  // and turn_speed 1 give w = 0.5 rad/s.
  auto v = [&](Gear g) { return g == Gear::Reverse && drive.reverse_speed ? *drive.reverse_speed : speed; };
  auto w = [&](Gear g) { return std::min(v(g) / R, turn_speed); };

  for (std::size_t k = 1; k < n; ++k) {
    const double l = std::abs(wrap_angle(head[k] - head[k - 1]));
    // m is how far past the corner a cusp must run before swinging back; l = π/2 gives m = R. A
    // straight-on corner has no cusp, so m is infinite there.
    const double m = l > kPoint ? R / std::tan(l / 2) : kInf;
    const Gear g = gear[k - 1];
    // Switching from Reverse back to Forward is always possible, but switching into Reverse needs
    // allow_reverse.
    const bool can_change = std::isfinite(m) && (g == Gear::Reverse || drive.allow_reverse);
    // The corner before the last segment is decided by the arrival gear alone.
    if (arrive && k == n - 1) {
      if (*arrive == g) {
        if (l >= kTurnBack) return std::unexpected(RouteError(TurnsBackSameGear{point_label(labels, k + 1)}));
        gear[k] = g;
      } else {
        if (!can_change) {
          return std::unexpected(RouteError(GearCannotChange{*arrive, point_label(labels, k), !std::isfinite(m)}));
        }
        gear[k] = other(g);
      }
      continue;
    }
    const Gear g2 = other(g);
    // keep is the arc time plus the straight remainder; change is the swing, the overshoot m and
    // the rest. With l = π/2, R = 1, v = w = 1 and length 5: keep = 1.57 + 3 = 4.57 and change =
    // 1.57 + 1 + 4 = 6.57, so the gear is kept.
    const double keep = l >= kTurnBack ? kInf : l / w(g) + (length[k] - 2 * R * std::tan(l / 2)) / v(g);
    const double change = can_change ? (kPi - l) / w(g2) + m / v(g) + (length[k] - m) / v(g2) : kInf;
    if (!std::isfinite(keep) && !std::isfinite(change)) {
      return std::unexpected(RouteError(TurnsBack{point_label(labels, k + 1)}));
    }
    bool keep_gear;
    if (keep < change) {
      keep_gear = true;
    } else if (keep > change) {
      keep_gear = false;
    } else if (kPi - l < l) {
      keep_gear = false;
    } else if (l < kPi - l) {
      keep_gear = true;
    } else {
      keep_gear = g == drive.prefer;
    }
    gear[k] = keep_gear ? g : g2;
  }

  std::vector<SteeredCorner> corner(n);  // corner[k] joins segment k−1 to k; corner[0] is unused
  for (std::size_t k = 1; k < n; ++k) {
    const double delta = wrap_angle(head[k] - head[k - 1]);
    const double l = std::abs(delta);
    corner[k].deflection = delta;
    if (gear[k] == gear[k - 1]) {
      // Without a gear change the arc is tangent to both segments, R·tan(l/2) from the corner.
      // With a cusp the vehicle overshoots by R/tan(l/2), or by 0 at the limits where that value
      // is infinite or cannot apply.
      corner[k].setback = R * std::tan(l / 2);
    } else {
      corner[k].setback = (l > kPoint && l < kTurnBack) ? R / std::tan(l / 2) : 0.0;
      corner[k].cusp = true;
    }
  }
  // Each segment must hold the arc setbacks at both ends. A cusp at its far end takes nothing from
  // it because the vehicle runs beyond the corner instead.
  for (std::size_t i = 0; i < n; ++i) {
    const double begin = i == 0 ? 0.0 : corner[i].setback;
    const double end = (i + 1 == n || corner[i + 1].cusp) ? 0.0 : corner[i + 1].setback;
    if (length[i] + kPoint < begin + end) {
      return std::unexpected(RouteError(
          LegTooShort{point_label(labels, i), point_label(labels, i + 1), length[i], begin, end, R}));
    }
  }

  std::deque<Leg> legs;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& d = dir[i];
    const Eigen::Vector3d begin = points[i] + d * (i == 0 ? 0.0 : corner[i].setback);
    Eigen::Vector3d end = points[i + 1];
    if (i + 1 < n) {
      const SteeredCorner& c = corner[i + 1];
      // A cusp overshoots its corner: the machine swings back from beyond it.
      end = c.cusp ? Eigen::Vector3d(points[i + 1] + d * c.setback) : Eigen::Vector3d(points[i + 1] - d * c.setback);
    }
    // A straight stretch shorter than kPoint, such as one eaten entirely by setbacks, adds no leg.
    if ((end - begin).norm() > kPoint) legs.push_back(Leg{Leg::Straight{end, d * v(gear[i])}});
    if (i + 1 == n) break;

    const SteeredCorner& c = corner[i + 1];
    const Eigen::Vector3d& d2 = dir[i + 1];
    // The arc ends at the facing of the next segment's gear, opposite its travel direction when
    // that gear is Reverse.
    const double H = gear[i + 1] == Gear::Reverse ? wrap_angle(head[i + 1] + kPi) : head[i + 1];
    const Eigen::Vector3d left(-d.y(), d.x(), 0.0);
    const Eigen::Vector3d target = points[i + 1] + d2 * c.setback;
    if (!c.cusp) {
      if (std::abs(c.deflection) > kPoint) {
        const double s = sign_of(c.deflection);
        // The arc centre lies R to the turning side of the arc's start, and the sign of the rate
        // matches the sign of the deflection.
        legs.push_back(Leg{Leg::Arc{end + s * R * left, s * w(gear[i]), target, H}});
      }
    } else {
      // At a cusp the swing runs from the facing opposite the old travel direction to the new
      // segment's direction.
      const double h2 = wrap_angle(head[i + 1] - heading_of(-d));
      if (std::abs(h2) > kPoint) {
        const double cross = d.x() * d2.y() - d.y() * d2.x();
        legs.push_back(Leg{Leg::Arc{end + sign_of(cross) * R * left, sign_of(h2) * w(gear[i + 1]), target, H}});
      }
    }
  }
  return legs;
}

}  // namespace

double wrap_angle(double a) {
  // fmod keeps the sign of a, and the shift then moves r into (−π, π]. For example, −π becomes π,
  // and 3π gives fmod = π, which stays.
  double r = std::fmod(a, 2 * kPi);
  if (r <= -kPi) {
    r += 2 * kPi;
  } else if (r > kPi) {
    r -= 2 * kPi;
  }
  return r;
}

double heading_of(const Eigen::Vector3d& d) { return std::atan2(d.y(), d.x()); }

Eigen::Quaterniond yaw_rotation(double h) { return Eigen::Quaterniond(std::cos(h / 2), 0.0, 0.0, std::sin(h / 2)); }

std::vector<std::size_t> vehicle_route(std::span<const Eigen::Vector3d> waypoints, bool ring, std::size_t from,
                                       std::size_t to) {
  std::vector<std::size_t> out;
  if (from == to) return out;
  const std::size_t n = waypoints.size();
  if (ring) {
    auto way_length = [&](bool forward) {
      double total = 0;
      std::size_t at = from;
      while (at != to) {
        const std::size_t next = forward ? (at + 1) % n : (at + n - 1) % n;
        total += (waypoint_at(waypoints, next) - waypoint_at(waypoints, at)).norm();
        at = next;
      }
      return total;
    };
    // On a ring the route goes forward unless forward is longer by more than 1e-12. For example,
    // with 5 points and both ways equally long, from 4 to 1 gives 0, 1.
    const bool forward = !(way_length(true) > way_length(false) + 1e-12);
    std::size_t at = from;
    while (at != to) {
      at = forward ? (at + 1) % n : (at + n - 1) % n;
      out.push_back(at);
    }
    return out;
  }
  if (from < to) {
    for (std::size_t i = from + 1; i <= to; ++i) out.push_back(i);
  } else {
    // An open path counts down: from 4 to 1 gives 3, 2, 1.
    for (std::size_t i = from; i-- > to;) out.push_back(i);
  }
  return out;
}

zorvane_base::Result<std::deque<Leg>, RouteError> build_legs(std::span<const Eigen::Vector3d> waypoints,
                                                             std::span<const std::size_t> route,
                                                             const Eigen::Vector3d& start, const seq::Drive& drive,
                                                             std::optional<seq::Gear> arrive, double heading,
                                                             double speed, double turn_speed) {
  if (const auto* steered = std::get_if<Drive::Steered>(&drive.value)) {
    return steered_legs(waypoints, route, start, *steered, arrive, heading, speed, turn_speed);
  }
  return free_legs(waypoints, route, start, drive, arrive, heading, speed, turn_speed);
}

Pose pivot_pose(const Pose& pose, const Eigen::Vector3d& pivot, double angle) {
  const Eigen::Quaterniond r(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  Pose out;
  out.rotation = r * pose.rotation;
  out.translation = pivot + r * (pose.translation - pivot);
  // Rotating about the vertical leaves z unchanged in exact arithmetic; copying it back keeps it
  // bit-exact.
  out.translation.z() = pose.translation.z();
  return out;
}

Pose VehicleState::pose() const {
  Pose p;
  p.rotation = yaw_rotation(heading);
  p.translation = position;
  return p;
}

// Each leg's remaining time is measured from the current state, so a leg left part-done in one
// tick resumes in the next. For example, a turn from 0 to 1 rad at 0.5 rad/s over a 0.01 s tick
// leaves the heading at 0.005 rad.
bool consume_legs(std::deque<Leg>& legs, VehicleState& state, double t0, double t1, std::vector<MoveSpan>& pieces) {
  double now = t0;
  while (t1 - now > kShortest && !legs.empty()) {
    Leg& leg = legs.front();
    const double budget = t1 - now;
    // How long the front leg still runs from where the vehicle stands.
    const double remaining = std::visit(
        Overloaded{
            [&](const Leg::Turn& l) { return wrap_angle(l.heading - state.heading) / l.rate; },
            [&](const Leg::Straight& l) { return (l.target - state.position).norm() / l.velocity.norm(); },
            [&](const Leg::Arc& l) { return wrap_angle(l.heading - state.heading) / l.rate; },
        },
        leg.value);
    // A NaN (a zero rate or velocity) counts as nothing left.
    if (!(remaining > kShortest)) {
      std::visit(Overloaded{
                     [&](const Leg::Turn& l) { state.heading = l.heading; },
                     [&](const Leg::Straight& l) { state.position = l.target; },
                     [&](const Leg::Arc& l) {
                       state.position = l.target;
                       state.heading = l.heading;
                     },
                 },
                 leg.value);
      legs.pop_front();
      continue;
    }
    const double piece = std::min(budget, remaining);
    // A leg whose leftover time is within kShortest counts as done, and the state snaps to its
    // exact target so rounding does not build up over the ticks.
    const bool finishes = remaining - piece <= kShortest;
    std::visit(Overloaded{
                   [&](const Leg::Turn& l) {
                     pieces.push_back(MoveSpan{now, now + piece, VehicleMotion{VehicleMotion::Turn{state.position, l.rate}}});
                     state.heading = finishes ? l.heading : wrap_angle(state.heading + l.rate * piece);
                   },
                   [&](const Leg::Straight& l) {
                     pieces.push_back(MoveSpan{now, now + piece, VehicleMotion{VehicleMotion::Linear{l.velocity}}});
                     state.position = finishes ? l.target : Eigen::Vector3d(state.position + l.velocity * piece);
                   },
                   [&](const Leg::Arc& l) {
                     pieces.push_back(MoveSpan{now, now + piece, VehicleMotion{VehicleMotion::Turn{l.centre, l.rate}}});
                     if (finishes) {
                       state.position = l.target;
                       state.heading = l.heading;
                     } else {
                       // A partial arc moves the position by pivoting the current pose about the
                       // centre by rate × piece.
                       state.position = pivot_pose(state.pose(), l.centre, l.rate * piece).translation;
                       state.heading = wrap_angle(state.heading + l.rate * piece);
                     }
                   },
               },
               leg.value);
    now += piece;
    if (finishes) legs.pop_front();
  }
  // This returns false when the tick ran out with legs still queued.
  return legs.empty();
}

}  // namespace zorvane_scene::rollout
