#pragma once
// The number checks of the conversions from records into scene values.
// JSON cannot carry a non-finite number, but records also come from Python
// and from C++ callers; a record converted into the scene must hold only
// finite numbers, and its sizes, radii, speeds and periods must not be
// negative, so nothing the scene could not save or simulate gets in. The
// first failure is kept, naming the owner and the field by its record keys
// ("device `belt`: zone_size[1]"). Field names are built only on failure.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire::detail {

// "stops[2]"
inline std::string indexed(std::string_view field, std::size_t i) {
  return zorvane_base::cat(field, "[", static_cast<unsigned long long>(i), "]");
}

class NumberCheck {
 public:
  // `owner` leads every message ("device `belt`").
  explicit NumberCheck(std::string owner) : owner_(std::move(owner)) {}

  // Any finite number. `field` is a key path, or a callable giving one.
  template <class Field>
  void finite(Field&& field, double v) {
    if (!error_ && !std::isfinite(v)) error_ = WireError(wire_error::NonFinite{what(field), v});
  }
  // A finite number that is zero or more (-0 passes): sizes, radii, speeds
  // and periods. Written so that NaN fails.
  template <class Field>
  void not_negative(Field&& field, double v) {
    if (!error_ && !(std::isfinite(v) && v >= 0)) error_ = WireError(wire_error::Negative{what(field), v});
  }

  template <std::size_t N>
  void finite(std::string_view field, const std::array<double, N>& v) {
    for (std::size_t i = 0; i < N; ++i) finite([&] { return indexed(field, i); }, v[i]);
  }
  template <std::size_t N>
  void not_negative(std::string_view field, const std::array<double, N>& v) {
    for (std::size_t i = 0; i < N; ++i) not_negative([&] { return indexed(field, i); }, v[i]);
  }
  // Absent passes.
  template <class T>
  void finite(std::string_view field, const std::optional<T>& v) {
    if (v) finite(field, *v);
  }
  template <class T>
  void not_negative(std::string_view field, const std::optional<T>& v) {
    if (v) not_negative(field, *v);
  }
  // A pose's position; its quaternion is normalised on the way in, where a
  // component that is not a number gives the identity.
  void pose(std::string_view field, const PoseMsg& p) {
    for (std::size_t i = 0; i < 3; ++i)
      finite([&] { return indexed(zorvane_base::cat(field, ".position"), i); }, p.position[i]);
  }

  bool failed() const { return error_.has_value(); }
  // The first failure; call only when failed().
  WireError take() { return std::move(*error_); }

 private:
  template <class Field>
  std::string what(Field&& field) const {
    if constexpr (std::invocable<Field&>)
      return zorvane_base::cat(owner_, ": ", field());
    else
      return zorvane_base::cat(owner_, ": ", std::string_view(field));
  }

  std::string owner_;
  std::optional<WireError> error_;
};

}  // namespace zorvane_scene::wire::detail
