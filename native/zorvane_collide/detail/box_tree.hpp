#pragma once
// A bounding-volume tree over a fixed list of boxes (the obstacles of a
// collision world), built once with the world and read by every query, so
// that obstacles far from the robots cost a few node tests instead of one
// test each. Box k of the list is leaf k; a list entry without a box has
// no leaf. Metres.
//
// Node boxes are unions of their leaves' boxes; min/max and the gap
// arithmetic of Aabb::distance are monotone under rounding, so a node's
// distance never exceeds that of a leaf below it and a query that prunes
// on it finds exactly what a test of every box finds.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane_collide/aabb.hpp"

namespace zorvane_collide::detail {

class BoxTree {
 public:
  // Value type.
  BoxTree() = default;
  explicit BoxTree(std::span<const std::optional<Aabb>> boxes);

  bool empty() const { return m_nodes.empty(); }

  // Appends to `out` the index of every box that overlaps `query` (boxes
  // that only touch overlap), in no particular order. Allocates nothing
  // while `out` has capacity for every box.
  void overlapping(const Aabb& query, std::vector<std::uint32_t>& out) const;

  // The box nearest to `query` by Aabb::distance, the lowest index among
  // equals, among those `accept(index)` lets through; none when there is
  // none within `radius`.
  struct Nearest {
    double distance;
    std::uint32_t index;
  };
  template <class Accept>
  std::optional<Nearest> nearest(const Aabb& query, double radius, Accept&& accept) const;

 private:
  struct Node {
    Aabb box;
    // A leaf holds one box: first is its index and count 0; an inner node's
    // children are nodes first and first + 1... (left at first, right at
    // `count`).
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool leaf() const { return count == 0; }
  };
  std::uint32_t build(std::vector<std::pair<Aabb, std::uint32_t>>& items, std::size_t begin, std::size_t end);
  template <class Accept>
  void nearest_in(std::uint32_t node, const Aabb& query, Accept& accept, std::optional<Nearest>& best,
                  double radius) const;

  std::vector<Node> m_nodes;  // root at 0
};

template <class Accept>
std::optional<BoxTree::Nearest> BoxTree::nearest(const Aabb& query, double radius, Accept&& accept) const {
  std::optional<Nearest> best;
  if (!m_nodes.empty()) nearest_in(0, query, accept, best, radius);
  return best;
}

template <class Accept>
void BoxTree::nearest_in(std::uint32_t n, const Aabb& query, Accept& accept, std::optional<Nearest>& best,
                         double radius) const {
  const Node& node = m_nodes[n];
  const double d = node.box.distance(query);
  // A node farther than the best so far (or than the radius) holds nothing
  // better; at an equal distance only a lower index could win.
  if (d > radius || (best && d > best->distance)) return;
  if (node.leaf()) {
    if (best && (d > best->distance || (d == best->distance && node.first > best->index))) return;
    if (accept(node.first)) best = Nearest{d, node.first};
    return;
  }
  const std::uint32_t left = n + 1, right = node.count;
  // The nearer child first, so the farther one is more often pruned.
  if (m_nodes[right].box.distance(query) < m_nodes[left].box.distance(query)) {
    nearest_in(right, query, accept, best, radius);
    nearest_in(left, query, accept, best, radius);
  } else {
    nearest_in(left, query, accept, best, radius);
    nearest_in(right, query, accept, best, radius);
  }
}

}  // namespace zorvane_collide::detail
