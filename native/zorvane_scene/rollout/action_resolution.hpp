#pragma once
// Conditions and actions with their names resolved against the cell, the
// lanes and the registered policies (rollout.cpp, action_resolution.cpp),
// once, when the model is built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"
#include "zorvane_scene/rollout/rollout_model.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::motion {
struct Motion;
}

namespace zorvane_scene::rollout {

using zorvane_base::Result;
using zorvane_model::DofIndex;

// The condition with its names resolved against the cell and the lanes
// (the rollout's `signals`); a name that is not there gives the constant the
// condition always gave for it: an unknown lane reads low, an unknown robot
// or group is done, an unknown device never arrives. Nesting is bounded by
// the program checks.
ResolvedCondition resolve_condition(const Scene& scene, std::span<const BoolTrack> lanes,
                                    const seq::Condition& condition);
// The action with its names resolved against the cell, the lanes and the
// registered policies (ResolvedAction says what a missing name leaves).
ResolvedAction resolve_action(const Scene& scene, std::span<const BoolTrack> lanes,
                              std::span<const RegisteredPolicy> policies, const seq::Action& action);

// The label of a move's span: the robot's group that the motion moves, or
// that holds every one of the joints; none for a robot of one group.
std::optional<std::string> move_group_label(const Scene& scene, RobotIndex robot, const motion::Motion& motion);
std::optional<std::string> joints_group_label(const Scene& scene, RobotIndex robot, std::span<const DofIndex> joints);

}  // namespace zorvane_scene::rollout
