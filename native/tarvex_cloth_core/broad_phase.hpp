#pragma once
// The cloth's broad phase: 18-sided bounding volumes (nine directions x, y,
// z, x+y, y+z, x+z, x−y, y−z, z−x; a minimum and a maximum along each) and
// a binary tree over a fixed set of primitives whose shape is built once
// and whose node volumes are refitted into separate lists. Traversals take
// the caller's stacks and allocate nothing once those have grown.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::collision::broad_phase {

struct Bounds {
  // Minima of x, y, z; maxima of x, y, z; minima of x+y, y+z, x+z; maxima;
  // minima of x−y, y−z, z−x; maxima.
  std::array<double, 18> values{};

  double lo(int direction) const { return values[direction < 3 ? direction : (direction < 6 ? direction + 3 : direction + 6)]; }
  double hi(int direction) const { return values[direction < 3 ? direction + 3 : (direction < 6 ? direction + 6 : direction + 9)]; }

  // Every minimum +∞, every maximum −∞.
  static Bounds empty();
  // The diagonal extents are padded by (|a| + |b|) · 2⁻⁵⁰ so rounding in
  // the sum never excludes the point.
  static inline Bounds point(const Vec3& p);
  static inline Bounds unite(const Bounds& a, const Bounds& b);
  // The union of the points' volumes (a NaN coordinate drops out, as in
  // `unite`).
  static inline Bounds points(std::span<const Vec3> points);
  // Axis extents grow by m, diagonal ones by m · √2 · (1 + 2⁻⁵⁰).
  Bounds widened(double margin) const;
  // Touching overlaps; a NaN anywhere never overlaps.
  inline bool overlaps(const Bounds& other) const;
  // Whether every extent of `inner` lies within this one's.
  inline bool contains(const Bounds& inner) const;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

namespace bounds_detail {
// fmin and fmax as the hot loops need them inline: a NaN operand yields the
// other one.
inline double min_of(double a, double b) { return (b < a || a != a) ? b : a; }
inline double max_of(double a, double b) { return (b > a || a != a) ? b : a; }
// Where direction d's minimum sits in the values (its maximum is 3 on).
constexpr int kSlot[9] = {0, 1, 2, 6, 7, 8, 12, 13, 14};
// A point's extent along the nine directions, the sums and differences
// padded by their rounding allowance.
struct Extents {
  double lo[9];
  double hi[9];
};
inline Extents extents(const Vec3& p) {
  const double x = p[0], y = p[1], z = p[2];
  Extents e;
  e.lo[0] = e.hi[0] = x;
  e.lo[1] = e.hi[1] = y;
  e.lo[2] = e.hi[2] = z;
  const double pairs[6][2] = {{x, y}, {y, z}, {x, z}, {x, -y}, {y, -z}, {z, -x}};
  for (int k = 0; k < 6; ++k) {
    const double a = pairs[k][0], c = pairs[k][1];
    const double s = a + c;
    const double r = (std::fabs(a) + std::fabs(c)) * 0x1p-50;
    e.lo[3 + k] = s - r;
    e.hi[3 + k] = s + r;
  }
  return e;
}
}  // namespace bounds_detail

Bounds Bounds::point(const Vec3& p) {
  const bounds_detail::Extents e = bounds_detail::extents(p);
  Bounds b;
  for (int d = 0; d < 9; ++d) {
    b.values[bounds_detail::kSlot[d]] = e.lo[d];
    b.values[bounds_detail::kSlot[d] + 3] = e.hi[d];
  }
  return b;
}

Bounds Bounds::points(std::span<const Vec3> pts) {
  double lo[9], hi[9];
  for (int d = 0; d < 9; ++d) {
    lo[d] = std::numeric_limits<double>::infinity();
    hi[d] = -std::numeric_limits<double>::infinity();
  }
  for (const Vec3& p : pts) {
    const bounds_detail::Extents e = bounds_detail::extents(p);
    for (int d = 0; d < 9; ++d) {
      lo[d] = bounds_detail::min_of(lo[d], e.lo[d]);
      hi[d] = bounds_detail::max_of(hi[d], e.hi[d]);
    }
  }
  Bounds b;
  for (int d = 0; d < 9; ++d) {
    b.values[bounds_detail::kSlot[d]] = lo[d];
    b.values[bounds_detail::kSlot[d] + 3] = hi[d];
  }
  return b;
}

// Values are three runs of six: the minima then the maxima of x, y, z; of
// the sums; of the differences.
Bounds Bounds::unite(const Bounds& a, const Bounds& b) {
  Bounds out;
  for (int g = 0; g < 18; g += 6) {
    for (int k = 0; k < 3; ++k) {
      out.values[g + k] = bounds_detail::min_of(a.values[g + k], b.values[g + k]);
      out.values[g + 3 + k] = bounds_detail::max_of(a.values[g + 3 + k], b.values[g + 3 + k]);
    }
  }
  return out;
}

// Every direction is tested without an early exit: the comparisons are
// cheaper than the branches they would save.
bool Bounds::overlaps(const Bounds& o) const {
  bool ok = true;
  for (int g = 0; g < 18; g += 6) {
    for (int k = 0; k < 3; ++k) {
      ok &= values[g + k] <= o.values[g + 3 + k];
      ok &= o.values[g + k] <= values[g + 3 + k];
    }
  }
  return ok;
}

bool Bounds::contains(const Bounds& inner) const {
  bool ok = true;
  for (int g = 0; g < 18; g += 6) {
    for (int k = 0; k < 3; ++k) {
      ok &= values[g + k] <= inner.values[g + k];
      ok &= inner.values[g + 3 + k] <= values[g + 3 + k];
    }
  }
  return ok;
}

struct Node {
  std::optional<std::array<std::uint32_t, 2>> children;  // absent for a leaf
  std::uint32_t start = 0;  // the node's run in Hierarchy::indices
  std::uint32_t end = 0;
};

using PairStack = std::vector<std::array<std::uint32_t, 2>>;

class Hierarchy {
 public:
  // Median split along the widest axis of the primitives' boxes, leaves of
  // at most 4, ties by primitive index; nodes in pre-order.
  static Hierarchy make(std::span<const Bounds> primitive_bounds);

  // Node volumes bottom-up; the primitive list must hold one finite,
  // non-inverted entry per primitive (`check` alone tests that).
  std::expected<void, ClothError> check(std::span<const Bounds> primitive_bounds) const;
  std::expected<void, ClothError> refit(std::span<const Bounds> primitive_bounds, std::vector<Bounds>& node_bounds) const;
  // The cut of the tree at `depth`, left to right.
  std::vector<std::uint32_t> frontier(std::uint32_t depth) const;
  // Primitives from `first` on whose bounds overlap `query`, each counted
  // against the candidate-pair limit.
  std::expected<void, ClothError> query(const Bounds& query, std::uint32_t first, std::span<const Bounds> primitive_bounds,
                                        std::span<const Bounds> node_bounds, std::vector<std::uint32_t>& stack,
                                        std::vector<std::uint32_t>& out, std::uint64_t& counter,
                                        std::uint64_t limit) const;

  // Overlapping primitive pairs (i of a, j of b) below the two start nodes;
  // the first visitor error ends the walk.
  template <class Visitor>
  static std::expected<void, ClothError> visit_pairs(const Hierarchy& a, std::uint32_t a_start,
                                                     std::span<const Bounds> a_nodes, std::span<const Bounds> a_prims,
                                                     const Hierarchy& b, std::uint32_t b_start,
                                                     std::span<const Bounds> b_nodes, std::span<const Bounds> b_prims,
                                                     PairStack& stack, Visitor&& visit);
  // Each unordered pair of distinct overlapping primitives below the two
  // start nodes of one hierarchy once, as (smaller, larger).
  template <class Visitor>
  std::expected<void, ClothError> visit_self_pairs(std::uint32_t first, std::uint32_t second,
                                                   std::span<const Bounds> nodes, std::span<const Bounds> prims,
                                                   PairStack& stack, Visitor&& visit) const;

  const std::vector<Node>& nodes() const { return m_nodes; }
  const std::vector<std::uint32_t>& indices() const { return m_indices; }

 private:
  std::uint32_t build(std::span<const Bounds> bounds, std::uint32_t start, std::uint32_t end);
  template <class Visitor>
  static std::expected<void, ClothError> leaves(const Hierarchy& a, const Node& na, std::span<const Bounds> a_prims,
                                                const Hierarchy& b, const Node& nb, std::span<const Bounds> b_prims,
                                                bool ordered, Visitor& visit);
  // Pushes the child pairs of two different nodes (left pairs visited
  // first); false when both are leaves.
  static bool descend(const Node& na, std::uint32_t a, const Node& nb, std::uint32_t b, PairStack& stack);

  std::vector<Node> m_nodes;
  std::vector<std::uint32_t> m_indices;
};

template <class Visitor>
std::expected<void, ClothError> Hierarchy::leaves(const Hierarchy& a, const Node& na, std::span<const Bounds> a_prims,
                                                  const Hierarchy& b, const Node& nb, std::span<const Bounds> b_prims,
                                                  bool ordered, Visitor& visit) {
  for (std::uint32_t p = na.start; p < na.end; ++p) {
    const std::uint32_t i = a.m_indices[p];
    for (std::uint32_t q = nb.start; q < nb.end; ++q) {
      const std::uint32_t j = b.m_indices[q];
      if (!a_prims[i].overlaps(b_prims[j])) continue;
      std::expected<void, ClothError> r = ordered ? visit(i < j ? i : j, i < j ? j : i) : visit(i, j);
      if (!r) return r;
    }
  }
  return {};
}

template <class Visitor>
std::expected<void, ClothError> Hierarchy::visit_pairs(const Hierarchy& a, std::uint32_t a_start,
                                                       std::span<const Bounds> a_nodes,
                                                       std::span<const Bounds> a_prims, const Hierarchy& b,
                                                       std::uint32_t b_start, std::span<const Bounds> b_nodes,
                                                       std::span<const Bounds> b_prims, PairStack& stack,
                                                       Visitor&& visit) {
  stack.clear();
  if (a.m_nodes.empty() || b.m_nodes.empty()) return {};
  stack.push_back({a_start, b_start});
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (!a_nodes[x].overlaps(b_nodes[y])) continue;
    const Node& nx = a.m_nodes[x];
    const Node& ny = b.m_nodes[y];
    if (descend(nx, x, ny, y, stack)) continue;
    if (auto r = leaves(a, nx, a_prims, b, ny, b_prims, false, visit); !r) return r;
  }
  return {};
}

template <class Visitor>
std::expected<void, ClothError> Hierarchy::visit_self_pairs(std::uint32_t first, std::uint32_t second,
                                                            std::span<const Bounds> nodes,
                                                            std::span<const Bounds> prims, PairStack& stack,
                                                            Visitor&& visit) const {
  stack.clear();
  if (m_nodes.empty()) return {};
  stack.push_back({first < second ? first : second, first < second ? second : first});
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (!nodes[x].overlaps(nodes[y])) continue;
    const Node& nx = m_nodes[x];
    if (x == y) {
      if (nx.children) {
        const auto [l, r] = *nx.children;
        stack.push_back({r, r});
        stack.push_back({l, r});
        stack.push_back({l, l});
        continue;
      }
      for (std::uint32_t p = nx.start; p < nx.end; ++p) {
        for (std::uint32_t q = p + 1; q < nx.end; ++q) {
          const std::uint32_t i = m_indices[p], j = m_indices[q];
          if (!prims[i].overlaps(prims[j])) continue;
          if (auto r = visit(i < j ? i : j, i < j ? j : i); !r) return r;
        }
      }
      continue;
    }
    const Node& ny = m_nodes[y];
    if (descend(nx, x, ny, y, stack)) continue;
    if (auto r = leaves(*this, nx, prims, *this, ny, prims, true, visit); !r) return r;
  }
  return {};
}

}  // namespace tarvex_cloth_core::collision::broad_phase
