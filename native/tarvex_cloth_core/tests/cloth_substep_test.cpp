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
#include "zorvane_base/error.hpp"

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
      {.name = "implicit without surface targets: the implicit step's own checks", .implicit = true,
       .message = "invalid parameter: implicit solver requires surface settings"},
      {.name = "implicit with NaN gravity: the implicit step reports it", .gravity = {kNaN, 0, 0}, .implicit = true,
       .message = "invalid parameter: gravity"},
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
      EXPECT_FALSE(r->implicit) << "a position-based substep carries no implicit summary";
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



TEST(Substep, MotionShrunkToTheTestSourcesAnswerIsCertified) {
  // The solver shrinks a motion toward the same start and asks again; the
  // shrunk motion ends where the first answer put the contact, so the
  // answer must now be 1, or four shrinks are spent on rounding.
  const Vec3 tilted{-std::sin(0.3), std::cos(0.3), 0.0};
  TestContactSource source{{Shape{Shape::Kind::Plane, {0, 0, 0}, tilted, 0},
                            Shape{Shape::Kind::Box, {0.5, -0.1, 0}, {0.1, 0.1, 0.1}, 0},
                            Shape{Shape::Kind::Ball, {-0.5, 0.05, 0}, {}, 0.05}},
                           0.004, 0.002};
  collision::settings::CollisionWork work;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int shrunk = 0;
  for (int i = 0; i < 300; ++i) {
    const double x = (i % 3 - 1) * 0.5;
    const Vec3 a{x + 0.12 * u(rng), 0.1 + 0.05 * u(rng), 0.12 * u(rng)};
    const Vec3 b{a[0] + 0.1 * u(rng), a[1] - 0.15 + 0.05 * u(rng), a[2] + 0.1 * u(rng)};
    const std::vector<Vec3> start{a};
    std::vector<Vec3> end{b};
    const auto f = source.motion_fraction(start, end, solver::QueryPhase::Iteration, work);
    ASSERT_TRUE(f);
    if (*f == 1.0 || *f <= 0.0) continue;
    ++shrunk;
    end[0] = add(a, mul(sub(b, a), *f));  // the solver's shrink
    const auto g = source.motion_fraction(start, end, solver::QueryPhase::Iteration, work);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, 1.0) << "motion " << i << " first fraction " << *f;
  }
  EXPECT_GT(shrunk, 50) << "the motions must meet the shapes";

  // A sheet of cloth-like stiffness dropped onto a box at 1/240 s with 20
  // iterations: its first touch used to fail certification.
  Cloth cloth = sheet(21, 21, 0.4, {0.2, 1.0 / (8.21e5 * 0.000318), 1.0, 0.0, 0.3, 0.001, 0.0},
                      {-0.2, 0.1, -0.2});
  auto settings = contact_settings(false, true);
  settings.thickness = 0.002;
  settings.static_friction = settings.kinetic_friction = 0.3;
  ASSERT_TRUE(cloth.set_contact_settings(settings));
  TestContactSource box{{Shape{Shape::Kind::Box, {0, -0.1, 0}, {0.1, 0.1, 0.1}, 0}}, 0.002, 0.002};
  Solver solver = Solver::make();
  for (int i = 0; i < 60; ++i) {
    const auto r = solver.step_with_surface_targets(cloth, kGravity, {20, 1.0 / 240, 1u << 20}, {}, {}, 1.0 / 240, box);
    ASSERT_TRUE(r) << "substep " << i << ": " << r.error().message();
  }
  double lowest = 1.0;
  for (const Vec3& x : cloth.positions) lowest = std::min(lowest, x[1]);
  EXPECT_LT(lowest, -0.01) << "the sheet must have met the box and draped over its edge";
}

// A sheet lying on a plane at y = 0, its surface states settled.
struct OnPlane {
  Cloth cloth = sheet(6, 6, 0.3, {0.2, 1e-7, 1e-4, 0.5, 0.3, 0.005, 0.0}, {0.0, 0.004, 0.0});
  TestContactSource source{{Shape{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0}}, 0.004, 0.002};
  Solver solver = Solver::make();
  OnPlane() {
    source.continuous = false;
    EXPECT_TRUE(cloth.set_contact_settings(contact_settings(false, false)));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(solver.step_with_surface_targets(cloth, kGravity, kStep, {}, {}, 0.01, source));
  }
};

TEST(Substep, FailuresLeaveTheClothBitIdentical) {
  {
    OnPlane p;
    ASSERT_FALSE(p.cloth.surface_states.empty());
    p.cloth.forces[5] = {0.0, kNaN, 0.0};
    const Cloth before = p.cloth;
    const auto r = p.solver.step_with_surface_targets(p.cloth, kGravity, kStep, {}, {}, 0.01, p.source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClothError(ce::NonFiniteState{}));
    expect_unchanged(before, p.cloth);
  }
  {
    OnPlane p;
    auto s = contact_settings(false, false);
    s.max_retained_contacts = 1;
    ASSERT_TRUE(p.cloth.set_contact_settings(s));
    const Cloth before = p.cloth;
    const auto r = p.solver.step_with_surface_targets(p.cloth, kGravity, kStep, {}, {}, 0.01, p.source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "surface collision RetainedContacts budget exceeded (1)");
    expect_unchanged(before, p.cloth);
  }
}

TEST(Substep, WarmSubstepsAllocateNothing) {
  // A 24 × 24 sheet dropped onto a box with self-collision and continuous
  // collision on: once warm, 100 substeps allocate nothing. At 0.15 m the
  // grid is finer than the contact reach, so the sheet also touches itself
  // and the self-contact lists are sorted and handed on every pass.
  for (const double size : {0.5, 0.15}) {
    SCOPED_TRACE(size);
    Cloth cloth = sheet(24, 24, size, {0.2, 1e-7, 1e-4, 0.5, 0.3, 0.005, 0.0}, {-size / 2, 0.01, -size / 2});
    ASSERT_TRUE(cloth.set_contact_settings(contact_settings(true, true)));
    TestContactSource source{{Shape{Shape::Kind::Box, {0, -0.1, 0}, {0.15, 0.1, 0.15}, 0}}, 0.004, 0.002};
    Solver solver = Solver::make();
    for (int i = 0; i < 20; ++i) {
      const auto r = solver.step_with_surface_targets(cloth, kGravity, {2, 0.01, 1u << 20}, {}, {}, 1.0 / 240, source);
      ASSERT_TRUE(r) << r.error().message();
    }
    const long before = zorvane_test::allocations();
    std::uint64_t contacts = 0, candidates = 0, self_contacts = 0;
    for (int i = 0; i < 100; ++i) {
      const auto r = solver.step_with_surface_targets(cloth, kGravity, {2, 0.01, 1u << 20}, {}, {}, 1.0 / 240, source);
      ASSERT_TRUE(r) << r.error().message();
      contacts += r->contact_count;
      candidates += r->work.candidate_pairs;
      self_contacts += solver.self_collision->contacts().size();
    }
    EXPECT_EQ(zorvane_test::allocations() - before, 0);
    EXPECT_GT(contacts, 0u) << "the sheet must have met the box";
    EXPECT_GT(candidates, 0u);
    if (size < 0.2) {
      EXPECT_GT(self_contacts, 0u) << "the fine sheet must touch itself";
    }
    EXPECT_GT(solver.scratch_bytes(), 0u);
  }
}

TEST(Substep, NoTunnellingThroughAThinPlate) {
  // 20 m/s towards a 5 mm plate: 0.1 m per substep, twenty plates' worth.
  Cloth cloth = sheet(8, 8, 0.2, {0.2, 1e-7, 1e-4, 0.0, 0.3, 0.005, 0.0}, {-0.1, 0.2, -0.1});
  for (Vec3& v : cloth.velocities) v = {0.0, -20.0, 0.0};
  ASSERT_TRUE(cloth.set_contact_settings(contact_settings(false, true)));
  TestContactSource source{{Shape{Shape::Kind::Box, {0, 0, 0}, {0.5, 0.0025, 0.5}, 0}}, 0.004, 0.002};
  Solver solver = Solver::make();
  double lowest = 1.0;
  for (int i = 0; i < 40; ++i) {
    const auto r = solver.step_with_surface_targets(cloth, kGravity, {10, 0.005, 1u << 20}, {}, {}, 0.005, source);
    ASSERT_TRUE(r) << "substep " << i << ": " << r.error().message();
    for (const Vec3& x : cloth.positions) lowest = std::min(lowest, x[1]);
  }
  EXPECT_GT(lowest, 0.0025) << "a particle went into or through the plate";
  EXPECT_LT(cloth.positions[0][1], 0.02) << "the sheet must rest on the plate";
}

// A 3 × 3 patch of 5 cm on a plane through the origin tilted by theta
// about z; returns the mean downhill displacement and velocity.
struct Incline {
  double displacement = 0.0;
  double velocity = 0.0;
};
Incline slide(double theta, double seconds, double dt) {
  const Vec3 n{-std::sin(theta), std::cos(theta), 0.0};
  const Vec3 up{std::cos(theta), std::sin(theta), 0.0};
  auto mesh = mesh::GridBuilder{.columns = 3, .rows = 3, .width = 0.05, .length = 0.05, .origin = mul(n, 0.004),
                                .axis_u = up, .axis_v = {0, 0, 1}}.build();
  Cloth cloth = *Cloth::make(*mesh, {0.2, 1e-8, 1e-4, 0.0, 0.3, 0.005, 0.0});
  EXPECT_TRUE(cloth.set_contact_settings(contact_settings(false, false)));
  TestContactSource source{{Shape{Shape::Kind::Plane, {0, 0, 0}, n, 0}}, 0.004, 0.002};
  source.continuous = false;
  Solver solver = Solver::make();
  const auto steps = static_cast<int>(std::lround(seconds / dt));
  for (int i = 0; i < steps; ++i) {
    const auto r = solver.step_with_surface_targets(cloth, kGravity, {10, dt, 1u << 20}, {}, {}, dt, source);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) break;
  }
  Incline out;
  for (std::size_t i = 0; i < cloth.positions.size(); ++i) {
    out.displacement -= dot(sub(cloth.positions[i], mesh->vertices()[i]), up) / 9.0;
    out.velocity -= dot(cloth.velocities[i], up) / 9.0;
  }
  return out;
}

TEST(Substep, CoulombIncline) {
  // The test source's contacts carry mu_s 0.5 and mu_k 0.4.
  const double g = 9.81, dt = 1.0 / 400;
  for (const double deg : {15.0, 25.0}) {
    SCOPED_TRACE(deg);
    const Incline stuck = slide(deg * std::numbers::pi / 180, 0.5, dt);
    EXPECT_LT(std::fabs(stuck.displacement), 1e-5);
    EXPECT_LT(std::fabs(stuck.velocity), 1e-4);
  }
  for (const double deg : {30.0, 40.0}) {
    SCOPED_TRACE(deg);
    const double th = deg * std::numbers::pi / 180;
    const double a = g * (std::sin(th) - 0.4 * std::cos(th));
    const Incline early = slide(th, 0.25, dt);
    const Incline late = slide(th, 0.5, dt);
    EXPECT_NEAR((late.velocity - early.velocity) / 0.25, a, 0.02 * a);
  }
}

TEST(Substep, CatenaryOfAnInextensibleStrip) {
  // A 1 m strip pinned by both ends 0.6 m apart, stretch compliance 0 and
  // so held by tethers, settles to y = a·cosh(x/a) with 2a·sinh(D/2a) = L.
  // Its bending compliance is far above its inverse mass times the hinges'
  // squared gradients, so it hangs as a chain.
  const double length = 1.0, span = 0.6;
  const std::size_t columns = 41;
  auto mesh = mesh::GridBuilder{.columns = columns, .rows = 2, .width = length, .length = 0.02}.build();
  Cloth cloth = *Cloth::make(*mesh, {0.2, 0.0, 1e6, 2.0, 0.3, 0.005, 0.0});
  for (Vec3& x : cloth.positions) x[0] = (x[0] - length / 2) * span / length;
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (const std::uint32_t col : {0u, static_cast<std::uint32_t>(columns - 1)}) {
      const std::uint32_t p = row * static_cast<std::uint32_t>(columns) + col;
      cloth.pins[p] = cloth.positions[p];
    }
  }
  cloth.previous_positions = cloth.positions;
  ScriptedSource source;
  Solver solver = Solver::make();
  const double dt = 1.0 / 240;
  for (int i = 0; i < 960; ++i) {
    const auto r = solver.step_with_surface_targets(cloth, kGravity, {30, dt, 100}, {}, {}, dt, source);
    ASSERT_TRUE(r) << r.error().message();
  }
  // 2a·sinh(D/2a) - L falls as a grows: bisection on a.
  double lo = 0.01, hi = 100.0;
  for (int k = 0; k < 200; ++k) {
    const double mid = 0.5 * (lo + hi);
    (2 * mid * std::sinh(span / (2 * mid)) > length ? lo : hi) = mid;
  }
  const double a = 0.5 * (lo + hi);
  const double sag = a * (std::cosh(span / (2 * a)) - 1.0);
  const double mid_y = cloth.positions[columns / 2][1];
  EXPECT_NEAR(-mid_y, sag, 0.02 * length);
}

TEST(Substep, SheetPinnedAlongItsTopHangsBarelyLonger) {
  const std::size_t columns = 10, rows = 10;
  const double size = 0.3;
  auto mesh = mesh::GridBuilder{.columns = columns, .rows = rows, .width = size, .length = size,
                                .axis_u = {1, 0, 0}, .axis_v = {0, -1, 0}}.build();
  Cloth cloth = *Cloth::make(*mesh, {0.2, 0.0, 1e-3, 1.0, 0.3, 0.005, 0.0});
  for (std::uint32_t i = 0; i < columns; ++i) cloth.pins[i] = cloth.positions[i];
  ScriptedSource source;
  Solver solver = Solver::make();
  const double dt = 1.0 / 240;
  diagnostics::StepReport last;
  for (int i = 0; i < 480; ++i) {
    const auto r = solver.step_with_surface_targets(cloth, kGravity, {10, dt, 100}, {}, {}, dt, source);
    ASSERT_TRUE(r) << r.error().message();
    last = *r;
  }
  double longest = 0.0;
  for (std::size_t c = 0; c < columns; ++c) {
    longest = std::max(longest, cloth.positions[c][1] - cloth.positions[(rows - 1) * columns + c][1]);
  }
  EXPECT_LE(longest, size * 1.001);
  EXPECT_GT(longest, size * 0.99);
  EXPECT_GT(solver.tethers.scratch_bytes(), 0u);
  EXPECT_TRUE(solver.tethers.ready());
  EXPECT_EQ(last.max_target_error, 0.0);
}


// ---------------------------------------------------------------------------
// Gathering and rigid contacts, driven directly on a solver.

Solver solver_at(std::vector<Vec3> x, std::vector<double> w) {
  Solver s = Solver::make();
  s.positions = x;
  s.start_positions = x;
  s.inverse_masses = std::move(w);
  return s;
}

contact::Contact point_contact(std::uint32_t particle, std::uint64_t collider, std::uint32_t feature, Vec3 normal,
                               Vec3 point) {
  return {collider, particle, feature, normal, point, {0, 0, 0}, 0.2};
}

TEST(SubstepQuery, BudgetsValidationAndKeys) {
  struct Case {
    const char* name;
    std::vector<contact::Contact> contacts;
    std::uint64_t budget;
    const char* message;  // null: accepted
  };
  const Vec3 up{0, 1, 0};
  const Case cases[] = {
      {"exactly the budget", {point_contact(0, 1, 0, up, {}), point_contact(1, 1, 0, up, {})}, 2, nullptr},
      {"one over the budget", {point_contact(0, 1, 0, up, {}), point_contact(1, 1, 0, up, {})}, 1,
       "contact budget exceeded (1)"},
      {"normal within 0.001 of unit length", {point_contact(0, 1, 0, {0, std::sqrt(1.0009), 0}, {})}, 5, nullptr},
      {"normal beyond it", {point_contact(0, 1, 0, {0, std::sqrt(1.0011), 0}, {})}, 5,
       "external contact error: invalid contact geometry"},
      {"particle out of range", {point_contact(3, 1, 0, up, {})}, 5, "external contact error: invalid contact geometry"},
      {"same particle and collider, other feature", {point_contact(0, 1, 1, up, {}), point_contact(0, 1, 0, up, {})}, 5,
       nullptr},
      {"duplicate key", {point_contact(0, 1, 1, up, {}), point_contact(0, 1, 1, up, {})}, 5,
       "external contact error: duplicate contact key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Solver s = solver_at({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {1, 1, 1});
    ScriptedSource source;
    source.point_contacts = c.contacts;
    const auto r = s.query(source, std::nullopt, solver::QueryPhase::Iteration, c.budget, 0.01);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(std::is_sorted(s.contacts.begin(), s.contacts.end(), [](const auto& a, const auto& b) {
        return contact::ContactKey::of(a) < contact::ContactKey::of(b);
      }));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // Surface contacts of one query must not repeat a key.
  Solver s = solver_at({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {1, 1, 1});
  ScriptedSource source;
  contact::SurfaceContact sc;
  sc.feature_a = contact::surface_feature::Vertex{0};
  sc.feature_b = contact::surface_feature::External{1, 0};
  sc.weights = {1, 0, 0, 0};
  sc.normal = up;
  sc.thickness = 0.01;
  source.surface = {sc, sc};
  EXPECT_EQ(s.query(source, std::nullopt, solver::QueryPhase::Start, 5, 0.01).error().message(),
            "invalid surface contact: duplicate contact key");
  // Settings asking for self-collision on a solver that has none: an
  // internal error for the caller, never an abort.
  s.settings = contact_settings(true, false);
  EXPECT_THROW((void)s.query(source, std::nullopt, solver::QueryPhase::Start, 5, 0.01), zorvane_base::InternalError);
}

TEST(SubstepQuery, RigidProjectionWarmStartsByKey) {
  const double r = 0.01;
  Solver s = solver_at({{0, 0.004, 0}, {1, 0.004, 0}}, {2.0, 0.0});
  s.contacts = {point_contact(0, 1, 0, {0, 1, 0}, {0, 0, 0}), point_contact(1, 1, 0, {0, 1, 0}, {1, 0, 0})};
  ASSERT_TRUE(s.project_contacts(10, false, r));
  // The penetrating particle lands exactly at the radius; the fixed one is
  // neither moved nor recorded.
  EXPECT_EQ(s.positions[0][1], r);
  EXPECT_EQ(s.positions[1][1], 0.004);
  ASSERT_EQ(s.contact_states.size(), 1u);
  EXPECT_DOUBLE_EQ(s.contact_states[0].lambda, 0.006 / 2.0);
  // Separated by 0 with skip_separated: left alone, multiplier kept.
  ASSERT_TRUE(s.project_contacts(10, true, r));
  EXPECT_EQ(s.positions[0][1], r);
  EXPECT_DOUBLE_EQ(s.contact_states[0].lambda, 0.003);
  // Lifted 0.001 above the radius without skip: drawn back by what the
  // multiplier had pushed, at most.
  s.positions[0][1] = r + 0.001;
  ASSERT_TRUE(s.project_contacts(10, false, r));
  EXPECT_DOUBLE_EQ(s.positions[0][1], r);
  EXPECT_DOUBLE_EQ(s.contact_states[0].lambda, 0.003 - 0.0005);
  // A normal turned by 30 degrees restarts from 0.
  s.contacts[0].normal = {0.5, std::sqrt(0.75), 0};
  const double gap = dot(s.contacts[0].normal, s.positions[0]) - r;
  ASSERT_TRUE(s.project_contacts(10, false, r));
  EXPECT_DOUBLE_EQ(s.contact_states[0].lambda, -gap / 2.0);
  // A state the query no longer reports is kept; the budget counts it.
  s.contacts = {point_contact(0, 2, 0, {0, 1, 0}, {0, -1, 0})};
  ASSERT_TRUE(s.project_contacts(10, false, r));
  EXPECT_EQ(s.contact_states.size(), 2u);
  EXPECT_EQ(s.project_contacts(1, false, r).error().message(), "contact budget exceeded (1)");
}

// ---------------------------------------------------------------------------
// Surface contacts, driven directly on a solver.

contact::SurfaceContact rigid_surface(std::uint32_t p, Vec3 normal, Vec3 point, std::uint32_t feature = 0) {
  contact::SurfaceContact c;
  c.feature_a = contact::surface_feature::Vertex{p};
  c.feature_b = contact::surface_feature::External{1, feature};
  c.particles = {p, 0, 0, 0};
  c.weights = {1, 0, 0, 0};
  c.normal = normal;
  c.point = point;
  c.thickness = 0.01;
  c.static_friction = 0.5;
  c.kinetic_friction = 0.4;
  return c;
}

struct SurfaceFixture {
  mesh::ClothMesh mesh = *mesh::GridBuilder{}.build();  // 2 × 2, y = 0
  Solver s = solver_at({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}}, {1, 1, 1, 1});
  ScriptedSource source;
  std::expected<void, ClothError> pass(std::vector<contact::SurfaceContact> cs,
                                       solver::SurfacePass mode = solver::SurfacePass::Full, std::uint64_t budget = 100) {
    std::sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    s.surface_contacts = cs;
    return s.project_surface_contacts(source, budget, mesh, mode, 0.01);
  }
};

TEST(SurfaceProjection, StatesKeptMergedAndRestarted) {
  SurfaceFixture f;
  const Vec3 up{0, 1, 0};
  const auto a = rigid_surface(0, up, {0, -0.008, 0});  // gap -0.002
  const auto b = rigid_surface(1, up, {1, -0.02, 0});   // gap 0.01
  ASSERT_TRUE(f.pass({a, b}));
  ASSERT_EQ(f.s.surface_states.size(), 2u);
  EXPECT_DOUBLE_EQ(f.s.surface_states[0].lambda, 0.002);
  EXPECT_NEAR(a.gap(f.s.positions), 0.0, 1e-15);
  // Merge only (penetration-only, nothing penetrates): the multiplier is
  // kept while the normal stays, restarted when it turns past 0.9.
  ASSERT_TRUE(f.pass({a, b}, solver::SurfacePass::PenetrationOnly));
  EXPECT_DOUBLE_EQ(f.s.surface_states[0].lambda, 0.002);
  auto turned = a;
  turned.normal = {std::sin(0.5), std::cos(0.5), 0};
  turned.point = {0, -0.02, 0};  // separated: the merge alone shows
  const Vec3 anchor = f.s.surface_states[0].friction.reference;
  ASSERT_TRUE(f.pass({turned, b}, solver::SurfacePass::PenetrationOnly));
  EXPECT_EQ(f.s.surface_states[0].lambda, 0.0);
  EXPECT_EQ(f.s.surface_states[0].friction.reference, anchor) << "the friction anchor stays";
  // A contact that vanished keeps its state in key order, unprojected.
  ASSERT_TRUE(f.pass({b}));
  EXPECT_EQ(f.s.surface_states.size(), 2u);
  EXPECT_EQ(f.s.projected_states, (std::vector<std::size_t>{1}));
  // Budgets: retained states over the settings' limit, and rigid plus
  // surface states over the contact budget.
  f.s.settings = cloth::ContactSettings{};
  f.s.settings->max_retained_contacts = 1;
  EXPECT_EQ(f.pass({b}).error().message(), "surface collision RetainedContacts budget exceeded (1)");
  f.s.settings->max_retained_contacts = 10;
  f.s.contact_states.resize(1);
  EXPECT_EQ(f.pass({b}, solver::SurfacePass::Full, 2).error().message(), "contact budget exceeded (2)");
}

TEST(SurfaceProjection, PreviousSubstepAnchorsContinueWhenCompatible) {
  // A state committed by the previous substep continues its anchor for a
  // compatible contact; a turned normal starts afresh at the supports'
  // point of the start positions.
  for (const bool turned : {false, true}) {
    SCOPED_TRACE(turned);
    SurfaceFixture f;
    const auto c = rigid_surface(0, {0, 1, 0}, {0, -0.01, 0});
    contact::SurfaceContactState prev;
    prev.contact = c;
    prev.friction = collision::friction::FrictionState::start(c, f.s.start_positions);
    prev.friction.reference = {-0.004, 0, 0};
    f.s.previous_surface_states = {prev};
    f.s.start_positions[0] = {0.03, 0, 0};
    f.s.positions[0] = {0.03, 0, 0};
    auto next = c;
    if (turned) next.normal = {0.5, std::sqrt(0.75), 0};
    ASSERT_TRUE(f.pass({next}, solver::SurfacePass::PenetrationOnly));
    EXPECT_EQ(f.s.surface_states[0].friction.reference, (turned ? Vec3{0.03, 0, 0} : Vec3{-0.004, 0, 0}));
  }
}

TEST(SurfaceProjection, SelfContactSolvedWithItsRigidPartner) {
  // Vertex 3 of a second sheet rests on vertex 0's region; particle 0 also
  // lies alone on a rigid floor: the self-contact pushes 3 up and 0 down,
  // the floor holds 0, so the block moves 3 alone and loads the floor.
  SurfaceFixture f;
  f.s.positions = {{0, 0.0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0.005, 0}};
  f.s.start_positions = f.s.positions;
  contact::SurfaceContact self;
  self.feature_a = contact::surface_feature::Vertex{3};
  self.feature_b = contact::surface_feature::Vertex{0};
  self.particles = {3, 0, 0, 0};
  self.weights = {1, -1, 0, 0};
  self.particles[1] = 0;
  self.normal = {0, 1, 0};
  self.thickness = 0.01;  // gap -0.005
  const auto floor = rigid_surface(0, {0, 1, 0}, {0, -0.01, 0});  // gap 0
  ASSERT_TRUE(f.pass({self, floor}));
  const auto& states = f.s.surface_states;
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NEAR(self.gap(f.s.positions), 0.0, 1e-15);
  EXPECT_NEAR(f.s.positions[0][1], 0.0, 1e-15) << "the floor holds particle 0";
  EXPECT_NEAR(f.s.positions[3][1], 0.01, 1e-15);
  const auto& floor_state = states[0].contact.key() == floor.key() ? states[0] : states[1];
  EXPECT_NEAR(floor_state.lambda, 0.005, 1e-15) << "the floor carries the self-contact's load";
}

TEST(SurfaceProjection, ScaleStabilizeAndPenetrationOnly) {
  SurfaceFixture f;
  const auto a = rigid_surface(0, {0, 1, 0}, {0, -0.008, 0});  // gap -0.002
  ASSERT_TRUE(f.pass({a}));
  const double old_lambda = f.s.surface_states[0].lambda;
  f.s.positions[0][1] -= 0.004;
  const auto b = rigid_surface(1, {0, 1, 0}, {1, -0.008, 0});  // gap -0.002, new
  ASSERT_TRUE(f.pass({a, b}));
  const double grown = f.s.surface_states[0].lambda;
  ASSERT_GT(grown, old_lambda);
  ASSERT_TRUE(f.s.scale_contact_motion(0.5));
  EXPECT_DOUBLE_EQ(f.s.surface_states[0].lambda, old_lambda + 0.5 * (grown - old_lambda));
  EXPECT_DOUBLE_EQ(f.s.surface_states[1].lambda, 0.5 * 0.002);

  // Penetration-only leaves a contact at gap 0 alone; the full pass
  // projects it (and with no load left to give, nothing moves).
  SurfaceFixture g;
  const auto touching = rigid_surface(0, {0, 1, 0}, {0, -0.01, 0});
  ASSERT_TRUE(g.pass({touching}, solver::SurfacePass::PenetrationOnly));
  EXPECT_TRUE(g.s.projected_states.size() == 1 && g.s.surface_states[0].lambda == 0.0);
  ASSERT_TRUE(g.pass({touching}));
  EXPECT_EQ(g.s.positions[0], (Vec3{0, 0, 0}));

  // The start push-out: nothing below -1e-4 thickness, nothing changes.
  SurfaceFixture h;
  h.s.surface_contacts = {rigid_surface(0, {0, 1, 0}, {0, -0.01 + 0.5e-6, 0})};
  diagnostics::StepReport report;
  EXPECT_EQ(h.s.stabilize_surface_contacts(report), false);
  EXPECT_EQ(h.s.positions[0], (Vec3{0, 0, 0}));
  h.s.surface_contacts = {rigid_surface(0, {0, 1, 0}, {0, -0.01 + 2e-6, 0})};
  EXPECT_EQ(h.s.stabilize_surface_contacts(report), true);
  EXPECT_EQ(report.start_corrections, 1u);
  EXPECT_NEAR(h.s.positions[0][1], 2e-6, 1e-18);
}

}  // namespace tarvex_cloth_core::cloth_substep_test
