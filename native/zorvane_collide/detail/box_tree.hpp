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

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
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

  // Calls visit(index, distance) for the boxes no farther from `query`
  // than bound(), in a depth-first walk that takes the nearer child first
  // and skips every subtree farther than bound(); bound() is asked anew at
  // every step, so a visit may tighten it. Finds the nearest boxes early.
  template <class Bound, class Visit>
  void nearest_first(const Aabb& query, Bound&& bound, Visit&& visit) const;

  // Calls found(index, distance) for every box closer to `query` than
  // `radius` (strictly), in no particular order.
  template <class Found>
  void within(const Aabb& query, double radius, Found&& found) const;

  // Calls visit(index, entry) for the boxes the ray o + t·d (t ≥ 0) enters
  // no later than bound(), the nearer child first; inv_d is 1/d per axis
  // (±inf on an axis d does not move along). bound() is asked anew at every
  // step, so a visit may tighten it. A node's entry never exceeds that of a
  // box below it, so pruning on it skips only boxes entered past bound().
  template <class Bound, class Visit>
  void along_ray(const Eigen::Vector3d& o, const Eigen::Vector3d& inv_d, Bound&& bound, Visit&& visit) const;

  // The smallest t ≥ 0 at which the ray is inside `box`; +inf when it
  // never is.
  static double ray_entry(const Aabb& box, const Eigen::Vector3d& o, const Eigen::Vector3d& inv_d);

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
  // The median split halves every list, so the tree is at most 33 levels
  // deep; a depth-first walk that pushes both children of a node holds at
  // most one pending sibling per level, plus the node itself.
  static constexpr std::size_t kStack = 64;

  std::vector<Node> m_nodes;  // root at 0
};

template <class Bound, class Visit>
void BoxTree::nearest_first(const Aabb& query, Bound&& bound, Visit&& visit) const {
  if (m_nodes.empty()) return;
  struct Pending {
    std::uint32_t node;
    double distance;
  };
  Pending stack[kStack];
  std::size_t top = 0;
  stack[top++] = {0, m_nodes[0].box.distance(query)};
  while (top > 0) {
    const Pending p = stack[--top];
    if (p.distance > bound()) continue;
    const Node& node = m_nodes[p.node];
    if (node.leaf()) {
      visit(node.first, p.distance);
      continue;
    }
    const std::uint32_t left = p.node + 1, right = node.count;
    const double dl = m_nodes[left].box.distance(query), dr = m_nodes[right].box.distance(query);
    // The nearer child on top, so that it is searched first and the
    // farther one is more often pruned.
    if (dr < dl) {
      stack[top++] = {left, dl};
      stack[top++] = {right, dr};
    } else {
      stack[top++] = {right, dr};
      stack[top++] = {left, dl};
    }
  }
}

template <class Found>
void BoxTree::within(const Aabb& query, double radius, Found&& found) const {
  if (m_nodes.empty()) return;
  std::uint32_t stack[kStack];
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& node = m_nodes[stack[--top]];
    const double d = node.box.distance(query);
    if (!(d < radius)) continue;
    if (node.leaf()) {
      found(node.first, d);
      continue;
    }
    const auto self = static_cast<std::uint32_t>(&node - m_nodes.data());
    stack[top++] = node.count;
    stack[top++] = self + 1;
  }
}

inline double BoxTree::ray_entry(const Aabb& box, const Eigen::Vector3d& o, const Eigen::Vector3d& inv_d) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double t0 = 0, t1 = kInf;
  for (int i = 0; i < 3; ++i) {
    double ta = (box.min[i] - o[i]) * inv_d[i], tb = (box.max[i] - o[i]) * inv_d[i];
    if (std::isnan(ta) || std::isnan(tb)) {  // the ray runs along a face of this slab
      if (o[i] < box.min[i] || o[i] > box.max[i]) return kInf;
      continue;
    }
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return kInf;
  }
  return t0;
}

template <class Bound, class Visit>
void BoxTree::along_ray(const Eigen::Vector3d& o, const Eigen::Vector3d& inv_d, Bound&& bound, Visit&& visit) const {
  if (m_nodes.empty()) return;
  struct Pending {
    std::uint32_t node;
    double entry;
  };
  Pending stack[kStack];
  std::size_t top = 0;
  stack[top++] = {0, ray_entry(m_nodes[0].box, o, inv_d)};
  while (top > 0) {
    const Pending p = stack[--top];
    if (!(p.entry <= bound())) continue;
    const Node& node = m_nodes[p.node];
    if (node.leaf()) {
      visit(node.first, p.entry);
      continue;
    }
    const std::uint32_t left = p.node + 1, right = node.count;
    const double el = ray_entry(m_nodes[left].box, o, inv_d), er = ray_entry(m_nodes[right].box, o, inv_d);
    if (er < el) {
      stack[top++] = {left, el};
      stack[top++] = {right, er};
    } else {
      stack[top++] = {right, er};
      stack[top++] = {left, el};
    }
  }
}

}  // namespace zorvane_collide::detail
