// Continuous collision certification: the hand cases of both kinds, the
// refusals and the CCD budget, and seeded motions against a brute-force
// scan of the distance over time: CCD never certifies a motion clear when
// the primitives come within the clearance, and never answers a time at or
// after they first do.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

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
// clearance (by a margin the grid cannot miss), the first crossing is
// refined by bisection; CCD must have answered a time no later than that,
// and every answered time must still be clear.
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
    // The first sample inside the band, refined by bisection against the
    // sample before it (which is outside: the start is).
    const auto within = [&](double t) { return distance(kind, at(start, end, t)) < clearance * 0.999; };
    double first_contact = INFINITY;
    for (int s = 1; s <= kSamples; ++s) {
      const double t = static_cast<double>(s) / kSamples;
      if (within(t)) {
        double lo = static_cast<double>(s - 1) / kSamples;
        first_contact = t;
        for (int it = 0; it < 60; ++it) {
          const double mid = (lo + first_contact) / 2;
          (within(mid) ? first_contact : lo) = mid;
        }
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


// The exact oracle at zero clearance: the four points are coplanar exactly
// at the roots of a cubic in t, and a root is a contact when the point lies
// inside the triangle (or the edges cross) there. The cubic is expanded and
// solved here independently of the library, in long double: its roots in
// [0, 1] are bracketed between the critical points and bisected. Only
// transversal crossings well inside (margin 1e-7) count as contacts, since
// grazing touches and boundary hits are not decidable in floating point.
namespace {

using LVec = std::array<long double, 3>;
using Cubic = std::array<long double, 4>;  // c[0] + c[1] t + c[2] t² + c[3] t³

LVec lsub(const LVec& a, const LVec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
LVec lcross(const LVec& a, const LVec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
long double ldot(const LVec& a, const LVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::array<LVec, 4> lat(const P4& a, const P4& b, long double t) {
  std::array<LVec, 4> out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) {
      out[i][k] = static_cast<long double>(a[i][k]) +
                  t * (static_cast<long double>(b[i][k]) - static_cast<long double>(a[i][k]));
    }
  }
  return out;
}

// det[x1 − x0, x2 − x0, x3 − x0] as a cubic: each entry is linear in t.
Cubic coplanarity(const P4& a, const P4& b) {
  using Lin = std::array<long double, 2>;
  std::array<std::array<Lin, 3>, 3> m;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      const long double v0 = static_cast<long double>(a[r + 1][k]) - a[0][k];
      const long double v1 = static_cast<long double>(b[r + 1][k]) - b[0][k];
      m[r][k] = {v0, v1 - v0};
    }
  }
  const auto mul2 = [](const Lin& x, const Lin& y) {
    return std::array<long double, 3>{x[0] * y[0], x[0] * y[1] + x[1] * y[0], x[1] * y[1]};
  };
  Cubic c{};
  const auto term = [&](int i, int j, int k, long double sign) {
    const auto q = mul2(m[1][j], m[2][k]);
    const Lin& l = m[0][i];
    for (int d = 0; d < 3; ++d) {
      c[d] += sign * l[0] * q[d];
      c[d + 1] += sign * l[1] * q[d];
    }
  };
  term(0, 1, 2, 1), term(1, 2, 0, 1), term(2, 0, 1, 1);
  term(0, 2, 1, -1), term(1, 0, 2, -1), term(2, 1, 0, -1);
  return c;
}

long double eval(const Cubic& c, long double t) { return ((c[3] * t + c[2]) * t + c[1]) * t + c[0]; }

// Roots of sign changes in [0, 1], ascending.
std::vector<long double> crossings(const Cubic& c) {
  std::vector<long double> knots{0.0L};
  const long double qa = 3 * c[3], qb = 2 * c[2], qc = c[1];
  if (qa != 0) {
    const long double disc = qb * qb - 4 * qa * qc;
    if (disc >= 0) {
      const long double s = std::sqrt(disc);
      for (long double r : {(-qb - s) / (2 * qa), (-qb + s) / (2 * qa)}) knots.push_back(r);
    }
  } else if (qb != 0) {
    knots.push_back(-qc / qb);
  }
  knots.push_back(1.0L);
  std::erase_if(knots, [](long double t) { return !(t >= 0 && t <= 1); });
  std::sort(knots.begin(), knots.end());
  std::vector<long double> roots;
  for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
    long double lo = knots[i], hi = knots[i + 1];
    long double flo = eval(c, lo), fhi = eval(c, hi);
    if (flo == 0 || fhi == 0 || (flo < 0) == (fhi < 0)) continue;
    for (int it = 0; it < 200; ++it) {
      const long double mid = (lo + hi) / 2;
      if (!(mid > lo && mid < hi)) break;
      const long double fm = eval(c, mid);
      if ((fm < 0) == (flo < 0)) lo = mid, flo = fm;
      else hi = mid;
    }
    roots.push_back(lo);
  }
  return roots;
}

// Whether the coplanar configuration at t is a contact well inside.
bool inside(std::uint8_t kind, const std::array<LVec, 4>& x) {
  constexpr long double kMargin = 1e-7L;
  if (kind == 0) {
    const LVec n = lcross(lsub(x[2], x[1]), lsub(x[3], x[1]));
    const long double nn = ldot(n, n);
    if (!(nn > 0)) return false;
    for (int i = 0; i < 3; ++i) {
      const LVec& b = x[1 + (i + 1) % 3];
      const LVec& c = x[1 + (i + 2) % 3];
      if (!(ldot(n, lcross(lsub(b, x[0]), lsub(c, x[0]))) / nn > kMargin)) return false;
    }
    return true;
  }
  const LVec e1 = lsub(x[1], x[0]), e2 = lsub(x[3], x[2]);
  const LVec n = lcross(e1, e2);
  const long double nn = ldot(n, n);
  if (!(nn > 1e-12L * ldot(e1, e1) * ldot(e2, e2))) return false;  // parallel: not decidable
  const LVec w = lsub(x[2], x[0]);
  const long double s = ldot(lcross(w, e2), n) / nn;
  const long double u = ldot(lcross(w, e1), n) / nn;
  return s > kMargin && s < 1 - kMargin && u > kMargin && u < 1 - kMargin;
}

}  // namespace

// 10⁵ seeded motions of both kinds at zero clearance, in three families:
// through the middle, grazing past a triangle edge or an edge's end, and
// nearly parallel (the mover slides along the other's plane and dips
// through it, or the edges lie within a milliradian of each other).
TEST(CertifyLinearMotion, NeverLateAgainstCoplanarityRoots) {
  std::mt19937_64 rng(88);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr int kMotions = 100000;
  int contacts = 0;
  for (int m = 0; m < kMotions; ++m) {
    const std::uint8_t kind = m % 2;
    const int family = (m / 2) % 3;
    P4 start, end;
    for (int i = 0; i < 4; ++i) start[i] = {u(rng), u(rng), u(rng) * 0.1};
    for (int i = 0; i < 4; ++i) end[i] = detail::add(start[i], {u(rng) * 0.05, u(rng) * 0.05, u(rng) * 0.05});
    // A target where the mover meets the other primitive's plane region.
    Vec3 target;
    if (kind == 0) {
      double w1 = std::fabs(u(rng)), w2 = std::fabs(u(rng));
      if (w1 + w2 > 1) w1 = 1 - w1, w2 = 1 - w2;
      if (family == 1) w2 = 1 - w1 + 1e-4 * u(rng);  // on the far edge, either side
      target = detail::add(start[1], detail::add(detail::mul(detail::sub(start[2], start[1]), w1),
                                                  detail::mul(detail::sub(start[3], start[1]), w2)));
    } else {
      double s = 0.5 + 0.5 * u(rng);
      if (family == 1) s = 1 + 1e-4 * u(rng);  // at the end of the second edge
      target = detail::lerp(start[2], start[3], s);
    }
    const double rise = family == 2 ? 0.002 + 0.001 * u(rng) : 0.5 + 0.3 * u(rng);
    const Vec3 slide = family == 2 ? Vec3{u(rng), u(rng), 0} : Vec3{u(rng) * 0.1, u(rng) * 0.1, 0};
    if (kind == 0) {
      start[0] = detail::add(target, {-slide[0] / 2, -slide[1] / 2, rise});
      end[0] = detail::add(target, {slide[0] / 2, slide[1] / 2, -rise});
    } else {
      Vec3 dir{u(rng), u(rng), 0};
      if (family == 2) dir = detail::add(detail::sub(start[3], start[2]), {0, 0, 1e-3 * u(rng)});
      const Vec3 half = detail::mul(dir, 0.5 * (0.3 + std::fabs(u(rng))) / detail::norm(dir));
      const double along = family == 2 ? 0.0 : 0.4 * u(rng);
      const Vec3 centre = detail::add(target, detail::mul(half, along));
      for (int i = 0; i < 2; ++i) {
        const Vec3 c = detail::add(centre, detail::mul(half, i ? 1.0 : -1.0));
        start[i] = detail::add(c, {-slide[0] / 2, -slide[1] / 2, rise});
        end[i] = detail::add(c, {slide[0] / 2, slide[1] / 2, -rise});
      }
    }
    if (!(distance(kind, start) > 1e-3)) continue;
    long double first = INFINITY;
    for (long double t : crossings(coplanarity(start, end))) {
      if (inside(kind, lat(start, end, t))) {
        first = t;
        break;
      }
    }
    CollisionWork work;
    const auto r = certify_linear_motion(kind, start, end, work, kBudgets, 0.0);
    if (!r) {
      EXPECT_TRUE(r.error().is<error::cloth_error::UnresolvedContinuousCollision>() ||
                  r.error().is<error::cloth_error::DegenerateConstraint>())
          << r.error().message();
      continue;
    }
    if (first != INFINITY) ++contacts;
    if (!*r) {
      EXPECT_EQ(first, INFINITY) << "motion " << m << " certified clear but meets at t = " << static_cast<double>(first);
      continue;
    }
    EXPECT_LT(static_cast<long double>(**r), first) << "motion " << m;
  }
  // The families must actually produce contacts for the oracle to judge.
  EXPECT_GT(contacts, kMotions / 4);
}

}  // namespace cloth_ccd_test
}  // namespace tarvex_cloth_core::collision::ccd
