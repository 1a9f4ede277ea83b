#include "zorvane_collide/detail/box_tree.hpp"

#include <algorithm>

namespace zorvane_collide::detail {

BoxTree::BoxTree(std::span<const std::optional<Aabb>> boxes) {
  std::vector<std::pair<Aabb, std::uint32_t>> items;
  for (std::size_t k = 0; k < boxes.size(); ++k)
    if (boxes[k]) items.emplace_back(*boxes[k], static_cast<std::uint32_t>(k));
  if (items.empty()) return;
  m_nodes.reserve(2 * items.size() - 1);
  build(items, 0, items.size());
}

// Top-down: split at the median of the box centres along the widest extent
// of the centres; nth_element keeps the build O(n log n).
std::uint32_t BoxTree::build(std::vector<std::pair<Aabb, std::uint32_t>>& items, std::size_t begin,
                             std::size_t end) {
  const auto n = static_cast<std::uint32_t>(m_nodes.size());
  m_nodes.push_back({});
  if (end - begin == 1) {
    m_nodes[n] = {items[begin].first, items[begin].second, 0};
    return n;
  }
  Aabb box = items[begin].first;
  Eigen::Vector3d lo = items[begin].first.min + items[begin].first.max, hi = lo;
  for (std::size_t k = begin + 1; k < end; ++k) {
    box = box.merged(items[k].first);
    const Eigen::Vector3d c = items[k].first.min + items[k].first.max;
    lo = lo.cwiseMin(c);
    hi = hi.cwiseMax(c);
  }
  int axis = 0;
  (hi - lo).maxCoeff(&axis);
  const std::size_t mid = begin + (end - begin) / 2;
  std::nth_element(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(mid),
                   items.begin() + static_cast<std::ptrdiff_t>(end), [axis](const auto& a, const auto& b) {
                     const double ca = a.first.min[axis] + a.first.max[axis];
                     const double cb = b.first.min[axis] + b.first.max[axis];
                     return ca != cb ? ca < cb : a.second < b.second;
                   });
  build(items, begin, mid);  // left child at n + 1
  const std::uint32_t right = build(items, mid, end);
  m_nodes[n] = {box, n + 1, right};
  return n;
}

void BoxTree::overlapping(const Aabb& query, std::vector<std::uint32_t>& out) const {
  if (m_nodes.empty()) return;
  // The median split halves every list, so the tree is at most 33 levels
  // deep and the stack holds at most one pending sibling per level.
  std::uint32_t stack[64];
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& node = m_nodes[stack[--top]];
    if (!node.box.overlaps(query)) continue;
    if (node.leaf()) {
      out.push_back(node.first);
      continue;
    }
    const std::uint32_t self = static_cast<std::uint32_t>(&node - m_nodes.data());
    stack[top++] = node.count;
    stack[top++] = self + 1;
  }
}

}  // namespace zorvane_collide::detail
