#pragma once
// The Python `ToolpathReport` (a toolpath check: every failing sample) and
// `FeedReport` (how a planned or baked toolpath held its commanded feed)
// classes. Immutable; every getter builds new Python objects.

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_scene/records/toolpath/feed_report.hpp"
#include "zorvane_scene/toolpath/plan/planning.hpp"

namespace _core {

struct ToolpathReport {
  zorvane_scene::toolpath::ToolpathReport report;
};

struct FeedReport {
  zorvane_scene::toolpath::FeedReport report;
  std::vector<std::string> joint_names;  // a slow span's limiting joint is shown by name
};

nanobind::object toolpath_report_object(zorvane_scene::toolpath::ToolpathReport report);
nanobind::object feed_report_object(zorvane_scene::toolpath::FeedReport report, std::vector<std::string> joint_names);

void register_toolpath_report(nanobind::module_& m);
void register_feed_report(nanobind::module_& m);
// _parse_gcode_json and _parse_apt_json (nc_readers.cpp).
void register_nc_readers(nanobind::module_& m);

}  // namespace _core
