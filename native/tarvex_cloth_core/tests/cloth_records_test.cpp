// Cloths, their arena and the error set: every error kind's display and
// debug text in one table, the parameter refusals in check order, the
// settings that keep or forget surface states, the arena's handles and
// generations (also across copies and threads, and at the counters' ends),
// and the surface-contact records: validation, key order and projection.

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::cloth {

// Reaches the end of the generation counter without four billion inserts.
struct ClothSetTestAccess {
  // The counter is reached through a pointer, which is what lets copies of an arena share it, as
  // the arena tests below show.
  static void set_next_generation(ClothSet& s, std::uint32_t g) { s.m_generations->store(g); }
};

namespace cloth_records_test {

using namespace error::cloth_error;
using collision::settings::CollisionBudgetKind;
namespace sf = contact::surface_feature;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClothErrorText, EveryKind) {
  struct Case {
    ClothError e;
    const char* message;
    const char* debug;
  };
  // Each row pairs one error value with its message() and debug() text. The uint32 and uint64
  // maxima print in full decimal. In the External row, debug escapes the inner quotes while
  // message leaves them as they are.
  const Case cases[] = {
      {InvalidMesh{"duplicate triangle"}, "invalid cloth mesh: duplicate triangle", "InvalidMesh(\"duplicate triangle\")"},
      {InvalidParameter{"damping"}, "invalid parameter: damping", "InvalidParameter(\"damping\")"},
      {InvalidHandle{}, "invalid or expired cloth handle", "InvalidHandle"},
      {InvalidParticle{7}, "invalid particle index 7", "InvalidParticle(7)"},
      {ConflictingTarget{4294967295u}, "conflicting targets on particle 4294967295", "ConflictingTarget(4294967295)"},
      {ConflictingSurfaceTarget{3}, "surface target on triangle 3 could not be satisfied",
       "ConflictingSurfaceTarget { triangle: 3 }"},
      {SurfaceQueryBudgetExceeded{9}, "surface query budget exceeded (9)", "SurfaceQueryBudgetExceeded { limit: 9 }"},
      {DegenerateConstraint{}, "constraint geometry became degenerate", "DegenerateConstraint"},
      {NonFiniteState{}, "non-finite simulation state; substep not committed", "NonFiniteState"},
      {ImplicitWorkerSpawnFailed{"Resource temporarily unavailable"},
       "could not start implicit worker: Resource temporarily unavailable; substep not committed",
       "ImplicitWorkerSpawnFailed(\"Resource temporarily unavailable\")"},
      {ImplicitSolverFailed{"factorization", 3}, "implicit solver failed during factorization after 3 iterations; substep not committed",
       "ImplicitSolverFailed { phase: \"factorization\", iterations: 3 }"},
      {ContactBudgetExceeded{18446744073709551615ull}, "contact budget exceeded (18446744073709551615)",
       "ContactBudgetExceeded { limit: 18446744073709551615 }"},
      {InvalidSurfaceContact{"duplicate support particle"}, "invalid surface contact: duplicate support particle",
       "InvalidSurfaceContact(\"duplicate support particle\")"},
      {InfeasibleSurfaceContact{}, "surface contact conflicts with fixed targets or rigid supports", "InfeasibleSurfaceContact"},
      {UnresolvedSurfaceContact{}, "surface contact did not converge within the separation tolerance", "UnresolvedSurfaceContact"},
      {UnresolvedContinuousCollision{"advancement made no progress"},
       "continuous collision could not certify the proposed motion: advancement made no progress",
       "UnresolvedContinuousCollision(\"advancement made no progress\")"},
      {InitialSelfIntersection{{2, 9}}, "initial self-intersection between triangles [2, 9]",
       "InitialSelfIntersection { triangles: [2, 9] }"},
      {CollisionBudgetExceeded{CollisionBudgetKind::CcdChecks, 5}, "surface collision CcdChecks budget exceeded (5)",
       "CollisionBudgetExceeded { kind: CcdChecks, limit: 5 }"},
      {External{"say \"no\""}, "external contact error: say \"no\"", "External(\"say \\\"no\\\"\")"},
  };
  // The table has one row per kind. If the number of kinds changes, this assertion fails until the
  // table is updated to match.
  static_assert(ClothError::kKinds == 19);
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // Surface features have their own debug forms: tuple-like for one value and named fields for
  // External.
  EXPECT_EQ(contact::debug(sf::Edge{{2, 9}}), "Edge([2, 9])");
  EXPECT_EQ(contact::debug(sf::Vertex{4}), "Vertex(4)");
  EXPECT_EQ(contact::debug(sf::Face{17}), "Face(17)");
  EXPECT_EQ(contact::debug(sf::External{3, 0}), "External { object: 3, feature: 0 }");
}

// 3 × 3 vertices on a 0.2 × 0.2 sheet give 8 triangles with a total area of 0.04.
mesh::ClothMesh sheet() { return *mesh::GridBuilder{.columns = 3, .rows = 3, .width = 0.2, .length = 0.2}.build(); }

// The first value, 0.2, is the surface density, as the mass check at the end of the next test
// relies on.
ClothParameters params() { return {0.2, 0.0, 0.0, 0.1, 0.3, 0.005, 0.0}; }

TEST(ClothMake, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    void (*edit)(ClothParameters&);
    const char* text;
  };
  // "tiny density" is finite and positive, yet the masses built from it or their inverses are not
  // representable. "radius before damping" breaks both fields, and the radius text wins. The
  // stretch and later fields report only the field name after the prefix.
  const Case cases[] = {
      {"zero density", [](ClothParameters& p) { p.surface_density = 0.0; }, "surface_density must be finite and positive"},
      {"tiny density", [](ClothParameters& p) { p.surface_density = 1e-320; }, "particle masses are not representable"},
      {"radius before damping",
       [](ClothParameters& p) {
         p.contact_radius = kNaN;
         p.damping = -1.0;
       },
       "contact_radius must be finite and positive"},
      {"tiny negative stretch", [](ClothParameters& p) { p.stretch_compliance = -1e-300; }, "stretch_compliance"},
      {"infinite bend", [](ClothParameters& p) { p.bend_compliance = INFINITY; }, "bend_compliance"},
      {"negative damping", [](ClothParameters& p) { p.damping = -1.0; }, "damping"},
      {"NaN friction", [](ClothParameters& p) { p.friction = kNaN; }, "friction"},
      {"huge density overflows the masses", [](ClothParameters& p) { p.surface_density = 1e308; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClothParameters p = params();
    c.edit(p);
    auto cloth = Cloth::make(sheet(), p);
    if (!c.text) {
      // 1e308 × 0.0044 is finite: accepted; the inverse is finite too.
      EXPECT_TRUE(cloth);
      continue;
    }
    ASSERT_FALSE(cloth);
    EXPECT_EQ(cloth.error().message(), std::string("invalid parameter: ") + c.text);
  }
  ClothParameters p = params();
  // A comparison against zero lets -0.0 through where -1e-300 was refused.
  p.stretch_compliance = -0.0;
  p.stitch_compliance = kNaN;  // not checked here
  auto cloth = Cloth::make(sheet(), p);
  ASSERT_TRUE(cloth);
  // A new cloth starts at its rest shape, with previous positions equal and zero velocity.
  EXPECT_EQ(cloth->positions, cloth->mesh()->vertices());
  EXPECT_EQ(cloth->previous_positions, cloth->mesh()->vertices());
  EXPECT_EQ(cloth->velocities[4], (Vec3{0, 0, 0}));
  // Each mass is density × lumped vertex area, and the inverse is its exact reciprocal.
  EXPECT_DOUBLE_EQ(cloth->masses()[4], 0.2 * cloth->mesh()->vertex_areas()[4]);
  EXPECT_EQ(cloth->inverse_masses()[4], 1.0 / cloth->masses()[4]);
}

// All four flags are on, and static friction (0.4) sits above kinetic (0.3). Each case below
// breaks one rule from this valid start.
ContactSettings settings() { return {0.002, 0.001, 0.4, 0.3, 100, 100, 100, true, true, true, true}; }

contact::SurfaceContactState some_state() {
  contact::SurfaceContactState s;
  s.lambda = 1.0;
  return s;
}

TEST(ClothSettings, ContactSettings) {
  struct Case {
    const char* name;
    void (*edit)(ContactSettings&);
    const char* text;
  };
  // The first case also zeroes the CCD limit and the thickness, but the flag dependency is
  // reported first. 1e308 + 1e308 overflows to infinity, so the sum check refuses it. A kinetic
  // friction of −0.1 is refused even with static friction equal to it.
  const Case cases[] = {
      {"rigid CCD without surface contacts, flags first",
       [](ContactSettings& s) {
         s.surface_contacts = false;
         s.max_ccd_checks = 0;
         s.thickness = 0.0;
       },
       "continuous rigid collision requires surface contacts"},
      {"self CCD without self-collision", [](ContactSettings& s) { s.self_collision = false; },
       "continuous self-collision requires self-collision"},
      {"static below kinetic", [](ContactSettings& s) { s.static_friction = 0.29; },
       "surface thickness, activation margin or friction"},
      {"zero thickness", [](ContactSettings& s) { s.thickness = 0.0; }, "surface thickness, activation margin or friction"},
      {"overflowing sum",
       [](ContactSettings& s) {
         s.thickness = 1e308;
         s.activation_margin = 1e308;
       },
       "surface thickness, activation margin or friction"},
      {"negative kinetic", [](ContactSettings& s) { s.kinetic_friction = -0.1; s.static_friction = -0.1; },
       "surface thickness, activation margin or friction"},
      {"no candidate pairs", [](ContactSettings& s) { s.max_candidate_pairs = 0; },
       "surface collision limits must be positive"},
      {"no CCD checks", [](ContactSettings& s) { s.max_ccd_checks = 0; }, "surface collision limits must be positive"},
  };
  auto cloth = *Cloth::make(sheet(), params());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContactSettings s = settings();
    c.edit(s);
    EXPECT_EQ(cloth.set_contact_settings(s).error().message(), std::string("invalid parameter: ") + c.text);
  }
  // Every refused call left the cloth without contact settings.
  EXPECT_FALSE(cloth.contact_settings());
  ContactSettings s = settings();
  s.activation_margin = 0.0;
  // A zero activation margin and equal static and kinetic friction are both accepted.
  s.static_friction = s.kinetic_friction;
  ASSERT_TRUE(cloth.set_contact_settings(s));
  cloth.surface_states.push_back(some_state());
  ASSERT_TRUE(cloth.set_contact_settings(s));
  EXPECT_EQ(cloth.surface_states.size(), 1u);  // equal settings keep them
  // Changing any setting, here only the retained-contact limit, discards the stored surface
  // states. Setting nullopt also clears them.
  s.max_retained_contacts = 101;
  ASSERT_TRUE(cloth.set_contact_settings(s));
  EXPECT_TRUE(cloth.surface_states.empty());
  cloth.surface_states.push_back(some_state());
  ASSERT_TRUE(cloth.set_contact_settings(std::nullopt));
  EXPECT_TRUE(cloth.surface_states.empty());
  EXPECT_FALSE(cloth.contact_settings());
}

ImplicitParams implicit() { return {2e5, 0.3, 0.0005, 10, 5, 1, 128, 16, 0.001, 3, 1e3, 0.01, false, false}; }

TEST(ClothSettings, ImplicitSolver) {
  struct Case {
    const char* name;
    void (*edit)(ImplicitParams&);
    const char* text;
  };
  // Most range failures share this one text, so the case order alone shows which check fires
  // first.
  const char* param = "implicit solver parameter";
  // The first case breaks four rules, and the cap-policy text wins over all of them. A change of
  // iterations to 127 or of the window to 4 alone breaks the baseline the cap requires. The
  // directional-stiffness check runs before the Poisson ratio. The ratio must lie strictly between
  // −1 and 0.5, Newton iterations in [3, 1024] and line-search steps in [1, 128].
  const Case cases[] = {
      {"cap off the baseline, before everything",
       [](ImplicitParams& p) {
         p.approximate_cap = true;
         p.newton_iterations = 127;
         p.youngs_modulus = -1;
         p.poisson_ratio = 0.5;
       },
       "approximate cap policy requires baseline profile"},
      {"cap with another window", [](ImplicitParams& p) { p.approximate_cap = true; p.convergence_window = 4; },
       "approximate cap policy requires baseline profile"},
      {"zero modulus", [](ImplicitParams& p) { p.youngs_modulus = 0; }, param},
      {"NaN tolerance", [](ImplicitParams& p) { p.tolerance = kNaN; }, param},
      {"zero smoothing", [](ImplicitParams& p) { p.friction_smoothing = 0; }, param},
      {"negative axis stiffness before the ratio",
       [](ImplicitParams& p) {
         p.axis_stiffness = -1;
         p.poisson_ratio = 0.5;
       },
       "directional stiffness must be finite and non-negative"},
      {"infinite stitch stiffness", [](ImplicitParams& p) { p.stitch_stiffness = INFINITY; },
       "directional stiffness must be finite and non-negative"},
      {"ratio 0.5", [](ImplicitParams& p) { p.poisson_ratio = 0.5; }, param},
      {"ratio -1", [](ImplicitParams& p) { p.poisson_ratio = -1; }, param},
      {"NaN ratio", [](ImplicitParams& p) { p.poisson_ratio = kNaN; }, param},
      {"2 iterations", [](ImplicitParams& p) { p.newton_iterations = 2; }, param},
      {"1025 iterations", [](ImplicitParams& p) { p.newton_iterations = 1025; }, param},
      {"0 line-search steps", [](ImplicitParams& p) { p.line_search_steps = 0; }, param},
      {"129 line-search steps", [](ImplicitParams& p) { p.line_search_steps = 129; }, param},
      {"window 9", [](ImplicitParams& p) { p.convergence_window = 9; }, param},
  };
  auto cloth = *Cloth::make(sheet(), params());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImplicitParams p = implicit();
    c.edit(p);
    EXPECT_EQ(cloth.set_implicit_solver(p).error().message(), std::string("invalid parameter: ") + c.text);
  }
  // None of the refused parameter sets was stored.
  EXPECT_FALSE(cloth.implicit());
  cloth.surface_states.push_back(some_state());
  ASSERT_TRUE(cloth.set_implicit_solver(std::nullopt));
  EXPECT_EQ(cloth.surface_states.size(), 1u);  // clearing nothing keeps them
  // These are the in-range edges paired with the refusals above: ratios 0.49 and −0.99, and
  // iterations 3 and 1024. The cap is accepted only with every other field at its baseline.
  for (auto edit : {+[](ImplicitParams& p) { p.poisson_ratio = 0.49; }, +[](ImplicitParams& p) { p.poisson_ratio = -0.99; },
                    +[](ImplicitParams& p) { p.newton_iterations = 3; }, +[](ImplicitParams& p) { p.newton_iterations = 1024; },
                    +[](ImplicitParams& p) {
                      p.approximate_cap = true;
                      p.parallel = true;
                    }}) {
    ImplicitParams p = implicit();
    edit(p);
    EXPECT_TRUE(cloth.set_implicit_solver(p));
  }
  // An accepted change of solver parameters discards the stored surface states. Re-setting the
  // same parameters keeps them.
  EXPECT_TRUE(cloth.surface_states.empty());
  cloth.surface_states.push_back(some_state());
  ImplicitParams same = *cloth.implicit();
  ASSERT_TRUE(cloth.set_implicit_solver(same));
  EXPECT_EQ(cloth.surface_states.size(), 1u);
}

TEST(ClothSetArena, HandlesAndGenerations) {
  ClothSet a = ClothSet::make();
  ClothSet b = ClothSet::make();
  // Each make() takes a larger identity from a process-wide counter.
  EXPECT_GT(b.identity(), a.identity());
  const Cloth cloth = *Cloth::make(sheet(), params());
  const ClothHandle h0 = a.insert(cloth);
  const ClothHandle h1 = a.insert(cloth);
  // A handle is {arena identity, slot index, generation}. A fresh arena hands out generations 0,
  // 1, … from its counter.
  EXPECT_EQ(h0, (ClothHandle{a.identity(), 0, 0}));
  EXPECT_EQ(h1, (ClothHandle{a.identity(), 1, 1}));
  EXPECT_TRUE(a.get(h1));
  // Index 1 with generation 0 is stale, and index 2 holds nothing. Both give the same
  // InvalidHandle.
  EXPECT_EQ(a.get(ClothHandle{a.identity(), 1, 0}).error().message(), "invalid or expired cloth handle");
  EXPECT_EQ(a.get(ClothHandle{a.identity(), 2, 2}).error(), ClothError(InvalidHandle{}));
  // Same index and generation from another arena: refused.
  EXPECT_FALSE(b.get(ClothHandle{b.identity(), 0, 0}));
  const ClothHandle hb = b.insert(cloth);
  EXPECT_FALSE(a.get(hb));
  // A copy shares the identity and the generation counter.
  ClothSet copy = a;
  const ClothHandle ha = a.insert(cloth);
  const ClothHandle hc = copy.insert(cloth);
  EXPECT_EQ(ha.index, hc.index);
  EXPECT_NE(ha.generation, hc.generation);
  EXPECT_FALSE(a.get(hc));
  EXPECT_TRUE(copy.get(hc));
  EXPECT_EQ(copy.handles(), (std::vector<ClothHandle>{h0, h1, hc}));
  (*copy.get_mut(h0))->positions[0][1] = 5.0;
  EXPECT_EQ((*a.get(h0))->positions[0][1], 0.0);
}

// An arena and its copy inserting at once on two threads never hand out the
// same generation.
TEST(ClothSetArena, CopiesInsertFromTwoThreads) {
  ClothSet a = ClothSet::make();
  ClothSet copy = a;
  const Cloth cloth = *Cloth::make(sheet(), params());
  std::vector<ClothHandle> ha, hc;
  // Each vector is written by one thread only. The counter shared by the two arenas is the only
  // state the threads contend on.
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) ha.push_back(a.insert(cloth));
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) hc.push_back(copy.insert(cloth));
  });
  t1.join();
  t2.join();
  std::set<std::uint32_t> generations;
  for (const auto& h : ha) generations.insert(h.generation);
  for (const auto& h : hc) generations.insert(h.generation);
  // 400 distinct values mean no generation was handed out twice.
  EXPECT_EQ(generations.size(), 400u);
}

// The counters' ends stop with an internal error the caller can catch,
// never by ending the process.
TEST(ClothSetArena, ExhaustedCountersThrow) {
  ClothSet a = ClothSet::make();
  const Cloth cloth = *Cloth::make(sheet(), params());
  // This jumps the counter to one below UINT32_MAX. That insert still succeeds, and the next one
  // throws instead of issuing another generation.
  ClothSetTestAccess::set_next_generation(a, 4294967294u);
  EXPECT_EQ(a.insert(cloth).generation, 4294967294u);
  try {
    a.insert(cloth);
    FAIL() << "no throw";
  } catch (const zorvane_base::InternalError& e) {
    EXPECT_STREQ(e.what(), "cloth generation space exhausted");
  }
  // The throwing insert left no slot behind.
  EXPECT_EQ(a.handles().size(), 1u);

  auto& ids = detail::cloth_set_identities();
  // The identity counter is process-wide, so it is saved and restored. Without that, every later
  // ClothSet::make in the process would throw.
  const std::uint64_t saved = ids.load();
  ids.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(
      {
        try {
          ClothSet::make();
        } catch (const zorvane_base::InternalError& e) {
          EXPECT_STREQ(e.what(), "cloth arena identity exhausted");
          throw;
        }
      },
      zorvane_base::InternalError);
  ids.store(saved);
}

contact::SurfaceContact rigid_contact() {
  // Vertex 0 of this cloth touches feature 1 of external object 7. Only slot 0 carries weight, the
  // normal is +y, and static friction 0.5 is above kinetic 0.4.
  contact::SurfaceContact c;
  c.feature_a = sf::Vertex{0};
  c.feature_b = sf::External{7, 1};
  c.particles = {0, 1, 2, 3};
  c.weights = {1.0, 0.0, 0.0, 0.0};
  c.normal = {0, 1, 0};
  c.thickness = 0.01;
  c.static_friction = 0.5;
  c.kinetic_friction = 0.4;
  return c;
}

TEST(SurfaceContactValidate, FirstFailedRule) {
  struct Case {
    const char* name;
    void (*edit)(contact::SurfaceContact&);
    const char* text;
  };
  const char* geometry = "invalid surface contact: invalid geometry, material, or unsupported other cloth";
  // validate(4) checks against four particles. A squared normal length of 1.000999 passes and
  // 1.001001 fails, so the tolerance is 1e-3 on the squared length. A contact naming another cloth
  // is refused here. Range and duplicate checks apply only to weighted slots: a zero-weight slot
  // may hold index 1e9 or repeat particle 0, but a second weight of −0.5 makes the repeat a
  // duplicate. Edge keys must list their smaller vertex first.
  const Case cases[] = {
      {"normal just inside", [](contact::SurfaceContact& c) { c.normal = {0, std::sqrt(1.000999), 0}; }, nullptr},
      {"normal just outside", [](contact::SurfaceContact& c) { c.normal = {0, std::sqrt(1.001001), 0}; }, geometry},
      {"NaN normal", [](contact::SurfaceContact& c) { c.normal = {kNaN, 1, 0}; }, geometry},
      {"infinite velocity", [](contact::SurfaceContact& c) { c.velocity[2] = INFINITY; }, geometry},
      {"zero thickness", [](contact::SurfaceContact& c) { c.thickness = 0; }, geometry},
      {"static below kinetic", [](contact::SurfaceContact& c) { c.static_friction = 0.3; }, geometry},
      {"all weights zero", [](contact::SurfaceContact& c) { c.weights[0] = 0; }, geometry},
      {"other cloth", [](contact::SurfaceContact& c) { c.other = ClothHandle{1, 0, 0}; }, geometry},
      {"particle out of range", [](contact::SurfaceContact& c) { c.weights[2] = 0.5; c.particles[2] = 9; },
       "invalid particle index 9"},
      {"empty slot far out", [](contact::SurfaceContact& c) { c.particles[3] = 1000000000; }, nullptr},
      {"same particle, one slot empty", [](contact::SurfaceContact& c) { c.particles[1] = 0; }, nullptr},
      {"same particle twice",
       [](contact::SurfaceContact& c) {
         c.particles[1] = 0;
         c.weights[1] = -0.5;
       },
       "invalid surface contact: duplicate support particle"},
      {"reversed edge", [](contact::SurfaceContact& c) { c.feature_a = sf::Edge{{7, 3}}; },
       "invalid surface contact: noncanonical edge key"},
      {"ascending edge", [](contact::SurfaceContact& c) { c.feature_a = sf::Edge{{3, 7}}; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contact::SurfaceContact s = rigid_contact();
    c.edit(s);
    auto r = s.validate(4);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.text ? c.text : "ok");
  }
}

TEST(SurfaceContactKeyOrder, TotalOrder) {
  using K = contact::SurfaceContactKey;
  // The key orders by the other cloth first (none before any handle), then feature_a, then
  // feature_b. The feature kinds rank Vertex < Edge < Face < External, each compared field by
  // field, so Edge{1,0} follows Edge{0,2}. Handles compare by identity, then index, then
  // generation.
  const std::vector<K> ascending = {
      {std::nullopt, sf::Vertex{7}, sf::Vertex{0}},
      {std::nullopt, sf::Vertex{7}, sf::External{0, 9}},
      {std::nullopt, sf::Edge{{0, 1}}, sf::Vertex{0}},
      {std::nullopt, sf::Edge{{0, 2}}, sf::Vertex{0}},
      {std::nullopt, sf::Edge{{1, 0}}, sf::Vertex{0}},
      {std::nullopt, sf::Face{0}, sf::Vertex{0}},
      {std::nullopt, sf::External{1, 5}, sf::Vertex{0}},
      {std::nullopt, sf::External{1, 6}, sf::Vertex{0}},
      {std::nullopt, sf::External{2, 0}, sf::Vertex{0}},
      {ClothHandle{0, 0, 0}, sf::Vertex{0}, sf::Vertex{0}},
      {ClothHandle{0, 0, 1}, sf::Vertex{0}, sf::Vertex{0}},
      {ClothHandle{0, 1, 0}, sf::Vertex{0}, sf::Vertex{0}},
      {ClothHandle{1, 0, 0}, sf::Vertex{0}, sf::Vertex{0}},
  };
  // Checking every pair shows lt is strict and total over these keys, and that == holds only on
  // the diagonal.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(K::lt(ascending[i], ascending[j]), i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

TEST(SurfaceContactProject, OneSidedAllOrNothing) {
  contact::SurfaceContact c = rigid_contact();
  // With weights {1, −0.5} the gap is n · (x0 − 0.5 x1) − thickness. At x0.y = 0.02 that is 0.02 −
  // 0.01 = 0.01.
  c.weights = {1.0, -0.5, 0.0, 0.0};
  std::vector<Vec3> x{{0, 0.02, 0}, {0, 0, 0}};
  std::vector<double> w{1.0, 2.0};
  // Separated, no multiplier: nothing moves.
  double lambda = 0.0;
  EXPECT_EQ(*c.project_validated(x, w, lambda), 0.0);
  EXPECT_EQ(x[0], (Vec3{0, 0.02, 0}));
  // A held multiplier is given back on a large positive gap.
  lambda = 0.3;
  x[0][1] = 10.0;
  // The returned −0.3 is the multiplier change. It moves x0 by 1 × 1 × −0.3 along +y.
  EXPECT_EQ(*c.project_validated(x, w, lambda), -0.3);
  EXPECT_EQ(lambda, 0.0);
  EXPECT_EQ(x[0][1], 10.0 - 0.3);
  // Penetration: gap -0.01 - 0.01, W = 1 + 0.25 × 2 = 1.5.
  x = {{0, -0.01, 0}, {0, 0, 0}};
  lambda = 0.0;
  const double d = *c.project_validated(x, w, lambda);
  EXPECT_DOUBLE_EQ(d, 0.02 / 1.5);
  EXPECT_NEAR(c.gap(x), 0.0, 1e-17);
  // Fixed supports: a gap within 1e-4 × thickness is accepted unchanged.
  std::vector<double> fixed{0.0, 0.0};
  x = {{0, 0.01 - 0.5e-6, 0}, {0, 0, 0}};
  // With both inverse masses 0 nothing can move. A gap of −0.5e-6 lies inside the 1e-6 tolerance,
  // while −2e-6 does not.
  EXPECT_EQ(*c.project_validated(x, fixed, lambda), 0.0);
  x[0][1] = 0.01 - 2e-6;
  EXPECT_EQ(c.project_validated(x, fixed, lambda).error(), ClothError(InfeasibleSurfaceContact{}));
  // A move that overflows writes nothing.
  x = {{0, -1.7e308, 0}, {0, -1.7e308, 0}};
  lambda = 0.0;
  // The gap is about −0.85e308, so Δλ ≈ 0.57e308. Particle 1 would move by 2 × (−0.5) × Δλ, past
  // −1.797e308, so the step is refused before anything is written.
  EXPECT_EQ(c.project_validated(x, w, lambda).error(), ClothError(NonFiniteState{}));
  EXPECT_EQ(x[0][1], -1.7e308);
  EXPECT_EQ(lambda, 0.0);
  x[0][1] = kNaN;
  EXPECT_EQ(c.project_validated(x, w, lambda).error(), ClothError(NonFiniteState{}));
}

TEST(SurfaceContactProject, FrictionVelocity) {
  const Vec3 n{0, 1, 0};
  // mu × a beyond the tangential speed stops the sliding.
  EXPECT_EQ(contact::friction_velocity({2, -1, 0}, {1, 0, 0}, n, 5.0, 0.5), (Vec3{1, -1, 0}));
  EXPECT_EQ(contact::friction_velocity({2, -1, 0}, {1, 0, 0}, n, 1.0, 0.5), (Vec3{1.5, -1, 0}));
  EXPECT_EQ(contact::friction_velocity({2, -1, 0}, {1, 0, 0}, n, -1.0, 0.5), (Vec3{2, -1, 0}));
  EXPECT_EQ(contact::friction_velocity({2, -1, 0}, {1, 0, 0}, n, kNaN, 0.5), (Vec3{2, -1, 0}));
}

// A new solver holds nothing; a target of either zero compliance is hard.
TEST(SolverRecords, NewSolverAndTargets) {
  const solver::Solver s = solver::Solver::make();
  EXPECT_TRUE(s.positions.empty());
  EXPECT_FALSE(s.settings);
  EXPECT_TRUE(s.implicit_workspace.columns().empty());
  EXPECT_FALSE(s.implicit_workspace.has_factor());
  // Compliance −0.0 still counts as zero and makes the target hard. Any positive compliance,
  // however small, makes it soft.
  EXPECT_TRUE((solver::Target{{0, 0, 0}, -0.0, 3}).hard());
  EXPECT_FALSE((solver::Target{{0, 0, 0}, 1e-9, 3}).hard());
  EXPECT_FALSE(diagnostics::StepReport{}.implicit);
}

TEST(SurfaceTargetProject, HardTargetOnFixedCorners) {
  // The weights 0.2, 0.3 and 0.5 over corners 0, 1 and 2 place the point at (0.3, 0.5, 0). The
  // hard projection lifts it to z = 1.
  constraints::target::ResolvedSurfaceTarget t{{0.2, 0.3, 0.5}, 4, {0, 0, 1}, 0.0, {0, 1, 2}};
  std::vector<Vec3> x{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  std::vector<double> w{1, 1, 1};
  Vec3 lambda{0, 0, 0};
  ASSERT_TRUE(t.project(x, w, lambda, 0.01));
  const Vec3 p = t.point(x);
  EXPECT_NEAR(p[2], 1.0, 1e-15);
  std::vector<double> fixed{0, 0, 0};
  // With every inverse mass 0 the corners cannot move. The failure names the target's triangle, 4.
  EXPECT_EQ(t.project(x, fixed, lambda, 0.01).error().message(), "surface target on triangle 4 could not be satisfied");
}

}  // namespace cloth_records_test
}  // namespace tarvex_cloth_core::cloth
