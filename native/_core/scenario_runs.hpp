#pragma once
// The Python `ScenarioRuns` class: what a scenario sweep hands back. The
// completed runs (scenario name, `SequenceTimeline` object) and the failed
// ones (scenario name, error text), both in sweep order, and the scene as
// authored after the sweep. Immutable; the timelines are shared Python
// references handed out as they are.

#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_scene/scene.hpp"

namespace _core {

struct ScenarioRuns {
  std::vector<std::pair<std::string, nanobind::object>> runs;
  std::vector<std::pair<std::string, std::string>> errors;
  zorvane_scene::Scene scene;
};

// "ScenarioRuns(1 run, 2 failures)".
std::string scenario_runs_repr(const ScenarioRuns& r);

nanobind::object scenario_runs_object(ScenarioRuns runs);

void register_scenario_runs(nanobind::module_& m);

}  // namespace _core
