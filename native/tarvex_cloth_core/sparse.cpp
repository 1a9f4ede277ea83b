#include "tarvex_cloth_core/sparse.hpp"

#include <algorithm>
#include <dlfcn.h>
#include <mutex>

#include <cholmod.h>

#include "tarvex_cloth_core/workers.hpp"

namespace tarvex_cloth_core::implicit::sparse {

namespace {

constexpr std::size_t kParallelBlocks = 4096;
// Flops of a minimum-degree factor above which nested dissection is tried.
constexpr double kNestedDissectionFlops = 1e8;

ClothError failed(const char* phase, std::uint64_t iteration) {
  return error::cloth_error::ImplicitSolverFailed{phase, iteration};
}

// CHOLMOD reports through its handler and may print: both are silenced,
// every call's status is checked instead.
void quiet_handler(int, const char*, int, const char*) {}

// Results must not depend on BLAS threading: an OpenBLAS or BLIS behind
// CHOLMOD is held to one thread (the reference BLAS has none).
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] {
    using SetThreads = void (*)(int);
    for (const char* name : {"openblas_set_num_threads", "goto_set_num_threads", "bli_thread_set_num_threads"}) {
      if (auto* f = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, name))) f(1);
    }
  });
}

}  // namespace

// The symbolic analysis and numeric values of L, the workspace of one
// factorisation and the reused buffers of the one-column solve.
struct Factor {
  cholmod_common common;
  cholmod_factor* L = nullptr;
  cholmod_dense* X = nullptr;
  cholmod_dense* Y = nullptr;
  cholmod_dense* E = nullptr;

  Factor() {
    single_threaded_blas();
    cholmod_l_start(&common);
    common.error_handler = quiet_handler;
    common.print = 0;
    common.nmethods = 1;
    common.method[0].ordering = CHOLMOD_AMD;
    // Simplicial storage: with the packaged reference BLAS the supernodal
    // factor of a T-shirt's Newton matrix took a hundred times longer.
    common.supernodal = CHOLMOD_SIMPLICIAL;
    // LLᵀ also for a simplicial factor: an LDLᵀ would pass indefinite
    // matrices that must be refused.
    common.final_ll = 1;
  }
  ~Factor() {
    if (X) cholmod_l_free_dense(&X, &common);
    if (Y) cholmod_l_free_dense(&Y, &common);
    if (E) cholmod_l_free_dense(&E, &common);
    if (L) cholmod_l_free_factor(&L, &common);
    cholmod_l_finish(&common);
  }
};

void SparseSystem::FactorDeleter::operator()(Factor* f) const { delete f; }

SparseSystem::SparseSystem() : m_workers(workers::Workers::make(1)) {}
SparseSystem::~SparseSystem() = default;
SparseSystem::SparseSystem(SparseSystem&&) noexcept = default;
SparseSystem& SparseSystem::operator=(SparseSystem&&) noexcept = default;

void SparseSystem::begin_step(std::shared_ptr<workers::Workers> workers) {
  m_workers = std::move(workers);
  m_step_start = true;
}

void SparseSystem::reset(std::size_t n) {
  m_columns.assign(n, {});
  m_slots.clear();
  m_col_ptr.clear();
  m_row_idx.clear();
  m_values.clear();
  m_analysed = false;
  m_has_ordering = false;
  m_ordering_fill = 0;
  m_step_start = false;
  m_fresh_ordering = false;
}

std::expected<void, ClothError> SparseSystem::load(std::size_t dimension, std::span<const Block> blocks,
                                                   std::uint64_t iteration) {
  if (dimension % 3 != 0) return std::unexpected(failed("matrix assembly", iteration));
  const std::size_t n = dimension / 3;
  for (const Block& b : blocks) {
    if (b.row >= n || b.row < b.col) return std::unexpected(failed("matrix assembly", iteration));
  }
  if (n != m_columns.size()) reset(n);
  const bool step_start = m_step_start;
  m_step_start = false;
  if (step_start || m_col_ptr.empty()) {
    // The pattern's columns keep their storage from step to step.
    std::vector<std::vector<std::size_t>>& pattern = m_pattern;
    pattern.resize(n);
    for (auto& c : pattern) c.clear();
    for (const Block& b : blocks) pattern[b.col].push_back(b.row);
    for (auto& c : pattern) {
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
    }
    if (pattern == m_columns && !m_col_ptr.empty()) {
      // An ordering inherited during the last step is not carried on.
      if (!m_fresh_ordering) {
        m_analysed = false;
        m_has_ordering = false;
      }
    } else {
      m_columns = pattern;
      m_has_ordering = false;
      rebuild();
    }
  }
  for (;;) {
    std::vector<std::array<std::size_t, 2>>& missing = m_missing;
    if (auto r = scatter(blocks, missing); !r) return r;
    if (missing.empty()) return {};
    for (const auto& [row, col] : missing) {
      auto& c = m_columns[col];
      const auto it = std::lower_bound(c.begin(), c.end(), row);
      if (it == c.end() || *it != row) c.insert(it, row);
    }
    rebuild();
  }
}

// Room for a pattern that grows with the contacts: every column, its slot
// list and the scalar arrays get twice what they hold and `extra` more, so
// that the contacts of a landing, and the next steps' patterns up to the
// largest seen, fill storage already held.
template <class T>
void room(std::vector<T>& v, std::size_t size, std::size_t extra = 8) {
  if (v.capacity() < size) v.reserve(2 * size + extra);
}

void SparseSystem::rebuild() {
  const std::size_t n = m_columns.size();
  m_col_ptr.clear();
  m_row_idx.clear();
  m_slots.resize(n);
  room(m_col_ptr, 3 * n + 1);
  std::size_t scalars = 0;
  for (std::size_t h = 0; h < n; ++h) scalars += 9 * m_columns[h].size();
  room(m_row_idx, scalars);
  room(m_values, scalars);
  m_col_ptr.push_back(0);
  for (std::size_t h = 0; h < n; ++h) {
    // A particle meets a few dozen others through contacts at most.
    room(m_columns[h], m_columns[h].size() + 1, 32);
    room(m_slots[h], m_columns[h].size() + 1, 32);
    m_slots[h].resize(m_columns[h].size());
    for (std::size_t sc = 0; sc < 3; ++sc) {
      for (std::size_t e = 0; e < m_columns[h].size(); ++e) {
        const std::size_t g = m_columns[h][e];
        m_slots[h][e][sc] = m_row_idx.size();
        for (std::size_t r = (g == h ? sc : 0); r < 3; ++r) m_row_idx.push_back(static_cast<std::int64_t>(3 * g + r));
      }
      m_col_ptr.push_back(static_cast<std::int64_t>(m_row_idx.size()));
    }
  }
  m_values.assign(m_row_idx.size(), 0.0);
  m_analysed = false;
}

void SparseSystem::scatter_lane(std::span<const Block> blocks, std::size_t c0, std::size_t c1,
                                std::vector<std::array<std::size_t, 2>>& missing) {
  std::fill(m_values.begin() + m_col_ptr[3 * c0], m_values.begin() + m_col_ptr[3 * c1], 0.0);
  for (const Block& b : blocks) {
    if (b.col < c0 || b.col >= c1) continue;
    const auto& c = m_columns[b.col];
    const auto it = std::lower_bound(c.begin(), c.end(), b.row);
    if (it == c.end() || *it != b.row) {
      if (missing.empty() || missing.back() != std::array<std::size_t, 2>{b.row, b.col}) {
        missing.push_back({b.row, b.col});
      }
      continue;
    }
    const auto& slot = m_slots[b.col][static_cast<std::size_t>(it - c.begin())];
    const auto& m = b.matrix;
    const bool diagonal = b.row == b.col;
    for (std::size_t sc = 0; sc < 3; ++sc) {
      double* v = m_values.data() + slot[sc];
      for (std::size_t r = (diagonal ? sc : 0); r < 3; ++r) *v++ += m[3 * r + sc];
    }
  }
}

std::expected<void, ClothError> SparseSystem::scatter(std::span<const Block> blocks,
                                                      std::vector<std::array<std::size_t, 2>>& missing) {
  const std::size_t n = m_columns.size();
  missing.clear();
  if (m_workers->lanes() == 1 || blocks.size() < kParallelBlocks) {
    scatter_lane(blocks, 0, n, missing);
    return {};
  }
  // Each lane owns a contiguous range of block columns and so a contiguous
  // stretch of the values; its misses go to its own kept list.
  const std::size_t lanes = m_workers->lanes();
  if (m_lane_missing.size() < lanes) m_lane_missing.resize(lanes);
  auto ran = m_workers->for_lanes(lanes, [&](std::size_t lane) {
    auto& lane_missing = m_lane_missing[lane];
    lane_missing.clear();
    scatter_lane(blocks, lane * n / lanes, (lane + 1) * n / lanes, lane_missing);
  });
  if (!ran) return ran;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    missing.insert(missing.end(), m_lane_missing[lane].begin(), m_lane_missing[lane].end());
  }
  return {};
}

std::expected<void, ClothError> SparseSystem::solve(std::span<double> rhs, std::uint64_t iteration) {
  const std::size_t n = m_col_ptr.empty() ? 0 : m_col_ptr.size() - 1;
  if (rhs.size() != n) return std::unexpected(failed("factorization", iteration));
  if (n == 0) return {};
  cholmod_sparse a{};
  a.nrow = n;
  a.ncol = n;
  a.nzmax = m_values.size();
  a.p = m_col_ptr.data();
  a.i = m_row_idx.data();
  a.x = m_values.data();
  a.stype = -1;
  a.itype = CHOLMOD_LONG;
  a.xtype = CHOLMOD_REAL;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = 1;
  a.packed = 1;

  if (!m_analysed) {
    // The factor's workspace is kept; only its analysis is redone.
    if (!m_factor) m_factor.reset(new Factor());
    Factor& f = *m_factor;
    cholmod_common& c = f.common;
    if (f.L) cholmod_l_free_factor(&f.L, &c);
    if (m_has_ordering && m_ordering.size() == n) {
      c.method[0].ordering = CHOLMOD_GIVEN;
      cholmod_factor* L = cholmod_l_analyze_p(&a, reinterpret_cast<SuiteSparse_long*>(m_ordering.data()), nullptr, 0, &c);
      c.method[0].ordering = CHOLMOD_AMD;
      if (!L || c.status != CHOLMOD_OK) {
        if (L) cholmod_l_free_factor(&L, &c);
        return std::unexpected(failed("factorization", iteration));
      }
      if (ordering_fits(static_cast<std::size_t>(c.lnz), m_ordering_fill)) {
        f.L = L;
        m_fresh_ordering = false;
      } else {
        cholmod_l_free_factor(&L, &c);
      }
    }
    if (!f.L) {
      f.L = cholmod_l_analyze(&a, &c);
      if (!f.L || c.status != CHOLMOD_OK) return std::unexpected(failed("factorization", iteration));
      m_fresh_ordering = true;
      // A costly factor is also tried under METIS' nested dissection, which
      // on a large sheet's mesh leaves over a quarter fewer flops than
      // minimum degree (a 64 × 64 sheet: 0.48 against 0.67 GFlop); the
      // cheaper one is kept. Below the threshold the extra analysis would cost more
      // than it saves, and minimum degree's order stays as it was.
      if (c.fl > kNestedDissectionFlops) {
        const double amd_flops = c.fl, amd_lnz = c.lnz;
        c.method[0].ordering = CHOLMOD_METIS;
        cholmod_factor* nd = cholmod_l_analyze(&a, &c);
        c.method[0].ordering = CHOLMOD_AMD;
        if (nd && c.status == CHOLMOD_OK && c.fl < amd_flops) {
          cholmod_l_free_factor(&f.L, &c);
          f.L = nd;
        } else {
          if (nd) cholmod_l_free_factor(&nd, &c);
          c.lnz = amd_lnz;  // the entry count saved below is the kept factor's
          c.status = CHOLMOD_OK;
        }
      }
    }
    const auto* perm = static_cast<const SuiteSparse_long*>(f.L->Perm);
    m_ordering.assign(perm, perm + n);
    m_has_ordering = true;
    m_ordering_fill = static_cast<std::size_t>(c.lnz);
    m_analysed = true;
  }
  Factor& f = *m_factor;
  cholmod_common& c = f.common;
  if (!cholmod_l_factorize(&a, f.L, &c) || c.status != CHOLMOD_OK || f.L->minor < f.L->n) {
    return std::unexpected(failed("factorization", iteration));
  }
  cholmod_dense b{};
  b.nrow = n;
  b.ncol = 1;
  b.nzmax = n;
  b.d = n;
  b.x = rhs.data();
  b.xtype = CHOLMOD_REAL;
  b.dtype = CHOLMOD_DOUBLE;
  if (!cholmod_l_solve2(CHOLMOD_A, f.L, &b, nullptr, &f.X, nullptr, &f.Y, &f.E, &c) || c.status != CHOLMOD_OK) {
    return std::unexpected(failed("factorization", iteration));
  }
  const auto* x = static_cast<const double*>(f.X->x);
  std::copy(x, x + n, rhs.begin());
  return {};
}

}  // namespace tarvex_cloth_core::implicit::sparse
