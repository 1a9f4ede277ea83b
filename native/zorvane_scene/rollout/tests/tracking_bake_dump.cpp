// Runs a part-tracking bake on a URDF arm and prints every tick as JSON, for
// the cross-check against pinocchio:
//   tracking_bake_dump <robot.urdf> <link> <q0 ...>
// The arm stands at q0 (DOF order, base at the identity) and latches its
// arm, servoing `link`, onto a 10 cm box at (0.6, 0, 0.2). The box then
// moves at 0.1 m/s along x (1 mm per tick of 0.01 s) while the program
// holds the arm still, for 100 ticks. Output: the DOF order, the latched
// joints, and per tick (the latch first, at t = 0) the time, the joints and
// the box's position.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"

namespace {

using namespace zorvane_scene;

void print_numbers(const std::vector<double>& v) {
  std::printf("[");
  for (std::size_t i = 0; i < v.size(); ++i) std::printf("%s%.17g", i ? ", " : "", v[i]);
  std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tracking_bake_dump <robot.urdf> <link> [q0...]\n");
    return 2;
  }
  auto model = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  std::vector<double> q0(model->actuated.size(), 0.0);
  for (int i = 3; i < argc && static_cast<std::size_t>(i - 3) < q0.size(); ++i) q0[i - 3] = std::strtod(argv[i], nullptr);
  std::string dof;
  for (std::size_t k = 0; k < model->actuated.size(); ++k) {
    if (k) dof += ", ";
    zorvane_base::json::append_string(dof, model->joints[model->actuated[k].value()].name);
  }

  Scene scene = Scene::empty();
  scene.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)), "arm", Pose::identity());
  if (!scene.set_joint_positions_for(RobotIndex(0), q0)) return 1;
  Pose X_WO;
  X_WO.translation = Eigen::Vector3d(0.6, 0.0, 0.2);
  if (!scene.add_obstacle("part", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)}, X_WO)) return 1;
  using C = seq::Condition;
  seq::Action follow{seq::Action::Track{std::nullopt, "part", std::string(argv[2]), std::nullopt}};
  scene.upsert_sequence({"p", {seq::Step{"follow", {follow}, {C::Elapsed{100}}, {}}}});
  auto r = rollout::prepare_rollout(scene, std::vector<std::string>{"p"}, {}, nullptr, {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (auto s = r->start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  const rollout::TrackLatch& latch = r->state.robots.runtimes[0].latches.at(0);
  std::vector<double> joints;
  for (DofIndex d : latch.joints) joints.push_back(static_cast<double>(d.value()));
  std::printf("{\"dof\": [%s], \"latched\": ", dof.c_str());
  print_numbers(joints);
  std::printf(", \"ticks\": [");
  for (int k = 0; k <= 100; ++k) {
    if (k > 0) {
      Pose moved = r->state.poses.world.X_WO[0];
      moved.translation.x() += 0.001;
      rollout::move_obstacle(r->cell(), r->state.poses, ObstacleIndex(0), moved);
      if (auto t = r->tick(); !t) {
        std::fprintf(stderr, "%s\n", t.error().message().c_str());
        return 1;
      }
    }
    const Eigen::Vector3d p = r->state.poses.world.X_WO[0].translation;
    std::printf("%s\n  {\"t\": %.17g, \"q\": ", k ? "," : "", r->state.clock.now);
    print_numbers(r->state.poses.world.q[0]);
    std::printf(", \"part\": ");
    print_numbers({p.x(), p.y(), p.z()});
    std::printf("}");
  }
  std::printf("]}\n");
  return 0;
}
