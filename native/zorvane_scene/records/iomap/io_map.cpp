/*
 * Lookup and editing helpers for an I/O map: point ids written name.aspect are parsed and printed,
 * uplink chains are walked by node name, and bindings and declarations are filtered or erased by
 * name. reaching builds on reach, and the returned pointer lists point into nodes.
 */
#include "zorvane_scene/records/iomap/io_map.hpp"

#include <algorithm>

#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace zorvane_scene::iomap {

// Splits at the last dot only when the text after it is a known aspect word; otherwise the whole
// text, dots included, is the name.
IoPointId IoPointId::parse(std::string_view text, IoDirection direction) {
  const std::size_t dot = text.rfind('.');
  if (dot != std::string_view::npos) {
    if (const auto aspect = parse_aspect(text.substr(dot + 1)))
      return IoPointId{std::string(text.substr(0, dot)), aspect, direction};
  }
  return IoPointId{std::string(text), std::nullopt, direction};
}

std::string IoPointId::label() const {
  if (!aspect) return name;
  std::string out = name;
  out += '.';
  out += word(*aspect);
  return out;
}

const IoNode* IoMap::node(std::string_view name) const { return detail::find_by_name(nodes, name); }

// The chain starts with the given name even when no node has it, and stops at a node without
// uplink or at a parent with no node.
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

// Runs reach once per node, so the host's own node is included and the cost grows with the node
// count times the chain length.
std::vector<const IoNode*> IoMap::reaching(std::string_view host) const {
  std::vector<const IoNode*> out;
  for (const IoNode& n : nodes) {
    const std::vector<std::string> chain = reach(n.name);
    if (std::find(chain.begin(), chain.end(), host) != chain.end()) out.push_back(&n);
  }
  return out;
}

std::vector<const IoNode*> IoMap::program_nodes(std::string_view program) const {
  std::vector<const IoNode*> out;
  for (const IoNode& n : nodes)
    if (std::find(n.programs.begin(), n.programs.end(), program) != n.programs.end()) out.push_back(&n);
  return out;
}

std::vector<const IoNode*> IoMap::roots() const {
  std::vector<const IoNode*> out;
  for (const IoNode& n : nodes)
    if (!n.uplink && !std::holds_alternative<IoNodeKind::Other>(n.kind)) out.push_back(&n);
  return out;
}

void IoMap::drop_bindings_on(std::string_view node_name) {
  std::erase_if(bindings, [&](const IoBinding& b) { return b.node == node_name; });
}

// Without node_name every binding of the point is removed; returns the count erased.
std::size_t IoMap::drop_bindings_of(const IoPointId& point, const std::optional<std::string>& node_name) {
  return std::erase_if(bindings, [&](const IoBinding& b) {
    return b.point == point && (!node_name || b.node == *node_name);
  });
}

std::size_t IoMap::drop_decls(std::string_view name) {
  return std::erase_if(decls, [&](const IoDecl& d) { return d.name == name; });
}

}  // namespace zorvane_scene::iomap
