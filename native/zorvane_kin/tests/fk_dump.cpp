// Prints the link poses of a URDF robot as JSON, for cross-checks against
// other kinematics libraries:
//   fk_dump <robot.urdf> [q0 q1 ...]
// The joint values are in the model's DOF order (breadth-first actuated
// joints); the output lists that order under "dof" so the caller can map
// its own joint order onto it. Missing values read 0.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"

namespace {

void print_json_string(std::string_view s) {
  std::string text;
  zorvane_base::json::append_string(text, s);
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fk_dump <robot.urdf> [q...]\n");
    return 2;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  std::vector<double> q(model->actuated.size(), 0.0);
  for (int i = 2; i < argc && static_cast<std::size_t>(i - 2) < q.size(); ++i) q[i - 2] = std::strtod(argv[i], nullptr);
  auto poses = zorvane_kin::forward_kinematics_with_base(*model, q, zorvane_base::Pose::identity());
  if (!poses) {
    std::fprintf(stderr, "%s\n", poses.error().message().c_str());
    return 1;
  }
  std::printf("{\"name\": ");
  print_json_string(model->name);
  std::printf(", \"dof\": [");
  for (std::size_t k = 0; k < model->actuated.size(); ++k) {
    if (k) std::printf(", ");
    print_json_string(model->joints[(model->actuated[k]).value()].name);
  }
  std::printf("], \"links\": [");
  for (std::size_t l = 0; l < model->links.size(); ++l) {
    const auto& X = (*poses)[l];
    if (l) std::printf(", ");
    std::printf("{\"name\": ");
    print_json_string(model->links[l].name);
    std::printf(", \"xyz\": [%.17g, %.17g, %.17g], \"quat\": [%.17g, %.17g, %.17g, %.17g]}", X.translation.x(),
                X.translation.y(), X.translation.z(), X.rotation.x(), X.rotation.y(), X.rotation.z(), X.rotation.w());
  }
  std::printf("]}\n");
  return 0;
}
