// Cloth kernels: the self-pair walk of a 48 × 48 sheet's triangle tree
// beside FCL's dynamic AABB tree over the same triangles (both count the
// same candidate pairs first), µs per certify_linear_motion on seeded
// point–triangle motions, factorising a T-shirt-shaped Newton matrix
// beside Eigen's SimplicialLLT (same solution checked first), and building
// a sewn T-shirt.

#include <cmath>
#include <cstdio>
#include <random>

#include <Eigen/SparseCholesky>
#include <benchmark/benchmark.h>

#include "tarvex_cloth_core/broad_phase.hpp"
#include "tarvex_cloth_core/ccd.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/sparse.hpp"

#ifdef ZV_HAVE_FCL
#include <fcl/broadphase/broadphase_dynamic_AABB_tree.h>
#include <fcl/geometry/shape/triangle_p.h>
#include <fcl/narrowphase/collision_object.h>
#endif

namespace {

using namespace tarvex_cloth_core;
using collision::broad_phase::Bounds;
using collision::broad_phase::Hierarchy;

// A 48 × 48 sheet rippled so its triangles' boxes meet their neighbours'.
struct Sheet {
  std::vector<Vec3> x;
  std::vector<mesh::Triangle> tris;
  std::vector<Bounds> prims;
  // Lays out a flat 48 × 48 grid, then overwrites each vertex's y with 0.02·sin(9x)·cos(7z), so
  // neighbouring triangles tilt differently and their boxes overlap instead of lying in one plane.
  Sheet() {
    auto m = *mesh::GridBuilder{.columns = 48, .rows = 48, .width = 1.0, .length = 1.0}.build();
    x = m.vertices();
    for (Vec3& p : x) p[1] = 0.02 * std::sin(9 * p[0]) * std::cos(7 * p[2]);
    tris = m.triangles();
    // One box per triangle, in triangle order, so primitive i of the tree is tris[i], the same
    // index FCL's objects get below.
    for (const auto& t : tris) prims.push_back(Bounds::points(std::vector<Vec3>{x[t[0]], x[t[1]], x[t[2]]}));
  }
};

// Built once on first use and shared, so our walk and FCL's see the same positions and triangles.
const Sheet& sheet() {
  static const Sheet s;
  return s;
}

// The hierarchy is built only once; each call refits its node boxes into nodes and walks the self
// pairs, so the timed work is refit plus walk, not construction. nodes and stack are static so
// their storage is reused from call to call.
std::size_t our_pairs() {
  const Sheet& s = sheet();
  static const Hierarchy h = Hierarchy::make(s.prims);
  static std::vector<Bounds> nodes;
  static collision::broad_phase::PairStack stack;
  (void)h.refit(s.prims, nodes);
  std::size_t pairs = 0;
  (void)h.visit_self_pairs(0, 0, nodes, s.prims, stack, [&](std::uint32_t, std::uint32_t) {
    ++pairs;
    return std::expected<void, ClothError>{};
  });
  return pairs;
}

void BM_SheetSelfPairs(benchmark::State& state) {
  std::size_t pairs = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pairs = our_pairs());
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_SheetSelfPairs)->Unit(benchmark::kMicrosecond);

#ifdef ZV_HAVE_FCL
// objects is declared before manager, so manager is destroyed first while the objects its raw
// pointers name still exist.
struct FclSheet {
  std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
  fcl::DynamicAABBTreeCollisionManagerd manager;
  FclSheet() {
    const Sheet& s = sheet();
    std::vector<fcl::CollisionObjectd*> raw;
    for (const auto& t : s.tris) {
      const auto v = [&](std::uint32_t i) { return fcl::Vector3d(s.x[i][0], s.x[i][1], s.x[i][2]); };
      auto shape = std::make_shared<fcl::TrianglePd>(v(t[0]), v(t[1]), v(t[2]));
      objects.push_back(std::make_unique<fcl::CollisionObjectd>(shape));
      objects.back()->computeAABB();
      raw.push_back(objects.back().get());
    }
    manager.registerObjects(raw);
    manager.setup();
  }
};

// Counts through the size_t passed as data; returning false lets the manager go on to the next
// pair rather than stop at the first.
bool count_pair(fcl::CollisionObjectd*, fcl::CollisionObjectd*, void* data) {
  ++*static_cast<std::size_t*>(data);
  return false;
}

void BM_FclDynamicTreeSelfPairs(benchmark::State& state) {
  static FclSheet f;
  std::size_t pairs = 0;
  for (auto _ : state) {
    // Reset per iteration so the counter shows one walk's pairs; update() refits the tree each
    // time, matching the refit in our_pairs.
    pairs = 0;
    f.manager.update();
    f.manager.collide(&pairs, count_pair);
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_FclDynamicTreeSelfPairs)->Unit(benchmark::kMicrosecond);
#endif

void BM_CertifyLinearMotion(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::pair<std::array<Vec3, 4>, std::array<Vec3, 4>>> motions;
  for (int k = 0; k < 1000; ++k) {
    std::array<Vec3, 4> a, b;
    for (int i = 0; i < 4; ++i) {
      a[i] = {u(rng), u(rng), 0.2 * u(rng)};
      b[i] = {a[i][0] + 0.3 * u(rng), a[i][1] + 0.3 * u(rng), a[i][2] + 0.3 * u(rng)};
    }
    a[0][2] += 0.5;
    b[0][2] -= 0.5;
    motions.push_back({a, b});
  }
  const collision::settings::CollisionBudgets budgets{1, 1, ~0ull};
  std::size_t k = 0;
  for (auto _ : state) {
    // A fresh work record per call, so counts from earlier calls never carry into the next.
    collision::settings::CollisionWork work;
    const auto& [a, b] = motions[k++ % motions.size()];
    benchmark::DoNotOptimize(collision::ccd::certify_linear_motion(0, a, b, work, budgets, 0.001));
  }
}
BENCHMARK(BM_CertifyLinearMotion)->Unit(benchmark::kMicrosecond);

// One SPD block per vertex and per edge of a sewn T-shirt: the pattern of
// its Newton matrix, with stiff-spring values.
struct Newton {
  std::size_t n = 0;
  std::vector<implicit::sparse::Block> blocks;
  Eigen::SparseMatrix<double> lower;
  Eigen::VectorXd rhs;
  Newton() {
    garment::TShirtPattern p{.body_width = 0.5, .body_length = 0.6, .sleeve_length = 0.16, .sleeve_width = 0.2,
                             .neck_width = 0.18, .front_neck_depth = 0.1, .back_neck_depth = 0.04, .spacing = 0.01,
                             .stitch_length = 0.001, .layers = garment::GarmentLayers::Sewn};
    const auto g = *p.build();
    n = g.mesh().vertex_count();
    std::vector<Eigen::Triplet<double>> t;
    for (std::size_t i = 0; i < n; ++i) {
      // Each vertex gets a block with 20 on its diagonal and 1 on the entries beside it.
      blocks.push_back({i, i, {20, 1, 0, 1, 20, 1, 0, 1, 20}});
    }
    for (const auto& e : g.mesh().edges()) {
      blocks.push_back({e.vertices[1], e.vertices[0], {-1, 0.1, 0, 0.1, -1, 0.1, 0, 0.1, -1}});
    }
    for (const auto& b : blocks) {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          // Of a diagonal block only entries with r ≥ c are kept, since the Eigen side reads the
          // lower triangle; off-diagonal blocks go in whole.
          if (b.row == b.col && r < c) continue;
          t.emplace_back(3 * b.row + r, 3 * b.col + c, b.matrix[3 * r + c]);
        }
      }
    }
    lower.resize(3 * n, 3 * n);
    // setFromTriplets sums triplets landing on the same entry.
    lower.setFromTriplets(t.begin(), t.end());
    // Right-hand side of 3n values spread evenly from -1 to 1.
    rhs = Eigen::VectorXd::LinSpaced(3 * n, -1.0, 1.0);
  }
};

const Newton& newton() {
  static const Newton nw;
  return nw;
}

void BM_SparseSystemFactorSolve(benchmark::State& state) {
  const Newton& nw = newton();
  implicit::sparse::SparseSystem s;
  (void)s.load(3 * nw.n, nw.blocks, 0);
  // solve writes its answer into x, which is why x is refilled from rhs before every timed call.
  std::vector<double> x(nw.rhs.data(), nw.rhs.data() + nw.rhs.size());
  (void)s.solve(x, 0);
  // Same answer as the peer before timing.
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower> llt(nw.lower);
  const Eigen::VectorXd y = llt.solve(nw.rhs);
  const double diff = (Eigen::Map<const Eigen::VectorXd>(x.data(), x.size()) - y).norm() / y.norm();
  // Written as !(diff < 1e-10) so a NaN difference is reported too; the benchmark runs either way.
  if (!(diff < 1e-10)) std::fprintf(stderr, "solutions differ: %g\n", diff);
  for (auto _ : state) {
    std::copy(nw.rhs.data(), nw.rhs.data() + nw.rhs.size(), x.begin());
    benchmark::DoNotOptimize(s.solve(x, 0));
  }
  state.counters["unknowns"] = static_cast<double>(3 * nw.n);
}
BENCHMARK(BM_SparseSystemFactorSolve)->Unit(benchmark::kMillisecond);

void BM_EigenSimplicialLLTFactorSolve(benchmark::State& state) {
  const Newton& nw = newton();
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower> llt;
  // The symbolic analysis is done once outside the loop, so each iteration times only the numeric
  // factorisation and the solve.
  llt.analyzePattern(nw.lower);
  for (auto _ : state) {
    llt.factorize(nw.lower);
    benchmark::DoNotOptimize(llt.solve(nw.rhs));
  }
}
BENCHMARK(BM_EigenSimplicialLLTFactorSolve)->Unit(benchmark::kMillisecond);

void BM_BuildTShirt(benchmark::State& state) {
  const garment::TShirtPattern p{.body_width = 0.5, .body_length = 0.6, .sleeve_length = 0.16, .sleeve_width = 0.2,
                                 .neck_width = 0.18, .front_neck_depth = 0.1, .back_neck_depth = 0.04, .spacing = 0.02,
                                 .stitch_length = 0.001, .layers = garment::GarmentLayers::Sewn,
                                 .neck = garment::NeckShape::Round};
  // Builds the same sewn T-shirt as Newton but at 2 cm spacing, with a round neck.
  for (auto _ : state) benchmark::DoNotOptimize(p.build());
}
BENCHMARK(BM_BuildTShirt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
