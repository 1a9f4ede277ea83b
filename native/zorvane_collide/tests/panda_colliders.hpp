#pragma once
// pybullet's Panda as the collision tests use it: its model, its collider
// (link meshes decomposed into hulls) and its allowed-collision matrix
// (tree neighbours and the pairs the model declares).

#include <filesystem>
#include <memory>

#include "test_support/robot_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/collider.hpp"

namespace zorvane_test {

struct PandaColliders {
  zorvane_model::RobotModel model;
  std::shared_ptr<const zorvane_collide::RobotCollider> collider;
  std::shared_ptr<const zorvane_collide::acm::Acm> acm;
  zorvane_model::LinkIndex hand;
};

inline PandaColliders panda_colliders(const std::filesystem::path& pybullet_data) {
  using namespace zorvane_collide;
  PandaColliders p;
  p.model = load_file(pybullet_data / "franka_panda/panda.urdf");
  p.collider = std::make_shared<const RobotCollider>(RobotCollider::from_model(p.model).first);
  auto matrix = acm::Acm::adjacent(p.model);
  for (auto [a, b] : p.model.allowed_pairs) matrix.insert(a, b);
  p.acm = std::make_shared<const acm::Acm>(std::move(matrix));
  p.hand = L(p.model, "panda_hand");
  return p;
}

}  // namespace zorvane_test
