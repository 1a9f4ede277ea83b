#pragma once
// The IO map: the authored assignment layer of a cell. IO nodes (controller
// boxes) with their channels, the bindings that wire points to channels, and
// the declarations that make exceptions to the derivation. Lists keep their
// stored order; lookups by name take the first match, comparing names byte
// for byte. Plain values: copies are deep.
//
// The JSON forms of these records are described from outside, in
// io_map_json.hpp; the text forms of the word sets in io_words.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane_scene::iomap {

// Word sets; the declaration order is the order of comparison wherever
// values are sorted.
enum class ChannelKind : std::uint8_t { Di, Do, Ai, Ao, SafeDi, SafeDo, Word };
enum class Aspect : std::uint8_t { Index, Dispatch, Station, Position, Speed, Start, Done, Program };
enum class IoDirection : std::uint8_t { Input, Output };
enum class Logic : std::uint8_t { Pnp, Npn };
enum class Contact : std::uint8_t { No, Nc };
enum class DeclRole : std::uint8_t { Input, Output, Internal, Exclude };

namespace node_kind {
struct Plc {
  friend bool operator==(const Plc&, const Plc&) = default;
};
struct SafetyPlc {
  friend bool operator==(const SafetyPlc&, const SafetyPlc&) = default;
};
struct RemoteIo {
  friend bool operator==(const RemoteIo&, const RemoteIo&) = default;
};
// Drives these robots of the scene (a two-arm station on one cabinet).
struct RobotController {
  std::vector<std::string> robots;
  friend bool operator==(const RobotController&, const RobotController&) = default;
};
// Documentation only: hosts no programs, takes no bindings.
struct Other {
  std::string label;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace node_kind

// What a box is; the alternatives in the order of their JSON arms.
struct IoNodeKind : std::variant<node_kind::Plc, node_kind::SafetyPlc, node_kind::RemoteIo,
                                 node_kind::RobotController, node_kind::Other> {
  using variant::variant;
  using Plc = node_kind::Plc;
  using SafetyPlc = node_kind::SafetyPlc;
  using RemoteIo = node_kind::RemoteIo;
  using RobotController = node_kind::RobotController;
  using Other = node_kind::Other;
};

struct Uplink {
  std::string parent;
  std::optional<std::string> bus;  // a label only
  friend bool operator==(const Uplink&, const Uplink&) = default;
};

struct Electrical {
  std::optional<double> voltage;  // V
  std::optional<Logic> logic;
  friend bool operator==(const Electrical&, const Electrical&) = default;
};

struct IoChannel {
  std::string id;  // unique within its node
  ChannelKind kind = ChannelKind::Di;
  std::optional<std::uint32_t> port;     // the vendor's standard-IO number
  std::optional<std::string> address;    // as the controller spells it; never parsed
  std::optional<Electrical> electrical;  // what the channel accepts
  friend bool operator==(const IoChannel&, const IoChannel&) = default;
};

struct IoNode {
  std::string name;
  IoNodeKind kind;
  std::vector<std::string> programs;
  std::optional<Uplink> uplink;
  std::vector<IoChannel> channels;
  std::optional<std::string> place;
  std::optional<std::string> model;
  friend bool operator==(const IoNode&, const IoNode&) = default;
};

// The identity of a point: with its host it names one derived point.
struct IoPointId {
  std::string name;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;

  // The aspect is the text after the last dot when that text is exactly an
  // aspect word; otherwise the whole text is the name.
  static IoPointId parse(std::string_view text, IoDirection direction);
  // "name", or "name.aspect".
  std::string label() const;

  friend bool operator==(const IoPointId&, const IoPointId&) = default;
};

struct IoBinding {
  IoPointId point;
  std::string node;
  std::string channel;
  std::optional<std::string> tag;
  std::optional<std::string> field;
  bool invert = false;
  std::optional<Contact> contact;
  bool safety = false;
  std::optional<Electrical> device;
  std::optional<std::string> note;
  bool auto_ = false;  // placed by automatic assignment (`auto` on the wire)
  friend bool operator==(const IoBinding&, const IoBinding&) = default;
};

struct IoDecl {
  std::string name;
  std::optional<DeclRole> role;
  std::optional<ChannelKind> kind;
  bool safety = false;
  std::optional<std::string> pair;
  std::optional<std::string> note;
  friend bool operator==(const IoDecl&, const IoDecl&) = default;
};

struct IoMap {
  std::vector<IoNode> nodes;
  std::vector<IoBinding> bindings;
  std::vector<IoDecl> decls;

  // The first node of that name, or null.
  const IoNode* node(std::string_view name) const;
  // That name followed by the names up its chain of uplink parents,
  // stopping at a repeated name or a missing uplink.
  std::vector<std::string> reach(std::string_view name) const;
  // The nodes whose reach holds `host`: the host itself and every node
  // whose uplink chain passes through it, in stored order.
  std::vector<const IoNode*> reaching(std::string_view host) const;
  // The nodes whose `programs` list holds the program, in stored order.
  std::vector<const IoNode*> program_nodes(std::string_view program) const;
  // The nodes without uplink whose kind is not `other`, in stored order.
  std::vector<const IoNode*> roots() const;

  // Drops every binding on that node; the others keep their order.
  void drop_bindings_on(std::string_view node);
  // Drops every binding of the point (on that node only, when given);
  // how many went.
  std::size_t drop_bindings_of(const IoPointId& point, const std::optional<std::string>& node);
  // Drops every declaration of that name; how many went.
  std::size_t drop_decls(std::string_view name);

  friend bool operator==(const IoMap&, const IoMap&) = default;
};

}  // namespace zorvane_scene::iomap
