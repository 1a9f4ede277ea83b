// Lidar sweeps: the beam grid worked by hand, ranges against analytic
// plane, cylinder and sphere distances, the rules of what a beam reports
// (nearest target, the earlier one on a tie, the face it leaves by from
// inside a shape, hits below the band hiding what lies behind), mounts and
// exclusions, the hashed noise repeated bit for bit,
// and the instants of a sweep over a baked cycle.

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"

namespace lidar_scan_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::seq::Lidar;
namespace scan = zorvane_scene::scan;

constexpr double kDeg = std::numbers::pi / 180.0;

Lidar lidar(double fov, double res, std::uint32_t channels = 1, double vfov = 0, std::array<double, 2> range = {0.05, 20}) {
  Lidar l;
  l.name = "l";
  l.fov_deg = fov;
  l.resolution_deg = res;
  l.channels = channels;
  l.vfov_deg = vfov;
  l.range = range;
  return l;
}

Pose at(double x, double y, double z) {
  Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}

void add(Scene& s, const std::string& name, zorvane_model::Geometry g, const Pose& X_WO) {
  ASSERT_TRUE(s.add_obstacle(name, std::move(g), X_WO));
}

zorvane_model::Box box(double x, double y, double z) { return zorvane_model::Box{Eigen::Vector3d(x, y, z)}; }

TEST(LidarGrid, AzimuthsAndRingsAsWorkedByHand) {
  struct Case {
    const char* name;
    Lidar l;
    std::size_t count;
    double first, last;
  };
  const Case cases[] = {
      {"fov 270 at 0.5", lidar(270, 0.5), 541, -135, 135},
      {"full circle at 1", lidar(360, 1), 360, -180, 179},
      {"fov 10 at 4: 2.5 rounds to 3 steps", lidar(10, 4), 4, -5, 5},
      {"resolution equal to fov", lidar(90, 90), 2, -45, 45},
      {"full circle at 360", lidar(360, 360), 1, -180, -180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan::grid_of(c.l).first, c.count);
    Scene s;
    s.upsert_lidar(c.l);
    const auto sweep = scan::lidar_scan(s, "l", std::nullopt);
    ASSERT_TRUE(sweep);
    ASSERT_EQ(sweep->angles.size(), c.count);
    EXPECT_NEAR(sweep->angles.front(), c.first, 1e-12);
    EXPECT_NEAR(sweep->angles.back(), c.last, 1e-12);
  }
  EXPECT_EQ(scan::grid_of(lidar(90, 1, 1, 30)).second, std::vector<double>{0.0});
  const auto rings = scan::grid_of(lidar(90, 1, 16, 30)).second;
  ASSERT_EQ(rings.size(), 16u);
  EXPECT_DOUBLE_EQ(rings.front(), -15);
  EXPECT_DOUBLE_EQ(rings[1], -13);
  EXPECT_DOUBLE_EQ(rings.back(), 15);
}

TEST(LidarGrid, RingListsAndStrides) {
  Scene s;
  ASSERT_TRUE(s.upsert_lidar(lidar(90, 10, 16, 30)));
  scan::SweepWorld w;
  w.scanner = Pose::identity();
  scan::BeamSelection pick;
  pick.rings = std::vector<std::uint32_t>{3, 99, 3};
  pick.stride = 4;
  const auto sweep = scan::sweep_grid(s, s.lidars[0], w, 2.5, std::nullopt, pick);
  // 10 azimuths, every 4th: 0, 4, 8; two rows both at -9 degrees.
  ASSERT_EQ(sweep.angles.size(), 6u);
  EXPECT_EQ(sweep.elevations, std::vector<double>(6, -9));
  EXPECT_DOUBLE_EQ(sweep.angles[1], -5);
  EXPECT_EQ(sweep.t, 2.5);
  pick.rings = std::vector<std::uint32_t>{};
  EXPECT_TRUE(scan::sweep_grid(s, s.lidars[0], w, std::nullopt, std::nullopt, pick).ranges.empty());
}

// A planar scanner at the centre of a box room of inner half extents 2 x 3
// (walls 0.2 thick), a cylinder post and a sphere: every range against the
// analytic distance.
TEST(LidarRanges, MatchAnalyticDistances) {
  Scene s;
  add(s, "east", box(0.2, 6.4, 2), at(2.1, 0, 0));
  add(s, "west", box(0.2, 6.4, 2), at(-2.1, 0, 0));
  add(s, "north", box(4.4, 0.2, 2), at(0, 3.1, 0));
  add(s, "south", box(4.4, 0.2, 2), at(0, -3.1, 0));
  add(s, "post", zorvane_model::Cylinder{0.25, 2}, at(1, 1, 0));
  add(s, "ball", zorvane_model::Sphere{0.3}, at(-1, -1.5, 0));
  ASSERT_TRUE(s.upsert_lidar(lidar(360, 0.25)));
  const auto sweep = scan::lidar_scan(s, "l", std::nullopt);
  ASSERT_TRUE(sweep);
  for (std::size_t i = 0; i < sweep->ranges.size(); ++i) {
    const double a = sweep->angles[i] * kDeg;
    const Eigen::Vector2d d(std::cos(a), std::sin(a));
    double expect = std::numeric_limits<double>::infinity();
    std::string name;
    auto wall = [&](double t, const char* n) {
      if (t > 0 && t < expect) expect = t, name = n;
    };
    if (d.x() > 1e-12) wall(2.0 / d.x(), "east");
    if (d.x() < -1e-12) wall(-2.0 / d.x(), "west");
    if (d.y() > 1e-12) wall(3.0 / d.y(), "north");
    if (d.y() < -1e-12) wall(-3.0 / d.y(), "south");
    auto circle = [&](Eigen::Vector2d c, double r, const char* n) {
      const double b = d.dot(c), disc = b * b - (c.squaredNorm() - r * r);
      if (disc >= 0) wall(b - std::sqrt(disc), n);
    };
    circle({1, 1}, 0.25, "post");
    circle({-1, -1.5}, 0.3, "ball");
    SCOPED_TRACE(sweep->angles[i]);
    EXPECT_NEAR(sweep->ranges[i], expect, 1e-9);
    EXPECT_EQ(sweep->hits[i], name);
  }
}

TEST(LidarRanges, NearestWinsEarlierOnTiesAndTooNearHides) {
  Scene s;
  // Two coincident boxes: the earlier obstacle is named.
  add(s, "first", box(0.2, 1, 1), at(2, 0, 0));
  add(s, "second", box(0.2, 1, 1), at(2, 0, 0));
  // A thin plate 3 cm in front of the scanner along -x, inside the band's
  // minimum, hides the wall behind it.
  add(s, "plate", box(0.01, 1, 1), at(-0.03, 0, 0));
  add(s, "wall", box(0.2, 1, 1), at(-2, 0, 0));
  ASSERT_TRUE(s.upsert_lidar(lidar(180, 180)));  // beams at -90 and +90
  ASSERT_TRUE(s.upsert_lidar([] {
    Lidar l = lidar(180, 180);
    l.name = "turned";
    l.pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()));
    return l;
  }()));
  const auto sweep = scan::lidar_scan(s, "turned", std::nullopt);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->ranges.size(), 2u);
  // -90 about a frame turned by +90 looks along world +x; +90 along -x.
  EXPECT_NEAR(sweep->ranges[0], 1.9, 1e-12);
  EXPECT_EQ(sweep->hits[0], "first");
  EXPECT_EQ(sweep->ranges[1], 0.0);
  EXPECT_EQ(sweep->hits[1], std::nullopt);
  // A disabled obstacle is never hit.
  s.obstacles[0].enabled = false;
  EXPECT_EQ(scan::lidar_scan(s, "turned", std::nullopt)->hits[0], "second");
  // A scanner inside a shape sees the face it leaves by, unless something
  // nearer hides it.
  ASSERT_TRUE(s.set_obstacle_pose("second", Pose::identity()));
  const auto inside = scan::lidar_scan(s, "turned", std::nullopt);
  EXPECT_NEAR(inside->ranges[0], 0.1, 1e-12);
  EXPECT_EQ(inside->hits[0], "second");
  EXPECT_EQ(inside->ranges[1], 0.0);  // the plate, 2.5 cm off
  EXPECT_EQ(scan::lidar_scan(s, "absent", std::nullopt).error().message(), "unknown lidar `absent`");
}

TEST(LidarNoise, RepeatsBitForBitStaysInTheBandAndFollowsTheSeed) {
  Scene s;
  add(s, "wall", box(0.2, 20, 2), at(3, 0, 0));
  ASSERT_TRUE(s.upsert_lidar(lidar(120, 0.5, 1, 0, {2.9, 8})));
  const auto exact = *scan::lidar_scan(s, "l", std::nullopt);
  const auto a = *scan::lidar_scan(s, "l", scan::ScanNoise{0.02, 7});
  const auto b = *scan::lidar_scan(s, "l", scan::ScanNoise{0.02, 7});
  const auto c = *scan::lidar_scan(s, "l", scan::ScanNoise{0.02, 8});
  EXPECT_EQ(a.ranges, b.ranges);
  EXPECT_NE(a.ranges, c.ranges);
  EXPECT_EQ(a.hits, exact.hits);
  double sum = 0;
  int n = 0;
  for (std::size_t i = 0; i < a.ranges.size(); ++i) {
    if (exact.ranges[i] == 0) {
      EXPECT_EQ(a.ranges[i], 0.0);
      continue;
    }
    EXPECT_GE(a.ranges[i], 2.9);
    EXPECT_LE(a.ranges[i], 8);
    const double e = (a.ranges[i] - exact.ranges[i]) / 0.02;
    sum += e, ++n;
  }
  ASSERT_GT(n, 100);
  EXPECT_LT(std::abs(sum / n), 0.25);
  // The hash as stated: SplitMix64 of the beam, the seed and the instant.
  EXPECT_EQ(scan::noise_mix(0), 0xE220A8397B1DCDAFULL);
}

TEST(LidarSweep, InstantsAtTheRatePlusTheEnd) {
  Scene s;
  add(s, "wall", box(0.2, 2, 2), at(1, 0, 0));
  ASSERT_TRUE(s.upsert_lidar(lidar(10, 10)));
  zorvane_scene::rollout::SequenceTimeline timeline;
  struct Case {
    double duration, fps;
    std::vector<double> instants;
  };
  const Case cases[] = {
      {1.0, 10, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
      {1.05, 10, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.05}},
      {0, 10, {0}},
  };
  for (const Case& c : cases) {
    timeline.duration = c.duration;
    const auto frames = scan::scan_sweep(s, timeline, "l", std::nullopt, c.fps);
    ASSERT_TRUE(frames);
    std::vector<double> got;
    for (const auto& f : *frames) got.push_back(*f.t);
    EXPECT_EQ(got, c.instants);
  }
  timeline.duration = 2;
  struct Refusal {
    double fps;
    const char* text;
  };
  const Refusal refusals[] = {
      {0, "scan sweep: fps must be positive, got 0"},
      {std::nan(""), "scan sweep: fps must be positive, got NaN"},
      {std::numeric_limits<double>::infinity(), "scan sweep: fps must be positive, got inf"},
      {60000, "scan sweep: 120001 frames at 60000 fps is too many (at most 100000)"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(scan::scan_sweep(s, timeline, "l", std::nullopt, r.fps).error().message(), r.text);
  }
  EXPECT_TRUE(scan::scan_sweep(s, timeline, "l", std::nullopt, 49999.5));
  // Instants outside the cycle are clamped to it.
  EXPECT_EQ(scan::lidar_scan_at(s, timeline, "l", -1, std::nullopt)->t, 0.0);
  EXPECT_EQ(scan::lidar_scan_at(s, timeline, "l", 9, std::nullopt)->t, 2.0);
}

TEST(LidarPoints, StrideSkipsAndWorldFrame) {
  scan::LidarScan sweep;
  sweep.angles = {0, 90, 180, 270, 0};
  sweep.elevations = {0, 0, 0, 0, 30};
  sweep.ranges = {1, 2, 0, 4, 2};
  sweep.hits.resize(5);
  sweep.pose = at(1, 2, 3);
  const auto local = sweep.points(false, 2);
  ASSERT_EQ(local.size(), 2u);  // beams 0, 2 (no return), 4
  EXPECT_NEAR(local[1][0], 2 * std::cos(30 * kDeg), 1e-15);
  const auto every = sweep.points(false, 0);
  ASSERT_EQ(every.size(), 4u);
  EXPECT_NEAR(every[1][1], 2, 1e-15);
  EXPECT_NEAR(every[3][2], 1, 1e-15);
  const auto world = sweep.points(true, 1);
  EXPECT_NEAR(world[0][0], 2, 1e-15);
  EXPECT_NEAR(world[0][1], 2, 1e-15);
  EXPECT_NEAR(world[0][2], 3, 1e-15);
  EXPECT_EQ(sweep.points(false, 99).size(), 1u);
}

}  // namespace
}  // namespace lidar_scan_test_file
