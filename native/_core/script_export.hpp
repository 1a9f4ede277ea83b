#pragma once
// The rules every robot-script export of the module shares (a planned
// trajectory's, a baked program's): the dialect table, the script options
// and their defaults, the approximations that reach the caller as Python
// warnings, the program name, the rendering, and the file an export writes.
//
// An export runs: its arguments converted; `script_backend` (the dialect
// check comes before any other value check); its own program builder;
// `script_text`; and for export_script `write_export` (export_file.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "_core/args.hpp"
#include "zorvane_export/build_program.hpp"
#include "zorvane_export/program.hpp"
#include "zorvane_export/script_backend.hpp"

namespace _core {

// The backend of a dialect named exactly (case-sensitive, untrimmed); any
// other name is a ValueError "unknown dialect {} (available: {})", the
// name quoted and the dialects joined by ", ".
const zorvane_export::ScriptBackend& script_backend(std::string_view dialect);

// The script options from the parameters speed_scale (1.0), blend_radius
// (0.0), tcp_speed (0.25), tcp_accel (1.2) and move_to_start (True), read
// in that order. Nothing is checked here: the program builders refuse
// values that are not positive.
zorvane_export::ExportOptions script_options(const Args& a);

// Issues each approximation text, in order, as a UserWarning pointing at
// the caller's caller (stack level 2); a text holding a NUL is issued as
// "sequence export warning". A warning the filter turns into an error
// stops the export there: its exception is raised.
void warn_approximations(std::span<const std::string> texts);

// The program's name replaced by `name` when given, then rendered by the
// backend; a refusal of the backend is a ValueError with its text.
std::string script_text(const zorvane_export::ScriptBackend& backend, zorvane_export::Program program,
                        const std::optional<std::string>& name);

// The program name an export to `path` takes when none is given: the last
// component's name without its extension (from its last dot on, unless
// that dot is its first character), or "" when the path ends in no plain
// name (`..`, `/`), which the backend renders as its default name.
std::string file_stem_name(std::string_view path);

}  // namespace _core
