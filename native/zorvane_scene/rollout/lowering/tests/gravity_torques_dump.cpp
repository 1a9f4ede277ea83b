// Prints the holding torques of a URDF robot as JSON, for the cross-check
// against pinocchio:
//   gravity_torques_dump <robot.urdf> [q0 q1 ...]
// The link masses are the model's inertials (mass and the inertial
// origin's translation); the base at the identity, gravity (0, 0, -9.81);
// missing joint values read 0. The output lists the DOF order under "dof".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/rollout/lowering/gravity_torques.hpp"
#include "zorvane_scene/rollout/lowering/tests/inertial_masses.hpp"

int main(int argc, char** argv) {
  using zorvane_base::Pose;
  using zorvane_scene::rollout::LinkMass;
  if (argc < 2) {
    std::fprintf(stderr, "usage: gravity_torques_dump <robot.urdf> [q...]\n");
    return 2;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  std::vector<double> q(model->actuated.size(), 0.0);
  for (int i = 2; i < argc && static_cast<std::size_t>(i - 2) < q.size(); ++i) q[i - 2] = std::strtod(argv[i], nullptr);
  const std::vector<LinkMass> masses = zorvane_scene::rollout::test::inertial_masses(*model);
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*model, q, Pose::identity());
  if (!X_WL) {
    std::fprintf(stderr, "%s\n", X_WL.error().message().c_str());
    return 1;
  }
  std::vector<double> tau(q.size());
  zorvane_scene::rollout::gravity_torques(*model, *X_WL, Eigen::Vector3d(0, 0, -9.81), masses,
                                          zorvane_scene::RobotIndex(0), tau);
  std::string out = "{\"dof\":[";
  const auto names = model->actuated_joint_names();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ",";
    out += "\"" + std::string(names[k]) + "\"";
  }
  out += "],\"tau\":[";
  char buf[64];
  for (std::size_t k = 0; k < tau.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%s%.17g", k ? "," : "", tau[k]);
    out += buf;
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
