#include "zorvane_scene/wire/io_message.hpp"

#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/topology.hpp"
#include "zorvane_scene/iomap/io_words.hpp"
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

StepRefMsg step_ref_msg(const iomap::StepRef& ref) { return StepRefMsg{ref.sequence.str(), ref.index, ref.name.str()}; }

namespace {

std::vector<StepRefMsg> step_refs(const std::vector<iomap::StepRef>& refs) {
  std::vector<StepRefMsg> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(step_ref_msg(r));
  return out;
}

IoPointMsg point_msg(const iomap::IoPoint& p, const iomap::IoMap& map) {
  IoPointMsg m;
  m.name = p.name;
  if (p.aspect) m.aspect = std::string(iomap::word(*p.aspect));
  m.label = p.label();
  m.direction = iomap::word(p.direction);
  m.kind = iomap::display_word(p.kind);
  m.source = iomap::word(p.source);
  m.host = p.host;
  m.safety = p.safety;
  m.writers = step_refs(p.writers);
  m.readers = step_refs(p.readers);
  m.status = iomap::word(p.status.kind);
  if (p.status.kind == iomap::StatusKind::Bound && p.status.binding < map.bindings.size()) {
    const iomap::IoBinding& b = map.bindings[p.status.binding];
    m.node = b.node;
    m.channel = b.channel;
    m.tag = b.tag;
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

IoFindingMsg finding_msg(const iomap::IoFinding& f) {
  return IoFindingMsg{std::string(iomap::word(f.severity)), std::string(iomap::word(f.code)), f.message,
                      step_refs(f.at)};
}

}  // namespace

TopologyMsg topology_msg(const iomap::Topology& t) {
  using NK = iomap::TopoNodeKind;
  using EK = iomap::TopoEdgeKind;
  TopologyMsg m;
  for (const iomap::TopoNode& n : t.nodes) {
    TopoNodeMsg x{n.id, std::string(iomap::word(n.kind)), n.label, n.host, false, std::nullopt};
    if (n.kind == NK::Host) {
      x.implicit = n.implicit;
      x.node_kind = n.node_kind;
    } else if (n.kind == NK::Station) {
      x.node_kind = n.node_kind;
    }
    m.nodes.push_back(std::move(x));
  }
  for (const iomap::TopoEdge& e : t.edges) {
    TopoEdgeMsg x;
    x.from = e.from;
    x.to = e.to;
    x.kind = iomap::word(e.kind);
    x.label = e.label;
    x.lane = e.lane;
    x.safety = e.safety;
    switch (e.kind) {
      case EK::Uplink: x.bus = e.bus; break;
      case EK::Io:
        x.point = e.point.label();
        x.node = e.node;
        x.channel = e.channel;
        x.address = e.address;
        break;
      case EK::Handshake:
      case EK::Functional: x.signal = e.signal; break;
    }
    m.edges.push_back(std::move(x));
  }
  return m;
}

IoMessage io_message(const Scene& scene) {
  IoMessage m;
  m.io = scene.io_map;
  auto d = iomap::derive(scene, std::nullopt);
  if (!d) {
    m.findings.push_back(IoFindingMsg{"error", "unknown_ref",
                                      zorvane_base::cat("the I/O map cannot be derived: ", d.error().message()), {}});
    return m;
  }
  m.points.reserve(d->points.size());
  for (const iomap::IoPoint& p : d->points) m.points.push_back(point_msg(p, m.io));
  for (const iomap::IoFinding& f : d->findings) m.findings.push_back(finding_msg(f));
  m.topology = topology_msg(iomap::topology(scene, *d, false));
  return m;
}

}  // namespace zorvane_scene::wire
