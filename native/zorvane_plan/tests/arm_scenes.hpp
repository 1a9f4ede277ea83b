#pragma once
// Planning scenes on real arms for tests and benchmarks: a robot from
// pybullet's data, axis-aligned boxes around it, and a validity test that
// treats every link origin, and the midpoint between each link origin and
// its parent's, as a ball of a given radius that must not touch a box.
// World frame = robot base frame; metres and radians.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "test_support/robot_data.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_plan_test {

using zorvane_test::pybullet_data_dir;

struct Box {
  Eigen::Vector3d lo, hi;  // corners, world frame
};

struct ArmScene {
  std::string name;
  std::shared_ptr<const zorvane_model::RobotModel> model;
  std::vector<std::size_t> planned;  // DOF indices the planner moves
  std::vector<double> rest;          // full joint vector: values of the other DOFs
  std::vector<double> lower, upper;  // sampling bounds of the planned DOFs
  std::vector<double> start, goal;   // planned DOFs only
  std::vector<Box> boxes;
  double radius = 0.06;  // ball radius at every checked point

  std::vector<double> full(std::span<const double> q) const {
    std::vector<double> out = rest;
    for (std::size_t k = 0; k < planned.size(); ++k) out[planned[k]] = q[k];
    return out;
  }

  // Whether the configuration keeps every ball (radius + margin) off every
  // box. `data` is the caller's forward-kinematics buffer for this model.
  bool valid(std::span<const double> q, double margin, zorvane_kin::FkData& data) const {
    const std::vector<double> qf = full(q);
    if (!zorvane_kin::forward_kinematics(*model, qf, zorvane_base::Pose::identity(), data)) return false;
    const double r = radius + margin;
    auto clear = [&](const Eigen::Vector3d& p) {
      for (const Box& b : boxes) {
        const Eigen::Vector3d c = p.cwiseMax(b.lo).cwiseMin(b.hi);
        if ((p - c).squaredNorm() <= r * r) return false;
      }
      return true;
    };
    for (std::size_t i = 0; i < model->links.size(); ++i) {
      const auto& link = model->links[i];
      if (!link.parent_joint) continue;  // the base sits on the floor by design
      const Eigen::Vector3d p = data.X_WL[i].translation;
      const auto parent = model->joints[link.parent_joint->value()].parent.value();
      const Eigen::Vector3d mid = 0.5 * (p + data.X_WL[parent].translation);
      if (!clear(p) || !clear(mid)) return false;
    }
    return true;
  }

  // Per planned DOF, the most any checked ball (radius + margin) moves per
  // unit of it: the farthest ball below the joint's child along the chain
  // of joint offsets, plus the radius; 1 for a prismatic joint. The
  // planner's link weights for this scene's test.
  std::vector<double> link_weights(double margin) const {
    const double r = radius + margin;
    std::vector<double> reach(model->links.size(), r);
    for (auto it = model->joint_order.rbegin(); it != model->joint_order.rend(); ++it) {
      const auto& j = model->joints[it->value()];
      double& parent = reach[j.parent.value()];
      parent = std::max(parent, j.origin.translation.norm() + reach[j.child.value()]);
    }
    std::vector<double> out;
    for (std::size_t d : planned) {
      const auto& j = model->joints[model->actuated[d].value()];
      out.push_back(j.joint_type == zorvane_model::JointType::Prismatic ? 1.0 : reach[j.child.value()]);
    }
    return out;
  }

  // A validity callback owning its own forward-kinematics buffer.
  std::function<bool(std::span<const double>)> callback(double margin) const {
    auto data = std::make_shared<zorvane_kin::FkData>(*model);
    return [this, margin, data](std::span<const double> q) { return valid(q, margin, *data); };
  }
};

inline Box box(double x0, double y0, double z0, double x1, double y1, double z1) {
  return Box{Eigen::Vector3d(x0, y0, z0), Eigen::Vector3d(x1, y1, z1)};
}

// Loads a robot and fills bounds for the first `n_planned` DOFs.
inline std::optional<ArmScene> load_arm(const std::string& name, const std::filesystem::path& urdf,
                                        std::size_t n_planned) {
  auto m = zorvane_model::RobotModel::from_urdf_file(urdf);
  if (!m) return std::nullopt;
  ArmScene s;
  s.name = name;
  s.model = std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
  const auto [lo, hi] = s.model->sampling_bounds();
  s.rest.assign(lo.size(), 0.0);
  for (std::size_t k = 0; k < n_planned; ++k) {
    s.planned.push_back(k);
    s.lower.push_back(lo[k]);
    s.upper.push_back(hi[k]);
  }
  return s;
}

// A Franka Panda reaching from one side of a post to the other, under a
// shelf: the elbow has to swing around the post.
inline std::optional<ArmScene> panda_post() {
  const auto dir = pybullet_data_dir();
  if (!dir) return std::nullopt;
  auto s = load_arm("panda_post", *dir / "franka_panda" / "panda.urdf", 7);
  if (!s) return std::nullopt;
  s->rest[7] = 0.02;  // fingers half open
  s->boxes = {
      box(0.35, -0.07, 0.0, 0.75, 0.07, 0.75),   // post in front of the robot
      box(0.30, -0.80, 0.95, 0.90, 0.80, 1.00),  // shelf above
      box(-1.0, -1.0, -0.10, 1.0, 1.0, -0.02),   // table top
  };
  s->start = {0.6, 0.6, 0.0, -1.6, 0.0, 2.2, 0.8};
  s->goal = {-0.6, 0.6, 0.0, -1.6, 0.0, 2.2, 0.8};
  return s;
}

// A KUKA iiwa reaching through a window in a wall.
inline std::optional<ArmScene> iiwa_window() {
  const auto dir = pybullet_data_dir();
  if (!dir) return std::nullopt;
  auto s = load_arm("iiwa_window", *dir / "kuka_iiwa" / "model.urdf", 7);
  if (!s) return std::nullopt;
  s->boxes = {
      box(0.55, -0.80, 0.0, 0.65, 0.80, 0.45),   // wall below the window
      box(0.55, -0.80, 0.85, 0.65, 0.80, 1.60),  // wall above the window
      box(0.55, -0.80, 0.45, 0.65, -0.20, 0.85), // wall left of the window
      box(0.55, 0.20, 0.45, 0.65, 0.80, 0.85),   // wall right of the window
      box(-1.0, -1.0, -0.10, 1.0, 1.0, -0.05),   // floor
  };
  s->start = {1.2, 0.5, 0.0, -1.2, 0.0, 0.8, 0.0};
  s->goal = {0.0, 1.0, 0.0, -0.6, 0.0, 0.0, 0.0};
  return s;
}

}  // namespace zorvane_plan_test
