// The extension module zorvane._core. Its body only registers classes and
// functions; it starts no thread, opens no file and reads no environment.

#include <nanobind/nanobind.h>

namespace nb = nanobind;

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must be defined by the build"
#endif

NB_MODULE(_core, m) {
  m.doc() = "";
  m.attr("__version__") = ZORVANE_VERSION;
}
