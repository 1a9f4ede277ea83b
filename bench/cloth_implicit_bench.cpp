// The implicit cloth step on the default T-shirt (sewn, shared seams, 2 cm
// cells) falling onto a box with self-collision and continuous collision
// on: ms per substep on 1 and 4 lanes (after checking that both give
// bit-identical positions), Newton iterations per substep and heap
// allocations per substep once warm.

#include <cstdio>
#include <optional>

#include <benchmark/benchmark.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/tests/test_contact_source.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using namespace tarvex_cloth_core;
using contact::testing::Shape;

constexpr double kDt = 1.0 / 60.0;

cloth::ImplicitParams material(bool parallel) {
  return {.youngs_modulus = 8.21e5,
          .poisson_ratio = 0.243,
          .thickness = 0.000318,
          .stitch_stiffness = 500.0,
          .newton_iterations = 256,
          .line_search_steps = 24,
          .tolerance = 0.01,
          .convergence_window = 3,
          .barrier_stiffness = 30.0,
          .friction_smoothing = 0.001,
          .parallel = parallel};
}

struct Drop {
  std::optional<cloth::Cloth> cloth;
  contact::testing::TestContactSource source{{Shape{Shape::Kind::Box, {0.0, -0.1, 0.0}, {0.15, 0.1, 0.15}, 0.0}},
                                             0.002, 0.002};
  implicit::sparse::SparseSystem workspace;
  cloth::ImplicitParams params;

  explicit Drop(bool parallel) : params(material(parallel)) {
    const garment::TShirtPattern p{.body_width = 0.5, .body_length = 0.6, .sleeve_length = 0.16, .sleeve_width = 0.2,
                                   .neck_width = 0.18, .front_neck_depth = 0.1, .back_neck_depth = 0.04,
                                   .spacing = 0.02, .stitch_length = 0.001, .layers = garment::GarmentLayers::Sewn};
    const auto g = *p.build();
    auto c = *cloth::Cloth::make(g.mesh(), {.surface_density = 0.2, .friction = 0.3, .contact_radius = 0.001});
    // Flat over the box, the two layers 1 cm apart, 5 cm above its top.
    c.positions = *g.placed_positions({-0.25, 0.05, -0.3}, 0.01);
    c.previous_positions = c.positions;
    (void)c.set_contact_settings(cloth::ContactSettings{.thickness = 0.002,
                                                        .activation_margin = 0.002,
                                                        .static_friction = 0.3,
                                                        .kinetic_friction = 0.3,
                                                        .max_candidate_pairs = 400'000'000,
                                                        .max_retained_contacts = 1'048'576,
                                                        .max_ccd_checks = 400'000'000,
                                                        .self_collision = true,
                                                        .continuous_self_collision = true,
                                                        .surface_contacts = true,
                                                        .continuous_rigid_collision = true});
    (void)c.set_implicit_solver(params);
    cloth = std::move(c);
  }

  std::expected<diagnostics::StepReport, ClothError> step() {
    const solver::StepSettings s{.iterations = 8, .substep = kDt, .max_contacts = 1'048'576};
    return implicit::step(*cloth, {0.0, -9.81, 0.0}, s, {}, source, params, workspace, kDt);
  }
};

void BM_TShirtOnABox(benchmark::State& state) {
  const bool parallel = state.range(0) == 4;
  Drop drop(parallel);
  for (int k = 0; k < 3; ++k) (void)drop.step();  // warm
  double iterations = 0.0, allocations = 0.0, steps = 0.0;
  for (auto _ : state) {
    const long before = zorvane_test::allocations();
    auto r = drop.step();
    allocations += static_cast<double>(zorvane_test::allocations() - before);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    iterations += static_cast<double>(r->iterations);
    steps += 1.0;
  }
  state.counters["vertices"] = static_cast<double>(drop.cloth->positions.size());
  state.counters["newton_per_step"] = steps > 0 ? iterations / steps : 0.0;
  state.counters["allocs_per_step"] = steps > 0 ? allocations / steps : 0.0;
}
BENCHMARK(BM_TShirtOnABox)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  // The two lane counts must agree bit for bit before their times mean
  // anything side by side.
  Drop one(false), four(true);
  bool same = true;
  for (int k = 0; k < 5; ++k) {
    auto a = one.step();
    auto b = four.step();
    if (!a || !b) {
      std::printf("step %d failed: %s\n", k, (!a ? a.error() : b.error()).message().c_str());
      return 1;
    }
    same = same && one.cloth->positions == four.cloth->positions;
  }
  std::printf("1 and 4 lanes bit-identical over 5 substeps: %s\n", same ? "yes" : "NO");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
