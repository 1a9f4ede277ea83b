#pragma once
// The interface of a controller dialect, and the number form all scripts use.

#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_export/export_error.hpp"
#include "zorvane_export/program.hpp"

namespace zorvane_export {

// Owned through std::unique_ptr and called through its virtual operations.
class ScriptBackend {
 public:
  ScriptBackend() = default;
  ScriptBackend(const ScriptBackend&) = delete;
  ScriptBackend& operator=(const ScriptBackend&) = delete;
  virtual ~ScriptBackend() = default;

  // The dialect name, e.g. "urscript".
  virtual std::string dialect() const = 0;
  // The extension of script files, without the dot.
  virtual std::string file_extension() const = 0;
  // The whole script text, or why the program cannot be written; never a
  // partial script.
  virtual zorvane_base::Result<std::string, ExportError> emit(const Program& program) const = 0;
};

// Fixed notation with six decimals (zorvane_base::fmt_fixed), correctly
// rounded, trailing zeros and a trailing point removed, "-0" written as "0":
// 1.0 -> "1", 0.25 -> "0.25", pi/2 -> "1.570796". NaN, inf and -inf keep
// their names. Unlike zorvane_base::fmt_num (shortest round-trip digits),
// scripts carry at most six decimals.
std::string fmt_num(double v);
// fmt_num appended to `out`, without a string of its own.
void append_num(std::string& out, double v);

}  // namespace zorvane_export
