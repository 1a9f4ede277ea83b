#pragma once
// The Python `CellReport` class: one assembled cell report, immutable. Its
// sections are read through the report's JSON value, so every access builds
// fresh Python objects.

#include <nanobind/nanobind.h>

#include "zorvane_scene/report/report.hpp"

namespace _core {

struct CellReport {
  zorvane_scene::report::CellReport report;
};

nanobind::object cell_report_object(zorvane_scene::report::CellReport report);

void register_cell_report(nanobind::module_& m);

}  // namespace _core
