#include "zorvane_scene/gear/gear_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gear {

using detail::Overloaded;

std::string GearError::message() const {
  using namespace gear_error;
  using zorvane_base::cat;
  return std::visit(Overloaded{
                        [](const Gait& e) { return cat("gait: ", e.error.message()); },
                        [](const Wheels& e) { return cat("wheels: ", e.detail); },
                        [](const WheelsAtStance& e) { return cat("wheels (at the stance): ", e.detail); },
                        [](const WheelsAsMounted& e) { return cat("wheels (as mounted, to roll): ", e.detail); },
                        [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
                    },
                    m_v);
}

std::string GearError::debug() const {
  using namespace gear_error;
  using zorvane_base::cat;
  using zorvane_base::debug_str;
  return std::visit(Overloaded{
                        [](const Gait& e) { return cat("Gait(", e.error.debug(), ")"); },
                        [](const Wheels& e) { return cat("Wheels(", debug_str(e.detail), ")"); },
                        [](const WheelsAtStance& e) { return cat("WheelsAtStance(", debug_str(e.detail), ")"); },
                        [](const WheelsAsMounted& e) { return cat("WheelsAsMounted(", debug_str(e.detail), ")"); },
                        [](const WrongDof& e) {
                          return cat("WrongDof { expected: ", e.expected, ", got: ", e.got, " }");
                        },
                    },
                    m_v);
}

}  // namespace zorvane_scene::gear
