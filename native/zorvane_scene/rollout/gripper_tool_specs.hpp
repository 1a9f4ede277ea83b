#pragma once
// The gripper figures a robot's catalog provenance states ("grip_force_min_n",
// "grip_force_max_n", "payload_kg", ...), gathered for the grasp report.

#include <string>
#include <utility>
#include <vector>

#include "zorvane_model/robot_source.hpp"

namespace zorvane_scene::grasp::gripper_tool_specs {

// Walks the source depth first (a composite: its base, then its tool; a
// catalog package: its inner source; anything else ends the walk) and
// appends the figures of every catalog package whose id begins with
// "gripper.", in the package's order.
void walk(const zorvane_model::RobotSource& source, std::vector<std::pair<std::string, double>>& out);

}  // namespace zorvane_scene::grasp::gripper_tool_specs
