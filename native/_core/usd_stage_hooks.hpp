#pragma once
// Private hooks the USD stage tests call: a composed stage dumped for
// comparison with the reference reader, and the stage helpers by name.

#include <nanobind/nanobind.h>

namespace _core {
void register_usd_stage_hooks(nanobind::module_& m);
}  // namespace _core
