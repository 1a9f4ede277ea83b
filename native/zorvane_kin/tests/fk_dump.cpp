// Prints the link poses of a URDF robot as JSON, for cross-checks against
// other kinematics libraries:
//   fk_dump <robot.urdf> [q0 q1 ...]
// The joint values are in the model's DOF order (breadth-first actuated
// joints); the output lists that order under "dof" so the caller can map
// its own joint order onto it. Missing values read 0.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"

namespace {

void print_json_string(std::string_view s) {
  std::putchar('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') std::printf("\\%c", c);
    else if (static_cast<unsigned char>(c) < 0x20) std::printf("\\u%04x", c);
    else std::putchar(c);
  }
  std::putchar('"');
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
    print_json_string(model->joints[model->actuated[k]].name);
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
