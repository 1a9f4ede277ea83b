#pragma once
// The Newton system of the implicit cloth solver: a symmetric positive
// definite matrix of 3 × 3 blocks (one block row and column per free
// particle), kept in compressed-column form (lower triangle) with a slot
// table per block, and solved by sparse Cholesky. The pattern, the
// fill-reducing ordering and the symbolic analysis survive across Newton
// iterations and steps whenever the pattern allows.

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
  // Factorises the loaded matrix and overwrites rhs with the solution;
  // failures are in the phase "factorization".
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
};

}  // namespace tarvex_cloth_core::implicit::sparse
