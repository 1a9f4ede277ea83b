#pragma once
// The studio's `io` message: the stored IO map, the derived points with the
// facts of their bindings, the findings and the topology graph. Written
// only (compact), built fresh from the scene for each message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::iomap {
struct StepRef;
struct Topology;
}

namespace zorvane_scene::wire {

struct StepRefMsg {
  std::string sequence;
  std::uint64_t index = 0;
  std::string name;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct IoPointMsg {
  std::string name;
  std::optional<std::string> aspect;
  std::string label;
  std::string direction;
  std::string kind;
  std::string source;
  std::optional<std::string> host;
  bool safety = false;
  std::vector<StepRefMsg> writers;
  std::vector<StepRefMsg> readers;
  std::string status;
  std::optional<std::string> node;
  std::optional<std::string> channel;
  std::optional<std::string> address;
  std::optional<std::string> tag;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct IoFindingMsg {
  std::string severity;
  std::string code;
  std::string message;
  std::vector<StepRefMsg> at;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct TopoNodeMsg {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> host;
  bool implicit = false;
  std::optional<std::string> node_kind;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct TopoEdgeMsg {
  std::string from;
  std::string to;
  std::string kind;
  std::string label;
  std::optional<std::string> lane;
  bool safety = false;
  std::optional<std::string> point;
  std::optional<std::string> node;
  std::optional<std::string> channel;
  std::optional<std::string> address;
  std::optional<std::string> bus;
  std::optional<std::string> signal;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct TopologyMsg {
  std::vector<TopoNodeMsg> nodes;
  std::vector<TopoEdgeMsg> edges;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct IoMessage {
  iomap::IoMap io;
  std::vector<IoPointMsg> points;
  std::vector<IoFindingMsg> findings;
  TopologyMsg topology;
};

StepRefMsg step_ref_msg(const iomap::StepRef& ref);
TopologyMsg topology_msg(const iomap::Topology& topology);
// Over every sequence of the scene; a failed derivation becomes one
// "unknown_ref" finding and empty points and topology. Never fails.
IoMessage io_message(const Scene& scene);

}  // namespace zorvane_scene::wire
