/*
 * Binds the interlock table to Python as a read-only class over a copy moved into its wrapper.
 * `len` and `sequences` read the stored table directly. `rows` rebuilds nested dicts from the rows
 * on every access. The three `to_*` methods and `save` all render through the table's own
 * Markdown, CSV and JSON writers. `save` picks one of those writers from a format word or from the
 * file extension, by way of `render` and `save_rendered`.
 */
#include "_core/interlock_table.hpp"

#include <optional>
#include <string>
#include <utility>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/registry.hpp"

namespace _core {

namespace il = zorvane_scene::interlock;

nb::object interlock_table_object(il::InterlockTable table) {
  // The core table is moved into the wrapper and then into the Python object, so the caller's copy
  // is consumed.
  return nb::cast(InterlockTable{std::move(table)}, nb::rv_policy::move);
}

namespace interlock_table_file {
namespace {

nb::list texts(const std::vector<std::string>& list) { return text_list(list); }

std::size_t table_len(const InterlockTable& t) { return t.table.rows.size(); }
nb::object table_sequences(const InterlockTable& t) { return texts(t.table.sequences); }
nb::object table_io_error(const InterlockTable& t) {
  // An absent `io_error` becomes None; a present one becomes its text.
  return t.table.io_error ? text_to_py(*t.table.io_error) : nb::none();
}

// Fresh dicts on every access, their keys in ascending order.
nb::object table_rows(const InterlockTable& t) {
  // The keys are inserted in alphabetical order: address, kind, name, written_by for an input, and
  // after through target for a row. Python dicts keep insertion order, which is how the keys come
  // out ascending.
  nb::list out;
  for (const il::InterlockRow& r : t.table.rows) {
    nb::list inputs;
    for (const il::InputRef& in : r.inputs) {
      nb::dict d;
      // An input without an address gets None under "address" rather than a missing key, so every
      // input dict has the same four keys.
      d["address"] = in.address ? text_to_py(*in.address) : nb::none();
      // `kind` is an enum and goes out as its word from `il::word`, not as a number.
      d["kind"] = text_to_py(il::word(in.kind));
      d["name"] = text_to_py(in.name);
      d["written_by"] = texts(in.written_by);
      inputs.append(d);
    }
    nb::dict row;
    row["after"] = texts(r.after);
    row["condition"] = text_to_py(r.condition);
    row["host"] = text_to_py(r.host);
    row["inputs"] = inputs;
    row["kind"] = text_to_py(il::word(r.kind));
    row["output"] = text_to_py(r.output);
    row["program"] = text_to_py(r.program);
    row["step"] = text_to_py(r.step);
    row["target"] = text_to_py(r.target);
    out.append(row);
  }
  return out;
}

constexpr Callable kToMarkdown{"InterlockTable.to_markdown", "()", "The table as Markdown."};
constexpr Callable kToCsv{"InterlockTable.to_csv", "()", "The table as CSV." ZV_CSV_GUARD};
constexpr Callable kToJson{"InterlockTable.to_json", "()", "The table as JSON indented by two spaces."};
constexpr Callable kSave{"InterlockTable.save", "(path, format=None)",
                         "Writes the table to `path`: Markdown, CSV or JSON by `format` (md, csv, json)\n"
                         "or else by the extension (.md or .markdown, .csv, .json)." ZV_CSV_GUARD};
nb::object to_markdown(const InterlockTable& t, Args&) { return text_to_py(t.table.to_markdown()); }
nb::object to_csv(const InterlockTable& t, Args&) { return text_to_py(t.table.to_csv()); }
nb::object to_json(const InterlockTable& t, Args&) { return text_to_py(t.table.to_json()); }

// Both "md" and "markdown" select Markdown. Any other word gives nullopt, which `save_rendered`
// receives as an unknown format.
std::optional<std::string> render(const il::InterlockTable& t, std::string_view word) {
  if (word == "md" || word == "markdown") return t.to_markdown();
  if (word == "csv") return t.to_csv();
  if (word == "json") return t.to_json();
  return std::nullopt;
}

nb::object save(const InterlockTable& t, Args& a) {
  const std::string path = a.path("path");
  const auto format = a.opt_text("format");
  // Each brace pair is the text placed before and after the unrecognised word. The first pair's
  // wording lists format words and the second lists file extensions, matching the two ways a
  // format can be chosen.
  save_rendered(
      path, format, [&](std::string_view word) { return render(t.table, word); },
      {"InterlockTable.save: unknown format ", " \u2014 use md, csv or json"},
      {"InterlockTable.save: unknown format ", " \u2014 use .md, .csv or .json"});
  // `save` writes the file for its side effect and returns None to Python.
  return nb::none();
}

}  // namespace
}  // namespace interlock_table_file

void register_interlock_table(nb::module_& m) {
  using namespace interlock_table_file;
  ClassDef<InterlockTable>(m, "InterlockTable", "The interlock table `Scene.interlocks()` derives: `rows` are plain\n"
                           "dicts (`program`, `host`, `step`, `kind`, `target`, `output`,\n"
                           "`condition`, `after`, `inputs`); `to_markdown()` / `to_csv()` render\n"
                           "the same rows for people and spreadsheets.")
      .len<table_len>()
      .property<table_sequences>("sequences", "The programs the table covers.")
      .property<table_rows>("rows", "The rows as dicts, keys in ascending order.")
      .property<table_io_error>("io_error", "Why hosts and addresses are missing, or None.")
      .method<kToMarkdown, to_markdown>()
      .method<kToCsv, to_csv>()
      .method<kToJson, to_json>()
      .method<kSave, save>()
      .finish();
}

}  // namespace _core
