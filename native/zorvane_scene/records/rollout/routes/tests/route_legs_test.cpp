// Route legs of vehicle drives: routes between stations, the legs of every
// drive kind against hand-worked geometry, every refusal text once, the
// tick-by-tick consumption of a queue, and the track spans it leaves.

#include <cmath>
#include <deque>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace route_legs_test_file {
namespace {

using namespace zorvane_scene::rollout;
using zorvane_scene::seq::Drive;
using zorvane_scene::seq::Gear;
using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// A leg written out for comparison: its kind, then the values it carries.
std::string describe(const Leg& leg) {
  auto v = [](const Vector3d& p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.4f %.4f %.4f)", p.x() + 0.0, p.y() + 0.0, p.z() + 0.0);
    return std::string(buf);
  };
  auto a = [](double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", std::abs(x) < 5e-5 ? 0.0 : x);
    return std::string(buf);
  };
  if (const auto* t = std::get_if<Leg::Turn>(&leg.value)) return "turn " + a(t->heading) + " @" + a(t->rate);
  if (const auto* s = std::get_if<Leg::Straight>(&leg.value)) return "straight " + v(s->target) + " v" + v(s->velocity);
  const auto& c = std::get<Leg::Arc>(leg.value);
  return "arc c" + v(c.centre) + " @" + a(c.rate) + " to " + v(c.target) + " h" + a(c.heading);
}

std::vector<std::string> describe(const std::deque<Leg>& legs) {
  std::vector<std::string> out;
  for (const Leg& leg : legs) out.push_back(describe(leg));
  return out;
}

Drive differential(bool allow_reverse, std::optional<double> reverse_speed = {}, Gear prefer = Gear::Forward) {
  return Drive{Drive::Differential{allow_reverse, std::nullopt, reverse_speed, prefer}};
}
Drive steered(double radius, bool allow_reverse, Gear prefer = Gear::Forward) {
  return Drive{Drive::Steered{allow_reverse, std::nullopt, prefer, radius}};
}

// The route over every waypoint after the first, from the first.
std::vector<std::size_t> all_after_first(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < n; ++i) out.push_back(i);
  return out;
}

TEST(VehicleRoute, RingsTakeTheShorterWayForwardOnATieAndOpenPathsRunStraightThrough) {
  // A 2 m × 1 m rectangle: going 0 → 2 is 3 m either way.
  const std::vector<Vector3d> rect = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
  struct Case {
    std::string_view name;
    bool ring;
    std::size_t from, to;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"same station", true, 2, 2, {}},
      {"ring tie goes forward", true, 0, 2, {1, 2}},
      {"ring backward is shorter", true, 0, 3, {3}},
      {"ring forward wraps round", true, 3, 1, {0, 1}},
      {"open forward", false, 0, 3, {1, 2, 3}},
      {"open backward", false, 3, 0, {2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vehicle_route(rect, c.ring, c.from, c.to), c.expected);
  }
}

TEST(BuildLegs, EachDriveKindQueuesTheLegsWorkedOutByHand) {
  struct Case {
    std::string_view name;
    std::vector<Vector3d> points;  // the start, then the route's waypoints
    Drive drive;
    std::optional<Gear> arrive;
    double heading;
    std::vector<std::string> expected;
  };
  const Drive holonomic{Drive::Holonomic{}};
  const Drive aerial{Drive::Aerial{0.5, 0.25, std::nullopt}};
  const Drive aerial_fixed{Drive::Aerial{0.5, 0.25, 0.5}};
  const std::vector<Case> cases = {
      {"differential: drive, turn left, drive", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, differential(false), {}, 0,
       {"straight (1.0000 0.0000 0.0000) v(0.5000 0.0000 0.0000)", "turn 1.5708 @1.0000",
        "straight (1.0000 1.0000 0.0000) v(0.0000 0.5000 0.0000)"}},
      {"differential: turns right with a negative rate", {{0, 0, 0}, {0, -1, 0}}, differential(false), {}, 0,
       {"turn -1.5708 @-1.0000", "straight (0.0000 -1.0000 0.0000) v(0.0000 -0.5000 0.0000)"}},
      {"differential: a repeated waypoint makes no leg", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, differential(false), {}, 0,
       {"straight (1.0000 0.0000 0.0000) v(0.5000 0.0000 0.0000)"}},
      {"differential: only repeats give no legs", {{1, 1, 0}, {1, 1, 0}}, differential(false), {}, 0, {}},
      {"differential: reverses into a waypoint behind", {{0, 0, 0}, {-2, 0, 0}}, differential(true), {}, 0,
       {"straight (-2.0000 0.0000 0.0000) v(-0.5000 0.0000 0.0000)"}},
      {"differential: behind without allow_reverse turns round", {{0, 0, 0}, {-2, 0, 0}}, differential(false), {}, 0,
       {"turn 3.1416 @1.0000", "straight (-2.0000 0.0000 0.0000) v(-0.5000 0.0000 0.0000)"}},
      {"differential: at 90 degrees prefer Reverse backs in", {{0, 0, 0}, {0, 2, 0}},
       differential(true, std::nullopt, Gear::Reverse), {}, 0,
       {"turn -1.5708 @-1.0000", "straight (0.0000 2.0000 0.0000) v(0.0000 0.5000 0.0000)"}},
      {"differential: at 90 degrees prefer Forward turns to it", {{0, 0, 0}, {0, 2, 0}}, differential(true), {}, 0,
       {"turn 1.5708 @1.0000", "straight (0.0000 2.0000 0.0000) v(0.0000 0.5000 0.0000)"}},
      // Forward: 1/0.5 + π/1 s; reverse: 1/0.25 + 0 s.
      {"differential: reverse_speed weighs the times", {{0, 0, 0}, {-1, 0, 0}}, differential(true, 0.25), {}, 0,
       {"straight (-1.0000 0.0000 0.0000) v(-0.2500 0.0000 0.0000)"}},
      // Forward: 8/0.5 + π; reverse: 8/0.25: turning round is faster.
      {"differential: a slow reverse turns round instead", {{0, 0, 0}, {-8, 0, 0}}, differential(true, 0.25), {}, 0,
       {"turn 3.1416 @1.0000", "straight (-8.0000 0.0000 0.0000) v(-0.5000 0.0000 0.0000)"}},
      {"differential: the arrival gear holds on the last moving leg only, allow_reverse off",
       {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 0, 0}}, differential(false), Gear::Reverse, 0,
       {"straight (1.0000 0.0000 0.0000) v(0.5000 0.0000 0.0000)", "turn 3.1416 @1.0000",
        "straight (2.0000 0.0000 0.0000) v(0.5000 0.0000 0.0000)"}},
      {"holonomic: never turns", {{0, 0, 0}, {0, 3, 0}, {4, 3, 0}}, holonomic, {}, 0,
       {"straight (0.0000 3.0000 0.0000) v(0.0000 0.5000 0.0000)",
        "straight (4.0000 3.0000 0.0000) v(0.5000 0.0000 0.0000)"}},
      // 2 m up at 0.5 m/s: 4 s, no horizontal time.
      {"aerial: a vertical climb uses climb_speed alone", {{0, 0, 0}, {0, 0, 2}}, aerial, {}, 0.3,
       {"straight (0.0000 0.0000 2.0000) v(0.0000 0.0000 0.5000)"}},
      {"aerial: a vertical descent uses descent_speed alone", {{1, 1, 2}, {1, 1, 0}}, aerial, {}, 0.3,
       {"straight (1.0000 1.0000 0.0000) v(0.0000 0.0000 -0.2500)"}},
      // 4 m across at 0.5 m/s (8 s) outlasts 1 m down at 0.25 m/s (4 s).
      {"aerial: turns to its course, the longer of the two times wins", {{0, 0, 1}, {0, 4, 0}}, aerial, {}, 0,
       {"turn 1.5708 @1.0000", "straight (0.0000 4.0000 0.0000) v(0.0000 0.5000 -0.1250)"}},
      {"aerial: fixed_yaw turns once", {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}, aerial_fixed, {}, 0,
       {"turn 0.5000 @1.0000", "straight (2.0000 0.0000 0.0000) v(0.5000 0.0000 0.0000)",
        "straight (2.0000 2.0000 0.0000) v(0.0000 0.5000 0.0000)"}},
      // R = 1, v = 1, ω = 1: setback R·tan(45°) = 1 on both sides.
      {"steered: an arc rounds a left corner", {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}}, steered(1, false), {}, 0,
       {"straight (3.0000 0.0000 0.0000) v(1.0000 0.0000 0.0000)",
        "arc c(3.0000 1.0000 0.0000) @1.0000 to (4.0000 1.0000 0.0000) h1.5708",
        "straight (4.0000 4.0000 0.0000) v(0.0000 1.0000 0.0000)"}},
      {"steered: a right corner turns the other way", {{0, 0, 0}, {4, 0, 0}, {4, -4, 0}}, steered(1, false), {}, 0,
       {"straight (3.0000 0.0000 0.0000) v(1.0000 0.0000 0.0000)",
        "arc c(3.0000 -1.0000 0.0000) @-1.0000 to (4.0000 -1.0000 0.0000) h-1.5708",
        "straight (4.0000 -4.0000 0.0000) v(0.0000 -1.0000 0.0000)"}},
      {"steered: facing away backs along its first leg", {{0, 0, 0}, {3, 0, 0}}, steered(1, true), {}, kPi,
       {"straight (3.0000 0.0000 0.0000) v(1.0000 0.0000 0.0000)"}},
      // Turned back by 135°: the cusp's setback is R/tan(67.5°) = 0.41421;
      // the machine overshoots to x = 4.41421, then swings back (reverse,
      // clockwise about a centre 1 m to its left) onto the new leg.
      {"steered: a demanded reverse swings back through the corner",
       {{0, 0, 0}, {4, 0, 0}, {4 - 3 * std::sqrt(0.5), 3 * std::sqrt(0.5), 0}}, steered(1, true), Gear::Reverse, 0,
       {"straight (4.4142 0.0000 0.0000) v(1.0000 0.0000 0.0000)",
        "arc c(4.4142 1.0000 0.0000) @-1.0000 to (3.7071 0.2929 0.0000) h-0.7854",
        "straight (1.8787 2.1213 0.0000) v(-0.7071 0.7071 0.0000)"}},
      {"steered: turned exactly back, the gear changes without an arc", {{0, 0, 0}, {4, 0, 0}, {2, 0, 0}},
       steered(1, true), {}, 0,
       {"straight (4.0000 0.0000 0.0000) v(1.0000 0.0000 0.0000)",
        "straight (2.0000 0.0000 0.0000) v(-1.0000 0.0000 0.0000)"}},
      {"steered: a segment exactly as long as its setbacks", {{0, 0, 0}, {4, 0, 0}, {4, 2, 0}, {2, 2, 0}},
       steered(1, false), {}, 0,
       {"straight (3.0000 0.0000 0.0000) v(1.0000 0.0000 0.0000)",
        "arc c(3.0000 1.0000 0.0000) @1.0000 to (4.0000 1.0000 0.0000) h1.5708",
        "arc c(3.0000 1.0000 0.0000) @1.0000 to (3.0000 2.0000 0.0000) h3.1416",
        "straight (2.0000 2.0000 0.0000) v(-1.0000 0.0000 0.0000)"}},
      {"steered: a single point gives no legs", {{1, 2, 0}, {1, 2, 0}}, steered(1, false), {}, 2.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = all_after_first(c.points.size());
    const bool is_steered = std::holds_alternative<Drive::Steered>(c.drive.value);
    const auto legs = build_legs(c.points, route, c.points[0], c.drive, c.arrive, c.heading, is_steered ? 1.0 : 0.5,
                                 is_steered ? 10.0 : 1.0);
    ASSERT_TRUE(legs.has_value()) << legs.error().message();
    EXPECT_EQ(describe(*legs), c.expected);
  }
}

TEST(BuildLegs, SteeredRefusalsCarryTheirExactTexts) {
  struct Case {
    std::string_view name;
    std::vector<Vector3d> points;
    Drive drive;
    std::optional<Gear> arrive;
    double heading;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"climbs", {{0, 0, 0}, {4, 0, 0}, {8, 0, 0.5}}, steered(1, false), {}, 0,
       "a steered drive rounds its corners on the level, but the route climbs to z = 0.500 m"},
      {"off its first leg", {{0, 0, 0}, {0, 4, 0}}, steered(1, false), {}, 0,
       "a steered drive cannot turn on the spot, but the leg to waypoint 1 leaves 90.0° off the heading it stands at — "
       "put the corner on a waypoint after the station"},
      {"1e-6 rad off", {{0, 0, 0}, {4, 0, 0}}, steered(1, true), {}, -1e-6,
       "a steered drive cannot turn on the spot, but the leg to waypoint 1 leaves 0.0° off the heading it stands at — "
       "put the corner on a waypoint after the station"},
      {"facing away without allow_reverse", {{0, 0, 0}, {4, 0, 0}}, steered(1, false), {}, kPi,
       "the leg to waypoint 1 runs against the heading the machine stands at, and allow_reverse is off"},
      {"one leg, the other gear demanded", {{0, 0, 0}, {4, 0, 0}}, steered(1, true), Gear::Reverse, 0,
       "the station demands Reverse gear, but the machine stands facing the other way and a steered drive cannot turn "
       "round in place — put a corner before it"},
      {"turned back, the same gear demanded", {{0, 0, 0}, {4, 0, 0}, {2, 0, 0}}, steered(1, true), Gear::Forward, 0,
       "the leg to waypoint 2 turns back on the one before it, and the station demands the same gear — a steered "
       "drive cannot turn round there"},
      {"no corner to change gear at", {{0, 0, 0}, {4, 0, 0}, {8, 0, 0}}, steered(1, true), Gear::Reverse, 0,
       "the station demands Reverse gear, but the gear cannot change at waypoint 1 (there is no corner to swing back "
       "through)"},
      {"a corner, but allow_reverse off", {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}}, steered(1, false), Gear::Reverse, 0,
       "the station demands Reverse gear, but the gear cannot change at waypoint 1 (allow_reverse is off)"},
      {"turned back without allow_reverse", {{0, 0, 0}, {4, 0, 0}, {2, 0, 0}}, steered(1, false), {}, 0,
       "the leg to waypoint 2 turns back on the one before it, and allow_reverse is off"},
      {"a leg too short for its turns", {{0, 0, 0}, {4, 0, 0}, {4, 1.99, 0}, {2, 1.99, 0}}, steered(1, false), {}, 0,
       "the leg waypoint 1 → waypoint 2 (1.99 m) is shorter than the turns at its ends need (1.00 + 1.00 m at "
       "turn_radius 1.00); move the waypoints apart or lower turn_radius"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto route = all_after_first(c.points.size());
    const auto legs = build_legs(c.points, route, c.points[0], c.drive, c.arrive, c.heading, 1.0, 10.0);
    ASSERT_FALSE(legs.has_value());
    EXPECT_EQ(legs.error().message(), c.message);
  }
  // The start is labelled "here" when the first leg is too short.
  const std::vector<Vector3d> points = {{0, 0, 0}, {0.5, 0, 0}, {0.5, 3, 0}};
  const auto legs = build_legs(points, all_after_first(3), points[0], steered(1, false), {}, 0, 1.0, 10.0);
  ASSERT_FALSE(legs.has_value());
  EXPECT_EQ(legs.error().message(),
            "the leg here → waypoint 1 (0.50 m) is shorter than the turns at its ends need (0.00 + 1.00 m at "
            "turn_radius 1.00); move the waypoints apart or lower turn_radius");
  EXPECT_EQ(legs.error().debug(),
            "LegTooShort { from: \"here\", to: \"waypoint 1\", length: 0.5, start: 0.0, end: 0.9999999999999999, radius: 1.0 }");
}

TEST(PivotPose, TurnsPositionAndOrientationAboutTheVertical) {
  Pose p;
  p.translation = {2, 0, 0.7};
  const Pose q = pivot_pose(p, {1, 0, 5}, kPi / 2);
  EXPECT_NEAR((q.translation - Vector3d(1, 1, 0.7)).norm(), 0, 1e-15);
  EXPECT_EQ(q.translation.z(), 0.7);
  EXPECT_NEAR(q.rotation.angularDistance(yaw_rotation(kPi / 2)), 0, 1e-15);
}

// Drives a queue tick by tick, recording every piece in a track as the
// rollout does, and returns the track.
std::vector<TrackSpan> drive(std::deque<Leg> legs, VehicleState& state, double dt, int ticks) {
  std::vector<TrackSpan> track;
  std::vector<MoveSpan> pieces;
  for (int k = 0; k < ticks && !legs.empty(); ++k) {
    pieces.clear();
    const Pose pose = state.pose();
    consume_legs(legs, state, k * dt, (k + 1) * dt, pieces);
    // The track's pose after the tick agrees with the vehicle's state.
    const Pose after = follow_pieces(track, pose, pieces);
    EXPECT_NEAR((after.translation - state.position).norm(), 0, 1e-9);
  }
  return track;
}

TEST(ConsumeLegs, TickByTickDrivingPassesTheHandWorkedPosesAndLeavesOneSpanPerMotion) {
  // The left corner of the steered case above: 3 s straight, π/2 s arc, 3 s straight.
  const std::vector<Vector3d> points = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}};
  const auto legs = build_legs(points, all_after_first(3), points[0], steered(1, false), {}, 0, 1.0, 10.0);
  ASSERT_TRUE(legs.has_value());
  VehicleState state;
  const auto track = drive(*legs, state, 0.01, 10000);
  EXPECT_NEAR((state.position - Vector3d(4, 4, 0)).norm(), 0, 1e-12);
  EXPECT_NEAR(state.heading, kPi / 2, 1e-12);
  // Consecutive pieces of one motion merge across ticks: slide, turn, slide.
  ASSERT_EQ(track.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Slide>(track[0].value));
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Turn>(track[1].value));
  EXPECT_TRUE(std::holds_alternative<TrackSpan::Slide>(track[2].value));
  // The track, evaluated on its own closed forms, passes the hand-worked
  // poses: half way round the arc, and the end of each leg.
  struct Probe {
    double t;
    Vector3d position;
    double heading;
  };
  const Probe probes[] = {
      {3.0, {3, 0, 0}, 0},
      {3.0 + kPi / 4, {3 + std::sqrt(0.5), 1 - std::sqrt(0.5), 0}, kPi / 4},
      {3.0 + kPi / 2, {4, 1, 0}, kPi / 2},
      {6.0 + kPi / 2, {4, 4, 0}, kPi / 2},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.t);
    const auto pose = SequenceTimeline::span_pose(track, {}, p.t);
    ASSERT_TRUE(pose.has_value());
    EXPECT_NEAR((pose->translation - p.position).norm(), 0, 1e-9);
    EXPECT_NEAR(pose->rotation.angularDistance(yaw_rotation(p.heading)), 0, 1e-9);
  }
}

TEST(ConsumeLegs, ATurnInPlaceAndAReverseCuspEndOnTheirTargets) {
  const std::vector<Vector3d> points = {{0, 0, 0}, {4, 0, 0}, {4 - 3 * std::sqrt(0.5), 3 * std::sqrt(0.5), 0}};
  const auto cusp = build_legs(points, all_after_first(3), points[0], steered(1, true), Gear::Reverse, 0, 1.0, 10.0);
  ASSERT_TRUE(cusp.has_value());
  VehicleState state;
  drive(*cusp, state, 0.01, 100000);
  EXPECT_NEAR((state.position - points[2]).norm(), 0, 1e-12);
  EXPECT_NEAR(state.heading, -kPi / 4, 1e-12);  // backing along the last leg

  const std::vector<Vector3d> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
  const auto turns = build_legs(square, all_after_first(3), square[0], differential(false), {}, 0, 0.5, 1.0);
  ASSERT_TRUE(turns.has_value());
  VehicleState s2;
  const auto track = drive(*turns, s2, 0.03, 100000);
  EXPECT_NEAR((s2.position - square[2]).norm(), 0, 1e-12);
  EXPECT_NEAR(s2.heading, kPi / 2, 1e-12);
  // Half way through the turn (2 s of driving, then π/4 s of turning) the
  // vehicle stands at the corner facing 45°.
  const auto mid = SequenceTimeline::span_pose(track, {}, 2.0 + kPi / 4);
  ASSERT_TRUE(mid.has_value());
  EXPECT_NEAR((mid->translation - square[1]).norm(), 0, 1e-9);
  EXPECT_NEAR(mid->rotation.angularDistance(yaw_rotation(kPi / 4)), 0, 1e-9);
}

TEST(PushVehicleSpan, HoldsBeforeTheFirstPieceFillsGapsMergesRunsAndSkipsSlivers) {
  Pose p;
  const VehicleMotion east{VehicleMotion::Linear{{1, 0, 0}}};
  const VehicleMotion north{VehicleMotion::Linear{{0, 1, 0}}};
  const VehicleMotion spin{VehicleMotion::Turn{{0, 0, 0}, 0.5}};
  std::vector<TrackSpan> track;
  push_vehicle_span(track, p, east, 1.0, 1.0 + 5e-13);  // a sliver records nothing
  EXPECT_TRUE(track.empty());
  push_vehicle_span(track, p, east, 1.0, 1.5);
  push_vehicle_span(track, p, east, 1.5, 2.0);  // runs on: merged
  push_vehicle_span(track, p, north, 2.0, 2.5);
  push_vehicle_span(track, p, spin, 3.0, 3.5);  // after a pause: a hold fills the gap
  push_vehicle_span(track, p, spin, 3.5, 4.0);
  ASSERT_EQ(track.size(), 5u);
  EXPECT_EQ(track[0], (TrackSpan{TrackSpan::Hold{0.0, 1.0, p}}));
  EXPECT_EQ(track[1], (TrackSpan{TrackSpan::Slide{1.0, 2.0, p, {1, 0, 0}}}));
  EXPECT_EQ(track[2], (TrackSpan{TrackSpan::Slide{2.0, 2.5, p, {0, 1, 0}}}));
  EXPECT_EQ(track[3], (TrackSpan{TrackSpan::Hold{2.5, 3.0, p}}));
  EXPECT_EQ(track[4], (TrackSpan{TrackSpan::Turn{3.0, 4.0, p, {0, 0, 0}, 0.5}}));

  // A wheel's spin around the last span is seen through: its inner span grows.
  std::vector<TrackSpan> wrapped = {TrackSpan{TrackSpan::Spin{{0, 1, 0}, {0, 0, 0}, 0, 2, TrackSpan{TrackSpan::Slide{0, 1, p, {1, 0, 0}}}}}};
  push_vehicle_span(wrapped, p, east, 1.0, 2.0);
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].interval().second, 2.0);
}

TEST(ConsumeLegs, AWarmTickAllocatesNothing) {
  std::deque<Leg> legs = {Leg{Leg::Straight{{100, 0, 0}, {1, 0, 0}}}, Leg{Leg::Turn{1.0, 0.5}}};
  VehicleState state;
  std::vector<MoveSpan> pieces;
  pieces.reserve(8);
  consume_legs(legs, state, 0, 0.01, pieces);  // warm-up
  const long before = zorvane_test::allocations();
  std::size_t recorded = 0;
  for (int k = 1; k <= 100; ++k) {
    pieces.clear();
    consume_legs(legs, state, k * 0.01, (k + 1) * 0.01, pieces);
    recorded += pieces.size();
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(recorded, 100u);
  EXPECT_NEAR(state.position.x(), 1.01, 1e-12);
}

}  // namespace
}  // namespace route_legs_test_file
