// Evaluates a carried object's track on a URDF robot and prints the pose as
// JSON, for the cross-check against pinocchio:
//   span_pose_dump <robot.urdf> <link> <x y z qx qy qz qw> [q0 q1 ...]
// The seven numbers are the object's pose in the link frame; the joint
// values are in the model's DOF order (missing values read 0), the robot's
// base at the identity. The track holds the object still over [0, 1], then
// carried over [1, 2]; it is evaluated at t = 1.5. The output also lists
// the DOF order under "dof".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorvane_base/json/writer.hpp"

#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

int main(int argc, char** argv) {
  using zorvane_base::Pose;
  using zorvane_scene::rollout::SequenceTimeline;
  using zorvane_scene::rollout::TrackSpan;
  if (argc < 10) {
    std::fprintf(stderr, "usage: span_pose_dump <robot.urdf> <link> <x y z qx qy qz qw> [q...]\n");
    return 2;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  const auto link = model->link_index(argv[2]);
  if (!link) {
    std::fprintf(stderr, "no link %s\n", argv[2]);
    return 1;
  }
  double v[7];
  for (int i = 0; i < 7; ++i) v[i] = std::strtod(argv[3 + i], nullptr);
  const Pose X_LO = Pose::from_xyz_quat({v[0], v[1], v[2]}, {v[3], v[4], v[5], v[6]});
  std::vector<double> q(model->actuated.size(), 0.0);
  for (int i = 10; i < argc && static_cast<std::size_t>(i - 10) < q.size(); ++i) q[i - 10] = std::strtod(argv[i], nullptr);
  auto X_WL = zorvane_kin::forward_kinematics_with_base(*model, q, Pose::identity());
  if (!X_WL) {
    std::fprintf(stderr, "%s\n", X_WL.error().message().c_str());
    return 1;
  }
  const std::vector<TrackSpan> spans{
      {TrackSpan::Hold{0, 1, Pose::identity()}},
      {TrackSpan::OnLink{1, 2, zorvane_scene::RobotIndex(0), *link, X_LO}},
  };
  const std::vector<std::vector<Pose>> link_poses{*X_WL};
  const Pose X_WO = *SequenceTimeline::span_pose(spans, link_poses, 1.5);
  std::string dof;
  for (std::size_t k = 0; k < model->actuated.size(); ++k) {
    if (k) dof += ", ";
    zorvane_base::json::append_string(dof, model->joints[model->actuated[k].value()].name);
  }
  std::printf("{\"dof\": [%s], \"xyz\": [%.17g, %.17g, %.17g], \"quat\": [%.17g, %.17g, %.17g, %.17g]}\n",
              dof.c_str(), X_WO.translation.x(), X_WO.translation.y(), X_WO.translation.z(), X_WO.rotation.x(),
              X_WO.rotation.y(), X_WO.rotation.z(), X_WO.rotation.w());
  return 0;
}
