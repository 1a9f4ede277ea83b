#pragma once
// The error set of mounting declarations checked against a robot model.
// Each variant is a small struct; MountingError renders the display text
// (message) and the debug form (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::mounting {

namespace mounting_error {
struct UnknownLink { std::string link; };  // "unknown link `{}`"
struct NotFixed { std::string link; };     // "mounting frame `{}` must be fixed to the model root"
struct InvalidReference {};                // the carrier snapshot lacks a pinned identity, a frame or a unit pose
struct NoFlange {};                        // the carrier declares no flange and none was named
struct Declaration { std::string text; };  // the carrier's mounting declaration fails its checks: their text
}  // namespace mounting_error

class MountingError : public zorvane_base::ErrorSet<
    mounting_error::UnknownLink, mounting_error::NotFixed, mounting_error::InvalidReference,
    mounting_error::NoFlange, mounting_error::Declaration> {
 public:
  using ErrorSet::ErrorSet;

  std::string message() const;
  // UnknownLink("l"), NotFixed("l"), InvalidReference, NoFlange,
  // Declaration("text").
  std::string debug() const;
};

}  // namespace zorvane_scene::mounting
