#pragma once
// Values written as Python source: generated scripts hand names, texts and
// numbers to the interpreter, so every value becomes a literal that the
// parser reads back as exactly that value and never as code.

#include <string>
#include <string_view>

namespace zorvane_base {

// A double-quoted str literal with repr-style escapes: \\ \" \n \r \t, and
// \xNN, \uNNNN or \UNNNNNNNN for other control characters, invisible
// characters (format, separators, private use, unassigned planes) and
// combining marks; every other character, the apostrophe and accented
// letters included, as it is. Ill-formed UTF-8 bytes become U+FFFD.
std::string py_str(std::string_view text);
void append_py_str(std::string& out, std::string_view text);

// Shortest round-trip digits, plain notation, no ".0" on whole numbers
// (2, 0.25, 0.00001). Non-finite values are the expressions float("nan"),
// float("inf") and -float("inf").
std::string py_short(double v);
// The same digits of a single-precision value (0.8f is 0.8).
std::string py_short(float v);
// Always a float literal: 2.0, -0.0, 0.25, exponent form below 1e-4 and
// from 1e16 on (1e-5, 1.5e16); non-finite values as py_short writes them.
std::string py_float(double v);

}  // namespace zorvane_base
