// Drops one box onto a ground plane at z = 0 through a physics rollout and
// prints where it came to rest as JSON, for the cross-check against
// pybullet:
//   physics_drop_dump <sx> <sy> <sz> <x> <y> <z> <roll> <pitch> <yaw> [seconds]
// The box (full sizes in metres) weighs its volume at 1000 kg/m³, friction
// 0.5, no restitution; the rollout ticks at 0.01 s with four engine steps
// each, for 2 s unless given. Output: the final pose ("xyz", "quat_xyzw"),
// the mass, and this tick's contact force on the ground.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/prepare.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/scene.hpp"

int main(int argc, char** argv) {
  using zorvane_base::fmt_num;
  if (argc < 10) {
    std::fprintf(stderr, "usage: physics_drop_dump sx sy sz x y z roll pitch yaw [seconds]\n");
    return 2;
  }
  double v[10];
  for (int i = 1; i < 10; ++i) v[i] = std::strtod(argv[i], nullptr);
  const double seconds = argc > 10 ? std::strtod(argv[10], nullptr) : 2.0;
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  (void)scene.add_obstacle("box", zorvane_model::Box{Eigen::Vector3d(v[1], v[2], v[3])},
                           zorvane_base::Pose::from_xyz_rpy({v[4], v[5], v[6]}, {v[7], v[8], v[9]}));
  const zorvane_physics::BodyProps p = zorvane_physics::default_body_props(zorvane_physics::BodyKind::Dynamic);
  if (!scene.set_obstacle_physics("box", p)) return 1;
  zorvane_scene::rollout::RolloutOptions options;
  options.physics = zorvane_scene::rollout::PhysicsOptions{};
  options.physics->ground = 0.0;
  auto r = zorvane_scene::rollout::idle_rollout(
      scene, seconds, options, std::make_unique<zorvane_physics_tarvex::TarvexBackend>());
  if (!r || !r->start()) return 1;
  while (r->state.clock.now + 1e-9 < seconds) {
    if (!r->tick()) return 1;
  }
  const zorvane_base::Pose& X = r->state.poses.world.X_WO[0];
  const auto q = X.quat_xyzw();
  const double force = r->state.physics.world->contacts.empty() ? 0.0 : r->state.physics.world->contacts[0].peak_force;
  const std::string out = zorvane_base::cat(
      "{\"xyz\": [", fmt_num(X.translation.x()), ", ", fmt_num(X.translation.y()), ", ", fmt_num(X.translation.z()),
      "], \"quat_xyzw\": [", fmt_num(q[0]), ", ", fmt_num(q[1]), ", ", fmt_num(q[2]), ", ", fmt_num(q[3]),
      "], \"mass\": ", fmt_num(r->engine->body_mass(r->state.physics.world->dynamic[0].body)), ", \"force\": ", fmt_num(force),
      "}\n");
  std::fputs(out.c_str(), stdout);
  return 0;
}
