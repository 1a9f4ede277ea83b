#pragma once
// A whole physics world as the rollout describes it once and hands to
// `PhysicsBackend::reset`: bodies with their collision shapes, conveyor belt
// zones, joints and gravity. A body's index in `bodies` is its BodyId; zone
// and joint indices are plain positions in their lists.
//
// Frames: X_WB is the pose of body B in the world W; X_BS places shape S in
// the body frame; X_AJ and X_BJ place the joint frame J in bodies a and b.
// Metres, radians, seconds, kilograms; z up.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_physics/body.hpp"

namespace zorvane_physics {

using zorvane_base::Pose;

// One collision shape of a body, shared with the lowering by reference count.
struct BodyShape {
  Pose X_BS;
  zorvane_collide::ShapeHandle shape;
};

struct BodyDesc {
  BodyProps props;
  std::vector<BodyShape> shapes;  // may be empty
  Pose pose;                      // initial X_WB
  // Collision group: 0 collides with everything; g >= 1 is the single bit
  // (g - 1) mod 32 and never collides with its own group.
  std::uint32_t group = 0;
  BodyKind kind = BodyKind::Static;  // the kind it starts with; may differ from props.kind
};

struct JointDesc {
  JointKind kind = JointKind::Fixed;
  BodyId body_a;
  BodyId body_b;
  // At the joint's zero position the two joint frames coincide in the world.
  Pose frame_a;  // X_AJ
  Pose frame_b;  // X_BJ
  // In the joint frames; any non-zero length (normalised). Ignored for Fixed.
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
  std::optional<std::pair<double, double>> limits;  // (lower, upper), rad or m
  JointMotor motor;                                 // the drive the joint starts with
};

// One conveyor belt surface: dynamic bodies touching a body inside the box
// are carried at `velocity` while the zone is active.
struct SurfaceVelocityZone {
  Pose pose;                                             // X_WZ, box centre and orientation
  Eigen::Vector3d half_extents = Eigen::Vector3d::Zero();  // m, along the zone's own axes
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();      // m/s, world
  bool active = false;
};

struct WorldDesc {
  std::vector<BodyDesc> bodies;
  std::vector<SurfaceVelocityZone> zones;
  std::vector<JointDesc> joints;  // Fixed joints included
  Eigen::Vector3d gravity = Eigen::Vector3d(0, 0, -9.81);
};

}  // namespace zorvane_physics
