#pragma once
// Small worlds the adapter's suites share: boxes, a ground slab, a belt, a
// pendulum arm on a revolute joint, and a pile of falling boxes. Physics
// defaults as the lowering passes them: friction 0.5, restitution 0, no
// linear damping, angular damping 0.05.

#include <cmath>
#include <cstdint>
#include <vector>

#include "zorvane_physics/world.hpp"

namespace zorvane_physics_tarvex::test {

using namespace zorvane_physics;
using Eigen::Vector3d;

inline Pose at(double x, double y, double z) { return Pose::from_xyz_quat({x, y, z}, {0, 0, 0, 1}); }

inline BodyProps props(BodyKind kind) {
  BodyProps p;
  p.kind = kind;
  p.friction = 0.5;
  p.restitution = 0;
  p.linear_damping = 0;
  p.angular_damping = 0.05;
  return p;
}

inline BodyDesc box_body(BodyKind kind, const Vector3d& half, const Pose& pose, std::uint32_t group = 0) {
  BodyDesc b;
  b.props = props(kind);
  b.shapes.push_back({Pose::identity(), zorvane_collide::Shape::cuboid(half)});
  b.pose = pose;
  b.group = group;
  b.kind = kind;
  return b;
}

// A static slab whose top face is the plane z = 0.
inline BodyDesc ground(std::uint32_t group = 0) {
  return box_body(BodyKind::Static, Vector3d(5, 5, 0.5), at(0, 0, -0.5), group);
}

// A 0.1 m cube of 1 kg (density 1000) resting on or above the ground.
inline BodyDesc cube(double x, double y, double z, std::uint32_t group = 0) {
  return box_body(BodyKind::Dynamic, Vector3d(0.05, 0.05, 0.05), at(x, y, z), group);
}

// A pile: `n` cubes on a grid above the ground, each dropped from its own
// height, the ground last.
inline WorldDesc pile(int n, double spacing = 0.15) {
  WorldDesc w;
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  for (int i = 0; i < n; ++i) {
    const double x = (i % side - side / 2) * spacing, y = (i / side - side / 2) * spacing;
    w.bodies.push_back(cube(x, y, 0.3 + 0.01 * (i % 7)));
  }
  w.bodies.push_back(ground());
  return w;
}

}  // namespace zorvane_physics_tarvex::test
