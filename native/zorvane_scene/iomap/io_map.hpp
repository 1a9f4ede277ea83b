#pragma once
// The IO map: the authored assignment layer of a cell. IO nodes (controller
// boxes) with their channels, the bindings that wire points to channels, and
// the declarations that make exceptions to the derivation. Lists keep their
// stored order; lookups by name take the first match.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane_scene::iomap {

enum class ChannelKind : std::uint8_t { Di, Do, Ai, Ao, SafeDi, SafeDo, Word };
enum class Aspect : std::uint8_t { Index, Dispatch, Station, Position, Speed, Start, Done, Program };
enum class IoDirection : std::uint8_t { Input, Output };
enum class Logic : std::uint8_t { Pnp, Npn };
enum class Contact : std::uint8_t { No, Nc };
enum class DeclRole : std::uint8_t { Input, Output, Internal, Exclude };

struct IoNodeKind {
  struct Plc {};
  struct SafetyPlc {};
  struct RemoteIo {};
  struct RobotController {
    std::vector<std::string> robots;
  };
  struct Other {
    std::string label;
  };
  using Variant = std::variant<Plc, SafetyPlc, RemoteIo, RobotController, Other>;
  Variant value = Plc{};
};

struct Uplink {
  std::string parent;
  std::optional<std::string> bus;
};

struct Electrical {
  std::optional<double> voltage;  // V
  std::optional<Logic> logic;
};

struct IoChannel {
  std::string id;
  ChannelKind kind = ChannelKind::Di;
  std::optional<std::uint32_t> port;
  std::optional<std::string> address;
  std::optional<Electrical> electrical;
};

struct IoNode {
  std::string name;
  IoNodeKind kind;
  std::vector<std::string> programs;
  std::optional<Uplink> uplink;
  std::vector<IoChannel> channels;
  std::optional<std::string> place;
  std::optional<std::string> model;
};

// The identity of a point.
struct IoPointId {
  std::string name;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;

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
};

struct IoDecl {
  std::string name;
  std::optional<DeclRole> role;
  std::optional<ChannelKind> kind;
  bool safety = false;
  std::optional<std::string> pair;
  std::optional<std::string> note;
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
};

}  // namespace zorvane_scene::iomap
