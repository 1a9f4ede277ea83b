// The implicit step's own failures, each provoked through the public step by
// a small sheet and the test contact source: the failure's kind and text, and
// the cloth left exactly as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "test_contact_source.hpp"

namespace tarvex_cloth_core::implicit {
namespace cloth_implicit_failure_test {

using cloth::Cloth;
using contact::testing::Shape;
using contact::testing::TestContactSource;
namespace ce = error::cloth_error;

const Shape kFloor{Shape::Kind::Plane, {0, 0, 0}, {0, 1, 0}, 0};

// A flat 9 × 9 sheet of 0.4 m at height `y` over the floor, with surface
// contacts and self-collision on.
struct Sheet {
  Cloth cloth;
  TestContactSource source{{kFloor}, 0.002, 0.002};
  sparse::SparseSystem workspace;
  cloth::ImplicitParams material{.youngs_modulus = 8.21e5,
                                 .poisson_ratio = 0.243,
                                 .thickness = 0.000318,
                                 .stitch_stiffness = 500.0,
                                 .newton_iterations = 64,
                                 .line_search_steps = 24,
                                 .tolerance = 0.001,
                                 .convergence_window = 3,
                                 .barrier_stiffness = 30.0,
                                 .friction_smoothing = 0.001};
  Vec3 gravity{0.0, -9.81, 0.0};
  std::vector<solver::Target> targets;
  double dt = 0.01;

  static Cloth make(double y) {
    auto m = mesh::GridBuilder{.columns = 9, .rows = 9, .width = 0.4, .length = 0.4, .origin = {0.0, y, 0.0},
                               .axis_v = {0.0, 0.0, 1.0}}
                 .build();
    EXPECT_TRUE(m);
    auto c = Cloth::make(*m, {.surface_density = 0.2, .damping = 0.0, .friction = 0.3, .contact_radius = 0.001});
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->set_contact_settings(cloth::ContactSettings{.thickness = 0.002,
                                         .activation_margin = 0.002,
                                         .static_friction = 0.4,
                                         .kinetic_friction = 0.3,
                                         .max_candidate_pairs = 400'000'000,
                                         .max_retained_contacts = 1'048'576,
                                         .max_ccd_checks = 400'000'000,
                                         .self_collision = true,
                                         .continuous_self_collision = true,
                                         .surface_contacts = true,
                                         .continuous_rigid_collision = true}));
    return *c;
  }
  explicit Sheet(double y) : cloth(make(y)) {}

  std::expected<diagnostics::StepReport, ClothError> step() {
    EXPECT_TRUE(cloth.set_implicit_solver(material));
    return implicit::step(cloth, gravity, {.iterations = 8, .substep = dt, .max_contacts = 1'048'576}, targets,
                          source, material, workspace, dt);
  }
};

TEST(ImplicitStepFailure, TextsAndTheClothUntouched) {
  struct Case {
    const char* name;
    double height;
    std::function<void(Sheet&)> edit;
    std::string phase;
    std::uint64_t iterations;
  };
  const Case cases[] = {
      // Resting inside its own contact thickness: the floor's barrier has no
      // value at the committed positions, so no friction anchor can be set.
      {"a sheet inside its contact thickness", 0.0015, [](Sheet&) {}, "initial contact clearance", 0},
      // Falling fast just over the floor with a single trial allowed: the
      // collision-bounded Newton step does not lower the potential enough.
      {"one line-search trial against a fast fall", 0.0035,
       [](Sheet& r) {
         r.material.line_search_steps = 1;
         for (Vec3& v : r.cloth.velocities) v = {0.0, -2.0, 0.0};
       },
       "line search", 0},
      // A frame of hard targets at the corners pulls the sheet 8 % wide and a
      // hard target holds its centre 0.1 µm into the floor's barrier band.
      // That contact cannot move, so the step stays near contact, never
      // closes its convergence window and uses the capped budget, ending
      // stretched past the capped step's extension limit.
      {"a capped step stretched by its frame", 0.003,
       [](Sheet& r) {
         r.material.approximate_cap = true;
         r.material.newton_iterations = 128;
         for (std::uint32_t i : {0u, 8u, 72u, 80u}) {
           const Vec3 p = r.cloth.positions[i];
           r.targets.push_back({{0.2 + 1.08 * (p[0] - 0.2), p[1], 0.2 + 1.08 * (p[2] - 0.2)}, 0.0, i});
         }
         r.targets.push_back({{0.2, 0.002 + 1e-7, 0.2}, 0.0, 40});
       },
       "approximate extension guard", 128},
      // The same frame and held centre without the cap: the centre's gap
      // stays at 0.1 µm, below a thousandth of the barrier width, so the
      // step gives up once 32 iterations have not doubled it, not at the end
      // of its 64.
      {"a contact held at the barrier's floor", 0.003,
       [](Sheet& r) {
         for (std::uint32_t i : {0u, 8u, 72u, 80u}) {
           const Vec3 p = r.cloth.positions[i];
           r.targets.push_back({{0.2 + 1.08 * (p[0] - 0.2), p[1], 0.2 + 1.08 * (p[2] - 0.2)}, 0.0, i});
         }
         r.targets.push_back({{0.2, 0.002 + 1e-7, 0.2}, 0.0, 40});
       },
       "pinched contact", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sheet run(c.height);
    c.edit(run);
    const Cloth before = run.cloth;
    auto r = run.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClothError(ce::ImplicitSolverFailed{c.phase, c.iterations}));
    EXPECT_EQ(r.error().message(), "implicit solver failed during " + c.phase + " after " +
                                       std::to_string(c.iterations) + " iterations; substep not committed");
    EXPECT_EQ(run.cloth.positions, before.positions);
    EXPECT_EQ(run.cloth.previous_positions, before.previous_positions);
    EXPECT_EQ(run.cloth.velocities, before.velocities);
  }
}

}  // namespace cloth_implicit_failure_test
}  // namespace tarvex_cloth_core::implicit
