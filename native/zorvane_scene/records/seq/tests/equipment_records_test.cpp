// The equipment records' own helpers: station lookup, the heading at a
// waypoint, the filleted plan-view outline, a drive's grade, the locomotion
// mode's text form and the vehicle wheel check, with their error texts.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace equipment_records_test_file {
namespace {

using namespace zorvane_scene::seq;
using Eigen::Vector2d;
using Eigen::Vector3d;
using std::numbers::pi;

// Fills only the waypoints, the ring flag and the (name, waypoint index) station pairs; every
// other field keeps its default.
VehiclePath path(std::vector<Vector3d> waypoints, bool ring = false,
                 std::vector<std::pair<std::string, std::size_t>> stations = {}) {
  VehiclePath p;
  p.waypoints = std::move(waypoints);
  p.ring = ring;
  p.stations = std::move(stations);
  return p;
}

// station() scans the pairs in list order and returns the first whose name matches, so the later
// ("a", 1) never wins; an unknown name yields nullopt.
TEST(VehiclePath, StationTakesTheFirstOfTwoEqualNames) {
  const VehiclePath p = path({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, false, {{"a", 0}, {"b", 2}, {"a", 1}});
  EXPECT_EQ(p.station("a"), 0u);
  EXPECT_EQ(p.station("b"), 2u);
  EXPECT_EQ(p.station("c"), std::nullopt);
}

TEST(VehiclePath, HeadingAtAWaypoint) {
  struct Case {
    const char* name;
    VehiclePath path;
    std::size_t at;
    double expected;
  };
  // Traces: at waypoint 1 of the first path, the next point (3, 2) lies along +x, so atan2(0, 3) =
  // 0. The point (0, 0, 5) differs from (0, 0, 0) only in height, so it is skipped and (0, 1)
  // gives pi/2. From (0, 0, 1), the earlier (0, 0, 0) has no horizontal offset, so the arrival
  // runs from (1, 1).
  const Case cases[] = {
      {"towards the next waypoint", path({{0, 0, 0}, {0, 2, 0}, {3, 2, 0}}), 1, 0.0},
      {"the last waypoint of an open path faces its arrival",
       path({{0, 0, 0}, {0, 2, 0}, {3, 2, 0}}), 2, 0.0},
      {"a duplicate point is skipped", path({{0, 0, 0}, {0, 0, 5}, {0, 1, 0}}), 0, pi / 2},
      {"arrival past trailing duplicates", path({{1, 1, 0}, {0, 0, 0}, {0, 0, 1}}), 2, std::atan2(-1.0, -1.0)},
      {"a ring at waypoint 0 faces waypoint 1", path({{0, 0, 0}, {-1, 0, 0}, {-1, -1, 0}}, true), 0, pi},
      {"a ring's last waypoint faces the first", path({{0, 0, 0}, {-1, 0, 0}, {-1, -1, 0}}, true), 2, pi / 4},
      {"a vertical path has no heading", path({{1, 1, 0}, {1, 1, 2}, {1, 1, 4}}), 1, 0.0},
      {"fewer than two waypoints", path({{1, 1, 0}}), 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A ring's last waypoint (-1, -1) wraps to (0, 0), direction (1, 1), hence pi/4; paths with no
    // horizontal step, or with one waypoint, fall back to 0.
    EXPECT_DOUBLE_EQ(c.path.heading_at(c.at), c.expected);
  }
}

TEST(FilletedPath, CornersRoundedUnlessStationsEndsOrTooTight) {
  // A 90° left turn between two 2 m legs with radius 1: the tangent length
  // is exactly half of each leg, and the corner becomes a quarter circle
  // about (1, 1) from (1, 0) to (2, 1).
  const auto quarter = filleted_path(path({{-1, 0, 0}, {2, 0, 0}, {2, 3, 0}}), 1.5);
  // Radius 1.5 on 3 m legs gives 1.5 * tan(pi/4) = 1.5, exactly half a leg, so the corner still
  // rounds: 9 arc samples between the two kept ends, 11 points in all.
  ASSERT_EQ(quarter.size(), 11u);
  EXPECT_EQ(quarter.front(), Vector2d(-1, 0));
  EXPECT_EQ(quarter.back(), Vector2d(2, 3));
  for (int k = 0; k <= 8; ++k) {
    // The arc starts at (0.5, 0) about the centre (0.5, 1.5), so sample k sits at angle -pi/2 + k
    // * pi/16 on a circle of radius 1.5.
    const Vector2d expected(0.5 + 1.5 * std::sin(pi / 2 * k / 8), 1.5 - 1.5 * std::cos(pi / 2 * k / 8));
    EXPECT_NEAR((quarter[1 + k] - expected).norm(), 0.0, 1e-12) << k;
  }
  const auto exact_half = filleted_path(path({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}), 1.0);
  ASSERT_EQ(exact_half.size(), 11u);
  EXPECT_NEAR((exact_half[1] - Vector2d(1, 0)).norm(), 0.0, 1e-12);
  EXPECT_NEAR((exact_half[9] - Vector2d(2, 1)).norm(), 0.0, 1e-12);

  // A right turn bends the other way round: its centre lies to the right.
  const auto right = filleted_path(path({{0, 0, 0}, {2, 0, 0}, {2, -2, 0}}), 1.0);
  ASSERT_EQ(right.size(), 11u);
  // Here theta is -pi/2 and the centre is (1, -1); sample 4 sits at angle pi/2 - pi/4, giving (1 +
  // sqrt(0.5), -1 + sqrt(0.5)).
  EXPECT_NEAR((right[5] - Vector2d(1 + std::sqrt(0.5), -1 + std::sqrt(0.5))).norm(), 0.0, 1e-12);

  // Sharp: a station on every corner, a tangent longer than half a leg, a
  // straight run, a doubled point.
  const std::vector<Vector3d> square{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  // Every waypoint is a station, so even on a ring, which has no ends, all four corners stay
  // sharp.
  const auto stations = filleted_path(path(square, true, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}}), 0.5);
  EXPECT_EQ(stations, (std::vector<Vector2d>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
  // 1.01 * tan(pi/4) exceeds half the 2 m leg, so that corner is kept; a straight run has theta 0;
  // around the doubled point each copy sees one zero-length segment, so all four points stay.
  EXPECT_EQ(filleted_path(path({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}}), 1.01).size(), 3u);
  EXPECT_EQ(filleted_path(path({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), 1.0).size(), 3u);
  EXPECT_EQ(filleted_path(path({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}}), 0.1).size(), 4u);

  // A ring rounds every corner and is not closed; two waypoints never wrap.
  const auto ring = filleted_path(path(square, true), 0.5);
  // Each right-angle corner gives 9 samples, 36 in all; the first lies at (0, 0.5) on the arriving
  // side and the last at (0, 1.5), so the outline is left open.
  EXPECT_EQ(ring.size(), 36u);
  EXPECT_NE(ring.front(), ring.back());
  // Wrapping needs more than two waypoints, so both points of this ring are kept as ends.
  EXPECT_EQ(filleted_path(path({{0, 0, 0}, {2, 0, 0}}, true), 0.5).size(), 2u);
}

TEST(Drive, MaxGradeOnlyOnDifferentialAndHolonomicDrives) {
  // Only Differential and Holonomic carry a grade; a Holonomic left at its default has none.
  EXPECT_EQ((Drive{Drive::Differential{false, 0.1, {}, Gear::Forward}}.max_grade()), 0.1);
  EXPECT_EQ((Drive{Drive::Holonomic{0.2}}.max_grade()), 0.2);
  EXPECT_EQ((Drive{Drive::Holonomic{}}.max_grade()), std::nullopt);
  EXPECT_EQ((Drive{Drive::Steered{false, {}, Gear::Forward, 1.0}}.max_grade()), std::nullopt);
  EXPECT_EQ((Drive{Drive::Aerial{1, 1, {}}}.max_grade()), std::nullopt);
  EXPECT_EQ(gear_name(Gear::Reverse), "Reverse");
}

TEST(LocomotionMode, ExactLowerCaseWordsOnly) {
  for (LocomotionMode mode : {LocomotionMode::Auto, LocomotionMode::Roll, LocomotionMode::Walk}) {
    EXPECT_EQ(parse_locomotion_mode(locomotion_mode_name(mode)), mode);
  }
  // Matching is exact and case-sensitive, so "Roll" is refused and kept verbatim in the error.
  const auto refused = parse_locomotion_mode("Roll");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(mode must be "auto", "roll" or "walk", got "Roll")");
  EXPECT_EQ(refused.error().debug(), R"(BadLocomotionMode("Roll"))");
  EXPECT_EQ(parse_locomotion_mode("a\"b").error().message(), R"(mode must be "auto", "roll" or "walk", got "a\"b")");
}

TEST(VehicleWheel, ChecksInOrderWithTheirTexts) {
  using zorvane_scene::wheels::VehicleWheel;
  using zorvane_scene::wheels::WheelVisual;
  const std::vector<std::string> body{"chassis", "w"};
  const WheelVisual visual{false, false, Eigen::Quaterniond::Identity()};
  // A wheel "w" with radius 0.1 and axis +y that passes every check; each bad variant below
  // changes one field of a fresh copy.
  const auto good = [] { return VehicleWheel{"w", 0.1, Vector3d::UnitY(), Vector3d::Zero(), 0}; };
  struct Case {
    const char* name;
    VehicleWheel wheel;
    std::optional<WheelVisual> visual;
    const char* message;  // empty: passes
  };
  VehicleWheel zero_radius = good();
  zero_radius.radius = 0;
  VehicleWheel nan_pivot = good();
  nan_pivot.pivot.x() = NAN;
  VehicleWheel no_axis = good();
  no_axis.axis = Vector3d::Zero();
  VehicleWheel elsewhere = good();
  elsewhere.object = "v";
  // Each case passes the earlier checks and fails one, pinning their order: zero_radius reports
  // Radius though it also lacks a visual. Turning the +y axle 90 degrees about x points it along
  // +z, past the 1e-6 limit; the same turn about z gives -x, still level.
  const Case cases[] = {
      {"passes", good(), visual, ""},
      {"radius", zero_radius, std::nullopt, "wheel `w`: radius must be finite and positive"},
      {"pivot", nan_pivot, visual, "wheel `w`: axis must be non-zero; axis, pivot and lateral_ratio must be finite"},
      {"axis", no_axis, visual, "wheel `w`: axis must be non-zero; axis, pivot and lateral_ratio must be finite"},
      {"body", elsewhere, visual, "wheel `v`: visual must belong to the vehicle body"},
      {"missing visual", good(), std::nullopt, "wheel `w`: unknown visual obstacle"},
      {"enabled", good(), WheelVisual{true, false, Eigen::Quaterniond::Identity()}, "wheel `w`: use a disabled, non-dynamic visual; keep collisions separate"},
      {"dynamic", good(), WheelVisual{false, true, Eigen::Quaterniond::Identity()}, "wheel `w`: use a disabled, non-dynamic visual; keep collisions separate"},
      {"axle turned upright", good(),
       WheelVisual{false, false, Eigen::Quaterniond(Eigen::AngleAxisd(pi / 2, Vector3d::UnitX()))},
       "wheel `w`: the axle must be horizontal"},
      {"axle turned about z", good(),
       WheelVisual{false, false, Eigen::Quaterniond(Eigen::AngleAxisd(pi / 2, Vector3d::UnitZ()))}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The visual goes in as a pointer; nullptr stands for a visual that was not found.
    const auto r = c.wheel.validate(body, c.visual ? &*c.visual : nullptr);
    // An empty expected text means validate must succeed.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message);
  }
  const auto r = zero_radius.validate(body, &visual);
  EXPECT_EQ(r.error().debug(), R"(BadWheel { object: "w", fault: Radius })");
}

}  // namespace
}  // namespace equipment_records_test_file
