/*
 * Builds and queries a binary tree of bounding volumes for the broad phase. make numbers the
 * primitives in order, and build splits them at the median of a sort along their widest axis.
 * build pushes nodes in pre-order, so every child's index is larger than its parent's, and refit
 * relies on that order to fill node volumes in one backward pass once check has accepted the
 * primitive volumes. frontier, query and descend then walk the tree through the caller's list of
 * node volumes, using explicit stacks rather than recursion.
 */
#include "tarvex_cloth_core/broad_phase.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zorvane_base/interrupt.hpp"

namespace tarvex_cloth_core::collision::broad_phase {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The total order of doubles (−0 before +0, NaNs at the ends) as integers.
std::int64_t total_key(double v) {
  // For a negative double, the 63 bits below the sign are flipped, so larger magnitudes give
  // smaller keys. With the sign bit kept, −0 maps to −1 and +0 maps to 0, and the integers sort in
  // the same order as the doubles.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

Bounds Bounds::empty() {
  Bounds b;
  for (int d = 0; d < 9; ++d) {
    // Direction d's minimum is at slot 0–2 for the axes, 6–8 for the sums and 12–14 for the
    // differences, and its maximum sits three slots later. For example, d = 4 (y+z) uses slots 7
    // and 10.
    const int lo = d < 3 ? d : (d < 6 ? d + 3 : d + 6);
    b.values[lo] = kInf;
    b.values[lo + 3] = -kInf;
  }
  return b;
}

Bounds Bounds::widened(double m) const {
  // A displacement of length m changes a sum or difference of two coordinates by at most m·√2, so
  // the diagonal extents need the larger pad. The factor just above one covers rounding in that
  // product.
  const double w = m * 1.4142135623730951 * 1.0000000000000009;
  Bounds out = *this;
  for (int d = 0; d < 9; ++d) {
    const int lo = d < 3 ? d : (d < 6 ? d + 3 : d + 6);
    const double g = d < 3 ? m : w;
    out.values[lo] -= g;
    out.values[lo + 3] += g;
  }
  return out;
}

Hierarchy Hierarchy::make(std::span<const Bounds> bounds) {
  Hierarchy h;
  h.m_indices.resize(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) h.m_indices[i] = static_cast<std::uint32_t>(i);
  if (!bounds.empty()) {
    h.m_nodes.reserve(2 * (bounds.size() / 2) + 1);
    h.build(bounds, 0, static_cast<std::uint32_t>(bounds.size()));
  }
  return h;
}

std::uint32_t Hierarchy::build(std::span<const Bounds> bounds, std::uint32_t start, std::uint32_t end) {
  const auto index = static_cast<std::uint32_t>(m_nodes.size());
  m_nodes.push_back(Node{std::nullopt, start, end});
  // Runs of four or fewer become leaves. A larger run is split at mid, which leaves each half at
  // least two primitives, so no leaf is ever empty.
  if (end - start <= 4) return index;
  // A large cloth's hierarchies take a good part of a second to build on a
  // loaded machine; an interrupt is answered before each sort of a few
  // thousand primitives or more, which costs far longer than the poll.
  if (end - start >= 4096) zorvane_base::poll_interrupt();
  double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
  for (std::uint32_t p = start; p < end; ++p) {
    const Bounds& b = bounds[m_indices[p]];
    for (int a = 0; a < 3; ++a) {
      lo[a] = bounds_detail::min_of(lo[a], b.values[a]);
      hi[a] = bounds_detail::max_of(hi[a], b.values[a + 3]);
    }
  }
  const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
  // Ties go to x, then y: extents of 2, 2 and 1 split along x.
  const int axis = (ex >= ey && ex >= ez) ? 0 : (ey >= ez ? 1 : 2);
  // The primitive index breaks ties between equal keys, so equal or NaN centres still give the
  // same order, and so the same tree, on every build.
  std::sort(m_indices.begin() + start, m_indices.begin() + end, [&](std::uint32_t i, std::uint32_t j) {
    const std::int64_t ci = total_key(0.5 * bounds[i].values[axis] + 0.5 * bounds[i].values[axis + 3]);
    const std::int64_t cj = total_key(0.5 * bounds[j].values[axis] + 0.5 * bounds[j].values[axis + 3]);
    return ci != cj ? ci < cj : i < j;
  });
  // For a run [0, 10), mid is 5. The half [0, 5) then splits again into [0, 2) and [2, 5).
  const std::uint32_t mid = start + (end - start) / 2;
  const std::uint32_t left = build(bounds, start, mid);
  const std::uint32_t right = build(bounds, mid, end);
  // Children are written only after both recursive calls, because a push_back inside those calls
  // can reallocate m_nodes.
  m_nodes[index].children = std::array<std::uint32_t, 2>{left, right};
  return index;
}

std::expected<void, ClothError> Hierarchy::check(std::span<const Bounds> prims) const {
  const auto bad = [] { return std::unexpected(error::invalid_surface_contact("invalid hierarchy bounds")); };
  if (prims.size() != m_indices.size()) return bad();
  for (const Bounds& b : prims) {
    // Finite and not inverted: lo ≤ hi with both within the finite range.
    bool ok = true;
    // NaN fails every comparison here, so a NaN coordinate is refused. An empty (±∞) volume is
    // refused too, because +∞ ≤ −∞ is false.
    for (int g = 0; g < 18; g += 6) {
      for (int k = 0; k < 3; ++k) {
        ok &= -std::numeric_limits<double>::max() <= b.values[g + k];
        ok &= b.values[g + k] <= b.values[g + 3 + k];
        ok &= b.values[g + 3 + k] <= std::numeric_limits<double>::max();
      }
    }
    if (!ok) return bad();
  }
  return {};
}

std::expected<void, ClothError> Hierarchy::refit(std::span<const Bounds> prims, std::vector<Bounds>& node_bounds) const {
  if (auto r = check(prims); !r) return r;
  node_bounds.resize(m_nodes.size());
  // Walking indices downwards reaches every child before its parent, because build pushes children
  // after their parent. A leaf is seeded from its first primitive, which always exists.
  for (std::size_t k = m_nodes.size(); k-- > 0;) {
    const Node& n = m_nodes[k];
    if (n.children) {
      node_bounds[k] = Bounds::unite(node_bounds[(*n.children)[0]], node_bounds[(*n.children)[1]]);
      continue;
    }
    Bounds b = prims[m_indices[n.start]];
    for (std::uint32_t p = n.start + 1; p < n.end; ++p) b = Bounds::unite(b, prims[m_indices[p]]);
    node_bounds[k] = b;
  }
  return {};
}

std::vector<std::uint32_t> Hierarchy::frontier(std::uint32_t depth) const {
  std::vector<std::uint32_t> out;
  if (m_nodes.empty()) return out;
  // Pushing the right child before the left one pops the left first, so the cut comes out left to
  // right. A leaf shallower than `depth` is emitted as it is.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [node, d] = stack.back();
    stack.pop_back();
    const Node& n = m_nodes[node];
    if (d < depth && n.children) {
      stack.push_back({(*n.children)[1], d + 1});
      stack.push_back({(*n.children)[0], d + 1});
    } else {
      out.push_back(node);
    }
  }
  return out;
}

std::expected<void, ClothError> Hierarchy::query(const Bounds& q, std::uint32_t first, std::span<const Bounds> prims,
                                                 std::span<const Bounds> node_bounds, std::vector<std::uint32_t>& stack,
                                                 std::vector<std::uint32_t>& out, std::uint64_t& counter,
                                                 std::uint64_t limit) const {
  out.clear();
  stack.clear();
  if (m_nodes.empty()) return {};
  stack.push_back(0);
  while (!stack.empty()) {
    const std::uint32_t k = stack.back();
    stack.pop_back();
    if (!node_bounds[k].overlaps(q)) continue;
    const Node& n = m_nodes[k];
    if (n.children) {
      stack.push_back((*n.children)[1]);
      stack.push_back((*n.children)[0]);
      continue;
    }
    for (std::uint32_t p = n.start; p < n.end; ++p) {
      const std::uint32_t i = m_indices[p];
      if (i < first || !prims[i].overlaps(q)) continue;
      // The counter carries over between calls, so `limit` caps the total across every query that
      // shares it. Primitives below `first` are skipped before counting.
      if (counter >= limit) {
        return std::unexpected(
            error::cloth_error::CollisionBudgetExceeded{settings::CollisionBudgetKind::CandidatePairs, limit});
      }
      ++counter;
      out.push_back(i);
    }
  }
  return {};
}

bool Hierarchy::descend(const Node& na, std::uint32_t a, const Node& nb, std::uint32_t b, PairStack& stack) {
  if (na.children && nb.children) {
    const auto [al, ar] = *na.children;
    const auto [bl, br] = *nb.children;
    // Pairs are pushed in reverse so that (al, bl) is popped first.
    stack.push_back({ar, br});
    stack.push_back({ar, bl});
    stack.push_back({al, br});
    stack.push_back({al, bl});
    return true;
  }
  if (na.children) {
    stack.push_back({(*na.children)[1], b});
    stack.push_back({(*na.children)[0], b});
    return true;
  }
  if (nb.children) {
    stack.push_back({a, (*nb.children)[1]});
    stack.push_back({a, (*nb.children)[0]});
    return true;
  }
  return false;
}

}  // namespace tarvex_cloth_core::collision::broad_phase
