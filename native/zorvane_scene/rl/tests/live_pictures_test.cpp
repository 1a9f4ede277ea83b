// Pictures and sweeps of a live rollout's world: pybullet's KUKA iiwa with a
// wrist camera and a lidar bolted to its links, a world camera on a box.
// The wrist camera follows the link as forward kinematics poses it; the
// refusals of a live picture come in their order; render scenes are built
// on first use and dropped with the decimation cell; one row renders each
// distinct picture once; a live sweep skips its mount link, repeats its
// noise at a tick and reads its missing returns as the band's maximum.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/rl/picture.hpp"
#include "zorvane_scene/rl/tests/crate_cell.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/world_view.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace live_pictures_test_file {
namespace {

using namespace zorvane_scene;
using scene_test::at;
using zorvane_base::Pose;
using raster::RenderGeometry;

// Cameras are upserted in the order wrist, overview, lost, so they take indices 0, 1 and 2, which
// the later tests name directly; the only lidar is index 0.
class LivePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    rl_test::build_crate_cell(scene, Eigen::Vector3d(0.4, 0.4, 0.4));
    // The wrist camera reuses over_crate's optics and is then remounted on link 7, so its pose
    // becomes an offset in that link's frame.
    seq::Camera wrist = rl_test::over_crate("wrist", 64, 48, 0.01);
    wrist.mount.value = seq::Mount::Link{"arm", "lbr_iiwa_link_7"};
    wrist.pose = at(0, 0.05, 0.1);
    ASSERT_TRUE(scene.upsert_camera(wrist));
    const seq::Camera overview = rl_test::over_crate("overview", 64, 48, 0.01);
    ASSERT_TRUE(scene.upsert_camera(overview));
    seq::Camera lost = overview;
    lost.name = "lost";
    lost.mount.value = seq::Mount::Link{"arm", "lbr_iiwa_link_7"};
    ASSERT_TRUE(scene.upsert_camera(lost));
    // Then on a link that the robot does not have: the mount does not
    // resolve (the cell is shaped before a rollout takes it).
    scene.cameras.back().mount.value = seq::Mount::Link{"arm", "no_such_link"};
    seq::Lidar lidar;
    lidar.name = "elbow";
    lidar.mount.value = seq::Mount::Link{"arm", "lbr_iiwa_link_3"};
    lidar.pose = at(0.6, 0, 0);  // out in the open, beside the arm
    lidar.fov_deg = 360;
    lidar.resolution_deg = 2;
    lidar.channels = 8;
    lidar.vfov_deg = 120;
    // Returns count between 0.02 and 5 m. With a 360° field in 2° steps, the sweep has 180
    // azimuths on each of the 8 channels.
    lidar.range = {0.02, 5};
    ASSERT_TRUE(scene.upsert_lidar(lidar));
  }
  rollout::LiveRollout open() { return rl_test::open_crate_cell(scene); }
  Scene scene;
};

TEST_F(LivePictures, WristCameraFollowsItsLink) {
  auto live = open();
  // drive and command_robot put the arm on a joint target, and the 200 ticks let it reach q, the
  // joints at which the forward kinematics is taken.
  ASSERT_TRUE(live.drive(0, std::nullopt, std::nullopt));
  const std::vector<double> q{0.3, -0.4, 0.2, 1.1, -0.5, 0.7, 0.1};
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, q));
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(live.tick());
  const rollout::WorldView world(live.rollout);
  auto fk = zorvane_kin::forward_kinematics_with_base(*scene_test::kuka(), q, Pose::identity());
  ASSERT_TRUE(fk);
  const auto link = scene_test::kuka()->link_index("lbr_iiwa_link_7");
  // The expected pose is the link's world pose composed with the mount offset, in that order,
  // since the offset is given in the link's frame.
  const Pose expect = (*fk)[link->value()] * at(0, 0.05, 0.1);
  const auto got = world.camera_pose(0);
  ASSERT_TRUE(got);
  EXPECT_LT((got->translation - expect.translation).norm(), 1e-9);
  EXPECT_LT(got->rotation.angularDistance(expect.rotation), 1e-9);
}

TEST_F(LivePictures, RefusalsInOrderAndRenderScenesBuiltOnce) {
  auto live = open();
  const rollout::WorldView world(live.rollout);
  raster::LiveRender state;
  struct Case {
    const char* camera;
    std::uint64_t w, h;
    const char* text;
  };
  // Order of refusals: an unknown name is reported before a zero size, and a zero size before one
  // that is too large. A height of 2^40 is reported as too large, not as zero.
  const Case cases[] = {
      {"ghost", 0, 0, "unknown camera `ghost`"},
      {"overview", 0, 48, "width and height must be positive"},
      {"overview", 4097, 48, "width and height must be at most 4096"},
      {"overview", 64, 1ull << 40, "width and height must be at most 4096"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raster::live_picture(world, state, c.camera, c.w, c.h, RenderGeometry::Visual, false).error(), c.text);
  }
  // None of the refusals built a render scene.
  EXPECT_FALSE(state.triangle_count(RenderGeometry::Visual));
  const auto depth = raster::live_picture(world, state, "overview", 64, 48, RenderGeometry::Visual, false);
  ASSERT_TRUE(depth);
  // With shaded false, only depth and ids come back and there is no colour.
  EXPECT_FALSE(depth->rgb);
  // The crate's top, 2.6 below the camera, fills the centre.
  EXPECT_FLOAT_EQ(depth->depth[24 * 64 + 32], 2.6f);
  // Index 24 × 64 + 32 is row 24, column 32, the centre of the 64 × 48 picture, and that pixel
  // carries id 1.
  EXPECT_EQ(depth->ids[24 * 64 + 32], 1);
  const auto built = state.triangle_count(RenderGeometry::Visual);
  ASSERT_TRUE(built);
  // This is more than the 12 triangles of the crate's box, so the arm's meshes are in the visual
  // scene too.
  EXPECT_GT(*built, 12u);
  // Each geometry has its own scene, built only when it is first pictured.
  EXPECT_FALSE(state.triangle_count(RenderGeometry::Collision));
  const auto colour = raster::live_picture(world, state, "overview", 64, 48, RenderGeometry::Collision, true);
  ASSERT_TRUE(colour && colour->rgb);
  // Three bytes per pixel: 64 × 48 × 3.
  EXPECT_EQ(colour->rgb->size(), 64u * 48 * 3);
  EXPECT_TRUE(state.triangle_count(RenderGeometry::Collision));
  // Changing the decimation drops the cached scenes, and the next picture rebuilds the visual
  // scene with fewer triangles than before.
  state.set_decimate(0.05);
  EXPECT_FALSE(state.triangle_count(RenderGeometry::Visual));
  ASSERT_TRUE(raster::live_picture(world, state, "overview", 8, 8, RenderGeometry::Visual, false));
  EXPECT_LT(*state.triangle_count(RenderGeometry::Visual), *built);
  // A link that the robot does not have: the mount does not resolve.
  EXPECT_EQ(raster::live_picture(world, state, "lost", 8, 8, RenderGeometry::Visual, false).error(),
            "camera `lost`: mount does not resolve");
}

TEST_F(LivePictures, OneRowRendersEachPictureOnce) {
  auto live = open();
  const rollout::WorldView world(live.rollout);
  raster::LiveRender state;
  // overview is index 1. A 4096 × 1 picture sits at the limit on one side and at 1 on the other,
  // so it binds.
  EXPECT_EQ(rl::picture(scene.cameras, "overview", 64, 48), 1u);
  EXPECT_EQ(rl::picture(scene.cameras, "overview", 4096, 1), 1u);
  EXPECT_EQ(rl::picture(scene.cameras, "ghost", 64, 48).error(), "observation: unknown camera `ghost`");
  EXPECT_EQ(rl::picture(scene.cameras, "wrist", 4097, 48).error(),
            "observation: camera `wrist`: picture size 4097×48 must be 1..=4096 a side");
  EXPECT_EQ(rl::picture(scene.cameras, "wrist", 0, 48).error(),
            "observation: camera `wrist`: picture size 0×48 must be 1..=4096 a side");
  // Asking for the same request twice gives the same pointer and a single entry, because the
  // second call is served from the memo.
  rl::PictureMemo memo;
  const rl::PictureRequest depth{1, 32, 24, RenderGeometry::Visual, false};
  const raster::Frame* a = rl::picture_of(memo, world, state, depth);
  const raster::Frame* b = rl::picture_of(memo, world, state, depth);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(memo.entries.size(), 1u);
  // Requests that differ only in shaded are distinct entries, since equality compares every field.
  rl::PictureRequest shaded = depth;
  shaded.shaded = true;
  ASSERT_TRUE(rl::picture_of(memo, world, state, shaded));
  EXPECT_EQ(memo.entries.size(), 2u);
  // Camera 9 does not exist, so the render gives nothing and the call returns null; the empty
  // result is still stored as a third entry.
  EXPECT_FALSE(rl::picture_of(memo, world, state, {9, 8, 8, RenderGeometry::Visual, false}));
  EXPECT_EQ(memo.entries.size(), 3u);
}

TEST_F(LivePictures, LiveSweepsSkipTheirMountAndRepeatTheirNoise) {
  auto live = open();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(live.tick());
  const rollout::WorldView world(live.rollout);
  // Only lidar 0 exists, so index 1 gives no sweep.
  EXPECT_FALSE(scan::lidar_scan_live(world, 1, {}, 0, 0));
  const auto sweep = scan::lidar_scan_live(world, 0, {}, 0, 0);
  ASSERT_TRUE(sweep);
  EXPECT_EQ(sweep->t, live.rollout.state.clock.now);
  // 360° in 2° steps is 180 azimuths, times 8 channels.
  EXPECT_EQ(sweep->ranges.size(), 180u * 8);
  bool other_link = false, crate = false;
  for (const auto& hit : sweep->hits) {
    // Beams never report the link the lidar is mounted on, yet they still hit other links of the
    // arm and the crate.
    EXPECT_NE(hit, "arm/lbr_iiwa_link_3");
    other_link |= hit && hit->starts_with("arm/");
    crate |= hit == "crate";
  }
  EXPECT_TRUE(other_link);
  EXPECT_TRUE(crate);
  // The same noise and the same last argument give bit-equal ranges at one tick; changing only the
  // last argument changes them.
  const auto a = scan::lidar_scan_live(world, 0, {}, 0.01, 5);
  const auto b = scan::lidar_scan_live(world, 0, {}, 0.01, 5);
  const auto c = scan::lidar_scan_live(world, 0, {}, 0.01, 6);
  EXPECT_EQ(a->ranges, b->ranges);
  EXPECT_NE(a->ranges, c->ranges);
  scan::BeamSelection pick;
  // Ring 7 alone, with a stride of 0, reads all 180 azimuths of that ring.
  pick.rings = std::vector<std::uint32_t>{7};
  pick.stride = 0;
  EXPECT_EQ(scan::lidar_scan_live(world, 0, pick, 0, 0)->ranges.size(), 180u);
  // Beams with a range of 0 or less are missing returns: ranges_or_max reads them as 5, the band's
  // maximum, and beam_points puts them at the origin. Beams that returned keep their range, and
  // each one's point lies that far from the sensor.
  const auto ranges = scan::ranges_or_max(*sweep, 5);
  const auto points = scan::beam_points(*sweep);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (sweep->ranges[i] > 0) {
      EXPECT_EQ(ranges[i], sweep->ranges[i]);
      const Eigen::Vector3d p(points[i][0], points[i][1], points[i][2]);
      EXPECT_NEAR(p.norm(), sweep->ranges[i], 1e-12);
    } else {
      EXPECT_EQ(ranges[i], 5.0);
      EXPECT_EQ(points[i], (std::array<double, 3>{0, 0, 0}));
    }
  }
}

// The world is pictured where it stands: after the arm swung the crate it
// carries, the live pictures and sweep equal those of a fresh scene built at
// the rollout's poses.
TEST_F(LivePictures, PicturesAndSweepsSeeTheWorldWhereItStands) {
  AttachOptions on_wrist;
  on_wrist.link = "lbr_iiwa_link_7";
  ASSERT_TRUE(scene.attach_obstacle_in_group(RobotIndex(0), "crate", on_wrist));
  auto live = open();
  ASSERT_TRUE(live.drive(0, std::nullopt, std::nullopt));
  const std::vector<double> q{0.3, -0.4, 0.2, 1.1, -0.5, 0.7, 0.1};
  ASSERT_TRUE(zorvane_scene::rollout::command_robot(live.rollout.model(), live.rollout.state.clock,
                                                    live.rollout.state.programs, live.rollout.state.robots, 0, q));
  for (int k = 0; k < 200; ++k) ASSERT_TRUE(live.tick());
  const Pose& crate = live.rollout.state.poses.world.X_WO[0];
  // The crate is attached to link 7 and has been carried more than 0.1 m away from where the scene
  // placed it.
  ASSERT_GT((crate.translation - scene.obstacles[0].pose.translation).norm(), 0.1);

  // fresh freezes the rollout's current poses into a plain scene, the reference that the live
  // render must match bit for bit.
  const Scene fresh = rollout::scene_of(live.rollout.cell(), live.rollout.state.poses);
  const rollout::WorldView world(live.rollout);
  raster::LiveRender state;
  for (const RenderGeometry geometry : {RenderGeometry::Visual, RenderGeometry::Collision}) {
    const auto built = raster::RenderScene::build(fresh, geometry, std::nullopt);
    // Cameras 0 and 1 are wrist and overview; lost is left out because its mount does not resolve.
    for (std::size_t camera : {0u, 1u}) {
      const auto got = raster::render(world, state, camera, 64, 48, geometry, true);
      ASSERT_TRUE(got);
      // The reference uses the live state's lighting, so colour can be compared exactly.
      const auto want = built.render(fresh, fresh.cameras[camera], *world.camera_pose(camera), 64, 48, &state.lighting());
      EXPECT_EQ(got->depth, want.depth);
      EXPECT_EQ(got->ids, want.ids);
      EXPECT_EQ(got->rgb, want.rgb);
    }
  }
  const auto got = scan::lidar_scan_live(world, 0, {}, 0, 0);
  const auto want = scan::lidar_scan(fresh, "elbow", std::nullopt);
  ASSERT_TRUE(got && want);
  EXPECT_EQ(got->ranges, want->ranges);
  EXPECT_EQ(got->hits, want->hits);
  // The lidar still sees the carried crate, at its new place.
  EXPECT_TRUE(std::find(got->hits.begin(), got->hits.end(), "crate") != got->hits.end());
}

}  // namespace
}  // namespace live_pictures_test_file
