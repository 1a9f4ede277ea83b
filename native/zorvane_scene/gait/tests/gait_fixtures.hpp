#pragma once
// Robots and gaits the gait suites share: a small four-legged stool whose
// feet sit where its stance puts them by construction, a toy biped with
// five-joint sole legs, the real walkers of pybullet's data and
// example-robot-data with gaits that stand them, and the body profile of a
// drive.

#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/real_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/gait/gait_plan.hpp"
#include "zorvane_scene/records/rollout/routes/route_legs.hpp"
#include "zorvane_scene/records/seq/robot_mount.hpp"

namespace gait_test {

namespace seq = zorvane_scene::seq;
using zorvane_base::cat;
using zorvane_model::RobotModel;

// A body with four legs at (±0.3, ±0.2): each a hip turning about y
// (limits ±1) and a foot sliding along z (limits [−0.6, −0.3]). An arm
// joint and a fixed lamp ride on the body. With the hips at 0 every foot
// stands at z = the slide's value.
inline RobotModel stool() {
  std::string legs;
  const std::array<std::pair<const char*, std::array<double, 2>>, 4> at = {
      {{"FR", {0.3, -0.2}}, {"FL", {0.3, 0.2}}, {"RR", {-0.3, -0.2}}, {"RL", {-0.3, 0.2}}}};
  for (const auto& [n, xy] : at) {
    const std::string name = n;
    legs += cat(R"(<link name=")", name, R"(_thigh"/><link name=")", name, R"(_foot"/>
      <joint name=")", name, R"(_hip" type="revolute"><parent link="body"/><child link=")", name,
                R"(_thigh"/><origin xyz=")", xy[0], " ", xy[1], R"( 0"/><axis xyz="0 1 0"/>
        <limit lower="-1" upper="1" effort="1" velocity="3"/></joint>
      <joint name=")", name, R"(_slide" type="prismatic"><parent link=")", name, R"(_thigh"/><child link=")",
                name, R"(_foot"/><axis xyz="0 0 1"/><limit lower="-0.6" upper="-0.3" effort="1" velocity="3"/></joint>
    )");
  }
  return zorvane_test::load(cat(R"(<robot name="stool"><link name="body"/><link name="arm"/><link name="lamp"/>
    <joint name="arm_joint" type="revolute"><parent link="body"/><child link="arm"/><axis xyz="0 0 1"/>
      <limit lower="-2" upper="2" effort="1" velocity="1"/></joint>
    <joint name="lamp_fixed" type="fixed"><parent link="body"/><child link="lamp"/></joint>)",
                                legs, "</robot>"));
}

// The stool's trot gait: point feet, hips at 0, feet 0.5 below the body.
inline seq::GaitSpec stool_gait() {
  seq::GaitSpec g;
  for (const char* n : {"FR", "FL", "RR", "RL"}) {
    g.legs.push_back({n, cat(n, "_foot"), seq::LegContact::Point});
    g.stance.push_back({cat(n, "_hip"), 0.0});
    g.stance.push_back({cat(n, "_slide"), -0.5});
  }
  g.foot_radius = 0.02;
  return g;
}

// A biped whose legs are hip yaw (z), hip roll (x), hip pitch (y), knee (y)
// and ankle pitch (y), ending in a sole frame level with the pelvis at zero.
// `yaw_tilt` leans the hip-yaw axis about x (the roll joint's origin takes
// the lean back, so the rest of the leg stays level); `thigh_yaw` adds a
// second vertical joint under the hip roll.
inline RobotModel toy_biped(double yaw_tilt = 0.0, bool thigh_yaw = false) {
  std::string legs;
  for (const auto& [side, y] : {std::pair{"L", 0.1}, std::pair{"R", -0.1}}) {
    const std::string s = side;
    const auto joint = [&](const std::string& name, const std::string& parent, const std::string& child,
                           const std::string& origin, const char* axis) {
      return cat(R"(<link name=")", child, R"("/><joint name=")", name, R"(" type="revolute"><parent link=")", parent,
                 R"("/><child link=")", child, R"("/>)", origin, R"(<axis xyz=")", axis,
                 R"("/><limit lower="-2" upper="2" effort="1" velocity="1"/></joint>)");
    };
    legs += joint(s + "_hip_yaw", "pelvis", s + "_hip1", cat(R"(<origin xyz="0 )", y, R"( -0.05" rpy=")", yaw_tilt, R"( 0 0"/>)"),
                  "0 0 1");
    std::string below_roll = s + "_hip2";
    legs += joint(s + "_hip_roll", s + "_hip1", below_roll, cat(R"(<origin xyz="0 0 -0.05" rpy=")", -yaw_tilt, R"( 0 0"/>)"),
                  "1 0 0");
    if (thigh_yaw) {
      legs += joint(s + "_thigh_yaw", below_roll, s + "_hip3", "", "0 0 1");
      below_roll = s + "_hip3";
    }
    legs += joint(s + "_hip_pitch", below_roll, s + "_thigh", "", "0 1 0");
    legs += joint(s + "_knee", s + "_thigh", s + "_shin", R"(<origin xyz="0 0 -0.3"/>)", "0 1 0");
    legs += joint(s + "_ankle", s + "_shin", s + "_foot", R"(<origin xyz="0 0 -0.3"/>)", "0 1 0");
  }
  return zorvane_test::load(cat(R"(<robot name="toy_biped"><link name="pelvis"/>)", legs, "</robot>"));
}

// The toy biped's gait: sole feet, knees bent, soles level.
inline seq::GaitSpec toy_biped_gait() {
  seq::GaitSpec g;
  g.pattern.value = seq::GaitPattern::Biped{};
  for (const char* s : {"L", "R"}) {
    g.legs.push_back({s, cat(s, "_foot"), seq::LegContact::Sole});
    g.stance.push_back({cat(s, "_hip_yaw"), 0.0});
    g.stance.push_back({cat(s, "_hip_roll"), 0.0});
    g.stance.push_back({cat(s, "_hip_pitch"), -0.3});
    g.stance.push_back({cat(s, "_knee"), 0.6});
    g.stance.push_back({cat(s, "_ankle"), -0.3});
  }
  return g;
}

// A real walker: where its description lives and a gait that stands it.
struct Walker {
  std::string name;
  std::optional<std::filesystem::path> file;  // none when its package is missing
  const char* package;                        // "pybullet_data" or "example-robot-data"
  seq::GaitSpec gait;
};

// Point-foot quadruped legs: (leg, foot, {joint, stance value} ...).
inline seq::GaitSpec quadruped_gait(const std::vector<std::pair<std::string, std::string>>& legs,
                                    const std::vector<std::pair<std::string, double>>& stance, double foot_radius) {
  seq::GaitSpec g;
  for (const auto& [leg, foot] : legs) g.legs.push_back({leg, foot, seq::LegContact::Point});
  g.stance = stance;
  g.foot_radius = foot_radius;
  return g;
}

// Laikago (pybullet's z-up description) in a crouched stand.
inline Walker laikago() {
  std::vector<std::pair<std::string, double>> stance;
  for (const char* n : {"FR", "FL", "RR", "RL"}) {
    stance.push_back({cat(n, "_hip_motor_2_chassis_joint"), 0.0});
    stance.push_back({cat(n, "_upper_leg_2_hip_motor_joint"), 0.67});
    stance.push_back({cat(n, "_lower_leg_2_upper_leg_joint"), -1.25});
  }
  const auto dir = zorvane_test::pybullet_data_dir();
  return {"laikago",
          dir ? std::optional(*dir / "laikago/laikago_toes_zup.urdf") : std::nullopt,
          "pybullet_data",
          quadruped_gait({{"FR", "toeFR"}, {"FL", "toeFL"}, {"RR", "toeRR"}, {"RL", "toeRL"}}, stance, 0.02)};
}

// Unitree A1 (pybullet's data).
inline Walker a1() {
  std::vector<std::pair<std::string, double>> stance;
  for (const char* n : {"FR", "FL", "RR", "RL"}) {
    stance.push_back({cat(n, "_hip_joint"), 0.0});
    stance.push_back({cat(n, "_upper_joint"), 0.8});
    stance.push_back({cat(n, "_lower_joint"), -1.6});
  }
  const auto dir = zorvane_test::pybullet_data_dir();
  return {"a1", dir ? std::optional(*dir / "a1/a1.urdf") : std::nullopt, "pybullet_data",
          quadruped_gait({{"FR", "FR_toe"}, {"FL", "FL_toe"}, {"RR", "RR_toe"}, {"RL", "RL_toe"}}, stance, 0.02)};
}

// Unitree A1's feet as points under a deeper stand (thighs 0.9, knees
// -1.8), the walker the rollout's cells mount on their vehicles.
inline seq::GaitSpec a1_deep_stance_gait() {
  std::vector<std::pair<std::string, double>> stance;
  for (const char* n : {"FR", "FL", "RR", "RL"}) {
    stance.push_back({cat(n, "_hip_joint"), 0.0});
    stance.push_back({cat(n, "_upper_joint"), 0.9});
    stance.push_back({cat(n, "_lower_joint"), -1.8});
  }
  return quadruped_gait({{"FR", "FR_toe"}, {"FL", "FL_toe"}, {"RR", "RR_toe"}, {"RL", "RL_toe"}}, stance, 0.0);
}

// Solo 12 (example-robot-data), knees bent forward at the front and back
// at the rear.
inline Walker solo12() {
  std::vector<std::pair<std::string, double>> stance;
  for (const auto& [n, s] : {std::pair{"FL", 1.0}, {"FR", 1.0}, {"HL", -1.0}, {"HR", -1.0}}) {
    stance.push_back({cat(n, "_HAA"), 0.0});
    stance.push_back({cat(n, "_HFE"), 0.8 * s});
    stance.push_back({cat(n, "_KFE"), -1.6 * s});
  }
  const auto dir = zorvane_test::example_robot_data_dir();
  return {"solo12", dir ? std::optional(*dir / "solo_description/robots/solo12.urdf") : std::nullopt,
          "example-robot-data",
          quadruped_gait({{"FL", "FL_FOOT"}, {"FR", "FR_FOOT"}, {"HL", "HL_FOOT"}, {"HR", "HR_FOOT"}}, stance, 0.016)};
}

// TALOS (example-robot-data): six-joint legs ending in sole frames, knees
// bent, the biped pattern.
inline Walker talos() {
  seq::GaitSpec g;
  g.pattern.value = seq::GaitPattern::Biped{};
  for (const char* side : {"left", "right"}) {
    g.legs.push_back({side, cat(side, "_sole_link"), seq::LegContact::Sole});
    const std::array<double, 6> bent = {0.0, 0.0, -0.4, 0.8, -0.4, 0.0};
    for (std::size_t k = 0; k < bent.size(); ++k) g.stance.push_back({cat("leg_", side, "_", k + 1, "_joint"), bent[k]});
  }
  const auto dir = zorvane_test::example_robot_data_dir();
  return {"talos", dir ? std::optional(*dir / "talos_data/robots/talos_full_v2.urdf") : std::nullopt,
          "example-robot-data", g};
}

// The body profile of a vehicle driving `legs` from `start` at time t0, one
// route span per leg, as dispatch times them.
inline zorvane_scene::gait::BodyProfile profile_of(std::deque<zorvane_scene::rollout::Leg> legs,
                                                   const Eigen::Vector3d& start, double heading, double t0,
                                                   std::vector<zorvane_scene::gait::LegMode> modes = {}) {
  namespace gait = zorvane_scene::gait;
  namespace rollout = zorvane_scene::rollout;
  gait::BodyProfile p;
  p.start = t0;
  p.modes = std::move(modes);
  rollout::VehicleState state{start, heading};
  double t = t0;
  while (!legs.empty()) {
    std::deque<rollout::Leg> one{legs.front()};
    legs.pop_front();
    const zorvane_base::Pose before = state.pose();
    std::vector<rollout::MoveSpan> pieces;
    rollout::consume_legs(one, state, t, t + 1e6, pieces);
    for (const auto& m : pieces) p.spans.push_back(gait::RouteSpan{m.t0, m.t1, before, m.motion});
    if (!pieces.empty()) t = pieces.back().t1;
  }
  p.end = t;
  p.end_pose = state.pose();
  return p;
}

}  // namespace gait_test
