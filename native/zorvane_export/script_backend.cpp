#include "zorvane_export/script_backend.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_export {

std::string fmt_num(double v) {
  // Non-finite values come back as their names, which hold no point.
  std::string s = zorvane_base::fmt_fixed(v, 6);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") return "0";
  return s;
}

}  // namespace zorvane_export
