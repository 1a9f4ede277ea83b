#include "zorvane_scene/iomap/io_map.hpp"

#include <algorithm>

#include "zorvane_scene/detail/naming.hpp"

namespace zorvane_scene::iomap {

const IoNode* IoMap::node(std::string_view name) const { return detail::find_by_name(nodes, name); }

std::vector<std::string> IoMap::reach(std::string_view name) const {
  std::vector<std::string> out;
  out.emplace_back(name);
  const IoNode* current = node(name);
  while (current != nullptr && current->uplink) {
    const std::string& parent = current->uplink->parent;
    // A cycle of uplinks ends the walk at the first repeated name.
    if (std::find(out.begin(), out.end(), parent) != out.end()) break;
    out.push_back(parent);
    current = node(parent);
  }
  return out;
}

}  // namespace zorvane_scene::iomap
