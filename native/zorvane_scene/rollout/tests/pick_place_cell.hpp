#pragma once
// A pick-and-place cell on pybullet's Franka Panda, shared by the bake's
// tests, the track dump for the pinocchio cross-check and the bench: the
// arm reaches over a part on a table, closes its fingers, lifts, carries it
// across to a tray and opens the fingers again. Grasping is left out: the
// part stays where it lies, so the moves and the checks are all the bake
// does. Joint goals were chosen clear of the table and the tray.

#include <string>
#include <utility>
#include <vector>

#include "zorvane_scene/records/motion/motion_error.hpp"
#include "zorvane_scene/scene.hpp"

namespace pick_place {

// The arm's seven joints, then the finger (the second finger mimics it).
inline std::vector<double> arm(std::vector<double> q7, double finger) {
  q7.push_back(finger);
  return q7;
}

// The cell on the Panda model `panda` (pybullet_data's franka_panda/panda.urdf),
// with its sequence "cycle".
inline zorvane_scene::Scene cell(zorvane_model::RobotModelPtr panda) {
  using zorvane_scene::seq::Action;
  using zorvane_scene::seq::Condition;
  using zorvane_scene::seq::Step;
  zorvane_scene::Scene s = zorvane_scene::Scene::empty();
  s.add_robot(std::move(panda), "panda", zorvane_base::Pose());
  auto place = [](double x, double y, double z) {
    zorvane_base::Pose p;
    p.translation = Eigen::Vector3d(x, y, z);
    return p;
  };
  (void)s.add_obstacle("table", zorvane_model::Box{Eigen::Vector3d(0.5, 0.8, 0.05)}, place(0.55, 0, -0.03));
  (void)s.add_obstacle("part", zorvane_model::Box{Eigen::Vector3d(0.04, 0.04, 0.04)}, place(0.5, 0.3, 0.02));
  (void)s.add_obstacle("tray", zorvane_model::Box{Eigen::Vector3d(0.2, 0.2, 0.02)}, place(0.45, -0.35, 0.01));
  const std::vector<double> home{0, -0.3, 0, -2.2, 0, 2.0, 0.785};
  const std::vector<double> over_part{0.55, 0.25, 0, -2.0, 0, 2.25, 1.3};
  const std::vector<double> over_tray{-0.65, 0.2, 0, -2.1, 0, 2.3, 0.1};
  auto joint = [](std::vector<double> q) {
    return zorvane_scene::motion::Segment{zorvane_scene::motion::SegmentKind::Joint, std::move(q), {}};
  };
  const zorvane_scene::RobotIndex robot(0);
  s.robots[0].joint_positions = arm(home, 0.04);
  (void)s.add_segment_in_group(robot, std::nullopt, "reach", joint(arm(over_part, 0.04)));
  (void)s.add_segment_in_group(robot, std::nullopt, "carry", joint(arm(home, 0.02)));
  (void)s.add_segment_in_group(robot, std::nullopt, "carry", joint(arm(over_tray, 0.02)));
  (void)s.add_segment_in_group(robot, std::nullopt, "back", joint(arm(home, 0.04)));
  auto step = [](std::string name, std::vector<Action> actions) {
    return Step{std::move(name), std::move(actions), Condition{Condition::Done{}}, {}};
  };
  auto fingers = [](double to, double duration) {
    return Action{Action::StartRamp{std::string("panda"), {{"panda_finger_joint1", to}}, duration, false}};
  };
  s.upsert_sequence({"cycle",
                     {step("reach", {Action{Action::StartMotion{"reach"}}}), step("close", {fingers(0.02, 0.3)}),
                      step("carry", {Action{Action::StartMotion{"carry"}}}), step("open", {fingers(0.04, 0.3)}),
                      step("back", {Action{Action::StartMotion{"back"}}})}});
  return s;
}

}  // namespace pick_place
