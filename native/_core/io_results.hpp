#pragma once
// The Python classes over the derived IO picture: `IoPoint` (one derived
// point), `IoFinding` (one finding of the IO checks) and `IoReport` (the
// findings of one derivation, with severity views, a text form and JSON).
// Each holds its own copy; none refers back to the scene. No Python
// constructors.

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace _core {

struct IoPoint {
  zorvane_scene::iomap::IoPoint point;
};
struct IoFinding {
  zorvane_scene::iomap::IoFinding finding;
};
struct IoReport {
  zorvane_scene::iomap::IoReport report;
};

// A step reference as (sequence, flat step index, step name).
nanobind::tuple step_ref_tuple(const zorvane_scene::iomap::StepRef& ref);

// "IoPoint(beam input DI sensor host=PLC1 unbound)".
std::string io_point_repr(const IoPoint& p);
// "io_report: clean", or one finding's text per line in stored order.
std::string io_report_text(const IoReport& r);
// Two-space indented JSON, keys in byte order: {"findings": [...], "ok": ...}.
std::string io_report_json(const IoReport& r);

nanobind::object io_point_object(zorvane_scene::iomap::IoPoint point);
nanobind::object io_report_object(zorvane_scene::iomap::IoReport report);

void register_io_point(nanobind::module_& m);
void register_io_finding(nanobind::module_& m);
void register_io_report(nanobind::module_& m);

}  // namespace _core
