#pragma once
// The error set of the wire records: a JSON text that does not read, a kind
// of message whose records have not landed yet, and the refusals of the
// conversions from records into scene values (numbers the scene must not
// store, names a record resolves against the scene).

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"
#include "zorvane_base/json/json_error.hpp"
#include "zorvane_scene/records/dynamics/dynamics_error.hpp"

namespace zorvane_scene::wire {

namespace wire_error {
// The JSON reader's error, passed on with its own text and position, after
// the caller's context and a colon when it names one ("invalid sequence
// JSON").
struct Parse { zorvane_base::json::JsonError error; std::string context = {}; };
// A message kind or record this build cannot read yet; `what` names it.
struct NotSupported { std::string what; };
// A geometry no collision shape can be built from; the whole text.
struct BadGeometry { std::string text; };
// A number the scene refuses to store: `what` names the field.
struct NonFinite { std::string what; double value = 0; };
// A size, radius, speed or period that is negative or not finite; `what`
// names the field.
struct Negative { std::string what; double value = 0; };
// Physics properties whose numbers the dynamics checks refuse.
struct BadPhysics { dynamics::DynamicsError error; };
// An attachment naming a robot or link the scene does not have.
struct UnresolvedName { std::string name; };
// An attachment to "the first robot" in a scene that has none.
struct NoRobot { std::string obstacle; };
// A motion naming a robot, or a group of its robot, the scene lacks.
struct UnknownRobot { std::string name; };
struct UnknownGroup { std::string name; };
// A motion of "the first robot" in a scene that has none.
struct NoFirstRobot {};
}  // namespace wire_error

class WireError : public zorvane_base::ErrorSet<
    wire_error::Parse, wire_error::NotSupported, wire_error::BadGeometry, wire_error::NonFinite, wire_error::Negative,
    wire_error::BadPhysics, wire_error::UnresolvedName, wire_error::NoRobot, wire_error::UnknownRobot,
    wire_error::UnknownGroup, wire_error::NoFirstRobot> {
 public:
  using ErrorSet::ErrorSet;

  // The Display text, e.g. "material metalness must be finite, got NaN".
  std::string message() const;
  // The Debug text, e.g. NonFinite("material metalness", NaN).
  std::string debug() const;
};

}  // namespace zorvane_scene::wire
