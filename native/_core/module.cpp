// The extension module zorvane._core. Its body only registers classes and
// functions; it starts no thread, opens no file and reads no environment.

#include <cstdint>

#include <nanobind/nanobind.h>

#include "_core/carving.hpp"
#include "_core/catalog.hpp"
#include "_core/catalog_records.hpp"
#include "_core/group.hpp"
#include "_core/ik_result.hpp"
#include "_core/cell_report.hpp"
#include "_core/cloth_track.hpp"
#include "_core/interlock_table.hpp"
#include "_core/io_map.hpp"
#include "_core/io_results.hpp"
#include "_core/live_world.hpp"
#include "_core/physics.hpp"
#include "_core/bom.hpp"
#include "_core/physics_plan.hpp"
#include "_core/robot.hpp"
#include "_core/scan_frame.hpp"
#include "_core/scenario_runs.hpp"
#include "_core/scene.hpp"
#include "_core/studio.hpp"
#include "_core/timeline.hpp"
#include "_core/timeline_results.hpp"
#include "_core/paint_results.hpp"
#include "_core/toolpath_results.hpp"
#include "_core/trajectory.hpp"
#include "_core/usd_hooks.hpp"
#include "_core/usd_stage_hooks.hpp"

namespace nb = nanobind;

namespace module_file {
namespace {

// The module's class objects and the state behind them belong to the first
// interpreter that imports it; Python 3.12 and later refuse other
// interpreters before the body runs, this covers the versions before.
void claim_interpreter() {
  static std::int64_t owner = -1;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (owner == -1) owner = id;
  if (owner != id) throw nb::import_error("zorvane._core can be loaded in one interpreter of a process only");
}

}  // namespace
}  // namespace module_file

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must be defined by the build"
#endif

NB_MODULE(_core, m) {
  using namespace module_file;
  claim_interpreter();
  m.doc() = "";

  // Classes, in the module's registration order; each joins at its row.
  _core::register_robot(m);      // 1
  _core::register_scene(m);      // 2
  _core::register_ik_result(m);  // 3
  _core::register_group(m);      // 4
  _core::register_trajectory(m);  // 5
  _core::register_sequence_timeline(m);  // 6
  _core::register_cloth_track(m);  // 7
  _core::register_live_rollout(m);  // 8
  _core::register_vec_rollout(m);  // 9
  _core::register_scenario_runs(m);  // 10
  _core::register_span(m);          // 11
  _core::register_signal_track(m);  // 12
  _core::register_scan_frame(m);  // 13
  _core::register_clearance(m);  // 14
  _core::register_io_point(m);    // 15
  _core::register_io_finding(m);  // 16
  _core::register_io_report(m);   // 17
  _core::register_io_map(m);      // 18
  _core::register_bom(m);  // 19
  _core::register_physics(m);  // 20
  _core::register_physics_plan(m);  // 21
  _core::register_interlock_table(m);  // 22
  _core::register_cell_report(m);  // 23
  _core::register_toolpath_report(m);  // 24
  _core::register_feed_report(m);  // 25
  _core::register_stock_carve(m);  // 26
  _core::register_film_coat(m);  // 27
  _core::register_paint_report(m);  // 28
  _core::register_studio_server(m);  // 29

  // Functions, in this order; each joins at its row.
  _core::register_serve_studio(m);
  _core::catalog::register_catalog_package(m);
  _core::register_project_schema(m);
  _core::register_nc_readers(m);  // _parse_gcode_json _parse_apt_json
  _core::register_usd_hooks(m);
  _core::register_usd_stage_hooks(m);
  _core::register_catalog_records(m);  // _catalog: private hooks for the tests
  _core::register_coat_hooks(m);       // _coat: the same

  m.attr("__version__") = ZORVANE_VERSION;
}
