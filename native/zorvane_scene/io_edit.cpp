// The scene's edits of its IO map and the checks that guard them. The
// checks refuse only what would make the stored map unusable; softer
// problems are left to the findings of the derivation.

#include <algorithm>
#include <cmath>
#include <utility>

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

namespace iomap {

zorvane_base::Result<void, SceneError> check_io_binding(const IoMap& map, const IoBinding& binding) {
  const IoNode* node = map.node(binding.node);
  if (node == nullptr) return std::unexpected(SceneError::make<scene_error::UnknownIoNode>(binding.node));
  const bool has_channel = std::any_of(node->channels.begin(), node->channels.end(),
                                       [&](const IoChannel& c) { return c.id == binding.channel; });
  // The channel is reported before the kind: a missing channel of an
  // `other` node names the channel.
  if (!has_channel) return std::unexpected(SceneError::unknown_io_channel(binding.node, binding.channel));
  if (std::holds_alternative<IoNodeKind::Other>(node->kind))
    return std::unexpected(SceneError::make<scene_error::BadIo>(
        cat("node `", node->name, "` is documentation only (kind other) and takes no bindings")));
  return check_voltage(binding.device);
}

}  // namespace iomap

Result<void, SceneError> Scene::check_io_node(std::span<const SceneRobot> robots, std::span<const iomap::IoNode> nodes,
                                              const iomap::IoNode& node) {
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
    const bool known =
        std::any_of(nodes.begin(), nodes.end(), [&](const iomap::IoNode& n) { return n.name == parent; });
    if (!known) return std::unexpected(SceneError::make<scene_error::UnknownIoNode>(parent));
  }
  for (std::size_t i = 0; i < node.channels.size(); ++i) {
    const std::string& id = node.channels[i].id;
    for (std::size_t j = 0; j < i; ++j) {
      if (node.channels[j].id == id) return bad(cat("node `", node.name, "` lists channel `", id, "` twice"));
    }
  }
  for (const iomap::IoChannel& channel : node.channels) {
    if (auto ok = check_voltage(channel.electrical); !ok) return ok;
  }
  return {};
}

Result<void, SceneError> Scene::set_io_map(iomap::IoMap map) {
  for (const iomap::IoNode& node : map.nodes) {
    if (auto ok = check_io_node(robots, map.nodes, node); !ok) return ok;
  }
  for (const iomap::IoBinding& binding : map.bindings) {
    if (auto ok = iomap::check_io_binding(map, binding); !ok) return ok;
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
