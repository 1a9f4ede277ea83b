// The physics trace, switched on for this whole program (the switch is read
// once per process): the LOWER lines of a small world, a SUPPLY line for a
// kinematic obstacle the rollout moved, and SERVO lines for exactly the
// servos ZV_SERVO_DEBUG lists, with the velocity law's figures.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace physics_trace_test_file {
namespace {

using namespace scene_test;
using zorvane_scene::Scene;
using zorvane_scene::rollout::PhysicsOptions;
using zorvane_scene::rollout::Rollout;
using zorvane_scene::rollout::RolloutOptions;

// Empty counts as on.
const bool kTraceOn = (::setenv("ZV_PHYS_DEBUG", "", 1), true);

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(PhysicsTrace, LoweringAndSupplyLines) {
  ASSERT_TRUE(kTraceOn);
  Scene scene = Scene::empty();
  ASSERT_TRUE(scene.add_obstacle("box", box(0.2, 0.2, 0.2), at(0, 0, 0.5)));
  ASSERT_TRUE(scene.add_obstacle("wall", box(0.1, 1, 1), at(1, 0, 0.5)));
  zorvane_physics::BodyProps p;
  p.kind = zorvane_physics::BodyKind::Dynamic;
  p.mass = 2.0;
  p.friction = 0.5;
  ASSERT_TRUE(scene.set_obstacle_physics("box", p));
  RolloutOptions options;
  options.physics = PhysicsOptions{};
  options.physics->ground = 0.0;
  auto r = zorvane_scene::rollout::idle_rollout(
      scene, 1.0, options, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  ASSERT_TRUE(r);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r->start());
  const std::string lowered = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_starting(lowered, "LOWER"),
            (std::vector<std::string>{
                "LOWER body 0 `ground`: kind=Static group=0 pos=(+0.000,+0.000,+0.000) parts=1 mass=None "
                "inertia_diag=None",
                "LOWER body 1 `box`: kind=Dynamic group=0 pos=(+0.000,+0.000,+0.500) parts=1 mass=Some(2.0) "
                "inertia_diag=None",
                "LOWER body 2 `wall`: kind=Kinematic group=0 pos=(+1.000,+0.000,+0.500) parts=1 mass=None "
                "inertia_diag=None",
            }));

  zorvane_scene::Pose wall = r->state.poses.world.X_WO[1];
  wall.translation.x() = 1.02;
  zorvane_scene::rollout::move_obstacle(r->cell(), r->state.poses, zorvane_scene::ObstacleIndex(1), wall);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r->tick());
  const std::string ticked = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_starting(ticked, "SUPPLY"),
            std::vector<std::string>{"SUPPLY t=0.01 id=BodyId(2) from=(+1.000,+0.000,+0.500) to=(+1.020,+0.000,+0.500)"});

  // The same turn written with the opposite quaternion is no move.
  wall.rotation.coeffs() = -wall.rotation.coeffs();
  zorvane_scene::rollout::move_obstacle(r->cell(), r->state.poses, zorvane_scene::ObstacleIndex(1), wall);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r->tick());
  EXPECT_TRUE(lines_starting(testing::internal::GetCapturedStderr(), "SUPPLY").empty());
}

// Servos 0 and 3 of an iiwa are traced, no other; servo 0, set 0.1 rad
// short of its command at 1 rad/s, asks for the speed cap and keeps its
// trim at 0 while saturated.
TEST(PhysicsTrace, ServoLinesOfTheListedServos) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  Scene scene = Scene::empty();
  scene.add_robot(kuka(), std::string("iiwa"), Pose{});
  ASSERT_TRUE(scene.set_robot_dynamics_with(RobotIndex(0), true, {}, std::nullopt));
  RolloutOptions options;
  options.physics = PhysicsOptions{};
  options.physics->powered = true;
  auto r = zorvane_scene::rollout::idle_rollout(
      scene, 1.0, options, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  ASSERT_TRUE(r);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r->start());
  (void)testing::internal::GetCapturedStderr();
  auto& s = r->state.physics.world->servos[0];
  s.max_velocity = 1.0;
  s.last = -0.1;
  ::setenv("ZV_SERVO_DEBUG", "0, 3", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(r->tick());
  const std::string ticked = testing::internal::GetCapturedStderr();
  ::unsetenv("ZV_SERVO_DEBUG");
  const auto lines = lines_starting(ticked, "SERVO");
  ASSERT_EQ(lines.size(), 2u) << ticked;
  EXPECT_TRUE(lines[0].starts_with(
      "SERVO k=0 t=0.010 cmd=+0.00000 last=-0.10000 err=+0.10000 ff=+0.0000 trim=+0.0000 v=+1.0000 rated=1 cap="))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("SERVO k=3 t=0.010 ")) << lines[1];
}

}  // namespace
}  // namespace physics_trace_test_file
