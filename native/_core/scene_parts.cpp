// Part pinnings: what a resident of the cell is as a purchasable article
// (catalog reference, maker, model, category, quantity, free attributes),
// pinned by name to a robot, tool row, device, sensor, camera, lidar, I/O
// node, obstacle or obstacle group.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/connections/connections_json.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_session/equipment.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::part::CatalogRef;
using zorvane_scene::part::Part;
using zorvane_scene::part::PartAttr;
using zorvane_scene::part::PartEntry;
using zorvane_scene::part::PartTargetKind;

namespace scene_parts_file {
namespace {

// Returns empty for a word the part module does not know; each caller words its own refusal.
std::optional<PartTargetKind> kind_of_word(std::string_view word) { return zorvane_scene::part::parse_target_kind(word); }

// "id", "id@revision" (split at the first "@" that is not the last
// character; trailing "@"s alone mean no revision) or (id, revision).
CatalogRef catalog_from(PyObject* o) {
  // A plain text is split by CatalogRef::parse.
  if (PyUnicode_Check(o)) {
    return CatalogRef::parse(to_text(o));
  }
  // Only a tuple of exactly two texts is accepted. A list, or a tuple such as (id, None), falls
  // through to the refusal.
  if (PyTuple_Check(o) && PyTuple_Size(o) == 2 && PyUnicode_Check(PyTuple_GetItem(o, 0)) &&
      PyUnicode_Check(PyTuple_GetItem(o, 1))) {
    return CatalogRef{to_text(PyTuple_GetItem(o, 0)), to_text(PyTuple_GetItem(o, 1))};
  }
  raise_value("set_part: catalog must be \"id\", \"id@revision\" or (id, revision)");
}

// One attribute value: a number (anything with a float conversion, bools
// aside) or a text.
PartAttr attribute_from(const std::string& name, PyObject* value) {
  // Python bools are ints, so this check must come before the number conversion, which would
  // otherwise accept True as 1.
  if (PyBool_Check(value)) {
    raise_value(cat("set_part: attribute ", zorvane_base::debug_str(name), " is a bool — attributes are numbers or text"));
  }
  if (PyUnicode_Check(value)) return to_text(value);
  // Any failed number conversion is caught, and its pending Python error is cleared before the
  // value error below is raised.
  try {
    return to_number(value);
  } catch (...) {
    PyErr_Clear();
  }
  raise_value(cat("set_part: attribute ", zorvane_base::debug_str(name), " must be a number or a string"));
}

// Reads the (name, value) pairs of a dict into `out`, later names winning.
void read_attributes(PyObject* dict, std::map<std::string, PartAttr>& out) {
  // The items are read as a list of (key, value) tuples, in the dict's iteration order.
  const nb::object items = dict_items(dict);
  const Py_ssize_t n = PyList_Size(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.ptr(), i);
    PyObject* key = PyTuple_GetItem(pair, 0);
    // Names are checked one pair at a time, so pairs read before a non-text key have already been
    // written to `out`.
    if (!PyUnicode_Check(key)) raise_value("set_part: attribute names must be strings");
    std::string name = to_text(key);
    PartAttr value = attribute_from(name, PyTuple_GetItem(pair, 1));
    // insert_or_assign lets a later pair replace an earlier one with the same name.
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

nb::object opt_text_py(const std::optional<std::string>& s) { return s ? text_to_py(*s) : nb::none(); }

// The Python form of a pinning: catalog, maker, model, category,
// description, qty, attributes, target, kind, in that order.
nb::dict part_entry_dict(const PartEntry& e) {
  nb::dict d;
  const Part& p = e.part;
  // A pinning without a catalog reference reports None rather than an empty text.
  if (!p.catalog) {
    d["catalog"] = nb::none();
  } else {
    // A revision is joined with "@": id "abc" with revision "2" reads "abc@2", and without a
    // revision it reads "abc".
    d["catalog"] = text_to_py(p.catalog->revision ? cat(p.catalog->id, "@", *p.catalog->revision) : p.catalog->id);
  }
  d["manufacturer"] = opt_text_py(p.manufacturer);
  d["model"] = opt_text_py(p.model);
  d["category"] = opt_text_py(p.category);
  d["description"] = opt_text_py(p.description);
  d["qty"] = nb::int_(p.qty);
  nb::dict attributes;
  for (const auto& [name, value] : p.attributes) {
    // A number attribute becomes a Python float and any other value Python text, so an attribute
    // set as 3 reads back as 3.0.
    if (const double* x = std::get_if<double>(&value)) {
      attributes[text_to_py(name)] = nb::float_(*x);
    } else {
      attributes[text_to_py(name)] = text_to_py(std::get<std::string>(value));
    }
  }
  d["attributes"] = attributes;
  d["target"] = text_to_py(e.target);
  d["kind"] = text_to_py(zorvane_scene::part::word(e.kind));
  return d;
}

constexpr Callable kSetPart{
    "Scene.set_part",
    "(name, *, kind=None, catalog=None, manufacturer=None, model=None, category=None, description=None, qty=1, "
    "attributes=None, **extra)",
    "Pins a part to the resident `name` (a robot, tool row, device, sensor,\n"
    "camera, lidar, I/O node, obstacle or obstacle group; `kind` when the name\n"
    "is ambiguous) and returns the kind it was filed under. `catalog` is \"id\",\n"
    "\"id@revision\" or (id, revision); `attributes` and further keywords are\n"
    "numbers or texts. A second pinning of the same target and kind replaces\n"
    "the first."};
nb::object set_part(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto kind_word = a.opt_text("kind");
  // The catalog object is kept raw here and parsed only after the kind is checked, so a bad kind
  // is reported before a bad catalog.
  PyObject* catalog = a.get("catalog");
  Part part;
  part.manufacturer = a.opt_text("manufacturer");
  part.model = a.opt_text("model");
  part.category = a.opt_text("category");
  part.description = a.opt_text("description");
  // The scene refuses a quantity below one once it has found the target; a
  // negative count is such a quantity (not an overflow of the unsigned
  // field), so it goes there as zero and gets the same refusal.
  if (PyObject* qty = a.get("qty"); qty && PyIndex_Check(qty) && is_negative_whole(qty)) {
    part.qty = 0;
  } else {
    part.qty = a.unsigned32("qty", 1);
  }
  const bool has_attributes = a.given("attributes");
  // At this point the value is only checked to be a dict; its pairs are read after the kind and
  // catalog, and the 0 returned is discarded.
  if (has_attributes) a.convert("attributes", [](nb::handle o) {
      if (!PyDict_Check(o.ptr())) refuse(o.ptr(), "dict");
      return 0;
    });

  std::optional<PartTargetKind> kind;
  if (kind_word) {
    kind = kind_of_word(*kind_word);
    if (!kind) {
      raise_value(cat("set_part: unknown kind ", zorvane_base::debug_str(*kind_word),
                      " — use \"robot\", \"tool\", \"device\", \"sensor\", \"io_node\", \"obstacle\" or \"group\""));
    }
  }
  // An explicit catalog=None counts the same as leaving it out.
  if (catalog && catalog != Py_None) part.catalog = catalog_from(catalog);
  // attributes= is read first and the extra keywords second, so an extra keyword replaces an
  // attributes= entry of the same name.
  if (has_attributes) read_attributes(a.get("attributes"), part.attributes);
  if (PyObject* extra = a.get("extra")) read_attributes(extra, part.attributes);

  // The session decides the final kind when none was given, and that kind is returned as its word.
  const PartTargetKind filed = answer(zorvane_session::set_part(*self.hub, name, kind, std::move(part)));
  return text_to_py(zorvane_scene::part::word(filed));
}

constexpr Callable kPart{"Scene.part", "(name)",
                         "The first pinning on `name` (of any kind) as a dict, or None."};
nb::object part(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const zorvane_scene::Scene scene = self.hub->authored_snapshot();
  // Pinnings are scanned in snapshot order, so when a name carries several kinds only the first is
  // returned.
  for (const PartEntry& e : scene.parts) {
    if (e.target == name) return part_entry_dict(e);
  }
  return nb::none();
}

constexpr Callable kParts{"Scene.parts", "()", "Every pinning as a dict, in the order of first pinning."};
nb::object parts(Scene& self, Args&) {
  const zorvane_scene::Scene scene = self.hub->authored_snapshot();
  nb::list out;
  for (const PartEntry& e : scene.parts) out.append(part_entry_dict(e));
  return out;
}

constexpr Callable kRemovePart{"Scene.remove_part", "(name)", "Removes every pinning on `name`, of every kind."};
nb::object remove_part(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_part(*self.hub, name));
  return nb::none();
}

constexpr Callable kPartTargetKind{"Scene._part_target_kind", "(target, kind=None)",
                                   "The kind a pinning on `target` would be filed under."};
nb::object part_target_kind(Scene& self, Args& a) {
  const std::string target = a.text("target");
  const auto kind_word = a.opt_text("kind");
  std::optional<PartTargetKind> kind;
  if (kind_word) {
    kind = kind_of_word(*kind_word);
    if (!kind) raise_value(cat("unknown target kind: ", *kind_word));
  }
  const zorvane_scene::Scene scene = self.hub->authored_snapshot();
  // The kind is worked out on a snapshot copy, so nothing is pinned or changed.
  return text_to_py(zorvane_scene::part::word(answer(scene.part_target_kind(target, kind))));
}

// ---- the connection plan -------------------------------------------------------------

constexpr Callable kConnectionPlanJson{"Scene._connection_plan_json", "()",
                                       "The cell's connection plan (ports, links) as compact JSON."};
nb::object connection_plan_json(Scene& self, Args&) {
  // The plan is serialized inside the with_scene callback, and only the resulting text leaves it.
  const std::string text = self.hub->with_scene(
      [](const zorvane_scene::Scene& scene) { return zorvane_base::json::to_compact(scene.connection_plan); });
  return text_to_py(text);
}

constexpr Callable kSetConnectionPlanJson{"Scene._set_connection_plan_json", "(json)",
                                          "Replaces the cell's connection plan with the one in `json`, once it\n"
                                          "passes validation; a refused plan leaves the old one."};
nb::object set_connection_plan_json(Scene& self, Args& a) {
  const std::string text = a.text("json");
  // Parsing happens before the scene is touched, so malformed JSON never reaches the stored plan.
  auto plan = zorvane_base::json::from_text<zorvane_scene::connections::ConnectionPlan>(text);
  if (!plan) raise_value(cat("connection plan: ", plan.error().message()));
  // The refusal message is carried out of the callback as text and raised only after with_scene
  // has returned, so no exception is thrown from inside the callback.
  std::optional<std::string> refused = self.hub->with_scene([&](zorvane_scene::Scene& scene) -> std::optional<std::string> {
    auto stored = scene.set_connection_plan(std::move(*plan));
    if (!stored) return stored.error().message();
    return std::nullopt;
  });
  if (refused) raise_value(*refused);
  return nb::none();
}

}  // namespace
}  // namespace scene_parts_file

// Registers the part and connection-plan methods on the Scene class, each under the name held in
// its Callable constant.
void add_scene_part_methods(SceneClass& c) {
  using namespace scene_parts_file;
  c.method<kSetPart, set_part>()
      .method<kPart, part>()
      .method<kParts, parts>()
      .method<kRemovePart, remove_part>()
      .method<kPartTargetKind, part_target_kind>()
      .method<kConnectionPlanJson, connection_plan_json>()
      .method<kSetConnectionPlanJson, set_connection_plan_json>();
}

}  // namespace _core
