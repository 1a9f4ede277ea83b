#pragma once
// Shared fixtures of the scene tests: real robots from pybullet's data
// folder, a two-arm robot of plain shapes written inline, and small helpers
// for poses and shapes. Convex decompositions of the robots' meshes go to a
// cache under the build tree, so repeated runs reuse them.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support/robot_data.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/scene.hpp"

namespace scene_test {

using zorvane_base::Pose;
using zorvane_model::RobotModelPtr;
using zorvane_model::DofIndex;
using zorvane_model::LinkIndex;
using zorvane_scene::ObstacleIndex;
using zorvane_scene::RobotIndex;

inline void use_test_cache() { ::setenv("ZORVANE_CACHE_DIR", ZV_TEST_CACHE_DIR, 1); }

inline std::string pybullet_data() { return zorvane_test::pybullet_data_dir().value_or("").string(); }
inline std::string example_robot_data() { return zorvane_test::example_robot_data_dir().value_or("").string(); }

inline RobotModelPtr load_urdf_file(const std::string& path) {
  use_test_cache();
  auto model = zorvane_model::RobotModel::from_urdf_file(path);
  if (!model) {
    ADD_FAILURE() << "cannot load " << path << ": " << model.error().message();
    return nullptr;
  }
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}

// The KUKA LBR iiwa of pybullet's data: 7 revolute joints, mesh links.
inline RobotModelPtr kuka() {
  static const RobotModelPtr model = load_urdf_file(pybullet_data() + "/kuka_iiwa/model.urdf");
  return model;
}

inline RobotModelPtr from_urdf_text(const std::string& urdf) {
  auto model = zorvane_model::RobotModel::from_urdf_str(urdf);
  if (!model) {
    ADD_FAILURE() << "cannot load inline URDF: " << model.error().message();
    return nullptr;
  }
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*model));
}

// A torso with two planar arms, each hanging off its own shapeless base link
// (shoulder and elbow about z, a fixed hand, one prismatic finger), all of
// boxes. At zero joints the arms point along +x at y = ±0.25, z = 0.5. `with_groups`
// declares the groups "left" and "right".
inline RobotModelPtr two_arms(bool with_groups) {
  const std::string arm = R"(
  <joint name="SIDE_mount" type="fixed">
    <parent link="torso"/><child link="SIDE_base"/><origin xyz="0 Y 0.5"/>
  </joint>
  <link name="SIDE_base"/>
  <joint name="SIDE_shoulder" type="revolute">
    <parent link="SIDE_base"/><child link="SIDE_upper"/>
    <axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity="2" effort="10"/>
  </joint>
  <link name="SIDE_upper">
    <collision><origin xyz="0.2 0 0"/><geometry><box size="0.4 0.06 0.06"/></geometry></collision>
  </link>
  <joint name="SIDE_elbow" type="revolute">
    <parent link="SIDE_upper"/><child link="SIDE_fore"/>
    <origin xyz="0.4 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-2.5" upper="2.5" velocity="2" effort="10"/>
  </joint>
  <link name="SIDE_fore">
    <collision><origin xyz="0.15 0 0"/><geometry><box size="0.3 0.05 0.05"/></geometry></collision>
  </link>
  <joint name="SIDE_wrist" type="fixed">
    <parent link="SIDE_fore"/><child link="SIDE_hand"/><origin xyz="0.3 0 0"/>
  </joint>
  <link name="SIDE_hand">
    <collision><geometry><box size="0.04 0.08 0.04"/></geometry></collision>
  </link>
  <joint name="SIDE_finger_joint" type="prismatic">
    <parent link="SIDE_hand"/><child link="SIDE_finger"/>
    <origin xyz="0.04 0 0"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.03" velocity="0.1" effort="20"/>
  </joint>
  <link name="SIDE_finger">
    <collision><geometry><box size="0.02 0.01 0.02"/></geometry></collision>
  </link>)";
  auto side = [&](const std::string& name, const std::string& y) {
    std::string s = arm;
    for (std::size_t p; (p = s.find("SIDE")) != std::string::npos;) s.replace(p, 4, name);
    for (std::size_t p; (p = s.find(" Y ")) != std::string::npos;) s.replace(p, 3, " " + y + " ");
    return s;
  };
  const std::string urdf = "<robot name=\"pair\">\n  <link name=\"torso\">\n    <collision><origin xyz=\"0 0 0.25\"/>"
                           "<geometry><box size=\"0.2 0.3 0.5\"/></geometry></collision>\n  </link>" +
                           side("left", "0.25") + side("right", "-0.25") + "\n</robot>\n";
  RobotModelPtr model = from_urdf_text(urdf);
  if (!model || !with_groups) return model;
  zorvane_model::RobotModel copy = *model;
  copy.group_specs = {
      {"left", "left_hand", {"left_shoulder", "left_elbow"}, std::nullopt},
      {"right", "right_hand", {"right_shoulder", "right_elbow"}, std::nullopt},
  };
  return std::make_shared<const zorvane_model::RobotModel>(std::move(copy));
}

inline Pose at(double x, double y, double z) {
  Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}

inline Pose turned(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& position) {
  Pose p;
  p.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
  p.translation = position;
  return p;
}

inline zorvane_model::Geometry box(double x, double y, double z) {
  return zorvane_model::Box{Eigen::Vector3d(x, y, z)};
}

inline bool near(const Pose& a, const Pose& b, double tol = 1e-9) {
  return (a.translation - b.translation).norm() <= tol && a.rotation.angularDistance(b.rotation) <= tol;
}

}  // namespace scene_test
