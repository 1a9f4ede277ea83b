#pragma once
// The naming rule shared by robots and obstacles, the name-keyed list
// operations of every other collection, and the relative-pose helper used
// wherever the scene stores one pose in another's frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Name-keyed lists compare names byte for byte and take the first match.
// An upsert replaces the member of the same name in place, or appends.
template <class T>
void upsert_by_name(std::vector<T>& list, T item) {
  for (T& existing : list) {
    if (existing.name == item.name) {
      existing = std::move(item);
      return;
    }
  }
  list.push_back(std::move(item));
}

// Drops every member of that name, keeping the others' order; whether one went.
template <class T>
bool remove_by_name(std::vector<T>& list, std::string_view name) {
  const auto before = list.size();
  std::erase_if(list, [&](const T& item) { return item.name == name; });
  return list.size() != before;
}

template <class T>
const T* find_by_name(const std::vector<T>& list, std::string_view name) {
  for (const T& item : list) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

template <class T>
T* find_by_name(std::vector<T>& list, std::string_view name) {
  return const_cast<T*>(find_by_name(std::as_const(list), name));
}

template <class T>
bool has_name(const std::vector<T>& list, std::string_view name) {
  return find_by_name(list, name) != nullptr;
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
