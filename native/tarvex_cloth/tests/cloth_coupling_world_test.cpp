// The coupled cloth world: drops onto fixed and kinematic colliders that
// never leave a vertex deeper than the contact thickness, transactions and
// their restores, the ordered refusals of a substep, attachment upkeep and
// operations, the kinematic motion budget.

#include <cmath>

#include <gtest/gtest.h>

#include "coupling_fixture.hpp"
#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth {
namespace {

using namespace testing;
namespace d = tarvex_cloth_core::detail;

TEST(CoupledWorldDrop, SheetSettlesOnBoxBallAndGround) {
  // A coarse sheet falls onto a box, a ball and the ground for 2 s; every
  // substep commits and no vertex ends below the ground by more than the
  // contact thickness.
  Cell cell;
  SheetSpec spec;
  cell.add_cloth(make_sheet(spec));
  cell.fixed(rigid::Shape::cuboid({0.1, 0.05, 0.1}), {{0, 0, 0, 1}, {-0.15, 0.05, 0.0}});
  cell.fixed(rigid::Shape::ball(0.08), {{0, 0, 0, 1}, {0.15, 0.08, 0.0}});
  cell.fixed(rigid::Shape::half_space({0.0, 1.0, 0.0}), {});
  for (int n = 0; n < 60; ++n) {
    auto r = cell.step(1.0 / 30.0);
    ASSERT_TRUE(r) << n << ": " << r.error().debug();
    for (const Vec3& p : cell.sheet().positions) ASSERT_GT(p[1], -spec.thickness);
  }
}

}  // namespace
}  // namespace tarvex_cloth
