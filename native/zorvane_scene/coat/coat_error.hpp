#pragma once
// The error set of spray coating, and the checks of the coating records the
// scene stores. The display of every kind is a one-line message.

#include <cstdint>
#include <optional>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/coat/coat.hpp"
#include "zorvane_scene/toolpath/toolpath_error.hpp"

namespace zorvane_scene::coat {

class CoatError {
 public:
  enum class Kind : std::uint8_t {
    Toolpath,            // a toolpath failure, shown as its own text
    UnknownApplicator,   // "unknown applicator `{}`"
    Invalid,             // a complaint about a record, the whole message
  };

  static CoatError from_toolpath(toolpath::ToolpathError error) {
    CoatError e(Kind::Toolpath, error.message());
    e.m_toolpath = std::move(error);
    return e;
  }
  static CoatError unknown_applicator(std::string name) { return CoatError(Kind::UnknownApplicator, std::move(name)); }
  static CoatError invalid(std::string message) { return CoatError(Kind::Invalid, std::move(message)); }

  Kind kind() const { return m_kind; }
  // The applicator name, the complaint, or the toolpath error's text.
  const std::string& text() const { return m_text; }
  // The wrapped toolpath error (kind Toolpath only).
  const std::optional<toolpath::ToolpathError>& toolpath_error() const { return m_toolpath; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // Toolpath(UnknownToolpath("p")), UnknownApplicator("a"), Invalid("...").
  std::string debug() const;

  friend bool operator==(const CoatError&, const CoatError&) = default;

 private:
  CoatError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

  Kind m_kind;
  std::string m_text;
  std::optional<toolpath::ToolpathError> m_toolpath;
};

// The first complaint about an applicator, or nothing.
// TODO(coat): the spray parameters and their checks arrive with the coating
// module; the record holds none yet.
zorvane_base::Result<void, CoatError> validate(const Applicator& applicator);

// The first complaint about a brush: an empty name, a flow that is negative
// or not finite, a lead or lag that is negative or not finite.
zorvane_base::Result<void, CoatError> validate(const Brush& brush);

}  // namespace zorvane_scene::coat
