#pragma once
// The error set of spray coating, and the checks of the coating records the
// scene stores. Each variant is a small struct; the display of every kind is
// a one-line message, rendered out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/coat/coat.hpp"
#include "zorvane_scene/toolpath/toolpath_error.hpp"

namespace zorvane_scene::coat {

namespace coat_error {
// A toolpath failure, shown as its own text.
struct Toolpath {
  toolpath::ToolpathError error;
  friend bool operator==(const Toolpath&, const Toolpath&) = default;
};
struct UnknownApplicator {
  std::string name;  // "unknown applicator `{}`"
  friend bool operator==(const UnknownApplicator&, const UnknownApplicator&) = default;
};
// A complaint about a record: the whole message.
struct Invalid {
  std::string text;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
}  // namespace coat_error

class CoatError {
 public:
  using Variant = std::variant<coat_error::Toolpath, coat_error::UnknownApplicator, coat_error::Invalid>;
  enum class Kind : std::uint8_t { Toolpath, UnknownApplicator, Invalid };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  CoatError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  static CoatError from_toolpath(toolpath::ToolpathError error) { return coat_error::Toolpath{std::move(error)}; }
  static CoatError unknown_applicator(std::string name) { return coat_error::UnknownApplicator{std::move(name)}; }
  static CoatError invalid(std::string message) { return coat_error::Invalid{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  std::string message() const;
  std::string to_string() const { return message(); }
  // Toolpath(UnknownToolpath("p")), UnknownApplicator("a"), Invalid("...").
  std::string debug() const;

  friend bool operator==(const CoatError&, const CoatError&) = default;

 private:
  Variant m_v;
};

// The first complaint about an applicator, or nothing.
// TODO(coat): the spray parameters and their checks arrive with the coating
// module; the record holds none yet.
zorvane_base::Result<void, CoatError> validate(const Applicator& applicator);

// The first complaint about a brush: an empty name, a flow that is negative
// or not finite, a lead or lag that is negative or not finite.
zorvane_base::Result<void, CoatError> validate(const Brush& brush);

}  // namespace zorvane_scene::coat
