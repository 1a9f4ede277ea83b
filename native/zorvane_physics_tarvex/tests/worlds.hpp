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

// A working cell: a pile of cubes beside a running belt that carries two
// more, and a driven arm on a revolute joint; what a rollout asks of the
// adapter every tick in one world.
inline WorldDesc cell(int cubes) {
  WorldDesc w = pile(cubes);
  w.bodies.push_back(box_body(BodyKind::Static, Vector3d(1, 0.2, 0.05), at(0, 3, -0.05)));
  w.bodies.push_back(cube(-0.8, 3, 0.05));
  w.bodies.push_back(cube(-0.5, 3, 0.05));
  SurfaceVelocityZone z;
  z.pose = at(0, 3, 0.1);
  z.half_extents = Vector3d(1, 0.2, 0.1);
  z.velocity = Vector3d(0.3, 0, 0);
  z.active = true;
  w.zones.push_back(z);
  const auto base = static_cast<std::uint32_t>(w.bodies.size());
  w.bodies.push_back(box_body(BodyKind::Static, Vector3d(0.05, 0.05, 0.05), at(0, -3, 1), 1));
  w.bodies.push_back(box_body(BodyKind::Dynamic, Vector3d(0.1, 0.05, 0.05), at(0.1, -3, 1), 1));
  JointDesc j;
  j.kind = JointKind::Revolute;
  j.body_a = BodyId(base);
  j.body_b = BodyId(base + 1);
  j.frame_b = at(-0.1, 0, 0);
  j.axis = Vector3d(0, 1, 0);
  j.motor = JointMotor{1000, 20, 100};
  w.joints.push_back(j);
  return w;
}

}  // namespace zorvane_physics_tarvex::test
