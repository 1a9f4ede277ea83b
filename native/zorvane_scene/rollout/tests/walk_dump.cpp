// Walks pybullet's Laikago up walkable stairs in a rollout and prints what
// another kinematics library needs to check that its planted feet stay on
// their footholds, as JSON:
//   walk_dump
// Every fifth tick of the walk: the time, the joint vector, the body pose
// and, for each leg the plan has planted, the foot link's name and its
// foothold. Also printed: the description file and the DOF names. Exit
// status 1 when the robot data is missing or the walk fails.

#include <cstdio>
#include <string>

#include "walker_cell.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"

namespace {

void print_string(std::string_view s) {
  std::string text;
  zorvane_base::json::append_string(text, s);
  std::fputs(text.c_str(), stdout);
}

void print_xyz(const Eigen::Vector3d& p) { std::printf("[%.17g, %.17g, %.17g]", p.x(), p.y(), p.z()); }

}  // namespace

int main() {
  using namespace walker_cell;
  const gait_test::Walker w = gait_test::laikago();
  if (!w.file) {
    std::fprintf(stderr, "%s not found\n", w.package);
    return 1;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(*w.file);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  Scene s = laikago_cell(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)));
  if (!add_stairs(s)) {
    std::fprintf(stderr, "no stairs clear of the footfalls\n");
    return 1;
  }
  rollout::Rollout r = rollout::Rollout::make(s, {}, {}, nullptr, {});
  const auto profile = laikago_route(r);
  if (!profile) {
    std::fprintf(stderr, "%s\n", profile.error().message().c_str());
    return 1;
  }
  if (auto started = zorvane_scene::rollout::start_gaits(r.model(), r.state.clock, r.state.programs, r.state.robots,
                                                         r.state.poses, r.scratch.query, agv_in(r),
                                                         *profile); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  const rollout::MountRuntime& m = *r.state.robots.runtimes[0].mount;
  const zorvane_model::RobotModel& robot = *r.cell().robots[0].model;

  std::printf("{\"urdf\": ");
  print_string(w.file->string());
  std::printf(", \"dof\": [");
  for (std::size_t k = 0; k < robot.actuated.size(); ++k) {
    if (k) std::printf(", ");
    print_string(robot.joints[robot.actuated[k].value()].name);
  }
  std::printf("], \"samples\": [");
  bool first = true;
  for (int k = 1; k * 0.01 < m.plan->end + 0.05; ++k) {
    const double t = k * 0.01;
    if (auto ticked = walk_tick(r, *profile, t); !ticked) {
      std::fprintf(stderr, "%s\n", ticked.error().message().c_str());
      return 1;
    }
    if (k % 5 != 0) continue;
    std::printf("%s\n{\"t\": %.17g, \"q\": [", first ? "" : ",", t);
    first = false;
    const std::vector<double>& q = r.state.poses.world.q[0];
    for (std::size_t j = 0; j < q.size(); ++j) std::printf("%s%.17g", j ? ", " : "", q[j]);
    const Pose& body = r.state.poses.world.X_WB[0];
    std::printf("], \"body\": {\"xyz\": ");
    print_xyz(body.translation);
    std::printf(", \"quat\": [%.17g, %.17g, %.17g, %.17g]}, \"planted\": [", body.rotation.x(), body.rotation.y(),
                body.rotation.z(), body.rotation.w());
    bool any = false;
    for (std::size_t i = 0; i < m.gait->legs.size(); ++i) {
      const gait::LegState state = m.plan->state(*m.gait, i, t);
      const auto* planted = std::get_if<gait::LegState::Planted>(&state.value);
      if (planted == nullptr) continue;
      std::printf("%s{\"link\": ", any ? ", " : "");
      any = true;
      print_string(robot.links[m.gait->legs[i].foot_link.value()].name);
      std::printf(", \"xyz\": ");
      print_xyz(planted->foot.translation);
      std::printf("}");
    }
    std::printf("]}");
  }
  std::printf("]}\n");
  return 0;
}
