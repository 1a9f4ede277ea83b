// Editing the cell's equipment and programs by name: the optics and mount
// checks of lidars and cameras with their exact texts, sensors tested
// against the lidar or camera they read, the reserved scenario name,
// removals refused while a sensor still uses a lidar or camera, and part
// entries dropped once their target is gone.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scene_test_support.hpp"

namespace equipment_edit_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;
namespace seq = zorvane_scene::seq;
namespace part = zorvane_scene::part;

// Tests Scene's by-name editing of lidars, cameras, sensors, scenarios, signals, sequences,
// devices and parts. The helpers build lidars, cameras and field or vision sensors with chosen
// optics, and `outcome` turns each Result into "ok" or the error's message, so a case table can
// hold one expected string per edit. Upserting an existing name replaces that entry at its old
// position. A refused lidar or camera upsert leaves the list as it was. Removing a lidar or camera
// that a sensor still reads is refused, and removing a sensor or lidar also drops the part entries
// that target it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets only the optics; the mount keeps its default, which the "full" case shows is accepted.
seq::Lidar lidar(std::string name, double fov, std::array<double, 2> range, double resolution, std::uint32_t channels,
                 double vfov) {
  seq::Lidar l;
  l.name = std::move(name);
  l.fov_deg = fov;
  l.range = range;
  l.resolution_deg = resolution;
  l.channels = channels;
  l.vfov_deg = vfov;
  return l;
}

// The defaults make a camera that passes every check, so later tests use `camera(name)` unchanged.
seq::Camera camera(std::string name, double fov = 60, std::array<std::uint32_t, 2> resolution = {640, 480},
                   double near = 0.05, double far = 5) {
  seq::Camera c;
  c.name = std::move(name);
  c.fov_deg = fov;
  c.resolution = resolution;
  c.near = near;
  c.far = far;
  return c;
}

// With range and sector left empty, the sensor is checked only for the lidar it names, as the
// "nowhere" case shows.
seq::Sensor field(std::string name, std::string lidar_name, std::optional<double> range = std::nullopt,
                  std::optional<std::array<double, 2>> sector = std::nullopt) {
  return seq::Sensor{std::move(name), {seq::SensorKind::Field{std::move(lidar_name), range, sector, false}}, {},
                     std::nullopt};
}

seq::Sensor vision(std::string name, std::string camera_name,
                   std::optional<std::array<double, 2>> detect = std::nullopt) {
  return seq::Sensor{std::move(name), {seq::SensorKind::Vision{std::move(camera_name), detect, false}}, {},
                     std::nullopt};
}

// Success becomes "ok", so an expected text of "ok" and a success compare equal in the tables.
std::string outcome(const zorvane_base::Result<void, SceneError>& r) { return r ? "ok" : r.error().message(); }

TEST(EquipmentEdit, LidarOpticsAndMounts) {
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::string("arm"), Pose{});
  struct Case {
    seq::Lidar lidar;
    std::string result;
  };
  seq::Lidar on_link = lidar("wrist", 270, {0.05, 10}, 0.5, 1, 0);
  on_link.mount.value = seq::Mount::Link{"arm", "lbr_iiwa_link_7"};
  seq::Lidar bad_link = on_link;
  bad_link.mount.value = seq::Mount::Link{"arm", "flange"};
  seq::Lidar bad_robot = on_link;
  bad_robot.mount.value = seq::Mount::Link{"ghost", "lbr_iiwa_link_7"};
  // Zero optics would fail the fov check on their own, so the device message shows the mount is
  // checked first.
  seq::Lidar on_cart = lidar("cart", 0, {0, 0}, 0, 0, 0);  // the mount is resolved before the optics
  on_cart.mount.value = seq::Mount::Vehicle{"cart"};
  // Beam cap worked out from the expected texts: 360/(360/8192) = 8192 azimuths × 128 channels =
  // 1048576, exactly the limit and accepted, while 129 channels give 1056768. A 270° sweep at
  // 1e-9° counts 270/1e-9 + 1 = 270000000001, so a partial sweep counts both end azimuths and a
  // full circle counts its seam once. A vfov of -0.0 passes with one channel, but -2 does not.
  const std::vector<Case> cases = {
      {lidar("full", 360, {0.05, 30}, 360, 1, 0), "ok"},
      {on_link, "ok"},
      {bad_link, "unknown link `flange`"},
      {bad_robot, "unknown robot `ghost`"},
      {on_cart, "unknown device `cart`"},
      {lidar("l", 0, {0.05, 30}, 1, 1, 0), "lidar `l`: fov must be in (0, 360] degrees, got 0"},
      {lidar("l", 360.5, {0.05, 30}, 1, 1, 0), "lidar `l`: fov must be in (0, 360] degrees, got 360.5"},
      {lidar("l", kNaN, {0.05, 30}, 1, 1, 0), "lidar `l`: fov must be in (0, 360] degrees, got NaN"},
      {lidar("l", 270, {0.05, 0.05}, 1, 1, 0), "lidar `l`: need 0 < min range < max range, got 0.05 / 0.05"},
      {lidar("l", 270, {0, 10}, 1, 1, 0), "lidar `l`: need 0 < min range < max range, got 0 / 10"},
      {lidar("l", 90, {0.05, 10}, 90.5, 1, 0), "lidar `l`: resolution must be in (0, fov] degrees, got 90.5"},
      {lidar("l", 90, {0.05, 10}, 0.25, 0, 0), "lidar `l`: channels must be >= 1 (1 = a planar scanner)"},
      {lidar("l", 90, {0.05, 10}, 0.25, 1, -0.0), "ok"},
      {lidar("l", 90, {0.05, 10}, 0.25, 1, -2),
       "lidar `l`: vfov needs channels >= 2 (a planar scanner has no vertical field), got channels=1, vfov=-2"},
      {lidar("l", 90, {0.05, 10}, 0.25, 16, 180),
       "lidar `l`: a 16-channel scanner needs vfov in (0, 180) degrees, got 180"},
      // 8192 azimuths all round by 128 rings: the most beams a sweep casts.
      {lidar("l", 360, {0.05, 30}, 360.0 / 8192, 128, 30), "ok"},
      {lidar("l", 360, {0.05, 30}, 360.0 / 8192, 129, 30),
       "lidar `l`: a sweep must have at most 1048576 beams (azimuths x channels), got 1056768"},
      {lidar("l", 270, {0.05, 30}, 1e-9, 1, 0),
       "lidar `l`: a sweep must have at most 1048576 beams (azimuths x channels), got 270000000001"},
      {lidar("l", 90, {0.05, 10}, 0.25, 16, 30), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const std::size_t before = scene.lidars.size();
    // Each refused case must leave the lidar count unchanged; the accepted "l" cases are the only
    // ones that may add or replace.
    EXPECT_EQ(outcome(scene.upsert_lidar(c.lidar)), c.result);
    if (c.result != "ok") {
      EXPECT_EQ(scene.lidars.size(), before);
    }
  }
  // "l" was stored twice under one name: replaced in place.
  std::vector<std::string> names;
  for (const auto& l : scene.lidars) names.push_back(l.name);
  // "l" was first stored by the -0.0 vfov case and later replaced by the 16-channel case, yet it
  // stays third.
  EXPECT_EQ(names, (std::vector<std::string>{"full", "wrist", "l"}));
  EXPECT_EQ(scene.lidars[2].channels, 16u);
}

TEST(EquipmentEdit, CameraOpticsAndPlaceInTheList) {
  Scene scene = Scene::empty();
  const std::vector<std::pair<seq::Camera, std::string>> cases = {
      {camera("c", 180), "camera `c`: fov must be in (0, 180) degrees, got 180"},
      {camera("c", 60, {0, 720}), "camera `c`: resolution must be positive, got 0x720"},
      {camera("c", 60, {640, 480}, 0.5, 0.5), "camera `c`: need 0 < near < far, got 0.5 / 0.5"},
      {camera("c", 60, {640, 480}, kNaN, 1), "camera `c`: need 0 < near < far, got NaN / 1"},
  };
  // Every refusal is a BadCamera with an exact message, and none of them stores a camera, which
  // the empty check after the loop confirms.
  for (const auto& [c, text] : cases) {
    auto r = scene.upsert_camera(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<scene_error::BadCamera>());
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_TRUE(scene.cameras.empty());
  ASSERT_TRUE(scene.upsert_camera(camera("a")));
  ASSERT_TRUE(scene.upsert_camera(camera("b")));
  // Replacing "a" updates its fov and keeps it at index 0, ahead of "b".
  ASSERT_TRUE(scene.upsert_camera(camera("a", 90)));
  ASSERT_EQ(scene.cameras.size(), 2u);
  EXPECT_EQ(scene.cameras[0].name, "a");
  EXPECT_EQ(scene.cameras[0].fov_deg, 90);
  EXPECT_EQ(scene.cameras[1].name, "b");
}

TEST(EquipmentEdit, SensorsAreCheckedAgainstWhatTheyReadThrough) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.upsert_lidar(lidar("scan", 270, {0.05, 10}, 0.5, 1, 0)));
  ASSERT_TRUE(scene.upsert_camera(camera("eye")));
  // The field limits come from lidar `scan`: its range is capped at the max range of 10, so 10.0
  // passes and 10.5 fails, and its sector bounds of ±135 are half of its 270° fov. A sector must
  // be strictly increasing, so [10, 10] is refused, and a vision detect range must satisfy near <
  // far.
  const std::vector<std::pair<seq::Sensor, std::string>> cases = {
      {field("f", "scan", std::nullopt, std::array<double, 2>{-135, 135}), "ok"},
      {field("f", "scan", 10.0), "ok"},
      {field("f", "scan", 10.5),
       "field sensor `f`: range must be in (0, 10] (lidar `scan`'s max range), got 10.5"},
      {field("f", "scan", 0.0), "field sensor `f`: range must be in (0, 10] (lidar `scan`'s max range), got 0"},
      {field("f", "scan", std::nullopt, std::array<double, 2>{-136, 0}),
       "field sensor `f`: sector must satisfy -135 <= start < end <= 135 (lidar `scan`'s sweep), got [-136, 0]"},
      {field("f", "scan", std::nullopt, std::array<double, 2>{10, 10}),
       "field sensor `f`: sector must satisfy -135 <= start < end <= 135 (lidar `scan`'s sweep), got [10, 10]"},
      {field("f", "nowhere"), "unknown lidar `nowhere`"},
      {vision("v", "eye", std::array<double, 2>{0.1, 2}), "ok"},
      {vision("v", "eye", std::array<double, 2>{2, 0.1}), "vision sensor `v`: need 0 < near < far, got 2 / 0.1"},
      {vision("v", "blind"), "unknown camera `blind`"},
      {seq::Sensor{"zone", {seq::SensorKind::Zone{}}, {}, std::nullopt}, "ok"},
  };
  for (const auto& [sensor, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(scene.upsert_sensor(sensor)), text);
  }
  // "f" was accepted twice and "v" once under the same names, so the replacements leave three
  // sensors.
  ASSERT_EQ(scene.sensors.size(), 3u);  // f, v, zone
}

TEST(EquipmentEdit, ScenariosSignalsSequencesAndDevices) {
  Scene scene = Scene::empty();
  auto reserved = scene.upsert_scenario(seq::Scenario{"baseline", {}, {}, {}, {}});
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().is<scene_error::BadScenario>());
  EXPECT_EQ(reserved.error().message(), "`baseline` is the reserved name of the unmodified scene");
  // The reserved-name check is case sensitive, so "Baseline" is stored.
  EXPECT_TRUE(scene.upsert_scenario(seq::Scenario{"Baseline", {}, {}, {}, {}}));

  scene.define_signal("go", false);
  scene.define_signal("done", false);
  // Defining an existing signal updates its initial value in place and adds no entry.
  scene.define_signal("go", true);
  ASSERT_EQ(scene.signals.size(), 2u);
  EXPECT_EQ(scene.signals[0].name, "go");
  EXPECT_TRUE(scene.signals[0].initial);

  scene.upsert_sequence(seq::Sequence{"main", {}});
  scene.upsert_sequence(seq::Sequence{"aux", {}});
  // The replacement keeps "main" at the front, ahead of "aux", and swaps in the one-step body.
  scene.upsert_sequence(seq::Sequence{"main", {seq::Step{"s", {}, {}, {}}}});
  ASSERT_NE(scene.sequence("main"), nullptr);
  EXPECT_EQ(scene.sequence("main")->steps.size(), 1u);
  EXPECT_EQ(scene.sequences.front().name, "main");
  EXPECT_EQ(scene.sequence("gone"), nullptr);

  scene.upsert_device(seq::Device{"belt", {seq::DeviceKind::Conveyor{}}});
  EXPECT_EQ(outcome(scene.remove_device("belt")), "ok");
  EXPECT_EQ(outcome(scene.remove_device("belt")), "unknown device `belt`");
  // The reserved name is never stored, so removing it reports an unknown scenario.
  EXPECT_EQ(outcome(scene.remove_scenario("baseline")), "unknown scenario `baseline`");
  EXPECT_EQ(outcome(scene.remove_scenario("Baseline")), "ok");
  EXPECT_EQ(outcome(scene.remove_sequence("aux")), "ok");
  EXPECT_EQ(outcome(scene.remove_sequence("aux")), "unknown sequence `aux`");
  EXPECT_EQ(outcome(scene.remove_signal("done")), "ok");
  EXPECT_EQ(outcome(scene.remove_signal("done")), "unknown signal `done`");
  EXPECT_EQ(outcome(scene.remove_sensor("s")), "unknown sensor `s`");
}

TEST(EquipmentEdit, RemovalsWaitForTheSensorsAndPruneParts) {
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.upsert_lidar(lidar("scan", 270, {0.05, 10}, 0.5, 1, 0)));
  ASSERT_TRUE(scene.upsert_camera(camera("eye")));
  ASSERT_TRUE(scene.upsert_sensor(field("fence", "scan")));
  ASSERT_TRUE(scene.upsert_sensor(vision("spot", "eye")));
  ASSERT_TRUE(scene.set_part("scan", part::PartTargetKind::Lidar, part::Part{}));
  ASSERT_TRUE(scene.set_part("eye", std::nullopt, part::Part{}));
  ASSERT_TRUE(scene.set_part("fence", std::nullopt, part::Part{}));

  EXPECT_EQ(outcome(scene.remove_lidar("scan")),
            "lidar `scan` is swept by field sensor `fence`; remove the sensor first");
  EXPECT_EQ(outcome(scene.remove_camera("eye")),
            "camera `eye` is watched by vision sensor `spot`; remove the sensor first");
  // The guard answers before the list is searched.
  scene.sensors.push_back(field("ghost_reader", "absent"));
  // `ghost_reader` was pushed directly, which skips the upsert check for its missing lidar. The
  // sensor guard still refuses the removal before the missing lidar would be reported.
  EXPECT_EQ(outcome(scene.remove_lidar("absent")),
            "lidar `absent` is swept by field sensor `ghost_reader`; remove the sensor first");
  // None of the refused removals changed the lidars or the part entries.
  EXPECT_EQ(scene.lidars.size(), 1u);
  EXPECT_EQ(scene.parts.size(), 3u);

  EXPECT_EQ(outcome(scene.remove_sensor("fence")), "ok");
  ASSERT_EQ(scene.parts.size(), 2u);  // the sensor's entry went with it
  EXPECT_EQ(outcome(scene.remove_lidar("scan")), "ok");
  // Removing lidar `scan` also dropped its part entry, leaving only the camera's entry.
  ASSERT_EQ(scene.parts.size(), 1u);
  EXPECT_EQ(scene.parts[0].target, "eye");
  // Once the lidar and its entry are gone, a second removal reports it as unknown.
  EXPECT_EQ(outcome(scene.remove_lidar("scan")), "unknown lidar `scan`");
  EXPECT_EQ(outcome(scene.remove_camera("lens")), "unknown camera `lens`");
}

}  // namespace
}  // namespace equipment_edit_test_file
