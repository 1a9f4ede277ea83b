// Surface-contact friction and normal blocks: the material frame (basis,
// contact frames, transport, gradients against central differences), the
// normal block against a brute-force enumeration of its complementarity
// cases, and Coulomb friction: stick and slide on the two cones, the
// reference carried by the frame of a turning cloth, compatibility, frame
// attachment and the capacity and finiteness refusals.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/friction.hpp"
#include "tarvex_cloth_core/mesh.hpp"

namespace tarvex_cloth_core::cloth_friction_test {

using namespace detail;
using collision::friction::FrictionState;
using collision::friction_frame::MaterialFrame;
using collision::friction_stencil::Applied;
using collision::friction_stencil::Stencil;
using collision::normal_block::Partner;
using contact::SurfaceContact;
namespace sf = contact::surface_feature;
namespace ce = error::cloth_error;

// Rotation about the axis (1, 2, 3)/|·| by 0.7 rad, applied to points.
Vec3 rotate(const Vec3& v) {
  const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  const Eigen::Vector3d out = r * Eigen::Vector3d(v[0], v[1], v[2]);
  return {out[0], out[1], out[2]};
}

void expect_near(const Vec3& a, const Vec3& b, double tol) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

TEST(MaterialFrame, BasisContactFramesAndTransport) {
  const std::vector<Vec3> x{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
  const auto f = MaterialFrame::basis({0, 1, 2}, x);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->t1, (Vec3{1, 0, 0}));
  EXPECT_EQ(f->t2, (Vec3{0, 1, 0}));
  EXPECT_EQ(f->n, (Vec3{0, 0, 1}));
  EXPECT_FALSE(MaterialFrame::basis({0, 3, 1}, x)) << "two coincident corners";
  EXPECT_FALSE(MaterialFrame::basis({0, 1, 4}, x)) << "index outside the positions";

  // Vertex 3 against triangle (0, 1, 2): the face side carries the frame;
  // an edge–edge contact, a rigid contact or no static friction get none.
  SurfaceContact vf{.other = std::nullopt, .feature_a = sf::Vertex{3}, .feature_b = sf::Face{0}, .particles = {3, 0, 1, 2},
                    .weights = {1, -0.2, -0.3, -0.5}, .normal = {0, 0, 1}, .thickness = 0.01,
                    .static_friction = 0.4, .kinetic_friction = 0.3};
  const auto from = MaterialFrame::from_contact(vf, x);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->triangle, (std::array<std::uint32_t, 3>{0, 1, 2}));
  SurfaceContact ee = vf;
  ee.weights = {0.5, 0.5, -0.5, -0.5};
  EXPECT_FALSE(MaterialFrame::from_contact(ee, x));
  SurfaceContact rigid = vf;
  rigid.feature_b = sf::External{7, 0};
  EXPECT_FALSE(MaterialFrame::from_contact(rigid, x));
  SurfaceContact slick = vf;
  slick.static_friction = 0.0;
  EXPECT_FALSE(MaterialFrame::from_contact(slick, x));

  // Unmoved: the vector comes back bit for bit. Turned rigidly: the vector
  // turns with the triangle, and the frame stores the new basis.
  MaterialFrame g = *f;
  const Vec3 v{0.3, -1.7, 0.25};
  EXPECT_EQ(g.transport(v, x), v);
  std::vector<Vec3> turned;
  for (const Vec3& p : x) turned.push_back(add(rotate(p), Vec3{5, -2, 1}));
  const auto moved = g.transport(v, turned);
  ASSERT_TRUE(moved);
  expect_near(*moved, rotate(v), 1e-14);
  EXPECT_EQ(g, *MaterialFrame::basis({0, 1, 2}, turned));
  std::vector<Vec3> flat = x;
  flat[2] = {2, 0, 0};
  EXPECT_FALSE(g.transport(v, flat));
  EXPECT_EQ(g, *MaterialFrame::basis({0, 1, 2}, turned)) << "a failed transport keeps the frame";
}

TEST(MaterialFrame, CoordinateGradientsMatchCentralDifferences) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Vec3> x(3);
    for (Vec3& p : x) p = {u(rng), u(rng), u(rng)};
    const Vec3 v{u(rng), u(rng), u(rng)};
    const auto f = MaterialFrame::basis({0, 1, 2}, x);
    ASSERT_TRUE(f);
    const auto g = f->coordinate_gradients(v, x);
    ASSERT_TRUE(g);
    const double a = dot(v, f->t1), b = dot(v, f->t2), c = dot(v, f->n);
    const auto world = [&](const std::vector<Vec3>& y) {
      const auto h = MaterialFrame::basis({0, 1, 2}, y);
      return add(add(mul(h->t1, a), mul(h->t2, b)), mul(h->n, c));
    };
    constexpr double h = 1e-6;
    for (std::size_t q = 0; q < 3; ++q) {
      EXPECT_EQ((*g)[q].particle, q);
      for (std::size_t d = 0; d < 3; ++d) {
        auto plus = x, minus = x;
        plus[q][d] += h;
        minus[q][d] -= h;
        const Vec3 diff = div(sub(world(plus), world(minus)), 2 * h);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*g)[q].block[3 * d + k], diff[k], 1e-6);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Normal block

struct Block {
  SurfaceContact contact;
  std::vector<SurfaceContact> partners;  // one per linked slot
  std::array<std::optional<Partner>, 4> slots;
  std::vector<Vec3> x;
  std::vector<double> w;
  double lambda = 0.0;
};

SurfaceContact rigid_on(std::uint32_t p, const Vec3& normal, const Vec3& point) {
  return {.other = std::nullopt, .feature_a = sf::Vertex{p}, .feature_b = sf::External{1, p}, .particles = {p, 0, 0, 0},
          .weights = {1, 0, 0, 0}, .normal = normal, .point = point, .thickness = 0.001};
}

// The linearised problem brute-forced: z = (λ, μ over the linked slots),
// w = q + M z with M the Gram matrix of the constraint directions in the
// inverse-mass metric; every set of positive unknowns is tried, and the one
// whose solution is non-negative with w ≥ 0 elsewhere is the answer.
std::vector<double> brute_force(const Block& b) {
  const SurfaceContact& c = b.contact;
  std::vector<std::size_t> linked;
  for (std::size_t s = 0; s < 4; ++s) {
    if (c.weights[s] != 0.0 && b.slots[s]) linked.push_back(s);
  }
  const std::size_t n = 1 + linked.size();
  // Directions per particle: the primary's a_s, each partner's b_s.
  std::vector<std::vector<std::pair<std::uint32_t, Vec3>>> dirs(n);
  for (std::size_t s = 0; s < 4; ++s) {
    if (c.weights[s] != 0.0) dirs[0].push_back({c.particles[s], mul(c.normal, c.weights[s])});
  }
  for (std::size_t i = 0; i < linked.size(); ++i) {
    const SurfaceContact& l = *b.slots[linked[i]]->contact;
    dirs[1 + i].push_back({l.particles[0], mul(l.normal, l.weights[0])});
  }
  Eigen::MatrixXd m(n, n);
  Eigen::VectorXd q(n), z0(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double v = 0.0;
      for (const auto& [p, d] : dirs[i]) {
        for (const auto& [pp, dd] : dirs[j]) {
          if (p == pp) v += b.w[p] * dot(d, dd);
        }
      }
      m(i, j) = v;
    }
  }
  z0[0] = b.lambda;
  q[0] = c.gap(b.x);
  for (std::size_t i = 0; i < linked.size(); ++i) {
    z0[1 + i] = b.slots[linked[i]]->lambda;
    q[1 + i] = b.slots[linked[i]]->contact->gap(b.x);
  }
  q -= m * z0;
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    std::vector<int> on;
    for (std::size_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) on.push_back(static_cast<int>(i));
    }
    Eigen::VectorXd z = Eigen::VectorXd::Zero(n);
    if (!on.empty()) {
      Eigen::MatrixXd mb(on.size(), on.size());
      Eigen::VectorXd qb(on.size());
      for (std::size_t i = 0; i < on.size(); ++i) {
        qb[i] = -q[on[i]];
        for (std::size_t j = 0; j < on.size(); ++j) mb(i, j) = m(on[i], on[j]);
      }
      const Eigen::VectorXd zb = mb.fullPivLu().solve(qb);
      for (std::size_t i = 0; i < on.size(); ++i) z[on[i]] = zb[i];
    }
    const Eigen::VectorXd wv = q + m * z;
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok = ok && z[i] >= -1e-12 && wv[i] >= -1e-10;
    if (!ok) continue;
    std::vector<double> out(5, 0.0);
    out[0] = z[0];
    for (std::size_t i = 0; i < linked.size(); ++i) out[1 + linked[i]] = z[1 + i];
    return out;
  }
  return {};
}

TEST(NormalBlock, MatchesBruteForceEnumeration) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int solved = 0, with_active_partners = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Block b;
    b.x.resize(4);
    for (Vec3& p : b.x) p = {u(rng) * 0.01, u(rng) * 0.01, u(rng) * 0.01};
    b.w = {1.0 + u(rng) * 0.5, 1.0 + u(rng) * 0.5, 1.0 + u(rng) * 0.5, 1.0 + u(rng) * 0.5};
    Vec3 n{u(rng) * 0.3, u(rng) * 0.3, 1.0};
    n = div(n, norm(n));
    const double b0 = 0.2 + 0.2 * (u(rng) + 1), b1 = 0.2 + 0.1 * (u(rng) + 1);
    b.contact = {.other = std::nullopt, .feature_a = sf::Vertex{0}, .feature_b = sf::Face{0}, .particles = {0, 1, 2, 3},
                 .weights = {1, -b0, -b1, -(1 - b0 - b1)}, .normal = n, .point = {0, 0, 0}, .thickness = 0.01};
    b.lambda = trial % 3 == 0 ? 0.0 : 0.004 * (u(rng) + 1);
    b.partners.reserve(4);
    for (std::uint32_t s = 0; s < 4; ++s) {
      if (u(rng) < -0.2) continue;
      Vec3 ln{u(rng), u(rng), u(rng) + (s == 0 ? -1.0 : 1.0)};
      ln = div(ln, norm(ln));
      b.partners.push_back(rigid_on(s, ln, sub(b.x[s], mul(ln, 0.001 + 0.01 * u(rng)))));
      b.slots[s] = Partner{&b.partners.back(), trial % 2 == 0 ? 0.0 : 0.003 * (u(rng) + 1)};
    }
    const auto expected = brute_force(b);
    auto x = b.x;
    const auto got = collision::normal_block::project(b.contact, x, b.w, b.lambda, b.slots);
    SCOPED_TRACE(trial);
    if (expected.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ClothError(ce::InfeasibleSurfaceContact{}));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ++solved;
    for (int i = 0; i < 5; ++i) EXPECT_NEAR((*got)[i], expected[i], 1e-9) << "multiplier " << i;
    for (int s = 1; s < 5; ++s) with_active_partners += (*got)[s] > 0.0 && (*got)[0] > 0.0;
    // Complementarity in the moved positions: every active constraint ends
    // on its surface, none inside it.
    EXPECT_GE(b.contact.gap(x), -1e-12);
    if ((*got)[0] > 1e-12) {
      EXPECT_NEAR(b.contact.gap(x), 0.0, 1e-12);
    }
    for (std::size_t s = 0; s < 4; ++s) {
      if (!b.slots[s]) continue;
      EXPECT_GE(b.slots[s]->contact->gap(x), -1e-12);
    }
  }
  EXPECT_GT(solved, 300);
  EXPECT_GT(with_active_partners, 50);
}

TEST(NormalBlock, ClosedFormsAndRefusals) {
  const std::vector<double> w{1.0, 2.0, 0.0, 0.0};
  // Two slots along z, weights 1 and -1: S = 1 + 2 = 3.
  const SurfaceContact c{.other = std::nullopt, .feature_a = sf::Vertex{0}, .feature_b = sf::Vertex{1}, .particles = {0, 1, 0, 0},
                         .weights = {1, -1, 0, 0}, .normal = {0, 0, 1}, .thickness = 0.01};
  const std::vector<Vec3> x0{{0, 0, 0.004}, {0, 0, 0}, {}, {}};
  {
    // No partner: λ = max(-r/S, 0), r = gap - λ⁰S.
    auto x = x0;
    const auto got = collision::normal_block::project(c, x, w, 0.001, {});
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ((*got)[0], (0.006 + 0.003) / 3.0);
    EXPECT_NEAR(c.gap(x), 0.0, 1e-15);
  }
  {
    // Separated: λ = 0, a linked contact settles at max(-r_s/Q_s, 0).
    auto x = x0;
    x[0][2] = 0.05;
    const SurfaceContact l = rigid_on(0, {0, 0, 1}, {0, 0, 0.06});  // gap -0.011
    const auto got = collision::normal_block::project(c, x, w, 0.0, {Partner{&l, 0.0}, {}, {}, {}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], 0.0);
    EXPECT_NEAR((*got)[1], 0.011, 1e-15);
  }
  struct Refusal {
    const char* name;
    SurfaceContact partner;
    std::vector<double> w;
    ClothError error;
  };
  SurfaceContact two = rigid_on(0, {0, 0, 1}, {});
  two.weights = {1, 0.5, 0, 0};
  SurfaceContact negative = rigid_on(0, {0, 0, 1}, {});
  negative.weights = {-1, 0, 0, 0};
  SurfaceContact self = rigid_on(0, {0, 0, 1}, {});
  self.feature_b = sf::Vertex{3};
  const auto bad = [](const char* t) { return ClothError(ce::InvalidSurfaceContact{t}); };
  const Refusal refusals[] = {
      {"two weights", two, w, bad("invalid normal-block support")},
      {"a negative weight", negative, w, bad("invalid normal-block support")},
      {"not against an external surface", self, w, bad("invalid normal-block support")},
      {"on another particle", rigid_on(1, {0, 0, 1}, {}), w, bad("normal-block particle or mass")},
      {"on a fixed particle", rigid_on(0, {0, 0, 1}, {}), {0, 2, 0, 0}, bad("normal-block particle or mass")},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto x = x0;
    const auto got = collision::normal_block::project(c, x, r.w, 0.0, {Partner{&r.partner, 0.0}, {}, {}, {}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.error);
    EXPECT_EQ(x, x0);
  }
  {
    // Every support fixed: S = 0 whatever the gap.
    auto x = x0;
    const std::vector<double> fixed{0, 0, 0, 0};
    EXPECT_EQ(collision::normal_block::project(c, x, fixed, 0.0, {}).error(), ClothError(ce::NonFiniteState{}));
  }
  {
    // Penetrating, and each support held against the way it must move by
    // a rigid contact anti-parallel to it: slope 0 on the last piece.
    auto x = x0;
    const SurfaceContact down = rigid_on(0, {0, 0, -1}, {0, 0, 0.004 + 0.001});
    const SurfaceContact up = rigid_on(1, {0, 0, 1}, {0, 0, -0.001});
    const auto got =
        collision::normal_block::project(c, x, std::vector<double>{1, 2, 0, 0}, 0.0, {Partner{&down, 0.0}, Partner{&up, 0.0}, {}, {}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ClothError(ce::InfeasibleSurfaceContact{}));
    EXPECT_EQ(x, x0);
  }
}

// ---------------------------------------------------------------------------
// Friction

// Particle 0 on a rigid plane z = 0 (normal +z), inverse mass 1.
SurfaceContact plane_contact(double sf_ = 0.5, double kf = 0.3) {
  SurfaceContact c = rigid_on(0, {0, 0, 1}, {0, 0, 0});
  c.thickness = 0.01;
  c.static_friction = sf_;
  c.kinetic_friction = kf;
  return c;
}

TEST(Friction, StickInsideStaticConeSlideOnKineticCone) {
  struct Case {
    const char* name;
    double mu_s, mu_k, load;
    bool sliding;
    double traction;  // |traction|
  };
  // The drift is 0.01 along x; with inverse mass 1 sticking needs
  // |traction| = 0.01.
  const Case cases[] = {
      {"inside the static cone", 0.5, 0.3, 0.05, false, 0.01},
      {"just outside: kinetic, not static", 0.5, 0.3, 0.0199, true, 0.0199 * 0.3},
      {"no kinetic friction", 0.5, 0.0, 0.0199, true, 0.0},
      {"no load", 0.5, 0.3, 0.0, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Vec3> x{{0, 0, 0}};
    const std::vector<double> w{1.0};
    FrictionState s = FrictionState::start(plane_contact(c.mu_s, c.mu_k), x);
    x[0] = {0.01, 0.0, -0.002};
    ASSERT_TRUE(s.project(x, w, {0, 0, 1}, c.load));
    EXPECT_EQ(s.sliding, c.sliding);
    EXPECT_NEAR(norm(s.traction), c.traction, 1e-15);
    EXPECT_NEAR(x[0][0], 0.01 - c.traction, 1e-15);
    EXPECT_EQ(x[0][2], -0.002) << "friction moves along the tangent only";
    // Twice with unchanged inputs moves once: the correction is replaced.
    const Vec3 once = x[0];
    ASSERT_TRUE(s.project(x, w, {0, 0, 1}, c.load));
    expect_near(x[0], once, 1e-15);
    // Sliding re-anchors at finish; sticking keeps the anchor.
    ASSERT_TRUE(s.finish(plane_contact(c.mu_s, c.mu_k), x, *mesh::GridBuilder{}.build()));
    EXPECT_EQ(s.reference, (c.sliding ? x[0] : Vec3{0, 0, 0}));
    EXPECT_EQ(s.applied.count, c.sliding ? 0u : 1u);
  }
  // No drift and no load: sticks with nothing to do.
  std::vector<Vec3> x{{0, 0, 0}};
  FrictionState s = FrictionState::start(plane_contact(), x);
  ASSERT_TRUE(s.project(x, std::vector<double>{1.0}, {0, 0, 1}, 0.0));
  EXPECT_FALSE(s.sliding);
  EXPECT_EQ(s.traction, (Vec3{0, 0, 0}));
}

TEST(Friction, LoadLimitAndRefusals) {
  std::vector<Vec3> x{{0, 0, 0}};
  const std::vector<double> w{1.0};
  FrictionState s = FrictionState::start(plane_contact(), x);
  x[0] = {0.01, 0, 0};
  ASSERT_TRUE(s.project(x, w, {0, 0, 1}, 0.05));
  ASSERT_FALSE(s.sliding);
  // A fall of the load below what the stick needs re-limits on the kinetic
  // cone and moves the particle back.
  ASSERT_TRUE(s.limit_load(x, w, 0.01));
  EXPECT_TRUE(s.sliding);
  EXPECT_NEAR(norm(s.traction), 0.003, 1e-15);
  EXPECT_NEAR(x[0][0], 0.007, 1e-15);
  ASSERT_TRUE(s.limit_load(x, w, 0.05)) << "a larger load changes nothing";
  EXPECT_NEAR(x[0][0], 0.007, 1e-15);

  EXPECT_EQ(s.project(x, w, {0, 0, 1}, -1e-9).error(), ClothError(ce::NonFiniteState{}));
  EXPECT_EQ(s.limit_load(x, w, -1.0).error(), ClothError(ce::NonFiniteState{}));
  const Stencil st = *Stencil::make(plane_contact(), nullptr, x);
  const Mat3 k{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(collision::friction_stencil::traction(k, st, w, {1, 0, 0}, {0, 0, 1}, 0.1, 0.2).error(),
            ClothError(ce::NonFiniteState{}))
      << "kinetic limit above the static one";
  EXPECT_EQ(collision::friction_stencil::traction(k, st, w, {1, 0, 0}, {0, 0, 0}, 0.2, 0.1).error(),
            ClothError(ce::NonFiniteState{}))
      << "zero normal";
  // A non-finite corrected position moves nothing.
  Applied big;
  big.count = 1;
  big.forces[0] = {1e308, 0, 0};
  std::vector<Vec3> far{{1e308, 0, 0}};
  Applied none;
  EXPECT_EQ(none.replace(big, far, w).error(), ClothError(ce::NonFiniteState{}));
  EXPECT_EQ(far[0], (Vec3{1e308, 0, 0}));
  EXPECT_EQ(none, Applied{});
}

TEST(Friction, StencilCapacityAndBlending) {
  Stencil s;
  for (std::uint32_t p = 0; p < 7; ++p) ASSERT_TRUE(s.add(p, Mat3{}));
  ASSERT_TRUE(s.add(3, Mat3{1})) << "an existing particle merges";
  EXPECT_EQ(s.matrices[3][0], 1.0);
  EXPECT_EQ(s.add(7, Mat3{}).error().message(), "invalid surface contact: friction stencil capacity");

  Applied a;
  a.count = 2;
  a.particles = {1, 2};
  a.forces[0] = {2, 0, 0};
  a.forces[1] = {0, 4, 0};
  Applied b;
  b.count = 2;
  b.particles = {2, 5};
  b.forces[0] = {0, 2, 0};
  b.forces[1] = {0, 0, 8};
  const auto mix = a.interpolate(&b, 0.25);
  ASSERT_TRUE(mix);
  ASSERT_EQ(mix->count, 3u);
  EXPECT_EQ(mix->particles[2], 5u);
  EXPECT_EQ(mix->forces[0], (Vec3{0.5, 0, 0}));
  EXPECT_EQ(mix->forces[1], (Vec3{0, 1 + 1.5, 0}));
  EXPECT_EQ(mix->forces[2], (Vec3{0, 0, 6}));
  Applied full;
  full.count = 7;
  full.particles = {10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(full.interpolate(&b, 0.5).error().message(), "invalid surface contact: friction stencil capacity");
}

// Vertex 3 of a second triangle above triangle (0, 1, 2) of the mesh.
struct SelfContact {
  mesh::ClothMesh mesh = *mesh::ClothMesh::make({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 0.005}, {2, 0, 0}, {0, 2, 0}},
                                                {{0, 1, 2}, {3, 4, 5}});
  SurfaceContact contact{.other = std::nullopt, .feature_a = sf::Vertex{3}, .feature_b = sf::Face{0}, .particles = {3, 0, 1, 2},
                         .weights = {1, -0.4, -0.3, -0.3}, .normal = {0, 0, 1}, .thickness = 0.002,
                         .static_friction = 0.5, .kinetic_friction = 0.4};
};

TEST(Friction, ReferenceTurnsWithTheCloth) {
  SelfContact f;
  std::vector<Vec3> x = f.mesh.vertices();
  const std::vector<double> w(6, 1.0);
  FrictionState s = FrictionState::start(f.contact, x);
  ASSERT_TRUE(s.frame);
  ASSERT_TRUE(s.ensure_material_frame(f.mesh, x));
  // The whole cloth turns and shifts rigidly: the anchor turns with it, so
  // friction has nothing to correct.
  for (Vec3& p : x) p = add(rotate(p), Vec3{0.2, 0.1, -0.3});
  const auto before = x;
  Vec3 n = rotate(Vec3{0, 0, 1});
  ASSERT_TRUE(s.project(x, w, n, 0.01));
  for (std::size_t i = 0; i < x.size(); ++i) expect_near(x[i], before[i], 1e-15);
  EXPECT_FALSE(s.sliding);
  expect_near(s.reference, f.contact.relative(x), 1e-15);
  // Sliding the vertex along the surface in the turned frame: the stencil
  // moves the vertex and the triangle's corners against each other, one
  // linearised step at a time (the frame turns as the corners move).
  x[3] = add(x[3], rotate(Vec3{0.001, 0, 0}));
  const auto drift = [&] {
    const Vec3 d = sub(f.contact.relative(x), s.reference);
    return norm(sub(d, mul(n, dot(d, n))));
  };
  ASSERT_TRUE(s.project(x, w, n, 0.01));
  EXPECT_FALSE(s.sliding);
  EXPECT_LT(drift(), 1e-4 * 0.001);
  ASSERT_TRUE(s.project(x, w, n, 0.01));
  EXPECT_LT(drift(), 1e-9 * 0.001);
}

TEST(Friction, CompatibilityAndFrameAttachment) {
  SelfContact f;
  const std::vector<Vec3> x = f.mesh.vertices();
  const FrictionState s = FrictionState::start(f.contact, x);
  struct Case {
    const char* name;
    void (*edit)(SurfaceContact&, std::vector<Vec3>&);
    bool compatible;
  };
  const Case cases[] = {
      {"the same contact", [](SurfaceContact&, std::vector<Vec3>&) {}, true},
      {"another feature", [](SurfaceContact& c, std::vector<Vec3>&) { c.feature_b = sf::Face{1}; }, false},
      {"normal turned by 30 degrees",
       [](SurfaceContact& c, std::vector<Vec3>&) { c.normal = {0.5, 0, std::sqrt(0.75)}; }, false},
      {"normal turned by 20 degrees",
       [](SurfaceContact& c, std::vector<Vec3>&) { c.normal = {std::sin(0.349), 0, std::cos(0.349)}; }, true},
      {"other kinetic friction", [](SurfaceContact& c, std::vector<Vec3>&) { c.kinetic_friction = 0.3; }, false},
      {"other thickness", [](SurfaceContact& c, std::vector<Vec3>&) { c.thickness = 0.003; }, false},
      {"side B moved by 1.5 thickness",
       [](SurfaceContact& c, std::vector<Vec3>&) { c.weights = {1, -0.4, -0.3 + 0.002, -0.3 - 0.002}; }, true},
      {"side B moved by 2.5 thickness",
       [](SurfaceContact& c, std::vector<Vec3>&) { c.weights = {1, -0.4, -0.3 + 0.0036, -0.3 - 0.0036}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceContact next = f.contact;
    std::vector<Vec3> y = x;
    c.edit(next, y);
    EXPECT_EQ(s.compatible(next, y), c.compatible);
  }

  // Frames: none for a rigid contact or without static friction; the
  // mesh's triangle for an edge; refusals for an edge the mesh lacks and
  // for a collapsed triangle.
  FrictionState edge = FrictionState::start(f.contact, x);
  edge.contact.weights = {1, -0.5, -0.5, 0};
  edge.frame.reset();
  ASSERT_TRUE(edge.ensure_material_frame(f.mesh, x));
  ASSERT_TRUE(edge.frame);
  EXPECT_EQ(edge.frame->triangle, (std::array<std::uint32_t, 3>{0, 1, 2}));
  FrictionState missing = edge;
  missing.frame.reset();
  missing.contact.particles = {3, 0, 4, 0};
  EXPECT_EQ(missing.ensure_material_frame(f.mesh, x).error().message(),
            "invalid surface contact: missing friction material triangle");
  FrictionState collapsed = edge;
  collapsed.frame.reset();
  std::vector<Vec3> flat = x;
  flat[2] = {0.5, 0, 0};
  EXPECT_EQ(collapsed.ensure_material_frame(f.mesh, flat).error().message(),
            "invalid surface contact: degenerate friction material triangle");
  for (auto edit : {+[](FrictionState& t) { t.contact.feature_b = sf::External{1, 0}; },
                    +[](FrictionState& t) { t.contact.static_friction = 0.0; }}) {
    FrictionState t = edge;
    t.frame.reset();
    edit(t);
    ASSERT_TRUE(t.ensure_material_frame(f.mesh, x));
    EXPECT_FALSE(t.frame);
  }
}

}  // namespace tarvex_cloth_core::cloth_friction_test
