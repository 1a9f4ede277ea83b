#pragma once
// The model's index types: a link, a joint, and a DOF (a position in a
// joint-position vector, the breadth-first order of the actuated joints).

#include "zorvane_base/strong_index.hpp"

namespace zorvane_model {

using zorvane_base::StrongIndex;

using LinkIndex = StrongIndex<struct LinkTag>;
using JointIndex = StrongIndex<struct JointTag>;
using DofIndex = StrongIndex<struct DofTag>;

}  // namespace zorvane_model
