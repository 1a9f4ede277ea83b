#pragma once
// The IO topology: controllers (declared nodes and implicit hosts), the
// programs they run, the sensors, devices, robots and field devices their
// points reach, and typed edges between them; its layer filter and its
// Mermaid, DOT and JSON texts. Equal scenes and derivations give equal
// graphs and byte-identical texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::iomap {

enum class TopoNodeKind : std::uint8_t { Host, Station, Program, Sensor, Device, Robot, Field, Declared };
enum class TopoEdgeKind : std::uint8_t { Uplink, Io, Handshake, Functional };

struct TopoNode {
  std::string id;  // "host:", "prog:", "sensor:", "device:", "robot:", "field:" or "decl:" and a name
  std::string label;
  std::optional<std::string> host;
  TopoNodeKind kind = TopoNodeKind::Host;
  std::string node_kind;  // host and station: the IO node's kind word, or "implicit"
  bool implicit = false;  // host: a name no IO node declares
};

struct TopoEdge {
  std::string from;
  std::string to;
  std::string label;
  std::optional<std::string> lane;
  TopoEdgeKind kind = TopoEdgeKind::Io;
  bool safety = false;
  std::optional<std::string> bus;  // uplink
  IoPointId point;                 // io
  std::optional<std::string> node, channel, address;  // io, when wired
  std::string signal;                                 // handshake, functional
};

struct Topology {
  std::vector<TopoNode> nodes;  // in id byte order
  std::vector<TopoEdge> edges;  // in creation order
};

std::string_view word(TopoNodeKind kind);
std::string_view word(TopoEdgeKind kind);

// Reads the names of the scene's sensors, devices and robots only.
Topology topology(const Scene& scene, const IoDerivation& d, bool include_cosmetic);

// Whether the edge belongs to one of the layers (every edge for none).
bool topo_visible(const TopoEdge& edge, std::span<const TopoLayer> layers);
struct VisibleTopology {
  std::vector<const TopoNode*> nodes;
  std::vector<const TopoEdge*> edges;
};
VisibleTopology topo_visible(const Topology& t, std::span<const TopoLayer> layers);

// ASCII letters and digits kept, every other character (counted once
// however many bytes it takes) an underscore.
std::string mermaid_id(std::string_view text);
// Double-quoted, its double quotes turned into apostrophes and "<", ">", "&",
// "#" written as Mermaid entity codes, so no label reads as HTML.
std::string mermaid_label(std::string_view text);
// A DOT string: quotes and backslashes escaped, \n \r \t \0, invisible and
// unassigned characters as \u{hex}.
std::string dot_label(std::string_view text);

std::string render_mermaid(const Topology& t, std::span<const TopoLayer> layers);
std::string render_dot(const Topology& t, std::span<const TopoLayer> layers);
std::string render_topology_json(const Topology& t, std::span<const TopoLayer> layers);

}  // namespace zorvane_scene::iomap
