// Observation specs on pybullet's KUKA iiwa with a crate, a world camera and
// a 16-ring lidar: the reader's texts, the resolution's texts in their
// order and the widths per channel, the stand-by values of a kinematic
// world, the rows of a live world against the scene's own queries, and the
// depth noise model against its reference draws.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/rl/obs_spec.hpp"
#include "zorvane_scene/rl/tests/crate_cell.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/collisions.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace obs_spec_test_file {
namespace {

using namespace zorvane_scene;
using rl::ObsSpec;
using scene_test::at;
using zorvane_base::Pose;

// The crate is 1 × 1 × 0.4 m, and the top camera is 8 × 6 with near 0.1. The ring lidar sits 3 m
// up at the world origin, with 16 channels and a band of 0.05 to 4 m.
class ObsSpecs : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    rl_test::build_crate_cell(scene, Eigen::Vector3d(1.0, 1.0, 0.4));
    ASSERT_TRUE(scene.upsert_camera(rl_test::over_crate("top", 8, 6, 0.1)));
    seq::Lidar lidar;
    lidar.name = "ring";
    lidar.pose = at(0, 0, 3);
    lidar.fov_deg = 299;
    lidar.resolution_deg = 1;  // 300 azimuth columns
    lidar.channels = 16;
    lidar.vfov_deg = 30;
    lidar.range = {0.05, 4};
    ASSERT_TRUE(scene.upsert_lidar(lidar));
  }
  rollout::LiveRollout open() { return rl_test::open_crate_cell(scene); }
  // Returns "(bound)" or the refusal text, so each case compares one string.
  std::string fails(const std::string& text) {
    auto spec = ObsSpec::from_json(text, scene);
    return spec ? std::string("(bound)") : spec.error();
  }
  Scene scene;
};

TEST_F(ObsSpecs, ReaderRefusesWithThePositionOfTheFault) {
  // The reader's texts, behind the prefix, with their position.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({})", "observation spec: invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"robot":"arm"}])", "observation spec: missing field `kind` at line 1 column 16"},
      {R"([{"kind":"joints","robot":"arm"}])", "observation spec: missing field `velocities` at line 1 column 32"},
      {R"([{"kind":"nope"}])",
       "observation spec: unknown variant `nope`, expected one of `joints`, `gravity_torque`, `tcp_pose`, "
       "`link_pose`, `object_pose`, `object_vel`, `relative`, `contacts`, `signal`, `clearance`, `collision`, "
       "`lidar`, `depth`, `segmentation`, `point_cloud`, `rgb` at line 1 column 15"},
      {R"([["link_pose","arm"]])",
       "observation spec: invalid length 1, expected struct variant ObsChannelSpec::LinkPose with 2 elements at "
       "line 1 column 20"},
      {R"([{"kind":"lidar","lidar":"ring","stride":-1}])",
       "observation spec: invalid value: integer `-1`, expected usize at line 1 column 44"},
      {R"([{"kind":"rgb","camera":"top","width":2,"height":2,"geometry":"mesh"}])",
       "observation spec: unknown variant `mesh`, expected `visual` or `collision` at line 1 column 69"},
      {R"([] x)", "observation spec: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fails(c.text), c.error);
  }
}

TEST_F(ObsSpecs, ResolutionRefusesTheFirstFailingChannel) {
  // Resolution checks names against the scene. "arm/" splits into the robot arm and an empty link
  // name. "crate/x" reads its first part as a robot, so an obstacle name before the slash is
  // refused. Rings run 0 to 15 for 16 channels. For a depth channel, an unknown camera is reported
  // before a bad noise. With two bad channels, only the first is reported.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"kind":"tcp_pose","robot":"nope"}])", "observation: unknown robot `nope`"},
      {R"([{"kind":"link_pose","robot":"arm","link":"hand"}])", "observation: unknown link `hand`"},
      {R"([{"kind":"object_vel","obstacle":"box"}])", "observation: unknown obstacle `box`"},
      {R"([{"kind":"relative","a":"crate","b":"arm/"}])", "observation: unknown link ``"},
      {R"([{"kind":"relative","a":"crate/x","b":"crate"}])", "observation: unknown robot `crate`"},
      {R"([{"kind":"lidar","lidar":"l"}])", "observation: unknown lidar `l`"},
      {R"([{"kind":"lidar","lidar":"ring","stride":0}])", "observation: lidar `ring`: stride must be at least 1"},
      {R"([{"kind":"lidar","lidar":"ring","rings":[0,16]}])", "observation: lidar `ring` has 16 ring(s), no ring 16"},
      {R"([{"kind":"lidar","lidar":"ring","noise":-1}])",
       "observation: lidar `ring`: noise must be finite and non-negative"},
      {R"([{"kind":"depth","camera":"side","width":1,"height":1,"noise":-1}])", "observation: unknown camera `side`"},
      {R"([{"kind":"depth","camera":"top","width":4097,"height":1}])",
       "observation: camera `top`: picture size 4097×1 must be 1..=4096 a side"},
      {R"([{"kind":"segmentation","camera":"top","width":0,"height":10}])",
       "observation: camera `top`: picture size 0×10 must be 1..=4096 a side"},
      {R"([{"kind":"depth","camera":"top","width":1,"height":1,"noise":-1e-9}])",
       "observation: depth `top`: noise must be finite and non-negative"},
      {R"([{"kind":"depth","camera":"top","width":1,"height":1,"noise_z2":-2}])",
       "observation: depth `top`: noise_z2 must be finite and non-negative"},
      {R"([{"kind":"depth","camera":"top","width":1,"height":1,"dropout":1.5}])",
       "observation: depth `top`: dropout is a fraction in [0, 1]"},
      {R"([{"kind":"depth","camera":"top","width":1,"height":1,"baseline":0.0}])",
       "observation: depth `top`: baseline must be positive"},
      {R"([{"kind":"joints","robot":"x","velocities":true},{"kind":"lidar","lidar":"l"}])",
       "observation: unknown robot `x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fails(c.text), c.error);
  }
}

TEST_F(ObsSpecs, RepeatedRingsAreHeldToTheBeamBound) {
  // A listed ring is read each time it is listed: 3,496 readings of a ring
  // of 300 azimuths pass the bound of a sweep, 3,495 fit it, and so does
  // every second azimuth of the 3,496.
  const auto listing = [](int n, int stride) {
    // Builds a rings list of n zeros, which lists the same ring n times.
    std::string rings;
    for (int i = 0; i < n; ++i) rings += i ? ",0" : "0";
    return R"([{"kind":"lidar","lidar":"ring","stride":)" + std::to_string(stride) + R"(,"rings":[)" + rings + "]}]";
  };
  // 3,496 × 300 = 1,048,800, past the limit of 1,048,576, and the refusal reports the product.
  EXPECT_EQ(fails(listing(3496, 1)),
            "observation: lidar `ring`: a sweep must have at most 1048576 beams (rings read x azimuths read), got "
            "1048800");
  // 3,495 × 300 = 1,048,500 fits. With stride 2 each listing reads 150 azimuths, so 3,496 × 150 =
  // 524,400.
  for (const auto& [n, stride, width] : {std::tuple{3495, 1, 1048500}, {3496, 2, 524400}}) {
    auto spec = ObsSpec::from_json(listing(n, stride), scene);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->width, static_cast<std::size_t>(width));
  }
}

TEST_F(ObsSpecs, EveryChannelHasItsWidth) {
  // Widths traced: joints give 7 positions, or 14 with velocities, and a pose is 7 values. The
  // full lidar is 300 × 16 = 4,800. Stride 4 reads 75 of 300 azimuths; 2 rings make 150, or 450
  // with three coordinates per point. A ring listed twice counts twice, so stride 300 gives 1 × 2
  // = 2. Rings null means all 16, and stride 1000 still reads one azimuth. Noise -0.0, dropout 1
  // and a null baseline all bind. A 4 × 3 point cloud and a 4 × 3 rgb are 36 each, 72 in all.
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {R"([])", 0},
      {R"([{"kind":"joints","robot":"arm","velocities":false}])", 7},
      {R"([{"velocities":true,"robot":"arm","kind":"joints"}])", 14},
      {R"([["joints","arm",true]])", 14},
      {R"([{"kind":"gravity_torque","robot":"arm"}])", 7},
      {R"([["link_pose","arm","lbr_iiwa_link_3"]])", 7},
      {R"([{"kind":"relative","a":"arm/tcp","b":"crate"}])", 7},
      {R"([{"kind":"object_vel","obstacle":"crate"}])", 6},
      {R"([{"kind":"contacts","a":"nothing","b":"here"}])", 2},
      {R"([{"kind":"collision","extra":1},{"kind":"signal","signal":"none"},["clearance",0.5]])", 3},
      {R"([{"kind":"lidar","lidar":"ring"}])", 300 * 16},
      {R"([{"kind":"lidar","lidar":"ring","stride":4,"rings":[0,8]}])", 150},
      {R"([{"kind":"lidar","lidar":"ring","stride":4,"rings":[0,8],"points":true}])", 450},
      {R"([{"kind":"lidar","lidar":"ring","rings":[3,3],"stride":300}])", 2},
      {R"([{"kind":"lidar","lidar":"ring","rings":[]}])", 0},
      {R"([{"kind":"lidar","lidar":"ring","rings":null,"stride":1000}])", 16},
      {R"([{"kind":"depth","camera":"top","width":4096,"height":4096,"noise":-0.0,"dropout":1,"baseline":null}])",
       4096 * 4096},
      {R"([["point_cloud","top",4,3],["rgb","top",4,3,"collision"]])", 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = ObsSpec::from_json(c.text, scene);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->width, c.width);
  }
}

TEST_F(ObsSpecs, DepthNoiseRepeatsItsReferenceDraws) {
  EXPECT_EQ(scan::noise_mix(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rl::depth_noise_base(0, 0, 0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rl::depth_noise_base(0, 0, 1), 0x90FBD5F49ACF76EFULL);
  EXPECT_EQ(scan::noise_mix(0xE220A8397B1DCDAFULL ^ 0), 0xA706DD2F4D197E6FULL);
  EXPECT_NEAR(scan::gaussian(0xA706DD2F4D197E6FULL), 0.3275713541116, 1e-12);
  rl::bound::Depth d;
  d.noise = 0.01;
  // The reading adds noise times the draw checked above: 2.0 + 0.01 × 0.3275713541 = 2.0032757135.
  EXPECT_NEAR(rl::depth_reading(d, 2.0, rl::depth_noise_base(0, 0, 0), 0, 100, 0.1, 10), 2.0032757135411, 1e-12);
  EXPECT_NEAR(scan::gaussian(scan::noise_mix(0x90FBD5F49ACF76EFULL)), -0.0889834295400, 1e-12);

  // Quantised disparity: f = 100 px, b = 0.05 m: 5 px at 1.0 m and at 1.1 m.
  rl::bound::Depth stereo;
  stereo.baseline = 0.05;
  // Disparity 100 × 0.05 / 1.1 ≈ 4.55 px rounds to 5, so 1.1 m reads back as 100 × 0.05 / 5 = 1.0
  // m.
  EXPECT_EQ(rl::depth_reading(stereo, 1.0, 7, 3, 100, 0.1, 10), 1.0);
  EXPECT_EQ(rl::depth_reading(stereo, 1.1, 7, 3, 100, 0.1, 10), 1.0);
  // A noisy return below near reads near; a no-return and a drop read 0.
  rl::bound::Depth wild;
  wild.noise = 100;
  // Noise of 100 throws the draw far outside [0.1, 10], so the reading is clamped to one end or
  // the other, depending on the draw's sign.
  const double r = rl::depth_reading(wild, 2.0, 0xE220A8397B1DCDAFULL, 0, 100, 0.1, 10);
  EXPECT_TRUE(r == 0.1 || r == 10.0) << r;
  EXPECT_EQ(rl::depth_reading(wild, 0.0, 1, 1, 100, 0.1, 10), 0.0);
  rl::bound::Depth dropped;
  dropped.dropout = 1.0;
  EXPECT_EQ(rl::depth_reading(dropped, 2.0, 1, 1, 100, 0.1, 10), 0.0);
}

TEST_F(ObsSpecs, RowsReadTheWorldAsItStands) {
  auto live = open();
  ASSERT_TRUE(live.drive(0, std::nullopt, std::nullopt));
  // Layout of the row: joints 0–13, tcp_pose 14–20, relative 21–27, object_pose 28–34,
  // gravity_torque 35–41, object_vel 42–47, contacts 48–49, signal 50, clearance 51, collision 52,
  // then one ring at stride 50, which gives 300 / 50 = 6 lidar values from 53.
  auto spec = ObsSpec::from_json(
      R"([{"kind":"joints","robot":"arm","velocities":true},{"kind":"tcp_pose","robot":"arm"},
          {"kind":"relative","a":"arm/tcp","b":"crate"},{"kind":"object_pose","obstacle":"crate"},
          {"kind":"gravity_torque","robot":"arm"},{"kind":"object_vel","obstacle":"crate"},
          {"kind":"contacts","a":"crate","b":"arm/lbr_iiwa_link_7"},{"kind":"signal","signal":"none"},
          {"kind":"clearance","cap":0.5},{"kind":"collision"},
          {"kind":"lidar","lidar":"ring","rings":[0],"stride":50}])",
      scene);
  ASSERT_TRUE(spec) << spec.error();
  // Prefilled with -1, so any value the fill skipped would show.
  std::vector<double> row(spec->width, -1.0);
  spec->fill(live.rollout, {}, row);
  // Right after opening: the start positions and zero velocities.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(row[i], live.rollout.state.poses.world.q[0][i]);
    EXPECT_EQ(row[7 + i], 0.0);
  }

  std::vector<double> q(7, 0.3);
  // Commanding all seven joints to 0.3 and ticking once moves them, and the row's positions then
  // follow the moved joints.
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, q));
  ASSERT_TRUE(live.tick());
  spec->fill(live.rollout, {}, row);
  const auto& rt = live.rollout.state.robots.runtimes[0];
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(row[i], live.rollout.state.poses.world.q[0][i]);
    // The velocity is the change from the runtime's previous joints divided by 0.01.
    EXPECT_EQ(row[7 + i], (live.rollout.state.poses.world.q[0][i] - rt.previous[i]) / 0.01);
  }
  const Scene world = zorvane_scene::rollout::scene_of(live.rollout.cell(), live.rollout.state.poses);
  const auto tcp = world.link_poses_for(RobotIndex(0))[world.robots[0].model->default_tcp_link().value()];
  const double* p = row.data() + 14;
  EXPECT_NEAR(p[0], tcp.translation.x(), 1e-12);
  EXPECT_NEAR(p[2], tcp.translation.z(), 1e-12);
  EXPECT_NEAR(p[6], tcp.rotation.w(), 1e-12);
  // The crate in the TCP's frame, against the pose algebra.
  const Pose rel = tcp.inverse() * world.obstacles[0].pose;
  const double* r = row.data() + 21;
  EXPECT_NEAR(r[0], rel.translation.x(), 1e-12);
  EXPECT_NEAR(r[1], rel.translation.y(), 1e-12);
  EXPECT_NEAR(r[2], rel.translation.z(), 1e-12);
  // Compared in absolute value, since q and -q are the same rotation.
  EXPECT_NEAR(std::abs(r[6]), std::abs(rel.rotation.w()), 1e-12);
  // object_pose x: the crate stands at x = 1.5.
  EXPECT_EQ(row[28], 1.5);
  EXPECT_EQ(row[34], 1.0);  // object_pose qw
  // Kinematic world: gravity torques, velocities and contacts read zeros; no
  // such signal reads 0.
  for (std::size_t i = 35; i < 35 + 7 + 6 + 2 + 1; ++i) EXPECT_EQ(row[i], 0.0) << i;
  const double clearance = row[51];
  const auto d = world.min_obstacle_distance();
  ASSERT_TRUE(d);
  // Clearance is the scene's least obstacle distance, capped at 0.5.
  EXPECT_EQ(clearance, std::min(*d, 0.5));
  EXPECT_EQ(row[52], 0.0);  // no collision
  // The lidar's top-down beams over open floor: ranges, or the band's max.
  for (std::size_t i = 53; i < row.size(); ++i) EXPECT_TRUE(row[i] > 0 && row[i] <= 4) << i;

  // Same tick, same row, bit for bit.
  std::vector<double> again(spec->width);
  spec->fill(live.rollout, {}, again);
  EXPECT_EQ(row, again);

  std::vector<double> short_row(spec->width - 1);
  // A row shorter than the spec's width is refused with InternalError rather than filled in part.
  EXPECT_THROW(spec->fill(live.rollout, {}, short_row), zorvane_base::InternalError);

  // Rows posed in kept kinematics data take the link poses the tick's
  // collision check computed, in the digits of each link posed alone; once
  // the joints move, the robot is posed anew.
  ASSERT_TRUE(zorvane_scene::rollout::posed_links(live.rollout.state.poses, live.rollout.scratch.query, RobotIndex(0)));
  std::vector<zorvane_kin::FkData> kinematics;
  // The third field hands fill a place for kinematics data. With the links already posed by the
  // tick, the row is unchanged.
  spec->fill(live.rollout, {nullptr, 0, &kinematics}, again);
  EXPECT_EQ(row, again);
  const double tcp_x = row[14];
  std::vector<double> bent = live.rollout.state.poses.world.q[0];
  bent[3] = -0.5;
  // Moving joint 3 outside a tick leaves the kept link poses stale, and posed_links then reports
  // false.
  zorvane_scene::rollout::set_robot_joints(live.rollout.cell(), live.rollout.state.poses, RobotIndex(0), bent);
  EXPECT_FALSE(zorvane_scene::rollout::posed_links(live.rollout.state.poses, live.rollout.scratch.query,
                                                   RobotIndex(0)));
  spec->fill(live.rollout, {}, row);
  spec->fill(live.rollout, {nullptr, 0, &kinematics}, again);
  EXPECT_EQ(row, again);
  // The TCP did move, so both rows read the new pose.
  EXPECT_NE(row[14], tcp_x);
}

TEST_F(ObsSpecs, PicturesOfOneRowShareARenderingAndDepthIsClamped) {
  auto live = open();
  auto spec = ObsSpec::from_json(
      R"([["depth","top",8,6],["segmentation","top",8,6],["point_cloud","top",8,6],["rgb","top",8,6],
          {"kind":"depth","camera":"top","width":8,"height":6,"noise":0.01,"dropout":0.5}])",
      scene);
  ASSERT_TRUE(spec) << spec.error();
  std::vector<double> row(spec->width);
  // The second field, 5, is the noise seed. The five channels hold 48, 48, 144, 144 and 48 values,
  // laid out in listing order.
  spec->fill(live.rollout, {nullptr, 5}, row);
  const std::size_t n = 48;
  // The camera looks down at the crate's top from 3 m: 2.6 m there.
  const double* depth = row.data();
  const double* ids = depth + n;
  const double* pts = ids + n;
  const double* rgb = pts + 3 * n;
  const double* noisy = rgb + 3 * n;
  // Row 3, column 4 of the 8 × 6 picture, its centre.
  const std::size_t centre = 3 * 8 + 4;
  EXPECT_NEAR(depth[centre], 2.6, 1e-6);
  EXPECT_GT(ids[centre], 0.0);
  // The point's z is -2.6 because the camera looks along its own -z.
  EXPECT_NEAR(pts[3 * centre + 2], -2.6, 1e-6);
  double brightest = 0;
  for (std::size_t i = 0; i < 3 * n; ++i) brightest = std::max(brightest, rgb[i]);
  // Colour is on a 0 to 255 scale, not 0 to 1.
  EXPECT_GT(brightest, 1.0);
  EXPECT_LE(brightest, 255.0);
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Pixels with no clean return are skipped. Of the others, dropout 0.5 zeroes some, and the
    // rest stay within 0.1 m of the clean depth.
    if (depth[i] == 0) continue;
    dropped += noisy[i] == 0 ? 1 : 0;
    if (noisy[i] != 0) EXPECT_NEAR(noisy[i], depth[i], 0.1);
  }
  EXPECT_GT(dropped, 0u);
  // Another seed draws other noise.
  std::vector<double> other(spec->width);
  spec->fill(live.rollout, {nullptr, 6}, other);
  // The noisy channel is the row's last 48 values.
  EXPECT_NE(std::vector<double>(noisy, noisy + n), std::vector<double>(other.end() - n, other.end()));
}

}  // namespace
}  // namespace obs_spec_test_file
