// The cell's IO wiring from Python: controller boxes with their channels,
// bindings of points to channels, declarations, and the stored map read
// back. Every argument is converted before the scene is touched; the edit
// itself is one session operation, all or nothing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/io_map.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_session/io_edits.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::debug_str;
namespace iomap = zorvane_scene::iomap;

namespace scene_io_file {
namespace {

// A sequence of names; a lone `str` is refused rather than split.
std::vector<std::string> to_names(PyObject* o) {
  // A Python str is itself iterable, so a sequence conversion could take it one character at a
  // time. It is refused here before to_texts sees it.
  if (PyUnicode_Check(o)) raise_type("Can't extract `str` to `Vec`");
  return to_texts(o);
}

std::optional<std::vector<std::string>> opt_names(const Args& a, std::string_view name) {
  // An argument that is not given yields nullopt, which stays distinct from a given empty
  // sequence, which converts to an empty vector.
  if (!a.given(name)) return std::nullopt;
  return a.convert(name, [](nb::handle o) { return to_names(o.ptr()); });
}

// The dict's value under `key` when present and not None, borrowed.
PyObject* entry(PyObject* dict, const char* key) {
  // The value is a borrowed reference. A null result with no pending error just means the key is
  // absent. A value of None is folded into absent too, so {"port": None} behaves like no port at
  // all.
  PyObject* value = PyDict_GetItemString(dict, key);
  if (!value && PyErr_Occurred()) raise_pending();
  return value == Py_None ? nullptr : value;
}

iomap::Logic channel_logic(PyObject* value, const std::string& id) {
  // A failed parse names the channel id and lists the accepted words, pnp and npn.
  const std::string text = to_text(value);
  const auto logic = iomap::parse_logic(text);
  if (!logic) raise_value(cat("channel ", debug_str(id), ": unknown logic ", debug_str(text), " (pnp, npn)"));
  return *logic;
}

// One channel dictionary, read in a fixed order; the first failure stops it.
iomap::IoChannel channel_from_py(PyObject* o) {
  // Checks run in order: the dict itself, then "id", then "kind". Once the id is known, every
  // later message names the channel.
  if (!PyDict_Check(o)) raise_value("channels= is a list of dicts (see zv.io.di8 / zv.io.ur_standard)");
  iomap::IoChannel channel;
  PyObject* id = entry(o, "id");
  if (!id) raise_value("channel dict needs an \"id\"");
  channel.id = to_text(id);
  PyObject* kind = entry(o, "kind");
  if (!kind) raise_value(cat("channel ", debug_str(channel.id), " needs a \"kind\""));
  const std::string kind_text = to_text(kind);
  const auto parsed = iomap::parse_channel_kind(kind_text);
  if (!parsed)
    raise_value(cat("channel ", debug_str(channel.id), ": unknown kind ", debug_str(kind_text),
                    " (di, do, ai, ao, safe_di, safe_do, word)"));
  channel.kind = *parsed;
  // Port (as an unsigned 32-bit number) and address (as text) are both optional. Each stays unset
  // when missing or None.
  if (PyObject* port = entry(o, "port")) channel.port = to_unsigned32(port);
  if (PyObject* address = entry(o, "address")) channel.address = to_text(address);
  std::optional<double> voltage;
  std::optional<iomap::Logic> logic;
  // Facts inside `electrical` first, then the top-level keys over them.
  if (PyObject* facts = entry(o, "electrical"); facts && PyDict_Check(facts)) {
    if (PyObject* v = entry(facts, "voltage")) voltage = to_number(v);
    if (PyObject* l = entry(facts, "logic")) logic = channel_logic(l, channel.id);
  }
  // For example, {"electrical": {"voltage": 24, "logic": "pnp"}, "logic": "npn"} ends with voltage
  // 24 and logic npn.
  if (PyObject* v = entry(o, "voltage")) voltage = to_number(v);
  if (PyObject* l = entry(o, "logic")) logic = channel_logic(l, channel.id);
  // Electrical is set only when at least one fact was found. A channel with neither voltage nor
  // logic leaves it empty.
  if (voltage || logic) channel.electrical = iomap::Electrical{voltage, logic};
  return channel;
}

iomap::IoNodeKind node_kind(const std::string& kind, std::optional<std::vector<std::string>> robots,
                            std::optional<std::string> label) {
  // A given but empty robots list counts the same as none.
  const bool has_robots = robots && !robots->empty();
  if (kind == "robot_controller") {
    if (!has_robots) raise_value("a robot_controller node needs robots=[...] \u2014 the arms it drives");
    return iomap::IoNodeKind::RobotController{std::move(*robots)};
  }
  // The kind is checked before robots, so a misspelt kind together with robots= reports the kind.
  const bool known = kind == "plc" || kind == "safety_plc" || kind == "remote_io" || kind == "other";
  if (!known)
    raise_value(cat("unknown I/O node kind ", debug_str(kind),
                    " (plc, safety_plc, remote_io, robot_controller, other)"));
  if (has_robots) raise_value("robots= only applies to kind=\"robot_controller\"");
  if (kind == "plc") return iomap::IoNodeKind::Plc{};
  if (kind == "safety_plc") return iomap::IoNodeKind::SafetyPlc{};
  if (kind == "remote_io") return iomap::IoNodeKind::RemoteIo{};
  // label is used only for "other", falling back to the text "other" when absent. For the other
  // kinds a given label is dropped without error.
  return iomap::IoNodeKind::Other{label ? std::move(*label) : std::string("other")};
}

std::optional<iomap::Uplink> uplink_from_py(PyObject* o) {
  // A null pointer is accepted as well as None, both meaning no uplink.
  if (o == nullptr || o == Py_None) return std::nullopt;
  // A bare str names the parent node, with no bus.
  if (PyUnicode_Check(o)) return iomap::Uplink{to_text(o), std::nullopt};
  // Only a tuple of exactly two str is accepted. A list [node, bus], or a tuple holding a non-str
  // item, falls through to the error below.
  if (PyTuple_Check(o) && PyTuple_Size(o) == 2) {
    PyObject* parent = PyTuple_GetItem(o, 0);
    PyObject* bus = PyTuple_GetItem(o, 1);
    if (PyUnicode_Check(parent) && PyUnicode_Check(bus)) return iomap::Uplink{to_text(parent), to_text(bus)};
  }
  raise_value("uplink= is a node name or a (node, bus) pair");
}

constexpr Callable kAddIoNode{
    "Scene.add_io_node",
    "(name, kind=\"plc\", robots=None, programs=None, uplink=None, channels=None, place=None, model=None, "
    "label=None)",
    "Declares a controller box (plc, safety_plc, remote_io, robot_controller,\n"
    "other) with its channels (dicts, see zv.io.di8 / zv.io.ur_standard), the\n"
    "programs it runs and the node it hangs off (a name, or a (node, bus)\n"
    "pair); replaces the node of that name in place."};
// The channels are read as raw Python objects and parsed into IoChannel only after the kind and
// uplink are converted. A bad kind or uplink is therefore reported ahead of a bad channel dict.
nb::object add_io_node(Scene& self, Args& a) {
  iomap::IoNode node;
  node.name = a.text("name");
  const std::string kind = a.text("kind", "plc");
  auto robots = opt_names(a, "robots");
  auto programs = opt_names(a, "programs");
  // The uplink is held as a raw pointer and converted at node-building time by uplink_from_py.
  PyObject* uplink = a.get("uplink");
  std::vector<nb::object> channels;
  if (a.given("channels"))
    channels = a.convert("channels", [](nb::handle o) {
      // A str is refused here in the same way as in to_names.
      if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
      // Each item is borrowed into an nb::object, so the vector holds its own references until the
      // dicts are parsed below.
      return to_list(o.ptr(), [](PyObject* item) { return nb::borrow<nb::object>(item); });
    });
  node.place = a.opt_text("place");
  node.model = a.opt_text("model");
  auto label = a.opt_text("label");

  node.kind = node_kind(kind, std::move(robots), std::move(label));
  node.uplink = uplink_from_py(uplink);
  for (const nb::object& c : channels) node.channels.push_back(channel_from_py(c.ptr()));
  // When programs is absent, node.programs keeps its default. A given empty list sets it empty.
  if (programs) node.programs = std::move(*programs);
  // The finished node is moved into the session upsert. The docstring states that a node of the
  // same name is replaced in place.
  answer(zorvane_session::upsert_io_node(*self.hub, std::move(node)));
  return nb::none();
}

constexpr Callable kRemoveIoNode{"Scene.remove_io_node", "(name)",
                                 "Removes the node, its bindings and the part pinned to it."};
nb::object remove_io_node(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_io_node(*self.hub, name));
  return nb::none();
}

// bind_input and bind_output differ only in the point's direction.
nb::object bind_point(Scene& self, Args& a, iomap::IoDirection direction) {
  // Every argument is read first. Contact and logic are parsed afterwards, so a bad word in either
  // is reported only after all conversions succeed.
  const std::string name = a.text("name");
  iomap::IoBinding binding;
  binding.node = a.text("node");
  binding.channel = a.text("channel");
  binding.tag = a.opt_text("tag");
  binding.field = a.opt_text("field");
  // invert, safety and auto all default to false when not passed.
  binding.invert = a.flag("invert", false);
  const auto contact = a.opt_text("contact");
  binding.safety = a.flag("safety", false);
  const auto voltage = a.opt_number("voltage");
  const auto logic = a.opt_text("logic");
  binding.note = a.opt_text("note");
  binding.auto_ = a.flag("auto", false);

  if (contact) {
    binding.contact = iomap::parse_contact(*contact);
    // An empty optional from parse_contact signals unknown text, and the message lists no and nc.
    if (!binding.contact) raise_value(cat("unknown contact ", debug_str(*contact), " (no, nc)"));
  }
  std::optional<iomap::Logic> device_logic;
  if (logic) {
    device_logic = iomap::parse_logic(*logic);
    if (!device_logic) raise_value(cat("unknown logic ", debug_str(*logic), " (pnp, npn)"));
  }
  // The direction is part of the parse, so one name such as "far.done" gives either an input or an
  // output point id.
  binding.point = iomap::IoPointId::parse(name, direction);
  // The device's electrical facts are recorded only when a voltage or a logic was given.
  if (voltage || device_logic) binding.device = iomap::Electrical{voltage, device_logic};
  answer(zorvane_session::bind_io(*self.hub, std::move(binding)));
  return nb::none();
}

#define ZV_BIND_SIGNATURE                                                                                      \
  "(name, node, channel, tag=None, field=None, invert=False, contact=None, safety=False, voltage=None, " \
  "logic=None, note=None, auto=False)"
constexpr Callable kBindInput{"Scene.bind_input", ZV_BIND_SIGNATURE,
                              "Wires the input point `name` (\"far.done\" names an aspect) to a channel of\n"
                              "a node; replaces the binding of that point on that node. `auto=True`\n"
                              "marks it as placed by automatic assignment, which\n"
                              "`auto_assign_io(reassign=True)` may move (a generated script keeps\n"
                              "the mark so)."};
constexpr Callable kBindOutput{"Scene.bind_output", ZV_BIND_SIGNATURE,
                               "Wires the output point `name` (\"far.start\" names an aspect) to a channel\n"
                               "of a node; replaces the binding of that point on that node. `auto=True`\n"
                               "marks it as placed by automatic assignment, which\n"
                               "`auto_assign_io(reassign=True)` may move (a generated script keeps\n"
                               "the mark so)."};
#undef ZV_BIND_SIGNATURE
nb::object bind_input(Scene& self, Args& a) { return bind_point(self, a, iomap::IoDirection::Input); }
nb::object bind_output(Scene& self, Args& a) { return bind_point(self, a, iomap::IoDirection::Output); }

nb::object unbind_point(Scene& self, Args& a, iomap::IoDirection direction) {
  const std::string name = a.text("name");
  const auto node = a.opt_text("node");
  // Without node, the session drops the point's bindings on every node. The count that answer
  // hands back becomes the Python int.
  const std::size_t dropped =
      answer(zorvane_session::unbind_io(*self.hub, iomap::IoPointId::parse(name, direction), node));
  return nb::int_(dropped);
}

constexpr Callable kUnbindInput{"Scene.unbind_input", "(name, node=None)",
                                "Removes the input point's bindings (on that node only, when given); returns\n"
                                "how many went."};
constexpr Callable kUnbindOutput{"Scene.unbind_output", "(name, node=None)",
                                 "Removes the output point's bindings (on that node only, when given);\n"
                                 "returns how many went."};
nb::object unbind_input(Scene& self, Args& a) { return unbind_point(self, a, iomap::IoDirection::Input); }
nb::object unbind_output(Scene& self, Args& a) { return unbind_point(self, a, iomap::IoDirection::Output); }

constexpr Callable kDeclareIo{
    "Scene.declare_io", "(name, role=None, kind=None, safety=False, pair=None, note=None)",
    "Declares an exception to the derived IO (role input, output, internal or\n"
    "exclude; a channel kind; the safety class; the other channel of a\n"
    "two-channel safety input); replaces the declaration of that name in place."};
nb::object declare_io(Scene& self, Args& a) {
  iomap::IoDecl decl;
  // Declaration names go through record_name, with "an I/O declaration" as the kind of record.
  decl.name = a.record_name("name", "an I/O declaration");
  const auto role = a.opt_text("role");
  const auto kind = a.opt_text("kind");
  decl.safety = a.flag("safety", false);
  decl.pair = a.opt_text("pair");
  decl.note = a.opt_text("note");
  if (role) {
    // A role that is given but not recognised leaves decl.role empty, which triggers the error. A
    // role not given leaves decl.role unset with no check.
    decl.role = iomap::parse_decl_role(*role);
    if (!decl.role) raise_value(cat("unknown role ", debug_str(*role), " (input, output, internal, exclude)"));
  }
  if (kind) {
    // The channel kind uses the same parser and word list as a channel dict's "kind".
    decl.kind = iomap::parse_channel_kind(*kind);
    if (!decl.kind)
      raise_value(cat("unknown channel kind ", debug_str(*kind), " (di, do, ai, ao, safe_di, safe_do, word)"));
  }
  // The declaration is moved into the session call. The docstring states that one of the same name
  // is replaced in place.
  zorvane_session::declare_io(*self.hub, std::move(decl));
  return nb::none();
}

constexpr Callable kUndeclareIo{"Scene.undeclare_io", "(name)", "Removes every declaration of that name."};
nb::object undeclare_io(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::undeclare_io(*self.hub, name));
  return nb::none();
}

constexpr Callable kIoMap{"Scene.io_map", "()",
                          "A copy of the stored IO assignment layer (nodes, bindings, declarations)."};
// io_map_object builds the Python view from the hub's current IO map.
nb::object io_map(Scene& self, Args&) { return io_map_object(self.hub->io_map()); }

}  // namespace
}  // namespace scene_io_file

void add_scene_io_methods(SceneClass& c) {
  using namespace scene_io_file;
  // Registered in a chain on the Scene class, each method bound to its Callable record.
  c.method<kAddIoNode, add_io_node>()
      .method<kRemoveIoNode, remove_io_node>()
      .method<kBindInput, bind_input>()
      .method<kBindOutput, bind_output>()
      .method<kUnbindInput, unbind_input>()
      .method<kUnbindOutput, unbind_output>()
      .method<kDeclareIo, declare_io>()
      .method<kUndeclareIo, undeclare_io>()
      .method<kIoMap, io_map>();
}

}  // namespace _core
