#pragma once
// The error set of connection plans: the first problem `validate` finds.
// Each variant is a small struct naming the port or link it concerns;
// ConnectionError renders the display text (message) and the debug form
// (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::connections {

namespace connections_error {
struct BadPortName { std::string port; };     // blank name or target, or a repeated name
struct RoleMismatch { std::string port; };
struct SpecNotFinite { std::string port; };   // a rated number negative or not finite
struct UnknownSignalType { std::string port; };
struct BadLogic { std::string port; };
struct MisplacedRating { std::string port; };  // consumption on a supply, capacity on a load
struct ForeignProperty { std::string port; std::string key; };  // not a property of the port's medium
struct EmptyProperty { std::string port; std::string key; };
struct MinExceedsMax { std::string port; };
struct MisplacedIo { std::string port; };      // io on a port that is no signal port of an I/O node
struct EmptyIo { std::string port; };
struct BadLinkName { std::string link; };      // blank name, source or target, or a repeated name
}  // namespace connections_error

class ConnectionError : public zorvane_base::ErrorSet<
    connections_error::BadPortName, connections_error::RoleMismatch, connections_error::SpecNotFinite,
    connections_error::UnknownSignalType, connections_error::BadLogic, connections_error::MisplacedRating,
    connections_error::ForeignProperty, connections_error::EmptyProperty, connections_error::MinExceedsMax,
    connections_error::MisplacedIo, connections_error::EmptyIo, connections_error::BadLinkName> {
 public:
  using ErrorSet::ErrorSet;

  // The display text, e.g. "p: role does not match the port medium".
  std::string message() const;
  // The debug form, e.g. RoleMismatch("p"), ForeignProperty { port: "p", key: "logic" }.
  std::string debug() const;
};

}  // namespace zorvane_scene::connections
