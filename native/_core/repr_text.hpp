#pragma once
// Number and flag forms of the module's printable representations, beside
// the plain decimal form of zorvane_base::fmt_num.

#include <string>

namespace _core {

// The shortest decimal that reads back to the same value, always with a
// decimal point (1.0, -9.81, 0.0, -0.0), in exponent form below 1e-4 and
// from 1e16 up (1e-7, 1.5e16); NaN, inf and -inf as words.
std::string fmt_float(double v);

// "True" or "False", as Python prints them.
inline const char* py_bool(bool v) { return v ? "True" : "False"; }

}  // namespace _core
