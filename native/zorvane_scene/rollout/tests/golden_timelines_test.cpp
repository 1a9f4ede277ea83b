// The timelines of four cells baked as users would (the line cell, the
// hand-shake cell, a walker on stairs, a physics cell) equal, byte for
// byte, the dumps kept in golden/: any change to the engine that moves a
// single bit of a knot, a span, an edge or a contact shows here, with the
// first line that differs. After a change meant to alter a bake, rewrite
// the dumps with ZORVANE_WRITE_GOLDEN=1 and review their diff.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/require_data.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/tests/bake_cells.hpp"
#include "zorvane_scene/rollout/tests/timeline_dump.hpp"

namespace golden_timelines_test_file {
namespace {

using namespace zorvane_scene;
using namespace zorvane_scene::rollout;

struct Cell {
  std::string_view name;
  std::function<Scene()> build;
  std::vector<std::string> programs;
  bool physics = false;
};

const Cell kCells[] = {
    {"line_cell", bake_cells::line, {"line", "loop", "hoist"}},
    {"handshake_cell", bake_cells::handshake, {"feeder", "picker"}},
    {"walker_cell", bake_cells::walker, {"walk"}},
    {"physics_cell", bake_cells::physics, {"reach", "line"}, true},
};

std::string golden_path(std::string_view name) {
  return std::string(ZORVANE_SOURCE_DIR) + "/native/zorvane_scene/rollout/tests/golden/" + std::string(name) + ".txt";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "line N: want … / got …" for the first line that differs.
std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "equal";
    if (la != lb || ha != hb) {
      return "line " + std::to_string(n) + ":\n  want " + (ha ? la : "<end>") + "\n  got  " + (hb ? lb : "<end>");
    }
  }
}

// Whether the world poses are, bit for bit, where the state's own records
// put them: one joint vector per robot, every carried object where its link
// holds it at its grasp.
bool one_world(const Rollout& r) {
  auto same_pose = [](const Pose& a, const Pose& b) {
    return std::memcmp(a.translation.data(), b.translation.data(), 3 * sizeof(double)) == 0 &&
           std::memcmp(a.rotation.coeffs().data(), b.rotation.coeffs().data(), 4 * sizeof(double)) == 0;
  };
  if (r.state.poses.world.q.size() != r.state.robots.runtimes.size()) return false;
  for (const PosesState::Carried& c : r.state.poses.carried) {
    const Pose held = link_pose(r.cell(), r.state.poses.world, c.robot, c.link) * c.grasp;
    if (!same_pose(held, r.state.poses.world.X_WO[c.obstacle.value()])) return false;
  }
  return true;
}

std::string bake(const Cell& c) {
  const Scene scene = c.build();
  const RolloutOptions options = c.physics ? bake_cells::physics_options() : RolloutOptions{};
  std::unique_ptr<zorvane_physics::PhysicsBackend> engine;
  if (c.physics) engine = std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
  auto r = prepare_rollout(scene, c.programs, options, std::move(engine), {});
  if (!r) return "prepare failed: " + r.error().message();
  auto tl = std::move(*r).run();
  if (!tl) return "bake failed: " + tl.error().message();
  return timeline_dump::dump(*tl);
}

TEST(GoldenTimelines, EveryCellBakesTheKeptBytes) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  const bool write = std::getenv("ZORVANE_WRITE_GOLDEN") != nullptr;
  for (const Cell& c : kCells) {
    SCOPED_TRACE(std::string(c.name));
    const std::string got = bake(c);
    ASSERT_EQ(got.rfind("duration:", 0), 0u) << got;
    if (write) {
      std::ofstream(golden_path(c.name), std::ios::binary) << got;
      continue;
    }
    const std::string want = read_file(golden_path(c.name));
    ASSERT_FALSE(want.empty()) << "no golden dump at " << golden_path(c.name);
    EXPECT_TRUE(want == got) << first_difference(want, got);
  }
}

// A live rollout forked mid-cycle continues exactly as the original does:
// with the fork and the original ticked in turn (so that neither may lean
// on a cache or scratch buffer the other has warmed), both end in the kept
// bytes of a bake that was never forked. The kinematic cells fork at 1.5 s;
// the physics cell's fork is refused with a clear message.
TEST(GoldenTimelines, AForkedRolloutContinuesAsTheOriginal) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  for (const Cell& c : kCells) {
    SCOPED_TRACE(std::string(c.name));
    const Scene scene = c.build();
    const RolloutOptions options = c.physics ? bake_cells::physics_options() : RolloutOptions{};
    std::unique_ptr<zorvane_physics::PhysicsBackend> engine;
    if (c.physics) engine = std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
    auto opened = open_rollout(scene, c.programs, options, std::move(engine));
    ASSERT_TRUE(opened) << opened.error().message();
    LiveRollout& original = *opened;
    for (int i = 0; i < 150 && original.rollout.running(); ++i) ASSERT_TRUE(original.tick());
    auto forked = original.fork();
    if (c.physics) {
      ASSERT_FALSE(forked);
      EXPECT_EQ(forked.error().message(),
                "step 0 (`line/run`): forking a rollout with a physics world is not supported yet");
      continue;
    }
    ASSERT_TRUE(forked) << forked.error().message();
    while (original.rollout.running() || forked->rollout.running()) {
      if (original.rollout.running()) ASSERT_TRUE(original.tick());
      if (forked->rollout.running()) ASSERT_TRUE(forked->tick());
    }
    const std::string want = read_file(golden_path(c.name));
    const std::string a = timeline_dump::dump(std::move(original).finish());
    const std::string b = timeline_dump::dump(std::move(*forked).finish());
    EXPECT_TRUE(a == want) << first_difference(want, a);
    EXPECT_TRUE(b == want) << first_difference(want, b);
  }
}

// Two states started over one model and ticked in turn bake what two
// separate bakes do: the model holds nothing a tick writes, so neither
// state sees the other. Each state of the physics cell has its own engine.
// At every tick each state's world poses agree with its own records.
TEST(GoldenTimelines, TwoStatesOverOneModelBakeAsTwoBakes) {
  ZV_REQUIRE_REAL_DATA(zorvane_test::pybullet_data_dir(), "pybullet_data");
  for (const Cell& c : kCells) {
    SCOPED_TRACE(std::string(c.name));
    const RolloutOptions options = c.physics ? bake_cells::physics_options() : RolloutOptions{};
    auto model = prepare_model(c.build(), c.programs, options, {});
    ASSERT_TRUE(model) << model.error().message();
    auto engine = [&]() -> std::unique_ptr<zorvane_physics::PhysicsBackend> {
      if (!c.physics) return nullptr;
      return std::make_unique<zorvane_physics_tarvex::TarvexBackend>();
    };
    Rollout a = Rollout::over(*model, engine());
    Rollout b = Rollout::over(*model, engine());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // b starts 37 ticks late, so that the two are never at the same tick.
    for (int i = 0; i < 37 && a.running(); ++i) ASSERT_TRUE(a.tick());
    while (a.running() || b.running()) {
      if (a.running()) ASSERT_TRUE(a.tick());
      if (b.running()) ASSERT_TRUE(b.tick());
      ASSERT_TRUE(one_world(a) && one_world(b)) << "t = " << a.state.clock.now;
    }
    EXPECT_EQ(&a.model(), &b.model());
    const std::string want = read_file(golden_path(c.name));
    const std::string got_a = timeline_dump::dump(a.timeline_from(std::nullopt));
    const std::string got_b = timeline_dump::dump(b.timeline_from(std::nullopt));
    EXPECT_TRUE(got_a == want) << first_difference(want, got_a);
    EXPECT_TRUE(got_b == want) << first_difference(want, got_b);
  }
}

}  // namespace
}  // namespace golden_timelines_test_file
