#pragma once
// Link masses as a URDF's inertials state them (mass, and the inertial
// origin as the centre of mass): what a dynamic robot's lowering records
// for links that state an inertial and carry no armature, and what
// pinocchio weighs. For the gravity torque test, its dump tool and bench.

#include <vector>

#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/rollout/lowering/lowering_records.hpp"

namespace zorvane_scene::rollout::test {

inline std::vector<LinkMass> inertial_masses(const zorvane_model::RobotModel& model) {
  std::vector<LinkMass> out;
  for (std::size_t l = 0; l < model.links.size(); ++l) {
    if (const auto& in = model.links[l].inertial) {
      const Eigen::Vector3d& c = in->origin.translation;
      out.push_back({RobotIndex(0), zorvane_model::LinkIndex(l), in->mass, {c.x(), c.y(), c.z()}});
    }
  }
  return out;
}

}  // namespace zorvane_scene::rollout::test
