#pragma once
// The xacro expander's error set. Each variant is a small struct; XacroError
// wraps the variant and renders the texts out of line, only when asked.
// The Display text is the outermost message only; `detail` carries the
// chain of causes (the expression, the macro, the file) for debugging.

#include <cstdint>
#include <string>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_urdf {

namespace xacro_error {
// The file does not exist: "failed to resolve xacro file `{}`".
struct Resolve { std::string file; std::string detail; };
// The file exists but cannot be read (or is no regular file, or too large):
// "failed to read xacro file `{}`".
struct Read { std::string file; std::string detail; };
// The file is not well-formed XML: "failed to parse xacro XML: {detail}"
// (the parser's text, its line and column, and the file).
struct Parse { std::string detail; };
// A fault met while expanding the document: "while processing xacro file
// `{file}`, {where}: {cause}". `where` is the line of the element or text
// the fault arose in ("line 4", or "line 4 of `{}`" in another file),
// `cause` the innermost cause with what it was evaluating; either may be
// empty and is then left out.
struct Process {
  std::string file;
  std::string detail;
  std::string where = {};
  std::string cause = {};
};
}  // namespace xacro_error

class XacroError : public zorvane_base::ErrorSet<
    xacro_error::Resolve, xacro_error::Read, xacro_error::Parse, xacro_error::Process> {
 public:
  using ErrorSet::ErrorSet;

  // The outermost message, naming the construct at fault and its line.
  std::string message() const;
  // The causes, one per line, innermost first.
  const std::string& detail() const;
  // The message followed by the causes, one per line.
  std::string debug() const;
};

}  // namespace zorvane_urdf
