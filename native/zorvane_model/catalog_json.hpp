#pragma once
// What the catalog records share in JSON beyond their own declarations:
// the JSON forms of their enumerations and the reading settings of a
// manifest section. A catalog record reads strictly (unknown keys refused,
// the compatibility record excepted), as an object or in its array form,
// and its enumerations read as a name or as a one-key object holding null.

#include <string_view>

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/compatibility.hpp"
#include "zorvane_model/kit.hpp"
#include "zorvane_model/mounting.hpp"

namespace zorvane_model {

// A section's text nests at most this many containers deep: the arrays or
// objects at level 128 (the section itself being level 1) are refused with
// "recursion limit exceeded", wherever they stand, `extra` included.
inline constexpr int kCatalogDepthLimit = 128;

// One catalog record (or list of them) from a whole JSON text, by the
// catalog settings; only white space may follow.
template <class T>
zorvane_base::Result<T, zorvane_base::json::JsonError> read_catalog_text(std::string_view text) {
  return zorvane_base::json::from_text<T>(text, {.depth_limit = kCatalogDepthLimit});
}

}  // namespace zorvane_model

namespace zorvane_base::json {
template <>
struct Traits<zorvane_model::kit::KitScope> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_model::kit::RepresentationStatus> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_model::compatibility::ListingStatus> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_model::mounting::InterfaceRole> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_model::mounting::detail::HoleKind> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_model::mounting::detail::LocatorKind> {
  static const EnumDesc& desc();
};
}  // namespace zorvane_base::json
