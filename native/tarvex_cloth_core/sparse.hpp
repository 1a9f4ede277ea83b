#pragma once
// The Newton system of the implicit cloth solver: a symmetric positive
// definite matrix of 3 × 3 blocks (one block row and column per free
// particle), kept in compressed-column form (lower triangle) with a slot
// table per block, and solved by sparse Cholesky. The pattern, the
// fill-reducing ordering and the symbolic analysis survive across Newton
// iterations and steps whenever the pattern allows. Within a step, the
// numeric factor of an earlier iteration preconditions conjugate gradients
// on the later iterations' matrices, and the matrix is factorised anew only
// when those do not converge within a few iterations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"

namespace tarvex_cloth_core::implicit::workers {
class Workers;
}

namespace tarvex_cloth_core::implicit::sparse {

// One contribution to the matrix, row ≥ col; blocks at one position add up.
struct Block {
  std::size_t row = 0;
  std::size_t col = 0;
  std::array<double, 9> matrix{};  // row-major: entry (r, c) at 3r + c
};

struct Factor;

// Whether an ordering inherited from an earlier pattern is kept: its L may
// hold at most a tenth more entries than when it was made.
inline bool ordering_fits(std::size_t fill, std::size_t ordering_fill) {
  return fill <= ordering_fill + ordering_fill / 10;
}

class SparseSystem {
 public:
  // Holds a factorisation workspace: movable, not copyable.
  SparseSystem();
  ~SparseSystem();
  SparseSystem(SparseSystem&&) noexcept;
  SparseSystem& operator=(SparseSystem&&) noexcept;
  SparseSystem(const SparseSystem&) = delete;
  SparseSystem& operator=(const SparseSystem&) = delete;

  // The step's lanes, kept until the next step.
  void begin_step(std::shared_ptr<workers::Workers> workers);
  // Loads the blocks of one iteration into a matrix of `dimension` = 3n
  // scalars; "matrix assembly" failures leave the system as it was.
  std::expected<void, ClothError> load(std::size_t dimension, std::span<const Block> blocks, std::uint64_t iteration);
  // Overwrites rhs with the solution of the loaded matrix: by conjugate
  // gradients preconditioned with the step's kept factor when they reach a
  // relative energy-norm error of `kSolveTolerance` within a few iterations,
  // else by a new factorisation; failures are in the phase "factorization".
  std::expected<void, ClothError> solve(std::span<double> rhs, std::uint64_t iteration);

  // Storage the implicit step keeps here from step to step (its contact
  // lists, assemblies and self-collision queries), of a type only the step
  // knows; empty until the first step, and reset to start afresh.
  std::shared_ptr<void>& step_storage() { return m_step_storage; }

  // Inspection.
  const std::vector<std::vector<std::size_t>>& columns() const { return m_columns; }
  const std::vector<std::int64_t>& col_ptr() const { return m_col_ptr; }
  const std::vector<std::int64_t>& row_idx() const { return m_row_idx; }
  const std::vector<double>& values() const { return m_values; }
  bool has_factor() const { return m_analysed; }
  bool has_ordering() const { return m_has_ordering; }
  bool fresh_ordering() const { return m_fresh_ordering; }
  std::size_t ordering_fill() const { return m_ordering_fill; }
  // Numeric factorisations, and solves served by the kept factor with the
  // conjugate-gradient iterations they took, since the system was made.
  std::uint64_t factorizations() const { return m_factorizations; }
  std::uint64_t kept_factor_solves() const { return m_kept_solves; }
  std::uint64_t gradient_iterations() const { return m_gradient_iterations; }

  // A kept-factor solve stops once its preconditioned residual says the
  // error in the energy norm is below this fraction of the solution's. The
  // Newton step is judged by its length against the step's tolerance, which
  // an error of a hundredth barely moves, and the line search and the
  // collision bounds take the direction as they take any other (gradients
  // started from zero always give a descent direction). Tighter solves took
  // more iterations than they saved Newton iterations.
  static constexpr double kSolveTolerance = 1e-2;

 private:
  struct FactorDeleter {
    void operator()(Factor* f) const;
  };
  void reset(std::size_t n);
  void rebuild();
  // The blocks' values into their slots; positions without a slot go to
  // `missing` (cleared first).
  std::expected<void, ClothError> scatter(std::span<const Block> blocks,
                                          std::vector<std::array<std::size_t, 2>>& missing);
  void scatter_lane(std::span<const Block> blocks, std::size_t c0, std::size_t c1,
                    std::vector<std::array<std::size_t, 2>>& missing);
  // Conjugate gradients on the loaded matrix preconditioned by the kept
  // factor; true with the solution in rhs when they converged in time.
  bool kept_factor_solve(std::span<double> rhs);
  // y = A x over both triangles, a row at a time.
  void multiply(const std::vector<double>& x, std::vector<double>& y);
  // z = (L Lᵀ)⁻¹ r with the kept factor (z may be r); false when CHOLMOD
  // fails.
  bool precondition(std::span<const double> r, std::span<double> z);

  std::vector<std::vector<std::size_t>> m_columns;
  std::vector<std::vector<std::size_t>> m_pattern;  // a step's first pattern, before it replaces the columns
  // Per block column, per entry: where its three scalar columns start.
  std::vector<std::vector<std::array<std::size_t, 3>>> m_slots;
  std::vector<std::int64_t> m_col_ptr;
  std::vector<std::int64_t> m_row_idx;
  std::vector<double> m_values;
  // CHOLMOD's workspace, kept once made; its analysis of the present
  // pattern is current while m_analysed holds.
  std::unique_ptr<Factor, FactorDeleter> m_factor;
  bool m_analysed = false;
  std::vector<std::int64_t> m_ordering;
  bool m_has_ordering = false;
  std::size_t m_ordering_fill = 0;
  // Kept from call to call: the positions a load found without a slot, in
  // all and per lane.
  std::vector<std::array<std::size_t, 2>> m_missing;
  std::vector<std::vector<std::array<std::size_t, 2>>> m_lane_missing;
  std::shared_ptr<workers::Workers> m_workers;
  std::shared_ptr<void> m_step_storage;
  bool m_step_start = false;
  bool m_fresh_ordering = false;
  // The factor's values are this step's, of the present matrix size: they
  // precondition later solves of the step, whatever the pattern became.
  bool m_numeric = false;
  // Flops of one factorisation and one gradient iteration under the kept
  // factor, which bound the iterations a kept-factor solve may take.
  double m_factor_flops = 0.0, m_factor_lnz = 0.0;
  // Both triangles row by row, each entry's place in m_values: the
  // products of the gradient iterations read a row whole, in one order
  // whatever the lane count. Built when first needed after a rebuild.
  std::vector<std::int64_t> m_full_ptr, m_full_col, m_full_cursor;
  std::vector<std::size_t> m_full_src;
  std::vector<double> m_full_values;
  bool m_full_ready = false;
  std::vector<double> m_cg_x, m_cg_r, m_cg_z, m_cg_p, m_cg_q;
  std::uint64_t m_factorizations = 0, m_kept_solves = 0, m_gradient_iterations = 0;
};

}  // namespace tarvex_cloth_core::implicit::sparse
