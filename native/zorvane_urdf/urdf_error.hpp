#pragma once
// The xacro expander's error set. Each variant is a small struct; XacroError
// wraps the variant and renders the texts out of line, only when asked.
// The Display text is the outermost message only; `detail` carries the
// chain of causes (the expression, the macro, the file) for debugging.

#include <cstdint>
#include <string>
#include <variant>

namespace zorvane_urdf {

namespace xacro_error {
// The file does not exist: "failed to resolve xacro file `{}`".
struct Resolve { std::string file; std::string detail; };
// The file exists but cannot be read (or is no regular file, or too large):
// "failed to read xacro file `{}`".
struct Read { std::string file; std::string detail; };
// The file is not well-formed XML: "failed to parse xacro XML".
struct Parse { std::string detail; };
// A fault met while expanding the document: "while processing xacro file `{}`".
struct Process { std::string file; std::string detail; };
}  // namespace xacro_error

class XacroError {
 public:
  using Variant = std::variant<xacro_error::Resolve, xacro_error::Read, xacro_error::Parse, xacro_error::Process>;
  // Kind mirrors the variant index.
  enum class Kind : std::uint8_t { Resolve, Read, Parse, Process };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  XacroError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }

  // The outermost message ("while processing xacro file `{}`").
  std::string message() const;
  // The causes, one per line, innermost first.
  const std::string& detail() const;
  // The message followed by the causes, one per line.
  std::string debug() const;

  friend bool operator==(const XacroError&, const XacroError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_urdf
