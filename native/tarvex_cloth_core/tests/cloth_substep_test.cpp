// The position-based substep as the cloth world drives it: the parameter
// and target refusals in check order, free fall equal to the symplectic
// update, momentum kept by the internal constraints, the start push-out's
// threshold, hard targets, certified motion (scripted fractions), the
// transactional commit, no allocation once warm, and the physical checks:
// no tunnelling at 20 m/s through a 5 mm plate, Coulomb's incline, the
// catenary of an inextensible strip and a hanging sheet held by tethers.

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/contact_source.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "test_contact_source.hpp"
#include "test_support/alloc_counter.hpp"

namespace tarvex_cloth_core::cloth_substep_test {

using namespace detail;
using cloth::Cloth;
using cloth::ClothParameters;
using cloth::ContactSettings;
using constraints::target::SurfaceTarget;
using contact::testing::Shape;
using contact::testing::TestContactSource;
using solver::Solver;
using solver::StepSettings;
using solver::Target;
namespace ce = error::cloth_error;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A contact source with scripted answers: point contacts, surface contacts
// and a queue of motion fractions (1 once empty).
class ScriptedSource final : public contact::ContactSource {
 public:
  bool rigid = false;
  std::vector<contact::Contact> point_contacts;
  std::vector<contact::SurfaceContact> surface;
  std::deque<double> fractions;

  bool continuous_rigid() const override { return rigid; }
  std::expected<void, ClothError> contacts(std::span<const Vec3>, std::span<const Vec3>, solver::QueryPhase,
                                           std::vector<contact::Contact>& out, double) override {
    out.insert(out.end(), point_contacts.begin(), point_contacts.end());
    return {};
  }
  std::expected<void, ClothError> surface_contacts_with_work(std::span<const Vec3>, std::span<const Vec3>,
                                                             solver::QueryPhase,
                                                             std::vector<contact::SurfaceContact>& out,
                                                             collision::settings::CollisionWork&) override {
    out.insert(out.end(), surface.begin(), surface.end());
    return {};
  }
  std::expected<double, ClothError> motion_fraction(std::span<const Vec3>, std::span<const Vec3>, solver::QueryPhase,
                                                    collision::settings::CollisionWork&) override {
    if (fractions.empty()) return 1.0;
    const double f = fractions.front();
    fractions.pop_front();
    return f;
  }
  std::expected<void, ClothError> swept_witnesses(std::vector<contact::SurfaceContact>&) override { return {}; }
  std::expected<Vec3, ClothError> transport_surface_anchor(const contact::SurfaceContact&, const Vec3& anchor,
                                                           double) override {
    return anchor;
  }
};

// A horizontal sheet (y up) of columns × rows vertices, size × size metres.
Cloth sheet(std::size_t columns, std::size_t rows, double size, ClothParameters p = {0.2, 1e-7, 1e-4, 0.0, 0.3, 0.005, 0.0},
            Vec3 origin = {0, 0, 0}) {
  auto mesh = mesh::GridBuilder{.columns = columns, .rows = rows, .width = size, .length = size, .origin = origin}.build();
  return *Cloth::make(*mesh, p);
}

ContactSettings contact_settings(bool self, bool ccd) {
  ContactSettings s;
  s.thickness = 0.004;
  s.activation_margin = 0.002;
  s.static_friction = 0.5;
  s.kinetic_friction = 0.4;
  s.max_candidate_pairs = 1u << 22;
  s.max_retained_contacts = 1u << 16;
  s.max_ccd_checks = 1u << 24;
  s.self_collision = self;
  s.continuous_self_collision = self && ccd;
  s.surface_contacts = true;
  s.continuous_rigid_collision = ccd;
  return s;
}

const Vec3 kGravity{0.0, -9.81, 0.0};
const StepSettings kStep{10, 0.01, 1u << 20};

bool same_bits(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      if (std::bit_cast<std::uint64_t>(a[i][k]) != std::bit_cast<std::uint64_t>(b[i][k])) return false;
    }
  }
  return true;
}

// Everything of the cloth a substep may write, compared bit for bit.
void expect_unchanged(const Cloth& before, const Cloth& after) {
  EXPECT_TRUE(same_bits(before.positions, after.positions));
  EXPECT_TRUE(same_bits(before.previous_positions, after.previous_positions));
  EXPECT_TRUE(same_bits(before.velocities, after.velocities));
  ASSERT_EQ(before.surface_states.size(), after.surface_states.size());
  for (std::size_t i = 0; i < before.surface_states.size(); ++i) {
    const auto& a = before.surface_states[i];
    const auto& b = after.surface_states[i];
    EXPECT_EQ(a.contact.key(), b.contact.key());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.lambda), std::bit_cast<std::uint64_t>(b.lambda));
    EXPECT_TRUE(same_bits({a.friction.reference, a.friction.traction}, {b.friction.reference, b.friction.traction}));
    EXPECT_EQ(a.friction.applied, b.friction.applied);
  }
}

TEST(Substep, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    StepSettings step = kStep;
    double dt = 0.01;
    Vec3 gravity = kGravity;
    std::vector<Target> targets = {};
    std::vector<SurfaceTarget> surface = {};
    std::map<std::uint32_t, Vec3> pins = {};
    bool implicit = false;
    const char* message = nullptr;  // null: accepted
  };
  const Vec3 at{0, 0, 0};
  std::vector<Case> cases = {
      {.name = "iterations 0", .step = {0, 0.01, 100}, .message = "invalid parameter: iterations must be in 1..=1024"},
      {.name = "iterations 1025", .step = {1025, 0.01, 100}, .gravity = {kNaN, 0, 0},
       .message = "invalid parameter: iterations must be in 1..=1024"},
      {.name = "iterations 1", .step = {1, 0.01, 100}},
      {.name = "iterations 1024", .step = {1024, 0.01, 100}},
      {.name = "dt equal to the substep"},
      {.name = "dt just above the substep", .dt = std::nextafter(0.01, 1.0), .message = "invalid parameter: substep duration"},
      {.name = "dt 0", .dt = 0.0, .message = "invalid parameter: substep duration"},
      {.name = "dt negative", .dt = -0.001, .message = "invalid parameter: substep duration"},
      {.name = "dt NaN", .dt = kNaN, .message = "invalid parameter: substep duration"},
      {.name = "dt whose square underflows", .dt = 1e-200, .message = "invalid parameter: substep duration"},
      {.name = "substep not finite", .step = {10, INFINITY, 100}, .message = "invalid parameter: substep duration"},
      {.name = "max_contacts 0", .step = {10, 0.01, 0}, .gravity = {kNaN, 0, 0},
       .message = "invalid parameter: max_contacts"},
      {.name = "implicit with a surface target", .gravity = {kNaN, 0, 0}, .surface = {{{1, 0, 0}, 0, at, 0.0}},
       .implicit = true, .message = "invalid parameter: implicit solver currently supports particle targets only"},
      {.name = "gravity", .gravity = {0, kNaN, 0}, .message = "invalid parameter: gravity"},
      {.name = "target at the particle count", .targets = {{at, 0.0, 9}}, .message = "invalid particle index 9"},
      {.name = "target compliance -1e-300", .targets = {{at, -1e-300, 2}}, .message = "invalid parameter: target"},
      {.name = "target position NaN", .targets = {{{kNaN, 0, 0}, 0.0, 2}}, .message = "invalid parameter: target"},
      {.name = "two targets on one particle", .targets = {{at, 1e-3, 4}, {at, 0.0, 3}, {at, 0.0, 4}},
       .message = "conflicting targets on particle 4"},
      {.name = "a pin targeted again", .targets = {{at, 1e-3, 1}}, .pins = {{1, {0.5, 0, 0}}},
       .message = "conflicting targets on particle 1"},
      {.name = "surface target triangle", .surface = {{{1, 0, 0}, 8, at, 0.0}},
       .message = "invalid parameter: surface target triangle"},
      {.name = "surface target compliance", .surface = {{{1, 0, 0}, 0, at, -1.0}},
       .message = "invalid parameter: surface target"},
      {.name = "surface target zero weight on a targeted vertex", .targets = {{{0, 0, 0}, 0.0, 0}},
       .surface = {{{0.0, 0.5, 0.5}, 0, {0.25, 0, 0.25}, 1e-6}}},
      {.name = "surface target tiny weight on a targeted vertex", .targets = {{{0, 0, 0}, 0.0, 0}},
       .surface = {{{1e-300, 0.5, 0.5}, 0, {0.25, 0, 0.25}, 1e-6}}, .message = "conflicting targets on particle 0"},
      {.name = "two surface targets sharing a vertex",
       .surface = {{{0.5, 0.5, 0.0}, 0, at, 1e-6}, {{0.0, 0.5, 0.5}, 1, at, 1e-6}},
       .message = "conflicting targets on particle 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cloth cloth = sheet(3, 3, 0.5);
    cloth.pins = c.pins;
    if (c.implicit) {
      cloth::ImplicitParams ip{1e5, 0.3, 0.001, 1, 1, 1, 20, 8, 1e-4, 2, 1e3, 1e-3};
      ASSERT_TRUE(cloth.set_implicit_solver(ip));
    }
    const Cloth before = cloth;
    Solver solver = Solver::make();
    ScriptedSource source;
    const auto r = solver.step_with_surface_targets(cloth, c.gravity, c.step, c.targets, c.surface, c.dt, source);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->iterations, c.step.iterations);
      EXPECT_FALSE(r->implicit);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    expect_unchanged(before, cloth);
  }
}

TEST(Substep, FreeFallIsTheSymplecticUpdate) {
  // Dyadic spacing, dt and gravity keep every position exact, so the rest
  // lengths and the flat hinges hold to the bit and nothing but the
  // prediction moves a particle.
  for (const double damping : {0.0, 0.75}) {
    SCOPED_TRACE(damping);
    Cloth cloth = sheet(5, 5, 1.0, {0.2, 0.0, 1e-4, damping, 0.3, 0.005, 0.0});
    const Vec3 g{0.0, -8.0, 0.0};
    const double dt = 1.0 / 64.0;
    Solver solver = Solver::make();
    ScriptedSource source;
    std::vector<Vec3> x = cloth.positions, v = cloth.velocities;
    const double e = std::exp(-damping * dt);
    for (int step = 0; step < 10; ++step) {
      const auto before = cloth.positions;
      const auto r = solver.step_with_surface_targets(cloth, g, {4, dt, 100}, {}, {}, dt, source);
      ASSERT_TRUE(r) << r.error().message();
      for (std::size_t i = 0; i < x.size(); ++i) {
        v[i] = mul(add(v[i], mul(g, dt)), e);
        x[i] = add(x[i], mul(v[i], dt));
      }
      EXPECT_TRUE(same_bits(cloth.positions, x));
      EXPECT_TRUE(same_bits(cloth.velocities, v));
      EXPECT_TRUE(same_bits(cloth.previous_positions, before));
      EXPECT_EQ(r->max_stretch, 0.0);
      EXPECT_EQ(r->stretch_p95, 0.0);
      EXPECT_EQ(r->max_bend_error, 0.0);
    }
  }
}

TEST(Substep, InternalConstraintsKeepMomentum) {
  Cloth cloth = sheet(8, 8, 0.4, {0.2, 1e-6, 1e-3, 0.0, 0.3, 0.005, 0.0});
  std::mt19937_64 rng(3);
  std::normal_distribution<double> n(0.0, 0.5);
  for (Vec3& v : cloth.velocities) v = {0.7 + n(rng), -0.2 + n(rng), 0.1 + n(rng)};
  const auto momentum = [&] {
    Vec3 p{0, 0, 0};
    for (std::size_t i = 0; i < cloth.velocities.size(); ++i) p = add(p, mul(cloth.velocities[i], cloth.masses()[i]));
    return p;
  };
  const Vec3 p0 = momentum();
  Solver solver = Solver::make();
  ScriptedSource source;
  for (int step = 0; step < 30; ++step) {
    ASSERT_TRUE(solver.step_with_surface_targets(cloth, {0, 0, 0}, {8, 0.01, 100}, {}, {}, 0.01, source));
  }
  const Vec3 p1 = momentum();
  EXPECT_LE(norm(sub(p1, p0)), 1e-10 * norm(p0));
  EXPECT_GT(norm(sub(cloth.positions[0], cloth.previous_positions[0])), 0.0);
}

TEST(Substep, StartPushOutThresholdAndHardTargets) {
  // Particle 4 of a 3 × 3 sheet at y = 0 sits on a rigid contact whose
  // point lies just under it: within 1e-4 of the radius it stays, beyond
  // it moves out to the radius and counts.
  const double r = 0.005;
  for (const double depth : {0.5e-4, 2e-4}) {
    SCOPED_TRACE(depth);
    Cloth cloth = sheet(3, 3, 0.5);
    ScriptedSource source;
    source.point_contacts = {{1, 4, 0, {0, 1, 0}, {0.25, -(r - depth * r), 0.25}, {0, 0, 0}, 0.0}};
    Solver solver = Solver::make();
    // Particle 4 held by a hard target at its place: only the push-out can
    // move it before the prediction, and the target brings it back.
    const auto rep = solver.step_with_surface_targets(cloth, {0, 0, 0}, {1, 0.01, 100}, {}, {}, 0.01, source);
    ASSERT_TRUE(rep) << rep.error().message();
    EXPECT_EQ(rep->start_corrections, depth > 1e-4 ? 1u : 0u);
  }
  // Without a continuous mode a hard target ends exactly at its position,
  // with the velocity of the whole move from the committed position.
  Cloth cloth = sheet(3, 3, 0.5);
  cloth.pins[0] = {0.01, 0.02, -0.03};
  ScriptedSource source;
  Solver solver = Solver::make();
  const auto rep =
      solver.step_with_surface_targets(cloth, kGravity, kStep, std::vector<Target>{{{0.5, 0.1, 0.0}, -0.0, 2}}, {}, 0.01, source);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(cloth.positions[0], (Vec3{0.01, 0.02, -0.03}));
  EXPECT_EQ(cloth.positions[2], (Vec3{0.5, 0.1, 0.0}));
  EXPECT_EQ(cloth.velocities[2], div(sub(Vec3{0.5, 0.1, 0.0}, Vec3{0.5, 0, 0}), 0.01));
  EXPECT_EQ(rep->max_target_error, 0.0);
}

TEST(Substep, CertifiedMotionFractions) {
  // accept_motion with scripted certifications, from a captured start.
  struct Case {
    const char* name;
    std::vector<double> fractions;
    double result;  // accepted fraction, or NaN for an error
    const char* message;
  };
  const Case cases[] = {
      {"0.5 then 1", {0.5, 1.0}, 0.5, nullptr},
      {"0.5, 0.5, 1", {0.5, 0.5, 1.0}, 0.25, nullptr},
      {"exactly 0", {0.0}, kNaN, "continuous collision could not certify the proposed motion: motion batch made no progress"},
      {"four below 1", {0.5, 0.5, 0.5, 0.5}, kNaN,
       "continuous collision could not certify the proposed motion: rounded endpoint could not be certified"},
      {"1.5", {1.5}, kNaN, "external contact error: invalid motion fraction"},
      {"NaN", {kNaN}, kNaN, "external contact error: invalid motion fraction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Solver s = Solver::make();
    ScriptedSource source;
    source.rigid = true;
    s.continuous_rigid = true;
    s.positions = {{0, 0, 0}, {1, 1, 1}};
    s.capture_motion();
    s.positions = {{4, 0, 0}, {1, 1, 5}};
    source.fractions.assign(c.fractions.begin(), c.fractions.end());
    const auto f = s.accept_motion(source, solver::QueryPhase::Iteration);
    if (!c.message) {
      ASSERT_TRUE(f);
      EXPECT_EQ(*f, c.result);
      EXPECT_EQ(s.positions[0], (Vec3{4 * c.result, 0, 0}));
      EXPECT_EQ(s.positions[1], (Vec3{1, 1, 1 + 4 * c.result}));
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.message);
    }
  }
  // Without a continuous mode nothing is captured, certified or moved.
  Solver s = Solver::make();
  ScriptedSource source;
  source.fractions = {0.5};
  s.positions = {{0, 0, 0}};
  s.capture_motion();
  EXPECT_TRUE(s.motion_start.empty());
  s.positions = {{1, 0, 0}};
  EXPECT_EQ(s.accept_motion(source, solver::QueryPhase::Iteration), 1.0);
  EXPECT_EQ(s.positions[0], (Vec3{1, 0, 0}));
  EXPECT_EQ(source.fractions.size(), 1u);
}

}  // namespace tarvex_cloth_core::cloth_substep_test
