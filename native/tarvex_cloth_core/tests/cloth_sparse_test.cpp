// The sparse block system: its solutions against Eigen's dense Cholesky on
// random block systems (and its refusals exactly where that one fails),
// later solves of a step by gradients under the step's first factor (to
// their tolerance, the same bits on any lane count, a new factor where they
// cannot), the refusals of a load, the lower-triangle rule of diagonal blocks, the
// pattern's life across steps (kept factor, inherited ordering, growth
// inside a step, reset on a change of size), the fill rule, and a parallel
// scatter equal to the sequential one.

#include <cmath>
#include <random>
#include <utility>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/workers.hpp"

namespace tarvex_cloth_core::implicit::sparse {
namespace cloth_sparse_test {

using workers::Workers;

// A chain-and-cross pattern of n particles with random off-diagonal blocks
// and a diagonal shift that makes it positive definite (or, with a negative
// shift, possibly not).
std::vector<Block> random_blocks(std::mt19937_64& rng, std::size_t n, double shift) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Block> out;
  for (std::size_t i = 0; i < n; ++i) {
    Block d{i, i, {}};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c <= r; ++c) d.matrix[3 * r + c] = d.matrix[3 * c + r] = u(rng);
      d.matrix[3 * r + r] += shift;
    }
    out.push_back(d);
    for (std::size_t j : {i + 1, i + 7, i * 3 + 2}) {
      if (j >= n || j == i) continue;
      Block b{j, i, {}};
      for (double& x : b.matrix) x = u(rng);
      out.push_back(b);
    }
  }
  return out;
}

// The same matrix with each particle's diagonal raised by a random factor
// up to 1000: still positive definite, and far from the original for a
// preconditioner.
std::vector<Block> stiffened(std::mt19937_64& rng, std::vector<Block> blocks) {
  std::uniform_real_distribution<double> u(0.0, 3.0);
  for (Block& b : blocks) {
    if (b.row != b.col) continue;
    const double f = std::pow(10.0, u(rng));
    for (int r = 0; r < 3; ++r) b.matrix[4 * r] *= f;
  }
  return blocks;
}

Eigen::MatrixXd dense(std::size_t n, const std::vector<Block>& blocks) {
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(3 * n, 3 * n);
  for (const Block& b : blocks) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (b.row == b.col && r < c) continue;  // the upper half of a diagonal block is ignored
        a(3 * b.row + r, 3 * b.col + c) += b.matrix[3 * r + c];
      }
    }
  }
  return a.selfadjointView<Eigen::Lower>();
}

TEST(SparseSystemSolve, MatchesDenseCholesky) {
  std::mt19937_64 rng(5);
  int refused = 0;
  for (std::size_t n : {1u, 2u, 10u, 37u, 100u, 300u}) {
    for (double shift : {12.0, 3.0, 0.5}) {
      SCOPED_TRACE(n);
      const auto blocks = random_blocks(rng, n, shift);
      SparseSystem s;
      ASSERT_TRUE(s.load(3 * n, blocks, 4));
      const Eigen::MatrixXd a = dense(n, blocks);
      Eigen::VectorXd b = Eigen::VectorXd::Random(3 * n);
      std::vector<double> x(b.data(), b.data() + b.size());
      const auto r = s.solve(x, 4);
      const Eigen::LLT<Eigen::MatrixXd> llt(a);
      EXPECT_EQ(bool(r), llt.info() == Eigen::Success);
      if (!r) {
        ++refused;
        EXPECT_EQ(r.error().message(), "implicit solver failed during factorization after 4 iterations; substep not committed");
        EXPECT_TRUE(s.has_factor());  // kept for the next attempt
        continue;
      }
      const Eigen::VectorXd sol = Eigen::Map<Eigen::VectorXd>(x.data(), x.size());
      EXPECT_LT((a * sol - b).norm() / b.norm(), 1e-10);
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(SparseSystemSolve, ARefactorisationGivesTheBitsOfAFreshOne) {
  // The factor is computed in blocks of rows over the one kept from the
  // last factorisation, refused ones included: every new matrix of the
  // pattern solves to the bits a system seeing it first gives.
  std::mt19937_64 rng(9);
  const std::size_t n = 300;
  SparseSystem kept;
  int refused = 0;
  for (double shift : {12.0, 0.5, 3.0, 0.5, 0.5, 12.0, 3.0}) {
    const auto blocks = random_blocks(rng, n, shift);
    std::vector<double> b(3 * n);
    for (double& v : b) v = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    std::vector<double> x = b, y = b;
    kept.begin_step(Workers::make(1));
    ASSERT_TRUE(kept.load(3 * n, blocks, 0));
    const auto r = kept.solve(x, 0);
    SparseSystem fresh;
    ASSERT_TRUE(fresh.load(3 * n, blocks, 0));
    const auto f = fresh.solve(y, 0);
    ASSERT_EQ(bool(r), bool(f)) << shift;
    if (r) EXPECT_EQ(x, y) << shift;
    refused += !r;
  }
  EXPECT_GT(refused, 0);
}

// y = A x over the lower blocks and their mirror images.
std::vector<double> product(const std::vector<Block>& blocks, const std::vector<double>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (const Block& b : blocks) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        if (b.row == b.col && r < c) continue;
        const double v = b.matrix[3 * r + c];
        y[3 * b.row + r] += v * x[3 * b.col + c];
        if (b.row != b.col || r != c) y[3 * b.col + c] += v * x[3 * b.row + r];
      }
    }
  }
  return y;
}

// xᵀ A x, the energy norm's square.
double energy(const std::vector<Block>& blocks, const std::vector<double>& x) {
  const auto ax = product(blocks, x);
  double s = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) s += x[k] * ax[k];
  return s;
}

TEST(SparseSystemSolve, LaterSolvesOfAStepUseItsFactor) {
  // A step's Newton matrices drift from iteration to iteration: each
  // iteration here scales the off-diagonal blocks and the diagonal a few
  // per cent, and a contact appears (pattern growth) in the third. On 1500
  // particles the products run on the lanes.
  std::mt19937_64 rng(17);
  const std::size_t n = 1500;
  const auto first = random_blocks(rng, n, 12.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(3 * n);
  for (double& v : b) v = u(rng);
  std::vector<std::vector<Block>> iterations;
  for (int l = 0; l < 5; ++l) {
    auto blocks = first;
    for (Block& k : blocks) {
      for (double& v : k.matrix) v *= k.row == k.col ? 1.0 + 0.03 * l : 1.0 - 0.02 * l;
    }
    if (l >= 3) blocks.push_back(Block{n - 2, 4, {0.5, 0.1, 0, 0.1, 0.5, 0, 0, 0, 0.5}});
    iterations.push_back(std::move(blocks));
  }
  std::vector<std::vector<double>> lanes_solutions;
  for (std::size_t lanes : {1u, 4u}) {
    SCOPED_TRACE(lanes);
    SparseSystem s;
    s.begin_step(Workers::make(lanes));
    for (std::size_t l = 0; l < iterations.size(); ++l) {
      ASSERT_TRUE(s.load(3 * n, iterations[l], l));
      std::vector<double> x = b;
      ASSERT_TRUE(s.solve(x, l));
      // The error's energy norm against the direct solution's.
      SparseSystem direct;
      ASSERT_TRUE(direct.load(3 * n, iterations[l], l));
      std::vector<double> exact = b;
      ASSERT_TRUE(direct.solve(exact, l));
      std::vector<double> error(x.size());
      for (std::size_t k = 0; k < x.size(); ++k) error[k] = x[k] - exact[k];
      EXPECT_LE(std::sqrt(energy(iterations[l], error) / energy(iterations[l], exact)),
                SparseSystem::kSolveTolerance);
      if (l == 0) EXPECT_EQ(x, exact);
      lanes_solutions.push_back(std::move(x));
    }
    EXPECT_EQ(s.factorizations(), 1u);
    EXPECT_EQ(s.kept_factor_solves(), iterations.size() - 1);
    EXPECT_GT(s.gradient_iterations(), 0u);
    // The next step starts from a factor of its own.
    s.begin_step(Workers::make(lanes));
    ASSERT_TRUE(s.load(3 * n, iterations.back(), 0));
    std::vector<double> x = b;
    ASSERT_TRUE(s.solve(x, 0));
    EXPECT_EQ(s.factorizations(), 2u);
  }
  for (std::size_t l = 0; l < iterations.size(); ++l) EXPECT_EQ(lanes_solutions[l], lanes_solutions[l + iterations.size()]);

  // A matrix the step's factor does not resemble is factorised anew, and
  // one that is not positive definite is refused as before.
  SparseSystem s;
  ASSERT_TRUE(s.load(3 * n, first, 0));
  std::vector<double> x = b;
  ASSERT_TRUE(s.solve(x, 0));
  const auto other = stiffened(rng, first);
  ASSERT_TRUE(s.load(3 * n, other, 1));
  x = b;
  ASSERT_TRUE(s.solve(x, 1));
  EXPECT_EQ(s.factorizations(), 2u);
  EXPECT_EQ(s.kept_factor_solves(), 0u);
  const auto ax = product(other, x);
  double err = 0.0, norm = 0.0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    err += (ax[k] - b[k]) * (ax[k] - b[k]);
    norm += b[k] * b[k];
  }
  EXPECT_LT(std::sqrt(err / norm), 1e-10);
  auto indefinite = first;
  for (Block& k : indefinite) {
    if (k.row == k.col) k.matrix[0] -= 30.0;
  }
  ASSERT_TRUE(s.load(3 * n, indefinite, 2));
  x = b;
  EXPECT_EQ(s.solve(x, 2).error().message(),
            "implicit solver failed during factorization after 2 iterations; substep not committed");
}

TEST(SparseSystemLoad, RefusalsAndLowerTriangle) {
  SparseSystem s;
  const Block ok{1, 0, {}};
  struct Case {
    const char* name;
    std::size_t dimension;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {"dimension not a multiple of 3", 7, {}},
      {"row outside", 6, {Block{2, 0, {}}}},
      {"above the diagonal", 6, {ok, Block{0, 1, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.load(c.dimension, c.blocks, 2).error().message(),
              "implicit solver failed during matrix assembly after 2 iterations; substep not committed");
  }
  EXPECT_TRUE(s.columns().empty());
  // Repeated positions add; the upper entries of a diagonal block count for nothing.
  Block d{0, 0, {4, 100, 200, 1, 5, 300, 2, 3, 6}};
  ASSERT_TRUE(s.load(3, std::vector<Block>{d, d}, 0));
  EXPECT_EQ(s.values(), (std::vector<double>{8, 2, 4, 10, 6, 12}));
  EXPECT_EQ(s.col_ptr(), (std::vector<std::int64_t>{0, 3, 5, 6}));
  EXPECT_EQ(s.row_idx(), (std::vector<std::int64_t>{0, 1, 2, 1, 2, 2}));
  std::vector<double> wrong(2);
  EXPECT_EQ(s.solve(wrong, 9).error().message(),
            "implicit solver failed during factorization after 9 iterations; substep not committed");
  SparseSystem empty;
  ASSERT_TRUE(empty.load(0, {}, 0));
  EXPECT_TRUE(empty.solve(std::span<double>(), 0));
}

TEST(SparseSystemPattern, LifeAcrossSteps) {
  std::mt19937_64 rng(9);
  const std::size_t n = 40;
  auto blocks = random_blocks(rng, n, 12.0);
  SparseSystem s;
  std::vector<double> rhs(3 * n, 1.0);
  s.begin_step(Workers::make(1));
  ASSERT_TRUE(s.load(3 * n, blocks, 0));
  ASSERT_TRUE(s.solve(rhs, 0));
  EXPECT_TRUE(s.fresh_ordering());
  // Same pattern at the next step: the fresh factor stays.
  s.begin_step(Workers::make(1));
  ASSERT_TRUE(s.load(3 * n, blocks, 0));
  EXPECT_TRUE(s.has_factor());
  // A block appearing inside the step grows the pattern; the saved ordering
  // is tried first and kept while the fill stays within a tenth. (The new
  // values are far from the kept factor's, so the solve factorises anew.)
  auto grown = stiffened(rng, blocks);
  grown.push_back(Block{5, 3, {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1}});
  ASSERT_TRUE(s.load(3 * n, grown, 1));
  EXPECT_FALSE(s.has_factor());
  EXPECT_TRUE(s.has_ordering());
  std::fill(rhs.begin(), rhs.end(), 1.0);
  const auto factorized = s.factorizations();
  ASSERT_TRUE(s.solve(rhs, 1));
  EXPECT_EQ(s.factorizations(), factorized + 1);
  EXPECT_FALSE(s.fresh_ordering());
  // An inherited ordering is not carried into the next step.
  s.begin_step(Workers::make(1));
  ASSERT_TRUE(s.load(3 * n, grown, 0));
  EXPECT_FALSE(s.has_factor());
  EXPECT_FALSE(s.has_ordering());
  ASSERT_TRUE(s.solve(rhs, 0));
  EXPECT_TRUE(s.fresh_ordering());
  // A change of size resets everything.
  const auto small = random_blocks(rng, 5, 12.0);
  ASSERT_TRUE(s.load(15, small, 0));
  EXPECT_EQ(s.columns().size(), 5u);
  EXPECT_FALSE(s.has_factor());
  EXPECT_FALSE(s.has_ordering());
  EXPECT_TRUE(ordering_fits(110, 100));
  EXPECT_FALSE(ordering_fits(111, 100));
}

// From 4096 blocks the scatter runs on the lanes; the values are the same
// bits as on one lane.
TEST(SparseSystemPattern, ParallelScatterEqualsSequential) {
  std::mt19937_64 rng(21);
  const std::size_t n = 1500;
  const auto blocks = random_blocks(rng, n, 12.0);
  ASSERT_GE(blocks.size(), 4096u);
  SparseSystem one, four;
  one.begin_step(Workers::make(1));
  four.begin_step(Workers::make(4));
  ASSERT_TRUE(one.load(3 * n, blocks, 0));
  ASSERT_TRUE(four.load(3 * n, blocks, 0));
  EXPECT_EQ(one.values(), four.values());
  // Growth found by the lanes, joined in lane order.
  auto grown = blocks;
  grown.push_back(Block{n - 1, 0, {}});
  grown.push_back(Block{n / 2 + 3, n / 2, {}});
  ASSERT_TRUE(four.load(3 * n, grown, 1));
  ASSERT_TRUE(one.load(3 * n, grown, 1));
  EXPECT_EQ(one.columns(), four.columns());
  EXPECT_EQ(one.values(), four.values());
}

// A 64 × 64 sheet's pattern (each particle tied to its grid neighbours and
// to the far corners of the cells around it, as triangles and hinges tie
// them): its factor costs more than the threshold at which nested
// dissection is tried beside minimum degree, and whichever is kept solves
// the system and serves the next step with the same pattern.
TEST(SparseSystemSolve, ALargeSheetSolvesUnderTheCheaperOrdering) {
  const std::size_t side = 64, n = side * side;
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Block> blocks;
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      const std::size_t p = j * side + i;
      Block d{p, p, {}};
      for (int r = 0; r < 3; ++r) d.matrix[3 * r + r] = 40.0;
      blocks.push_back(d);
      for (const auto& [di, dj] : {std::pair{1, 0}, {0, 1}, {1, 1}, {-1, 1}, {2, 1}, {1, 2}}) {
        const long a = static_cast<long>(i) + di, b = static_cast<long>(j) + dj;
        if (a < 0 || a >= static_cast<long>(side) || b >= static_cast<long>(side)) continue;
        Block o{static_cast<std::size_t>(b) * side + static_cast<std::size_t>(a), p, {}};
        for (double& x : o.matrix) x = u(rng);
        blocks.push_back(o);
      }
    }
  }
  SparseSystem s;
  s.begin_step(Workers::make(1));
  ASSERT_TRUE(s.load(3 * n, blocks, 0));
  std::vector<double> b(3 * n);
  for (double& v : b) v = u(rng);
  std::vector<double> x = b;
  ASSERT_TRUE(s.solve(x, 0));
  const std::vector<double> ax = product(blocks, x);
  double err = 0.0, norm = 0.0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    err += (ax[k] - b[k]) * (ax[k] - b[k]);
    norm += b[k] * b[k];
  }
  EXPECT_LT(std::sqrt(err / norm), 1e-12);
  EXPECT_TRUE(s.fresh_ordering());
  const std::size_t fill = s.ordering_fill();
  s.begin_step(Workers::make(1));
  ASSERT_TRUE(s.load(3 * n, blocks, 0));
  EXPECT_TRUE(s.has_factor());
  x = b;
  ASSERT_TRUE(s.solve(x, 0));
  EXPECT_EQ(s.ordering_fill(), fill);
}

}  // namespace cloth_sparse_test
}  // namespace tarvex_cloth_core::implicit::sparse
