/*
 * Renders a ConnectionError as display text or as a debug form, dispatching on the variant m_v
 * with std::visit and one lambda per alternative. Most display texts open with the port name as
 * stored, followed by a colon. The two name errors instead quote the name through debug_str,
 * because the name itself may be blank or repeated. In the debug form, two local helpers build the
 * single-field and port-plus-key shapes, so each variant there is one call.
 */
#include "zorvane_scene/records/connections/connections_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::connections {

using detail::Overloaded;

std::string ConnectionError::message() const {
  using namespace connections_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  return std::visit(
      Overloaded{
          [](const BadPortName& e) { return cat("invalid or duplicate connection port: ", debug_str(e.port)); },
          [](const RoleMismatch& e) { return cat(e.port, ": role does not match the port medium"); },
          [](const SpecNotFinite& e) { return cat(e.port, ": specifications must be finite and nonnegative"); },
          [](const UnknownSignalType& e) { return cat(e.port, ": unknown signal_type"); },
          [](const BadLogic& e) { return cat(e.port, ": logic must be pnp or npn"); },
          [](const MisplacedRating& e) { return cat(e.port, ": consumption belongs to loads, capacity to supplies"); },
          [](const ForeignProperty& e) { return cat(e.port, ": ", e.key, " is not a property of this medium"); },
          [](const EmptyProperty& e) { return cat(e.port, ": ", e.key, " must be nonempty"); },
          [](const MinExceedsMax& e) { return cat(e.port, ": minimum exceeds maximum"); },
          [](const MisplacedIo& e) { return cat(e.port, ": io references belong to signal ports on I/O nodes"); },
          [](const EmptyIo& e) { return cat(e.port, ": io point and node must be nonempty"); },
          [](const BadLinkName& e) { return cat("invalid or duplicate connection: ", debug_str(e.link)); },
      },
      m_v);
}

std::string ConnectionError::debug() const {
  using namespace connections_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  // Single-field shape, e.g. BadPortName("x").
  const auto one = [](std::string_view name, const std::string& v) { return cat(name, "(", debug_str(v), ")"); };
  // Two-field shape for the errors that name a property key.
  const auto keyed = [](std::string_view name, const std::string& port, const std::string& key) {
    return cat(name, " { port: ", debug_str(port), ", key: ", debug_str(key), " }");
  };
  // The lambdas capture by reference only to reach the helpers one and keyed.
  return std::visit(Overloaded{
                        [&](const BadPortName& e) { return one("BadPortName", e.port); },
                        [&](const RoleMismatch& e) { return one("RoleMismatch", e.port); },
                        [&](const SpecNotFinite& e) { return one("SpecNotFinite", e.port); },
                        [&](const UnknownSignalType& e) { return one("UnknownSignalType", e.port); },
                        [&](const BadLogic& e) { return one("BadLogic", e.port); },
                        [&](const MisplacedRating& e) { return one("MisplacedRating", e.port); },
                        [&](const ForeignProperty& e) { return keyed("ForeignProperty", e.port, e.key); },
                        [&](const EmptyProperty& e) { return keyed("EmptyProperty", e.port, e.key); },
                        [&](const MinExceedsMax& e) { return one("MinExceedsMax", e.port); },
                        [&](const MisplacedIo& e) { return one("MisplacedIo", e.port); },
                        [&](const EmptyIo& e) { return one("EmptyIo", e.port); },
                        [&](const BadLinkName& e) { return one("BadLinkName", e.link); },
                    },
                    m_v);
}

}  // namespace zorvane_scene::connections
