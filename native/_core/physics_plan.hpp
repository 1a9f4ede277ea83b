#pragma once
// The Python `PhysicsPlan` class and the `Scene.physics_plan` method that
// makes it (physics_plan.cpp).

#include <nanobind/nanobind.h>

#include "_core/scene.hpp"

namespace _core {

void add_scene_physics_plan_methods(SceneClass& c);
void register_physics_plan(nanobind::module_& m);

}  // namespace _core
