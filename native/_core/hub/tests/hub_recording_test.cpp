// A recording played through the hub: the mode from each robot's way of
// playing, the studio record (link poses only where transforms play, a base
// only where a joint-driven root travels, obstacle poses reduced when they
// never change, visibility only when hidden), the kept message, and a
// failure told without replacing it.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "_core/hub/scene_hub.hpp"
#include "test_support/temp_dir.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"

namespace hub_recording_test_file {
namespace {

using _core::hub::SceneHub;
using zorvane_base::cat;
namespace json = zorvane_base::json;

constexpr double kDeg = std::numbers::pi / 180.0;

// One revolute joint about z; its links and joint named by prim paths under
// /arm, as a robot imported from a stage is.
zorvane_model::RobotModelPtr referenced_arm(const std::string& stage_path) {
  auto model = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
  <link name="base"/><link name="l1"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/>
    <origin xyz="0 0 0.1"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
</robot>)")
                   .value();
  for (auto& l : model.links) l.name = "/arm/" + l.name;
  for (auto& j : model.joints) j.name = "/arm/" + j.name;
  model.source = zorvane_model::RobotSource::Usd{stage_path, "/arm"};
  return std::make_shared<const zorvane_model::RobotModel>(std::move(model));
}

zorvane_model::RobotModelPtr cart() {
  return std::make_shared<const zorvane_model::RobotModel>(
      zorvane_model::RobotModel::from_urdf_str(R"(<robot name="cart"><link name="body"/></robot>)").value());
}

std::string quat_z(double angle) { return cat("(", std::cos(angle / 2), ", 0, 0, ", std::sin(angle / 2), ")"); }

// Time codes 0..2. The arm's base travels along x when `base_travels`; l1
// turns with j1 (0, 10, 20 degrees, recorded as joint state). The cart's
// body moves; the crate stands; the lid stands and hides at code 1.
std::string recording(bool base_travels) {
  std::string base_t, l1_t, l1_r;
  for (int k = 0; k < 3; ++k) {
    const double x = base_travels ? 0.5 * k : 0.0;
    base_t += cat(k, ": (", x, ", 0, 0), ");
    l1_t += cat(k, ": (", x, ", 0, 0.1), ");
    l1_r += cat(k, ": ", quat_z(10.0 * k * kDeg), ", ");
  }
  const char* ops = "uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:orient\"]";
  return cat(R"(#usda 1.0
(
upAxis = "Z"
metersPerUnit = 1
startTimeCode = 0
endTimeCode = 2
timeCodesPerSecond = 2
)
def Xform "World" {
  def Xform "arm" {
    def Xform "base" {
      double3 xformOp:translate.timeSamples = {)",
             base_t, R"(}
      uniform token[] xformOpOrder = ["xformOp:translate"]
    }
    def Xform "l1" {
      double3 xformOp:translate.timeSamples = {)",
             l1_t, "}\n      quatf xformOp:orient.timeSamples = {", l1_r, "}\n      ", ops, R"(
    }
    def PhysicsRevoluteJoint "j1" {
      rel physics:body0 = </World/arm/base>
      rel physics:body1 = </World/arm/l1>
      float state:angular:physics:position.timeSamples = {0: 0, 1: 10, 2: 20}
    }
  }
  def Xform "cart" {
    def Xform "body" {
      double3 xformOp:translate.timeSamples = {0: (0, 2, 0), 2: (0, 3, 0)}
      uniform token[] xformOpOrder = ["xformOp:translate"]
    }
  }
  def Xform "Env" {
    def Xform "crate" {}
    def Xform "lid" {
      token visibility.timeSamples = {0: "inherited", 1: "invisible"}
    }
  }
}
)");
}

struct Played {
  std::shared_ptr<SceneHub> hub;
  std::string message;  // what a listening studio was sent
};

Played play(const zorvane_test::TempDir& dir, bool base_travels, bool force_transforms) {
  auto hub = SceneHub::create(zorvane_scene::Scene::empty());
  const auto own = dir.write("arm.usda", "#usda 1.0\n(\nupAxis = \"Z\"\n)\ndef Xform \"arm\" {}\n");
  hub->add_robot(referenced_arm(own.string()), "arm", zorvane_base::Pose{});
  hub->add_robot(cart(), "cart", zorvane_base::Pose{});
  std::vector<zorvane_scene::ObstacleSpec> boxes;
  for (const char* name : {"crate", "lid"}) {
    zorvane_scene::ObstacleSpec spec;
    spec.name = name;
    spec.geometry = zorvane_model::Box{{0.1, 0.1, 0.1}};
    boxes.push_back(std::move(spec));
  }
  EXPECT_TRUE(hub->add_obstacles(std::move(boxes)));
  auto sub = hub->subscribe();
  const auto path = dir.write(base_travels ? "travels.usda" : "stands.usda", recording(base_travels));
  auto result = hub->play_usd_animation(path, force_transforms, {});
  EXPECT_TRUE(result) << (result ? "" : result.error());
  std::string sent;
  while (auto item = sub.try_recv())
    if (const auto* t = std::get_if<_core::hub::Text>(&*item))
      if ((*t)->find("\"recording_result\"") != std::string::npos) sent = **t;
  EXPECT_EQ(hub->recording(), sent);
  if (result) {
    EXPECT_EQ(result->mode, force_transforms ? "transforms" : "mixed");
    EXPECT_EQ(result->duration, 1.0);
    EXPECT_EQ(result->object_tracks, (std::vector<std::string>{"lid"}));
  }
  return {hub, sent};
}

TEST(HubRecording, TheStudioRecordOfAMixedPlayback) {
  zorvane_test::TempDir dir;
  for (const bool travels : {true, false}) {
    SCOPED_TRACE(travels ? "base travels" : "base stands");
    const Played p = play(dir, travels, false);
    const auto msg = json::parse(p.message).value();
    EXPECT_EQ(msg.find("mode")->as_string(), "mixed");
    const auto& tl = *msg.find("timeline");
    const auto& robots = tl.find("robots")->as_array();
    ASSERT_EQ(robots.size(), 2u);
    // The arm plays by its joints: no link poses, its base only when it travels.
    const auto& arm = *robots[0].find("trajectory");
    EXPECT_TRUE(arm.find("link_poses")->is_null());
    const auto& q = arm.find("joint_positions")->as_array();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_NEAR(q[2].as_array()[0].as_float(), 20 * kDeg, 1e-6);
    EXPECT_EQ(robots[0].find("base") != nullptr, travels);
    if (travels) {
      EXPECT_EQ(robots[0].find("base")->as_array()[2].find("position")->as_array()[0].as_float(), 1.0);
    }
    // The cart plays its transforms.
    const auto& cart = *robots[1].find("trajectory");
    EXPECT_EQ(cart.find("link_poses")->as_array().size(), 3u);
    EXPECT_EQ(cart.find("joint_positions")->as_array().size(), 0u);
    EXPECT_EQ(robots[1].find("base"), nullptr);
    // The lid stands: one pose, hidden from the second frame on.
    const auto& objects = tl.find("objects")->as_array();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].find("poses")->as_array().size(), 1u);
    const auto& visible = objects[0].find("visible")->as_array();
    ASSERT_EQ(visible.size(), 3u);
    EXPECT_TRUE(visible[0].as_bool());
    EXPECT_FALSE(visible[1].as_bool());
  }
}

TEST(HubRecording, AFailureIsToldAndLeavesTheKeptRecording) {
  zorvane_test::TempDir dir;
  const Played p = play(dir, false, true);
  const auto kept = p.hub->recording();
  auto sub = p.hub->subscribe();
  const auto missing = dir.path() / "missing.usda";
  auto failed = p.hub->play_usd_animation(missing, false, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(cat("recording import failed: failed to open `", missing.string(), "`: ")));
  const auto item = sub.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(**std::get_if<_core::hub::Text>(&*item),
            cat(R"({"type":"recording_result","ok":false,"source":")", missing.string(), R"(","error":")", failed.error(),
                R"(","mode":null,"warnings":[],"timeline":null})"));
  EXPECT_EQ(p.hub->recording(), kept);
}

}  // namespace
}  // namespace hub_recording_test_file
