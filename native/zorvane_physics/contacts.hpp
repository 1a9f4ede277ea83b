#pragma once
// The contact events a backend gathered since the previous drain. Only pairs
// in which at least one body is dynamic appear; within a pair the two bodies
// come in the engine's order (the consumer orders them). Newtons, metres.

#include <vector>

#include <Eigen/Core>

#include "zorvane_physics/body.hpp"

namespace zorvane_physics {

struct ContactStarted {
  BodyId a;
  BodyId b;
  Eigen::Vector3d point = Eigen::Vector3d::Zero();  // world, where the touch began
};

struct ContactStopped {
  BodyId a;
  BodyId b;
};

// One per engine step and touching pair: the total contact force magnitude.
struct ContactForce {
  BodyId a;
  BodyId b;
  double magnitude = 0;  // N
};

struct TickContacts {
  std::vector<ContactStarted> started;
  std::vector<ContactStopped> stopped;
  std::vector<ContactForce> forces;

  void clear() {
    started.clear();
    stopped.clear();
    forces.clear();
  }
  bool empty() const { return started.empty() && stopped.empty() && forces.empty(); }
};

}  // namespace zorvane_physics
