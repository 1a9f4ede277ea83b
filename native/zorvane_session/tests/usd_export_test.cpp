// What the session puts into an exported frame: the window's frame grid,
// effects tied to signals (a numbered flash, a spray cone), objects hidden by
// their spans, cameras riding a link, and the collapse rule.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/usd_export.hpp"
#include "zorvane_usd/layer/layer.hpp"

namespace usd_export_test_file {
namespace {

using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::RobotTrack;
using zorvane_scene::rollout::SequenceTimeline;
using zorvane_scene::rollout::TrackSpan;
namespace usd = zorvane_session::usd;

constexpr const char* kLever = R"(<robot name="lever">
  <link name="base"/><link name="arm"/>
  <joint name="swing" type="revolute"><parent link="base"/><child link="arm"/>
    <origin xyz="0 0 0.3"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)";

// A lever turning from 0 to 1 rad over 3 s; a box it hides from 1 s to 2 s;
// a flash high from 1 s to 2 s and a spray that never rises.
std::pair<Scene, SequenceTimeline> cell() {
  Scene scene = Scene::empty();
  auto model =
      std::make_shared<const zorvane_model::RobotModel>(zorvane_model::RobotModel::from_urdf_str(kLever).value());
  scene.add_robot(model, "lever", Pose::identity());
  EXPECT_TRUE(scene.add_obstacle("box", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, Pose::identity()));
  EXPECT_TRUE(scene.add_obstacle("still", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, Pose::identity()));
  scene.set_weld_flashes({{"spark", "weld", "lever", zorvane_scene::seq::FlashKind::Flash, std::nullopt, std::nullopt},
                          {"mist", "paint", "lever", zorvane_scene::seq::FlashKind::Spray, std::nullopt,
                           zorvane_scene::seq::Cone{0.2, 0.05}}});
  zorvane_scene::seq::Camera cam;
  cam.name = "eye";
  cam.mount.value = zorvane_scene::seq::Mount::Link{"lever", "arm"};
  cam.fov_deg = 90;
  cam.resolution = {1920, 1080};
  scene.set_cameras({cam});
  SequenceTimeline tl;
  RobotTrack track;
  track.name = "lever";
  track.times = {0.0, 3.0};
  track.positions = {{0.0}, {1.0}};
  track.velocities = {{0.0}, {0.0}};
  tl.robots.push_back(track);
  Pose moved;
  moved.translation.x() = 1;
  tl.objects.push_back(ObjectTrack{"box", {TrackSpan{TrackSpan::Hold{0, 1, moved}}, TrackSpan{TrackSpan::Hidden{1, 2, moved}},
                                           TrackSpan{TrackSpan::Hold{2, 3, moved}}}});
  tl.objects.push_back(ObjectTrack{"still", {TrackSpan{TrackSpan::Hold{0, 3, moved}}}});
  tl.signals.push_back({"weld", {{0.0, false}, {1.0, true}, {2.0, false}}});
  tl.signals.push_back({"paint", {{0.0, false}}});
  tl.duration = 3.0;
  return {std::move(scene), std::move(tl)};
}

const zorvane_usd::Value* field(const zorvane_usd::Layer& l, std::string_view path, std::string_view name) {
  const auto* s = l.find(path);
  return s ? s->field(name) : nullptr;
}

TEST(UsdTimelineExport, FramesEffectsVisibilityAndCameras) {
  // A window [1.5, 3] at 10 fps: 16 frames; the flash numbered 1 shows in
  // local frames 0 to 4 at the TCP at 1.75 s; the never-raised spray gives
  // nothing; the hidden box samples its visibility; a still box collapses.
  const auto [scene, tl] = cell();
  auto out = usd::bake_timeline(scene, tl, {10.0, false}, 1.5, 3.0, "w");
  ASSERT_TRUE(out) << out.error();
  const auto& l = out->layer;
  EXPECT_EQ(field(l, "/", "endTimeCode")->number_at(0), 15.0);
  EXPECT_TRUE(l.find("/World/Robot/arm"));
  const auto* vis = field(l, "/World/Env/flashes/spark_1.visibility", "timeSamples");
  ASSERT_TRUE(vis);
  ASSERT_EQ(vis->samples().size(), 2u);
  EXPECT_EQ(vis->samples()[1].first, 5.0);
  EXPECT_EQ(vis->samples()[1].second.text_items()[0], "invisible");
  // The arm at 1.75 s has turned 1.75/3 of the way (Hermite with zero end
  // velocities: smoothstep), so the sphere sits at the arm's frame then.
  const double s = 1.75 / 3, angle = s * s * (3 - 2 * s);
  const auto* orient = field(l, "/World/Env/flashes/spark_1.xformOp:orient", "default");
  ASSERT_TRUE(orient);
  EXPECT_NEAR(orient->number_at(0), std::cos(angle / 2), 1e-12);
  EXPECT_FALSE(l.find("/World/Env/effects"));
  // Hidden from 1 s to 2 s: the hidden span governs 2.0 s itself (the
  // first span holding the time wins), so the box shows from local 0.6 s.
  const auto* box = field(l, "/World/Env/box.visibility", "timeSamples");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->samples()[0].second.text_items()[0], "invisible");
  EXPECT_EQ(box->samples()[1].first, 6.0);
  EXPECT_FALSE(l.find("/World/Env/still.visibility"));
  EXPECT_TRUE(field(l, "/World/Env/still.xformOp:translate", "default"));
  // The link camera follows the arm: one sample per frame.
  EXPECT_EQ(field(l, "/World/Cameras/eye.xformOp:orient", "timeSamples")->samples().size(), 16u);
  EXPECT_NEAR(field(l, "/World/Cameras/eye.focalLength", "default")->number_at(0), 10.4775, 1e-5);
  EXPECT_NEAR(field(l, "/World/Cameras/eye.verticalAperture", "default")->number_at(0), 11.787, 5e-4);
}

TEST(UsdTimelineExport, RefusalsInOrder) {
  // Ropes first, then fps, then the window; each with its text.
  auto [scene, tl] = cell();
  struct Case {
    double fps;
    std::optional<double> start, end;
    const char* message;
  };
  const Case cases[] = {
      {0.0, {}, {}, "fps must be positive, got 0"},
      {-2.0, {}, {}, "fps must be positive, got -2"},
      {NAN, {}, {}, "fps must be positive, got NaN"},
      {INFINITY, {}, {}, "fps must be positive, got inf"},
      {60.0, 2.0, 1.0, "export window [2, 1] is empty"},
      {60.0, 9.0, {}, "export window [3, 3] is empty"},
      // Frames × what is posed at every frame: the lever's two links, the
      // two boxes with tracks, the spray cone and the camera on the arm.
      {1e9, {}, {},
       "an export of 3 s at 1000000000 fps samples 3000000001 frames of 6 prims, 18000000006 poses (cap 4000000); "
       "lower fps or export a shorter span"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto out = usd::bake_timeline(scene, tl, {c.fps, false}, c.start, c.end, "x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.message);
  }
  // A rope track is refused before anything else, even outside the window.
  SequenceTimeline roped = tl;
  roped.ropes.push_back(nullptr);
  auto rope = usd::bake_timeline(scene, roped, {0.0, false}, 0.0, 0.5, "x");
  ASSERT_FALSE(rope);
  EXPECT_EQ(rope.error(), "rope tracks are playback-only; rope USD export is not implemented");
  // Three seconds at 60 fps: 181 frames, the last exactly at the end.
  auto all = usd::bake_timeline(scene, tl, {60.0, false}, std::nullopt, std::nullopt, "x");
  ASSERT_TRUE(all);
  const auto* samples = field(all->layer, "/World/Robot/arm.xformOp:translate", "timeSamples");
  ASSERT_EQ(samples->samples().size(), 181u);
  EXPECT_EQ(samples->samples().back().first, 180.0);
}

TEST(UsdTimelineExport, CollapseAcceptsTheNegatedQuaternion) {
  Pose a, b = a;
  b.rotation.coeffs() = -a.rotation.coeffs();
  EXPECT_FALSE(usd::collapse_static({a, b, a}).sampled);
  Pose c = a;
  c.translation.x() = std::nextafter(0.0, 1.0);
  EXPECT_TRUE(usd::collapse_static({a, c}).sampled);
}

}  // namespace
}  // namespace usd_export_test_file
