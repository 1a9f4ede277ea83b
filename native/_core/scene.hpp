#pragma once
// The Python `Scene` class: a shared handle on one scene hub (the cell
// behind its lock, broadcast to connected studios) and the robot model the
// scene was constructed with, if any. Every method converts its arguments,
// runs one hub or session operation and converts the answer back; the
// methods live in scene_*.cpp, grouped as the class's topics are.

#include <memory>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "_core/args.hpp"
#include "_core/errors.hpp"
#include "_core/hub/scene_hub.hpp"
#include "_core/registry.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_session/robot_choice.hpp"

namespace _core {

struct Scene {
  std::shared_ptr<hub::SceneHub> hub;
  zorvane_model::RobotModelPtr model;  // the robot it was constructed with; may be empty
};

using SceneClass = ClassDef<Scene>;

// The robot a `robot=None` (or required name) parameter means, resolved by
// the operation that uses it.
inline zorvane_session::RobotSelect robot_choice(const Args& a, std::string_view param = "robot") {
  return zorvane_session::RobotChoice{a.opt_text(param)};
}

// The value of a hub or session answer, or its error as ValueError.
template <class T, class E>
T answer(std::expected<T, E>&& result) {
  return ok_or_raise(std::move(result));
}
template <class E>
void answer(std::expected<void, E>&& result) {
  ok_or_raise(std::move(result));
}

// A three-number colour in single precision, as the scene keeps colours.
std::array<float, 3> to_color(const std::array<double, 3>& rgb);
// Widened back to Python floats.
nanobind::list color_to_py(const std::array<float, 3>& rgb);

// The topics' methods, added to the class in this order.
void add_scene_robot_methods(SceneClass& c);
void add_scene_state_methods(SceneClass& c);
void add_scene_physics_methods(SceneClass& c);
void add_scene_obstacle_methods(SceneClass& c);
void add_scene_frame_methods(SceneClass& c);
void add_scene_device_methods(SceneClass& c);
void add_scene_mounting_methods(SceneClass& c);
void add_scene_sensor_methods(SceneClass& c);
void add_scene_optics_methods(SceneClass& c);
void add_scene_part_methods(SceneClass& c);
void add_scene_program_methods(SceneClass& c);
void add_scene_io_methods(SceneClass& c);
void add_scene_io_output_methods(SceneClass& c);
void add_scene_report_methods(SceneClass& c);
void add_scene_bake_methods(SceneClass& c);
void add_scene_rope_methods(SceneClass& c);  // rope.cpp
void add_scene_cloth_methods(SceneClass& c);  // cloth.cpp
void add_scene_sweep_methods(SceneClass& c);  // scenario_runs.cpp
void add_scene_live_methods(SceneClass& c);   // live_rollout.cpp
// The `LiveRollout` class (live_rollout.cpp).
void register_live_rollout(nanobind::module_& m);
void add_scene_planning_methods(SceneClass& c);
void add_scene_toolpath_methods(SceneClass& c);  // scene_toolpaths.cpp
void add_scene_project_methods(SceneClass& c);
void add_scene_layout_methods(SceneClass& c);
void add_scene_script_methods(SceneClass& c);
void add_scene_rl_methods(SceneClass& c);
void add_scene_carve_methods(SceneClass& c);  // carving.cpp

void register_scene(nanobind::module_& m);
// The module function `project_schema` (scene_project.cpp).
void register_project_schema(nanobind::module_& m);

}  // namespace _core
