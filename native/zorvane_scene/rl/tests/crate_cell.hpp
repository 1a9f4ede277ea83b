#pragma once
// The cell the observation and picture suites look at: pybullet's KUKA iiwa
// "arm" at the origin, a box "crate" standing on the floor at x = 1.5, a
// world camera 3 m above the crate looking straight down (its −z along the
// world's −z, so the crate's top lies 2.6 m ahead), and one sequence "p"
// that waits 1000 s. Each suite adds its own sensors.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace rl_test {

// The arm, the crate of `size` (metres) and the sequence; fails the test
// (ASSERT) when the crate is refused.
inline void build_crate_cell(zorvane_scene::Scene& scene, const Eigen::Vector3d& size) {
  scene = zorvane_scene::Scene::empty();
  scene.add_robot(scene_test::kuka(), "arm", zorvane_base::Pose::identity());
  ASSERT_TRUE(scene.add_obstacle("crate", zorvane_model::Box{size}, scene_test::at(1.5, 0, size.z() / 2)));
  scene.upsert_sequence({"p", {zorvane_scene::seq::Step{"wait", {}, {zorvane_scene::seq::Condition::Elapsed{1000}}, {}}}});
}

// A world camera over the crate, 3 m up, looking down.
inline zorvane_scene::seq::Camera over_crate(std::string name, std::uint32_t width, std::uint32_t height, double near) {
  zorvane_scene::seq::Camera cam;
  cam.name = std::move(name);
  cam.pose = scene_test::at(1.5, 0, 3);
  cam.fov_deg = 70;
  cam.resolution = {width, height};
  cam.near = near;
  cam.far = 10;
  return cam;
}

// The cell's live rollout running "p".
inline zorvane_scene::rollout::LiveRollout open_crate_cell(const zorvane_scene::Scene& scene) {
  zorvane_scene::rollout::RolloutOptions o;
  o.max_duration = 2000;
  auto live = zorvane_scene::rollout::open_rollout(scene, std::vector<std::string>{"p"}, o, nullptr);
  if (!live) throw std::runtime_error(live.error().message());
  return std::move(*live);
}

}  // namespace rl_test
