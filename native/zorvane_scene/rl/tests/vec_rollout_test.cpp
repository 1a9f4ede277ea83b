// Vectorised rollouts of pybullet's KUKA iiwa: a reaching task stepped by
// a P-controller through a Cartesian control gives the same observations
// bit for bit on one pool thread and on many; the call errors in their
// order; an empty slot's report and rows; reopened slots keep their seed;
// a failed world stays in its slot while the others step on.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "test_support/alloc_counter.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_scene/rl/vec_rollout.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/tests/scene_test_support.hpp"

namespace vec_rollout_test_file {
namespace {

using namespace zorvane_scene;
using rl::VecRollout;
using scene_test::at;
using zorvane_base::Pose;

class VecRollouts : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
    scene = Scene::empty();
    scene.add_robot(scene_test::kuka(), "arm", Pose::identity());
    ASSERT_TRUE(scene.set_joint_positions_for(RobotIndex(0), {0.1, 0.5, 0.0, -1.2, 0.0, 0.8, 0.0}));
    ASSERT_TRUE(scene.add_obstacle("crate", zorvane_model::Box{Eigen::Vector3d(0.3, 0.3, 0.3)}, at(1.2, 0, 0.15)));
    scene.upsert_sequence({"p", {seq::Step{"wait", {}, {seq::Condition::Elapsed{1000}}, {}}}});
  }
  rl::VecOptions options() const {
    rl::VecOptions o;
    o.rollout.max_duration = 2000;
    o.sequences = {"p"};
    o.seed = 7;
    return o;
  }
  VecRollout open(std::size_t n, const char* spec, std::optional<const char*> control = std::nullopt) {
    std::vector<Scene> scenes(n, scene);
    for (std::size_t i = 0; i < n; ++i) {
      // Each world starts a little apart.
      std::vector<double> q = scene.robots[0].joint_positions;
      q[0] += 0.01 * static_cast<double>(i);
      EXPECT_TRUE(scenes[i].set_joint_positions_for(RobotIndex(0), q));
    }
    auto obs = rl::ObsSpec::from_json(spec, scene);
    if (!obs) throw std::runtime_error(obs.error());
    std::optional<rl::Control> c;
    if (control) {
      auto bound = rl::Control::from_json(*control, scene, 0, std::nullopt);
      if (!bound) throw std::runtime_error(bound.error());
      c = std::move(*bound);
    }
    auto v = VecRollout::open(scenes, options(), nullptr, std::move(*obs), std::move(c));
    if (!v) throw std::runtime_error(v.error().message());
    return std::move(*v);
  }
  // 50 steps of the reaching task; every observation row, in order.
  std::vector<double> reach(std::size_t n) {
    VecRollout v = open(n, R"([["tcp_pose","arm"],["joints","arm",false]])",
                        R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.05,"rotate":false,"frame":"world"})");
    std::vector<double> obs(n * v.dim()), actions(n * 3), all;
    std::vector<rl::StepResult> reports;
    v.observe_all(obs);
    const double goal[3] = {0.5, 0.2, 0.6};
    for (int step = 0; step < 50; ++step) {
      for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) actions[3 * i + k] = 20.0 * (goal[k] - obs[i * v.dim() + k]);
      EXPECT_TRUE(v.step_actions(1, actions, obs, {}, reports));
      for (const auto& r : reports) EXPECT_FALSE(r.error) << *r.error;
      all.insert(all.end(), obs.begin(), obs.end());
    }
    return all;
  }
  Scene scene;
};

TEST_F(VecRollouts, AReachIsTheSameOnOneThreadAndOnMany) {
  std::vector<double> many = reach(16);
  std::vector<double> one;
  {
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = reach(16);
  }
  EXPECT_EQ(many, one);
  // The TCP reached the goal in every world.
  const std::size_t dim = 14;
  for (std::size_t i = 0; i < 16; ++i) {
    const double* row = many.data() + many.size() - 16 * dim + i * dim;
    EXPECT_NEAR(row[0], 0.5, 5e-3);
    EXPECT_NEAR(row[1], 0.2, 5e-3);
  }
}

TEST_F(VecRollouts, CallErrorsComeInTheirOrder) {
  auto spec = [&] { return *rl::ObsSpec::from_json("[]", scene); };
  EXPECT_EQ(VecRollout::open({}, options(), nullptr, spec(), std::nullopt).error().message(),
            "step -: a vectorised rollout needs at least one scene");
  rl::VecOptions far = options();
  far.robot = 1;
  std::vector<Scene> two(2, scene);
  EXPECT_EQ(VecRollout::open(two, far, nullptr, spec(), std::nullopt).error().message(), "step -: no robot at index 1");
  // A scene of another cell is refused before any world opens.
  ASSERT_TRUE(two[1].add_obstacle("bin", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, at(0, 1, 0)));
  EXPECT_EQ(VecRollout::open(two, options(), nullptr, spec(), std::nullopt).error().message(),
            "step -: world 1: its scene is not the first scene's cell (2 obstacles, not 1)");
  // The second scene's programs do not exist: the whole call fails.
  two[1] = scene;
  two[1].sequences.clear();
  EXPECT_EQ(VecRollout::open(two, options(), nullptr, spec(), std::nullopt).error().message(), "unknown sequence `p`");

  VecRollout v = open(2, R"([["joints","arm",false]])");
  const std::size_t none[] = {2};
  const std::vector<Scene> one(1, scene);
  EXPECT_EQ(v.reopen(none, one, nullptr).error().message(), "step -: no world at index 2");
  const std::size_t twice[] = {0, 1};
  EXPECT_EQ(v.reopen(twice, one, nullptr).error().message(), "step -: 2 indices for 1 scenes");
  EXPECT_TRUE(v.reopen({}, {}, nullptr));
  std::vector<Scene> renamed(1, Scene::empty());
  renamed[0].add_robot(scene_test::kuka(), "other", Pose::identity());
  const std::size_t second[] = {1};
  EXPECT_EQ(v.reopen(second, renamed, nullptr).error().message(),
            "step -: world 1: its scene is not the first scene's cell (robot 0 is `other`, not `arm`)");
  std::vector<double> obs(2 * v.dim());
  std::vector<rl::StepResult> reports;
  EXPECT_EQ(v.step_actions(1, {}, obs, {}, reports).error().message(),
            "step -: step_actions needs a control (open the rollout with one)");
  std::vector<double> short_commands(3);
  EXPECT_THROW(v.step_all(1, short_commands, obs, {}, reports), zorvane_base::InternalError);
}

TEST_F(VecRollouts, EmptyAndFailedSlotsReportWithoutStoppingTheOthers) {
  VecRollout v = open(3, R"([["joints","arm",false]])");
  ASSERT_TRUE(v.take(1));
  EXPECT_FALSE(v.take(1));
  std::vector<double> commands(3 * 7), obs(3 * 7, -1.0), joints(3 * 7, -1.0), poses(3 * 7, -1.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 7; ++j) commands[i * 7 + j] = scene.robots[0].joint_positions[j];
  commands[2 * 7 + 3] = std::nan("");
  std::vector<rl::StepResult> reports;
  const std::vector<char> skip{0, 1, 0};
  v.step_all(2, commands, obs, skip, reports);
  EXPECT_DOUBLE_EQ(reports[0].t, 0.02);
  EXPECT_FALSE(reports[0].error);
  EXPECT_EQ(reports[1].error, "no world (finished or never opened)");
  EXPECT_EQ(reports[1].t, 0.0);
  // An outside command's refusal names no program step: none issued it.
  EXPECT_EQ(reports[2].error, "joint target NaN is not finite");
  EXPECT_EQ(reports[2].t, 0.0);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_EQ(obs[7 + j], 0.0);
    EXPECT_EQ(obs[14 + j], 0.0);
  }
  v.joints_all(joints);
  v.tcp_all(poses);
  EXPECT_EQ(joints[7], 0.0);
  EXPECT_EQ(poses[7 + 6], 0.0);
  EXPECT_NE(poses[6], 0.0);
  std::vector<std::optional<std::string>> ticks;
  v.tick_all(0, {}, ticks);
  EXPECT_EQ(ticks[1], "no world (finished or never opened)");
  EXPECT_FALSE(ticks[0]);
  v.tick_all(3, std::vector<char>{0, 0, 1}, ticks);
  EXPECT_FALSE(ticks[0]);
  EXPECT_FALSE(ticks[1]);
  // Back in its slot, with the seed of its slot.
  const std::size_t back[] = {1};
  const std::vector<Scene> one(1, scene);
  ASSERT_TRUE(v.reopen(back, one, nullptr));
  EXPECT_EQ(v.world(1)->seed, 8u);
  v.step_all(0, commands, obs, {}, reports);
  EXPECT_FALSE(reports[1].error);
}

// Once warm, a whole step (commands or actions through the control and its
// IK, the tick with its collision check and the waypoint it records,
// observation rows, reports) allocates nothing. The recorded paths get room
// for the measured ticks first, as they would have after a longer run. One
// pool thread keeps the thread-local buffers warm.
TEST_F(VecRollouts, AWarmStepAllocatesNothing) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  VecRollout v = open(4, R"([["tcp_pose","arm"],["joints","arm",true],["link_pose","arm","lbr_iiwa_link_3"],["collision"]])",
                      R"({"kind":"tcp_delta","max_step_m":0.01,"max_step_rad":0.05,"rotate":false,"frame":"world"})");
  std::vector<double> commands(4 * 7), actions(4 * 3, 0.3), obs(4 * v.dim());
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 7; ++j) commands[i * 7 + j] = scene.robots[0].joint_positions[j];
  std::vector<rl::StepResult> reports;
  const std::vector<char> skip{0, 1, 0, 0};
  for (int warm = 0; warm < 3; ++warm) {
    ASSERT_TRUE(v.step_actions(1, actions, obs, skip, reports));
    v.step_all(1, commands, obs, skip, reports);
    v.observe_all(obs);
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (rollout::RobotRuntime& rt : v.world(i)->live.rollout.state.robots.runtimes) {
      rt.times.reserve(rt.times.size() + 16);
      rt.path_positions.reserve(rt.times.size() + 16, rt.commanded.size());
      rt.path_velocities.reserve(rt.times.size() + 16, rt.commanded.size());
    }
  }
  const long before = zorvane_test::allocations();
  for (int step = 0; step < 5; ++step) {
    ASSERT_TRUE(v.step_actions(1, actions, obs, skip, reports));
    v.step_all(1, commands, obs, skip, reports);
    v.observe_all(obs);
  }
  EXPECT_EQ(zorvane_test::allocations() - before, 0);
  EXPECT_EQ(v.world(0)->live.rollout.state.clock.ticks, 16u);
  for (const auto& r : reports) EXPECT_FALSE(r.error) << *r.error;
  // The kept kinematics give the digits of each link posed on its own.
  std::vector<double> alone(v.dim());
  v.spec().fill(v.world(0)->live.rollout, rl::FillContext{}, alone);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), obs.begin()));
}

}  // namespace
}  // namespace vec_rollout_test_file
