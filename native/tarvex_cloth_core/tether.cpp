/*
 * Keeps cloth particles within reach of their hard-pinned anchors, and also holds a single XPBD
 * distance-constraint step. Tethers::prepare turns the zero-compliance targets into anchors and
 * builds a per-vertex edge adjacency, rebuilt only when the mesh object changes. build_bounds then
 * splits the anchors into groups joined by anchor-to-anchor edges and runs a multi-source
 * shortest-path pass per group over edge rest lengths. That pass fills a dense groups × vertices
 * table of nearest source and path bound. Tethers::project reads that table, so prepare must
 * succeed first and x must hold one entry per mesh vertex.
 */
#include "tarvex_cloth_core/tether.hpp"

#include <algorithm>
#include <compare>
#include <cmath>
#include <limits>
#include <new>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core {

using namespace detail;

// One compliant step along the pair. With l = 1.2, rest 1, w 1 and 1, alpha 0 and lambda 0: dl =
// −0.2 / 2 = −0.1, so each end moves 0.1 toward the other and lambda becomes −0.1.
bool constraints::distance::project(std::span<Vec3> x, std::span<const double> w, std::array<std::uint32_t, 2> pair,
                                    double& lambda, double rest_length, double alpha) {
  const std::uint32_t i = pair[0];
  const std::uint32_t j = pair[1];
  const Vec3 d = sub(x[j], x[i]);
  const double l = norm(d);
  // A zero or non-finite length has no direction to normalise, so nothing moves and false is
  // returned.
  if (!(l > kMinPositive) || !std::isfinite(l)) return false;
  const double denom = alpha + w[i] + w[j];
  // Two fixed ends with zero compliance cannot move, which counts as handled.
  if (denom <= 0.0) return true;
  const double dl = (-(l - rest_length) - alpha * lambda) / denom;
  lambda += dl;
  const Vec3 n = div(d, l);
  x[i] = sub(x[i], mul(n, w[i] * dl));
  x[j] = add(x[j], mul(n, w[j] * dl));
  return true;
}

namespace constraints::tether {

namespace {

// kNone marks a particle that no anchor of a group reaches; kInf is its starting bound.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A max-heap comparator that makes std::*_heap yield the smallest visit:
// distance in the total order of doubles, then source, then particle.
bool after(const Visit& a, const Visit& b) {
  // strong_order gives doubles a total order, so -0.0, +0.0 and NaN still sort deterministically.
  if (const auto c = std::strong_order(a.distance, b.distance); c != 0) return c > 0;
  if (a.source != b.source) return a.source > b.source;
  return a.particle > b.particle;
}

template <class T>
std::uint64_t bytes(const std::vector<T>& v) {
  // Counts capacity rather than size, so reserved memory is reported too.
  return static_cast<std::uint64_t>(v.capacity()) * sizeof(T);
}

}  // namespace

std::expected<void, ClothError> Tethers::prepare(const std::shared_ptr<const mesh::ClothMesh>& mesh,
                                                 std::span<const solver::Target> targets, bool enabled) {
  // Tethers only apply with a hard target; otherwise the state is dropped and project does
  // nothing.
  const bool any_hard = std::any_of(targets.begin(), targets.end(), [](const solver::Target& t) { return t.compliance == 0.0; });
  if (!enabled || !any_hard) {
    m_anchors.clear();
    m_ready = false;
    return {};
  }
  // The same mesh object and the same hard particles in the same order keep
  // every cached bound; comparing in place allocates nothing.
  if (m_ready && m_mesh.get() == mesh.get()) {
    std::size_t k = 0;
    bool same = true;
    for (const solver::Target& t : targets) {
      if (t.compliance != 0.0) continue;
      if (k >= m_anchors.size() || m_anchors[k] != t.particle) {
        same = false;
        break;
      }
      ++k;
    }
    if (same && k == m_anchors.size()) return {};
  }
  m_ready = false;
  m_anchors.clear();
  for (const solver::Target& t : targets) {
    if (t.compliance == 0.0) m_anchors.push_back(t.particle);
  }
  // Compressed adjacency: per-vertex degrees are counted one slot ahead, then prefix-summed. Edges
  // (0,1) and (1,2) on three vertices give counts [0,1,2,1] and offsets [0,1,3,4].
  if (m_mesh.get() != mesh.get()) {
    const std::size_t n = mesh->vertex_count();
    m_adjacency_offsets.assign(n + 1, 0);
    for (const mesh::Edge& e : mesh->edges()) {
      ++m_adjacency_offsets[e.vertices[0] + 1];
      ++m_adjacency_offsets[e.vertices[1] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) m_adjacency_offsets[i + 1] += m_adjacency_offsets[i];
    m_adjacency.assign(m_adjacency_offsets[n], Neighbour{});
    // Fill by a cursor per vertex so each list keeps edge order.
    m_group_offsets.assign(m_adjacency_offsets.begin(), m_adjacency_offsets.end() - 1);
    for (const mesh::Edge& e : mesh->edges()) {
      m_adjacency[m_group_offsets[e.vertices[0]]++] = {e.vertices[1], e.rest_length};
      m_adjacency[m_group_offsets[e.vertices[1]]++] = {e.vertices[0], e.rest_length};
    }
    m_mesh = mesh;
  }
  if (auto built = build_bounds(); !built) return built;
  m_ready = true;
  return {};
}

std::expected<void, ClothError> Tethers::build_bounds() {
  const std::size_t n = m_mesh->vertex_count();
  // Groups: anchors joined by mesh edges whose both ends are anchors,
  // flooded from each still free anchor in anchor order.
  m_free_anchor.assign(n, 0);
  for (std::uint32_t a : m_anchors) {
    // The substep validates every target first; an anchor outside the mesh
    // here is a broken caller.
    if (a >= n) throw zorvane_base::InternalError("tether anchor outside the mesh");
    // Repeated anchors only set the same flag again, so each anchor joins one group.
    m_free_anchor[a] = 1;
  }
  m_group_offsets.assign(1, 0);
  m_grouped_anchors.clear();
  m_heap.clear();
  for (std::uint32_t r : m_anchors) {
    if (!m_free_anchor[r]) continue;
    m_free_anchor[r] = 0;
    // Every distance is zero, so the heap pops by source, then particle, collecting each anchor
    // reached through anchor-only edges.
    m_heap.push_back({0.0, r, r});
    while (!m_heap.empty()) {
      std::pop_heap(m_heap.begin(), m_heap.end(), after);
      const Visit v = m_heap.back();
      m_heap.pop_back();
      m_grouped_anchors.push_back(v.particle);
      for (std::size_t k = m_adjacency_offsets[v.particle]; k < m_adjacency_offsets[v.particle + 1]; ++k) {
        const std::uint32_t q = m_adjacency[k].vertex;
        if (!m_free_anchor[q]) continue;
        m_free_anchor[q] = 0;
        m_heap.push_back({0.0, q, r});
        std::push_heap(m_heap.begin(), m_heap.end(), after);
      }
    }
    // Group g owns m_grouped_anchors from m_group_offsets[g] up to m_group_offsets[g + 1].
    m_group_offsets.push_back(m_grouped_anchors.size());
  }
  const std::size_t groups = m_group_offsets.size() - 1;
  std::size_t entries = 0;
  // The table has one row of n entries per group, so this product must not wrap.
  if (__builtin_mul_overflow(n, groups, &entries)) {
    return std::unexpected(error::invalid_parameter("attachment bound count"));
  }
  // The dense bounds are sized before they are reserved: Linux overcommit
  // may kill the process long before an allocation reports failure.
  if (entries > kMaxBoundEntries) return std::unexpected(error::invalid_parameter("attachment bound allocation"));
  try {
    m_sources.assign(entries, kNone);
    m_bounds.assign(entries, kInf);
  } catch (const std::bad_alloc&) {
    return std::unexpected(error::invalid_parameter("attachment bound allocation"));
  }
  for (std::size_t g = 0; g < groups; ++g) {
    // Row g starts at g * n in both tables.
    std::uint32_t* src = m_sources.data() + g * n;
    double* bound = m_bounds.data() + g * n;
    m_heap.clear();
    for (std::size_t k = m_group_offsets[g]; k < m_group_offsets[g + 1]; ++k) {
      const std::uint32_t a = m_grouped_anchors[k];
      src[a] = a;
      bound[a] = 0.0;
      m_heap.push_back({0.0, a, a});
      std::push_heap(m_heap.begin(), m_heap.end(), after);
    }
    while (!m_heap.empty()) {
      std::pop_heap(m_heap.begin(), m_heap.end(), after);
      const Visit v = m_heap.back();
      m_heap.pop_back();
      // Lazy deletion: an entry superseded by a shorter path or a preferred source is skipped.
      if (v.distance != bound[v.particle] || v.source != src[v.particle]) continue;
      for (std::size_t k = m_adjacency_offsets[v.particle]; k < m_adjacency_offsets[v.particle + 1]; ++k) {
        const auto [q, len] = m_adjacency[k];
        double c = v.distance + len;
        // Padded by 2⁻⁵¹ of itself so a path summed in another order never
        // reads as violated at rest.
        c += std::fabs(c) * 4.440892098500626e-16;
        if (!std::isfinite(c)) return std::unexpected(error::invalid_parameter("attachment path length"));
        // Ties go to the lower source index, so the result does not depend on the visiting order.
        if (c < bound[q] || (c == bound[q] && v.source < src[q])) {
          bound[q] = c;
          src[q] = v.source;
          m_heap.push_back({c, q, v.source});
          std::push_heap(m_heap.begin(), m_heap.end(), after);
        }
      }
    }
  }
  return {};
}

std::expected<void, ClothError> Tethers::project(std::span<Vec3> x, std::span<const double> w) const {
  // Before a successful prepare, or on an empty state, there is nothing to project.
  if (!m_ready || x.empty()) return {};
  const std::size_t n = x.size();
  const std::size_t groups = m_group_offsets.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Particles with zero inverse mass never move.
    if (w[i] == 0.0) continue;
    Vec3 sum{0.0, 0.0, 0.0};
    std::size_t count = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::uint32_t a = m_sources[g * n + i];
      if (a == kNone) continue;
      const Vec3 d = sub(x[i], x[a]);
      const double h = norm(d);
      if (!std::isfinite(h)) return std::unexpected(error::cloth_error::NonFiniteState{});
      ++count;
      const double bound = m_bounds[g * n + i];
      // The term −d·(1 − bound/h) has length h − bound. With h = 1.5 and bound 1, it pulls 0.5
      // toward the source.
      if (h > bound) sum = add(sum, mul(neg(d), 1.0 - bound / h));
    }
    // The sum is divided by every group that reaches the particle, including groups already
    // satisfied, so each violation's pull is shared among them.
    if (count > 0) x[i] = add(x[i], div(sum, static_cast<double>(count)));
  }
  return {};
}

std::uint64_t Tethers::scratch_bytes() const {
  // Total reserved memory across all scratch and cached vectors.
  return bytes(m_anchors) + bytes(m_group_offsets) + bytes(m_grouped_anchors) + bytes(m_adjacency_offsets) +
         bytes(m_adjacency) + bytes(m_sources) + bytes(m_bounds) + bytes(m_heap) + bytes(m_free_anchor);
}

}  // namespace constraints::tether
}  // namespace tarvex_cloth_core
