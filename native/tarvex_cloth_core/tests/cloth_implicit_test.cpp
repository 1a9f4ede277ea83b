// The implicit cloth step and its model: closed forms (implicit Euler free
// fall, a hanging sheet's stretch, a cantilever strip's tip), gradients and
// Hessians against central differences, the distance primitives' feature
// forms, the potential falling at every accepted iterate, the validation
// table with its texts, transactions, drapes on a box and a ball through the
// test source, and 1 lane against 4 lanes bit for bit.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/implicit/model.hpp"
#include "tarvex_cloth_core/implicit/primitive.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/self_collision.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "test_contact_source.hpp"
#include "test_support/alloc_counter.hpp"

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_test {

using cloth::Cloth;
using contact::SurfaceContact;
using contact::testing::Shape;
using contact::testing::TestContactSource;
namespace sf = contact::surface_feature;

constexpr double kG = 9.81;

// The cloth cell's material.
cloth::ImplicitParams cell_material() {
  return {.youngs_modulus = 8.21e5,
          .poisson_ratio = 0.243,
          .thickness = 0.000318,
          .axis_stiffness = 0.0,
          .cross_stiffness = 0.0,
          .stitch_stiffness = 500.0,
          .newton_iterations = 64,
          .line_search_steps = 24,
          .tolerance = 0.001,
          .convergence_window = 3,
          .barrier_stiffness = 30.0,
          .friction_smoothing = 0.001};
}

cloth::ContactSettings contact_settings(bool self, bool surface) {
  return {.thickness = 0.002,
          .activation_margin = 0.002,
          .static_friction = 0.4,
          .kinetic_friction = 0.3,
          .max_candidate_pairs = 400'000'000,
          .max_retained_contacts = 1'048'576,
          .max_ccd_checks = 400'000'000,
          .self_collision = self,
          .continuous_self_collision = self,
          .surface_contacts = surface,
          .continuous_rigid_collision = surface};
}

struct Sheet {
  std::size_t columns = 9, rows = 9;
  double width = 0.4, length = 0.4;
  Vec3 origin{0.0, 0.0, 0.0};
  Vec3 axis_v{0.0, 1.0, 0.0};
  double density = 0.2;
  double damping = 0.0;
  bool self = false, surface = false;
  cloth::ImplicitParams material = cell_material();
};

Cloth make_cloth(const Sheet& s) {
  auto m = mesh::GridBuilder{.columns = s.columns, .rows = s.rows, .width = s.width, .length = s.length,
                             .origin = s.origin, .axis_v = s.axis_v}
               .build();
  EXPECT_TRUE(m);
  auto c = Cloth::make(*m, {.surface_density = s.density, .damping = s.damping, .friction = 0.3,
                            .contact_radius = 0.001});
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->set_contact_settings(contact_settings(s.self, s.surface)));
  EXPECT_TRUE(c->set_implicit_solver(s.material));
  return *c;
}

solver::StepSettings step_settings(double dt) { return {.iterations = 8, .substep = dt, .max_contacts = 1'048'576}; }

struct Stepper {
  Cloth cloth;
  TestContactSource source;
  sparse::SparseSystem workspace;
  double dt;
  Vec3 gravity{0.0, -kG, 0.0};
  std::vector<solver::Target> targets;

  Stepper(Cloth c, std::vector<Shape> shapes, double dt_)
      : cloth(std::move(c)), source(std::move(shapes), 0.002, 0.002), dt(dt_) {}
  std::expected<diagnostics::StepReport, ClothError> step() {
    return implicit::step(cloth, gravity, step_settings(dt), targets, source, *cloth.implicit(), workspace, dt);
  }
};

TEST(ImplicitStepClosedForm, FreeFallIsImplicitEuler) {
  Stepper run(make_cloth({}), {}, 0.01);
  const auto start = run.cloth.positions;
  for (int n = 1; n <= 20; ++n) {
    auto r = run.step();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->implicit->converged);
    EXPECT_NEAR(r->max_stretch, 1.0, 1e-12);
    const double expect = -kG * run.dt * run.dt * n * (n + 1) / 2.0;
    for (std::size_t i = 0; i < start.size(); ++i) {
      ASSERT_NEAR(run.cloth.positions[i][1] - start[i][1], expect, 1e-12 * (1.0 + std::fabs(expect)));
      ASSERT_NEAR(run.cloth.positions[i][0], start[i][0], 1e-12);
    }
  }
}

TEST(ImplicitStepClosedForm, HangingSheetStretchesAsTheMembraneSays) {
  // A 0.4 m sheet in the vertical xy-plane pinned along its top row.
  Sheet s;
  s.columns = 11;
  s.rows = 11;
  s.axis_v = {0.0, -1.0, 0.0};
  s.origin = {0.0, 0.4, 0.0};
  s.damping = 5.0;
  Stepper run(make_cloth(s), {}, 0.02);
  for (std::uint32_t c = 0; c < s.columns; ++c) run.cloth.pins[c] = run.cloth.positions[c];
  for (int n = 0; n < 150; ++n) {
    auto r = run.step();
    ASSERT_TRUE(r) << r.error().message();
  }
  double drop = 0.0;
  const std::size_t bottom = (s.rows - 1) * s.columns;
  for (std::size_t c = 0; c < s.columns; ++c) drop += run.cloth.mesh()->vertices()[bottom + c][1] - run.cloth.positions[bottom + c][1];
  drop /= static_cast<double>(s.columns);
  const auto& m = s.material;
  const double expect = s.density * kG * 0.4 * 0.4 / (2.0 * m.youngs_modulus * m.thickness);
  EXPECT_NEAR(drop, expect, 0.1 * expect);
}

// A strip of equilateral triangles along y (spacing a), `columns` points a
// row, every other row shifted by a/2: the lattice on which the hinge
// stiffness 3·D·|e|²/(A₁ + A₂) is the plate's isotropic bending.
mesh::ClothMesh equilateral_strip(std::uint32_t columns, std::uint32_t rows, double a) {
  std::vector<Vec3> v;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) v.push_back({c * a + (r % 2 ? a / 2 : 0.0), r * a * std::sqrt(3.0) / 2, 0.0});
  }
  std::vector<mesh::Triangle> t;
  const auto at = [&](std::uint32_t r, std::uint32_t c) { return r * columns + c; };
  for (std::uint32_t r = 0; r + 1 < rows; ++r) {
    for (std::uint32_t c = 0; c + 1 < columns; ++c) {
      if (r % 2 == 0) {
        t.push_back({at(r, c), at(r, c + 1), at(r + 1, c)});
        t.push_back({at(r, c + 1), at(r + 1, c + 1), at(r + 1, c)});
      } else {
        t.push_back({at(r, c), at(r + 1, c + 1), at(r + 1, c)});
        t.push_back({at(r, c), at(r, c + 1), at(r + 1, c + 1)});
      }
    }
  }
  auto m = mesh::ClothMesh::make(std::move(v), std::move(t));
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

TEST(ImplicitStepClosedForm, CantileverStripBendsToItsTip) {
  // A strip of a stiffer material clamped on its first two rows, bending
  // under its own weight (gravity along −z).
  const std::uint32_t columns = 6, rows = 25;
  const double a = 0.0025;
  auto material = cell_material();
  material.youngs_modulus = 1e6;
  material.thickness = 0.002;
  material.poisson_ratio = 0.0;
  // A step that would move less than tolerance × dt counts as converged
  // without moving: the slow creep to equilibrium needs a fine tolerance.
  material.tolerance = 1e-7;
  const double density = 0.2;
  auto c = Cloth::make(equilateral_strip(columns, rows, a),
                       {.surface_density = density, .damping = 10.0, .friction = 0.3, .contact_radius = 0.001});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->set_contact_settings(contact_settings(false, false)));
  ASSERT_TRUE(c->set_implicit_solver(material));
  Stepper run(*c, {}, 0.01);
  run.gravity = {0.0, 0.0, -kG};
  for (std::uint32_t v = 0; v < 2 * columns; ++v) run.cloth.pins[v] = run.cloth.positions[v];
  for (int n = 0; n < 300; ++n) {
    auto r = run.step();
    ASSERT_TRUE(r) << r.error().message();
  }
  double tip = 0.0;
  for (std::size_t k = 0; k < columns; ++k) tip += run.cloth.positions[(rows - 1) * columns + k][2];
  tip = -tip / columns;
  const double L = (rows - 2) * a * std::sqrt(3.0) / 2;
  const double D = material.youngs_modulus * std::pow(material.thickness, 3) / 12.0;
  // The hinge law k = 3·D·|e|²/(A₁ + A₂) makes a triangulated strip stiffer
  // than the plate it stands for: its rigidity in cylindrical bending is
  // measured on the strip itself (z = κy²/2, energy = ½·D_eff·κ²·area), and
  // the beam's tip follows the small-deflection formula with it.
  const auto& mesh = *run.cloth.mesh();
  const double kappa = 0.5;
  double energy = 0.0;
  for (const auto& h : mesh.hinges()) {
    std::array<Vec3, 4> p;
    for (int k = 0; k < 4; ++k) {
      const Vec3& r = mesh.vertices()[h.vertices[k]];
      p[k] = {r[0], r[1], 0.5 * kappa * r[1] * r[1]};
    }
    const auto theta = constraints::bend::angle(p);
    ASSERT_TRUE(theta);
    const Vec3& q0 = mesh.vertices()[h.vertices[0]];
    const Vec3 e = detail::sub(mesh.vertices()[h.vertices[1]], q0);
    const double areas = detail::norm(detail::cross(e, detail::sub(mesh.vertices()[h.vertices[2]], q0))) +
                         detail::norm(detail::cross(e, detail::sub(mesh.vertices()[h.vertices[3]], q0)));
    energy += 0.5 * (6.0 * D * detail::dot(e, e) / areas) * *theta * *theta;
  }
  const double D_eff = 2.0 * energy / (kappa * kappa * mesh.area());
  EXPECT_GT(D_eff, 2.0 * D);
  const double expect = density * kG * std::pow(L, 4) / (8.0 * D_eff);
  EXPECT_NEAR(tip, expect, 0.1 * expect);
}

// ---------------------------------------------------------------------------
// Gradients against central differences.

double energy_at(const Model& m, std::span<const Vec3> x, std::span<const SurfaceContact> contacts,
                 std::span<const Friction> frictions) {
  auto a = m.assemble(x, contacts, frictions, false);
  EXPECT_TRUE(a) << a.error().message();
  return a ? a->energy : NAN;
}

// The full symmetric matrix of the emitted blocks.
std::vector<double> dense(const Assembly& a, std::size_t n) {
  std::vector<double> H(n * n, 0.0);
  for (const auto& b : a.blocks) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = 3 * b.row + r, j = 3 * b.col + c;
        if (b.row == b.col) {
          H[i * n + j] += b.matrix[3 * r + c];
        } else {
          H[i * n + j] += b.matrix[3 * r + c];
          H[j * n + i] += b.matrix[3 * r + c];
        }
      }
    }
  }
  return H;
}

// Checks the gradient (and, when `hessian_exact`, the blocks) of the model
// at x against central differences of the energy (of the gradient).
void check_derivatives(const Model& m, std::vector<Vec3> x, std::span<const SurfaceContact> contacts,
                       std::span<const Friction> frictions, bool hessian_exact, double h = 1e-7) {
  auto a = m.assemble(x, contacts, frictions, true);
  ASSERT_TRUE(a) << a.error().message();
  const std::size_t n = m.unknowns();
  const auto& map = m.free_particles();
  std::vector<double> H = dense(*a, n);
  double gscale = 0.0;
  for (double g : a->gradient) gscale = std::max(gscale, std::fabs(g));
  for (std::size_t p = 0; p < x.size(); ++p) {
    if (map[p].free == 0.0) continue;
    for (int k = 0; k < 3; ++k) {
      const double keep = x[p][k];
      x[p][k] = keep + h;
      auto plus = m.assemble(x, contacts, frictions, false);
      x[p][k] = keep - h;
      auto minus = m.assemble(x, contacts, frictions, false);
      x[p][k] = keep;
      ASSERT_TRUE(plus && minus);
      const std::size_t i = map[p].offset + k;
      const double fd = (plus->energy - minus->energy) / (2.0 * h);
      EXPECT_NEAR(a->gradient[i], fd, 1e-6 * std::max(1.0, gscale)) << "particle " << p << " axis " << k;
      if (!hessian_exact) continue;
      double hscale = 0.0;
      for (std::size_t j = 0; j < n; ++j) hscale = std::max(hscale, std::fabs(H[i * n + j]));
      for (std::size_t j = 0; j < n; ++j) {
        const double fdh = (plus->gradient[j] - minus->gradient[j]) / (2.0 * h);
        EXPECT_NEAR(H[i * n + j], fdh, 1e-6 * std::max(1.0, hscale)) << "row " << i << " column " << j;
      }
    }
  }
}

TEST(ImplicitModelDerivatives, ElementsMatchCentralDifferences) {
  // A small stretched and bent sheet: membrane (with fibres), hinges,
  // inertia and a stitch. The projected membrane Hessian is exact under
  // stretch; the hinge's Gauss–Newton blocks are exact at its rest angle.
  auto mesh = mesh::GridBuilder{.columns = 3, .rows = 3, .width = 0.1, .length = 0.1, .axis_v = {0.0, 1.0, 0.0}}.build();
  ASSERT_TRUE(mesh);
  const mesh::Stitch stitch{{0, 8}, 0.05};
  ASSERT_TRUE(mesh->add_stitches(std::span(&stitch, 1)));
  std::vector<Vec3> axes(mesh->triangles().size(), Vec3{1.0, 0.2, 0.0});
  ASSERT_TRUE(mesh->set_material_axes(std::span<const Vec3>(axes)));
  auto c = Cloth::make(*mesh, {.surface_density = 0.2, .contact_radius = 0.001});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->set_contact_settings(contact_settings(false, false)));
  auto params = cell_material();
  params.axis_stiffness = 300.0;
  params.cross_stiffness = 100.0;
  c->pins[0] = c->positions[0];
  auto model = Model::make(*c, {0.0, -kG, 0.0}, {}, params, 0.01);
  ASSERT_TRUE(model) << model.error().message();
  {
    SCOPED_TRACE("stretched");
    std::vector<Vec3> x = c->positions;
    for (Vec3& p : x) p = {1.05 * p[0], 1.03 * p[1], 0.0};
    check_derivatives(*model, x, {}, {}, true);
  }
  {
    SCOPED_TRACE("bent");
    std::vector<Vec3> x = c->positions;
    for (Vec3& p : x) p = {p[0] * 1.02, p[1], 0.3 * p[0] * p[0] + 0.2 * p[0] * p[1]};
    check_derivatives(*model, x, {}, {}, false);
  }
}

TEST(ImplicitModelDerivatives, ContactsAndFrictionMatchCentralDifferences) {
  // Two triangles of one mesh facing each other: a vertex–triangle and an
  // edge–edge primitive contact inside the barrier, an external contact and
  // a friction record. Friction's Hessian is exact.
  std::vector<Vec3> v{{0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 0.1, 0.0},
                      {0.02, 0.02, 0.003}, {0.12, 0.01, 0.0035}, {0.01, 0.11, 0.004}};
  auto mesh = mesh::ClothMesh::make(v, {{0, 1, 2}, {3, 4, 5}});
  ASSERT_TRUE(mesh) << mesh.error().message();
  auto c = Cloth::make(*mesh, {.surface_density = 0.2, .contact_radius = 0.001});
  ASSERT_TRUE(c);
  auto settings = contact_settings(true, true);
  settings.thickness = 0.001;
  settings.activation_margin = 0.004;
  ASSERT_TRUE(c->set_contact_settings(settings));
  auto model = Model::make(*c, {0.0, 0.0, -kG}, {}, cell_material(), 0.01);
  ASSERT_TRUE(model);
  std::vector<SurfaceContact> contacts;
  // Vertex 3 against triangle 0, found as the implicit step finds it.
  auto self = collision::self_collision::SelfCollision::make(c->mesh(), settings);
  self.begin(c->mesh(), settings);
  ASSERT_TRUE(self.implicit_primitives(v, contacts));
  bool vt = false, ee = false;
  for (const auto& k : contacts) {
    vt = vt || std::holds_alternative<sf::Face>(k.feature_b);
    ee = ee || std::holds_alternative<sf::Edge>(k.feature_a);
  }
  ASSERT_TRUE(vt && ee) << contacts.size();
  SurfaceContact ground;
  ground.feature_a = sf::Vertex{4};
  ground.feature_b = sf::External{1, 0};
  ground.particles = {4, 0, 0, 0};
  ground.weights = {1.0, 0.0, 0.0, 0.0};
  ground.normal = {0.0, 0.0, 1.0};
  ground.point = {0.12, 0.01, 0.0};
  ground.thickness = 0.001;
  ground.kinetic_friction = 0.3;
  ground.static_friction = 0.3;
  contacts.push_back(ground);
  std::vector<Friction> frictions{{ground, {0.119, 0.012, 0.0}, 2.0}, {contacts[0], {0.001, -0.002, 0.0}, 1.5}};
  check_derivatives(*model, v, contacts, {}, false, 1e-8);
  check_derivatives(*model, v, {}, frictions, true, 1e-8);
}

TEST(ImplicitPrimitive, FeatureFormsAndMollifier) {
  // Each case: four points, the contact kind, and the expected squared
  // distance; the jets' gradients against central differences.
  struct Case {
    const char* name;
    bool edge_edge;
    std::array<Vec3, 4> x;
    double d2;
  };
  const Case cases[] = {
      {"above the face", false, {{{0.2, 0.2, 0.5}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 0.25},
      {"beside an edge", false, {{{0.5, -0.3, 0.4}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 0.25},
      {"beyond a corner", false, {{{-0.3, -0.4, 0.0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, 0.25},
      {"crossing edges", true, {{{0, 0, 0}, {1, 0, 0}, {0.5, -0.5, 0.5}, {0.5, 0.5, 0.5}}}, 0.25},
      {"edge end to edge", true, {{{0, 0, 0}, {1, 0, 0}, {1.3, -0.5, 0.4}, {1.3, 0.5, 0.4}}}, 0.25},
  };
  const std::vector<Vec3> rest{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceContact k;
    k.feature_a = c.edge_edge ? contact::SurfaceFeature{sf::Edge{{0, 1}}} : contact::SurfaceFeature{sf::Vertex{0}};
    k.feature_b = c.edge_edge ? contact::SurfaceFeature{sf::Edge{{2, 3}}} : contact::SurfaceFeature{sf::Face{0}};
    k.particles = {0, 1, 2, 3};
    auto D = primitive::distance_squared(k, primitive::seed(c.x));
    ASSERT_TRUE(D);
    EXPECT_NEAR(D->value, c.d2, 1e-14);
    for (int s = 0; s < 12; ++s) {
      auto xp = c.x, xm = c.x;
      xp[s / 3][s % 3] += 1e-7;
      xm[s / 3][s % 3] -= 1e-7;
      auto Dp = primitive::distance_squared(k, primitive::seed(xp));
      auto Dm = primitive::distance_squared(k, primitive::seed(xm));
      EXPECT_NEAR(D->grad[s], (Dp->value - Dm->value) / 2e-7, 1e-6);
    }
    const std::vector<Vec3> pos(c.x.begin(), c.x.end());
    EXPECT_EQ(primitive::normal_weight(k, pos, rest), 1.0);  // far from parallel, or vertex–triangle
  }
  // Exactly parallel edges: the mollifier is 0 with zero gradient, so the
  // whole term vanishes.
  SurfaceContact k;
  k.feature_a = sf::Edge{{0, 1}};
  k.feature_b = sf::Edge{{2, 3}};
  k.particles = {0, 1, 2, 3};
  k.thickness = 0.01;
  const std::vector<Vec3> parallel{{0, 0, 0}, {1, 0, 0}, {0.2, 0, 0.05}, {1.2, 0, 0.05}};
  EXPECT_EQ(primitive::normal_weight(k, parallel, rest), 0.0);
  auto t = primitive::gauss_newton(k, parallel, rest, 0.1, 10.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->energy, 0.0);
  EXPECT_EQ(t->curvature, 0.0);
  for (double g : t->energy_gradient) EXPECT_EQ(g, 0.0);
  // At the thickness the distance is unresolved; beyond the width the term
  // is all zeros.
  const std::vector<Vec3> touching{{0, 0, 0}, {1, 0, 0}, {0.5, -0.5, 0.01}, {0.5, 0.5, 0.01}};
  auto bad = primitive::gauss_newton(k, touching, rest, 0.1, 10.0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().get_if<error::cloth_error::UnresolvedSurfaceContact>());
  const std::vector<Vec3> far{{0, 0, 0}, {1, 0, 0}, {0.5, -0.5, 0.2}, {0.5, 0.5, 0.2}};
  auto zero = primitive::gauss_newton(k, far, rest, 0.1, 10.0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->energy, 0.0);
  EXPECT_EQ(zero->distance_gradient, (std::array<double, 12>{}));
}

TEST(ImplicitBarrier, Values) {
  EXPECT_FALSE(barrier(0.0, 1.0, 1.0));
  EXPECT_FALSE(barrier(NAN, 1.0, 1.0));
  EXPECT_TRUE(barrier(4.9406564584124654e-324, 1.0, 1.0));
  const auto at = barrier(1.0, 1.0, 1.0);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->value, 0.0);
  EXPECT_EQ(at->first, 0.0);
  const auto in = barrier(0.5, 1.0, 2.0);
  ASSERT_TRUE(in);
  EXPECT_DOUBLE_EQ(in->value, -2.0 * 0.25 * std::log(0.5));
  EXPECT_LT(in->first, 0.0);
  EXPECT_GT(in->second, 0.0);
}

// ---------------------------------------------------------------------------
// The step's tables and behaviours.

TEST(ImplicitStepValidation, TextsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Stepper&, solver::StepSettings&, cloth::ImplicitParams&)> edit;
    std::string message;  // empty: passes
  };
  const std::string p = "invalid cloth parameter: ";
  const Case cases[] = {
      {"iterations 0", [](Stepper&, solver::StepSettings& s, cloth::ImplicitParams&) { s.iterations = 0; },
       "iterations must be in 1..=1024"},
      {"iterations 1025", [](Stepper&, solver::StepSettings& s, cloth::ImplicitParams&) { s.iterations = 1025; },
       "iterations must be in 1..=1024"},
      {"dt above the substep", [](Stepper& r, solver::StepSettings& s, cloth::ImplicitParams&) { s.substep = r.dt * 0.999; },
       "substep duration"},
      {"1/dt² overflows", [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.dt = 1e-200; },
       "substep duration"},
      {"dt equal to the substep", [](Stepper&, solver::StepSettings&, cloth::ImplicitParams&) {}, ""},
      {"max contacts", [](Stepper&, solver::StepSettings& s, cloth::ImplicitParams&) { s.max_contacts = 0; },
       "max_contacts"},
      {"cap with 129 iterations",
       [](Stepper&, solver::StepSettings&, cloth::ImplicitParams& q) {
         q.approximate_cap = true;
         q.newton_iterations = 129;
       },
       "approximate cap policy requires baseline profile"},
      {"cap with the baseline",
       [](Stepper&, solver::StepSettings&, cloth::ImplicitParams& q) {
         q.approximate_cap = true;
         q.newton_iterations = 128;
         q.tolerance = 0.001;
         q.convergence_window = 3;
       },
       ""},
      {"negative axis stiffness", [](Stepper&, solver::StepSettings&, cloth::ImplicitParams& q) { q.axis_stiffness = -1.0; },
       "directional stiffness must be finite and non-negative"},
      {"poisson 0.5", [](Stepper&, solver::StepSettings&, cloth::ImplicitParams& q) { q.poisson_ratio = 0.5; },
       "implicit solver parameter"},
      {"gravity", [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.gravity[2] = INFINITY; }, "gravity"},
      {"no surface settings",
       [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { ASSERT_TRUE(r.cloth.set_contact_settings(std::nullopt)); },
       "implicit solver requires surface settings"},
      {"rigid contacts without continuous source",
       [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.source.continuous = false; },
       "implicit solver requires a positive barrier width and continuous surface contacts"},
      {"particle contacts", [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.source.report_particle_contacts = true; },
       "implicit solver requires surface contact callbacks"},
      {"target compliance",
       [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.targets.push_back({{0, 0, 0}, -1.0, 3}); },
       "implicit target compliance must be finite and non-negative"},
      {"target particle", [](Stepper& r, solver::StepSettings&, cloth::ImplicitParams&) { r.targets.push_back({{0, 0, 0}, 0.0, 999}); },
       "implicit target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s;
    s.surface = true;
    Stepper run(make_cloth(s), {}, 0.01);
    solver::StepSettings settings = step_settings(run.dt);
    cloth::ImplicitParams params = *run.cloth.implicit();
    c.edit(run, settings, params);
    const auto before = run.cloth.positions;
    auto r = implicit::step(run.cloth, run.gravity, settings, run.targets, run.source, params, run.workspace, run.dt);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<error::cloth_error::InvalidParameter>();
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->text, c.message);
    EXPECT_EQ(run.cloth.positions, before);
  }
}

TEST(ImplicitStepValidation, PinsAndTargetsOnParticles) {
  Sheet s;
  {
    SCOPED_TRACE("a pin beyond the particles");
    Stepper run(make_cloth(s), {}, 0.01);
    run.cloth.pins[81] = {0.0, 0.0, 0.0};
    auto r = run.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClothError(error::cloth_error::InvalidParticle{81}));
  }
  {
    SCOPED_TRACE("a target on a pin");
    Stepper run(make_cloth(s), {}, 0.01);
    run.cloth.pins[4] = run.cloth.positions[4];
    run.targets.push_back({{0, 0, 0}, -0.0, 4});
    auto r = run.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClothError(error::cloth_error::ConflictingTarget{4}));
  }
  {
    SCOPED_TRACE("everything fixed");
    Stepper run(make_cloth(s), {}, 0.01);
    for (std::uint32_t i = 0; i < 81; ++i) run.targets.push_back({run.cloth.positions[i], -0.0, i});
    run.targets[5].position[2] += 0.001;
    auto r = run.step();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_TRUE(r->implicit->converged);
    EXPECT_EQ(r->implicit->residual_rms, 0.0);
    EXPECT_NEAR(run.cloth.velocities[5][2], 0.1, 1e-12);
  }
}

TEST(ImplicitStep, PotentialFallsAtEveryAcceptedIterate) {
  Sheet s;
  s.surface = true;
  s.origin = {0.0, 0.01, 0.0};
  s.axis_v = {0.0, 1.0, 0.0};  // a vertical sheet falling edge-first onto the floor
  Stepper run(make_cloth(s), {Shape{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0}}, 0.01);
  std::uint64_t accepted = 0;
  testing::set_iterate_observer([&](std::uint64_t, double before, double after) {
    ++accepted;
    EXPECT_LT(after, before);
  });
  for (int n = 0; n < 20; ++n) {
    auto r = run.step();
    ASSERT_TRUE(r) << r.error().message();
  }
  testing::set_iterate_observer({});
  EXPECT_GT(accepted, 10u);
}

double lowest(const std::vector<Vec3>& x) {
  double y = INFINITY;
  for (const Vec3& p : x) y = std::min(y, p[1]);
  return y;
}

TEST(ImplicitStep, DrapesOnABoxAndABallWithoutPenetration) {
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"box", Shape{Shape::Kind::Box, {0.0, -0.05, 0.0}, {0.08, 0.05, 0.08}, 0.0}},
      {"ball", Shape{Shape::Kind::Ball, {0.0, -0.08, 0.0}, {}, 0.08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s;
    s.columns = s.rows = 13;
    s.width = s.length = 0.3;
    s.origin = {-0.15, 0.02, -0.15};
    s.axis_v = {0.0, 0.0, 1.0};
    s.surface = true;
    s.self = true;
    Stepper run(make_cloth(s), {c.shape}, 1.0 / 60.0);
    for (int n = 0; n < 40; ++n) {
      auto r = run.step();
      ASSERT_TRUE(r) << "step " << n << ": " << r.error().message();
      for (const Vec3& p : run.cloth.positions) {
        Vec3 normal;
        ASSERT_GT(c.shape.distance(p, normal), -0.002);
      }
    }
    // The sheet hangs over the shape: its rim fell below the top.
    EXPECT_LT(lowest(run.cloth.positions), -0.02);
  }
}

TEST(ImplicitStep, WarmNewtonIterationsAllocateNothingAndKeptStorageChangesNothing) {
  // A 33 × 33 sheet (over 1024 vertices and triangles, so the lanes split
  // every query) dropping onto a box with self-collision on: after a warm
  // substep, nothing between one accepted iterate and the next touches the
  // heap, on one lane and on four. The substep's own set-up (model, lanes)
  // is not a Newton iteration and is left out. A twin whose workspace drops
  // the step's kept storage before every substep ends bit for bit the same.
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "4 lanes" : "1 lane");
    Sheet s;
    s.columns = s.rows = 33;
    s.width = s.length = 0.5;
    s.origin = {-0.25, 0.01, -0.25};
    s.axis_v = {0.0, 0.0, 1.0};
    s.surface = true;
    s.self = true;
    s.material.parallel = parallel;
    const Shape box{Shape::Kind::Box, {0.0, -0.1, 0.0}, {0.15, 0.1, 0.15}, 0.0};
    Stepper run(make_cloth(s), {box}, 1.0 / 60.0);
    Stepper twin(make_cloth(s), {box}, 1.0 / 60.0);
    ASSERT_TRUE(run.step());
    std::vector<long> marks;
    marks.reserve(1024);
    std::vector<diagnostics::StepReport> reports;
    reports.reserve(4);
    testing::set_iterate_observer([&](std::uint64_t, double, double) { marks.push_back(zorvane_test::allocations()); });
    for (int n = 0; n < 2; ++n) {
      auto r = run.step();
      ASSERT_TRUE(r) << r.error().message();
      reports.push_back(*r);
      marks.push_back(-1);  // a substep's end: no iteration spans it
    }
    testing::set_iterate_observer({});
    std::size_t spans = 0;
    for (std::size_t k = 1; k < marks.size(); ++k) {
      if (marks[k - 1] < 0 || marks[k] < 0) continue;
      ++spans;
      EXPECT_EQ(marks[k] - marks[k - 1], 0) << "between accepted iterates " << k - 1 << " and " << k;
    }
    EXPECT_GT(spans, 2u) << "the substeps must take more than one Newton iteration";

    for (int n = 0; n < 3; ++n) {
      twin.workspace.step_storage().reset();
      auto r = twin.step();
      ASSERT_TRUE(r) << r.error().message();
      if (n == 0) continue;
      const auto& a = reports[static_cast<std::size_t>(n - 1)];
      EXPECT_EQ(r->work, a.work);
      EXPECT_EQ(r->iterations, a.iterations);
      EXPECT_EQ(r->contact_count, a.contact_count);
      EXPECT_EQ(r->implicit->energy, a.implicit->energy);
    }
    EXPECT_EQ(twin.cloth.positions, run.cloth.positions);
  }
}

// The threads of this process named as cloth lanes (Linux keeps the first
// 15 bytes of a name), by thread id.
std::vector<std::string> lane_threads() {
  std::vector<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("tarvex-cloth-la", 0) == 0) ids.push_back(task.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The lane threads once none is left, or after ten seconds: the kernel
// wakes a joiner before it takes the joined thread off the task list, so
// the threads of a pool just shut down can still be listed for a moment.
std::vector<std::string> lane_threads_gone() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto ids = lane_threads();
  while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ids = lane_threads();
  }
  return ids;
}

TEST(ImplicitStep, AClothsParallelStepsShareOnePoolUntilItsWorkspaceGoes) {
  // A 33 × 33 sheet (over 1024 triangles, so the elements run on the lanes)
  // on four lanes: the three lane threads started by the first step serve
  // the next ones, the same threads, and end with the workspace that keeps
  // them.
  // No pool of an earlier test is left.
  ASSERT_EQ(lane_threads_gone(), std::vector<std::string>{});
  {
    Sheet s;
    s.columns = s.rows = 33;
    s.width = s.length = 0.5;
    s.axis_v = {0.0, 0.0, 1.0};
    s.material.parallel = true;
    Stepper run(make_cloth(s), {}, 1.0 / 60.0);
    ASSERT_TRUE(run.step());
    const auto first = lane_threads();
    EXPECT_EQ(first.size(), 3u);
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(run.step());
    EXPECT_EQ(lane_threads(), first);
  }
  EXPECT_EQ(lane_threads_gone(), std::vector<std::string>{});
}

TEST(ImplicitStep, OneAndFourLanesAreBitIdentical) {
  // 48 × 48 vertices (over 1024 triangles) resting in the floor's barrier
  // band (a friction record per vertex, over 512) with self-collision on:
  // every lane-split part of the step runs.
  const auto run_with = [](bool parallel) {
    Sheet s;
    s.columns = s.rows = 48;
    s.width = s.length = 0.5;
    s.origin = {-0.25, 0.003, -0.25};
    s.axis_v = {0.0, 0.0, 1.0};
    s.surface = true;
    s.self = true;
    s.material.parallel = parallel;
    Stepper run(make_cloth(s), {Shape{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0}}, 1.0 / 60.0);
    std::vector<diagnostics::StepReport> reports;
    for (int n = 0; n < 3; ++n) {
      auto r = run.step();
      EXPECT_TRUE(r) << r.error().message();
      if (r) reports.push_back(*r);
    }
    return std::pair{run.cloth.positions, reports};
  };
  const auto [x1, r1] = run_with(false);
  const auto [x4, r4] = run_with(true);
  ASSERT_EQ(r1.size(), r4.size());
  EXPECT_EQ(x1, x4);
  for (std::size_t i = 0; i < r1.size(); ++i) {
    EXPECT_EQ(r1[i].work, r4[i].work);
    EXPECT_EQ(r1[i].iterations, r4[i].iterations);
    EXPECT_EQ(r1[i].contact_count, r4[i].contact_count);
    EXPECT_EQ(r1[i].implicit->energy, r4[i].implicit->energy);
    EXPECT_EQ(r1[i].implicit->residual_max, r4[i].implicit->residual_max);
  }
}

}  // namespace cloth_implicit_test
}  // namespace tarvex_cloth_core::implicit

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_test {

TEST(ImplicitStep, TheSubstepEntryHandsImplicitClothsHere) {
  Sheet s;
  s.surface = true;
  s.origin = {0.0, 0.004, 0.0};
  Stepper direct(make_cloth(s), {Shape{Shape::Kind::Plane, {0, -0.001, 0}, {0, 1, 0}, 0}}, 0.01);
  Stepper entry(make_cloth(s), {Shape{Shape::Kind::Plane, {0, -0.001, 0}, {0, 1, 0}, 0}}, 0.01);
  auto solver = solver::Solver::make();
  for (int n = 0; n < 3; ++n) {
    auto a = direct.step();
    auto b = solver.step_with_surface_targets(entry.cloth, entry.gravity, step_settings(entry.dt), {}, {}, entry.dt,
                                              entry.source);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(a->iterations, b->iterations);
  }
  EXPECT_EQ(direct.cloth.positions, entry.cloth.positions);
  const constraints::target::SurfaceTarget target{};
  auto refused = solver.step_with_surface_targets(entry.cloth, entry.gravity, step_settings(entry.dt), {},
                                                  std::span(&target, 1), entry.dt, entry.source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid parameter: implicit solver currently supports particle targets only");
}

}  // namespace cloth_implicit_test
}  // namespace tarvex_cloth_core::implicit

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_test {

TEST(ImplicitStep, FailuresLeaveTheClothAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Stepper&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"a NaN force on one particle", [](Stepper& r) { r.cloth.forces[40][0] = NAN; },
       "non-finite simulation state; substep not committed"},
      {"a retained-contact budget of 1",
       [](Stepper& r) {
         auto s = *r.cloth.contact_settings();
         s.max_retained_contacts = 1;
         ASSERT_TRUE(r.cloth.set_contact_settings(s));
       },
       "surface collision RetainedContacts budget exceeded (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet s;
    s.surface = true;
    s.origin = {0.0, 0.003, 0.0};
    s.axis_v = {0.0, 0.0, 1.0};  // flat, resting in the floor's barrier
    Stepper run(make_cloth(s), {Shape{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0}}, 0.01);
    ASSERT_TRUE(run.step());
    c.edit(run);
    const Cloth before = run.cloth;
    auto r = run.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(run.cloth.positions, before.positions);
    EXPECT_EQ(run.cloth.previous_positions, before.previous_positions);
    EXPECT_EQ(run.cloth.velocities, before.velocities);
  }
}

}  // namespace cloth_implicit_test
}  // namespace tarvex_cloth_core::implicit

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_test {

TEST(ImplicitStep, AHardTargetThroughTheFloorFailsTheStartSweep) {
  // The start puts a hard-targeted particle under the floor; the push-out
  // cannot move a fixed particle, so the start is never certified.
  Sheet s;
  s.surface = true;
  s.origin = {0.0, 0.02, 0.0};
  s.axis_v = {0.0, 0.0, 1.0};
  Stepper run(make_cloth(s), {Shape{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0}}, 0.01);
  run.targets.push_back({{run.cloth.positions[40][0], -0.05, run.cloth.positions[40][2]}, 0.0, 40});
  auto r = run.step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClothError(error::cloth_error::ImplicitSolverFailed{"grasp initialization sweep", 0}));
}

}  // namespace cloth_implicit_test
}  // namespace tarvex_cloth_core::implicit

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_test {

TEST(ImplicitStep, AnUnconvergedBudgetFailsWithItsCount) {
  // A sheet released 20 % stretched cannot settle to 1e-12 m/s in three
  // Newton iterations.
  Sheet s;
  s.material.newton_iterations = 3;
  s.material.tolerance = 1e-12;
  Stepper run(make_cloth(s), {}, 0.01);
  for (Vec3& p : run.cloth.positions) p = {1.2 * p[0], 1.2 * p[1], p[2]};
  auto r = run.step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClothError(error::cloth_error::ImplicitSolverFailed{"Newton iteration budget", 3}));
  EXPECT_EQ(r.error().message(),
            "implicit solver failed during Newton iteration budget after 3 iterations; substep not committed");
}

}  // namespace cloth_implicit_test
}  // namespace tarvex_cloth_core::implicit
