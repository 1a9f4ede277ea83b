// The robot-against-robot check's memo: a tick it lets skip must be one a
// fresh check finds clean, with real arms (the Panda's sliding fingers
// included) carrying a part and reaching into each other's space.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_scene/rollout/cross_check_memo.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace cross_check_memo_test_file {
namespace {

using namespace zorvane_scene;
using zorvane_scene::rollout::CrossCheckMemo;

zorvane_model::RobotModelPtr load(const std::string& path) {
  auto m = zorvane_model::RobotModel::from_urdf_file(path);
  if (!m) return nullptr;
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
}

// The KUKA at the origin and the Panda 0.9 m away facing it, a bar in the
// Panda's hand.
Scene facing_arms(const std::string& data) {
  Scene s = Scene::empty();
  s.add_robot(load(data + "/kuka_iiwa/model.urdf"), "kuka", scene_test::at(0, 0, 0));
  zorvane_base::Pose X = scene_test::at(0.9, 0, 0);
  X.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitZ()));
  s.add_robot(load(data + "/franka_panda/panda.urdf"), "panda", X);
  EXPECT_TRUE(s.add_obstacle("bar", zorvane_model::Box{{0.3, 0.03, 0.03}}, scene_test::at(0.9, 0, 1)));
  AttachOptions grasp;
  grasp.link = "panda_hand";
  EXPECT_TRUE(s.attach_obstacle_in_group(RobotIndex(1), "bar", grasp));
  return s;
}

// Seeded steady sweeps of every joint (a new speed now and then) with a
// jump to a random posture from time to time, so the arms close in on
// each other over many ticks and meet now and then. Every tick the memo
// lets skip, the scene's own one-off check (a fresh query) is clean.
TEST(CrossCheckMemo, SkipsOnlyTicksAFreshCheckFindsClean) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene scene = facing_arms(zorvane_test::pybullet_data_dir()->string());
  SceneQuery query(scene);
  CrossCheckMemo memo;
  std::mt19937_64 rng(38);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> speed(2);
  int skipped = 0, checked = 0, touching = 0;
  for (int tick = 0; tick < 6000; ++tick) {
    for (std::size_t r = 0; r < 2; ++r) {
      const auto [lower, upper] = scene.robots[r].model->sampling_bounds();
      std::vector<double> q = scene.robots[r].joint_positions;
      speed[r].resize(q.size());
      const bool jump = tick % 600 == 0;
      for (std::size_t k = 0; k < q.size(); ++k) {
        if (tick % 150 == 0) speed[r][k] = (unit(rng) - 0.5) * 0.01 * (upper[k] - lower[k]);
        q[k] = jump ? lower[k] + unit(rng) * (upper[k] - lower[k]) : q[k] + speed[r][k];
        q[k] = std::clamp(q[k], lower[k], upper[k]);
      }
      ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(r), q));
    }
    query.refresh(scene);
    const bool clean = scene.check_cross_robot_collisions().empty();
    if (memo.still_clean(query.model(), ScenePoses::of(scene))) {
      ++skipped;
      ASSERT_TRUE(clean) << "tick " << tick;
      continue;
    }
    ++checked;
    if (query.check_cross_robot_collisions(scene).empty()) {
      memo.record_clean(query.model(), ScenePoses::of(scene), query.data().world);
    } else {
      memo.forget();
      ++touching;
    }
  }
  // Both paths ran: the walk skipped most ticks and still met the other arm.
  EXPECT_GT(skipped, checked);
  EXPECT_GT(touching, 0);
}

// What the bound does not cover never skips: a base moved by a hair, a
// finger slid beyond its limit, a new attachment (a new query model).
TEST(CrossCheckMemo, ABaseAFingerOutOfRangeOrANewModelChecksAgain) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const Scene cell = facing_arms(zorvane_test::pybullet_data_dir()->string());
  SceneQuery query(cell);
  CrossCheckMemo memo;
  ASSERT_TRUE(query.check_cross_robot_collisions(cell).empty());
  memo.record_clean(query.model(), ScenePoses::of(cell), query.data().world);
  ASSERT_TRUE(memo.still_clean(query.model(), ScenePoses::of(cell)));

  Scene moved = cell;
  moved.robots[1].base_pose.translation.y() = std::nextafter(0.0, 1.0);
  EXPECT_FALSE(memo.still_clean(query.model(), ScenePoses::of(moved)));

  Scene slid = cell;
  std::vector<double> q = slid.robots[1].joint_positions;
  q.back() = 1.0;  // a finger 1 m out: its limits give no bound
  ASSERT_TRUE(slid.set_joint_positions_for(RobotIndex(1), q));
  EXPECT_FALSE(memo.still_clean(query.model(), ScenePoses::of(slid)));

  Scene released = cell;
  ASSERT_TRUE(released.detach_obstacle("bar"));
  query.refresh(released);
  EXPECT_FALSE(memo.still_clean(query.model(), ScenePoses::of(released)));
}

}  // namespace
}  // namespace cross_check_memo_test_file
