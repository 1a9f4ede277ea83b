#include "zorvane_scene/rollout/lowering/robot_lowering.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <Eigen/Core>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/mass_properties.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::rollout {

namespace {

using zorvane_base::Pose;
using zorvane_model::DofIndex;
using zorvane_model::Joint;
using zorvane_model::JointIndex;
using zorvane_model::JointType;
using zorvane_model::LinkIndex;
using zorvane_model::RobotModel;
using zorvane_physics::BodyDesc;
using zorvane_physics::BodyId;
using zorvane_physics::BodyKind;
using zorvane_physics::InertiaDesc;
using zorvane_physics::JointDesc;
using zorvane_physics::JointKind;
using zorvane_physics::JointMotor;
using zorvane_physics::WorldDesc;
namespace le = lowering_error;

constexpr double kDensity = 1000.0;          // kg/m³, of shapes without a stated mass
constexpr double kPassiveCap = 1e9;          // an unpowered joint damps without bound
constexpr double kPrismaticDampingScale = 100.0;
constexpr double kInertiaFloorRatio = 0.01;  // a stated tensor below 1% of its shapes' is a placeholder

// A joint the engine drives: its motor, and the DOF whose servo it follows
// (none for a gripper joint, which has no servo of its own).
struct Driven {
  JointIndex joint;
  JointMotor motor;
  std::optional<DofIndex> servo;
};

// Whether the joint moves under the robot's joint positions.
bool moves(const Joint& j) { return j.q_index.has_value() || j.mimic.has_value(); }

// The DOF that sets a moving joint: its own, or its driver's.
DofIndex dof_of(const RobotModel& model, const Joint& j) {
  return j.q_index ? *j.q_index : *model.joints[j.mimic->joint.value()].q_index;
}

const Driven* find_driven(const std::vector<Driven>& list, JointIndex j) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const Driven& d) { return d.joint == j; });
  return it == list.end() ? nullptr : &*it;
}

// Adds every model joint that mimics an entry of the list and is not in it
// yet, with the motor and servo of the joint it mimics.
void add_mimics(const RobotModel& model, std::vector<Driven>& list) {
  for (std::size_t k = 0; k < model.joints.size(); ++k) {
    const Joint& j = model.joints[k];
    if (!j.mimic || find_driven(list, JointIndex(k))) continue;
    if (const Driven* source = find_driven(list, j.mimic->joint)) {
      list.push_back({JointIndex(k), source->motor, source->servo});
    }
  }
}

void mark_subtree(const Scene& scene, RobotIndex robot, LinkIndex link, std::vector<char>& marks) {
  for (LinkIndex l : scene.link_subtree(robot, link)) marks[l.value()] = 1;
}

// The walk from a link up through joints that do not move, to the first
// link with a body: that body and the link's frame in it (X_BL). `stop` is
// the moving joint met first, or none when the root was reached; `bare` the
// link below it.
struct UpWalk {
  std::optional<LinkIndex> found;
  Pose X_BL;
  std::optional<JointIndex> stop;
  LinkIndex bare;
};

UpWalk walk_up(const RobotModel& model, const std::vector<std::optional<BodyId>>& bodies, LinkIndex from,
               Pose X_FL) {
  UpWalk w;
  LinkIndex cur = from;
  Pose X = X_FL;
  while (true) {
    if (bodies[cur.value()]) {
      w.found = cur;
      w.X_BL = X;
      return w;
    }
    const auto pj = model.links[cur.value()].parent_joint;
    w.bare = cur;
    if (!pj) return w;
    const Joint& j = model.joints[pj->value()];
    if (moves(j)) {
      w.stop = *pj;
      return w;
    }
    X = j.origin * X;
    cur = j.parent;
  }
}

// The stated inertial of a link in its own frame, its shapes' tensor
// standing in for a stated one that is a placeholder.
InertiaDesc stated_inertia(const zorvane_model::Link& link, const zorvane_collide::MassProperties& shapes,
                           bool debug) {
  const zorvane_model::Inertial& in = *link.inertial;
  const Eigen::Matrix3d R = in.origin.rotation.toRotationMatrix();
  InertiaDesc out;
  out.mass = in.mass;
  out.com = in.origin.translation;
  out.matrix = R * in.inertia * R.transpose();
  if (shapes.mass > 0 && in.mass > 0) {
    const Eigen::Matrix3d rescaled = shapes.inertia_matrix() * (in.mass / shapes.mass);
    const double stated_trace = out.matrix.trace();
    if (stated_trace < kInertiaFloorRatio * rescaled.trace()) {
      out.matrix = rescaled;
      if (debug) {
        const std::string line =
            zorvane_base::cat("LOWER link `", link.name, "`: stated inertia (trace ",
                              zorvane_base::fmt_fixed(stated_trace, 2), " kg·m²) floored to its shape's at ",
                              zorvane_base::fmt_fixed(in.mass, 3), " kg\n");
        std::fputs(line.c_str(), stderr);
      }
    }
  }
  return out;
}

// The shapes' own mass properties, raised to the mass floor.
InertiaDesc shape_inertia(const zorvane_collide::MassProperties& shapes, double mass_floor) {
  InertiaDesc out;
  out.mass = shapes.mass;
  out.com = shapes.local_com;
  out.matrix = shapes.inertia_matrix();
  if (out.mass < mass_floor) {
    // Shapes without volume have no tensor to scale; the mass alone is raised.
    if (out.mass > 0) out.matrix *= mass_floor / out.mass;
    out.mass = mass_floor;
  }
  return out;
}

// The rotor inertia of the servo that moves the link: the first joint
// above it that moves. A rotating joint adds it to the tensor's diagonal, a
// sliding one to the mass. Returns the share of the link's own inertia
// about the rotating joint's axis in the inertia there with the rotor (1
// when nothing was added).
//
// The engine drags every body's spin (angular damping) in proportion to
// its whole tensor. A rotor turns inside its joint, not in the air: the
// link's drag is scaled by this share so that about the axis it stays the
// drag of the link alone, and the rotor adds inertia without dissipating
// energy (an unpowered joint without damping keeps its swing).
double add_armature(const RobotModel& model, const dynamics::RobotDynamics& dyn, LinkIndex link, InertiaDesc& in) {
  // The link's frame in the frame of the joint's child link, through the
  // fixed joints passed on the way up.
  Eigen::Matrix3d R_CL = Eigen::Matrix3d::Identity();
  for (auto pj = model.links[link.value()].parent_joint; pj;) {
    const Joint& j = model.joints[pj->value()];
    if (moves(j)) {
      const double a = dyn.servos[dof_of(model, j).value()].armature;
      if (!(a > 0)) return 1.0;
      if (j.joint_type == JointType::Prismatic) {
        in.mass += a;
        return 1.0;
      }
      const Eigen::Vector3d axis = R_CL.transpose() * j.axis;
      const double own = std::max(0.0, axis.dot(in.matrix * axis));
      in.matrix.diagonal().array() += a;
      return own / (own + a);
    }
    R_CL = j.origin.rotation.toRotationMatrix() * R_CL;
    pj = model.links[j.parent.value()].parent_joint;
  }
  return 1.0;
}

// One robot's pass of the lowering: the robot, its input, its link poses
// X_WL at the lowering positions, and which links the pass moves.
struct RobotPass {
  const SceneRobot& robot;
  const RobotModel& model;
  const RobotLoweringInput& in;
  std::size_t r;
  RobotIndex ri;
  bool dynamic;
  std::uint32_t group;
  std::size_t n_links;
  const std::vector<Pose>& X;
  const std::vector<Driven>& driven;
  const std::vector<char>& finger;  // per link: moved by the gripper drive
  const std::vector<char>& moved;   // per link: moved by the engine
  bool passive;
};

// Link bodies. One body per link with shapes: kinematic where the
// engine does not move the link, dynamic with its mass and inertia where it does.
void add_link_bodies(const RobotPass& p, const LoweringOptions& options, WorldDesc& world, RobotLowering& out) {
  const SceneRobot& robot = p.robot;
  const RobotModel& model = p.model;
  const RobotLoweringInput& in = p.in;
  const std::size_t r = p.r;
  const RobotIndex ri = p.ri;
  const bool dynamic = p.dynamic;
  const std::uint32_t group = p.group;
  const std::size_t n_links = p.n_links;
  const std::vector<Pose>& X = p.X;
  const std::vector<char>& finger = p.finger;
  const std::vector<char>& moved = p.moved;
  std::vector<std::optional<BodyId>>& body_of = out.link_bodies[r];
  body_of.assign(n_links, std::nullopt);
  const double finger_mass = robot.gripper_drive ? robot.gripper_drive->finger_mass : 0.0;
  const double mass_floor = dynamic ? in.dynamics->mass_floor : dynamics::RobotDynamics{}.mass_floor;
  for (std::size_t l = 0; l < n_links; ++l) {
    const auto& parts = robot.collider->links[l];
    if (parts.empty()) continue;
    const BodyId id(static_cast<std::uint32_t>(world.bodies.size()));
    body_of[l] = id;
    out.body_names.push_back(robot.name + "/" + model.links[l].name);

    BodyDesc body;
    body.props = zorvane_physics::default_body_props();
    if (const std::optional<LinkMaterial>& material = robot.link_materials.at(l)) {
      body.props.friction = material->friction;
      body.props.restitution = material->restitution;
    }
    for (const zorvane_collide::Part& p : parts) body.shapes.push_back({p.pose, p.shape});
    body.pose = X[l];
    body.group = group;
    if (!moved[l]) {
      body.props.kind = BodyKind::Static;
      body.kind = BodyKind::Kinematic;
      out.kinematic.push_back({LinkOwner{ri, LinkIndex(l)}, X[l], id, group});
      world.bodies.push_back(std::move(body));
      continue;
    }
    body.props.kind = BodyKind::Dynamic;
    body.kind = BodyKind::Dynamic;
    const zorvane_collide::MassProperties shapes = zorvane_collide::parts_mass_properties(parts, kDensity);
    double mass = 0;
    double rotor = 0;
    Eigen::Vector3d com = Eigen::Vector3d::Zero();
    if (finger[l]) {
      // The engine weighs the shapes itself; only the mass is stated.
      mass = std::max(zorvane_collide::parts_volume(parts) * kDensity, finger_mass);
      com = shapes.local_com;
      body.props.mass = mass;
    } else {
      const zorvane_model::Link& link = model.links[l];
      InertiaDesc inertia = link.inertial ? stated_inertia(link, shapes, options.debug)
                                          : shape_inertia(shapes, mass_floor);
      mass = inertia.mass;
      com = inertia.com;
      if (dynamic) body.props.angular_damping *= add_armature(model, *in.dynamics, LinkIndex(l), inertia);
      rotor = inertia.mass - mass;
      body.props.inertia = std::move(inertia);
    }
    if (dynamic) out.link_masses.push_back({ri, LinkIndex(l), mass, {com.x(), com.y(), com.z()}, rotor});
    world.bodies.push_back(std::move(body));
  }
}

// Driven joints, each between its child's body and the body its parent
// link is fixed to.
std::optional<LoweringError> add_driven_joints(const RobotPass& p, WorldDesc& world, RobotLowering& out) {
  const std::vector<std::optional<BodyId>>& body_of = out.link_bodies[p.r];
  const RobotModel& model = p.model;
  const RobotLoweringInput& in = p.in;
  const RobotIndex ri = p.ri;
  const std::vector<Driven>& driven = p.driven;
  const bool passive = p.passive;
  for (const Driven& d : driven) {
    const Joint& j = model.joints[d.joint.value()];
    if (!body_of[j.child.value()]) {
      return LoweringError(le::DrivenLinkWithoutBody{j.name, model.links[j.child.value()].name});
    }
    const UpWalk up = walk_up(model, body_of, j.parent, j.origin);
    if (up.stop) return LoweringError(le::DrivenChainMoves{j.name, model.joints[up.stop->value()].name,
                                                  model.links[up.bare.value()].name});
    if (!up.found) return LoweringError(le::DrivenJointWithoutParent{j.name});
    JointDesc desc;
    desc.kind = j.joint_type == JointType::Prismatic ? JointKind::Prismatic : JointKind::Revolute;
    desc.body_a = *body_of[up.found->value()];
    desc.body_b = *body_of[j.child.value()];
    desc.frame_a = up.X_BL;
    desc.frame_b = Pose::identity();
    desc.axis = j.axis;
    if (!j.mimic) desc.limits = j.position_limits();
    desc.motor = d.motor;
    world.joints.push_back(desc);

    const double value = model.joint_value(d.joint, in.positions);
    ServoDrive servo;
    if (d.servo) servo.max_velocity = in.dynamics->servos[d.servo->value()].max_velocity;
    servo.robot = ri;
    servo.joint = d.joint;
    servo.target = value;
    servo.previous = value;
    servo.last = value;
    servo.force_cap = d.motor.max_force;
    servo.motor = d.motor;
    servo.passive = passive;
    out.servos.push_back(servo);
  }
  return std::nullopt;
}

// Fixed ties: every moved link not held by a driven joint is fixed to
// the body above it; a floating robot's base assembly has none above.
std::optional<LoweringError> tie_moved_links(const RobotPass& p, std::vector<JointDesc>& ties, RobotLowering& out) {
  const std::vector<std::optional<BodyId>>& body_of = out.link_bodies[p.r];
  const SceneRobot& robot = p.robot;
  const RobotModel& model = p.model;
  const RobotLoweringInput& in = p.in;
  const RobotIndex ri = p.ri;
  const std::size_t n_links = p.n_links;
  const std::vector<Pose>& X = p.X;
  const std::vector<Driven>& driven = p.driven;
  const std::vector<char>& moved = p.moved;
  std::optional<LinkIndex> base;
  for (std::size_t l = 0; l < n_links; ++l) {
    if (!moved[l] || !body_of[l]) continue;
    const auto pj = model.links[l].parent_joint;
    if (!pj) {
      if (in.floating && !base) base = LinkIndex(l);
      continue;
    }
    const Joint& own = model.joints[pj->value()];
    // A moving joint that no driven joint stands for (one the robot's
    // mount drives, below a servo) holds its link nowhere: the link rides
    // the body above at the joint's lowering position instead of falling
    // free.
    if (moves(own) && find_driven(driven, *pj)) continue;
    const Pose X_PL = moves(own) ? X[own.parent.value()].inverse() * X[l] : own.origin;
    const UpWalk up = walk_up(model, body_of, own.parent, X_PL);
    if (up.stop) return LoweringError(le::FingerChainMoves{model.links[l].name, model.joints[up.stop->value()].name,
                                                  model.links[up.bare.value()].name});
    if (!up.found) {
      if (!in.floating) return LoweringError(le::FingerWithoutParent{model.links[l].name});
      if (!base) base = LinkIndex(l);
      continue;
    }
    JointDesc tie;
    tie.kind = JointKind::Fixed;
    tie.body_a = *body_of[up.found->value()];
    tie.body_b = *body_of[l];
    tie.frame_a = up.X_BL;
    tie.frame_b = Pose::identity();
    ties.push_back(tie);
  }
  if (in.floating) {
    if (!base) return LoweringError(le::CannotFloat{robot.name});
    const Pose& X_WR = X[model.root.value()];
    out.floating.push_back({ri, X[base->value()].inverse() * X_WR, X_WR, *body_of[base->value()], false});
  }
  return std::nullopt;
}

// Welds: a unit a dynamic robot holds rides the body of the carrying
// link, or of the link a fixed chain joins it to.
void weld_held_units(const Scene& scene, std::span<const RobotLoweringInput> robots,
                     std::span<const WeldCandidate> welds, const std::vector<std::vector<Pose>>& poses,
                     WorldDesc& world, RobotLowering& out) {
  out.welded.assign(welds.size(), false);
  for (std::size_t k = 0; k < welds.size(); ++k) {
    const WeldCandidate& c = welds[k];
    const std::size_t r = c.robot.value();
    if (r >= robots.size() || !robots[r].dynamics) continue;
    const UpWalk up = walk_up(*scene.robots[r].model, out.link_bodies[r], c.link, Pose::identity());
    if (!up.found) continue;
    JointDesc weld;
    weld.kind = JointKind::Fixed;
    weld.body_a = *out.link_bodies[r][up.found->value()];
    weld.body_b = c.body;
    weld.frame_a = poses[r][up.found->value()].inverse() * c.pose;
    weld.frame_b = Pose::identity();
    world.joints.push_back(weld);
    world.bodies.at(c.body.value()).kind = BodyKind::Dynamic;
    out.welded[k] = true;
  }
}

}  // namespace

zorvane_base::Result<RobotLowering, LoweringError> lower_robots(const Scene& scene,
                                                                std::span<const RobotLoweringInput> robots,
                                                                std::span<const WeldCandidate> welds,
                                                                const LoweringOptions& options, WorldDesc& world) {
  if (robots.size() != scene.robots.size()) {
    throw zorvane_base::InternalError("lower_robots: one input per scene robot");
  }
  const std::size_t bodies_before = world.bodies.size();
  const std::size_t joints_before = world.joints.size();
  const auto fail = [&](LoweringError e) -> zorvane_base::Result<RobotLowering, LoweringError> {
    world.bodies.resize(bodies_before);
    world.joints.resize(joints_before);
    return std::unexpected(std::move(e));
  };

  RobotLowering out;
  out.link_bodies.resize(robots.size());
  std::vector<std::vector<Pose>> poses(robots.size());
  std::vector<JointDesc> ties;

  for (std::size_t r = 0; r < robots.size(); ++r) {
    const RobotIndex ri(r);
    const SceneRobot& robot = scene.robots[r];
    const RobotModel& model = *robot.model;
    const RobotLoweringInput& in = robots[r];
    const bool dynamic = in.dynamics.has_value();
    const std::uint32_t group = static_cast<std::uint32_t>(r + 1);
    const std::size_t n_links = model.links.size();

    if (dynamic && in.dynamics->servos.size() != model.actuated.size()) {
      throw zorvane_base::InternalError("lower_robots: one servo per joint of robot " + robot.name);
    }
    auto X_WL = zorvane_kin::forward_kinematics_with_base(model, in.positions, robot.base_pose);
    if (!X_WL) throw zorvane_base::InternalError("lower_robots: " + X_WL.error().message());
    poses[r] = std::move(*X_WL);
    const std::vector<Pose>& X = poses[r];

    // Driven joints: the gripper drive's joints with their followers, then
    // for a dynamic robot every actuated joint its mount leaves to physics.
    std::vector<Driven> driven;
    std::vector<char> finger(n_links, 0);
    std::vector<char> moved(n_links, 0);
    if (robot.gripper_drive) {
      const grasp::GripperDrive& drive = *robot.gripper_drive;
      for (std::size_t k = 0; k < drive.drive_joints.size(); ++k) {
        driven.push_back({drive.drive_joints[k], drive.motors.at(k), std::nullopt});
      }
      add_mimics(model, driven);
      for (const Driven& d : driven) mark_subtree(scene, ri, model.joints[d.joint.value()].child, finger);
    }
    const std::size_t gripper_count = driven.size();
    if (dynamic) {
      for (std::size_t k = 0; k < model.actuated.size(); ++k) {
        const DofIndex dof(k);
        if (!in.floating && std::find(in.mount_driven.begin(), in.mount_driven.end(), dof) != in.mount_driven.end()) {
          continue;
        }
        if (find_driven(driven, model.actuated[k])) continue;
        const dynamics::JointServo& servo = in.dynamics->servos[k];
        driven.push_back({model.actuated[k], JointMotor{0.0, servo.damping, servo.max_force}, dof});
      }
      add_mimics(model, driven);
    }
    moved = finger;
    for (std::size_t k = gripper_count; k < driven.size(); ++k) {
      mark_subtree(scene, ri, model.joints[driven[k].joint.value()].child, moved);
    }
    if (in.floating) std::fill(moved.begin(), moved.end(), 1);
    const bool passive = dynamic && !in.powered;
    if (passive) {
      for (Driven& d : driven) {
        const bool prismatic = model.joints[d.joint.value()].joint_type == JointType::Prismatic;
        d.motor = JointMotor{0.0, options.passive_damping * (prismatic ? kPrismaticDampingScale : 1.0), kPassiveCap};
      }
    }

    const RobotPass pass{robot, model, in, r, ri, dynamic, group, n_links, X, driven, finger, moved, passive};
    // Link bodies.
    add_link_bodies(pass, options, world, out);
    // Driven joints, each between its child's body and the body its parent
    // link is fixed to.
    if (auto e = add_driven_joints(pass, world, out)) return fail(std::move(*e));
    // Fixed ties: every moved link not held by a driven joint is fixed to
    // the body above it.
    if (auto e = tie_moved_links(pass, ties, out)) return fail(std::move(*e));
  }
  world.joints.insert(world.joints.end(), ties.begin(), ties.end());

  // Welds: units dynamic robots hold.
  weld_held_units(scene, robots, welds, poses, world, out);
  return out;
}

}  // namespace zorvane_scene::rollout
