// Automatic channel assignment: every point still lacking a channel gets
// the first free channel of its family on its host or a node under it, in
// table order, its own safety class first. It only adds bindings; hand
// bindings keep their channels.

#include <algorithm>
#include <set>
#include <utility>

#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap {

namespace {

bool safety_class(ChannelKind k) { return k == ChannelKind::SafeDi || k == ChannelKind::SafeDo; }

}  // namespace

zorvane_base::Result<IoReport, IoError> auto_assign_io(Scene& scene,
                                                        const std::optional<std::vector<std::string>>& sequences,
                                                        bool reassign) {
  IoMap& map = scene.io_map;
  if (reassign) std::erase_if(map.bindings, [](const IoBinding& b) { return b.auto_; });
  auto derived = derive(scene, sequences);
  if (!derived) return std::unexpected(std::move(derived.error()));

  std::set<std::pair<std::string, std::string>> taken;
  for (const IoBinding& b : map.bindings) taken.emplace(b.node, b.channel);
  const std::vector<const IoNode*> roots = map.roots();

  std::vector<IoBinding> fresh;
  for (const IoPoint& p : derived->points) {
    if (p.status.kind != StatusKind::Unbound && p.status.kind != StatusKind::Constant) continue;
    std::string host;
    if (p.host) {
      host = *p.host;
    } else if (roots.size() == 1) {
      host = roots.front()->name;
    } else {
      continue;
    }
    // An implicit host waits for the node that runs its program.
    if (map.node(host) == nullptr) continue;
    std::vector<std::string> candidates;
    for (const IoNode* n : map.reaching(host)) candidates.push_back(n->name);
    std::stable_partition(candidates.begin(), candidates.end(), [&](const std::string& n) { return n == host; });

    std::optional<IoBinding> chosen;
    for (const bool own_class : {true, false}) {
      for (const std::string& name : candidates) {
        const IoNode* node = map.node(name);
        if (std::holds_alternative<IoNodeKind::Other>(node->kind)) continue;
        for (const IoChannel& c : node->channels) {
          if (!accepts(p.kind, c.kind) || (safety_class(c.kind) == p.safety) != own_class) continue;
          if (taken.count({name, c.id}) != 0) continue;
          IoBinding b;
          b.point = p.id();
          b.node = name;
          b.channel = c.id;
          b.safety = p.safety;
          b.auto_ = true;
          chosen = std::move(b);
          break;
        }
        if (chosen) break;
      }
      if (chosen) break;
    }
    if (!chosen) continue;
    taken.emplace(chosen->node, chosen->channel);
    fresh.push_back(std::move(*chosen));
  }
  for (IoBinding& b : fresh) {
    if (auto ok = scene.bind_io(std::move(b)); !ok)
      return std::unexpected(IoError(io_error::Install{ok.error().message()}));
  }
  auto report = derive(scene, sequences);
  if (!report) return std::unexpected(std::move(report.error()));
  return IoReport{std::move(report->findings)};
}

}  // namespace zorvane_scene::iomap
