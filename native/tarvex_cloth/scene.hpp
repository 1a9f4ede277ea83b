#pragma once
// What the cloth world learns of one rigid step: its rigid collision
// settings, the substep record and a snapshot of the rigid world's poses and
// shapes at one instant. Snapshot maps are flat lists in ascending handle
// order (the sets' slot order), so a capture into a warm snapshot allocates
// nothing.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tarvex_cloth/rigid.hpp"

namespace tarvex_cloth::scene {

struct RigidCollisionSettings {
  std::optional<double> friction;  // replaces the mean of cloth and collider friction
  std::vector<rigid::ColliderHandle> excluded_colliders;
  double motion_budget = 0.5;  // fraction of the smallest contact radius
  bool particle_sweeps = true;
  friend bool operator==(const RigidCollisionSettings&, const RigidCollisionSettings&) = default;
};

class SceneSnapshot {
 public:
  std::uint64_t world = 0;
  std::uint64_t step = 0;
  std::vector<std::pair<rigid::BodyHandle, rigid::Pose>> body_poses;
  std::vector<std::pair<rigid::ColliderHandle, rigid::Pose>> collider_poses;
  std::vector<std::pair<rigid::ColliderHandle, rigid::SharedShape>> collider_shapes;

  // Every live body's pose; every live collider's pose (its live parent's
  // pose composed with the relative pose, else its stored world pose) and
  // its shared shape.
  static SceneSnapshot capture(std::uint64_t world, std::uint64_t step, const rigid::BodySet& bodies,
                               const rigid::ColliderSet& colliders);
  // The same into this snapshot's storage.
  void capture_into(std::uint64_t world, std::uint64_t step, const rigid::BodySet& bodies,
                    const rigid::ColliderSet& colliders);

  const rigid::Pose* body_pose(const rigid::BodyHandle& h) const;
  const rigid::Pose* collider_pose(const rigid::ColliderHandle& h) const;
  const rigid::SharedShape* collider_shape(const rigid::ColliderHandle& h) const;
};

struct RigidSubstep {
  double duration = 0.0;  // s
  Vec3 gravity{};
  const SceneSnapshot* snapshot = nullptr;  // captured before the rigid step
  rigid::QueryView query;                   // the rigid world after its step
};

}  // namespace tarvex_cloth::scene
