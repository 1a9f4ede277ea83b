#pragma once
// A parsed JSON value as plain Python objects: null, bools, ints (an
// unsigned value above 2^63 keeps its value), floats, str, lists, and dicts
// whose keys are inserted in ascending byte order.

#include <nanobind/nanobind.h>

#include "zorvane_base/json/value.hpp"

namespace _core {

// A new object; Python errors of list or dict construction propagate.
nanobind::object json_to_py(const zorvane_base::json::Value& value);

}  // namespace _core
