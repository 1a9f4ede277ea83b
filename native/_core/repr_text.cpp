/*
 * Implements fmt_float by handing the value to zorvane_base::fmt_num_debug.
 */
#include "_core/repr_text.hpp"

#include "zorvane_base/text.hpp"

namespace _core {

std::string fmt_float(double v) { return zorvane_base::fmt_num_debug(v); }

}  // namespace _core
