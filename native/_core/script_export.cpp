/*
 * Implements the shared script-export helpers over a static dialect table whose single entry
 * refers to a URScript backend constant, so the reference `script_backend` returns lives as long
 * as the program. The other helpers share no state: each one reads arguments, issues warnings,
 * renders a program or derives a name on its own.
 */
#include "_core/script_export.hpp"

#include <array>
#include <vector>
#include <utility>

#include "_core/errors.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_export/urscript.hpp"

namespace _core {

using zorvane_base::cat;

namespace script_export_file {
namespace {

// Holds a reference rather than a copy, so each backend in the table must be a namespace-scope
// object like kUrScript, defined before the table.
struct Dialect {
  std::string_view name;
  const zorvane_export::ScriptBackend& backend;
};

const zorvane_export::urscript::UrScript kUrScript;
const std::array<Dialect, 1> kDialects{{{"urscript", kUrScript}}};

}  // namespace
}  // namespace script_export_file

const zorvane_export::ScriptBackend& script_backend(std::string_view dialect) {
  using namespace script_export_file;
  // Names are collected only as the scan passes them. On a match the list is discarded, and only a
  // miss reaches the error with every name gathered.
  std::vector<std::string> names;
  for (const Dialect& d : kDialects) {
    if (d.name == dialect) return d.backend;
    names.emplace_back(d.name);
  }
  raise_value(
      cat("unknown dialect ", zorvane_base::debug_str(dialect), " (available: ", zorvane_base::join(names, ", "), ")"));
}

zorvane_export::ExportOptions script_options(const Args& a) {
  zorvane_export::ExportOptions o;
  o.speed_scale = a.number("speed_scale", 1.0);
  o.blend_radius = a.number("blend_radius", 0.0);
  o.tcp_speed = a.number("tcp_speed", 0.25);
  o.tcp_accel = a.number("tcp_accel", 1.2);
  o.move_to_start = a.flag("move_to_start", true);
  return o;
}

void warn_approximations(std::span<const std::string> texts) {
  for (const std::string& text : texts) {
    // The warnings machinery takes a C string: a NUL would cut the text
    // short, so such a text is replaced as a whole.
    const bool clean = text.find('\0') == std::string::npos;
    if (PyErr_WarnEx(PyExc_UserWarning, clean ? text.c_str() : "sequence export warning", 2) != 0) raise_pending();
  }
}

std::string script_text(const zorvane_export::ScriptBackend& backend, zorvane_export::Program program,
                        const std::optional<std::string>& name) {
  if (name) program.name = *name;
  auto text = backend.emit(program);
  if (!text) raise_domain(text.error());
  return std::move(*text);
}

std::string file_stem_name(std::string_view path) {
  // The last component that is neither empty (a trailing or doubled
  // slash) nor "." (which stands for the folder before it).
  std::string_view last;
  std::size_t from = 0;
  // The <= lets one more pass run when from equals the size, which happens after a trailing slash
  // or for an empty path. There the part is empty and skipped. For "out/./prog.script", last ends
  // as "prog.script".
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(from, end - from);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (last.empty() || last == "..") return "";
  const std::size_t dot = last.rfind('.');
  // A dot at position 0 keeps the name whole, so ".bashrc" stays ".bashrc". By contrast,
  // "x.tar.gz" loses only ".gz" and gives "x.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

}  // namespace _core
