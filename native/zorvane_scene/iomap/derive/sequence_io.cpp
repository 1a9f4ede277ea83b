/*
 * Gathers the port numbers one controller's script names its points by. For each node that
 * map.reaching gives for the controller, it takes every binding on that node whose point is Bound
 * in the derivation and is either plain or a done input. Each one goes, under its bare point name,
 * into the inputs or outputs map with its channel's port and the binding's invert flag.
 */
#include "zorvane_scene/iomap/derive/sequence_io.hpp"

#include <algorithm>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::iomap {

zorvane_base::Result<SequenceIoPorts, std::string> sequence_io(const IoDerivation& d, const IoMap& map,
                                                               std::string_view controller) {
  SequenceIoPorts out;
  for (const IoNode* node : map.reaching(controller)) {
    for (const IoBinding& b : map.bindings) {
      if (b.node != node->name) continue;
      const auto bound = std::find_if(d.points.begin(), d.points.end(), [&](const IoPoint& p) {
        return p.name == b.point.name && p.aspect == b.point.aspect && p.direction == b.point.direction &&
               p.status.kind == StatusKind::Bound;
      });
      if (bound == d.points.end()) continue;
      // A point with any other aspect, such as a Start output, is passed over without error.
      const bool plain = !b.point.aspect || (*b.point.aspect == Aspect::Done && b.point.direction == IoDirection::Input);
      if (!plain) continue;
      const auto channel = std::find_if(node->channels.begin(), node->channels.end(),
                                        [&](const IoChannel& c) { return c.id == b.channel; });
      if (channel == node->channels.end()) continue;
      if (!channel->port)
        return std::unexpected(zorvane_base::cat(
            "`", bound->label(), "` is bound to ", node->name, ".", channel->id,
            ", which has no vendor port number \u2014 the script cannot name it (give the channel a port, or pass "
            "inputs= / outputs=)"));
      auto& into = b.point.direction == IoDirection::Output ? out.outputs : out.inputs;
      // insert_or_assign lets a later binding of the same name and direction replace an earlier
      // one.
      into.insert_or_assign(b.point.name, IoPort{*channel->port, b.invert});
    }
  }
  return out;
}

}  // namespace zorvane_scene::iomap
