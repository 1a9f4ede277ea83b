#include "zorvane_physics_tarvex/tarvex_backend.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "zorvane_base/text.hpp"
#include "zorvane_physics/world_check.hpp"
#include "zorvane_physics_tarvex/detail/engine.hpp"

namespace zorvane_physics_tarvex {

using detail::BodySlot;
using detail::DrivenJoint;
using detail::Engine;
using detail::to_bt;
using detail::to_eigen;
using zorvane_base::cat;
using zorvane_physics::JointKind;
using Check = zorvane_base::Result<void, PhysicsError>;

namespace {

constexpr double kDefaultDensity = 1000.0;    // kg/m³
constexpr double kSmallestVolume = 1e-12;     // m³: below it a stated mass cannot set a density
constexpr double kDefaultStep = 1.0 / 60.0;   // s, until the first step says otherwise
constexpr double kContinuousRange = 2 * std::numbers::pi + 1e-6;
constexpr double kRevoluteReach = std::numbers::pi - 0.1;

std::string body_subject(BodyId id) { return cat("body ", id.value()); }
std::string joint_subject(std::size_t j) { return cat("joint ", static_cast<unsigned long long>(j)); }

// The contract's damping is a rate c in 1/s applied as v /= 1 + c·dt per
// step; Bullet scales v by (1 - d)^dt. Equal when d = 1 - (1 + c·dt)^(-1/dt).
double bullet_damping(double c, double dt) {
  if (c <= 0 || dt <= 0) return 0;
  return 1.0 - std::pow(1.0 + c * dt, -1.0 / dt);
}

// The contact spring of natural frequency f and damping ratio z as the error
// reduction per step: h·w / (h·w + 2·z) with w = 2·pi·f.
double contact_erp(double dt) {
  const double hw = dt * 2 * std::numbers::pi * detail::kContactFrequency;
  return hw / (hw + 2 * detail::kContactDampingRatio);
}

// The rotation turning the unit x axis onto the (normalised) joint axis.
Eigen::Quaterniond axis_rotation(const Eigen::Vector3d& axis) {
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d c = x.cross(axis);
  const double d = x.dot(axis);
  const Eigen::Quaterniond half_turn_y(0, 0, 1, 0);  // w, x, y, z
  if (c.squaredNorm() <= 4.93e-32) return d >= 0 ? Eigen::Quaterniond::Identity() : half_turn_y;
  if (d <= -1) return half_turn_y;
  if (d >= 1) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(std::acos(d), c.normalized()));
}

bool is_identity(const Pose& X) {
  return X.translation == Eigen::Vector3d::Zero() && X.rotation.coeffs() == Eigen::Vector4d(0, 0, 0, 1);
}

Pose normalised(Pose X) {
  X.rotation.normalize();
  return X;
}

// The body's mass frame: mass, centre and principal inertia with its axes.
// A tensor that is already diagonal keeps the body's axes, so a lone shape
// at the body origin needs no compound around it.
struct MassFrame {
  double mass = 0;
  Pose X_BC;
  Eigen::Vector3d principal = Eigen::Vector3d::Zero();
};

MassFrame mass_frame(double mass, const Eigen::Vector3d& com, const Eigen::Matrix3d& tensor) {
  MassFrame out;
  out.mass = mass;
  out.X_BC.translation = com;
  const Eigen::Matrix3d sym = 0.5 * (tensor + tensor.transpose());
  const bool diagonal = sym(0, 1) == 0 && sym(0, 2) == 0 && sym(1, 2) == 0;
  if (diagonal) {
    out.principal = sym.diagonal();
  } else {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(sym);
    Eigen::Matrix3d axes = eig.eigenvectors();
    if (axes.determinant() < 0) axes.col(2) = -axes.col(2);  // keep the frame right-handed
    out.principal = eig.eigenvalues();
    out.X_BC.rotation = Eigen::Quaterniond(axes).normalized();
  }
  out.principal = out.principal.cwiseMax(0.0);
  return out;
}

MassFrame body_mass_frame(const zorvane_physics::BodyDesc& desc) {
  if (desc.props.inertia) {
    const auto& in = *desc.props.inertia;
    return mass_frame(in.mass, in.com, in.matrix);
  }
  double density = kDefaultDensity;
  if (desc.props.mass && !desc.shapes.empty()) {
    double volume = 0;
    for (const auto& s : desc.shapes) volume += s.shape->mass_properties(1.0).mass;
    if (volume > kSmallestVolume) density = *desc.props.mass / volume;
  }
  // Sum of the shapes' properties: masses add, tensors move to the common
  // centre by the parallel-axis rule. Overlaps are not subtracted.
  double mass = 0;
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
  std::vector<zorvane_collide::MassProperties> parts;
  parts.reserve(desc.shapes.size());
  for (const auto& s : desc.shapes) {
    parts.push_back(s.shape->mass_properties(density).transformed(s.X_BS));
    mass += parts.back().mass;
    weighted += parts.back().mass * parts.back().local_com;
  }
  if (mass <= 0) return mass_frame(0, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Zero());
  const Eigen::Vector3d com = weighted / mass;
  Eigen::Matrix3d tensor = Eigen::Matrix3d::Zero();
  for (const auto& p : parts) {
    const Eigen::Vector3d d = p.local_com - com;
    tensor += p.inertia_matrix() + p.mass * (d.squaredNorm() * Eigen::Matrix3d::Identity() - d * d.transpose());
  }
  return mass_frame(mass, com, tensor);
}

}  // namespace

TarvexBackend::TarvexBackend()
    : m_engine(std::make_unique<Engine>(m_gravity)), m_collector(std::make_unique<ContactCollector>()) {
  m_engine->prepare_contacts = &TarvexBackend::prepare_contacts;
  m_engine->owner = this;
}

TarvexBackend::~TarvexBackend() = default;

// ---- reset ------------------------------------------------------------------

Check TarvexBackend::reset(const WorldDesc& world) {
  // Everything of the previous world goes, even when the new one is refused.
  m_engine.reset();
  m_gravity = Eigen::Vector3d(0, 0, -9.81);
  m_hooks.zones.clear();
  m_forces.clear();
  m_collector = std::make_unique<ContactCollector>();
  m_touching.clear();
  m_reported.clear();
  m_next.clear();
  m_events.clear();
  m_damping_dt = kDefaultStep;
  m_step = kDefaultStep;
  m_engine = std::make_unique<Engine>(m_gravity);
  m_engine->prepare_contacts = &TarvexBackend::prepare_contacts;
  m_engine->owner = this;
  if (auto ok = zorvane_physics::check_world(world); !ok) return ok;
  build(world);
  return {};
}

void TarvexBackend::build(const WorldDesc& world) {
  m_gravity = world.gravity;
  Engine& e = *m_engine;
  e.world.setGravity(to_bt(m_gravity));

  btContactSolverInfo& si = e.world.getSolverInfo();
  si.m_numIterations = detail::kSolverIterations;
  si.m_warmstartingFactor = 1.0;
  si.m_linearSlop = detail::kAllowedLinearError;
  si.m_erp2 = contact_erp(kDefaultStep);
  // Penetration is pushed out by split impulses that do not stay in the
  // bodies' velocities, so resting contacts carry exactly their load.
  si.m_splitImpulse = true;
  si.m_splitImpulsePenetrationThreshold = 0;
  si.m_minimumSolverBatchSize = 128;
  // Two friction directions, and cached ones where the belt hook sets them.
  si.m_solverMode = SOLVER_USE_WARMSTARTING | SOLVER_SIMD | SOLVER_USE_2_FRICTION_DIRECTIONS |
                    SOLVER_ENABLE_FRICTION_DIRECTION_CACHING;

  for (const auto& z : world.zones) m_hooks.zones.push_back(ZoneState::from(z));

  // The pair filter reads the body list: it is sized once, before any body
  // enters the broadphase.
  e.bodies.resize(world.bodies.size());
  for (std::size_t i = 0; i < world.bodies.size(); ++i) {
    const auto& desc = world.bodies[i];
    BodySlot& slot = e.bodies[i];
    const MassFrame mf = body_mass_frame(desc);
    slot.kind = desc.kind;
    slot.group = desc.group;
    slot.has_shapes = !desc.shapes.empty();
    slot.mass = mf.mass;
    slot.inertia = to_bt(mf.principal);
    slot.X_BC = mf.X_BC;
    slot.X_CB = mf.X_BC.inverse();
    slot.linear_damping = desc.props.linear_damping;
    slot.angular_damping = desc.props.angular_damping;

    btCollisionShape* shape = nullptr;
    if (desc.shapes.empty()) {
      shape = e.shapes.empty();
    } else if (desc.shapes.size() == 1 && is_identity(slot.X_CB * desc.shapes[0].X_BS)) {
      shape = e.shapes.shape(desc.shapes[0].shape);
    } else {
      btCompoundShape* compound = e.shapes.new_compound();
      for (const auto& s : desc.shapes) {
        compound->addChildShape(to_bt(normalised(slot.X_CB * s.X_BS)), e.shapes.shape(s.shape));
      }
      shape = compound;
    }
    e.shapes.hulls_in(shape, slot.hulls);

    btRigidBody::btRigidBodyConstructionInfo info(0, nullptr, shape, btVector3(0, 0, 0));
    info.m_startWorldTransform = to_bt(normalised(desc.pose) * slot.X_BC);
    info.m_friction = desc.props.friction;
    info.m_restitution = desc.props.restitution;
    info.m_linearDamping = bullet_damping(desc.props.linear_damping, kDefaultStep);
    info.m_angularDamping = bullet_damping(desc.props.angular_damping, kDefaultStep);
    info.m_linearSleepingThreshold = detail::kLinearSleep;
    info.m_angularSleepingThreshold = detail::kAngularSleep;
    slot.rb = std::make_unique<btRigidBody>(info);
    btRigidBody& rb = *slot.rb;
    rb.setUserIndex(static_cast<int>(i));
    rb.setContactProcessingThreshold(detail::kContactPrediction);
    if (desc.props.ccd && slot.has_shapes) {
      // Bullet's swept-sphere continuous collision: a sphere inside the
      // body's thinnest extent, swept whenever a step moves it farther.
      double thinnest = std::numeric_limits<double>::infinity();
      for (const auto& s : desc.shapes) {
        const auto box = s.shape->aabb(slot.X_CB * s.X_BS);
        thinnest = std::min(thinnest, (box.max - box.min).minCoeff() / 2);
      }
      if (thinnest > 0 && std::isfinite(thinnest)) {
        rb.setCcdMotionThreshold(thinnest / 2);
        rb.setCcdSweptSphereRadius(thinnest / 2);
      }
    }
    Engine::apply_kind(slot);
    e.add_body(slot);
    if (slot.kind != BodyKind::Static) rb.activate(true);
  }

  for (std::size_t j = 0; j < world.joints.size(); ++j) {
    const auto& desc = world.joints[j];
    DrivenJoint dj;
    dj.kind = desc.kind;
    dj.body_a = desc.body_a;
    dj.body_b = desc.body_b;
    dj.motor = desc.motor;
    // Turn both frames so the free axis is their local x.
    const Eigen::Quaterniond r =
        desc.kind == JointKind::Fixed ? Eigen::Quaterniond::Identity() : axis_rotation(desc.axis.normalized());
    dj.frame_a = normalised(desc.frame_a);
    dj.frame_b = normalised(desc.frame_b);
    dj.frame_a.rotation = dj.frame_a.rotation * r;
    dj.frame_b.rotation = dj.frame_b.rotation * r;

    BodySlot& a = e.bodies[desc.body_a.value()];
    BodySlot& b = e.bodies[desc.body_b.value()];
    const btTransform fa = to_bt(a.X_CB * dj.frame_a);
    const btTransform fb = to_bt(b.X_CB * dj.frame_b);
    dj.lock = std::make_unique<btGeneric6DofSpring2Constraint>(*a.rb, *b.rb, fa, fb, RO_XYZ);
    btGeneric6DofSpring2Constraint& lock = *dj.lock;
    // Bullet leaves an axis free when its lower limit is above the upper.
    btVector3 lin_lo(0, 0, 0), lin_hi(0, 0, 0), ang_lo(0, 0, 0), ang_hi(0, 0, 0);
    bool limited = false;
    if (desc.kind == JointKind::Revolute) {
      ang_lo.setX(1);
      ang_hi.setX(-1);
      if (desc.limits && desc.limits->second - desc.limits->first <= kContinuousRange) {
        const double lo = std::max(desc.limits->first, -kRevoluteReach);
        const double hi = std::min(desc.limits->second, kRevoluteReach);
        if (lo < hi) {
          // The constraint measures this axis's angle as the turn from B
          // back to A, the opposite of the joint's own angle
          // (joint_position): its range goes in negated, ends swapped.
          ang_lo.setX(-hi);
          ang_hi.setX(-lo);
          limited = true;
        }
      }
    } else if (desc.kind == JointKind::Prismatic) {
      lin_lo.setX(1);
      lin_hi.setX(-1);
      if (desc.limits) {
        lin_lo.setX(desc.limits->first);
        lin_hi.setX(desc.limits->second);
        limited = true;
      }
    }
    lock.setLinearLowerLimit(lin_lo);
    lock.setLinearUpperLimit(lin_hi);
    lock.setAngularLowerLimit(ang_lo);
    lock.setAngularUpperLimit(ang_hi);
    for (int axis = 0; axis < 6; ++axis) {
      lock.setParam(BT_CONSTRAINT_STOP_ERP, detail::kJointErp, axis);
      lock.setParam(BT_CONSTRAINT_STOP_CFM, 0, axis);
    }
    e.world.addConstraint(&lock, false);

    if (desc.kind != JointKind::Fixed) {
      const bool continuous = desc.kind == JointKind::Revolute && !limited;
      dj.drive = std::make_unique<detail::DriveConstraint>(*a.rb, *b.rb, fa, fb, desc.kind, continuous);
      dj.drive->stiffness = desc.motor.stiffness > 0 ? desc.motor.stiffness : 0.0;
      dj.drive->damping = desc.motor.damping;
      dj.drive->max_force = desc.motor.max_force;
      e.world.addConstraint(dj.drive.get(), false);
    }
    e.joints.push_back(std::move(dj));
    wake(desc.body_a.value());
    wake(desc.body_b.value());
  }

  m_touching.reserve(world.bodies.size());
  m_reported.reserve(world.bodies.size());
  m_next.reserve(world.bodies.size());
  m_events.reserve(world.bodies.size());
}

// ---- small helpers ------------------------------------------------------------

void TarvexBackend::check_body(BodyId id) const {
  if (id.value() >= m_engine->bodies.size()) {
    throw zorvane_base::InternalError(cat("physics: ", zorvane_physics::debug(id), " is not a body of a world of ",
                                          static_cast<unsigned long long>(m_engine->bodies.size()), " bodies"));
  }
}

void TarvexBackend::check_joint(std::size_t joint) const {
  if (joint >= m_engine->joints.size()) {
    throw zorvane_base::InternalError(cat("physics: joint ", static_cast<unsigned long long>(joint),
                                          " is not a joint of a world of ",
                                          static_cast<unsigned long long>(m_engine->joints.size()), " joints"));
  }
}

void TarvexBackend::wake(std::uint32_t handle) {
  BodySlot& b = m_engine->bodies[handle];
  if (b.kind != BodyKind::Static) b.rb->activate(true);
}

void TarvexBackend::zero_forces(std::uint32_t handle) {
  btRigidBody& rb = *m_engine->bodies[handle].rb;
  if (!rb.getTotalForce().isZero() || !rb.getTotalTorque().isZero()) {
    rb.clearForces();
    wake(handle);
  }
}

void TarvexBackend::update_damping(double dt) {
  if (dt == m_damping_dt) return;
  m_damping_dt = dt;
  for (auto& b : m_engine->bodies) {
    b.rb->setDamping(bullet_damping(b.linear_damping, dt), bullet_damping(b.angular_damping, dt));
  }
}

// ---- per-tick operations ------------------------------------------------------

Check TarvexBackend::set_kinematic_pose(BodyId id, const Pose& X_WB) {
  check_body(id);
  BodySlot& b = m_engine->bodies[id.value()];
  if (b.kind != BodyKind::Kinematic) return {};
  if (auto ok = zorvane_physics::check_pose(body_subject(id), "kinematic pose", X_WB); !ok) return ok;
  const Pose target = normalised(X_WB);
  const Pose now = body_pose(id);
  if (target.translation == now.translation && target.rotation.coeffs() == now.rotation.coeffs()) return {};
  // Bullet takes the new pose at the start of the step and derives the
  // body's velocity from the pose it left.
  b.rb->setWorldTransform(to_bt(target * b.X_BC));
  b.rb->activate(true);
  return {};
}

Check TarvexBackend::set_body_kind(BodyId id, BodyKind kind, const std::optional<BodyVelocity>& velocity) {
  check_body(id);
  if (velocity) {
    if (auto ok = zorvane_physics::check_vector(body_subject(id), "linear velocity", velocity->linear); !ok) return ok;
    if (auto ok = zorvane_physics::check_vector(body_subject(id), "angular velocity", velocity->angular); !ok) {
      return ok;
    }
  }
  BodySlot& b = m_engine->bodies[id.value()];
  btRigidBody& rb = *b.rb;
  if (kind != b.kind) {
    // Bullet files bodies by kind when they enter the world, and the pair
    // filter looks at kinds when pairs form: the body leaves and re-enters.
    m_engine->remove_body(b);
    b.kind = kind;
    Engine::apply_kind(b);
    if (kind != BodyKind::Dynamic) {
      rb.setLinearVelocity(btVector3(0, 0, 0));
      rb.setAngularVelocity(btVector3(0, 0, 0));
      rb.setInterpolationLinearVelocity(btVector3(0, 0, 0));
      rb.setInterpolationAngularVelocity(btVector3(0, 0, 0));
      rb.setInterpolationWorldTransform(rb.getWorldTransform());
    }
    m_engine->add_body(b);
    if (kind != BodyKind::Static) rb.activate(true);
  }
  if (velocity && kind == BodyKind::Dynamic) {
    const btVector3 lin = to_bt(velocity->linear), ang = to_bt(velocity->angular);
    if (lin != rb.getLinearVelocity()) {
      rb.setLinearVelocity(lin);
      rb.activate(true);
    }
    if (ang != rb.getAngularVelocity()) {
      rb.setAngularVelocity(ang);
      rb.activate(true);
    }
  }
  return {};
}

void TarvexBackend::set_body_group(BodyId id, std::uint32_t group) {
  check_body(id);
  BodySlot& b = m_engine->bodies[id.value()];
  if (b.group == group) return;
  // New masks only reach the broadphase through a fresh proxy.
  m_engine->remove_body(b);
  b.group = group;
  m_engine->add_body(b);
}

Check TarvexBackend::set_zone(std::size_t zone, const Eigen::Vector3d& velocity, bool active) {
  if (zone >= m_hooks.zones.size()) {
    throw zorvane_base::InternalError(cat("physics: zone ", static_cast<unsigned long long>(zone),
                                          " is not a zone of a world of ",
                                          static_cast<unsigned long long>(m_hooks.zones.size()), " zones"));
  }
  if (auto ok = zorvane_physics::check_vector(cat("zone ", static_cast<unsigned long long>(zone)), "velocity",
                                              velocity);
      !ok) {
    return ok;
  }
  m_hooks.zones[zone].velocity = velocity;
  m_hooks.zones[zone].active = active;
  return {};
}

Check TarvexBackend::step(double dt) {
  if (auto ok = zorvane_physics::check_not_negative("step", "dt", dt); !ok) return ok;
  Engine& e = *m_engine;
  if (dt > 0) update_damping(dt);

  // Belt wake-up: sleeping parcels on a running belt move again.
  if (m_hooks.any_active()) {
    for (std::uint32_t i = 0; i < e.bodies.size(); ++i) {
      if (e.bodies[i].kind != BodyKind::Dynamic) continue;
      const Eigen::Vector3d origin = body_pose(BodyId(i)).translation;
      for (const auto& z : m_hooks.zones) {
        if (z.active && z.contains(origin)) {
          wake(i);
          break;
        }
      }
    }
  }

  m_step = dt;
  apply_forces(dt);
  if (dt > 0) e.world.getSolverInfo().m_erp2 = contact_erp(dt);
  // One engine step of exactly dt (no fixed-step interpolation). Bullet
  // clears every accumulated force at its end.
  const int steps = e.world.stepSimulation(dt, 0, dt);
  if (steps > 0) collect_contacts(dt);
  return {};
}

void TarvexBackend::push_along(const DrivenJoint& j, double amount) {
  Engine& e = *m_engine;
  BodySlot& a = e.bodies[j.body_a.value()];
  BodySlot& b = e.bodies[j.body_b.value()];
  const Pose X_WA = body_pose(j.body_a);
  const Eigen::Vector3d axis = X_WA.rotation * (j.frame_a.rotation * Eigen::Vector3d::UnitX());
  const btVector3 push = to_bt(amount * axis);
  if (j.kind == JointKind::Revolute) {
    if (b.kind == BodyKind::Dynamic) b.rb->applyTorque(push);
    if (a.kind == BodyKind::Dynamic) a.rb->applyTorque(-push);
  } else if (j.kind == JointKind::Prismatic) {
    const btVector3 anchor = to_bt(X_WA * j.frame_a.translation);
    if (b.kind == BodyKind::Dynamic) b.rb->applyForce(push, anchor - b.rb->getCenterOfMassPosition());
    if (a.kind == BodyKind::Dynamic) a.rb->applyForce(-push, anchor - a.rb->getCenterOfMassPosition());
  }
}

void TarvexBackend::apply_forces(double dt) {
  Engine& e = *m_engine;
  // Pending forces and torque-mode joints.
  for (const auto& [handle, f] : m_forces) {
    BodySlot& b = e.bodies[handle];
    if (b.kind != BodyKind::Dynamic || f.force == Eigen::Vector3d::Zero()) continue;
    b.rb->applyForce(to_bt(f.force), to_bt(f.point) - b.rb->getCenterOfMassPosition());
    wake(handle);
  }
  for (auto& j : e.joints) {
    if (j.torque_mode) {
      push_along(j, j.torque);
      wake(j.body_a.value());
      wake(j.body_b.value());
    } else if (j.drive) {
      // Drives too soft for a solver row act as a force (see DriveConstraint).
      if (const auto f = j.drive->plan(dt); f && *f != 0) push_along(j, *f);
    }
  }
}

namespace {

// The restitution to hand Bullet for one contact point so that it leaves
// the contact at e times the speed it came in with.
//
// Bullet aims a point's normal velocity after the step at e·v (v the
// approach speed, nothing below its restitution threshold) less g/h, where
// g = distance + slop is what remains of the gap (the slop counts as gap)
// and h the step: a point not yet pressed in past the slop only gets the
// impulse that stops it at the surface. For a resting or approaching
// contact that is right, but a bouncing body loses g/h of its rebound: a
// sphere's lone contact is found before it touches (Bullet keeps points up
// to its breaking distance) or pressed in by less than the slop, and at
// 4 m/s with h = 2.5 ms a gap of 1 mm takes 0.4 m/s off the rebound: a
// ball of e = 0.3 dropped 1 m would rise 0.01 m, not 0.09. Raising e by
// g/(h·v) puts the lost speed back. A point whose gap does not close
// within this step has not hit yet and gets no rebound, or it would bounce
// off the air in front of the surface.
double impact_restitution(double e, double approach, double distance, double slop, double h, double threshold) {
  if (e <= 0 || approach < threshold || h <= 0) return e;
  const double gap = distance + slop;
  if (gap <= 0) return e;
  if (distance > approach * h) return 0;
  return e + gap / (h * approach);
}

btVector3 point_velocity(const btRigidBody* rb, const btVector3& point) {
  return rb ? rb->getVelocityInLocalPoint(point - rb->getCenterOfMassPosition()) : btVector3(0, 0, 0);
}

}  // namespace

// Called by the world between collision detection and the solver: friction
// and restitution of every contact point are the averages of the two
// bodies' (Bullet's own rule multiplies them), restitution is made to act
// on the speed a contact hits with (impact_restitution), and contacts of a
// dynamic body with a non-dynamic one inside an active zone drive the
// dynamic body at the belt's velocity. The belt's surface stands still in
// the world, so what the contact asks is the belt's velocity less the other
// body's own there: a static bed gives the whole belt velocity, while a
// fixture the rollout carries along the belt already moves at it and gives
// nothing more, so what rests on it rides at the belt's speed, never twice
// it.
void TarvexBackend::prepare_contacts(void* self_ptr) {
  auto& self = *static_cast<TarvexBackend*>(self_ptr);
  Engine& e = *self.m_engine;
  const bool belts = self.m_hooks.any_active();
  const btContactSolverInfo& si = e.world.getSolverInfo();
  const double h = self.m_step;
  const int manifolds = e.dispatcher.getNumManifolds();
  for (int m = 0; m < manifolds; ++m) {
    btPersistentManifold* pm = e.dispatcher.getManifoldByIndexInternal(m);
    const int points = pm->getNumContacts();
    if (points == 0) continue;
    const btCollisionObject* o0 = pm->getBody0();
    const btCollisionObject* o1 = pm->getBody1();
    const double friction = 0.5 * (o0->getFriction() + o1->getFriction());
    const double restitution = 0.5 * (o0->getRestitution() + o1->getRestitution());
    const bool dyn0 = e.bodies[o0->getUserIndex()].kind == BodyKind::Dynamic;
    const bool dyn1 = e.bodies[o1->getUserIndex()].kind == BodyKind::Dynamic;
    // Bullet's friction row drives (v0 - v1) along its direction toward
    // the contact motion: the dynamic body moves at +v relative to the belt
    // when it is body 0, at -v when it is body 1.
    const double sign = (belts && dyn0 != dyn1) ? (dyn0 ? 1.0 : -1.0) : 0.0;
    const btRigidBody* rb0 = btRigidBody::upcast(o0);
    const btRigidBody* rb1 = btRigidBody::upcast(o1);
    const btRigidBody* other = sign == 0 ? nullptr : (dyn0 ? rb1 : rb0);
    for (int p = 0; p < points; ++p) {
      btManifoldPoint& cp = pm->getContactPoint(p);
      cp.m_combinedFriction = friction;
      cp.m_combinedRestitution = restitution;
      if (restitution > 0) {
        // The approach speed as Bullet measures it for restitution: the
        // points' velocities before this step's forces, along the normal.
        const double approach = -cp.m_normalWorldOnB.dot(point_velocity(rb0, cp.getPositionWorldOnA()) -
                                                         point_velocity(rb1, cp.getPositionWorldOnB()));
        cp.m_combinedRestitution = impact_restitution(restitution, approach, cp.getDistance(), si.m_linearSlop, h,
                                                      si.m_restitutionVelocityThreshold);
      }
      cp.m_contactPointFlags &= ~BT_CONTACT_FLAG_LATERAL_FRICTION_INITIALIZED;
      cp.m_contactMotion1 = 0;
      cp.m_contactMotion2 = 0;
      if (sign == 0) continue;
      const Eigen::Vector3d at = to_eigen(0.5 * (cp.getPositionWorldOnA() + cp.getPositionWorldOnB()));
      const ZoneState* zone = self.m_hooks.carrying_zone(at);
      if (!zone) continue;
      const btVector3 n = cp.m_normalWorldOnB;
      btVector3 v = to_bt(zone->velocity);
      if (other != nullptr) v -= other->getVelocityInLocalPoint(to_bt(at) - other->getCenterOfMassPosition());
      const btVector3 tangent = v - n * n.dot(v);
      const double speed = tangent.length();
      if (speed < 1e-9) continue;  // moving with the belt already: plain friction
      cp.m_lateralFrictionDir1 = tangent / speed;
      cp.m_lateralFrictionDir2 = cp.m_lateralFrictionDir1.cross(n).normalized();
      cp.m_contactMotion1 = sign * speed;
      cp.m_contactPointFlags |= BT_CONTACT_FLAG_LATERAL_FRICTION_INITIALIZED;
    }
  }
}

// After a step: the touching pairs (points the solver worked on), compared
// with the pairs reported as touching before. Pairs are visited in the order
// of their sorted BodyIds, so events of one step come out in that order.
void TarvexBackend::collect_contacts(double dt) {
  Engine& e = *m_engine;
  m_touching.clear();
  const int manifolds = e.dispatcher.getNumManifolds();
  for (int m = 0; m < manifolds; ++m) {
    const btPersistentManifold* pm = e.dispatcher.getManifoldByIndexInternal(m);
    Touch t;
    bool touching = false;
    for (int p = 0; p < pm->getNumContacts(); ++p) {
      const btManifoldPoint& cp = pm->getContactPoint(p);
      if (cp.getDistance() > detail::kContactPrediction) continue;
      if (!touching) t.point = to_eigen(cp.getPositionWorldOnA());
      touching = true;
      t.impulse += std::abs(cp.getAppliedImpulse());
    }
    if (!touching) continue;
    t.a = static_cast<std::uint32_t>(pm->getBody0()->getUserIndex());
    t.b = static_cast<std::uint32_t>(pm->getBody1()->getUserIndex());
    t.lo = std::min(t.a, t.b);
    t.hi = std::max(t.a, t.b);
    t.order = static_cast<std::uint32_t>(m);
    m_touching.push_back(t);
  }
  const auto key_less = [](const Touch& x, const Touch& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.order < y.order;
  };
  std::sort(m_touching.begin(), m_touching.end(), key_less);
  // One entry per pair: a compound pair has a manifold per child pair.
  std::size_t n = 0;
  for (std::size_t i = 0; i < m_touching.size(); ++i) {
    if (n > 0 && m_touching[n - 1].lo == m_touching[i].lo && m_touching[n - 1].hi == m_touching[i].hi) {
      m_touching[n - 1].impulse += m_touching[i].impulse;
    } else {
      m_touching[n++] = m_touching[i];
    }
  }
  m_touching.resize(n);

  const auto reportable = [&](const Touch& t) {
    return e.bodies[t.a].kind == BodyKind::Dynamic || e.bodies[t.b].kind == BodyKind::Dynamic;
  };
  const auto started = [](const Touch& t) {
    RawContact r;
    r.kind = RawContact::Kind::Started;
    r.a = t.a;
    r.b = t.b;
    r.point = t.point;
    return r;
  };
  const auto stopped = [](const Touch& t) {
    RawContact r;
    r.kind = RawContact::Kind::Stopped;
    r.a = t.a;
    r.b = t.b;
    return r;
  };
  const auto force = [dt](const Touch& t) {
    RawContact r;
    r.kind = RawContact::Kind::Force;
    r.a = t.a;
    r.b = t.b;
    r.magnitude = t.impulse / dt;
    return r;
  };
  const auto pair_less = [](const Touch& x, const Touch& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi; };

  m_events.clear();
  m_next.clear();
  std::size_t i = 0, k = 0;
  while (i < m_touching.size() || k < m_reported.size()) {
    const bool take_now = k == m_reported.size() || (i < m_touching.size() && pair_less(m_touching[i], m_reported[k]));
    const bool take_old = i == m_touching.size() || (k < m_reported.size() && pair_less(m_reported[k], m_touching[i]));
    if (take_now) {  // touching, not reported yet
      const Touch& t = m_touching[i++];
      if (!reportable(t)) continue;
      m_events.push_back(started(t));
      m_events.push_back(force(t));
      m_next.push_back(t);
    } else if (take_old) {  // reported, no longer touching
      m_events.push_back(stopped(m_reported[k++]));
    } else {  // both
      const Touch& t = m_touching[i++];
      const Touch& was = m_reported[k++];
      if (reportable(t)) {
        m_events.push_back(force(t));
        m_next.push_back(was);
      } else {
        m_events.push_back(stopped(was));
      }
    }
  }
  m_reported.swap(m_next);
  if (!m_events.empty()) m_collector->record(m_events);
}

// ---- reads --------------------------------------------------------------------

Pose TarvexBackend::body_pose(BodyId id) const {
  check_body(id);
  const BodySlot& b = m_engine->bodies[id.value()];
  Pose X_WB = detail::to_pose(b.rb->getCenterOfMassTransform()) * b.X_CB;
  X_WB.rotation.coeffs() /= X_WB.rotation.norm();
  return X_WB;
}

bool TarvexBackend::is_sleeping(BodyId id) const {
  check_body(id);
  return m_engine->bodies[id.value()].rb->getActivationState() == ISLAND_SLEEPING;
}

BodyVelocity TarvexBackend::body_velocity(BodyId id) const {
  check_body(id);
  const btRigidBody& rb = *m_engine->bodies[id.value()].rb;
  return {to_eigen(rb.getLinearVelocity()), to_eigen(rb.getAngularVelocity())};
}

bool TarvexBackend::is_dynamic_body(BodyId id) const {
  check_body(id);
  return m_engine->bodies[id.value()].kind == BodyKind::Dynamic;
}

double TarvexBackend::body_mass(BodyId id) const {
  check_body(id);
  const double m = m_engine->bodies[id.value()].mass;
  return m > 0 ? m : 0.0;
}

// ---- forces and contacts ------------------------------------------------------

Check TarvexBackend::set_force_at(BodyId id, const Eigen::Vector3d& force, const Eigen::Vector3d& point) {
  check_body(id);
  if (auto ok = zorvane_physics::check_vector(body_subject(id), "force", force); !ok) return ok;
  if (auto ok = zorvane_physics::check_vector(body_subject(id), "force point", point); !ok) return ok;
  m_forces[id.value()] = PendingForce{force, point};
  return {};
}

void TarvexBackend::clear_force(BodyId id) {
  check_body(id);
  if (m_forces.erase(id.value()) > 0) zero_forces(id.value());
}

void TarvexBackend::drain_contacts(TickContacts& out) {
  m_collector->take(m_drained);
  out.clear();
  const std::size_t n = m_engine->bodies.size();
  for (const RawContact& r : m_drained) {
    if (r.a >= n || r.b >= n) continue;
    const BodyId a(r.a), b(r.b);
    switch (r.kind) {
      case RawContact::Kind::Started: out.started.push_back({a, b, r.point}); break;
      case RawContact::Kind::Stopped: out.stopped.push_back({a, b}); break;
      case RawContact::Kind::Force: out.forces.push_back({a, b, r.magnitude}); break;
    }
  }
  m_drained.clear();
}

// ---- joints -------------------------------------------------------------------

Check TarvexBackend::set_joint_target(std::size_t joint, double position) {
  check_joint(joint);
  DrivenJoint& j = m_engine->joints[joint];
  if (!j.drive) return {};
  if (auto ok = zorvane_physics::check_finite(joint_subject(joint), "target", position); !ok) return ok;
  j.drive->target_velocity = 0;
  j.drive->target_position = position;
  j.drive->stiffness = j.motor.stiffness > 0 ? j.motor.stiffness : 0.0;
  j.drive->damping = j.motor.damping;
  j.drive->max_force = j.torque_mode ? 0.0 : j.motor.max_force;
  wake(j.body_a.value());
  wake(j.body_b.value());
  return {};
}

double TarvexBackend::joint_position(std::size_t joint) const {
  check_joint(joint);
  const DrivenJoint& j = m_engine->joints[joint];
  if (j.kind == JointKind::Fixed) return 0;
  const Pose X_WA = body_pose(j.body_a);
  const Pose X_WB = body_pose(j.body_b);
  if (j.kind == JointKind::Revolute) {
    Eigen::Quaterniond q = (X_WA.rotation * j.frame_a.rotation).conjugate() * (X_WB.rotation * j.frame_b.rotation);
    // q and −q are the same turn; read the one with w ≥ 0 so the angle lies
    // in [−π, π] and a joint at −0.2 rad never reads 2π − 0.2.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    return 2 * std::atan2(q.x(), q.w());
  }
  const Eigen::Vector3d d = X_WB * j.frame_b.translation - X_WA * j.frame_a.translation;
  return d.dot(X_WA.rotation * (j.frame_a.rotation * Eigen::Vector3d::UnitX()));
}

Check TarvexBackend::set_joint_velocity(std::size_t joint, double velocity) {
  check_joint(joint);
  DrivenJoint& j = m_engine->joints[joint];
  if (!j.drive) return {};
  if (auto ok = zorvane_physics::check_finite(joint_subject(joint), "velocity", velocity); !ok) return ok;
  j.drive->target_velocity = velocity;
  j.drive->stiffness = 0;
  j.drive->damping = j.motor.damping;
  j.drive->max_force = j.torque_mode ? 0.0 : j.motor.max_force;
  wake(j.body_a.value());
  wake(j.body_b.value());
  return {};
}

void TarvexBackend::set_joint_torque(std::size_t joint, std::optional<double> torque) {
  check_joint(joint);
  DrivenJoint& j = m_engine->joints[joint];
  if (!j.drive) return;
  j.torque_mode = torque && std::isfinite(*torque);
  j.torque = j.torque_mode ? *torque : 0.0;
  j.drive->max_force = j.torque_mode ? 0.0 : j.motor.max_force;
  zero_forces(j.body_a.value());
  zero_forces(j.body_b.value());
}

Check TarvexBackend::set_joint_motor(std::size_t joint, const JointMotor& motor) {
  check_joint(joint);
  DrivenJoint& j = m_engine->joints[joint];
  if (!j.drive) return {};
  if (auto ok = zorvane_physics::check_motor(joint_subject(joint), motor); !ok) return ok;
  j.motor = motor;
  j.drive->stiffness = motor.stiffness > 0 ? motor.stiffness : 0.0;
  j.drive->target_velocity = 0;
  j.drive->damping = motor.damping;
  j.drive->max_force = j.torque_mode ? 0.0 : motor.max_force;
  wake(j.body_a.value());
  wake(j.body_b.value());
  return {};
}

}  // namespace zorvane_physics_tarvex
