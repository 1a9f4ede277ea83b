#pragma once
// The Python `StudioServer` class and the module function `serve_studio`.

#include <nanobind/nanobind.h>

namespace _core {

void register_studio_server(nanobind::module_& m);
void register_serve_studio(nanobind::module_& m);

}  // namespace _core
