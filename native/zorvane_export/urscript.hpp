#pragma once
// The script language of Universal Robots controllers ("urscript"): one
// function definition holding the program's commands, for 6-axis arms.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_export/export_error.hpp"
#include "zorvane_export/program.hpp"
#include "zorvane_export/script_backend.hpp"

namespace zorvane_export::urscript {

class UrScript final : public ScriptBackend {
 public:
  std::string dialect() const override { return "urscript"; }
  std::string file_extension() const override { return "script"; }
  zorvane_base::Result<std::string, ExportError> emit(const Program& program) const override;
};

// Writes `commands` at `depth` (two blanks per level) to `out`. `counter`
// counts every command written so far, nested ones included, in the order
// they are written; it is the position an error names.
zorvane_base::Result<void, ExportError> emit_commands(std::string& out, std::span<const Command> commands,
                                                      std::size_t depth, std::size_t& counter);

// The boolean expression of a test.
std::string test_expr(const DigitalTest& test);
// The tests' expressions joined by `separator` in parentheses; "True" for none.
std::string group(std::span<const DigitalTest> tests, std::string_view separator);

// An identifier from any text: ASCII letters and digits stay, every other
// character (a multi-byte one counts once) becomes "_".
std::string sanitize_name(std::string_view name);

// Text that may stand after "#" on one line: every control character and
// every Unicode line or paragraph separator becomes one blank, so a name
// cannot end the comment line and start a statement.
std::string sanitize_comment(std::string_view text);

}  // namespace zorvane_export::urscript
