// Continuous collision certification: the hand cases of both kinds, the
// refusals and the CCD budget, and seeded motions against a brute-force
// scan of the distance over time: CCD never certifies a motion clear when
// the primitives come within the clearance, and never answers a time at or
// after they first do.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/ccd.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"

namespace tarvex_cloth_core::collision::ccd {
namespace cloth_ccd_test {

using settings::CollisionBudgets;
using settings::CollisionWork;
using P4 = std::array<Vec3, 4>;

const CollisionBudgets kBudgets{1000, 1000, 1000000};
const P4 kTriangle{{{0, 0, 0}, {-1, -1, 0}, {2, -1, 0}, {-1, 2, 0}}};

P4 moved(const P4& p, const Vec3& by, int first, int count) {
  P4 out = p;
  for (int i = first; i < first + count; ++i) out[i] = detail::add(out[i], by);
  return out;
}

double distance(std::uint8_t kind, const P4& x) {
  if (kind == 0) {
    const auto c = geometry::closest_triangle(x[0], x[1], x[2], x[3]);
    return detail::norm(detail::sub(x[0], c->point));
  }
  const auto c = geometry::closest_segments(x[0], x[1], x[2], x[3]);
  return detail::norm(detail::sub(c->first, c->second));
}

P4 at(const P4& a, const P4& b, double t) {
  P4 out;
  for (int i = 0; i < 4; ++i) out[i] = detail::lerp(a[i], b[i], t);
  return out;
}

TEST(CertifyLinearMotion, HandCases) {
  CollisionWork work;
  // No relative motion, apart: clear after one check.
  const P4 above = moved(kTriangle, {0, 0, 1}, 0, 1);
  const P4 shifted_all = moved(above, {5, 5, 5}, 0, 4);
  auto r = certify_linear_motion(0, above, shifted_all, work, kBudgets, 0.1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(work.ccd_checks, 1u);
  // Through the middle of a static triangle: a time before the contact.
  const P4 below = moved(kTriangle, {0, 0, -1}, 0, 1);
  r = certify_linear_motion(0, above, below, work, kBudgets, 0.01);
  ASSERT_TRUE(r && *r);
  EXPECT_GT(**r, 0.0);
  EXPECT_LT(**r, 0.5);
  EXPECT_GT(distance(0, at(above, below, **r)), 0.01);
  // Sliding parallel above the clearance: the separating plane clears it.
  work = {};
  r = certify_linear_motion(0, above, moved(above, {0.5, 0.2, 0}, 0, 1), work, kBudgets, 0.5);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(work.ccd_checks, 1u);
  // Edges crossing over each other.
  const P4 edges{{{-1, 0, 1}, {1, 0, 1}, {0, -1, 0}, {0, 1, 0}}};
  r = certify_linear_motion(1, edges, moved(edges, {0, 0, -2}, 0, 2), work, kBudgets, 0.0);
  ASSERT_TRUE(r && *r);
  EXPECT_LT(**r, 0.5);
  // Already touching, or nearer than the clearance.
  const P4 on = kTriangle;
  EXPECT_EQ(certify_linear_motion(0, on, below, work, kBudgets, 0.0).error().message(),
            "continuous collision could not certify the proposed motion: insufficient separation or numerical clearance");
  EXPECT_EQ(certify_linear_motion(0, above, below, work, kBudgets, 1.5).error().message(),
            "continuous collision could not certify the proposed motion: insufficient separation or numerical clearance");
  // Refusals of the query.
  for (double clearance : {-1e-9, double(NAN), double(INFINITY)}) {
    EXPECT_EQ(certify_linear_motion(0, above, below, work, kBudgets, clearance).error().message(),
              "invalid parameter: continuous collision query");
  }
  P4 bad = below;
  bad[2][1] = NAN;
  EXPECT_EQ(certify_linear_motion(0, above, bad, work, kBudgets, 0.0).error().message(),
            "invalid parameter: continuous collision query");
  bad = moved(above, {1e308, 0, 0}, 0, 1);
  EXPECT_EQ(certify_linear_motion(0, moved(above, {-1e308, 0, 0}, 0, 1), bad, work, kBudgets, 0.0).error().message(),
            "continuous collision could not certify the proposed motion: non-finite motion bound");
  // A degenerate triangle.
  P4 flat{{{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  EXPECT_EQ(certify_linear_motion(0, flat, flat, work, kBudgets, 0.0).error().message(),
            "constraint geometry became degenerate");
}

TEST(CertifyLinearMotion, BudgetOfChecks) {
  const P4 above = moved(kTriangle, {0, 0, 1}, 0, 1);
  const P4 below = moved(kTriangle, {0, 0, -1}, 0, 1);
  for (std::uint64_t k : {0u, 1u, 2u}) {
    CollisionWork work{0, 0, 100, 0};
    const auto r = certify_linear_motion(0, above, below, work, {1, 1, 100 + k}, 0.01);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "surface collision CcdChecks budget exceeded (" + std::to_string(100 + k) + ")");
    EXPECT_EQ(work.ccd_checks, 100 + k);
  }
  CollisionWork over{0, 0, 500, 0};
  EXPECT_FALSE(certify_linear_motion(0, above, below, over, {1, 1, 100}, 0.01));
}

// Seeded motions: grazing, parallel and through-the-middle families, both
// kinds. The distance is scanned on a fine grid; where it falls below the
// clearance (by a margin the grid cannot miss), CCD must have answered a
// time no later than that, and every answered time must still be clear.
TEST(CertifyLinearMotion, NeverLateAgainstBruteForce) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr int kMotions = 20000;
  constexpr int kSamples = 400;
  const double clearance = 0.02;
  int hits = 0, clears = 0;
  for (int m = 0; m < kMotions; ++m) {
    const std::uint8_t kind = m % 2;
    const int family = (m / 2) % 3;
    P4 start, end;
    for (int i = 0; i < 4; ++i) start[i] = {u(rng), u(rng), u(rng) * 0.2};
    const Vec3 drift{u(rng) * 0.5, u(rng) * 0.5, 0};
    for (int i = 0; i < 4; ++i) end[i] = detail::add(start[i], {u(rng) * 0.3, u(rng) * 0.3, u(rng) * 0.3});
    const int movers = kind == 0 ? 1 : 2;
    if (family == 0) {  // through the middle
      for (int i = 0; i < movers; ++i) {
        start[i][2] += 0.6;
        end[i] = detail::add(start[i], {drift[0], drift[1], -1.2});
      }
    } else if (family == 1) {  // parallel, grazing just above the clearance band
      for (int i = 0; i < 4; ++i) start[i][2] = i < movers ? 0.05 + 0.02 * u(rng) : 0.0;
      for (int i = 0; i < 4; ++i) end[i] = detail::add(start[i], drift);
    }
    CollisionWork work;
    if (!(distance(kind, start) > 1.5 * clearance)) continue;
    const auto r = certify_linear_motion(kind, start, end, work, kBudgets, clearance);
    if (!r) {
      // The only admissible failures are the ones that say so.
      EXPECT_TRUE(r.error().is<error::cloth_error::UnresolvedContinuousCollision>() ||
                  r.error().is<error::cloth_error::DegenerateConstraint>())
          << r.error().message();
      continue;
    }
    double first_contact = INFINITY;
    for (int s = 0; s <= kSamples; ++s) {
      const double t = static_cast<double>(s) / kSamples;
      if (distance(kind, at(start, end, t)) < clearance * 0.999) {
        first_contact = t;
        break;
      }
    }
    if (!*r) {
      ++clears;
      EXPECT_EQ(first_contact, INFINITY) << "motion " << m << " certified clear but comes within the clearance";
      continue;
    }
    ++hits;
    const double w = **r;
    EXPECT_LE(w, first_contact) << "motion " << m;
    EXPECT_GE(distance(kind, at(start, end, w)), clearance * (1 - 1e-9)) << "motion " << m;
  }
  EXPECT_GT(hits, kMotions / 20);
  EXPECT_GT(clears, kMotions / 10);
}

}  // namespace cloth_ccd_test
}  // namespace tarvex_cloth_core::collision::ccd
