/*
 * Checks a ConnectionPlan before it is stored and returns the first problem found. validate passes
 * every port through check_port, sharing one set of seen names across all ports, and then checks
 * the links against a second name set. check_port tests in a fixed order: names, role, numeric
 * ranges, word values, rating placement, per-medium properties, min/max bounds, io reference. So a
 * port with several faults reports whichever comes first. belongs and role_fits say which
 * properties and roles each medium admits.
 */
#include "zorvane_scene/records/connections/connection_plan.hpp"

#include <array>
#include <cmath>
#include <set>
#include <string_view>

#include "zorvane_base/utf8.hpp"

namespace zorvane_scene::connections {

namespace {

using zorvane_base::is_blank;

// One tag per Specs field, used by belongs to decide which medium each field is valid for.
enum class Prop { VoltageV, VoltageMinV, VoltageMaxV, CurrentA, CapacityA, PressureBar, PressureMinBar,
                  PressureMaxBar, FlowLMin, CapacityLMin, FlowReference, Protocol, SignalType, Logic };

// The voltage properties are valid for both Power and Signal; the other properties belong to a
// single medium. The final return false is reached only for a value outside the listed
// enumerators.
bool belongs(Medium medium, Prop p) {
  switch (medium) {
    case Medium::Power:
      return p == Prop::VoltageV || p == Prop::VoltageMinV || p == Prop::VoltageMaxV || p == Prop::CurrentA ||
             p == Prop::CapacityA;
    case Medium::Pneumatic:
      return p == Prop::PressureBar || p == Prop::PressureMinBar || p == Prop::PressureMaxBar ||
             p == Prop::FlowLMin || p == Prop::CapacityLMin || p == Prop::FlowReference;
    case Medium::Signal:
      return p == Prop::VoltageV || p == Prop::VoltageMinV || p == Prop::VoltageMaxV || p == Prop::Logic ||
             p == Prop::SignalType;
    case Medium::Network:
      return p == Prop::Protocol;
  }
  return false;
}

// Power and Pneumatic share supply/load, Signal takes input/output, and Network takes only peer.
bool role_fits(Medium medium, Role role) {
  switch (medium) {
    case Medium::Power:
    case Medium::Pneumatic:
      return role == Role::Supply || role == Role::Load;
    case Medium::Signal:
      return role == Role::Input || role == Role::Output;
    case Medium::Network:
      return role == Role::Peer;
  }
  return false;
}

zorvane_base::Result<void, ConnectionError> check_port(const Port& port, std::set<std::string>& seen) {
  const std::string& n = port.name;
  // The insert runs inside the condition and after the blank tests, so a blank name is never
  // recorded. Because the set lives across all ports, a second port named "p" fails here even when
  // the first "p" passed.
  if (is_blank(port.name) || is_blank(port.target) || !seen.insert(port.name).second) {
    return std::unexpected(connections_error::BadPortName{port.name});
  }
  if (!role_fits(port.medium, port.role)) return std::unexpected(connections_error::RoleMismatch{n});

  const Specs& s = port.specs;
  // Pointers let one loop check all ten numeric fields; absent fields are skipped by the `*v`
  // test.
  const std::array<const std::optional<double>*, 10> numbers = {
      &s.voltage_v,    &s.voltage_min_v,    &s.voltage_max_v,    &s.current_a,  &s.capacity_a,
      &s.pressure_bar, &s.pressure_min_bar, &s.pressure_max_bar, &s.flow_l_min, &s.capacity_l_min};
  // For example, -1.5, NaN or infinity fails, while 0 and -0 pass.
  for (const auto* v : numbers) {
    // Negative zero is not negative: `< 0` is false for it.
    if (*v && (!std::isfinite(**v) || **v < 0)) {
      return std::unexpected(connections_error::SpecNotFinite{n});
    }
  }
  // Exact, case-sensitive match against four words: "Digital" fails.
  if (s.signal_type && *s.signal_type != "digital" && *s.signal_type != "safe_digital" &&
      *s.signal_type != "analog" && *s.signal_type != "word") {
    return std::unexpected(connections_error::UnknownSignalType{n});
  }
  if (s.logic && *s.logic != "pnp" && *s.logic != "npn") return std::unexpected(connections_error::BadLogic{n});
  // A Supply states capacity and a Load states consumption. For example, a Supply with current_a =
  // 10 fails, while a Supply with capacity_a = 10 passes.
  if ((port.role == Role::Supply && (s.current_a || s.flow_l_min)) ||
      (port.role == Role::Load && (s.capacity_a || s.capacity_l_min))) {
    return std::unexpected(connections_error::MisplacedRating{n});
  }

  // Present properties in the byte order of their keys.
  struct Entry {
    std::string_view key;
    Prop prop;
    bool present;
    // text points at the string field so blankness can be checked; it is null for numeric fields,
    // which have no emptiness check.
    const std::optional<std::string>* text;
  };
  // The keys are listed in byte order, so a port with several bad properties always reports the
  // first key alphabetically. For example, a Network port with both voltage_v and logic reports
  // logic.
  const std::array<Entry, 14> by_key = {{
      {"capacity_a", Prop::CapacityA, s.capacity_a.has_value(), nullptr},
      {"capacity_l_min", Prop::CapacityLMin, s.capacity_l_min.has_value(), nullptr},
      {"current_a", Prop::CurrentA, s.current_a.has_value(), nullptr},
      {"flow_l_min", Prop::FlowLMin, s.flow_l_min.has_value(), nullptr},
      {"flow_reference", Prop::FlowReference, s.flow_reference.has_value(), &s.flow_reference},
      {"logic", Prop::Logic, s.logic.has_value(), &s.logic},
      {"pressure_bar", Prop::PressureBar, s.pressure_bar.has_value(), nullptr},
      {"pressure_max_bar", Prop::PressureMaxBar, s.pressure_max_bar.has_value(), nullptr},
      {"pressure_min_bar", Prop::PressureMinBar, s.pressure_min_bar.has_value(), nullptr},
      {"protocol", Prop::Protocol, s.protocol.has_value(), &s.protocol},
      {"signal_type", Prop::SignalType, s.signal_type.has_value(), &s.signal_type},
      {"voltage_max_v", Prop::VoltageMaxV, s.voltage_max_v.has_value(), nullptr},
      {"voltage_min_v", Prop::VoltageMinV, s.voltage_min_v.has_value(), nullptr},
      {"voltage_v", Prop::VoltageV, s.voltage_v.has_value(), nullptr},
  }};
  for (const Entry& e : by_key) {
    if (!e.present) continue;
    // For each present key, the medium test runs before the blank test.
    if (!belongs(port.medium, e.prop)) return std::unexpected(connections_error::ForeignProperty{n, std::string(e.key)});
    if (e.text != nullptr && is_blank(**e.text)) return std::unexpected(connections_error::EmptyProperty{n, std::string(e.key)});
  }
  // Bounds are compared only when both are present, and equal bounds pass. Nominal voltage_v and
  // pressure_bar are not compared against their bounds.
  if ((s.voltage_min_v && s.voltage_max_v && *s.voltage_min_v > *s.voltage_max_v) ||
      (s.pressure_min_bar && s.pressure_max_bar && *s.pressure_min_bar > *s.pressure_max_bar)) {
    return std::unexpected(connections_error::MinExceedsMax{n});
  }
  // An io reference is allowed only on a Signal port targeting an I/O node. Its direction and
  // aspect are not checked here.
  if (port.io) {
    if (port.medium != Medium::Signal || port.target_kind != part::PartTargetKind::IoNode) {
      return std::unexpected(connections_error::MisplacedIo{n});
    }
    if (is_blank(port.io->point) || is_blank(port.io->node)) {
      return std::unexpected(connections_error::EmptyIo{n});
    }
  }
  return {};
}

}  // namespace

// All ports are checked before any link. For links, only blank or repeated names and blank
// endpoints are rejected; source and target are not matched against port names here.
zorvane_base::Result<void, ConnectionError> ConnectionPlan::validate() const {
  std::set<std::string> port_names;
  for (const Port& port : ports) {
    if (auto r = check_port(port, port_names); !r) return r;
  }
  std::set<std::string> link_names;
  for (const Connection& link : links) {
    // Uses the same short-circuit pattern as ports: a blank link name is never inserted, and a
    // repeated one fails.
    if (is_blank(link.name) || is_blank(link.source) || is_blank(link.target) || !link_names.insert(link.name).second) {
      return std::unexpected(connections_error::BadLinkName{link.name});
    }
  }
  return {};
}

}  // namespace zorvane_scene::connections
