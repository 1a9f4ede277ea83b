#pragma once
// The Python `Robot` class: a handle on one shared, immutable robot model.
// Composition builds a new model and a new Robot; no operation changes the
// receiver or its arguments, so robots and the scenes holding their models
// share them without locking.

#include <array>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "zorvane_model/robot_model.hpp"

namespace _core {

struct Robot {
  zorvane_model::RobotModelPtr model;
};

// A new Python `Robot` sharing `model`.
nanobind::object robot_object(zorvane_model::RobotModelPtr model);

// "Robot(name='ur', dof=6, links=8)".
std::string robot_repr(const Robot& r);

// The base pose a scene gives `model` from the optional base_position and
// base_quaternion arguments (checked as finite_pose checks them): neither
// given stands the robot where its description places it, the origin when
// it places it nowhere.
zorvane_base::Pose robot_base_pose(const zorvane_model::RobotModel& model,
                                   const std::optional<std::array<double, 3>>& position,
                                   const std::optional<std::array<double, 4>>& quaternion_xyzw);

void register_robot(nanobind::module_& m);

}  // namespace _core
