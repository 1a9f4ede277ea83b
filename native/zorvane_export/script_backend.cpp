#include "zorvane_export/script_backend.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "zorvane_base/text.hpp"

namespace zorvane_export {

void append_num(std::string& out, double v) {
  // Non-finite values keep their names, which hold no point.
  if (!std::isfinite(v)) {
    out += zorvane_base::fmt_fixed(v, 6);
    return;
  }
  // Six decimals of any double fit: at most 309 integer digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  if (s == "-0") s = "0";
  out += s;
}

std::string fmt_num(double v) {
  std::string s;
  append_num(s, v);
  return s;
}

}  // namespace zorvane_export
