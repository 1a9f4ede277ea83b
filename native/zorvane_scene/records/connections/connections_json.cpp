/*
 * Defines the JSON descriptors of the connection-plan records. Each descriptor is built once, on
 * first call, in a function-local static and returned by reference. Enums map to lowercase words,
 * and every record rejects unknown keys. Optional fields are marked write_null so an absent value
 * is still written as a key with null. The specs, ports and links fields are marked defaulted
 * instead. These descriptors check only shape; value rules such as the allowed signal_type words
 * live in ConnectionPlan::validate.
 */
#include "zorvane_scene/records/connections/connections_json.hpp"

#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/part/part_json.hpp"

namespace zorvane_base::json {

namespace cn = zorvane_scene::connections;

const EnumDesc& Traits<cn::Medium>::desc() {
  using M = cn::Medium;
  // A function-local static is initialized once, even with concurrent first calls, under C++11
  // rules.
  static const auto d = string_enum<M>(
      "Medium", {{"power", M::Power}, {"pneumatic", M::Pneumatic}, {"signal", M::Signal}, {"network", M::Network}},
      "");
  return d;
}

const EnumDesc& Traits<cn::Role>::desc() {
  using R = cn::Role;
  // Any role word reads for any medium here; whether the pair fits is decided by role_fits during
  // validation.
  static const auto d = string_enum<R>(
      "Role",
      {{"supply", R::Supply}, {"load", R::Load}, {"input", R::Input}, {"output", R::Output}, {"peer", R::Peer}},
      "");
  return d;
}

const RecordDesc& Traits<cn::Specs>::desc() {
  static const auto d = record<cn::Specs>("Specs", [](auto& r) {
    r.doc("Values apply to this endpoint in total, not to an inferred BOM quantity.");
    // An unrecognized key, such as a misspelt "voltage", fails the read instead of being dropped.
    r.deny_unknown();
    // Each optional number writes null when absent, so every Specs key always appears in the
    // output.
    r.field("voltage_v", &cn::Specs::voltage_v).write_null();
    r.field("voltage_min_v", &cn::Specs::voltage_min_v).write_null();
    r.field("voltage_max_v", &cn::Specs::voltage_max_v).write_null();
    r.field("current_a", &cn::Specs::current_a).write_null();
    r.field("capacity_a", &cn::Specs::capacity_a).write_null();
    r.field("pressure_bar", &cn::Specs::pressure_bar).write_null();
    r.field("pressure_min_bar", &cn::Specs::pressure_min_bar).write_null();
    r.field("pressure_max_bar", &cn::Specs::pressure_max_bar).write_null();
    r.field("flow_l_min", &cn::Specs::flow_l_min).write_null();
    r.field("capacity_l_min", &cn::Specs::capacity_l_min).write_null();
    r.field("flow_reference", &cn::Specs::flow_reference)
        .write_null()
        .doc("The reference conditions used for both flow and capacity numbers.");
    r.field("protocol", &cn::Specs::protocol).write_null();
    // Any string reads here; the four allowed words are enforced by check_port, not by this
    // descriptor.
    r.field("signal_type", &cn::Specs::signal_type)
        .write_null()
        .doc("digital, safe_digital, analog or word; not a second channel table.");
    r.field("logic", &cn::Specs::logic).write_null();
  });
  return d;
}

const RecordDesc& Traits<cn::IoRef>::desc() {
  static const auto d = record<cn::IoRef>("IoRef", [](auto& r) {
    r.doc("A reference into the existing I/O map. The assigned channel is derived.");
    r.deny_unknown();
    r.field("point", &cn::IoRef::point);
    // Read through the IoDirection descriptor brought in with the IO map's JSON header.
    r.field("direction", &cn::IoRef::direction);
    r.field("node", &cn::IoRef::node);
    r.field("aspect", &cn::IoRef::aspect).write_null();
  });
  return d;
}

const RecordDesc& Traits<cn::Port>::desc() {
  static const auto d = record<cn::Port>("Port", [](auto& r) {
    r.deny_unknown();
    r.field("name", &cn::Port::name);
    r.field("target", &cn::Port::target);
    // Read through the part records' descriptor for PartTargetKind.
    r.field("target_kind", &cn::Port::target_kind);
    r.field("medium", &cn::Port::medium);
    r.field("role", &cn::Port::role);
    // A plain bool with no write_null, since it always has a value.
    r.field("required", &cn::Port::required);
    // Defaulted, since a port may carry no rated values at all.
    r.field("specs", &cn::Port::specs).defaulted();
    r.field("io", &cn::Port::io).write_null();
    r.field("terminal", &cn::Port::terminal)
        .write_null()
        .doc("External drawing/terminal reference only; never a channel address.");
    r.field("reference", &cn::Port::reference).write_null();
  });
  return d;
}

const RecordDesc& Traits<cn::Connection>::desc() {
  static const auto d = record<cn::Connection>("Connection", [](auto& r) {
    r.deny_unknown();
    r.field("name", &cn::Connection::name);
    r.field("source", &cn::Connection::source);
    r.field("target", &cn::Connection::target);
    r.field("cable", &cn::Connection::cable).write_null();
    r.field("reference", &cn::Connection::reference).write_null();
  });
  return d;
}

const RecordDesc& Traits<cn::ConnectionPlan>::desc() {
  static const auto d = record<cn::ConnectionPlan>("ConnectionPlan", [](auto& r) {
    r.deny_unknown();
    // Both lists are defaulted, so an empty plan fits the same shape.
    r.field("ports", &cn::ConnectionPlan::ports).defaulted();
    r.field("links", &cn::ConnectionPlan::links).defaulted();
  });
  return d;
}

}  // namespace zorvane_base::json
