#include "_core/repr_text.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"

namespace _core {

std::string fmt_float(double v) {
  if (!std::isfinite(v)) return zorvane_base::fmt_num(v);
  const double mag = std::fabs(v);
  if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) return zorvane_base::fmt_exp_shortest(v);
  std::string out = zorvane_base::fmt_num(v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace _core
