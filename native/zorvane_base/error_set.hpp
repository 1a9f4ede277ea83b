#pragma once
// The shell every error set shares: a variant of small structs, one per
// kind of error. The struct is the kind: callers ask `e.is<scene_error::
// BadMount>()` or `e.get_if<...>()`, so no second list of kinds can fall out
// of step with the variant. Each set derives from the shell and declares its
// own message() (the display text, exactly) and debug() (the debug form),
// both defined out of line:
//
//   class SceneError : public zorvane_base::ErrorSet<scene_error::WrongDof, ...> {
//    public:
//     using ErrorSet::ErrorSet;
//     std::string message() const;
//     std::string debug() const;
//   };

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvane_base {

template <class... Kinds>
class ErrorSet {
 public:
  using Variant = std::variant<Kinds...>;
  static constexpr std::size_t kKinds = sizeof...(Kinds);

  // Built from any of its structs: SceneError(scene_error::UnknownRobot{"arm"}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ErrorSet(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return m_v; }
  // The position of the kind in the variant, for tables of names.
  std::size_t index() const { return m_v.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_v);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&m_v);
  }

  // Defined as deleted when a kind's struct has no equality.
  friend bool operator==(const ErrorSet&, const ErrorSet&) = default;

 protected:
  Variant m_v;
};

}  // namespace zorvane_base
