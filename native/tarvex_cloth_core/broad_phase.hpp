#pragma once
// The cloth's broad phase: 18-sided bounding volumes (nine directions x, y,
// z, x+y, y+z, x+z, x−y, y−z, z−x; a minimum and a maximum along each) and
// a binary tree over a fixed set of primitives whose shape is built once
// and whose node volumes are refitted into separate lists. Traversals take
// the caller's stacks and allocate nothing once those have grown.

#include <array>
#include <cstdint>
#include <expected>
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
  static Bounds point(const Vec3& p);
  static Bounds unite(const Bounds& a, const Bounds& b);
  static Bounds points(std::span<const Vec3> points);
  // Axis extents grow by m, diagonal ones by m · √2 · (1 + 2⁻⁵⁰).
  Bounds widened(double margin) const;
  // Touching overlaps; a NaN anywhere never overlaps.
  bool overlaps(const Bounds& other) const;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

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
  // non-inverted entry per primitive.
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
