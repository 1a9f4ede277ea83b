// The implicit cloth step on the default T-shirt (sewn, shared seams, 2 cm
// cells) falling onto a box with self-collision and continuous collision
// on: ms per substep on 1 and 4 lanes (after checking that both give
// bit-identical positions), Newton iterations per substep and heap
// allocations per substep once warm. Before timing it drops a sheet edge
// first onto the floor and the T-shirt onto the box for 2 s each and checks
// every committed substep for crossing triangles: every pair of triangles
// sharing no vertex whose bounds overlap goes through our triangle test
// and, when FCL is installed, FCL's; both must find none (`--no-heap`
// skips this, which takes minutes).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/tests/test_contact_source.hpp"
#include "test_support/alloc_counter.hpp"

#ifdef ZV_HAVE_FCL
#include <fcl/narrowphase/detail/traversal/collision/intersect.h>
#endif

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

cloth::ContactSettings contact_settings() {
  return {.thickness = 0.002,
          .activation_margin = 0.002,
          .static_friction = 0.3,
          .kinetic_friction = 0.3,
          .max_candidate_pairs = 400'000'000,
          .max_retained_contacts = 1'048'576,
          .max_ccd_checks = 400'000'000,
          .self_collision = true,
          .continuous_self_collision = true,
          .surface_contacts = true,
          .continuous_rigid_collision = true};
}

struct Drop {
  std::optional<cloth::Cloth> cloth;
  contact::testing::TestContactSource source{{Shape{Shape::Kind::Box, {0.0, -0.1, 0.0}, {0.15, 0.1, 0.15}, 0.0},
                                              Shape{Shape::Kind::Plane, {0.0, -0.2, 0.0}, {0.0, 1.0, 0.0}, 0.0}},
                                             0.002, 0.002};
  implicit::sparse::SparseSystem workspace;
  cloth::ImplicitParams params;

  explicit Drop(bool parallel) : params(material(parallel)) {
    const garment::TShirtPattern p{.body_width = 0.5, .body_length = 0.6, .sleeve_length = 0.16, .sleeve_width = 0.2,
                                   .neck_width = 0.18, .front_neck_depth = 0.1, .back_neck_depth = 0.04,
                                   .spacing = 0.02, .stitch_length = 0.001, .layers = garment::GarmentLayers::Sewn};
    const auto g = *p.build();
    auto c = *cloth::Cloth::make(g.mesh(), {.surface_density = 0.2, .friction = 0.3, .contact_radius = 0.001});
    // Flat and centred over the box (the cut is centred on the origin), the
    // two layers 1 cm apart, 5 cm above its top; the floor at the box's foot.
    c.positions = *g.placed_positions({0.0, 0.05, 0.0}, 0.01);
    c.previous_positions = c.positions;
    (void)c.set_contact_settings(contact_settings());
    (void)c.set_implicit_solver(params);
    cloth = std::move(c);
  }

  // A plain cloth over the given shapes, at its rest shape.
  Drop(bool parallel, const mesh::ClothMesh& m, std::vector<Shape> shapes) : params(material(parallel)) {
    source.shapes = std::move(shapes);
    auto c = *cloth::Cloth::make(m, {.surface_density = 0.2, .friction = 0.3, .contact_radius = 0.001});
    (void)c.set_contact_settings(contact_settings());
    (void)c.set_implicit_solver(params);
    cloth = std::move(c);
  }

  std::expected<diagnostics::StepReport, ClothError> step(double dt = kDt) {
    const solver::StepSettings s{.iterations = 8, .substep = kDt, .max_contacts = 1'048'576};
    return implicit::step(*cloth, {0.0, -9.81, 0.0}, s, {}, source, params, workspace, dt);
  }
};

// Crossing pairs of triangles sharing no vertex, by our test and by FCL's:
// every pair whose axis-aligned bounds overlap (pairs with disjoint bounds
// cannot touch) is tested, found by a sweep along x.
struct Crossings {
  std::size_t ours = 0, fcl = 0, tested = 0;
};

Crossings crossings(const mesh::ClothMesh& m, const std::vector<Vec3>& x) {
  const auto& t = m.triangles();
  struct Box {
    double lo[3], hi[3];
    std::uint32_t i;
  };
  std::vector<Box> boxes(t.size());
  for (std::uint32_t i = 0; i < t.size(); ++i) {
    Box& b = boxes[i];
    b.i = i;
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min({x[t[i][0]][k], x[t[i][1]][k], x[t[i][2]][k]});
      b.hi[k] = std::max({x[t[i][0]][k], x[t[i][1]][k], x[t[i][2]][k]});
    }
  }
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.lo[0] < b.lo[0] || (a.lo[0] == b.lo[0] && a.i < b.i); });
  Crossings c;
  for (std::size_t a = 0; a < boxes.size(); ++a) {
    for (std::size_t b = a + 1; b < boxes.size() && boxes[b].lo[0] <= boxes[a].hi[0]; ++b) {
      if (boxes[b].lo[1] > boxes[a].hi[1] || boxes[a].lo[1] > boxes[b].hi[1] || boxes[b].lo[2] > boxes[a].hi[2] ||
          boxes[a].lo[2] > boxes[b].hi[2]) {
        continue;
      }
      const auto& p = t[boxes[a].i];
      const auto& q = t[boxes[b].i];
      bool shared = false;
      for (auto u : p) {
        for (auto v : q) shared = shared || u == v;
      }
      if (shared) continue;
      ++c.tested;
      const auto ours = collision::geometry::triangles_intersect({x[p[0]], x[p[1]], x[p[2]]}, {x[q[0]], x[q[1]], x[q[2]]});
      c.ours += !ours || *ours;
#ifdef ZV_HAVE_FCL
      const auto v = [&](std::uint32_t i) { return fcl::Vector3<double>(x[i][0], x[i][1], x[i][2]); };
      c.fcl += fcl::detail::Intersect<double>::intersect_Triangle(v(p[0]), v(p[1]), v(p[2]), v(q[0]), v(q[1]), v(q[2]));
#endif
    }
  }
  return c;
}

// Advances by dt as the cloth cell does: a substep the solver refuses is
// retried as two halves, three times deep. Every committed substep is
// checked for crossings. False when a substep fails at the last depth or
// a crossing is found.
struct HeapRun {
  const char* name;
  Drop& drop;
  std::size_t tested = 0, self_contacts = 0, committed = 0, split = 0;

  bool advance(double dt, int depth) {
    auto r = drop.step(dt);
    if (!r) {
      if (depth >= 3) {
        std::printf("%s heap, substep %zu failed: %s\n", name, committed, r.error().message().c_str());
        return false;
      }
      ++split;
      return advance(dt / 2.0, depth + 1) && advance(dt / 2.0, depth + 1);
    }
    ++committed;
    self_contacts += r->work.retained_contacts;
    const Crossings c = crossings(*drop.cloth->mesh(), drop.cloth->positions);
    tested += c.tested;
    if (c.ours != 0 || c.fcl != 0) {
      std::printf("%s heap, substep %zu: %zu crossing pairs by our test, %zu by FCL\n", name, committed, c.ours, c.fcl);
      return false;
    }
    return true;
  }
};

// Drops for 2 s; false on a failed substep or a crossing.
bool heap(const char* name, Drop& drop) {
  HeapRun run{name, drop};
  for (int n = 0; n < 120; ++n) {
    if (!run.advance(kDt, 0)) return false;
  }
  double low = INFINITY, high = -INFINITY;
  for (const Vec3& p : drop.cloth->positions) low = std::min(low, p[1]), high = std::max(high, p[1]);
#ifdef ZV_HAVE_FCL
  const char* peer = "our test and FCL";
#else
  const char* peer = "our test (FCL not built in)";
#endif
  std::printf("%s heap: 2 s in %zu committed substeps (%zu refused and split), %zu close pairs tested by %s, "
              "none crossing; self-contact high-water sum %zu; height now %.3f to %.3f m\n",
              name, run.committed, run.split, run.tested, peer, run.self_contacts, low, high);
  std::fflush(stdout);
  return true;
}

bool heap_check() {
  // A vertical sheet, slightly tilted, falls edge-first 2 cm onto the floor
  // and folds onto itself.
  auto m = mesh::GridBuilder{.columns = 16, .rows = 21, .width = 0.3, .length = 0.4, .origin = {-0.15, 0.02, 0.0},
                             .axis_u = {1.0, 0.0, 0.0}, .axis_v = {0.0, 0.995, 0.0998749}}.build();
  if (!m) return false;
  Drop sheet(false, *m, {Shape{Shape::Kind::Plane, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, 0.0}});
  if (!heap("sheet", sheet)) return false;
  Drop shirt(false);
  return heap("T-shirt", shirt);
}

void BM_TShirtOnABox(benchmark::State& state) {
  const bool parallel = state.range(0) == 4;
  Drop drop(parallel);
  for (int k = 0; k < 3; ++k) (void)drop.step();  // warm
  double iterations = 0.0, allocations = 0.0, steps = 0.0;
  // Allocations between one accepted iterate and the next within a
  // substep: a warm Newton iteration's own. The rest of a substep (the
  // model, the lanes' start, the first iteration's growth, the final
  // checks) is its set-up.
  std::vector<long> marks;
  marks.reserve(1 << 16);
  implicit::testing::set_iterate_observer(
      [&](std::uint64_t, double, double) { marks.push_back(zorvane_test::allocations()); });
  for (auto _ : state) {
    const long before = zorvane_test::allocations();
    auto r = drop.step();
    allocations += static_cast<double>(zorvane_test::allocations() - before);
    marks.push_back(-1);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    iterations += static_cast<double>(r->iterations);
    steps += 1.0;
  }
  implicit::testing::set_iterate_observer({});
  double spans = 0.0, in_iterations = 0.0;
  for (std::size_t k = 1; k < marks.size(); ++k) {
    if (marks[k - 1] < 0 || marks[k] < 0) continue;
    spans += 1.0;
    in_iterations += static_cast<double>(marks[k] - marks[k - 1]);
  }
  state.counters["vertices"] = static_cast<double>(drop.cloth->positions.size());
  state.counters["newton_per_step"] = steps > 0 ? iterations / steps : 0.0;
  state.counters["allocs_per_step"] = steps > 0 ? allocations / steps : 0.0;
  state.counters["allocs_per_warm_iteration"] = spans > 0 ? in_iterations / spans : 0.0;
}
BENCHMARK(BM_TShirtOnABox)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  // The two lane counts must agree bit for bit before their times mean
  // anything side by side.
  if (!(argc > 1 && std::strcmp(argv[1], "--no-heap") == 0)) {
    if (!heap_check()) return 1;
  } else {
    --argc, ++argv;
  }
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
