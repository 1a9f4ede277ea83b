/*
 * Renders a kinematics error as text: a plain message stating both counts, and a struct-like debug
 * form.
 */
#include "zorvane_kin/kin_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_kin {

std::string KinError::message() const {
  return zorvane_base::cat("expected ", m_expected, " joint positions, got ", m_got);
}

std::string KinError::debug() const {
  return zorvane_base::cat("WrongDof { expected: ", m_expected, ", got: ", m_got, " }");
}

}  // namespace zorvane_kin
