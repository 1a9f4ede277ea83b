/*
 * Builds the I/O message for a scene and describes the JSON shape of its step references, points,
 * findings and topology. io_message copies the scene's I/O map and derives points and findings
 * from the scene. It then builds the topology from that derivation before moving each point and
 * finding into its record. Each point looks up its binding, node and channel in the copied map to
 * fill its address fields. topology_msg copies a topology and hands the copy to the same taking
 * conversion that io_message uses.
 */
#include "zorvane_scene/wire/io_message.hpp"

#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/topology.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& StepRefMsg::json_desc() {
  static const auto d = json::record<StepRefMsg>("StepRefMsg", [](auto& r) {
    r.field("sequence", &StepRefMsg::sequence);
    r.field("index", &StepRefMsg::index);
    r.field("name", &StepRefMsg::name);
  });
  return d;
}

const json::RecordDesc& IoPointMsg::json_desc() {
  static const auto d = json::record<IoPointMsg>("IoPointMsg", [](auto& r) {
    r.field("name", &IoPointMsg::name);
    r.field("aspect", &IoPointMsg::aspect);
    r.field("label", &IoPointMsg::label);
    r.field("direction", &IoPointMsg::direction);
    r.field("kind", &IoPointMsg::kind);
    r.field("source", &IoPointMsg::source);
    r.field("host", &IoPointMsg::host);
    r.field("safety", &IoPointMsg::safety);
    r.field("writers", &IoPointMsg::writers);
    r.field("readers", &IoPointMsg::readers);
    r.field("status", &IoPointMsg::status);
    r.field("node", &IoPointMsg::node);
    r.field("channel", &IoPointMsg::channel);
    r.field("address", &IoPointMsg::address);
    r.field("tag", &IoPointMsg::tag);
  });
  return d;
}

const json::RecordDesc& IoFindingMsg::json_desc() {
  static const auto d = json::record<IoFindingMsg>("IoFindingMsg", [](auto& r) {
    r.field("severity", &IoFindingMsg::severity);
    r.field("code", &IoFindingMsg::code);
    r.field("message", &IoFindingMsg::message);
    r.field("at", &IoFindingMsg::at);
  });
  return d;
}

const json::RecordDesc& TopoNodeMsg::json_desc() {
  static const auto d = json::record<TopoNodeMsg>("TopoNodeMsg", [](auto& r) {
    r.field("id", &TopoNodeMsg::id);
    r.field("kind", &TopoNodeMsg::kind);
    r.field("label", &TopoNodeMsg::label);
    r.field("host", &TopoNodeMsg::host);
    // `implicit` is left out when false, so only a host node whose `implicit` is true carries the
    // field.
    r.field("implicit", &TopoNodeMsg::implicit).omit_if_default();
    r.field("node_kind", &TopoNodeMsg::node_kind);
  });
  return d;
}

const json::RecordDesc& TopoEdgeMsg::json_desc() {
  static const auto d = json::record<TopoEdgeMsg>("TopoEdgeMsg", [](auto& r) {
    r.field("from", &TopoEdgeMsg::from);
    r.field("to", &TopoEdgeMsg::to);
    r.field("kind", &TopoEdgeMsg::kind);
    r.field("label", &TopoEdgeMsg::label);
    r.field("lane", &TopoEdgeMsg::lane);
    // `safety` is left out whenever it holds its default value.
    r.field("safety", &TopoEdgeMsg::safety).omit_if_default();
    r.field("point", &TopoEdgeMsg::point);
    r.field("node", &TopoEdgeMsg::node);
    r.field("channel", &TopoEdgeMsg::channel);
    r.field("address", &TopoEdgeMsg::address);
    r.field("bus", &TopoEdgeMsg::bus);
    r.field("signal", &TopoEdgeMsg::signal);
  });
  return d;
}

const json::RecordDesc& TopologyMsg::json_desc() {
  static const auto d = json::record<TopologyMsg>("TopologyMsg", [](auto& r) {
    r.field("nodes", &TopologyMsg::nodes);
    r.field("edges", &TopologyMsg::edges);
  });
  return d;
}

// The sequence and name are turned into strings through str(), and the index is copied unchanged.
StepRefMsg step_ref_msg(const iomap::StepRef& ref) { return StepRefMsg{ref.sequence.str(), ref.index, ref.name.str()}; }

namespace {

// The vector is reserved once and the references are converted in order, so the output lines up
// index for index with the input.
std::vector<StepRefMsg> step_refs(const std::vector<iomap::StepRef>& refs) {
  std::vector<StepRefMsg> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(step_ref_msg(r));
  return out;
}

// The point's own texts are taken over: the derivation is the message's.
IoPointMsg point_msg(iomap::IoPoint&& p, const iomap::IoMap& map) {
  IoPointMsg m;
  // label() is called before `name` and `host` are moved out of `p`, so it still reads the point
  // whole.
  m.label = p.label();
  m.name = std::move(p.name);
  // `aspect` is set only when the point has one; otherwise it keeps its default.
  if (p.aspect) m.aspect = std::string(iomap::word(*p.aspect));
  m.direction = iomap::word(p.direction);
  m.kind = iomap::display_word(p.kind);
  m.source = iomap::word(p.source);
  m.host = std::move(p.host);
  m.safety = p.safety;
  m.writers = step_refs(p.writers);
  m.readers = step_refs(p.readers);
  m.status = iomap::word(p.status.kind);
  // Binding fields are filled only for a Bound status whose index lies inside the map's binding
  // list. For example, with 3 bindings, index 3 fills nothing, and node, channel, tag and address
  // keep their defaults.
  if (p.status.kind == iomap::StatusKind::Bound && p.status.binding < map.bindings.size()) {
    const iomap::IoBinding& b = map.bindings[p.status.binding];
    m.node = b.node;
    m.channel = b.channel;
    m.tag = b.tag;
    // The address comes from the first channel of the binding's node whose id equals the binding's
    // channel. If the node is not found or no channel matches, the address keeps its default.
    if (const iomap::IoNode* node = map.node(b.node)) {
      for (const iomap::IoChannel& c : node->channels) {
        if (c.id != b.channel) continue;
        m.address = c.address;
        break;
      }
    }
  }
  return m;
}

// Severity and code become their words, the message text is moved, and the `at` references are
// converted in order.
IoFindingMsg finding_msg(iomap::IoFinding&& f) {
  return IoFindingMsg{std::string(iomap::word(f.severity)), std::string(iomap::word(f.code)), std::move(f.message),
                      step_refs(f.at)};
}

// The message of a topology whose texts it takes over.
TopologyMsg topology_msg_taking(iomap::Topology&& t) {
  using NK = iomap::TopoNodeKind;
  using EK = iomap::TopoEdgeKind;
  TopologyMsg m;
  m.nodes.reserve(t.nodes.size());
  for (iomap::TopoNode& n : t.nodes) {
    // Each node starts with `implicit` false and no node_kind.
    TopoNodeMsg x{std::move(n.id), std::string(iomap::word(n.kind)), std::move(n.label), std::move(n.host), false,
                  std::nullopt};
    // Host nodes pass on both `implicit` and node_kind, and station nodes pass on node_kind only.
    // Every other kind keeps the defaults.
    if (n.kind == NK::Host) {
      x.implicit = n.implicit;
      x.node_kind = std::move(n.node_kind);
    } else if (n.kind == NK::Station) {
      x.node_kind = std::move(n.node_kind);
    }
    m.nodes.push_back(std::move(x));
  }
  m.edges.reserve(t.edges.size());
  for (iomap::TopoEdge& e : t.edges) {
    // The edge record is built in place at the back of the list and then filled field by field.
    TopoEdgeMsg& x = m.edges.emplace_back();
    x.from = std::move(e.from);
    x.to = std::move(e.to);
    x.kind = iomap::word(e.kind);
    x.label = std::move(e.label);
    x.lane = std::move(e.lane);
    x.safety = e.safety;
    // Only the fields of the edge's kind are filled: the bus for uplinks; the point label, node,
    // channel and address for I/O edges; and the signal for handshake and functional edges. All
    // other fields stay at their defaults.
    switch (e.kind) {
      case EK::Uplink: x.bus = std::move(e.bus); break;
      case EK::Io:
        x.point = e.point.label();
        x.node = std::move(e.node);
        x.channel = std::move(e.channel);
        x.address = std::move(e.address);
        break;
      case EK::Handshake:
      case EK::Functional: x.signal = std::move(e.signal); break;
    }
  }
  return m;
}

}  // namespace

// The topology is copied, so the taking conversion can move texts out of the copy while the
// caller's topology stays whole.
TopologyMsg topology_msg(const iomap::Topology& t) { return topology_msg_taking(iomap::Topology(t)); }

IoMessage io_message(const Scene& scene) {
  IoMessage m;
  // The map is copied first, because point_msg resolves each point's binding against `m.io`.
  m.io = scene.io_map;
  auto d = iomap::derive(scene, std::nullopt);
  // On failure no topology is built and no points are added. The message keeps the copied map and
  // one error finding with code "unknown_ref" and no step references.
  if (!d) {
    m.findings.push_back(IoFindingMsg{"error", "unknown_ref",
                                      zorvane_base::cat("the I/O map cannot be derived: ", d.error().message()), {}});
    return m;
  }
  // The topology reads the points: it is built before they are taken over.
  m.topology = topology_msg_taking(iomap::topology(scene, *d, false));
  m.points.reserve(d->points.size());
  // Each point is moved out of the derivation; this is safe only because the topology was already
  // built from it above.
  for (iomap::IoPoint& p : d->points) m.points.push_back(point_msg(std::move(p), m.io));
  m.findings.reserve(d->findings.size());
  // Findings keep the derivation's order and are moved out one by one.
  for (iomap::IoFinding& f : d->findings) m.findings.push_back(finding_msg(std::move(f)));
  return m;
}

}  // namespace zorvane_scene::wire
