#include "tarvex_cloth_core/sparse.hpp"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <mutex>

#include <cholmod.h>

#include "tarvex_cloth_core/workers.hpp"
#include "zorvane_base/interrupt.hpp"

namespace tarvex_cloth_core::implicit::sparse {

namespace {

constexpr std::size_t kParallelBlocks = 4096;
// Flops of a minimum-degree factor above which nested dissection is tried.
constexpr double kNestedDissectionFlops = 1e8;
// Matrix entries from which a product runs on the lanes.
constexpr std::size_t kParallelEntries = 1 << 17;
// The iterations a kept-factor solve may take, whatever the flops say: a
// few even where a factorisation is cheap, and not so many that rounding
// drifts the recurrence's residual from the true one.
constexpr std::size_t kFewestIterations = 3, kMostIterations = 64;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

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

// cholmod_l_factorize's simplicial path (the system's factors are all
// simplicial) with the rows computed in blocks and an interrupt answered
// between them: the factorisation of a large sheet's matrix takes seconds.
// The row-by-row factorisation computes each row from the rows before it
// alone, so the blocks give the bits one call over all rows gives. A
// numeric factor is first set back to the identity, as the incremental
// factorisation requires of the rows it computes. False on failure, a
// matrix that is not positive definite included (L->minor then tells the
// row).
bool factorize_by_rows(cholmod_sparse* a, cholmod_factor* L, cholmod_common& c) {
  constexpr std::size_t kRows = 32;
  c.status = CHOLMOD_OK;
  const bool natural = L->ordering == CHOLMOD_NATURAL;
  // S = triu(A(p,p)), the upper triangle in columns that the row-by-row
  // factorisation reads.
  cholmod_sparse* S = cholmod_l_ptranspose(a, 2, natural ? nullptr : static_cast<SuiteSparse_long*>(L->Perm),
                                           nullptr, 0, &c);
  if (!S || c.status != CHOLMOD_OK) {
    if (S) cholmod_l_free_sparse(&S, &c);
    return false;
  }
  struct Restore {
    cholmod_sparse*& S;
    cholmod_common& c;
    int grow2;
    ~Restore() {
      c.grow2 = grow2;
      cholmod_l_free_sparse(&S, &c);
    }
  } restore{S, c, c.grow2};
  if (L->xtype == CHOLMOD_PATTERN) {
    // A first factorisation: LLᵀ as asked, its columns allocated exactly.
    L->is_ll = c.final_ll ? 1 : 0;
    c.grow2 = 0;
  } else {
    auto* p = static_cast<SuiteSparse_long*>(L->p);
    auto* nz = static_cast<SuiteSparse_long*>(L->nz);
    auto* x = static_cast<double*>(L->x);
    for (std::size_t j = 0; j < L->n; ++j) {
      nz[j] = 1;
      x[p[j]] = 1.0;
    }
    L->minor = L->n;
  }
  double beta[2] = {0.0, 0.0};
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t k = 0; k < L->n; k += kRows) {
    interrupts.tick();
    const std::size_t end = std::min(L->n, k + kRows);
    if (!cholmod_l_rowfac(S, nullptr, beta, k, end, L, &c) || c.status != CHOLMOD_OK || L->minor < end) return false;
  }
  if (!c.final_asis && !cholmod_l_change_factor(L->xtype, c.final_ll, c.final_super, c.final_pack,
                                                c.final_monotonic, L, &c)) {
    return false;
  }
  return c.status == CHOLMOD_OK;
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
  // A step starts from a factor of its own, so its result does not depend
  // on the steps before it.
  m_numeric = false;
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
  m_numeric = false;
  m_full_ready = false;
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
  m_full_ready = false;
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

  if (m_numeric && kept_factor_solve(rhs)) {
    ++m_kept_solves;
    return {};
  }
  m_numeric = false;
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
        // Each analysis of such a system runs for a tenth of a second or
        // more without a pause: an interrupt is answered between them.
        zorvane_base::poll_interrupt();
        const double amd_flops = c.fl, amd_lnz = c.lnz;
        c.method[0].ordering = CHOLMOD_METIS;
        cholmod_factor* nd = cholmod_l_analyze(&a, &c);
        c.method[0].ordering = CHOLMOD_AMD;
        if (nd && c.status == CHOLMOD_OK && c.fl < amd_flops) {
          cholmod_l_free_factor(&f.L, &c);
          f.L = nd;
        } else {
          if (nd) cholmod_l_free_factor(&nd, &c);
          // the counts saved below are the kept factor's
          c.fl = amd_flops;
          c.lnz = amd_lnz;
          c.status = CHOLMOD_OK;
        }
      }
    }
    const auto* perm = static_cast<const SuiteSparse_long*>(f.L->Perm);
    m_ordering.assign(perm, perm + n);
    m_has_ordering = true;
    m_ordering_fill = static_cast<std::size_t>(c.lnz);
    m_factor_flops = c.fl;
    m_analysed = true;
  }
  Factor& f = *m_factor;
  cholmod_common& c = f.common;
  ++m_factorizations;
  if (!factorize_by_rows(&a, f.L, c) || f.L->minor < f.L->n) {
    return std::unexpected(failed("factorization", iteration));
  }
  m_numeric = true;
  m_factor_lnz = static_cast<double>(m_ordering_fill);
  if (!precondition(rhs, rhs)) return std::unexpected(failed("factorization", iteration));
  return {};
}

void SparseSystem::multiply(const std::vector<double>& x, std::vector<double>& y) {
  const std::size_t n = y.size();
  const auto rows = [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      double s = 0.0;
      for (auto k = m_full_ptr[i]; k < m_full_ptr[i + 1]; ++k) {
        s += m_full_values[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(m_full_col[static_cast<std::size_t>(k)])];
      }
      y[i] = s;
    }
  };
  // Each row is one lane's alone and summed in its own order, so the
  // product is the same bits on any number of lanes.
  const std::size_t lanes = m_workers->lanes();
  if (lanes > 1 && m_full_col.size() >= kParallelEntries) {
    if (m_workers->for_lanes(lanes, [&](std::size_t lane) { rows(lane * n / lanes, (lane + 1) * n / lanes); })) return;
  }
  rows(0, n);
}

bool SparseSystem::precondition(std::span<const double> r, std::span<double> z) {
  Factor& f = *m_factor;
  const std::size_t n = r.size();
  cholmod_dense b{};
  b.nrow = n;
  b.ncol = 1;
  b.nzmax = n;
  b.d = n;
  b.x = const_cast<double*>(r.data());
  b.xtype = CHOLMOD_REAL;
  b.dtype = CHOLMOD_DOUBLE;
  if (!cholmod_l_solve2(CHOLMOD_A, f.L, &b, nullptr, &f.X, nullptr, &f.Y, &f.E, &f.common) ||
      f.common.status != CHOLMOD_OK) {
    return false;
  }
  const auto* x = static_cast<const double*>(f.X->x);
  std::copy(x, x + n, z.begin());
  return true;
}

bool SparseSystem::kept_factor_solve(std::span<double> rhs) {
  const std::size_t n = rhs.size();
  if (!m_factor || !m_factor->L || m_factor->L->n != n) return false;
  if (!m_full_ready) {
    // Row i holds the lower entries (i, j ≤ i), met column by column, then
    // the mirrored (j > i, i) of column i: columns ascending within a row.
    m_full_ptr.assign(n + 1, 0);
    for (std::size_t j = 0; j < n; ++j) {
      for (auto k = m_col_ptr[j]; k < m_col_ptr[j + 1]; ++k) {
        const auto i = static_cast<std::size_t>(m_row_idx[static_cast<std::size_t>(k)]);
        ++m_full_ptr[i + 1];
        if (i != j) ++m_full_ptr[j + 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) m_full_ptr[i + 1] += m_full_ptr[i];
    const auto entries = static_cast<std::size_t>(m_full_ptr[n]);
    room(m_full_col, entries);
    room(m_full_src, entries);
    room(m_full_values, entries);
    m_full_col.resize(entries);
    m_full_src.resize(entries);
    m_full_values.resize(entries);
    std::vector<std::int64_t>& cursor = m_full_cursor;
    cursor.assign(m_full_ptr.begin(), m_full_ptr.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
      for (auto k = m_col_ptr[j]; k < m_col_ptr[j + 1]; ++k) {
        const auto i = static_cast<std::size_t>(m_row_idx[static_cast<std::size_t>(k)]);
        auto at = static_cast<std::size_t>(cursor[i]++);
        m_full_col[at] = static_cast<std::int64_t>(j);
        m_full_src[at] = static_cast<std::size_t>(k);
        if (i != j) {
          at = static_cast<std::size_t>(cursor[j]++);
          m_full_col[at] = static_cast<std::int64_t>(i);
          m_full_src[at] = static_cast<std::size_t>(k);
        }
      }
    }
    m_full_ready = true;
  }
  for (std::size_t k = 0; k < m_full_src.size(); ++k) m_full_values[k] = m_values[m_full_src[k]];
  for (auto* v : {&m_cg_x, &m_cg_r, &m_cg_z, &m_cg_p, &m_cg_q}) v->resize(n);
  std::fill(m_cg_x.begin(), m_cg_x.end(), 0.0);
  std::copy(rhs.begin(), rhs.end(), m_cg_r.begin());
  if (!precondition(m_cg_r, m_cg_z)) return false;
  double rz = dot(m_cg_r, m_cg_z);
  const double rz0 = rz;
  if (!(std::isfinite(rz) && rz >= 0.0)) return false;
  if (rz == 0.0) {
    // Under a positive definite preconditioner only a zero right-hand side
    // gives no residual; its solution is zero.
    std::fill(rhs.begin(), rhs.end(), 0.0);
    return true;
  }
  // A solve may take as many iterations as a factorisation has flops for
  // one: about 0.6 of its time, since an iteration's two triangular solves
  // and product run fewer flops a second than the factorisation (on the
  // 651-vertex sheet a factorisation takes the time of 37 iterations and
  // the flops of 22). A solve that needs more gives way to a new factor.
  const double iteration_flops = 4.0 * m_factor_lnz + 2.0 * static_cast<double>(m_full_col.size());
  const auto limit = static_cast<std::size_t>(std::clamp(
      std::floor(m_factor_flops / iteration_flops), static_cast<double>(kFewestIterations),
      static_cast<double>(kMostIterations)));
  std::copy(m_cg_z.begin(), m_cg_z.end(), m_cg_p.begin());
  const double stop = kSolveTolerance * kSolveTolerance * rz0;
  // Up to 64 iterations on a large sheet: an interrupt is answered between
  // them, when the lanes of the product have returned.
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t it = 1; it <= limit; ++it) {
    interrupts.tick();
    ++m_gradient_iterations;
    multiply(m_cg_p, m_cg_q);
    const double pq = dot(m_cg_p, m_cg_q);
    // A direction of no positive curvature: the matrix is not positive
    // definite as far as these iterations can tell, which the
    // factorisation decides.
    if (!(std::isfinite(pq) && pq > 0.0)) return false;
    const double a = rz / pq;
    for (std::size_t k = 0; k < n; ++k) {
      m_cg_x[k] += a * m_cg_p[k];
      m_cg_r[k] -= a * m_cg_q[k];
    }
    if (!precondition(m_cg_r, m_cg_z)) return false;
    const double next = dot(m_cg_r, m_cg_z);
    if (!(std::isfinite(next) && next >= 0.0)) return false;
    if (next <= stop) {
      std::copy(m_cg_x.begin(), m_cg_x.end(), rhs.begin());
      // A factor this far from the matrix would cost more in the next
      // solves than a new one.
      if (2 * it > limit) m_numeric = false;
      return true;
    }
    const double beta = next / rz;
    for (std::size_t k = 0; k < n; ++k) m_cg_p[k] = m_cg_z[k] + beta * m_cg_p[k];
    rz = next;
  }
  return false;
}

}  // namespace tarvex_cloth_core::implicit::sparse
