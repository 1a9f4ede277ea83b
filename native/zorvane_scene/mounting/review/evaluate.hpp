#pragma once
// The mounting review of one attachment graph, and its entry point for a
// single robot model with its tool stack.

#include <memory>

#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_model {
struct RobotModel;
}

namespace zorvane_scene::mounting {

// Per edge in graph order: its assembly entry, the six face-fit items and
// one item per required part the attached product declares at its mount
// frame; then the kit items of every kit record; then the readiness.
MountingReport evaluate(const Graph& graph);

// The model's source walked under the model's name and evaluated. Reads
// only; the model outlives nothing the report holds.
MountingReport report_robot(const zorvane_model::RobotModel& model);
// The same for a shared model, whose URDF leaves are read once while it
// lives (a report then costs the review, not a reload of every leaf).
MountingReport report_robot(const std::shared_ptr<const zorvane_model::RobotModel>& model);

// One robot's source walked into `graph` under `name` with a fresh tool
// counter, through the model's kept leaf links: the step a review of many
// robots takes per robot before it evaluates the graph once.
LinkMap visit_robot(Graph& graph, const std::shared_ptr<const zorvane_model::RobotModel>& model,
                    const std::string& name);

}  // namespace zorvane_scene::mounting
