#pragma once
// Shared by the scene and equipment benchmarks: a pose at a point, and the
// real robots they run on, each null when its data is not installed (the
// benchmark then skips).

#include <filesystem>
#include <memory>
#include <optional>

#include "test_support/robot_data.hpp"
#include "zorvane_model/robot_model.hpp"

namespace scene_bench {

inline zorvane_base::Pose at(double x, double y, double z) {
  zorvane_base::Pose p;
  p.translation = Eigen::Vector3d(x, y, z);
  return p;
}

inline zorvane_model::RobotModelPtr load(const std::optional<std::filesystem::path>& path) {
  if (!path || !std::filesystem::exists(*path)) return nullptr;
  auto m = zorvane_model::RobotModel::from_urdf_file(*path);
  if (!m) return nullptr;
  return std::make_shared<const zorvane_model::RobotModel>(std::move(*m));
}

// The KUKA LBR iiwa of pybullet's data.
inline const zorvane_model::RobotModelPtr& kuka() {
  static const auto model = [] {
    const auto dir = zorvane_test::pybullet_data_dir();
    return load(dir ? std::optional(*dir / "kuka_iiwa" / "model.urdf") : std::nullopt);
  }();
  return model;
}

}  // namespace scene_bench
