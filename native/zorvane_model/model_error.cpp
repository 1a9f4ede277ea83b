#include "zorvane_model/model_error.hpp"

namespace zorvane_model {

std::string ModelError::message() const { return {}; }
std::string ModelError::debug() const { return {}; }

}  // namespace zorvane_model
