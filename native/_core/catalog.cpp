// The model catalog (see catalog.hpp): the index and the download through
// the hub client, the manifest through Python's YAML reader, package
// loading with its frames, groups and provenance, kit assembly, the entry
// points, and the camera and lidar settings of sensor packages.

#include "_core/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/catalog_json.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_scene/project/robot_rebuild.hpp"
#include "zorvane_scene/project/robot_source_msg.hpp"
#include "zorvane_usd/stage_import/robot_import.hpp"

namespace _core::catalog {

namespace fs = std::filesystem;
namespace json = zorvane_base::json;
namespace mounting = zorvane_model::mounting;
using namespace nb::literals;
using zorvane_base::cat;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;

namespace {

// Finds, downloads and loads robot and sensor packages from a catalog dataset, turning each into a
// RobotModel that records where it came from. from_catalog goes through download_package, which
// pins one commit sha, fetches index.json, resolves the requested id to one IndexEntry and
// downloads only that package's files; from_package goes through from_local instead. Both paths
// end in load_package. It reads manifest.yaml with yaml.safe_load, re-reads each section as JSON
// through typed readers, and loads the URDF or USD model, or builds a kit from its components by
// recursing. It then resolves the manifest's frame names to links and stores everything in a
// RobotSource::Catalog. One `chain` vector is passed down the recursion to refuse cycles and
// over-deep kits, and the camera and lidar entry points reuse the download and manifest steps.
constexpr const char* kRepo = "zorvane/zorvane-catalog";
// Only quoted in user-facing messages as the place to browse the catalog; nothing is fetched from
// it.
constexpr std::string_view kPage = "https://huggingface.co/datasets/zorvane/zorvane-catalog";
// json.dumps of a manifest section beyond this is refused before it is
// rendered: YAML aliases let a few kilobytes stand for gigabytes.
constexpr std::size_t kSectionLimit = std::size_t{16} << 20;
// Packages nest at most this deep: a top-level package and 31 kit levels.
constexpr std::size_t kChainLimit = 32;
// No datasheet figure comes near this in any unit; past it a number is a
// slip, and a bill adding a few of them up would end at infinity.
constexpr double kSpecMagnitude = 1e12;
// A kit attachment sits on the assembly it is bought with: an offset past a
// kilometre is a slip of units, which would fail far from the manifest.
constexpr double kKitOffsetLimit = 1000.0;  // metres

// Marked noreturn so that paths ending in err need no return value, as at the end of
// resolve_entry.
[[noreturn]] void err(std::string message) { raise_value(std::move(message)); }

// "QualName: text", as the catalog's messages show a Python exception.
std::string exception_text(nb::python_error& e) {
  // Defaults used when the exception's type or value cannot be read, so a failure still yields
  // text such as "Exception: ".
  std::string name = "Exception";
  std::string text;
  {
    // Any failure to read __qualname__ leaves the default name, and the pending Python error is
    // cleared so none stays set when this returns.
    PyObject* qual = PyObject_GetAttrString(e.type().ptr(), "__qualname__");
    if (qual && PyUnicode_Check(qual)) name = zorvane_base::utf8_lossy(PyUnicode_AsUTF8(qual) ? PyUnicode_AsUTF8(qual) : "");
    Py_XDECREF(qual);
    PyErr_Clear();
  }
  // str() of the exception value; when it fails, the text stays empty and that error is cleared at
  // the end as well.
  PyObject* s = PyObject_Str(e.value().ptr());
  if (s) {
    const char* utf8 = PyUnicode_AsUTF8(s);
    if (utf8) text = utf8;
    Py_DECREF(s);
  }
  PyErr_Clear();
  return cat(name, ": ", text);
}

std::string os_text(const std::error_code& ec) { return ec.message(); }

// Lossy decoding, so a path with bytes that are not valid UTF-8 still prints instead of failing
// the message.
std::string path_text(const fs::path& p) { return zorvane_base::utf8_lossy(p.native()); }

// One line on Python's standard error.
void warn(std::string_view id, std::string_view text) {
  // Writes through Python's sys.stderr rather than the C stream, so any redirection of sys.stderr
  // in Python also catches these warnings.
  nb::object stderr_ = nb::module_::import_("sys").attr("stderr");
  stderr_.attr("write")(text_to_py(cat("zorvane: catalog `", id, "`: ", text, "\n")));
}

// `root`'s components are a prefix of `p`'s (both canonical).
bool inside(const fs::path& p, const fs::path& root) {
  // Compares component by component, not as strings: with root "/a/b", "/a/b/c" and "/a/b" itself
  // are inside, but "/a/bc" is not, because "bc" differs from "b".
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // The `continue` still advances both iterators, so an empty trailing component of root lines
    // up with whatever follows in p.
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// An index path that may be joined and handed to the hub client as a
// pattern: relative, '/'-separated, no empty, "." or ".." piece, no
// backslash, control or glob character.
bool safe_relative(std::string_view p) {
  // An empty path would join to the snapshot directory itself, so it is refused.
  if (p.empty()) return false;
  for (const char ch : p) {
    const auto u = static_cast<unsigned char>(ch);
    // Glob characters are refused because the id becomes an allow_patterns entry for
    // snapshot_download; a backslash could act as a separator on some systems.
    if (u < 0x20 || u == 0x7f || ch == '\\' || ch == '*' || ch == '?' || ch == '[' || ch == ']') return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = p.find('/', start);
    // Takes each '/'-separated piece in turn. "/a" has an empty first piece and "a/" an empty last
    // one, so both are refused, and so are "a//b", "./a" and "a/../b".
    const std::string_view piece = p.substr(start, slash == std::string_view::npos ? p.size() - start : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Keeps empty pieces, and the results are views into `s`, which must outlive them. For example
// "a//b" gives ["a", "", "b"], and "" gives [""].
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Renders ["a", "b"] for error messages; quotes inside names are not escaped.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += cat(i ? ", " : "", "\"", names[i], "\"");
  return out + "]";
}

// ---- Index and download ----------------------------------------------------------

std::vector<IndexEntry> index_entries(const json::Value& doc) {
  // Lenient: a document that is not an object, or that has no "products" array, yields no entries.
  // A product without a string id is skipped, and a missing distribution or asset is left unset.
  std::vector<IndexEntry> out;
  const json::Value* products = doc.is_object() ? doc.find("products") : nullptr;
  if (!products || !products->is_array()) return out;
  for (const json::Value& p : products->as_array()) {
    if (!p.is_object()) continue;
    const json::Value* id = p.find("id");
    if (!id || !id->is_string()) continue;
    IndexEntry e;
    e.id = id->as_string();
    if (const json::Value* d = p.find("distribution"); d && d->is_string()) e.distribution = d->as_string();
    if (const json::Value* a = p.find("assets"); a && a->is_object()) {
      if (const json::Value* u = a->find("urdf"); u && u->is_string()) e.urdf = u->as_string();
      if (const json::Value* u = a->find("usd"); u && u->is_string()) e.usd = u->as_string();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The revision number of an id ending in "/r{n}" ('+' and leading zeros
// allowed, at most 2^32 - 1), with the id's base.
std::optional<std::pair<std::string_view, std::uint32_t>> revision_of(std::string_view id) {
  // Takes the last '/' piece, which must be "r" followed by digits. For example "acme/arm/r+007"
  // gives ("acme/arm", 7), while "acme/arm/r" and "acme/arm/v2" give nothing.
  const std::size_t slash = id.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view last = id.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'r') return std::nullopt;
  last.remove_prefix(1);
  if (last[0] == '+') last.remove_prefix(1);
  if (last.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char ch : last) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checked after each digit, so the 64-bit accumulator never overflows: at most (2^32 - 1) * 10
    // + 9 is computed before the check rejects it.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return std::pair{id.substr(0, slash), static_cast<std::uint32_t>(n)};
}

}  // namespace

// Picks one of several shorthand matches only when every candidate is a revision of the same base;
// otherwise the caller reports ambiguity. Public entries win over others, and the highest number
// wins within the same visibility; ties keep the earlier one. For example, base/r1 public, base/r3
// internal and base/r2 public give base/r2. Requires a non-empty `candidates`, since front() is
// read.
std::optional<std::size_t> preferred_revision(const std::vector<IndexEntry>& entries,
                                              const std::vector<std::size_t>& candidates) {
  std::vector<std::pair<std::string_view, std::uint32_t>> revs;
  for (const std::size_t c : candidates) {
    auto r = revision_of(entries[c].id);
    if (!r) return std::nullopt;
    // All candidates are compared with the first one's base; a single differing base makes the
    // choice ambiguous instead of mixing products.
    if (!revs.empty() && r->first != revs.front().first) return std::nullopt;
    revs.push_back(*r);
  }
  std::size_t best = candidates.front();
  bool best_public = false;
  std::uint32_t best_number = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool is_public = entries[candidates[i]].distribution == "public";
    if ((is_public && !best_public) || (is_public == best_public && revs[i].second > best_number)) {
      best = candidates[i];
      best_public = is_public;
      best_number = revs[i].second;
    }
  }
  return best;
}

// Resolves `id` in three steps: an exact match, then a shorthand, then a revision preference.
IndexEntry resolve_entry(const fs::path& index_path, std::string_view id) {
  // Reading is capped at kMaxDescriptionBytes, so an oversized index fails here with the reader's
  // reason.
  auto text = zorvane_base::read_whole_file(index_path, {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!text) err(cat(path_text(index_path), ": ", text.error().reason()));
  auto doc = json::parse(*text);
  if (!doc) err(cat(path_text(index_path), ": invalid index.json: ", doc.error().message()));
  std::vector<IndexEntry> entries = index_entries(*doc);
  // An exact id match wins before any shorthand matching, even if other entries would also match
  // as a subsequence.
  for (const IndexEntry& e : entries)
    if (e.id == id) return e;
  std::vector<std::string_view> query;
  // Empty pieces are dropped, so "arm//r2" and "/arm/r2/" are read the same as "arm/r2".
  for (std::string_view piece : split(id, '/'))
    if (!piece.empty()) query.push_back(piece);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::vector<std::string_view> pieces = split(entries[i].id, '/');
    std::size_t q = 0;
    // Greedy in-order subsequence match: query "arm/r2" matches "acme/arm/r2" and "acme/arm/x/r2",
    // but not "acme/r2/arm".
    for (std::size_t p = 0; p < pieces.size() && q < query.size(); ++p)
      if (pieces[p] == query[q]) ++q;
    if (q == query.size()) candidates.push_back(i);
  }
  if (candidates.size() == 1) return entries[candidates.front()];
  if (candidates.empty()) {
    std::string all;
    for (std::size_t i = 0; i < entries.size(); ++i) all += cat(i ? ", " : "", entries[i].id);
    // With no match, every id in the catalog is listed so the caller can pick one.
    err(cat("`", id, "` is not in the catalog. Available: ", all, " (see ", kPage, ")"));
  }
  // Several matches become one only through preferred_revision; otherwise every match is named in
  // the ambiguity error.
  if (auto preferred = preferred_revision(entries, candidates)) return entries[*preferred];
  std::string matches;
  for (std::size_t i = 0; i < candidates.size(); ++i) matches += cat(i ? ", " : "", entries[candidates[i]].id);
  err(cat("`", id, "` is ambiguous in the catalog: matches ", matches));
}

namespace {

bool is_commit_sha(std::string_view s) {
  // Exactly 40 hexadecimal characters in either case; anything else, including an empty sha, is
  // refused by the caller.
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// The package directory under the snapshot, refused when a directory link
// on the way leads out of the snapshot. A package that is not there is not
// looked at (its load fails on the manifest).
void check_snapshot(const fs::path& snapshot, const IndexEntry& entry) {
  std::error_code ec;
  // canonical resolves directory links, so a package reached through a link pointing out of the
  // snapshot is caught. When either path is missing, this returns quietly.
  const fs::path root = fs::canonical(snapshot, ec);
  if (ec) return;
  const fs::path package = fs::canonical(snapshot / entry.id, ec);
  if (ec) return;
  if (!inside(package, root))
    err(cat("catalog package `", entry.id, "`: `", entry.id, "` leads outside the downloaded snapshot"));
}

}  // namespace

// Steps in order: pin the dataset's commit, fetch index.json at that commit, resolve and vet the
// entry, then download only that package at the same commit. Every hub failure becomes a
// ValueError-style message through err.
Download download_package(const std::string& id, const std::optional<std::string>& revision) {
  nb::object hub;
  try {
    // Imported on first use, so the optional dependency is only required when the catalog is
    // actually used.
    hub = nb::module_::import_("huggingface_hub");
  } catch (nb::python_error&) {
    err("the catalog needs the optional dependency `huggingface_hub` — install it with `pip install zorvane[catalog]`");
  }
  nb::object info;
  try {
    // A revision of None asks for the dataset's current head; a given revision may be a branch,
    // tag or sha.
    info = hub.attr("dataset_info")(kRepo, "revision"_a = revision ? nb::object(text_to_py(*revision)) : nb::none());
  } catch (nb::python_error& e) {
    err(cat("cannot reach the catalog dataset ", kPage, ": ", exception_text(e)));
  }
  const std::string sha = to_text(info.attr("sha").ptr());
  // The sha is pinned here, and the index and snapshot below are both fetched at it, so they come
  // from the same commit even if the dataset moves during the call.
  if (!is_commit_sha(sha)) err(cat("the catalog dataset reported no commit sha (got `", sha, "`)"));
  nb::object index;
  try {
    index = hub.attr("hf_hub_download")(kRepo, "repo_type"_a = "dataset", "revision"_a = text_to_py(sha),
                                        "filename"_a = "index.json");
  } catch (nb::python_error& e) {
    err(cat("cannot fetch the catalog index from ", kPage, ": ", exception_text(e)));
  }
  IndexEntry entry = resolve_entry(fs::path(to_text(nb::str(index).ptr())), id);
  // The entry's id, urdf and usd paths are checked before any of them is used as a download
  // pattern or joined onto a directory.
  for (const auto* p : {&entry.id, entry.urdf ? &*entry.urdf : nullptr, entry.usd ? &*entry.usd : nullptr})
    if (p && !safe_relative(*p)) err(cat("catalog entry `", entry.id, "` has an unsafe path `", *p, "`"));
  // Checked after resolution so the message names the full resolved id, not the shorthand the
  // caller typed.
  if (entry.distribution != "public")
    err(cat("catalog package `", entry.id, "` is distributed as `", entry.distribution,
            "`: it ships metadata only. Build the package locally with zorvane-catalog-builder and load the result "
            "with Robot.from_package (see ",
            kPage, ")"));
  nb::object snapshot;
  try {
    nb::list patterns;
    patterns.append(text_to_py(entry.id + "/*"));
    snapshot = hub.attr("snapshot_download")(kRepo, "repo_type"_a = "dataset", "revision"_a = text_to_py(sha),
                                             "allow_patterns"_a = patterns);
  } catch (nb::python_error& e) {
    err(cat("catalog download failed for `", entry.id, "`: ", exception_text(e)));
  }
  Download out{fs::path(to_text(nb::str(snapshot).ptr())), std::move(entry), sha};
  // The link check runs after the download, when the package directory exists on disk.
  check_snapshot(out.snapshot, out.entry);
  return out;
}

// ---- Manifest ------------------------------------------------------------------

namespace {

// The object's item `key`, or nothing when the lookup raises (the error is
// discarded).
nb::object item_of(nb::handle o, const char* key) {
  // Never raises: a missing key, a type without items, or an invalid handle gives an empty object.
  // Chained lookups such as item_of(item_of(doc, "a"), "b") therefore stay quiet when "a" is
  // absent.
  if (!o.is_valid()) return {};
  PyObject* r = PyObject_GetItem(o.ptr(), text_to_py(key).ptr());
  if (!r) {
    PyErr_Clear();
    return {};
  }
  return nb::steal(r);
}

std::optional<std::string> str_of(nb::handle o) {
  // Only real str objects count, so a YAML number or boolean in a text field reads as absent.
  if (!o.is_valid() || !PyUnicode_Check(o.ptr())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
  // Encoding fails for str values holding lone surrogates; such a value reads as absent.
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// A list of str, all or nothing.
std::vector<std::string> str_list(nb::handle o) {
  // Returns empty both for an empty list and for a list with any non-str item. Callers that must
  // tell these apart compare against the sequence's size, as the controller and allowed_pairs code
  // does.
  if (!o.is_valid() || !(PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))) return {};
  nb::object seq = nb::steal(PySequence_Fast(o.ptr(), ""));
  if (!seq.is_valid()) {
    PyErr_Clear();
    return {};
  }
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = str_of(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<nb::object> items_of_list(nb::handle o) {
  std::vector<nb::object> out;
  // Only list and tuple are walked; a mapping or a text yields no items, so the loops over its
  // results do nothing.
  if (!o.is_valid() || !(PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))) return out;
  const Py_ssize_t n = PySequence_Size(o.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = PySequence_GetItem(o.ptr(), i);
    if (!it) {
      PyErr_Clear();
      return {};
    }
    out.push_back(nb::steal(it));
  }
  return out;
}

// A lower bound of the length of json.dumps(o), counted until it passes
// `limit`: true when it does. Shared objects (YAML aliases) count at every
// place they stand, as json.dumps writes them; a cycle counts until the
// limit.
bool renders_past(PyObject* o, std::size_t limit) {
  // Walks the objects with an explicit stack instead of recursion, so deep nesting cannot overflow
  // the C stack. Each pop adds an estimated cost: braces plus a few characters per entry, string
  // length plus quotes, and 4 for None or booleans.
  std::vector<PyObject*> stack{o};
  std::size_t total = 0;
  while (!stack.empty()) {
    PyObject* x = stack.back();
    stack.pop_back();
    if (PyDict_Check(x)) {
      total += 2;
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(x, &pos, &k, &v)) {
        total += 4;
        // Checked while entries are counted, so a container with millions of entries stops early,
        // before all of them are pushed.
        if (total > limit) return true;
        stack.push_back(k);
        stack.push_back(v);
      }
    } else if (PyList_Check(x) || PyTuple_Check(x)) {
      total += 2;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(x);
      PyObject** items = PySequence_Fast_ITEMS(x);
      for (Py_ssize_t i = 0; i < n; ++i) {
        total += 2;
        if (total > limit) return true;
        stack.push_back(items[i]);
      }
    } else if (PyUnicode_Check(x)) {
      // Counted in code points, not in UTF-8 bytes, and without escapes.
      total += static_cast<std::size_t>(PyUnicode_GET_LENGTH(x)) + 2;
    } else if (x == Py_None || PyBool_Check(x)) {
      total += 4;
    } else {
      total += 1;
    }
    if (total > limit) return true;
  }
  return false;
}

// A YAML syntax error as one line: "invalid YAML at line {} column {}:
// {problem}" from the error's problem and its mark (counted from 1), or
// yaml's own text flattened when it has neither.
std::string yaml_problem(nb::handle error) {
  // getattr failures on an error without these attributes are cleared; the invalid objects then
  // fall through to the generic text.
  nb::object problem = nb::steal(PyObject_GetAttrString(error.ptr(), "problem"));
  nb::object mark = nb::steal(PyObject_GetAttrString(error.ptr(), "problem_mark"));
  PyErr_Clear();
  if (problem.is_valid() && PyUnicode_Check(problem.ptr()) && mark.is_valid() && !mark.is_none()) {
    nb::object line = nb::steal(PyObject_GetAttrString(mark.ptr(), "line"));
    nb::object column = nb::steal(PyObject_GetAttrString(mark.ptr(), "column"));
    PyErr_Clear();
    if (line.is_valid() && PyLong_Check(line.ptr()) && column.is_valid() && PyLong_Check(column.ptr()))
      return cat("invalid YAML at line ", PyLong_AsLongLong(line.ptr()) + 1, " column ",
                 PyLong_AsLongLong(column.ptr()) + 1, ": ", to_text(problem.ptr()));
  }
  std::string text = to_text(nb::str(error).ptr());
  // yaml's own message spans several lines with a source excerpt; it is flattened so the refusal
  // stays one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return cat("invalid YAML: ", text);
}

// What a YAML document that is no mapping holds, for the refusal.
std::string yaml_kind(nb::handle doc) {
  // yaml.safe_load returns None for an empty or comment-only file.
  if (doc.is_none()) return "an empty document";
  if (PyList_Check(doc.ptr())) return "a list";
  if (PyUnicode_Check(doc.ptr())) return "a text";
  return cat("a value of type ", type_name(doc.ptr()));
}

// json.dumps(doc.get(key), default=str), refused first when too large.
std::string section_json(nb::handle doc, const char* key, const std::string& manifest, nb::handle dumps,
                         nb::handle str_fn) {
  // A missing key gives None, which dumps writes as "null" and the typed readers take as an absent
  // section.
  nb::object value = doc.attr("get")(key);
  // The size check comes before dumps, so a small file whose aliases expand to gigabytes is
  // refused before any text is built.
  if (renders_past(value.ptr(), kSectionLimit)) err(cat(manifest, ": ", key, ": section too large"));
  // default=str turns values that json cannot encode, such as the dates safe_load produces, into
  // their str text instead of raising.
  nb::object text = dumps(value, "default"_a = str_fn);
  return to_text(text.ptr());
}

// Spec names ending in a unit are quantities: a number, never negative
// unless an angle.
enum class Quantity { None, Size, Angle };
// Angles are checked first and may be negative. The key must be longer than the suffix, so a key
// that is only "_mm" is no quantity. Examples: "reach_mm" is Size, "fov_h_deg" is Angle, and
// "channels" is None.
Quantity quantity_of(std::string_view key) {
  for (const std::string_view unit : {"_deg", "_rad"})
    if (key.size() > unit.size() && key.ends_with(unit)) return Quantity::Angle;
  for (const std::string_view unit : {"_mm", "_m", "_kg", "_g", "_n", "_nm", "_px", "_hz", "_s", "_ms", "_w"})
    if (key.size() > unit.size() && key.ends_with(unit)) return Quantity::Size;
  return Quantity::None;
}

// What a YAML value that should have been a number is, for the refusal.
std::string yaml_value_kind(PyObject* v) {
  if (PyBool_Check(v)) return "a boolean";
  if (PyUnicode_Check(v)) return "a text";
  if (PyList_Check(v) || PyTuple_Check(v)) return "a list";
  if (PyDict_Check(v)) return "a mapping";
  return cat("a value of type ", type_name(v));
}

template <class T>
T read_section(const std::string& text, const std::string& manifest, const char* key) {
  // A null section parses to an empty optional here; only a section that is present but malformed
  // is refused.
  auto r = zorvane_model::read_catalog_text<T>(text);
  if (!r) err(cat(manifest, ": ", key, ": ", r.error().message()));
  return std::move(*r);
}

// Reads either an arm or a group. An arm's tip comes from "tcp_default" and it may name a flange.
// A group's tip comes from "tip", and the group must list at least one joint. A missing name or
// tip drops the entry silently.
std::optional<ManifestArm> read_arm(nb::handle o, bool group) {
  auto name = str_of(item_of(o, "name"));
  auto tip = str_of(item_of(o, group ? "tip" : "tcp_default"));
  if (!name || !tip) return std::nullopt;
  ManifestArm arm{*name, *tip, str_list(item_of(o, "joints")), std::nullopt};
  if (group) {
    if (arm.joints.empty()) return std::nullopt;
  } else {
    arm.flange = str_of(item_of(o, "flange_frame"));
  }
  return arm;
}

}  // namespace

// Reads and checks every section the loaders use; any bad section raises with the manifest path as
// prefix. The package id is read last, so a bad section is reported before a missing id.
ManifestBits read_manifest(const fs::path& package_dir) {
  const fs::path path = package_dir / "manifest.yaml";
  const std::string manifest = path_text(path);
  auto bytes = zorvane_base::read_whole_file(path, {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!bytes) err(cat(manifest, ": ", bytes.error().reason()));
  // Strict decoding, so a file with bytes that are not valid UTF-8 is refused, not repaired.
  nb::object text = nb::steal(PyUnicode_DecodeUTF8(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), "strict"));
  if (!text.is_valid()) {
    // Constructing python_error takes the pending UnicodeDecodeError, whose text names the bad
    // byte's position.
    nb::python_error e;
    err(cat(manifest, ": not UTF-8 text: ", to_text(nb::str(e.value()).ptr())));
  }

  nb::module_ yaml = nb::module_::import_("yaml");
  nb::object safe_load = yaml.attr("safe_load");
  nb::object str_fn = nb::module_::import_("builtins").attr("str");
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  nb::object doc;
  try {
    doc = safe_load(text);
  } catch (nb::python_error& e) {
    // PyYAML composes nested collections recursively: a manifest nested
    // past the interpreter's limit is malformed input, not a fault.
    if (e.matches(PyExc_RecursionError)) err(cat(manifest, ": nested too deeply"));
    // Errors that are neither recursion nor YAML errors are rethrown unchanged.
    if (!e.matches(yaml.attr("YAMLError"))) throw;
    err(cat(manifest, ": ", yaml_problem(e.value())));
  }
  // Every key is read from a mapping: anything else at the top level (an
  // empty file, a list, a bare text) is no manifest.
  if (!PyDict_Check(doc.ptr())) err(cat(manifest, ": the top level must be a mapping of keys, got ", yaml_kind(doc)));

  ManifestBits bits;
  zorvane_model::CatalogMeta& meta = bits.meta;
  // Each typed section goes through section_json and then the catalog reader. Absent sections
  // become empty optionals, and absent sources and compatibility become empty defaults.
  meta.mounting = read_section<std::optional<mounting::MountingSpec>>(
      section_json(doc, "mounting", manifest, dumps, str_fn), manifest, "mounting");
  meta.order = read_section<std::optional<mounting::CatalogOrder>>(section_json(doc, "order", manifest, dumps, str_fn),
                                                                   manifest, "order");
  meta.sources = read_section<std::optional<std::vector<mounting::CatalogSource>>>(
                     section_json(doc, "sources", manifest, dumps, str_fn), manifest, "sources")
                     .value_or(std::vector<mounting::CatalogSource>{});
  meta.kit = read_section<std::optional<zorvane_model::kit::KitSpec>>(section_json(doc, "kit", manifest, dumps, str_fn),
                                                                      manifest, "kit");
  meta.compatibility = read_section<std::optional<zorvane_model::compatibility::Compatibility>>(
                           section_json(doc, "compatibility", manifest, dumps, str_fn), manifest, "compatibility")
                           .value_or(zorvane_model::compatibility::Compatibility{});
  // Compatibility may refer to the sources, so it is validated against them once both are read.
  ok_or_raise(meta.compatibility.validate(meta.sources));

  {
    // Electrical data has no typed reader: it is checked to be JSON and kept as compact text, and
    // a null section leaves it unset.
    auto electrical = json::parse(section_json(doc, "electrical", manifest, dumps, str_fn));
    if (!electrical) err(cat("electrical: ", electrical.error().message()));
    if (!electrical->is_null()) meta.electrical = json::to_compact(*electrical);
  }
  auto kind = json::from_text<std::optional<std::string>>(section_json(doc, "kind", manifest, dumps, str_fn));
  if (!kind) err(kind.error().message());
  // Only the exact text "kit" counts; any other kind, or none, means the package is no kit.
  const bool is_kit = *kind == std::optional<std::string>("kit");
  // Either both the kind and the kit section are present, or neither, so a half-declared kit is
  // refused.
  if (is_kit != meta.kit.has_value()) err("kind: kit and kit content must be declared together");
  if (meta.kit) {
    // A kit's mounting comes from its components, so the kit's own manifest may not declare any.
    if (meta.mounting) err("kit mounting declarations belong to its components");
    ok_or_raise(meta.kit->validate(meta.sources, meta.order));
    for (std::size_t i = 0; i < meta.kit->attachments.size(); ++i) {
      const zorvane_model::kit::KitAttachment& a = meta.kit->attachments[i];
      if (std::any_of(a.offset.xyz.begin(), a.offset.xyz.end(), [](double v) { return std::abs(v) > kKitOffsetLimit; }))
        err(cat(manifest, ": kit: attachments[", i, "] (`", a.alias, "`): offset.xyz must be at most ", kKitOffsetLimit,
                " m in magnitude"));
    }
  } else if (meta.mounting) {
    if (auto v = meta.mounting->validate(meta.sources, meta.order); !v) err(cat(manifest, ": ", v.error().message()));
  }

  // Specifications: numbers by name, and the controllers.
  if (nb::object specs = item_of(doc, "specs"); specs.is_valid()) {
    // items() works on any mapping. When specs is not a mapping, the call fails, the error is
    // cleared and no specs are read.
    PyObject* items = PyObject_CallMethod(specs.ptr(), "items", nullptr);
    if (!items) PyErr_Clear();
    nb::object seq = items ? nb::steal(PySequence_List(items)) : nb::object();
    Py_XDECREF(items);
    if (items && !seq.is_valid()) PyErr_Clear();
    if (seq.is_valid()) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(seq.ptr(), i);
        // Pairs whose key is not a str are skipped without error.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
        auto key = str_of(PyTuple_GET_ITEM(pair, 0));
        if (!key) continue;
        PyObject* v = PyTuple_GET_ITEM(pair, 1);
        if (*key == "controller") {
          if (auto one = str_of(v)) meta.controllers.push_back(*one);
          else if (PyList_Check(v) || PyTuple_Check(v)) {
            // A str is one controller, and a list of str adds them all. A list holding anything
            // else adds nothing, since str_list returns empty for a non-empty list.
            if (auto many = str_list(v); !many.empty() || PySequence_Size(v) == 0)
              meta.controllers.insert(meta.controllers.end(), many.begin(), many.end());
          }
          continue;
        }
        // Figures reach the bill and its totals, the reach check, the
        // layout and the sensors: a slip is refused here, where the file
        // and the key are known, not dropped or carried on.
        const Quantity quantity = quantity_of(*key);
        const std::string where = cat(manifest, ": specs: `", *key, "`");
        // Python booleans are ints, so they are excluded first. For example "mass_kg: heavy" and
        // "mass_kg: true" are refused, "mass_kg: null" is skipped, and "notes: text" is skipped
        // because it has no unit.
        if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) {
          // Null is a figure left blank; a text or a list where a unit
          // says a number is meant is a slip.
          if (quantity != Quantity::None && v != Py_None)
            err(cat(where, " must be a number, got ", yaml_value_kind(v)));
          continue;
        }
        // For an int too large for a double, PyFloat_AsDouble raises OverflowError and returns
        // -1.0; the check of PyErr_Occurred tells this apart from a real -1.
        const double number = PyFloat_AsDouble(v);
        if (number == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();  // an integer past a double's range
          err(cat(where, " must be at most ", kSpecMagnitude, " in magnitude"));
        }
        // A YAML .nan or .inf would reach the bill's totals and the project
        // file, which cannot hold it.
        if (!std::isfinite(number)) err(cat(where, " must be a finite number"));
        if (std::abs(number) > kSpecMagnitude) err(cat(where, " must be at most ", kSpecMagnitude, " in magnitude"));
        // A negative angle such as "tilt_deg: -5" is allowed, but "reach_mm: -5" is refused.
        if (quantity == Quantity::Size && number < 0) err(cat(where, " must not be negative"));
        // Specs are kept in manifest order; spec() later returns the first one with a given name.
        meta.specs.emplace_back(*key, number);
      }
    }
  }
  // When "frames" is missing, this object is empty and every lookup on it below yields nothing.
  nb::object frames = item_of(doc, "frames");
  for (const nb::object& a : items_of_list(item_of(frames, "arms")))
    if (auto arm = read_arm(a, false)) bits.arms.push_back(std::move(*arm));
  for (const nb::object& g : items_of_list(item_of(frames, "groups")))
    if (auto group = read_arm(g, true)) bits.groups.push_back(std::move(*group));
  {
    // All or nothing: every entry a list of names, only the pairs kept.
    nb::object pairs = item_of(item_of(doc, "self_collision"), "allowed_pairs");
    std::vector<std::pair<std::string, std::string>> kept;
    bool well_formed = pairs.is_valid() && (PyList_Check(pairs.ptr()) || PyTuple_Check(pairs.ptr()));
    for (const nb::object& p : well_formed ? items_of_list(pairs) : std::vector<nb::object>{}) {
      const bool is_list = PyList_Check(p.ptr()) || PyTuple_Check(p.ptr());
      std::vector<std::string> names = str_list(p);
      // An entry that is not a list, or one holding a non-str, drops the whole set. Entries of
      // other lengths are only skipped, so [[a, b], [c]] keeps (a, b), but [[a, b], [c, 5]] keeps
      // nothing.
      if (!is_list || (names.empty() && PySequence_Size(p.ptr()) != 0)) {
        well_formed = false;
        break;
      }
      if (names.size() == 2) kept.emplace_back(names[0], names[1]);
    }
    if (well_formed) bits.allowed_pairs = std::move(kept);
  }
  auto id = str_of(item_of(doc, "id"));
  if (!id) err("manifest requires id");
  bits.id = std::move(*id);
  bits.tcp_default = str_of(item_of(frames, "tcp_default"));
  bits.flange_frame = str_of(item_of(frames, "flange_frame"));
  bits.mount_frame = str_of(item_of(frames, "mount_frame"));
  bits.camera_frames = str_list(item_of(frames, "camera_frames"));
  bits.lidar_frames = str_list(item_of(frames, "lidar_frames"));
  bits.grasp_frames = str_list(item_of(frames, "grasp_frames"));
  meta.manufacturer = str_of(item_of(item_of(doc, "manufacturer"), "name"));
  meta.product = str_of(item_of(doc, "name"));
  meta.category = str_of(item_of(doc, "category"));
  return bits;
}

// ---- Package loading ---------------------------------------------------------------

void validate_format(const std::optional<std::string>& format) {
  // Omitting the format is allowed; load_package then prefers URDF.
  if (format && *format != "urdf" && *format != "usd")
    err(cat("unknown format `", *format, "`; pass \"urdf\", \"usd\", or omit it"));
}

// Frame lookup used by every manifest name. An exact link name wins. Otherwise links whose last
// '/' piece equals the frame's leaf are collected; if the frame has a prefix, the link must also
// start with that prefix followed by '/'. The result is nothing when no link or several links
// remain.
std::optional<LinkIndex> resolve_frame(const RobotModel& model, std::string_view frame) {
  if (auto exact = model.link_index(frame)) return exact;
  const std::size_t slash = frame.rfind('/');
  const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : frame.substr(0, slash);
  const std::string_view leaf = slash == std::string_view::npos ? frame : frame.substr(slash + 1);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < model.links.size(); ++i) {
    const std::string_view name = model.links[i].name;
    const std::size_t s = name.rfind('/');
    if ((s == std::string_view::npos ? name : name.substr(s + 1)) != leaf) continue;
    if (!prefix.empty() && !(name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/'))
      continue;
    candidates.push_back(i);
  }
  // A leaf name without a prefix prefers the one link rooted at '/'. For example, "tool0" against
  // "/arm/tool0" and "gripper/tool0" picks "/arm/tool0".
  if (prefix.empty()) {
    std::optional<std::size_t> rooted;
    std::size_t n_rooted = 0;
    for (const std::size_t c : candidates)
      if (model.links[c].name.starts_with('/')) {
        rooted = c;
        ++n_rooted;
      }
    if (n_rooted == 1) return LinkIndex(*rooted);
  }
  if (candidates.size() == 1) return LinkIndex(candidates.front());
  return std::nullopt;
}

namespace {

// Decides which containment rules check_model_file applies and whether mesh names are checked.
enum class Origin { Downloaded, Local };

struct Place {
  Origin origin;
  // For a download the package is snapshot/id and the base is the snapshot, because index asset
  // paths start at the catalog root. For a local package both are the package directory.
  fs::path package;   // the package directory
  fs::path base;      // the asset base
};

RobotModel load_package(const Place& place, const IndexEntry& entry, std::string& revision,
                        const std::optional<std::string>& format, const std::optional<fs::path>& catalog_root,
                        std::vector<std::string>& chain);
RobotModel from_local(const std::string& path, const std::optional<std::string>& format,
                      const std::optional<fs::path>& catalog_root, std::vector<std::string>& chain);

// A model file of a package, refused when it lies elsewhere: a local
// package's files stay inside the package; a downloaded one's directory
// stays in the snapshot and the file itself there or in the hub client's
// store of file contents beside it.
void check_model_file(const Place& place, const fs::path& file, std::string_view id, std::string_view named) {
  // Missing files pass here and fail later in the model reader. canonical resolves links, so a
  // file linked out of its allowed root is caught.
  std::error_code ec;
  const fs::path canonical_file = fs::canonical(file, ec);
  if (ec) return;  // not there: the reader reports it
  const fs::path dir = fs::canonical(file.parent_path(), ec);
  if (ec) return;
  bool ok;
  if (place.origin == Origin::Local) {
    const fs::path root = fs::canonical(place.package, ec);
    ok = !ec && inside(canonical_file, root);
  } else {
    const fs::path root = fs::canonical(place.base, ec);
    // The hub cache stores snapshot files as links into a sibling "blobs" directory two levels
    // above the snapshot directory. The file may resolve there, but its directory must still be
    // inside the snapshot.
    ok = !ec && inside(dir, root) &&
         (inside(canonical_file, root) || inside(canonical_file, root.parent_path().parent_path() / "blobs"));
  }
  if (!ok) err(cat("catalog package `", id, "`: model `", named, "` lies outside the package"));
}

// The mesh and texture names of a downloaded URDF must stay inside its
// package: no absolute name and none that climbs out.
void check_meshes(const fs::path& urdf, const fs::path& package, std::string_view id) {
  // Collects every mesh and texture name the URDF reader would open. The identity callback
  // rewrites nothing; it only records the names.
  auto text = zorvane_base::read_whole_file(urdf, {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!text) return;  // the reader reports it
  std::vector<std::string> names;
  auto scanned = zorvane_model::mesh_path::rewrite_urdf_filenames(
      *text, [&](const std::string& name) -> zorvane_base::Result<std::string, zorvane_model::MeshPathError> {
        names.push_back(name);
        return name;
      });
  if (!scanned) return;
  const fs::path pkg = package.lexically_normal();
  for (const std::string& name : names) {
    std::string resolved = zorvane_model::mesh_path::resolve(name, urdf.parent_path(), {});
    if (resolved.starts_with("package://")) continue;  // unresolved: nothing is read
    const fs::path p = fs::path(resolved).lexically_normal();
    if (name.starts_with("/") || name.starts_with("file://") || !inside(p, pkg))
      err(cat("catalog package `", id, "`: mesh `", name, "` lies outside the package"));
  }
}

// The frame a manifest names, as a link; a name that is no link warns.
std::optional<LinkIndex> manifest_frame(const RobotModel& m, std::string_view id, std::string_view label,
                                        const std::optional<std::string>& frame) {
  // An unset frame is not a warning; only a name that fails to resolve is.
  if (!frame) return std::nullopt;
  if (auto l = resolve_frame(m, *frame)) return l;
  warn(id, cat("manifest ", label, " `", *frame, "` is not a link; ignored"));
  return std::nullopt;
}

// Holds references to assemble_kit's arguments, so it must not outlive that call. `revisions`
// collects each component's revision in load order for the local kit revision.
struct KitContext {
  const std::string& kit_id;
  const std::string& revision;
  const std::optional<fs::path>& catalog_root;
  const std::optional<std::string>& format;
  std::vector<std::string>& chain;
  std::vector<std::string> revisions;
};

// Loads one kit component by id and checks that the result carries that id.
RobotModel load_component(KitContext& k, const std::string& component) {
  RobotModel model;
  // Only revisions beginning with "local-sha256:" make this kit local, and its components are then
  // read from catalog_root.
  if (k.revision.starts_with("local-sha256:")) {
    if (!k.catalog_root)
      err("local kits need catalog_root pointing to the directory containing component catalog IDs");
    std::error_code ec;
    const fs::path path = fs::canonical(*k.catalog_root / component, ec);
    if (ec) err(cat("kit component ", component, ": ", os_text(ec)));
    const fs::path root = fs::canonical(*k.catalog_root, ec);
    if (ec) err(os_text(ec));
    // The component id is joined onto catalog_root and resolved; one that climbs out, for example
    // through "..", is refused.
    if (!inside(path, root)) err(cat("kit component ", component, " escapes catalog_root"));
    model = from_local(path.string(), k.format, root, k.chain);
  } else {
    // A downloaded kit fetches each component at the kit's own commit sha, so all parts come from
    // the same catalog state.
    Download d = download_package(component, k.revision);
    // Copied because load_package may rewrite the revision it is given, and d.sha must stay
    // intact.
    std::string sha = d.sha;
    model = load_package(Place{Origin::Downloaded, d.snapshot / d.entry.id, d.snapshot}, d.entry, sha, k.format,
                         std::nullopt, k.chain);
  }
  const auto* c = std::get_if<zorvane_model::RobotSource::Catalog>(&model.source.kind);
  // A component whose package resolves to a different id, or whose model has no catalog
  // provenance, is refused.
  if (!c || c->id != component) err(cat("kit component identity mismatch: expected ", component));
  k.revisions.push_back(c->revision);
  return model;
}

RobotModel assemble_kit(const zorvane_model::kit::KitSpec& kit, const IndexEntry& entry, std::string& revision,
                        const std::optional<std::string>& format, const std::optional<fs::path>& catalog_root,
                        std::vector<std::string>& chain) {
  // The base is loaded first and each attachment is welded onto the growing composite in manifest
  // order. A later attachment's parent_frame can therefore name a frame of an earlier one under
  // its alias prefix.
  KitContext k{entry.id, revision, catalog_root, format, chain, {}};
  RobotModel composite = load_component(k, kit.base);
  for (const zorvane_model::kit::KitAttachment& a : kit.attachments) {
    RobotModel part = load_component(k, a.package);
    const auto q = a.offset.quaternion();
    const auto parent = resolve_frame(composite, a.parent_frame);
    if (!parent) err(cat("kit parent frame ", a.parent_frame, " is missing or ambiguous"));
    const auto mount = resolve_frame(part, a.mount_frame);
    if (!mount) err(cat("kit mount frame ", a.mount_frame, " is missing or ambiguous"));
    zorvane_model::AttachToolOptions options;
    // The resolved links' exact names are passed, so attach_tool does no name matching of its own.
    options.flange = composite.links[parent->value()].name;
    options.mount = part.links[mount->value()].name;
    // Each attachment's links are renamed under "alias/", which keeps two copies of the same
    // component apart.
    options.prefix = a.alias + "/";
    auto welded = zorvane_model::attach_tool(composite, part, zorvane_base::Pose::from_xyz_quat(a.offset.xyz, q),
                                             options);
    if (!welded) err(cat("kit ", entry.id, " attachment ", a.alias, ": ", welded.error().message()));
    composite = std::move(*welded);
  }
  // A local kit's revision is recomputed by Python from its own revision and those of its
  // components. A downloaded kit keeps the commit sha.
  if (revision.starts_with("local-sha256:")) {
    nb::list revisions;
    for (const std::string& r : k.revisions) revisions.append(text_to_py(r));
    nb::object answer =
        nb::module_::import_("zorvane.catalog").attr("_kit_revision")(text_to_py(revision), revisions);
    revision = to_text(answer.ptr());
  }
  return composite;
}

RobotModel load_package(const Place& place, const IndexEntry& entry, std::string& revision,
                        const std::optional<std::string>& format, const std::optional<fs::path>& catalog_root,
                        std::vector<std::string>& chain) {
  const std::string& id = entry.id;
  // Checked before the manifest is read. For example, with chain ["a", "b"], loading "a" again
  // fails with `["a", "b"] -> a`; 32 nested packages also stop the load.
  if (chain.size() >= kChainLimit || std::find(chain.begin(), chain.end(), id) != chain.end())
    err(cat("cyclic or too deeply nested kit dependency: ", quoted_list(chain), " -> ", id));
  chain.push_back(id);
  ManifestBits bits = read_manifest(place.package);
  // The manifest's id must equal the index or _package_info id, so a package copied under another
  // name is refused.
  if (bits.id != id) err(cat("package identity mismatch: expected ", id, ", found ", bits.id));

  RobotModel model;
  if (bits.meta.kit) {
    model = assemble_kit(*bits.meta.kit, entry, revision, format, catalog_root, chain);
  } else {
    const std::optional<std::string>* chosen = nullptr;
    std::string_view wanted;
    // An explicit format requires that model. Without one, URDF is chosen when it exists and USD
    // otherwise.
    if (format == std::optional<std::string>("usd")) {
      chosen = &entry.usd;
      wanted = "usd";
    } else if (format == std::optional<std::string>("urdf")) {
      chosen = &entry.urdf;
      wanted = "urdf";
    } else {
      chosen = entry.urdf ? &entry.urdf : &entry.usd;
      wanted = "urdf or usd";
    }
    if (!*chosen) err(cat("catalog package `", id, "` ships no ", wanted, " model"));
    const fs::path file = place.base / **chosen;
    // Checked before reading, so a model path linked outside the package or snapshot is never
    // opened.
    check_model_file(place, file, id, **chosen);
    // Compares addresses to tell which optional was chosen, which also covers the default case.
    if (chosen == &entry.usd) {
      auto imported = zorvane_usd::articulation::import_robot(path_text(file), {});
      if (!imported) err(cat(path_text(file), ": ", imported.error().message()));
      for (const std::string& w : imported->warnings) warn(id, w);
      model = std::move(imported->model);
    } else {
      // Local packages skip the mesh check; only downloaded URDFs have their mesh names vetted.
      if (place.origin == Origin::Downloaded) check_meshes(file, place.package, id);
      auto loaded = RobotModel::from_urdf_file(file);
      if (!loaded) err(cat(path_text(file), ": ", loaded.error().message()));
      model = std::move(*loaded);
    }
  }

  const auto tcp = manifest_frame(model, id, "tcp_default", bits.tcp_default);
  const auto flange = manifest_frame(model, id, "flange_frame", bits.flange_frame);
  const auto mount = manifest_frame(model, id, "mount_frame", bits.mount_frame);
  // A kit is used as one tool, so its mount and tool point must both name links of the assembled
  // model.
  if (bits.meta.kit && (!tcp || !mount)) err("kit must declare resolvable frames.mount_frame and frames.tcp_default");
  // A kit grasps where its components do (welding keeps their grasp
  // frames under their aliases, as attaching the same tool by hand does),
  // and wherever its own manifest adds.
  const std::vector<LinkIndex> welded = bits.meta.kit ? model.grasp_frames : std::vector<LinkIndex>{};
  std::vector<LinkIndex> grasp = welded;
  for (const std::string& g : bits.grasp_frames)
    if (auto l = manifest_frame(model, id, "grasp_frames", g))
      if (std::find(welded.begin(), welded.end(), *l) == welded.end()) grasp.push_back(*l);

  struct Arm {
    const ManifestArm* declared;
    LinkIndex tip;
    std::optional<LinkIndex> flange;
  };
  std::vector<Arm> arms;
  // Arms come first and then groups, and each becomes a planning group in this order.
  for (const auto* list : {&bits.arms, &bits.groups})
    for (const ManifestArm& a : *list) {
      const auto tip = resolve_frame(model, a.tip);
      if (!tip) {
        warn(id, cat("manifest arms[].tcp_default `", a.tip, "` is not a link; ignored"));
        // A tip that names no link stops the whole load, unlike the other frames, which are only
        // warned about.
        err(cat("catalog `", id, "`: group `", a.name, "` tips at `", a.tip, "`, which is not a link"));
      }
      arms.push_back({&a, *tip, manifest_frame(model, id, "arms[].flange_frame", a.flange)});
    }

  if (bits.meta.mounting) {
    mounting::MountingSpec& spec = *bits.meta.mounting;
    std::map<std::string, std::string> exact;
    // Interface frames are rewritten to exact link names. Requirements naming the same text are
    // rewritten to match, so later checks such as with_catalog_mounting need no leaf lookup.
    for (mounting::MountInterface& face : spec.interfaces) {
      const auto l = resolve_frame(model, face.frame);
      if (!l) {
        warn(id, cat("manifest mounting.interfaces[].frame `", face.frame, "` is not a link; ignored"));
        err(cat("catalog `", id, "`: mounting frame `", face.frame, "` does not exist or is ambiguous"));
      }
      exact[face.frame] = model.links[l->value()].name;
      face.frame = model.links[l->value()].name;
    }
    for (mounting::MountRequirement& r : spec.requirements)
      if (auto it = exact.find(r.frame); it != exact.end()) r.frame = it->second;
    // Validated after the rewrite, so cross-references between interfaces and requirements compare
    // the exact names.
    ok_or_raise(spec.validate(bits.meta.sources, bits.meta.order));
  }

  model.tcp = tcp;
  model.flange = flange;
  model.mount = mount;
  model.grasp_frames = grasp;

  std::vector<zorvane_model::CatalogArm> catalog_arms;
  for (const Arm& a : arms) {
    const ManifestArm& d = *a.declared;
    std::optional<std::string> flange_name;
    if (a.flange) flange_name = model.links[a.flange->value()].name;
    const std::string tip_name = model.links[a.tip.value()].name;
    // Each call returns a new model; a failure names the group. Empty joints pass nullopt, leaving
    // the joint choice to define_group.
    auto defined = model.define_group(d.name, tip_name,
                                      d.joints.empty() ? std::nullopt : std::optional(d.joints), flange_name);
    if (!defined) err(cat("catalog `", id, "`: group `", d.name, "`: ", defined.error().message()));
    model = std::move(*defined);
    catalog_arms.push_back({d.name, tip_name, d.joints, flange_name});
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [a, b] : bits.allowed_pairs) {
    const auto la = resolve_frame(model, a);
    const auto lb = resolve_frame(model, b);
    if (!la || !lb) {
      // Unlike a group tip, an unknown link in an allowed pair only warns and drops that pair.
      warn(id, cat("self_collision pair `", a, "` x `", b, "` names a link the model does not have; ignored"));
      continue;
    }
    pairs.emplace_back(model.links[la->value()].name, model.links[lb->value()].name);
  }
  auto allowed = zorvane_model::allow_collisions(model, pairs);
  if (!allowed) err(cat("catalog `", id, "`: ", allowed.error().message()));
  model = std::move(*allowed);

  if (bits.meta.kit) {
    const std::vector<std::string_view> pieces = split(id, '/');
    // A kit is named after the third piece of its id: "vendor/line/gripper-kit/r1" gives
    // "gripper-kit". An id with fewer pieces is used whole.
    model.name = pieces.size() >= 3 ? std::string(pieces[2]) : id;
  }

  // Frames are recorded by link name, not index, so the provenance stays readable without the
  // model's link order.
  zorvane_model::RobotSource::Catalog provenance;
  provenance.id = id;
  provenance.revision = revision;
  const auto name_of = [&](const std::optional<LinkIndex>& l) {
    return l ? std::optional(model.links[l->value()].name) : std::nullopt;
  };
  provenance.tcp = name_of(model.tcp);
  provenance.flange = name_of(model.flange);
  provenance.mount = name_of(model.mount);
  for (LinkIndex g : model.grasp_frames) provenance.grasp.push_back(model.links[g.value()].name);
  provenance.arms = std::move(catalog_arms);
  provenance.allowed_collisions = std::move(pairs);
  provenance.meta = std::move(bits.meta);
  // The loader's own source (URDF, USD or kit composite) is kept as the inner source of the
  // catalog record.
  provenance.inner = std::move(model.source);
  model.source = zorvane_model::RobotSource(std::move(provenance));
  // Popped only on success; after an error the chain is dropped with its top-level caller.
  chain.pop_back();
  return model;
}

RobotModel from_local(const std::string& path, const std::optional<std::string>& format,
                      const std::optional<fs::path>& catalog_root, std::vector<std::string>& chain) {
  std::error_code ec;
  // Resolving links first means the package id and the root inference below see the real
  // directory.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) err(cat(path, ": ", os_text(ec)));
  nb::object pathlib_path = nb::module_::import_("pathlib").attr("Path")(text_to_py(path_text(canonical)));
  nb::object info = nb::module_::import_("zorvane.catalog").attr("_package_info")(pathlib_path);
  // _package_info must return (id, urdf, usd, revision); any other shape is a type error naming
  // the value.
  if (!PyTuple_Check(info.ptr()) || PyTuple_Size(info.ptr()) != 4)
    raise_type(cat("_package_info returned ", to_text(nb::repr(info).ptr()), ", not (id, urdf, usd, revision)"));
  const auto opt = [&](int i) -> std::optional<std::string> {
    PyObject* o = PyTuple_GetItem(info.ptr(), i);
    if (o == Py_None) return std::nullopt;
    return to_text(o);
  };
  // Distribution stays empty: the public-only check applies to downloads alone.
  IndexEntry entry{to_text(PyTuple_GetItem(info.ptr(), 0)), "", opt(1), opt(2)};
  std::string revision = to_text(PyTuple_GetItem(info.ptr(), 3));
  std::optional<fs::path> root = catalog_root;
  if (!root) {
    // The package lies at root/{id}: four levels below the catalog root.
    const std::vector<std::string_view> pieces = split(entry.id, '/');
    fs::path at = canonical;
    bool matches = !entry.id.empty();
    for (auto it = pieces.rbegin(); matches && it != pieces.rend(); ++it) {
      if (at.filename() != fs::path(*it)) matches = false;
      at = at.parent_path();
    }
    if (matches) {
      fs::path up = canonical;
      for (int i = 0; i < 4 && matches; ++i) {
        // Stops at the filesystem root, so a path with fewer than four parents leaves no root
        // instead of reaching past it.
        if (up == up.root_path()) matches = false;
        up = up.parent_path();
      }
      if (matches) root = up;
    }
  }
  return load_package(Place{Origin::Local, canonical, canonical}, entry, revision, format, root, chain);
}

}  // namespace

RobotModel from_catalog(const std::string& id, const std::optional<std::string>& revision,
                        const std::optional<std::string>& format) {
  validate_format(format);
  // The format is checked before any network access, so a bad argument fails at once.
  Download d = download_package(id, revision);
  std::vector<std::string> chain;
  // load_package may rewrite the revision, so it gets a copy, not d.sha.
  std::string sha = d.sha;
  return load_package(Place{Origin::Downloaded, d.snapshot / d.entry.id, d.snapshot}, d.entry, sha, format,
                      std::nullopt, chain);
}

RobotModel from_package(const std::string& path, const std::optional<std::string>& format,
                        const std::optional<std::string>& catalog_root) {
  validate_format(format);
  std::vector<std::string> chain;
  // A given catalog_root skips the inference from_local would otherwise make.
  return from_local(path, format, catalog_root ? std::optional(fs::path(*catalog_root)) : std::nullopt, chain);
}

// ---- Cameras and lidars -------------------------------------------------------------

namespace {

// Returns the first spec with that name, or nothing; units are as the manifest key says.
std::optional<double> spec(const zorvane_model::CatalogMeta& meta, std::string_view name) {
  for (const auto& [n, v] : meta.specs)
    if (n == name) return v;
  return std::nullopt;
}

// Truncated toward zero, saturating at the 32-bit range.
std::uint32_t saturate(double v) {
  // Also catches NaN, since NaN > 0 is false. Examples: 1920.7 gives 1920, -3 gives 0, and 5e9
  // gives 4294967295.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The sensor frame relative to the mount face (or the root), or nothing
// with a warning when no listed name is a link.
std::optional<zorvane_base::Pose> sensor_offset(const std::string& id, const std::optional<std::string>& revision,
                                                const std::vector<std::string>& frames, const std::string& resolved_id,
                                                std::string_view warning) {
  // Loads the whole robot model just to place the sensor, at the same requested revision, with
  // every actuated joint at zero.
  const RobotModel model = from_catalog(id, revision, std::nullopt);
  const std::vector<double> q(model.actuated.size(), 0.0);
  auto poses = zorvane_kin::forward_kinematics_with_base(model, q, zorvane_base::Pose::identity());
  if (!poses) err(cat("expected ", model.actuated.size(), " joint positions, got ", q.size()));
  std::optional<LinkIndex> sensor;
  // Names are tried in list order. The first exact link name, or the first whose leaf matches
  // exactly one link, wins; there is no prefix or rooted-link rule here.
  for (const std::string& name : frames) {
    if (auto exact = model.link_index(name)) {
      sensor = exact;
      break;
    }
    std::optional<std::size_t> only;
    std::size_t n = 0;
    for (std::size_t i = 0; i < model.links.size(); ++i) {
      const std::string_view link = model.links[i].name;
      const std::size_t s = link.rfind('/');
      if ((s == std::string_view::npos ? link : link.substr(s + 1)) == name) {
        only = i;
        ++n;
      }
    }
    if (n == 1) {
      sensor = LinkIndex(*only);
      break;
    }
  }
  if (!sensor) {
    warn(resolved_id, warning);
    return std::nullopt;
  }
  // With no mount frame, the offset is taken from the model's base, which is placed at the
  // identity.
  const zorvane_base::Pose X_WM = model.mount ? (*poses)[model.mount->value()] : zorvane_base::Pose::identity();
  return X_WM.inverse() * (*poses)[sensor->value()];
}

}  // namespace

CameraPackage camera_from_catalog(const std::string& id, const std::optional<std::string>& revision) {
  Download d = download_package(id, revision);
  ManifestBits bits = read_manifest(d.snapshot / d.entry.id);
  CameraPackage out;
  const auto w = spec(bits.meta, "resolution_h_px");
  const auto h = spec(bits.meta, "resolution_v_px");
  // Both figures must be present and at least 1 pixel; otherwise resolution_valid stays false.
  if (w && h && *w >= 1 && *h >= 1) {
    out.resolution_valid = true;
    out.resolution = {saturate(*w), saturate(*h)};
  }
  if (!bits.camera_frames.empty()) {
    if (auto X_MO = sensor_offset(id, revision, bits.camera_frames, d.entry.id,
                                  "no camera_frames entry matches a link; the optical axis stays at the mount face")) {
      // The package's optical frame looks along +z with +y down; the
      // system's camera looks along -z with +y up: a half turn about x.
      zorvane_base::Pose half_turn;
      // The quaternion (w 0, x 1, y 0, z 0) is a 180-degree turn about x. It flips both the y and
      // z axes, which maps the package's frame to the system's.
      half_turn.rotation = Eigen::Quaterniond(0, 1, 0, 0);
      out.optical = *X_MO * half_turn;
    }
  }
  // The field of view stays in degrees, while the ranges are converted from millimetres to metres.
  out.fov = spec(bits.meta, "fov_h_deg");
  if (auto v = spec(bits.meta, "min_range_mm")) out.near = *v / 1000;
  if (auto v = spec(bits.meta, "max_range_mm")) out.far = *v / 1000;
  out.id = d.entry.id;
  out.revision = d.sha;
  out.meta = std::move(bits.meta);
  return out;
}

LidarPackage lidar_from_catalog(const std::string& id, const std::optional<std::string>& revision) {
  Download d = download_package(id, revision);
  ManifestBits bits = read_manifest(d.snapshot / d.entry.id);
  LidarPackage out;
  const auto lo = spec(bits.meta, "min_range_mm");
  const auto hi = spec(bits.meta, "max_range_mm");
  // Set only when 0 < min < max. For example, min 100 and max 30000 give 0.1 to 30 m.
  if (lo && hi && *lo > 0 && *hi > *lo) out.range = std::array<double, 2>{*lo / 1000, *hi / 1000};
  if (!bits.lidar_frames.empty())
    out.scan_origin = sensor_offset(id, revision, bits.lidar_frames, d.entry.id,
                                    "no lidar_frames entry matches a link; the scan origin stays at the mount face");
  out.fov = spec(bits.meta, "scan_fov_deg");
  out.resolution = spec(bits.meta, "angular_resolution_deg");
  const auto channels = spec(bits.meta, "channels");
  const auto vfov = spec(bits.meta, "vfov_deg");
  // A multi-channel lidar needs at least two channels and a vertical field of view; the count is
  // rounded before saturating, so 15.6 gives 16.
  if (channels && vfov && *channels >= 2) {
    out.channels_valid = true;
    out.channels = saturate(std::round(*channels));
    out.vfov = vfov;
  }
  out.id = d.entry.id;
  out.revision = d.sha;
  out.meta = std::move(bits.meta);
  return out;
}

// ---- catalog_package ------------------------------------------------------------------

namespace {

constexpr Callable kCatalogPackage{
    "catalog_package", "(id, *, revision=None)",
    "The catalog package directory for `id` (exact or an unambiguous\n"
    "shorthand), downloaded whole at one catalog commit (`revision`, or the\n"
    "newest), so callers need neither the hub client's internals nor a\n"
    "hand-written snapshot path. For products that are not robots: a\n"
    "body-in-white, a fixture. Needs `pip install zorvane[catalog]`."};
// Returns the downloaded package directory as text, without loading a model or reading the
// manifest.
nb::object catalog_package(Args& a) {
  const std::string id = a.text("id");
  const auto revision = a.opt_text("revision");
  Download d = download_package(id, revision);
  return text_to_py(path_text(d.snapshot / d.entry.id));
}

}  // namespace

void register_catalog_package(nb::module_& m) { def_function<kCatalogPackage, catalog_package>(m); }

// ---- Records on robots -----------------------------------------------------------------

RobotModel with_catalog_mounting(const RobotModel& model, const std::string& json_text) {
  // Replaces the mounting, order and sources recorded on a catalog model, checking them against
  // that model first.
  auto snapshot = mounting::read_mounting_snapshot(json_text);
  if (!snapshot) err(cat("catalog mounting snapshot: ", snapshot.error().message()));
  if (snapshot->mounting) {
    ok_or_raise(snapshot->mounting->validate(snapshot->sources, snapshot->order));
    // Package loading stored exact link names: no lookup by leaf here.
    for (const mounting::MountInterface& face : snapshot->mounting->interfaces)
      if (!model.link_index(face.frame)) err(cat("mounting frame `", face.frame, "` does not exist"));
  }
  // Only a model whose outer source is a catalog record can carry this snapshot.
  if (!std::holds_alternative<zorvane_model::RobotSource::Catalog>(model.source.kind))
    err("catalog mounting snapshot requires a catalog model");
  // Works on a copy, so the caller's model is left unchanged; the other catalog fields are kept.
  RobotModel copy = model;
  auto& meta = std::get<zorvane_model::RobotSource::Catalog>(copy.source.kind).meta;
  meta.mounting = std::move(snapshot->mounting);
  meta.order = std::move(snapshot->order);
  meta.sources = std::move(snapshot->sources);
  return copy;
}

// Rebuilds a model from a saved robot-source record, with USD sources re-imported through the
// loader below.
RobotModel model_from_source_json(const std::string& json_text) {
  namespace project = zorvane_scene::project;
  auto source = json::from_text<project::RobotSourceMsg>(json_text);
  if (!source) err(cat("robot source: ", source.error().message()));
  // Imported as saved: default options but the articulation root, the
  // warnings dropped.
  const project::UsdLoader load_usd = [](const std::string& path, const std::string& articulation_root)
      -> zorvane_base::Result<RobotModel, std::string> {
    zorvane_usd::articulation::RobotImportOptions options;
    options.articulation_root = articulation_root;
    auto imported = zorvane_usd::articulation::import_robot(path, options);
    if (!imported) return std::unexpected(imported.error().message());
    return std::move(imported->model);
  };
  // Errors from rebuilding the model are raised through ok_or_raise.
  return ok_or_raise(project::model_from_source(*source, load_usd));
}

}  // namespace _core::catalog
