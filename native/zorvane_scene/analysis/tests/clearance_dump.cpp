// Replays a pick on a real arm for the cross-check against pinocchio and
// hpp-fcl, and prints every sample as JSON:
//   clearance_dump <kuka_iiwa/model.urdf>
// pybullet's KUKA iiwa carries a box on its flange through a motion of its
// joints among primitive obstacles (a box, a ball, a cylinder). For every
// sample of the clearance replay (dt 0.1 over 4 s) it prints the time, the
// joints (DOF order, named under "dof"), the replay's distance, and the
// distance of the bare arm alone (the box left out); then the result of
// analysis::timeline_min_clearance. The obstacles and the box are printed with
// their sizes and poses so that the second opinion rebuilds them.

#include <cstdio>
#include <string>
#include <vector>

#include "test_support/poses.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/analysis/clearance.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace {

using zorvane_base::Pose;
using namespace zorvane_scene;
using S = rollout::TrackSpan;

using zorvane_test::at;

std::string pose_json(const Pose& X) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "{\"xyz\": [%.17g, %.17g, %.17g], \"quat\": [%.17g, %.17g, %.17g, %.17g]}",
                X.translation.x(), X.translation.y(), X.translation.z(), X.rotation.x(), X.rotation.y(),
                X.rotation.z(), X.rotation.w());
  return buf;
}

std::string numbers(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", v[i]);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: clearance_dump <kuka_iiwa/model.urdf>\n");
    return 2;
  }
  auto loaded = zorvane_model::RobotModel::from_urdf_file(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  const auto model = std::make_shared<const zorvane_model::RobotModel>(std::move(*loaded));
  const std::size_t dof = model->actuated.size();
  const zorvane_model::LinkIndex flange = *model->link_index("lbr_iiwa_link_7");

  Scene scene;
  scene.add_robot(model, "kuka", Pose::identity());
  // The joint path: from a bent pose over the table to one beside the
  // ball, eased by cubic Hermite with zero end velocities.
  rollout::RobotTrack track;
  track.name = "kuka";
  std::vector<double> a(dof, 0.0), b(dof, 0.0), zero(dof, 0.0);
  a[0] = -0.4; a[1] = 0.9; a[3] = -1.2; a[5] = 0.6;
  b[0] = 0.9;  b[1] = 0.5; b[2] = 0.3; b[3] = -1.6; b[5] = -0.4; b[6] = 1.0;
  track.times = {0.0, 1.0, 3.5};
  track.positions = {a, a, b};
  track.velocities = {zero, zero, zero};

  const Pose X_LO = at(0, 0, 0.12);
  const Eigen::Vector3d box_size(0.06, 0.05, 0.08);
  const auto X_WL = zorvane_kin::forward_kinematics_with_base(*model, a, Pose::identity()).value();
  if (!scene.add_obstacle("part", zorvane_model::Box{box_size}, X_WL[flange.value()] * X_LO)) return 1;
  struct Fixture {
    const char* name;
    const char* kind;
    zorvane_model::Geometry geometry;
    std::vector<double> size;
    Pose pose;
  };
  Pose post = at(0.3, 0.84, 0.5);
  post.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 1, 0).normalized()));
  const std::vector<Fixture> fixtures{
      {"table", "box", zorvane_model::Box{Eigen::Vector3d(0.3, 0.3, 0.1)}, {0.3, 0.3, 0.1}, at(0.75, -0.25, 0.12)},
      {"ball", "sphere", zorvane_model::Sphere{0.08}, {0.08}, at(0.75, 0.55, 0.56)},
      {"post", "cylinder", zorvane_model::Cylinder{0.04, 0.5}, {0.04, 0.5}, post},
  };
  for (const Fixture& f : fixtures)
    if (!scene.add_obstacle(f.name, f.geometry, f.pose)) return 1;

  rollout::SequenceTimeline timeline;
  timeline.duration = 4.0;
  timeline.robots = {track};
  timeline.objects = {rollout::ObjectTrack{"part", {{S::OnLink{0, 4, RobotIndex(0), flange, X_LO}}}}};

  // The bare arm: the same scene without the box.
  Scene bare = scene;
  if (!bare.remove_obstacle("part")) return 1;

  std::string out = "{\"dof\": [";
  for (std::size_t k = 0; k < dof; ++k) {
    if (k) out += ", ";
    zorvane_base::json::append_string(out, model->joints[model->actuated[k].value()].name);
  }
  out += "], \"link\": \"lbr_iiwa_link_7\", \"part\": {\"size\": [" +
         numbers({box_size.x(), box_size.y(), box_size.z()}) + "], \"offset\": " + pose_json(X_LO) +
         "}, \"fixtures\": [";
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Fixture& f = fixtures[i];
    out += std::string(i ? ", " : "") + "{\"name\": \"" + f.name + "\", \"kind\": \"" + f.kind + "\", \"size\": [" +
           numbers(f.size) + "], \"pose\": " + pose_json(f.pose) + "}";
  }
  out += "], \"samples\": [";

  Scene copy = scene;
  analysis::ReplayState state(copy, timeline);
  SceneQuery query(copy), bare_query(bare);
  for (int k = 0; k <= 40; ++k) {
    const double t = std::min(k * 0.1, timeline.duration);
    if (!analysis::apply_state(copy, timeline, state, t)) return 1;
    bare.robots[0].joint_positions = copy.robots[0].joint_positions;
    const double d = query.min_obstacle_distance(copy).value_or(-1.0);
    const double arm = bare_query.min_obstacle_distance(bare).value_or(-1.0);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s{\"t\": %.17g, \"distance\": %.17g, \"arm\": %.17g, \"q\": [", k ? ", " : "",
                  t, d, arm);
    out += buf;
    out += numbers(copy.robots[0].joint_positions) + "]}";
  }
  const auto clearance = analysis::timeline_min_clearance(scene, timeline, 0.1);
  if (!clearance || !clearance->has_value()) return 1;
  char buf[128];
  std::snprintf(buf, sizeof buf, "], \"clearance\": {\"distance\": %.17g, \"t\": %.17g, \"touching\": %s}}\n",
                (*clearance)->distance, (*clearance)->t, (*clearance)->pair ? "true" : "false");
  out += buf;
  std::fputs(out.c_str(), stdout);
  return 0;
}
