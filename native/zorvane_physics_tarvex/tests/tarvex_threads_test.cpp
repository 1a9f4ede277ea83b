// Four worlds stepped on four threads at once give, each, the bits of the
// same world stepped alone: no state is shared between backends. Also run
// by hand under the thread sanitizer (see this library's CMakeLists.txt).

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_physics_tarvex/tests/worlds.hpp"

namespace tarvex_threads_test_file {
namespace {

using namespace zorvane_physics_tarvex;
using namespace zorvane_physics_tarvex::test;

using zorvane_collide::Shape;
using zorvane_collide::ShapeHandle;

// The poses of every body and every contact force of 300 ticks of world w,
// its joint 0 (if any) driven to 0.2 k.
std::vector<double> run_world(const WorldDesc& w, int k) {
  TarvexBackend be;
  if (!be.reset(w)) return {};
  std::vector<double> out;
  TickContacts contacts;
  for (int i = 0; i < 300; ++i) {
    if (!w.joints.empty()) (void)be.set_joint_target(0, 0.2 * k);
    (void)be.step(1.0 / 240);
    be.drain_contacts(contacts);
    for (const auto& f : contacts.forces) out.push_back(f.magnitude);
    out.push_back(static_cast<double>(contacts.started.size()));
  }
  for (std::uint32_t b = 0; b < w.bodies.size(); ++b) {
    const Pose X = be.body_pose(BodyId(b));
    out.insert(out.end(), X.translation.data(), X.translation.data() + 3);
    out.insert(out.end(), X.rotation.coeffs().data(), X.rotation.coeffs().data() + 4);
  }
  return out;
}

TEST(Threads, FourWorldsOnFourThreadsMatchTheirSerialRuns) {
  std::vector<std::vector<double>> serial(4), parallel(4);
  for (int k = 0; k < 4; ++k) serial[k] = run_world(cell(20 + 5 * k), k);
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([k, &parallel] { parallel[k] = run_world(cell(20 + 5 * k), k); });
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_FALSE(serial[k].empty());
    ASSERT_EQ(serial[k].size(), parallel[k].size());
    EXPECT_EQ(0, std::memcmp(serial[k].data(), parallel[k].data(), serial[k].size() * sizeof(double)));
  }
}

ShapeHandle box_hull(const Vector3d& half) {
  std::vector<Vector3d> corners;
  for (double x : {-1, 1})
    for (double y : {-1, 1})
      for (double z : {-1, 1}) corners.push_back(half.cwiseProduct(Vector3d(x, y, z)));
  return *Shape::convex_hull(corners);
}

// Three cubes dropped in a stack onto a plinth, all hulls: every contact is
// one of two hulls.
WorldDesc hull_stack(const ShapeHandle& cube_hull, const ShapeHandle& plinth_hull) {
  WorldDesc w;
  for (int i = 0; i < 3; ++i) {
    w.bodies.push_back(cube(0.01 * i, 0, 0.3 + 0.15 * i));
    w.bodies.back().shapes = {{Pose::identity(), cube_hull}};
  }
  w.bodies.push_back(box_body(BodyKind::Static, Vector3d(0.3, 0.3, 0.1), at(0, 0, 0.1)));
  w.bodies.back().shapes = {{Pose::identity(), plinth_hull}};
  return w;
}

TEST(Threads, WorldsRacingForTheFacesOfSharedHullsMatchAWorldAlone) {
  // The four worlds share hulls new to the process, so they race to find
  // the same faces as their cubes land; each ends on the bits of a world run
  // alone on hulls of its own.
  const Vector3d cube_half(0.05, 0.05, 0.05), plinth_half(0.3, 0.3, 0.1);
  const auto alone = run_world(hull_stack(box_hull(cube_half), box_hull(plinth_half)), 0);
  const auto cube_hull = box_hull(cube_half), plinth_hull = box_hull(plinth_half);
  std::vector<std::vector<double>> parallel(4);
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] { parallel[k] = run_world(hull_stack(cube_hull, plinth_hull), 0); });
  }
  ASSERT_FALSE(alone.empty());
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(alone.size(), parallel[k].size());
    EXPECT_EQ(0, std::memcmp(alone.data(), parallel[k].data(), alone.size() * sizeof(double)));
  }
}

}  // namespace
}  // namespace tarvex_threads_test_file
