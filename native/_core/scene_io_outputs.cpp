// What is derived from the cell's programs and IO map, from Python: the
// derived points and the IO report, on a copy of the scene as authored
// (the scene lock is held only while the copy is taken). None of these
// changes the scene or tells the studio anything.

#include <optional>
#include <string>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/interlock_table.hpp"
#include "_core/io_results.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/interlock/interlock_table.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/iomap/derive/topology.hpp"
#include "zorvane_scene/plcopen/plcopen.hpp"
#include "zorvane_session/io_edits.hpp"

namespace _core {

namespace iomap = zorvane_scene::iomap;
using zorvane_base::cat;
using zorvane_base::debug_str;

namespace scene_io_outputs_file {
namespace {

// `sequences=None`, or a sequence of names; a lone `str` is refused.
std::optional<std::vector<std::string>> sequence_choice(const Args& a) {
  // An argument that is not given yields nullopt, which stands for every sequence. A given empty
  // sequence is passed on as empty.
  if (!a.given("sequences")) return std::nullopt;
  return a.convert("sequences", [](nb::handle o) {
    if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
    return to_texts(o.ptr());
  });
}

// The hub gives a full authored copy of the scene. derive works only on that copy, and answer
// yields the derivation.
iomap::IoDerivation derive_io(Scene& self, const std::optional<std::vector<std::string>>& sequences) {
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  return answer(iomap::derive(snapshot, sequences));
}

constexpr Callable kIoPoints{"Scene.io_points", "(sequences=None)",
                             "The derived IO points of the chosen programs (every sequence by default), in\n"
                             "table order."};
nb::object io_points(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  iomap::IoDerivation d = derive_io(self, sequences);
  nb::list out;
  // Each point is moved into its Python object in the order the derivation lists them.
  for (iomap::IoPoint& p : d.points) out.append(io_point_object(std::move(p)));
  return out;
}

constexpr Callable kIoReport{"Scene.io_report", "(sequences=None)",
                             "The findings of the IO checks over the chosen programs."};
nb::object io_report(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  iomap::IoDerivation d = derive_io(self, sequences);
  // Only the findings are kept for the report. The derived points are discarded.
  return io_report_object(iomap::IoReport{std::move(d.findings)});
}

constexpr Callable kAutoAssignIo{
    "Scene.auto_assign_io", "(sequences=None, reassign=False)",
    "Gives every point still lacking a channel the first free channel of its\n"
    "family on its host or a node under it; with reassign=True the channels an\n"
    "earlier run placed are chosen afresh. Hand bindings never move. Returns\n"
    "the IO report after the assignment."};
nb::object auto_assign_io(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  const bool reassign = a.flag("reassign", false);
  // Unlike the derive-only calls, this goes through the session, so the IO map may change. The
  // report reflects the state after assignment.
  return io_report_object(answer(zorvane_session::auto_assign_io(*self.hub, sequences, reassign)));
}

// ---- IO lists and topology ---------------------------------------------------------

enum class ListForm { Csv, Markdown, Json };
enum class TopoForm { Mermaid, Dot, Json };

std::string extension_of(std::string_view path) { return path_extension(path); }

std::string render_list(const iomap::IoDerivation& d, ListForm form) {
  switch (form) {
    // Each enumerator returns its renderer's text. The trailing empty return can be reached only
    // with a value outside the enum.
    case ListForm::Csv: return iomap::render_csv(d);
    case ListForm::Markdown: return iomap::render_markdown(d);
    case ListForm::Json: return iomap::render_json(d);
  }
  return {};
}

std::optional<ListForm> list_form(std::string_view word) {
  if (word == "csv") return ListForm::Csv;
  // Both "md" and "markdown" select Markdown. The same table serves format words and file
  // extensions, compared without a leading dot.
  if (word == "md" || word == "markdown") return ListForm::Markdown;
  if (word == "json") return ListForm::Json;
  return std::nullopt;
}

// What each form of the IO list holds besides its point rows.
#define ZV_IO_LIST_FORMS                                                          \
  "\n\nOne row per IO point (20 columns, from name to note). The CSV then ends\n" \
  "with one comment line per host counting its points by channel kind,\n"         \
  "such as `# PLC1: DI 4, DO 3, Word 1` (internal and cosmetic points\n"          \
  "left out; a host's line breaks written as spaces, so each stays one\n"         \
  "line): a CSV reader sees each as a record whose first field begins\n"          \
  "with `#`. Markdown lists the same counts under the table, JSON under\n"        \
  "`summary`."
constexpr Callable kIoList{"Scene.io_list", "(format=\"csv\", sequences=None)",
                           "The IO list of the chosen programs as text: \"csv\", \"md\" (or \"markdown\") or\n"
                           "\"json\"." ZV_IO_LIST_FORMS ZV_CSV_GUARD};
nb::object io_list(Scene& self, Args& a) {
  const std::string format = a.text("format", "csv");
  const auto sequences = sequence_choice(a);
  const iomap::IoDerivation d = derive_io(self, sequences);
  // Here the derivation runs before the format is checked, so a wrong format still costs a
  // derivation. export_io_list checks its extension first.
  const auto form = list_form(format);
  if (!form) raise_value(cat("unknown I/O list format ", debug_str(format), " (csv, md, json)"));
  return text_to_py(render_list(d, *form));
}

constexpr Callable kExportIoList{"Scene.export_io_list", "(path, sequences=None)",
                                 "Writes the IO list to `path` in the form its extension names (.csv, .md or\n"
                                 ".markdown, .json)." ZV_IO_LIST_FORMS ZV_CSV_GUARD};
nb::object export_io_list(Scene& self, Args& a) {
  const std::string path = a.path("path");
  const auto sequences = sequence_choice(a);
  const std::string ext = extension_of(path);
  const auto form = list_form(ext);
  // An unknown extension fails before any snapshot is taken or anything is derived.
  if (!form) raise_value(cat("export_io_list: unknown extension ", debug_str(ext), " \u2014 use .csv, .md or .json"));
  const iomap::IoDerivation d = derive_io(self, sequences);
  // The whole text is rendered before write_export receives it.
  write_export(path, render_list(d, *form));
  return nb::none();
}

std::vector<iomap::TopoLayer> layer_choice(const Args& a) {
  std::vector<iomap::TopoLayer> out;
  // When layers is not given, an empty vector is passed to every renderer.
  if (!a.given("layers")) return out;
  const std::vector<std::string> words = a.convert("layers", [](nb::handle o) {
    if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
    return to_texts(o.ptr());
  });
  // Words are parsed in order, and the first unknown word stops with an error that lists the five
  // layers.
  for (const std::string& w : words) {
    const auto layer = iomap::parse_topo_layer(w);
    if (!layer)
      raise_value(cat("unknown topology layer ", debug_str(w), " (functional, io, network, wiring, safety)"));
    out.push_back(*layer);
  }
  return out;
}

std::string render_topology(const iomap::Topology& t, TopoForm form, const std::vector<iomap::TopoLayer>& layers) {
  switch (form) {
    case TopoForm::Mermaid: return iomap::render_mermaid(t, layers);
    case TopoForm::Dot: return iomap::render_dot(t, layers);
    case TopoForm::Json: return iomap::render_topology_json(t, layers);
  }
  return {};
}

// The topology's texts, derivation and scene names from one snapshot, so
// an edit made meanwhile cannot mix two states. The format is checked last.
std::string topology_text(Scene& self, const Args& a, std::optional<TopoForm> form, const std::string& word) {
  // Sequences, layers and the cosmetic flag are all read before the snapshot is taken.
  const auto sequences = sequence_choice(a);
  const auto layers = layer_choice(a);
  const bool include_cosmetic = a.flag("include_cosmetic", false);
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  const iomap::IoDerivation d = answer(iomap::derive(snapshot, sequences));
  // include_cosmetic shapes only the topology built from the derivation, not the derivation
  // itself.
  const iomap::Topology t = iomap::topology(snapshot, d, include_cosmetic);
  if (!form) raise_value(cat("unknown topology format ", debug_str(word), " (mermaid, dot, json)"));
  return render_topology(t, *form, layers);
}

constexpr Callable kIoTopology{
    "Scene.io_topology", "(format=\"mermaid\", sequences=None, layers=None, include_cosmetic=False)",
    "The IO topology as text: \"mermaid\" (or \"mmd\"), \"dot\" (or \"graphviz\") or \"json\",\n"
    "limited to the given layers (functional, io, network, wiring, safety)."};
nb::object io_topology(Scene& self, Args& a) {
  const std::string format = a.text("format", "mermaid");
  std::optional<TopoForm> form;
  // The three tests are independent. An unmatched word leaves form empty, and the error comes from
  // topology_text after the derivation.
  if (format == "mermaid" || format == "mmd") form = TopoForm::Mermaid;
  if (format == "dot" || format == "graphviz") form = TopoForm::Dot;
  if (format == "json") form = TopoForm::Json;
  return text_to_py(topology_text(self, a, form, format));
}

constexpr Callable kExportTopology{
    "Scene.export_topology", "(path, sequences=None, layers=None, include_cosmetic=False)",
    "Writes the IO topology to `path` in the form its extension names (.mmd, .md or\n"
    ".mermaid, .dot or .gv, .json)."};
nb::object export_topology(Scene& self, Args& a) {
  const std::string path = a.path("path");
  const std::string ext = extension_of(path);
  std::optional<TopoForm> form;
  // Here .md selects Mermaid, whereas for the IO list "md" means Markdown.
  if (ext == "mmd" || ext == "md" || ext == "mermaid") form = TopoForm::Mermaid;
  if (ext == "dot" || ext == "gv") form = TopoForm::Dot;
  if (ext == "json") form = TopoForm::Json;
  if (!form)
    raise_value(cat("export_topology: unknown extension ", debug_str(ext), " \u2014 use .mmd, .dot or .json"));
  // form is always set by this point, so topology_text's own check cannot fail. The extension is
  // passed as the word.
  write_export(path, topology_text(self, a, form, ext));
  return nb::none();
}

// ---- interlock table ---------------------------------------------------------------

constexpr Callable kInterlocks{"Scene.interlocks", "(sequences=None)",
                               "The interlock table of the chosen programs (every sequence by default)."};
nb::object interlocks(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  // The error value goes straight to raise_value, whereas plcopen_text passes its error's
  // message().
  auto table = zorvane_scene::interlock::interlock_table(snapshot, sequences);
  if (!table) raise_value(table.error());
  return interlock_table_object(std::move(*table));
}

constexpr Callable kExportInterlocks{"Scene.export_interlocks", "(path, sequences=None)",
                                     "Writes the interlock table to `path` in the form its extension names (.md,\n"
                                     ".csv, .json)." ZV_CSV_GUARD};
nb::object export_interlocks(Scene& self, Args& a) {
  // interlocks reads sequences from the same arguments. The resulting Python object's save
  // receives the path argument as given, not as converted by a.path.
  const nb::object table = interlocks(self, a);
  return table.attr("save")(a.object("path"));
}

// ---- PLCopen ---------------------------------------------------------------------

std::string plcopen_text(Scene& self, const Args& a) {
  zorvane_scene::plcopen::PlcopenOptions options;
  options.sequences = sequence_choice(a);
  // The name defaults to "cell" and cycle defaults to true.
  options.name = a.text("name", "cell");
  options.cycle = a.flag("cycle", true);
  // An interval out of the unsigned 32-bit range is a wrong type of
  // argument here, as a negative number is.
  if (a.given("task_interval_ms")) {
    options.task_interval_ms = a.convert("task_interval_ms", [](nb::handle o) {
      // Python bool is a subclass of int, so True and False are excluded explicitly.
      if (!PyLong_Check(o.ptr()) || PyBool_Check(o.ptr())) raise_type("expected an integer from 0 to 4294967295");
      int overflow = 0;
      // overflow is set for values beyond long long. The range check then keeps 0 to 4294967295,
      // so -1 and 2**32 raise while 4294967295 passes.
      const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
      if (overflow != 0 || v < 0 || v > 4294967295LL) raise_type("expected an integer from 0 to 4294967295");
      return static_cast<std::uint32_t>(v);
    });
  }
  // The snapshot is taken only after every option is converted. A bad argument therefore never
  // copies the scene.
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  auto text = zorvane_scene::plcopen::render_plcopen(snapshot, options);
  if (!text) raise_value(text.error().message());
  return std::move(*text);
}

constexpr Callable kPlcopen{"Scene.plcopen", "(sequences=None, *, name=\"cell\", cycle=True, task_interval_ms=10)",
                            "The chosen programs (every sequence by default) as a PLCopen TC6 XML document:\n"
                            "one SFC program per sequence, run by a cyclic task every task_interval_ms;\n"
                            "with cycle=False each program ends in a final step instead of jumping back.\n"
                            "Each controller is a resource declaring its own IO points (a signal two\n"
                            "controllers share is a variable on each, at each one's own address), and a\n"
                            "device the programs only send to named stops gets an enumeration of them.\n"
                            "Edge waits read detectors that a step of their own calls at every scan, so a\n"
                            "level already high (or low) as a step is entered is no edge, as in a bake."};
nb::object plcopen(Scene& self, Args& a) { return text_to_py(plcopen_text(self, a)); }

constexpr Callable kExportPlcopen{
    "Scene.export_plcopen", "(path, sequences=None, *, name=\"cell\", cycle=True, task_interval_ms=10)",
    "Writes the PLCopen XML of the chosen programs to `path`, whatever its extension."};
nb::object export_plcopen(Scene& self, Args& a) {
  const std::string path = a.path("path");
  // The path's extension is not inspected, and the XML is written as rendered.
  write_export(path, plcopen_text(self, a));
  return nb::none();
}

}  // namespace
}  // namespace scene_io_outputs_file

void add_scene_io_output_methods(SceneClass& c) {
  using namespace scene_io_outputs_file;
  // Registered in a chain on the Scene class, each method bound to its Callable record.
  c.method<kIoPoints, io_points>()
      .method<kIoReport, io_report>()
      .method<kAutoAssignIo, auto_assign_io>()
      .method<kIoList, io_list>()
      .method<kExportIoList, export_io_list>()
      .method<kIoTopology, io_topology>()
      .method<kExportTopology, export_topology>()
      .method<kInterlocks, interlocks>()
      .method<kExportInterlocks, export_interlocks>()
      .method<kPlcopen, plcopen>()
      .method<kExportPlcopen, export_plcopen>();
}

}  // namespace _core
