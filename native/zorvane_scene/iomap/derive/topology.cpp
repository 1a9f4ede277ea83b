/*
 * Builds a graph of IO hosts, stations, programs and point endpoints from an IO derivation,
 * filters it by layer, and writes it as Mermaid, DOT or JSON text. topology() fills a
 * TopologyBuilder in four passes: IO nodes with their uplinks, program placements, points, then
 * program-to-program signal edges. The builder keeps nodes in id byte order and edges in creation
 * order. Each renderer first calls topo_visible, which picks pointers into the Topology, so the
 * Topology must outlive that selection. The renderers then draw programs only inside their host's
 * or station's box, escaping every id and label for the target syntax.
 */
#include "zorvane_scene/iomap/derive/topology.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap {

namespace {

using zorvane_base::cat;

struct CodeRange {
  char32_t lo;
  char32_t hi;
};
constexpr CodeRange kLabelEscapes[] = {
#include "zorvane_scene/iomap/derive/label_escapes.inc"
};

// Finds the last range whose lo is at most cp, then checks cp against its hi; this needs the
// included ranges sorted by lo and not overlapping. With ranges {10,20} and {30,40}, cp 15 lands
// after the first range and is inside it; cp 25 also lands after it but is past its hi, so the
// result is false.
bool label_escapes(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kLabelEscapes), std::end(kLabelEscapes), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kLabelEscapes) && cp <= (it - 1)->hi;
}

// Decodes the scalar at `i` (ill-formed bytes count as one U+FFFD each) and
// its length.
std::pair<char32_t, std::size_t> scalar_at(std::string_view s, std::size_t i) {
  // A non-positive result marks ill-formed input; its magnitude is the number of bytes the single
  // U+FFFD stands for.
  const long n = zorvane_base::utf8_sequence_at(s, i);
  if (n <= 0) return {0xFFFD, static_cast<std::size_t>(-n)};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    case 3: return {static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    default:
      return {static_cast<char32_t>(((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                    (b(3) & 0x3F)),
              4};
  }
}

// Indexes the words by the variant's alternative position, so the array must list the words in the
// order of IoNodeKind's alternatives.
std::string_view node_kind_word(const IoNodeKind& k) {
  constexpr std::array<std::string_view, 5> kWords = {"plc", "safety_plc", "remote_io", "robot_controller", "other"};
  return kWords[k.index()];
}

// The node registry: ordered by id; the first creation of an id wins.
class TopologyBuilder {
 public:
  TopologyBuilder(const IoMap& map) : map_(map) {}

  // emplace leaves an existing entry untouched, so a second node with the same id is dropped, not
  // merged.
  void add(TopoNode n) {
    std::string id = n.id;
    nodes_.emplace(std::move(id), std::move(n));
  }

  // Only the first call for a name builds its node, so only that call's host argument is kept. A
  // name declared in the IO map becomes a Station when it has an uplink and a Host otherwise. A
  // name the map lacks becomes an implicit Host labelled with the bare name.
  void host(const std::string& name, std::optional<std::string> host = std::nullopt) {
    // The first creation of a host wins: a host seen before (every point
    // names one) costs one lookup instead of a node built and dropped.
    if (hosts_.contains(name)) return;
    hosts_.insert(name);
    TopoNode n;
    n.id = cat("host:", name);
    n.host = std::move(host);
    if (const IoNode* io = map_.node(name)) {
      n.kind = io->uplink ? TopoNodeKind::Station : TopoNodeKind::Host;
      n.node_kind = node_kind_word(io->kind);
      if (const auto* rc = std::get_if<IoNodeKind::RobotController>(&io->kind)) {
        n.label = cat(name, " (robot controller: ", zorvane_base::join(rc->robots, ", "), ")");
      } else {
        std::string kind(n.node_kind);
        // Turns the kind word into label text, so a safety_plc named "p1" is labelled "p1 (safety
        // plc)".
        std::replace(kind.begin(), kind.end(), '_', ' ');
        n.label = cat(name, " (", kind, ")");
      }
    } else {
      n.kind = TopoNodeKind::Host;
      n.node_kind = "implicit";
      n.implicit = true;
      n.label = name;
    }
    add(std::move(n));
  }

  // Filled directly by topology(); the order of its entries is the order of the edges in the
  // output.
  std::vector<TopoEdge> edges;

  // Moves each node out in map order, that is id byte order; the builder's nodes are left
  // moved-from, so this is called once, at the end.
  std::vector<TopoNode> take_nodes() {
    std::vector<TopoNode> out;
    out.reserve(nodes_.size());
    for (auto& [id, n] : nodes_) out.push_back(std::move(n));
    return out;
  }

 private:
  const IoMap& map_;
  std::map<std::string, TopoNode> nodes_;
  std::unordered_set<std::string> hosts_;  // names host() was given; lookups only
};

// Matches a plain handshake input of the named signal: one with no aspect, direction Input, and
// source SignalHandshake.
bool is_handshake_input(const IoPoint& q, const std::string& name) {
  return q.name == name && !q.aspect && q.direction == IoDirection::Input && q.source == PointSource::SignalHandshake;
}

// Program nodes grouped by host name, each group in visible order.
std::map<std::string, std::vector<const TopoNode*>> programs_by_host(const VisibleTopology& v) {
  // Keyed by the bare host name, which is what host_name() gives back from a host or station id,
  // so renderers can find a box's programs by that name.
  std::map<std::string, std::vector<const TopoNode*>> out;
  for (const TopoNode* n : v.nodes)
    if (n->kind == TopoNodeKind::Program && n->host) out[*n->host].push_back(n);
  return out;
}

// Strips every leading "host:" in turn, so "host:host:a" gives "a"; any other id comes back
// unchanged.
std::string host_name(const std::string& id) {
  std::string_view s = id;
  while (s.starts_with("host:")) s.remove_prefix(5);
  return std::string(s);
}

}  // namespace

// Indexed by the enum's value, so the words follow TopoNodeKind's declaration order.
std::string_view word(TopoNodeKind kind) {
  constexpr std::array<std::string_view, 8> kWords = {"host", "station", "program", "sensor",
                                                      "device", "robot", "field", "declared"};
  return kWords[static_cast<std::size_t>(kind)];
}

// Indexed by the enum's value, in TopoEdgeKind's declaration order.
std::string_view word(TopoEdgeKind kind) {
  constexpr std::array<std::string_view, 4> kWords = {"uplink", "io", "handshake", "functional"};
  return kWords[static_cast<std::size_t>(kind)];
}

Topology topology(const Scene& scene, const IoDerivation& d, bool include_cosmetic) {
  TopologyBuilder b(d.map);
  // The handshake inputs of each signal, in point order: looked up per
  // output instead of walking every point again.
  std::map<std::string_view, std::vector<const IoPoint*>> handshake_inputs;
  // The map holds views of names stored in d.points, so it is valid only while d lives.
  for (const IoPoint& q : d.points)
    if (is_handshake_input(q, q.name)) handshake_inputs[q.name].push_back(&q);
  const auto inputs_of = [&](const std::string& name) -> const std::vector<const IoPoint*>& {
    // Returned for signals with no handshake input; it is static so the returned reference stays
    // valid after the lambda returns.
    static const std::vector<const IoPoint*> none;
    const auto it = handshake_inputs.find(name);
    return it == handshake_inputs.end() ? none : it->second;
  };
  // What a point's name names, found once per name instead of by scanning
  // the scene's lists per point: a sensor before a device before a robot.
  enum class Named : std::uint8_t { Sensor, Device, Robot };
  std::unordered_map<std::string_view, Named> named;  // lookups only
  named.reserve(scene.sensors.size() + scene.devices.size() + scene.robots.size());
  // try_emplace keeps the first entry, so when a name is in several lists the sensor wins over the
  // device, and the device over the robot.
  for (const auto& s : scene.sensors) named.try_emplace(s.name, Named::Sensor);
  for (const auto& x : scene.devices) named.try_emplace(x.name, Named::Device);
  for (const auto& r : scene.robots) named.try_emplace(r.name, Named::Robot);
  // One edge per uplink plus about one per point is the usual count; handshake and functional
  // edges may grow the list further.
  b.edges.reserve(d.map.nodes.size() + d.points.size());
  // 1. IO nodes, with their uplinks.
  for (const IoNode& n : d.map.nodes) {
    // The node itself is registered before its parent. The parent is then created with no host of
    // its own unless it appeared earlier.
    b.host(n.name, n.uplink ? std::optional<std::string>(n.uplink->parent) : std::nullopt);
    if (!n.uplink) continue;
    b.host(n.uplink->parent);
    TopoEdge e;
    e.from = cat("host:", n.name);
    e.to = cat("host:", n.uplink->parent);
    e.kind = TopoEdgeKind::Uplink;
    e.bus = n.uplink->bus;
    // An uplink without a bus gets an empty label, which the renderers treat as no label.
    e.label = n.uplink->bus.value_or("");
    b.edges.push_back(std::move(e));
  }
  // 2. Programs on their hosts.
  for (const auto& [program, host] : d.placement) {
    b.host(host);
    TopoNode p;
    p.id = cat("prog:", program);
    p.label = program;
    p.host = host;
    p.kind = TopoNodeKind::Program;
    b.add(std::move(p));
  }
  // 3. Points: endpoint nodes, io edges, handshakes.
  for (const IoPoint& p : d.points) {
    // Internal signals never get an endpoint or io edge; they only take part in the functional
    // edges of step 4.
    if (p.status.kind == StatusKind::Cosmetic && !include_cosmetic) continue;
    if (p.source == PointSource::SignalInternal) continue;
    const BoundChannel w = bound_channel(d, p);
    TopoNode end;
    end.label = p.name;
    const bool handshake = p.source == PointSource::SignalHandshake;
    const auto it = named.find(p.name);
    const std::optional<Named> what = it == named.end() ? std::nullopt : std::optional<Named>(it->second);
    // A name known to the scene takes precedence over everything else. Next, a handshake signal
    // gets no endpoint node. After that, a bound field is used, then a declared point, and finally
    // a field named after the point itself.
    if (what == Named::Sensor) {
      end.id = cat("sensor:", p.name);
      end.kind = TopoNodeKind::Sensor;
    } else if (what == Named::Device) {
      end.id = cat("device:", p.name);
      end.kind = TopoNodeKind::Device;
    } else if (what == Named::Robot) {
      end.id = cat("robot:", p.name);
      end.kind = TopoNodeKind::Robot;
    } else if (handshake) {
      end.id.clear();
    } else if (w.binding != nullptr && w.binding->field) {
      end.id = cat("field:", *w.binding->field);
      end.label = *w.binding->field;
      end.kind = TopoNodeKind::Field;
    } else if (p.source == PointSource::Declared) {
      end.id = cat("decl:", p.name);
      end.kind = TopoNodeKind::Declared;
    } else {
      end.id = cat("field:", p.name);
      end.kind = TopoNodeKind::Field;
    }
    const std::string end_id = end.id;
    // Only a handshake point with no scene name leaves the id empty, and that path never uses
    // end_id; so every io edge built below has a real endpoint.
    if (!end_id.empty()) b.add(std::move(end));
    if (handshake) {
      // Only the writing side draws handshake edges: one edge from the output's host to the host
      // of each handshake input that has a host. The edge is marked safety if either end is.
      if (p.direction != IoDirection::Output || !p.host) continue;
      b.host(*p.host);
      for (const IoPoint* qp : inputs_of(p.name)) {
        const IoPoint& q = *qp;
        if (!q.host) continue;
        b.host(*q.host);
        TopoEdge e;
        e.from = cat("host:", *p.host);
        e.to = cat("host:", *q.host);
        e.kind = TopoEdgeKind::Handshake;
        e.signal = p.name;
        e.label = p.name;
        e.lane = p.name;
        e.safety = p.safety || q.safety;
        b.edges.push_back(std::move(e));
      }
      continue;
    }
    // A bound point is placed on the IO node its channel belongs to; an unbound one uses the
    // point's own host. Without either, the endpoint node stays in the graph with no edge.
    std::optional<std::string> host = w.binding != nullptr ? std::optional<std::string>(w.node->name) : p.host;
    if (!host) continue;
    b.host(*host);
    TopoEdge e;
    const std::string host_id = cat("host:", *host);
    const bool output = p.direction == IoDirection::Output;
    // Outputs point from the host to the endpoint, and inputs from the endpoint to the host.
    e.from = output ? host_id : end_id;
    e.to = output ? end_id : host_id;
    e.label = p.label();
    if (w.binding != nullptr) {
      // A point labelled L and bound to channel C of node N at address A reads "L → N.C [A]"; the
      // bracket part is present only when the channel has an address.
      e.label += cat(" \u2192 ", w.node->name, ".", w.channel->id);
      if (w.channel->address) e.label += cat(" [", *w.channel->address, "]");
      e.node = w.node->name;
      e.channel = w.channel->id;
      e.address = w.channel->address;
    }
    // Lanes group edges by signal name, so aspect points and declared points get none.
    if (!p.aspect && p.source != PointSource::Declared) e.lane = p.name;
    e.kind = TopoEdgeKind::Io;
    e.point = p.id();
    e.safety = p.safety;
    b.edges.push_back(std::move(e));
  }
  // 4. Functional edges between writing and reading programs. A program
  // has its node exactly when it was placed (step 2 adds one per placement).
  std::unordered_set<std::string_view> placed;  // lookups only
  placed.reserve(d.placement.size());
  // Views of the placement keys, which stay valid while d lives.
  for (const auto& entry : d.placement) placed.insert(entry.first);
  for (const IoPoint& p : d.points) {
    if (p.direction != IoDirection::Output) continue;
    // Only written signals (handshake or internal) link programs; a reader of any matching
    // handshake input also counts as a reader of the output.
    if (p.source != PointSource::SignalHandshake && p.source != PointSource::SignalInternal) continue;
    // Program names in byte order, each once.
    std::set<StepName> writers;
    for (const StepRef& s : p.writers) writers.insert(s.sequence);
    std::set<StepName> readers;
    for (const StepRef& s : p.readers) readers.insert(s.sequence);
    for (const IoPoint* q : inputs_of(p.name))
      for (const StepRef& s : q->readers) readers.insert(s.sequence);
    for (const StepName w : writers)
      for (const StepName r : readers) {
        // Sets make each writer-reader pair appear once, in byte order. Self-links are skipped,
        // and so is any pair with an unplaced program, which has no node to join. For writers {A}
        // and readers {A, B}, only A→B is made.
        if (r == w || !placed.contains(w.view()) || !placed.contains(r.view())) continue;
        TopoEdge e;
        e.from = cat("prog:", w);
        e.to = cat("prog:", r);
        e.kind = TopoEdgeKind::Functional;
        e.signal = p.name;
        e.label = p.name;
        e.lane = p.name;
        e.safety = p.safety;
        b.edges.push_back(std::move(e));
      }
  }
  return Topology{b.take_nodes(), std::move(b.edges)};
}

bool topo_visible(const TopoEdge& e, std::span<const TopoLayer> layers) {
  // An empty filter shows every edge. A safety edge also passes whenever the Safety layer is
  // requested, whatever its kind.
  if (layers.empty()) return true;
  const auto has = [&](TopoLayer l) { return std::find(layers.begin(), layers.end(), l) != layers.end(); };
  if (e.safety && has(TopoLayer::Safety)) return true;
  switch (e.kind) {
    case TopoEdgeKind::Functional: return has(TopoLayer::Functional);
    case TopoEdgeKind::Uplink: return has(TopoLayer::Network) || has(TopoLayer::Wiring);
    case TopoEdgeKind::Handshake: return has(TopoLayer::Wiring);
    case TopoEdgeKind::Io: return has(TopoLayer::Io) || has(TopoLayer::Wiring);
  }
  // Reached only by an enum value outside the four listed kinds.
  return false;
}

VisibleTopology topo_visible(const Topology& t, std::span<const TopoLayer> layers) {
  VisibleTopology v;
  // Holds views of edge endpoint strings inside t, so it is only valid while t is.
  std::set<std::string_view> ends;
  for (const TopoEdge& e : t.edges) {
    if (!topo_visible(e, layers)) continue;
    v.edges.push_back(&e);
    ends.insert(e.from);
    ends.insert(e.to);
  }
  // Programs are shown whenever there is no filter or the Functional layer is requested, even if
  // none of their edges are visible.
  const bool programs =
      layers.empty() || std::find(layers.begin(), layers.end(), TopoLayer::Functional) != layers.end();
  for (const TopoNode& n : t.nodes) {
    bool shown = false;
    switch (n.kind) {
      // Hosts and stations are always kept, since programs are drawn inside them.
      case TopoNodeKind::Host:
      case TopoNodeKind::Station: shown = true; break;
      case TopoNodeKind::Program: shown = programs; break;
      // Sensor, device, robot, field and declared nodes appear only if a visible edge touches
      // them.
      default: shown = ends.count(n.id) != 0;
    }
    if (shown) v.nodes.push_back(&n);
  }
  return v;
}

std::string mermaid_id(std::string_view text) {
  std::string out;
  // Steps by whole scalars, so "prog:Pick-é" becomes "prog_Pick__": the two-byte é gives one
  // underscore.
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = scalar_at(text, i);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    out += keep ? static_cast<char>(cp) : '_';
    i += n;
  }
  return out;
}

std::string mermaid_label(std::string_view text) {
  // Mermaid draws labels as HTML: `<cell>` would be taken for a tag and
  // vanish. Its own entity codes (#lt; and the like, # itself as #35;)
  // show the characters instead.
  std::string out = "\"";
  // Works byte by byte: every byte it rewrites is ASCII, so multi-byte UTF-8 passes through
  // unchanged. For example, a<b becomes "a#lt;b".
  for (char c : text) {
    switch (c) {
      case '"': out += '\''; break;
      case '<': out += "#lt;"; break;
      case '>': out += "#gt;"; break;
      case '&': out += "#amp;"; break;
      case '#': out += "#35;"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// Appends to out rather than returning, so render_dot can write edge text without temporary
// strings.
void append_dot_label(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII other than the quote and the backslash is never
    // escaped (the escape ranges start past it): such a run is copied whole.
    const std::size_t run = i;
    while (i < text.size() && text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\') ++i;
    out.append(text.substr(run, i - run));
    if (i == text.size()) break;
    const auto [cp, n] = scalar_at(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (label_escapes(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else if (zorvane_base::utf8_sequence_at(text, i) > 0) {
          out.append(text.substr(i, n));
        } else {
          zorvane_base::append_utf8(out, 0xFFFD);
        }
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string dot_label(std::string_view text) {
  std::string out;
  append_dot_label(out, text);
  return out;
}

std::string render_mermaid(const Topology& t, std::span<const TopoLayer> layers) {
  // Programs are drawn only inside host or station boxes, so the grouping is done once over the
  // visible nodes.
  const VisibleTopology v = topo_visible(t, layers);
  const auto groups = programs_by_host(v);
  std::string out = "flowchart LR\n";
  for (const TopoNode* n : v.nodes) {
    const std::string id = mermaid_id(n->id);
    const std::string label = mermaid_label(n->label);
    switch (n->kind) {
      case TopoNodeKind::Host: {
        const std::string name = host_name(n->id);
        // The box takes the sg_ prefix so its id differs from the node inside it: host "p1" gives
        // box sg_host_p1 around node host_p1 labelled p1.
        out += cat("  subgraph sg_", id, "[", label, "]\n");
        out += cat("    ", id, "[", mermaid_label(name), "]\n");
        if (const auto it = groups.find(name); it != groups.end())
          for (const TopoNode* p : it->second) out += cat("    ", mermaid_id(p->id), "[", mermaid_label(p->label), "]\n");
        out += "  end\n";
        break;
      }
      case TopoNodeKind::Station: {
        // A station that runs programs is drawn as a box around them, as a
        // host is: a program is only ever drawn inside its host, and an
        // edge to a program drawn nowhere would show its bare id.
        const std::string name = host_name(n->id);
        const auto it = groups.find(name);
        if (it == groups.end()) {
          out += cat("  ", id, "[[", label, "]]\n");
          break;
        }
        out += cat("  subgraph sg_", id, "[", label, "]\n");
        out += cat("    ", id, "[[", mermaid_label(name), "]]\n");
        for (const TopoNode* p : it->second) out += cat("    ", mermaid_id(p->id), "[", mermaid_label(p->label), "]\n");
        out += "  end\n";
        break;
      }
      // Already drawn inside its host's or station's box.
      case TopoNodeKind::Program: break;
      case TopoNodeKind::Sensor: out += cat("  ", id, "((", label, "))\n"); break;
      case TopoNodeKind::Device: out += cat("  ", id, "(", label, ")\n"); break;
      case TopoNodeKind::Robot: out += cat("  ", id, "{{", label, "}}\n"); break;
      case TopoNodeKind::Field:
      case TopoNodeKind::Declared: out += cat("  ", id, ">", label, "]\n"); break;
    }
  }
  for (const TopoEdge* e : v.edges) {
    std::string_view arrow;
    switch (e->kind) {
      case TopoEdgeKind::Uplink: arrow = "---"; break;
      // An io edge with a channel binding is solid; an unbound one is dotted.
      case TopoEdgeKind::Io: arrow = e->node ? "-->" : "-.->"; break;
      case TopoEdgeKind::Handshake: arrow = "==>"; break;
      case TopoEdgeKind::Functional: arrow = "-.->"; break;
    }
    std::string label;
    if (!e->label.empty()) {
      std::string text = e->label;
      // Mermaid delimits edge labels with pipes, so a pipe inside the text would end the label
      // early.
      std::replace(text.begin(), text.end(), '|', '/');
      label = cat("|", mermaid_label(text), "|");
    }
    out += cat("  ", mermaid_id(e->from), " ", arrow, label, " ", mermaid_id(e->to), "\n");
  }
  return out;
}

std::string render_dot(const Topology& t, std::span<const TopoLayer> layers) {
  const VisibleTopology v = topo_visible(t, layers);
  const auto groups = programs_by_host(v);
  // Ids and cluster names go through the label escaper too: a name holding
  // a quote or ending in a backslash cannot close the string early.
  const auto id_of = [](const std::string& id) { return dot_label(id); };
  // The fixed header sets left-to-right layout and the fonts used by every node and edge.
  std::string out =
      "digraph io_map {\n  rankdir=LR;\n  node [fontname=\"Helvetica\" fontsize=10];\n"
      "  edge [fontname=\"Helvetica\" fontsize=9];\n";
  for (const TopoNode* n : v.nodes) {
    const std::string id = id_of(n->id);
    const std::string label = dot_label(n->label);
    switch (n->kind) {
      case TopoNodeKind::Host: {
        const std::string name = host_name(n->id);
        // Graphviz draws a subgraph as a box only when its name starts with "cluster"; implicit
        // hosts get a dashed border.
        out += cat("  subgraph ", dot_label(cat("cluster_", name)), " {\n");
        out += cat("    label=", label, "; style=", n->implicit ? "dashed" : "solid", ";\n");
        out += cat("    ", id, " [shape=box3d label=", label, "];\n");
        if (const auto it = groups.find(name); it != groups.end())
          for (const TopoNode* p : it->second)
            out += cat("    ", id_of(p->id), " [shape=box label=", dot_label(p->label), "];\n");
        out += "  }\n";
        break;
      }
      case TopoNodeKind::Station: {
        // As in the Mermaid form: a station with programs is their cluster.
        const std::string name = host_name(n->id);
        const auto it = groups.find(name);
        if (it == groups.end()) {
          out += cat("  ", id, " [shape=component label=", label, "];\n");
          break;
        }
        out += cat("  subgraph ", dot_label(cat("cluster_", name)), " {\n");
        out += cat("    label=", label, "; style=solid;\n");
        out += cat("    ", id, " [shape=component label=", label, "];\n");
        for (const TopoNode* p : it->second)
          out += cat("    ", id_of(p->id), " [shape=box label=", dot_label(p->label), "];\n");
        out += "  }\n";
        break;
      }
      // Already written inside its host's or station's cluster.
      case TopoNodeKind::Program: break;
      case TopoNodeKind::Sensor: out += cat("  ", id, " [shape=ellipse label=", label, "];\n"); break;
      case TopoNodeKind::Device: out += cat("  ", id, " [shape=box style=rounded label=", label, "];\n"); break;
      case TopoNodeKind::Robot: out += cat("  ", id, " [shape=hexagon label=", label, "];\n"); break;
      case TopoNodeKind::Field:
      case TopoNodeKind::Declared: out += cat("  ", id, " [shape=plaintext label=", label, "];\n"); break;
    }
  }
  // Edges are most of the text: written in place.
  for (const TopoEdge* e : v.edges) {
    // Edge endpoints go through the escaper just as the node ids did, so each endpoint matches its
    // node's quoted id byte for byte.
    out += "  ";
    append_dot_label(out, e->from);
    out += " -> ";
    append_dot_label(out, e->to);
    out += " [label=";
    append_dot_label(out, e->label);
    switch (e->kind) {
      case TopoEdgeKind::Uplink: out += " style=bold arrowhead=none"; break;
      case TopoEdgeKind::Io:
        // An unbound io edge is drawn dashed and grey; a bound one uses the defaults.
        if (!e->node) out += " style=dashed color=gray50";
        break;
      case TopoEdgeKind::Handshake: out += " penwidth=2"; break;
      case TopoEdgeKind::Functional: out += " style=dotted"; break;
    }
    // Written after the kind's attributes, so a safety edge carries this colour as well.
    if (e->safety) out += " color=orange3";
    out += "];\n";
  }
  out += "}\n";
  return out;
}

std::string render_topology_json(const Topology& t, std::span<const TopoLayer> layers) {
  const VisibleTopology v = topo_visible(t, layers);
  std::string out = "{\"nodes\":[";
  // A comma goes before every element but the first; absent host and lane become JSON null.
  for (std::size_t i = 0; i < v.nodes.size(); ++i) {
    const TopoNode& n = *v.nodes[i];
    if (i > 0) out += ',';
    out += cat("{\"id\":", json_str(n.id), ",\"kind\":", json_str(word(n.kind)), ",\"label\":", json_str(n.label),
               ",\"host\":", n.host ? json_str(*n.host) : std::string("null"), "}");
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < v.edges.size(); ++i) {
    const TopoEdge& e = *v.edges[i];
    if (i > 0) out += ',';
    out += cat("{\"from\":", json_str(e.from), ",\"to\":", json_str(e.to), ",\"kind\":", json_str(word(e.kind)),
               ",\"label\":", json_str(e.label), ",\"lane\":", e.lane ? json_str(*e.lane) : std::string("null"),
               ",\"safety\":", e.safety ? "true" : "false", "}");
  }
  out += "]}\n";
  return out;
}

}  // namespace zorvane_scene::iomap
