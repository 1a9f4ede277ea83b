// The Python `Bom` class: the cell's bill of materials as `Scene.bom`
// derives it, its rows as dicts, its totals and its three texts; and
// `Scene.export_bom`, which writes one of them.
#include "_core/bom.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/part/bom.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core {

using zorvane_base::cat;
namespace part = zorvane_scene::part;

// Optional texts become None rather than being left out, so every row has the same keys except
// "order", which is set only when the row has one. For example, a row with no manufacturer gives
// "manufacturer": None.
nb::dict bom_row_dict(const part::BomRow& row) {
  const auto opt = [](const std::optional<std::string>& s) { return s ? text_to_py(*s) : nb::none(); };
  nb::dict d;
  d["category"] = text_to_py(row.category);
  d["names"] = text_list(row.names);
  d["manufacturer"] = opt(row.manufacturer);
  d["model"] = opt(row.model);
  // The catalog reference goes out as its text from part::catalog_text, not as a structure.
  d["catalog"] = row.catalog ? text_to_py(part::catalog_text(*row.catalog)) : nb::none();
  if (row.order) {
    // Plain dicts and lists, as the json module reads the order's text.
    nb::object loads = nb::module_::import_("json").attr("loads");
    // The order is written as compact JSON and parsed back by json.loads, so its shape in Python
    // is exactly the shape to_compact writes.
    d["order"] = loads(text_to_py(zorvane_base::json::to_compact(*row.order)));
  }
  d["qty"] = nb::int_(row.qty);
  d["description"] = opt(row.description);
  nb::dict attributes;
  for (const auto& [name, value] : row.attributes) {
    // An attribute value is either a double, kept as a Python float, or otherwise read as the
    // string alternative through std::get.
    if (const double* x = std::get_if<double>(&value)) {
      attributes[text_to_py(name)] = nb::float_(*x);
    } else {
      attributes[text_to_py(name)] = text_to_py(std::get<std::string>(value));
    }
  }
  d["attributes"] = attributes;
  nb::list targets;
  for (const part::BomTarget& t : row.targets) {
    nb::dict td;
    // The target kind is handed out as its word from part::word, so Python sees a text, not an
    // enum value.
    td["kind"] = text_to_py(part::word(t.kind));
    td["name"] = text_to_py(t.name);
    td["derived"] = nb::bool_(t.derived);
    targets.append(td);
  }
  d["targets"] = targets;
  return d;
}

namespace bom_file {
namespace {

// The Python-side object holds the derived bill by value. Every method here reads it through a
// const reference and none changes it.
struct Bom {
  part::Bom bom;
};
using Self = Bom;

// The text a format word names, or none.
std::optional<std::string> render(const part::Bom& b, std::string_view word) {
  // Format words are matched exactly as given, and "markdown" is a second word for "md". Any other
  // word gives no text, which save_rendered treats as a refused format.
  if (word == "csv") return b.to_csv();
  if (word == "md" || word == "markdown") return b.to_markdown();
  if (word == "json") return b.to_json();
  return std::nullopt;
}

void save_bom(const part::Bom& b, const std::string& path, const std::optional<std::string>& format) {
  // Each pair is the text placed before and after the refused format word or extension in the
  // error, as the wording of the pairs shows.
  save_rendered(path, format, [&](std::string_view word) { return render(b, word); },
                {"BOM: unknown format ", " \u2014 use \"csv\", \"md\" or \"json\""},
                {"BOM: unknown extension ", " \u2014 use .csv, .md or .json (or pass format=)"});
}

part::Bom scene_bom(Scene& self) {
  // The bill is computed inside the hub's with_scene callback and returned out of it by value, so
  // callers work on their own part::Bom.
  return self.hub->with_scene([](const zorvane_scene::Scene& scene) { return scene.bom(); });
}

constexpr Callable kBom{"Scene.bom", "()",
                        "The cell's bill of materials, derived afresh: robots with their tool\n"
                        "stacks and controllers, devices, sensors, cameras, lidars, I/O nodes and\n"
                        "pinned obstacles and groups; rows naming one product merged."};
// Each call derives a new bill and moves it into a new Python Bom; nothing is kept on the scene.
nb::object bom(Scene& self, Args&) { return nb::cast(Self{scene_bom(self)}, nb::rv_policy::move); }

constexpr Callable kExportBom{"Scene.export_bom", "(path, format=None)",
                              "Writes the bill of materials to `path`: CSV, Markdown or JSON by\n"
                              "`format` (\"csv\", \"md\" or \"markdown\", \"json\"), else by the extension." ZV_CSV_GUARD};
nb::object export_bom(Scene& self, Args& a) {
  // Both arguments are converted before the bill is derived, so a bad path or format raises before
  // any scene work is done.
  const std::string path = a.path("path");
  const auto format = a.opt_text("format");
  // The bill is taken under the scene lock; the file is written after.
  const part::Bom b = scene_bom(self);
  save_bom(b, path, format);
  return nb::none();
}

// Each read of `rows` builds fresh dicts, so changing one does not change the Bom.
nb::object get_rows(const Self& s) {
  nb::list out;
  for (const part::BomRow& r : s.bom.rows) out.append(bom_row_dict(r));
  return out;
}

constexpr Callable kUnidentified{"Bom.unidentified", "()",
                                 "The rows nothing identifies yet (no catalog reference, manufacturer or\n"
                                 "model), as dicts, in row order."};
nb::object unidentified(const Self& s, Args&) {
  nb::list out;
  // unidentified() yields pointers into s.bom.rows; they are turned into dicts at once, while the
  // Bom that owns the rows is alive.
  for (const part::BomRow* r : s.bom.unidentified()) out.append(bom_row_dict(*r));
  return out;
}

constexpr Callable kTotal{"Bom.total", "(key)",
                          "The sum of value \u00d7 qty over the rows holding attribute `key` as a\n"
                          "number, or None when no row does (a missing figure never reads as 0)."};
nb::object total(const Self& s, Args& a) {
  const std::string key = a.text("key");
  const auto t = s.bom.total(key);
  // An empty result becomes None rather than 0.0, which keeps "no row holds the key" apart from a
  // real sum of zero.
  return t ? nb::object(nb::float_(*t)) : nb::none();
}

constexpr Callable kAttributeKeys{"Bom.attribute_keys", "()",
                                  "Every attribute name any row carries, sorted, each once."};
nb::object attribute_keys(const Self& s, Args&) { return text_list(s.bom.attribute_keys()); }

constexpr Callable kToCsv{"Bom.to_csv", "()",
                          "The bill as CSV: seven columns, \"requires\" when a row's order\n"
                          "requires parts bought separately (\"8 \u00d7 ISO 4762 M6x20 (screw); ...\",\n"
                          "counted for the whole row), then one per attribute key." ZV_CSV_GUARD};
nb::object to_csv(const Self& s, Args&) { return text_to_py(s.bom.to_csv()); }
constexpr Callable kToMarkdown{"Bom.to_markdown", "()",
                               "The bill as a Markdown table (the CSV's columns), then its totals."};
nb::object to_markdown(const Self& s, Args&) { return text_to_py(s.bom.to_markdown()); }
constexpr Callable kToJson{"Bom.to_json", "()",
                           "The bill as JSON: \"rows\" and \"totals\", keys sorted. A row whose order\n"
                           "requires parts lists them under \"requires\", counted for the whole row\n"
                           "as the CSV's column is (its \"order\" keeps the counts per unit)."};
nb::object to_json(const Self& s, Args&) { return text_to_py(s.bom.to_json()); }

constexpr Callable kSave{"Bom.save", "(path, format=None)",
                         "Writes the bill to `path`: CSV, Markdown or JSON by `format` (\"csv\",\n"
                         "\"md\" or \"markdown\", \"json\"), else by the extension (.csv, .md or\n"
                         ".markdown, .json). Nothing is written when the format is refused."};
nb::object save(const Self& s, Args& a) {
  const std::string path = a.path("path");
  const auto format = a.opt_text("format");
  save_bom(s.bom, path, format);
  return nb::none();
}

// ---- the package's static checks -----------------------------------------------

// None, or a list of program names; a lone str is refused rather than
// split into characters.
nb::object sequence_names(Args& a) {
  PyObject* o = a.get("sequences");
  if (o == nullptr || o == Py_None) return nb::none();
  // The str check comes first because a str is itself a sequence: "pick" would otherwise become
  // ["p", "i", "c", "k"]. Raised inside convert, the message reaches the caller as "argument
  // 'sequences': Can't extract `str` to `Vec`".
  return text_list(a.convert("sequences", [](nb::handle h) {
    if (PyUnicode_Check(h.ptr())) raise_type("Can't extract `str` to `Vec`");
    return to_texts(h.ptr());
  }));
}

nb::object timeline_arg(Args& a) {
  // The timeline is passed on unconverted; an omitted one becomes None, the same as an explicit
  // None.
  PyObject* o = a.get("timeline");
  return o ? nb::borrow<nb::object>(o) : nb::none();
}

nb::object call_select(Scene& self, const char* function, const nb::dict& kwargs) {
  nb::object select = nb::module_::import_("zorvane.select");
  nb::object fn = select.attr(function);
  // nb::find gives the existing Python object of `self`, so the select function receives the same
  // Scene the caller holds, as the only positional argument. A null result means Python raised:
  // raise_pending rethrows that exception, and steal takes ownership of the new reference so it is
  // released once.
  PyObject* result = PyObject_Call(fn.ptr(), nb::make_tuple(nb::find(self)).ptr(), kwargs.ptr());
  if (result == nullptr) raise_pending();
  return nb::steal(result);
}

constexpr Callable kRequirements{
    "Scene.requirements", "(*, sequences=None, margin=0.1, timeline=None, cable_slack_m=1.0)",
    "What every bill-of-materials line must be able to do, compared with what\n"
    "its part states: zorvane.select.requirements(scene, ...) with these\n"
    "keywords, its result returned as it is."};
nb::object requirements(Scene& self, Args& a) {
  // Every keyword is always set, the defaults repeating those of the signature text, so
  // zorvane.select never falls back on defaults of its own.
  nb::dict kw;
  kw["sequences"] = sequence_names(a);
  kw["margin"] = nb::float_(a.number("margin", 0.1));
  kw["timeline"] = timeline_arg(a);
  kw["cable_slack_m"] = nb::float_(a.number("cable_slack_m", 1.0));
  return call_select(self, "requirements", kw);
}

constexpr Callable kCheck{
    "Scene.check", "(*, sequences=None, timeline=None, cable_slack_m=1.0, service_clearance_m=0.9)",
    "Every static check of the cell in one report: zorvane.select.check(scene,\n"
    "...) with these keywords, its result returned as it is."};
nb::object check(Scene& self, Args& a) {
  // Same pattern as requirements, without margin and with service_clearance_m, whose default 0.9
  // matches the signature text.
  nb::dict kw;
  kw["sequences"] = sequence_names(a);
  kw["timeline"] = timeline_arg(a);
  kw["cable_slack_m"] = nb::float_(a.number("cable_slack_m", 1.0));
  kw["service_clearance_m"] = nb::float_(a.number("service_clearance_m", 0.9));
  return call_select(self, "check", kw);
}

// len() counts all rows, identified or not.
std::size_t bom_len(const Self& s) { return s.bom.rows.size(); }
std::string bom_repr(const Self& s) {
  // For example, 12 rows with 3 unidentified read "Bom(12 rows, 3 unidentified)", and with none
  // unidentified "Bom(12 rows)".
  const std::size_t unknown = s.bom.unidentified().size();
  if (unknown) return cat("Bom(", s.bom.rows.size(), " rows, ", unknown, " unidentified)");
  return cat("Bom(", s.bom.rows.size(), " rows)");
}

}  // namespace
}  // namespace bom_file

void add_scene_bom_methods(SceneClass& c) {
  using namespace bom_file;
  // Each Callable carries the qualified name, the signature text the arguments are bound against
  // and the docstring.
  c.method<kBom, bom>()
      .method<kExportBom, export_bom>()
      .method<kRequirements, requirements>()
      .method<kCheck, check>();
}

void register_bom(nb::module_& m) {
  using namespace bom_file;
  // The class gets the `rows` property, the seven methods whose Callables are defined above, len()
  // and repr().
  ClassDef<Self>(m, "Bom",
                 "The cell's bill of materials (`Scene.bom`): one row per product with\n"
                 "its quantity, identity, order data and attributes, and the residents it\n"
                 "stands for. Derived when asked; nothing is stored.")
      .property<get_rows>("rows", "One dict per row: category, names, manufacturer, model, catalog, order\n"
                                  "(when the row has one), qty, description, attributes, targets.")
      .method<kUnidentified, unidentified>()
      .method<kTotal, total>()
      .method<kAttributeKeys, attribute_keys>()
      .method<kToCsv, to_csv>()
      .method<kToMarkdown, to_markdown>()
      .method<kToJson, to_json>()
      .method<kSave, save>()
      .len<bom_len>()
      .repr<bom_repr>()
      .finish();
}

}  // namespace _core
