// Solves a real walker's planted legs and prints what another kinematics
// library needs to check the answer, as JSON:
//   planted_legs_dump <a1|laikago|solo12|talos>
// The walker's gait is resolved, its stance feet planted at the standing
// pose, the body lowered, turned and pitched over them, and the legs
// solved. Printed: the description file, the DOF names, the joint
// vector, the body pose and every foot's link name and target pose.
// Exit status 1 when the robot data is missing or a leg fails.

#include <cstdio>
#include <string>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/gait/planted_legs.hpp"
#include "zorvane_scene/gait/tests/gait_fixtures.hpp"

namespace {

void print_string(std::string_view s) {
  std::string text;
  zorvane_base::json::append_string(text, s);
  std::fputs(text.c_str(), stdout);
}

void print_pose(const zorvane_base::Pose& X) {
  std::printf("{\"xyz\": [%.17g, %.17g, %.17g], \"quat\": [%.17g, %.17g, %.17g, %.17g]}", X.translation.x(),
              X.translation.y(), X.translation.z(), X.rotation.x(), X.rotation.y(), X.rotation.z(), X.rotation.w());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  gait_test::Walker w;
  if (which == "a1") w = gait_test::a1();
  else if (which == "laikago") w = gait_test::laikago();
  else if (which == "solo12") w = gait_test::solo12();
  else if (which == "talos") w = gait_test::talos();
  else {
    std::fprintf(stderr, "usage: planted_legs_dump <a1|laikago|solo12|talos>\n");
    return 2;
  }
  if (!w.file) {
    std::fprintf(stderr, "%s not found\n", w.package);
    return 1;
  }
  const auto model = zorvane_model::RobotModel::from_urdf_file(*w.file);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const auto g = zorvane_scene::gait::resolve_gait(*model, w.gait, model->neutral_positions());
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().message().c_str());
    return 1;
  }
  const auto X_WL = *zorvane_kin::forward_kinematics_with_base(*model, g->stance, g->stand_pose);
  std::vector<zorvane_base::Pose> planted;
  for (const auto& leg : g->legs) planted.push_back(X_WL[leg.foot_link.value()]);
  zorvane_base::Pose X_WB = g->stand_pose;
  X_WB.translation += Eigen::Vector3d(0.02, -0.01, -0.04);
  X_WB.rotation = Eigen::AngleAxisd(0.06, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY());
  const auto q = zorvane_scene::rollout::solve_planted_legs(*model, *g, X_WB, planted, g->stance);
  if (!q) {
    std::fprintf(stderr, "leg %zu failed\n", q.error().leg);
    return 1;
  }

  std::printf("{\"urdf\": ");
  print_string(w.file->string());
  std::printf(", \"dof\": [");
  for (std::size_t k = 0; k < model->actuated.size(); ++k) {
    if (k) std::printf(", ");
    print_string(model->joints[model->actuated[k].value()].name);
  }
  std::printf("], \"q\": [");
  for (std::size_t k = 0; k < q->size(); ++k) std::printf("%s%.17g", k ? ", " : "", (*q)[k]);
  std::printf("], \"body\": ");
  print_pose(X_WB);
  std::printf(", \"feet\": [");
  for (std::size_t i = 0; i < g->legs.size(); ++i) {
    if (i) std::printf(", ");
    std::printf("{\"link\": ");
    print_string(model->links[g->legs[i].foot_link.value()].name);
    std::printf(", \"whole_pose\": %s, \"target\": ", w.gait.legs[i].contact == zorvane_scene::seq::LegContact::Point ? "false" : "true");
    print_pose(planted[i]);
    std::printf("}");
  }
  std::printf("]}\n");
  return 0;
}
