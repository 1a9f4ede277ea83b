// The scene's edits of its IO map and the checks that guard them. The
// checks refuse only what would make the stored map unusable; softer
// problems are left to the findings of the derivation.

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/io_checks.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;

namespace {

// A voltage that is not finite would be written as null and lost when the
// file is read back, so it never enters the map.
Result<void, SceneError> check_voltage(const std::optional<iomap::Electrical>& facts) {
  if (facts && facts->voltage && !std::isfinite(*facts->voltage))
    return std::unexpected(
        SceneError::make<scene_error::BadIo>(cat("voltage must be a finite number, got ", *facts->voltage)));
  return {};
}

}  // namespace

namespace {

// The checks of one binding, given its node (none when no node has that
// name) and whether the node has the bound channel.
Result<void, SceneError> check_binding_on(const iomap::IoNode* node, bool has_channel,
                                          const iomap::IoBinding& binding) {
  if (node == nullptr) return std::unexpected(SceneError::make<scene_error::UnknownIoNode>(binding.node));
  // The channel is reported before the kind: a missing channel of an
  // `other` node names the channel.
  if (!has_channel) return std::unexpected(SceneError::unknown_io_channel(binding.node, binding.channel));
  if (std::holds_alternative<iomap::IoNodeKind::Other>(node->kind))
    return std::unexpected(SceneError::make<scene_error::BadIo>(
        cat("node `", node->name, "` is documentation only (kind other) and takes no bindings")));
  return check_voltage(binding.device);
}

// The checks of one node; `is_node(name)` tells whether the list it is
// checked in has a node of that name. Channel ids are compared through a
// hashed set: a node of many channels is checked in linear time.
template <class IsNode>
Result<void, SceneError> check_node(std::span<const SceneRobot> robots, const iomap::IoNode& node, IsNode&& is_node) {
  const auto bad = [](std::string text) { return std::unexpected(SceneError::make<scene_error::BadIo>(std::move(text))); };
  if (node.name.empty()) return bad("an I/O node needs a name");
  if (const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&node.kind)) {
    for (const std::string& robot : rc->robots) {
      const bool known =
          std::any_of(robots.begin(), robots.end(), [&](const SceneRobot& r) { return r.name == robot; });
      if (!known) return std::unexpected(SceneError::unknown_robot(robot));
    }
  }
  if (node.uplink) {
    const std::string& parent = node.uplink->parent;
    if (parent == node.name) return bad(cat("node `", node.name, "` cannot uplink to itself"));
    if (!is_node(parent)) return std::unexpected(SceneError::make<scene_error::UnknownIoNode>(parent));
  }
  std::unordered_set<std::string_view> ids;
  ids.reserve(node.channels.size());
  for (const iomap::IoChannel& channel : node.channels) {
    if (!ids.insert(channel.id).second)
      return bad(cat("node `", node.name, "` lists channel `", channel.id, "` twice"));
  }
  for (const iomap::IoChannel& channel : node.channels) {
    if (auto ok = check_voltage(channel.electrical); !ok) return ok;
  }
  return {};
}

// The first node of each name, as `IoMap::node` finds it.
using NodeIndex = std::unordered_map<std::string_view, const iomap::IoNode*>;
NodeIndex index_nodes(std::span<const iomap::IoNode> nodes) {
  NodeIndex out;
  out.reserve(nodes.size());
  for (const iomap::IoNode& n : nodes) out.emplace(n.name, &n);
  return out;
}

// Uplinks that lead back to where they started would send every walk up
// the chain (a host's reach, a fault's spread) round forever. Each node
// has at most one parent, so one walk per node, marking what it has seen,
// finds every cycle in linear time; the first found in stored order is
// refused with its names in uplink order.
Result<void, SceneError> check_uplink_cycles(std::span<const iomap::IoNode> nodes, const NodeIndex& index) {
  enum class Seen : unsigned char { No, OnWalk, Done };
  std::unordered_map<const iomap::IoNode*, Seen> seen;
  seen.reserve(nodes.size());
  std::vector<const iomap::IoNode*> walk;
  for (const iomap::IoNode& start : nodes) {
    walk.clear();
    const iomap::IoNode* at = index.at(start.name);
    while (at != nullptr && seen[at] == Seen::No) {
      seen[at] = Seen::OnWalk;
      walk.push_back(at);
      const auto parent = at->uplink ? index.find(at->uplink->parent) : index.end();
      at = parent == index.end() ? nullptr : parent->second;
    }
    if (at != nullptr && seen[at] == Seen::OnWalk) {
      std::string names;
      const auto first = std::find(walk.begin(), walk.end(), at);
      for (auto it = first; it != walk.end(); ++it) names += cat("`", (*it)->name, "` → ");
      names += cat("`", at->name, "`");
      return std::unexpected(SceneError::make<scene_error::BadIo>(cat("uplink cycle: ", names)));
    }
    for (const iomap::IoNode* n : walk) seen[n] = Seen::Done;
  }
  return {};
}

}  // namespace

namespace iomap {

zorvane_base::Result<void, SceneError> check_io_binding(const IoMap& map, const IoBinding& binding) {
  const IoNode* node = map.node(binding.node);
  const bool has_channel = node != nullptr && std::any_of(node->channels.begin(), node->channels.end(),
                                                          [&](const IoChannel& c) { return c.id == binding.channel; });
  return check_binding_on(node, has_channel, binding);
}

}  // namespace iomap

Result<void, SceneError> Scene::check_io_node(std::span<const SceneRobot> robots, std::span<const iomap::IoNode> nodes,
                                              const iomap::IoNode& node) {
  return check_node(robots, node, [&](std::string_view name) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const iomap::IoNode& n) { return n.name == name; });
  });
}

Result<void, SceneError> Scene::set_io_map(iomap::IoMap map) {
  // Checked against a name index and hashed channel sets: linear in the
  // map, however its nodes, channels and bindings are spread.
  const NodeIndex index = index_nodes(map.nodes);
  const auto is_node = [&](std::string_view name) { return index.contains(name); };
  for (const iomap::IoNode& node : map.nodes) {
    if (auto ok = check_node(robots, node, is_node); !ok) return ok;
  }
  if (auto ok = check_uplink_cycles(map.nodes, index); !ok) return ok;
  // The (node, channel) pairs the bindings may name.
  std::unordered_map<const iomap::IoNode*, std::unordered_set<std::string_view>> channels;
  for (const iomap::IoBinding& binding : map.bindings) {
    const auto found = index.find(binding.node);
    const iomap::IoNode* node = found == index.end() ? nullptr : found->second;
    bool has_channel = false;
    if (node != nullptr) {
      auto [ids, fresh] = channels.try_emplace(node);
      if (fresh)
        for (const iomap::IoChannel& c : node->channels) ids->second.insert(c.id);
      has_channel = ids->second.contains(binding.channel);
    }
    if (auto ok = check_binding_on(node, has_channel, binding); !ok) return ok;
  }
  io_map = std::move(map);
  prune_parts();
  return {};
}

Result<void, SceneError> Scene::upsert_io_node(iomap::IoNode node) {
  // Checked at the end of a list without its namesakes, as though it had
  // just been appended; stored in the place of the first namesake.
  std::vector<iomap::IoNode> trial;
  trial.reserve(io_map.nodes.size() + 1);
  for (const iomap::IoNode& n : io_map.nodes)
    if (n.name != node.name) trial.push_back(n);
  trial.push_back(node);
  if (auto ok = check_io_node(robots, trial, trial.back()); !ok) return ok;
  if (auto ok = check_uplink_cycles(trial, index_nodes(trial)); !ok) return ok;
  detail::upsert_by_name(io_map.nodes, std::move(node));
  return {};
}

Result<void, SceneError> Scene::remove_io_node(std::string_view name) {
  if (!detail::remove_by_name(io_map.nodes, name))
    return std::unexpected(SceneError::make<scene_error::UnknownIoNode>(std::string(name)));
  io_map.drop_bindings_on(name);
  prune_parts();
  return {};
}

Result<void, SceneError> Scene::bind_io(iomap::IoBinding binding) {
  if (auto ok = iomap::check_io_binding(io_map, binding); !ok) return ok;
  for (iomap::IoBinding& existing : io_map.bindings) {
    if (existing.point == binding.point && existing.node == binding.node) {
      existing = std::move(binding);
      return {};
    }
  }
  io_map.bindings.push_back(std::move(binding));
  return {};
}

Result<std::size_t, SceneError> Scene::unbind_io(const iomap::IoPointId& point, const std::optional<std::string>& node) {
  const std::size_t dropped = io_map.drop_bindings_of(point, node);
  if (dropped == 0) return std::unexpected(SceneError::make<scene_error::UnknownIoBinding>(point.label()));
  return dropped;
}

void Scene::declare_io(iomap::IoDecl decl) { detail::upsert_by_name(io_map.decls, std::move(decl)); }

Result<void, SceneError> Scene::undeclare_io(std::string_view name) {
  if (io_map.drop_decls(name) == 0)
    return std::unexpected(SceneError::make<scene_error::UnknownIoDecl>(std::string(name)));
  return {};
}

}  // namespace zorvane_scene
