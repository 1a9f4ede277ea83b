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

// The poses of every body and every contact force of 300 ticks of world k.
std::vector<double> run_world(int k) {
  const WorldDesc w = cell(20 + 5 * k);
  TarvexBackend be;
  if (!be.reset(w)) return {};
  std::vector<double> out;
  TickContacts contacts;
  for (int i = 0; i < 300; ++i) {
    (void)be.set_joint_target(0, 0.2 * k);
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
  for (int k = 0; k < 4; ++k) serial[k] = run_world(k);
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back([k, &parallel] { parallel[k] = run_world(k); });
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_FALSE(serial[k].empty());
    ASSERT_EQ(serial[k].size(), parallel[k].size());
    EXPECT_EQ(0, std::memcmp(serial[k].data(), parallel[k].data(), serial[k].size() * sizeof(double)));
  }
}

}  // namespace
}  // namespace tarvex_threads_test_file
