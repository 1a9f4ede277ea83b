#pragma once
// The connection plan: the authored power, pneumatic, signal and network
// endpoints (ports) on residents of the cell and the links that join them.
// Data only; `validate` decides whether a plan may be stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/connections/connections_error.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_scene::connections {

enum class Medium : std::uint8_t { Power, Pneumatic, Signal, Network };
enum class Role : std::uint8_t { Supply, Load, Input, Output, Peer };

// The endpoint's rated values, each optional; units are in the keys.
struct Specs {
  std::optional<double> voltage_v;
  std::optional<double> voltage_min_v;
  std::optional<double> voltage_max_v;
  std::optional<double> current_a;
  std::optional<double> capacity_a;
  std::optional<double> pressure_bar;
  std::optional<double> pressure_min_bar;
  std::optional<double> pressure_max_bar;
  std::optional<double> flow_l_min;
  std::optional<double> capacity_l_min;
  std::optional<std::string> flow_reference;
  std::optional<std::string> protocol;
  std::optional<std::string> signal_type;
  std::optional<std::string> logic;
  bool operator==(const Specs&) const = default;
};

// A signal port's reference into the scene's IO map.
struct IoRef {
  std::string point;
  iomap::IoDirection direction = iomap::IoDirection::Input;
  std::string node;
  std::optional<iomap::Aspect> aspect;
  bool operator==(const IoRef&) const = default;
};

struct Port {
  std::string name;
  std::string target;
  part::PartTargetKind target_kind = part::PartTargetKind::Robot;
  Medium medium = Medium::Power;
  Role role = Role::Supply;
  bool required = false;
  Specs specs;
  std::optional<IoRef> io;
  std::optional<std::string> terminal;
  std::optional<std::string> reference;
  bool operator==(const Port&) const = default;
};

struct Connection {
  std::string name;
  std::string source;
  std::string target;
  std::optional<std::string> cable;
  std::optional<std::string> reference;
  bool operator==(const Connection&) const = default;
};

struct ConnectionPlan {
  std::vector<Port> ports;
  std::vector<Connection> links;
  bool operator==(const ConnectionPlan&) const = default;
  bool empty() const { return ports.empty() && links.empty(); }

  // Success, or the first problem, ports first, then links.
  zorvane_base::Result<void, ConnectionError> validate() const;
};

}  // namespace zorvane_scene::connections
