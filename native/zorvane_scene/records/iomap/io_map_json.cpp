/*
 * Builds, once per type, the descriptions that drive the JSON readers, writers and schema of the
 * IO records: word lists for the enums, a union keyed by the `kind` tag for the node kind, and
 * ordered field lists for the records. Each desc() keeps its description in a function-local
 * static, so the first call builds it and every later call returns the same object. The order of a
 * record's fields sets the key order the writers emit and the element positions of its list form,
 * so reordering fields changes the written text and which lists read. Fields marked
 * omit_if_default are left out when empty or false, and the writer tests expect absent optionals
 * to be left out as well.
 */
#include "zorvane_scene/records/iomap/io_map_json.hpp"

namespace zorvane_base::json {

namespace io = zorvane_scene::iomap;

const EnumDesc& Traits<io::ChannelKind>::desc() {
  using K = io::ChannelKind;
  // Words pair with values in the enum's declaration order, and io_words.cpp uses the same
  // lower-case words. JSON reading matches them exactly, with no folding or aliases, so the tests
  // refuse `DI`, `Di` and `safedi` here even though parse_channel_kind accepts them.
  static const auto d = string_enum<K>(
      "ChannelKind",
      {{"di", K::Di},
       {"do", K::Do},
       {"ai", K::Ai},
       {"ao", K::Ao},
       {"safe_di", K::SafeDi},
       {"safe_do", K::SafeDo},
       {"word", K::Word}},
      "The channel type a point needs. Only `Di`/`Do` take part in the bake\n"
      "and the URScript lowering; `Word`/`Ao` are table vocabulary \u2014 the\n"
      "numeric commands a bool coil cannot carry.");
  // The same static object comes back on every call; callers may keep the reference.
  return d;
}

const EnumDesc& Traits<io::Aspect>::desc() {
  using A = io::Aspect;
  // Each entry carries its own schema doc beside the word. Reading an unknown aspect reports all
  // eight words in this order, and the match is exact, so `Done` is refused.
  static const auto d = string_enum<A>(
      "Aspect",
      {{"index", A::Index, "Indexed-transfer start (`Advance`)."},
       {"dispatch", A::Dispatch, "Vehicle dispatch (`Goto`)."},
       {"station", A::Station, "Vehicle station select (`Goto`, word)."},
       {"position", A::Position, "Axis position command (`MoveTo`, word)."},
       {"speed", A::Speed, "Speed command (`SetSpeed`, analog)."},
       {"start", A::Start, "Robot start (motion / ramp / toolpath from another host)."},
       {"done", A::Done, "Robot done / idle contact."},
       {"program", A::Program, "Robot program-number word."}},
      "The second facet a device or robot point carries when one name owns\n"
      "several wires: a device's numeric commands and a robot's handshake.\n"
      "Rendered as `name.aspect`.");
  return d;
}

const EnumDesc& Traits<io::IoDirection>::desc() {
  using D = io::IoDirection;
  static const auto d = string_enum<D>("IoDirection", {{"input", D::Input}, {"output", D::Output}},
                                       "Which way a point faces, from the host's point of view.");
  return d;
}

const EnumDesc& Traits<io::Logic>::desc() {
  using L = io::Logic;
  // No doc text, so the schema shows only the two words; the reader refuses upper case such as
  // `PNP`.
  static const auto d = string_enum<L>("Logic", {{"pnp", L::Pnp}, {"npn", L::Npn}});
  return d;
}

const EnumDesc& Traits<io::Contact>::desc() {
  using C = io::Contact;
  // The doc explains why contact and invert stay separate: an NC E-stop reads high when healthy
  // and needs no inversion.
  static const auto d = string_enum<C>(
      "Contact", {{"no", C::No}, {"nc", C::Nc}},
      "Contact type of the field device \u2014 documentation for the connection\n"
      "table. Independent of `invert`: an E-stop button is an NC contact whose\n"
      "healthy state reads high, so `estop_ok` needs no inversion.");
  return d;
}

const EnumDesc& Traits<io::DeclRole>::desc() {
  using R = io::DeclRole;
  // `output` is a valid role even though it is also a direction word. Role words are matched
  // exactly, so `INPUT` is refused on read while parse_decl_role accepts it.
  static const auto d = string_enum<R>(
      "DeclRole", {{"input", R::Input, "An external input, whatever the sequences do with the name."},
                   {"output", R::Output, "An output coil, whatever the sequences do with the name."},
                   {"internal", R::Internal, "A relay: no I/O even if only read (a constant flag)."},
                   {"exclude", R::Exclude, "Not on the table at all."}});
  return d;
}

const UnionDesc& Traits<io::IoNodeKind>::desc() {
  using K = io::IoNodeKind;
  // Internally tagged under the key `kind`, which may stand before or after the arm's own keys.
  // Arms are registered in the order of the variant's alternatives, and the value reader's arm
  // numbers follow that order: 4 with a label reads as `other`, and 5 is refused.
  static const auto d = tagged_union<K>("IoNodeKind", "kind", [](auto& u) {
    // Unit arms take no fields, so extra keys beside their tag are skipped on read and are gone on
    // write.
    u.template variant<K::Plc>("plc", "Plc");
    u.template variant<K::SafetyPlc>("safety_plc", "SafetyPlc");
    u.template variant<K::RemoteIo>("remote_io", "RemoteIo");
    // `robots` has no omit_if_default, so the key is required on read and an empty list is still
    // written.
    u.template variant<K::RobotController>(
        "robot_controller", "RobotController", [](auto& r) { r.field("robots", &K::RobotController::robots); },
        "A robot controller, possibly driving several arms (a two-arm\n"
        "station on one cabinet).");
    // `label` is required on read and written even when it is the empty string.
    u.template variant<K::Other>(
        "other", "Other", [](auto& r) { r.field("label", &K::Other::label); },
        "Anything else \u2014 documentation only, cannot host programs or take\n"
        "bindings.");
  });
  return d;
}

const RecordDesc& Traits<io::Uplink>::desc() {
  // Keys may come in either order. A null or absent bus reads as none and is not written back.
  static const auto d = record<io::Uplink>("Uplink", [](auto& r) {
    r.field("parent", &io::Uplink::parent);
    r.field("bus", &io::Uplink::bus);
  });
  return d;
}

const RecordDesc& Traits<io::Electrical>::desc() {
  static const auto d = record<io::Electrical>("Electrical", [](auto& r) {
    r.doc(
        "Electrical facts about a channel or a field device: what a lint can\n"
        "compare when both sides state them.");
    // A whole-number voltage reads as a double and is written back with a fraction, so 24 becomes
    // 24.0. A non-finite value is written as null.
    r.field("voltage", &io::Electrical::voltage);
    r.field("logic", &io::Electrical::logic)
        .doc(
            "The sensor output type a channel accepts / a device provides. Not\n"
            "\"sink\"/\"source\": those words swap meaning between vendors.");
  });
  return d;
}

const RecordDesc& Traits<io::IoChannel>::desc() {
  // Five fields, so the list form is at most five elements: id, kind, port, address, electrical.
  // The tests read a list holding only id and kind.
  static const auto d = record<io::IoChannel>("IoChannel", [](auto& r) {
    r.field("id", &io::IoChannel::id).doc("Node-unique id, `\"DI2\"`.");
    r.field("kind", &io::IoChannel::kind);
    // Read as an unsigned 32-bit number. A negative value, a value above 4294967295 and a value
    // written with a point such as 3.0 are all refused.
    r.field("port", &io::IoChannel::port)
        .doc(
            "The vendor's standard-I/O number, when the channel is one \u2014 what\n"
            "the URScript lowering writes (`set_standard_digital_out(port, \u2026)`).");
    // Kept as text. Nothing here parses the address, so any spelling reads and is written back
    // unchanged.
    r.field("address", &io::IoChannel::address)
        .doc(
            "PLC address as the controller spells it (`\"%IX0.2\"`, `\"X02\"`) \u2014\n"
            "a string; dialects live in the Python templates.");
    r.field("electrical", &io::IoChannel::electrical);
  });
  return d;
}

const RecordDesc& Traits<io::IoNode>::desc() {
  // Seven fields in this order. A list shorter than the required name and kind is refused with a
  // length error that names 7.
  static const auto d = record<io::IoNode>("IoNode", [](auto& r) {
    r.doc("The controller box a program runs on and the channels it owns.");
    r.field("name", &io::IoNode::name);
    r.field("kind", &io::IoNode::kind);
    // An empty program list is not written. A null one is still refused on read rather than taken
    // as empty.
    r.field("programs", &io::IoNode::programs)
        .omit_if_default()
        .doc(
            "Sequences this node executes (`Plc` / `RobotController` only).\n"
            "Programs listed nowhere are placed implicitly (one robot driven \u2192\n"
            "that robot's controller, none or several \u2192 `<cell>`).");
    // An optional record, so null reads as none. A second `uplink` key is still refused as a
    // duplicate, even when both values are null.
    r.field("uplink", &io::IoNode::uplink)
        .doc(
            "The controller this node's I/O belongs to (a remote I/O station or\n"
            "a safety module hangs off a PLC). Beyond that ownership, a label:\n"
            "no bus semantics.");
    // An empty list is dropped on write, and reading without the key gives an empty list.
    r.field("channels", &io::IoNode::channels).omit_if_default();
    r.field("place", &io::IoNode::place)
        .doc(
            "A frame or obstacle name marking where the box stands (optional,\n"
            "display only).");
    r.field("model", &io::IoNode::model).doc("Part number / model (optional, a table column).");
  });
  return d;
}

const RecordDesc& Traits<io::IoPointId>::desc() {
  static const auto d = record<io::IoPointId>("IoPointId", [](auto& r) {
    r.doc("`(name, aspect, direction)` \u2014 with the host, the identity of a point.");
    // Set before the fields. The list-form cases in the tests always fill the aspect position,
    // with null when there is none, and a list shorter than three elements is refused.
    r.array_needs_optionals();
    r.field("name", &io::IoPointId::name);
    r.field("aspect", &io::IoPointId::aspect);
    r.field("direction", &io::IoPointId::direction);
  });
  return d;
}

const RecordDesc& Traits<io::IoBinding>::desc() {
  // Eleven fields. The writers emit keys in this order whatever order the input used.
  static const auto d = record<io::IoBinding>("IoBinding", [](auto& r) {
    r.doc(
        "One point wired to one channel. `(point, node)` is the key: a signal\n"
        "fanning out to two controllers is two bindings.");
    r.field("point", &io::IoBinding::point);
    r.field("node", &io::IoBinding::node);
    r.field("channel", &io::IoBinding::channel);
    r.field("tag", &io::IoBinding::tag).doc("PLC tag / symbol.");
    r.field("field", &io::IoBinding::field)
        .doc(
            "The field device on the far end (`\"BEAM1\"`, `\"-B1\"`, `\"YV1\"`) \u2014\n"
            "the connection table's other column.");
    // Only `true` is written. Null is refused on read, so a false flag must be either omitted or
    // spelled `false`.
    r.field("invert", &io::IoBinding::invert)
        .omit_if_default()
        .doc(
            "Logical inversion between the cell's value and the wire level.\n"
            "Projection only: the URScript lowering inverts its tests and\n"
            "writes; the bake is untouched.");
    // An optional word: it is left out when absent, and upper case such as `NC` is refused.
    r.field("contact", &io::IoBinding::contact);
    r.field("safety", &io::IoBinding::safety).omit_if_default();
    r.field("device", &io::IoBinding::device).doc("The field device's electrical facts (voltage, output type).");
    r.field("note", &io::IoBinding::note);
    // The wire key is `auto`, a C++ keyword, so the member carries a trailing underscore. Like the
    // other flags, it is written only when true.
    r.field("auto", &io::IoBinding::auto_)
        .omit_if_default()
        .doc(
            "Placed by `auto_assign_io` rather than by hand. Hand bindings are\n"
            "never moved; `auto_assign_io(reassign)` drops only these.");
  });
  return d;
}

const RecordDesc& Traits<io::IoDecl>::desc() {
  static const auto d = record<io::IoDecl>("IoDecl", [](auto& r) {
    r.doc("An exception to the derivation, or an unmodelled point.");
    r.field("name", &io::IoDecl::name);
    r.field("role", &io::IoDecl::role);
    r.field("kind", &io::IoDecl::kind);
    // Written only when true. A null or text value is refused on read.
    r.field("safety", &io::IoDecl::safety).omit_if_default();
    r.field("pair", &io::IoDecl::pair).doc("The other channel of a two-channel safety input.");
    r.field("note", &io::IoDecl::note);
  });
  return d;
}

const RecordDesc& Traits<io::IoMap>::desc() {
  static const auto d = record<io::IoMap>("IoMap", [](auto& r) {
    r.doc(
        "The assignment layer of a scene: nodes, bindings, declarations. Stored\n"
        "on the scene and in the project; everything else in this module is\n"
        "derived from it.");
    // Each list is left out when empty, so a map with no entries writes as `{}`. A null list is
    // refused on read.
    r.field("nodes", &io::IoMap::nodes).omit_if_default();
    r.field("bindings", &io::IoMap::bindings).omit_if_default();
    r.field("decls", &io::IoMap::decls).omit_if_default();
  });
  return d;
}

}  // namespace zorvane_base::json
