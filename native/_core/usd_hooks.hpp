#pragma once
// Private hooks the USD tests call: layer conversion and our text of a layer.

#include <nanobind/nanobind.h>

namespace _core {
void register_usd_hooks(nanobind::module_& m);
}  // namespace _core
