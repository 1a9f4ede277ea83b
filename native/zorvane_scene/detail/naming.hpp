#pragma once
// The naming rule shared by robots and obstacles, and the relative-pose
// helper used wherever the scene stores one pose in another's frame.

#include <cstdint>
#include <string>
#include <string_view>

#include "zorvane_base/pose.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene::detail {

// The base itself when `taken` rejects it, else base_2, base_3, ... (a 32-bit
// counter), the first candidate no member has.
template <class Taken>
std::string unique_among(std::string_view base, const Taken& taken) {
  if (!taken(base)) return std::string(base);
  for (std::uint32_t n = 2;; ++n) {
    std::string candidate = zorvane_base::cat(base, "_", n);
    if (!taken(candidate)) return candidate;
  }
}

// X_AB from X_WA and X_WB: rotation conj(R_WA)·R_WB, translation the
// difference of the positions turned by conj(R_WA).
inline zorvane_base::Pose relative_pose(const zorvane_base::Pose& X_WA, const zorvane_base::Pose& X_WB) {
  zorvane_base::Pose X_AB;
  const Eigen::Quaterniond R_AW = X_WA.rotation.conjugate();
  X_AB.rotation = R_AW * X_WB.rotation;
  X_AB.translation = R_AW * (X_WB.translation - X_WA.translation);
  return X_AB;
}

inline bool pose_finite(const zorvane_base::Pose& X) {
  return X.rotation.coeffs().allFinite() && X.translation.allFinite();
}

}  // namespace zorvane_scene::detail
