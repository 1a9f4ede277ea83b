// Applying a scenario: its signal levels, obstacle poses and robot
// configurations become the scene's starting state, and its faults the
// inputs the rollout holds at a fixed level. Everything is resolved against
// the scene as it stands before anything is written.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;

namespace {

// A binding counts as a plain input when its point is an input and carries no aspect. Both the
// node_down scan and the open-wire level lookup below go through this test.
bool plain_input(const iomap::IoBinding& binding) {
  return binding.point.direction == iomap::IoDirection::Input && !binding.point.aspect;
}

}  // namespace

// The name "baseline" returns success and writes nothing, even if a stored scenario has that name.
// Any other name must match a stored scenario, or UnknownScenario is returned. Checks run first,
// over the scene as it stands; writes come only after all of them pass.
Result<void, SceneError> Scene::apply_scenario(std::string_view name, InputWires input_wires) {
  if (name == "baseline") return {};
  const seq::Scenario* found = detail::find_by_name(scenarios, name);
  if (found == nullptr) return std::unexpected(SceneError::make<scene_error::UnknownScenario>(std::string(name)));
  const seq::Scenario scenario = *found;
  const std::string& sn = scenario.name;
  auto bad = [&](auto&&... parts) {
    return std::unexpected(SceneError::make<scene_error::BadScenario>(cat("scenario `", sn, "`: ", parts...)));
  };

  // Scenario signals must already be declared; sensors cannot be set here.
  for (const auto& [signal, level] : scenario.signals) {
    if (!detail::has_name(signals, signal)) {
      return bad("unknown signal `", signal,
                 "` (declare it with define_signal; sensors are geometric and follow from the world)");
    }
  }
  // Each obstacle must exist and must not be attached to anything.
  for (const auto& [obstacle, pose] : scenario.obstacles) {
    if (!obstacle_index(obstacle)) return bad("unknown obstacle `", obstacle, "`");
    if (attachment(obstacle) != nullptr) {
      return bad("`", obstacle,
                 "` is attached — a scenario varies the world's starting state, not a held object (detach it, or "
                 "vary the grasp in the sequence)");
    }
  }

  // Each entry pairs an input name with the level it is held at. is_forced scans this list
  // linearly, so any input that two faults would force is refused.
  std::vector<std::pair<std::string, bool>> forced;
  auto is_forced = [&](std::string_view input) {
    return std::any_of(forced.begin(), forced.end(), [&](const auto& f) { return f.first == input; });
  };
  // The derivation runs at most once per call, and only when an open fault targets a signal.
  std::optional<std::vector<std::string>> derived_inputs;  // derived at the first open signal
  for (const seq::Fault& fault : scenario.faults) {
    // A downed node opens every plain input whose bound node has it in its reach chain, provided
    // the input is a declared signal or sensor. Each such input is held at binding.invert, which
    // is what a low wire reads as. For example, an inverted binding holds the input true.
    if (const auto* down = std::get_if<seq::Fault::NodeDown>(&fault.value)) {
      const std::string& node = down->target;
      if (io_map.node(node) == nullptr) {
        return bad("`", node, "` is not an I/O node (add_io_node) — node_down takes a controller or a station");
      }
      bool opened = false;
      for (const iomap::IoBinding& binding : io_map.bindings) {
        if (!plain_input(binding)) continue;
        const std::vector<std::string> chain = io_map.reach(binding.node);
        if (std::find(chain.begin(), chain.end(), node) == chain.end()) continue;
        const std::string& input = binding.point.name;
        if (!detail::has_name(signals, input) && !detail::has_name(sensors, input)) continue;
        if (is_forced(input)) return bad("`", input, "` is forced twice (node_down `", node, "` opens it too)");
        forced.emplace_back(input, binding.invert);
        opened = true;
      }
      // A node_down that would force no input is refused rather than ignored.
      if (!opened) {
        return bad("node_down `", node,
                   "` opens nothing — no sensor or signal input is bound on it (or its stations)");
      }
      continue;
    }
    // Any fault that is not node_down carries its target in either the Stuck or the Open
    // alternative.
    const auto* stuck = std::get_if<seq::Fault::Stuck>(&fault.value);
    const std::string& target =
        stuck != nullptr ? stuck->target : std::get<seq::Fault::Open>(fault.value).target;
    const bool is_signal = detail::has_name(signals, target);
    if (!is_signal && !detail::has_name(sensors, target)) {
      std::string_view why = "a fault forces a sensor or an internal signal (define_signal)";
      if (detail::has_name(devices, target)) {
        why = "a device's running lane is an output; a fault forces an input";
      } else if (detail::has_name(robots, target)) {
        why = "a robot has no input lane; force the signal its program waits on";
      }
      return bad("fault target `", target, "` is not a sensor or an internal signal — ", why);
    }
    if (is_forced(target)) return bad("`", target, "` is forced twice");
    // A stuck fault holds its stated value directly and needs no wiring lookup.
    if (stuck != nullptr) {
      forced.emplace_back(target, stuck->value);
      continue;
    }
    // An open signal must appear among the derived input wires. std::binary_search requires that
    // list to be sorted; a signal that is written and read on one controller has no wire to open.
    if (is_signal) {
      if (!derived_inputs) {
        if (input_wires == nullptr)
          return bad("opening the signal `", target, "` needs the IO derivation, which is not supported yet here");
        auto derived = input_wires(*this);
        if (!derived) return bad(derived.error());
        derived_inputs = std::move(*derived);
      }
      if (!std::binary_search(derived_inputs->begin(), derived_inputs->end(), target)) {
        return bad("`", target,
                   "` has no input wire to open — it is written and read on one controller (or only written); force "
                   "it with stuck(...) instead");
      }
    }
    // An open wire reads low: the level seen is what the binding's
    // inversion makes of a low input.
    bool level = false;
    // Only the first matching plain binding is used. With no matching binding, the level stays
    // false.
    for (const iomap::IoBinding& binding : io_map.bindings) {
      if (plain_input(binding) && binding.point.name == target) {
        level = binding.invert;
        break;
      }
    }
    forced.emplace_back(target, level);
  }

  // joint_robots runs parallel to scenario.joints, so the write loop's index k pairs each position
  // list with its resolved robot.
  std::vector<RobotIndex> joint_robots;
  for (const auto& [robot, positions] : scenario.joints) {
    const auto index = robot_index(robot);
    if (!index) return bad("unknown robot `", robot, "`");
    const std::size_t dof = robots[index->value()].model->actuated.size();
    if (positions.size() != dof) return bad("expected ", dof, " joint positions, got ", positions.size());
    joint_robots.push_back(*index);
  }

  // Everything resolved: write.
  for (const auto& [signal, level] : scenario.signals) define_signal(signal, level);
  // If one of these pose writes fails, the signals above have already been defined.
  for (const auto& [obstacle, pose] : scenario.obstacles) {
    if (auto r = set_obstacle_pose(obstacle, pose); !r) return r;
  }
  for (std::size_t k = 0; k < scenario.joints.size(); ++k) {
    robots[joint_robots[k].value()].joint_positions = scenario.joints[k].second;
    // This resyncs after each robot's joints are set, so attached objects follow that robot's new
    // configuration.
    sync_attached_poses();
  }
  // This replaces any earlier forced inputs wholesale rather than merging with them.
  forced_inputs = std::move(forced);
  return {};
}

}  // namespace zorvane_scene
