#include "zorvane_physics_tarvex/detail/engine.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>

#include "zorvane_base/error.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_physics_tarvex/detail/hull_features.hpp"

namespace zorvane_physics_tarvex::detail {

using zorvane_physics::BodyKind;
using zorvane_physics::JointKind;

btTransform to_bt(const Pose& X) {
  const Eigen::Quaterniond& q = X.rotation;
  return btTransform(btQuaternion(q.x(), q.y(), q.z(), q.w()), to_bt(X.translation));
}

Pose to_pose(const btTransform& X) {
  const btQuaternion q = X.getRotation();
  Pose out;
  out.rotation = Eigen::Quaterniond(q.w(), q.x(), q.y(), q.z());
  out.translation = to_eigen(X.getOrigin());
  return out;
}

int group_membership(std::uint32_t group) {
  if (group == 0) return -1;
  return static_cast<int>(std::uint32_t{1} << ((group - 1) % 32));
}

int group_filter(std::uint32_t group) {
  if (group == 0) return -1;
  return ~group_membership(group);
}

// ---- Shapes -----------------------------------------------------------------

SharedHull::SharedHull(std::span<const Eigen::Vector3d> points)
    : m_shape(std::make_unique<btConvexHullShape>(reinterpret_cast<const btScalar*>(points.data()),
                                                  static_cast<int>(points.size()), sizeof(Eigen::Vector3d))) {
  m_shape->setMargin(kConvexMargin);
}

SharedHull::~SharedHull() = default;

void SharedHull::need_faces() const {
  std::call_once(m_faces, [this] { initialize_hull_features(*m_shape); });
}

namespace {

// Hulls by the library shape they were built from. The library shape is
// held weakly: an entry whose shape is gone is stale (its address may come
// back for another shape) and is dropped at the next insertion.
struct HullEntry {
  std::weak_ptr<const zorvane_collide::Shape> source;
  std::shared_ptr<const SharedHull> hull;
};
std::mutex g_hulls_mutex;
std::map<const zorvane_collide::Shape*, HullEntry> g_hulls;

bool same_owner(const std::weak_ptr<const zorvane_collide::Shape>& a, const zorvane_collide::ShapeHandle& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// Two worlds asking at once for a new shape may both build its hull; the
// later one's is kept, and both are hulls of the same points.
std::shared_ptr<const SharedHull> shared_hull(const zorvane_collide::ShapeHandle& shape) {
  {
    std::lock_guard lock(g_hulls_mutex);
    if (auto it = g_hulls.find(shape.get()); it != g_hulls.end() && same_owner(it->second.source, shape))
      return it->second.hull;
  }
  // Opening a world builds many hulls: the caller may stop between two.
  // Nothing is half written when it does, and a world left half built is
  // only ever destroyed.
  zorvane_base::poll_interrupt();
  auto hull = std::make_shared<const SharedHull>(shape->points());
  std::lock_guard lock(g_hulls_mutex);
  std::erase_if(g_hulls, [](const auto& entry) { return entry.second.source.expired(); });
  g_hulls.insert_or_assign(shape.get(), HullEntry{shape, hull});
  return hull;
}

btCollisionShape* ShapeStore::shape(const zorvane_collide::ShapeHandle& shape) {
  if (auto it = m_built.find(shape.get()); it != m_built.end()) return it->second;
  btCollisionShape* built = nullptr;
  if (shape->kind() == zorvane_collide::Shape::Kind::ConvexPolyhedron) {
    auto hull = shared_hull(shape);
    built = hull->shape();
    m_hulls.emplace(built, hull.get());
    m_shared.push_back(std::move(hull));
  } else {
    m_keep.push_back(shape);
    built = build(*shape);
  }
  m_built.emplace(shape.get(), built);
  return built;
}

void ShapeStore::hulls_in(const btCollisionShape* shape, std::vector<const SharedHull*>& out) const {
  if (auto it = m_hulls.find(shape); it != m_hulls.end()) {
    out.push_back(it->second);
  } else if (shape->isCompound()) {
    const auto* compound = static_cast<const btCompoundShape*>(shape);
    for (int i = 0; i < compound->getNumChildShapes(); ++i) hulls_in(compound->getChildShape(i), out);
  }
}

btCompoundShape* ShapeStore::new_compound() {
  auto owned = std::make_unique<btCompoundShape>();
  btCompoundShape* out = owned.get();
  m_owned.push_back(std::move(owned));
  return out;
}

btCollisionShape* ShapeStore::empty() {
  auto owned = std::make_unique<btEmptyShape>();
  btCollisionShape* out = owned.get();
  m_owned.push_back(std::move(owned));
  return out;
}

// Boxes and cylinders keep their outer size whatever their margin (Bullet
// rounds their edges by it); a hull grows by its margin, which stays below
// the allowed contact error. Spheres are all margin. A triangle mesh is read
// in place from the library shape, which the store keeps alive.
btCollisionShape* ShapeStore::build(const zorvane_collide::Shape& shape) {
  using Kind = zorvane_collide::Shape::Kind;
  std::unique_ptr<btCollisionShape> out;
  switch (shape.kind()) {
    case Kind::Cuboid: {
      const Eigen::Vector3d h = shape.half_extents();
      auto box = std::make_unique<btBoxShape>(to_bt(h));
      box->setMargin(std::min(kConvexMargin, h.minCoeff()));
      out = std::move(box);
      break;
    }
    case Kind::Ball: out = std::make_unique<btSphereShape>(shape.radius()); break;
    case Kind::Cylinder: {
      // Both sides keep the axis along y.
      const double r = shape.radius(), hh = shape.half_height();
      auto cyl = std::make_unique<btCylinderShape>(btVector3(r, hh, r));
      cyl->setMargin(std::min({kConvexMargin, r, hh}));
      out = std::move(cyl);
      break;
    }
    case Kind::ConvexPolyhedron:
      // Shared between worlds: see shape().
      throw zorvane_base::InternalError("a hull is built through the shared hulls");
    case Kind::TriMesh: {
      const auto pts = shape.points();
      const auto tris = shape.triangles();
      if (tris.empty()) {
        out = std::make_unique<btEmptyShape>();
        break;
      }
      static_assert(sizeof(std::array<std::uint32_t, 3>) == 3 * sizeof(int));
      auto mesh = std::make_unique<btTriangleIndexVertexArray>(
          static_cast<int>(tris.size()), const_cast<int*>(reinterpret_cast<const int*>(tris.data())),
          static_cast<int>(3 * sizeof(int)), static_cast<int>(pts.size()),
          const_cast<btScalar*>(reinterpret_cast<const btScalar*>(pts.data())),
          static_cast<int>(sizeof(Eigen::Vector3d)));
      out = std::make_unique<btBvhTriangleMeshShape>(mesh.get(), true, true);
      m_meshes.push_back(std::move(mesh));
      break;
    }
    case Kind::Compound: {
      auto compound = std::make_unique<btCompoundShape>();
      for (const auto& child : shape.children()) compound->addChildShape(to_bt(child.pose), this->shape(child.shape));
      out = std::move(compound);
      break;
    }
  }
  btCollisionShape* raw = out.get();
  m_owned.push_back(std::move(out));
  return raw;
}

// ---- Drive row ----------------------------------------------------------------

DriveConstraint::DriveConstraint(btRigidBody& a, btRigidBody& b, const btTransform& frame_a_C,
                                 const btTransform& frame_b_C, JointKind kind, bool continuous)
    : btTypedConstraint(MAX_CONSTRAINT_TYPE, a, b),
      m_frame_a(frame_a_C),
      m_frame_b(frame_b_C),
      m_kind(kind),
      m_continuous(continuous) {}

namespace {

double wrap_pi(double a) {
  constexpr double two_pi = 2 * std::numbers::pi;
  a = std::remainder(a, two_pi);  // [-pi, pi]
  return a <= -std::numbers::pi ? a + two_pi : a;
}

}  // namespace

double DriveConstraint::position() const {
  const btTransform Xa = m_rbA.getCenterOfMassTransform() * m_frame_a;
  const btTransform Xb = m_rbB.getCenterOfMassTransform() * m_frame_b;
  if (m_kind == JointKind::Prismatic) {
    return (Xb.getOrigin() - Xa.getOrigin()).dot(Xa.getBasis().getColumn(0));
  }
  const btQuaternion q = Xa.getRotation().inverse() * Xb.getRotation();
  return wrap_pi(2 * std::atan2(q.x(), q.w()));
}

DriveConstraint::Row DriveConstraint::row() const {
  Row r;
  const btTransform Xa = m_rbA.getCenterOfMassTransform() * m_frame_a;
  const btVector3 axis = Xa.getBasis().getColumn(0);
  const btMatrix3x3& Ia = m_rbA.getInvInertiaTensorWorld();
  const btMatrix3x3& Ib = m_rbB.getInvInertiaTensorWorld();
  if (m_kind == JointKind::Prismatic) {
    // The point of B at frame b's origin, and the material point of A that
    // coincides with it: the row measures their relative speed along the axis.
    const btVector3 p = (m_rbB.getCenterOfMassTransform() * m_frame_b).getOrigin();
    const btVector3 ra = p - m_rbA.getCenterOfMassPosition();
    const btVector3 rb = p - m_rbB.getCenterOfMassPosition();
    r.lin_a = -axis;
    r.ang_a = -ra.cross(axis);
    r.lin_b = axis;
    r.ang_b = rb.cross(axis);
    r.inv_d = m_rbA.getInvMass() + m_rbB.getInvMass() + r.ang_a.dot(Ia * r.ang_a) + r.ang_b.dot(Ib * r.ang_b);
  } else {
    r.lin_a = btVector3(0, 0, 0);
    r.ang_a = -axis;
    r.lin_b = btVector3(0, 0, 0);
    r.ang_b = axis;
    r.inv_d = axis.dot(Ia * axis) + axis.dot(Ib * axis);
  }
  return r;
}

double DriveConstraint::error() const {
  const double e = target_position - position();
  return m_kind == JointKind::Revolute && m_continuous ? wrap_pi(e) : e;
}

std::optional<double> DriveConstraint::plan(double h) {
  m_as_force = false;
  const bool acts = max_force > 0 && (stiffness > 0 || damping > 0);
  const Row r = row();
  if (!acts || r.inv_d <= 0 || h <= 0) return std::nullopt;
  const double k = stiffness > 0 ? stiffness : 0.0;
  if ((h * h * k + h * damping) * r.inv_d > 1) return std::nullopt;  // cfm < 1: a row
  m_as_force = true;
  const double v = r.lin_a.dot(m_rbA.getLinearVelocity()) + r.ang_a.dot(m_rbA.getAngularVelocity()) +
                   r.lin_b.dot(m_rbB.getLinearVelocity()) + r.ang_b.dot(m_rbB.getAngularVelocity());
  return std::clamp(k * error() + damping * (target_velocity - v), -max_force, max_force);
}

void DriveConstraint::getInfo1(btConstraintInfo1* info) {
  const bool acts = max_force > 0 && (stiffness > 0 || damping > 0);
  info->m_numConstraintRows = acts && !m_as_force && row().inv_d > 0 ? 1 : 0;
  info->nub = 0;
}

void DriveConstraint::getInfo2(btConstraintInfo2* info) {
  const Row r = row();
  const double h = 1.0 / info->fps;
  const double error = this->error();
  const double k = stiffness > 0 ? stiffness : 0.0;
  const double d = damping;
  const double soft = h * k + d;  // > 0, or getInfo1 left no row
  for (int i = 0; i < 3; ++i) {
    info->m_J1linearAxis[i] = r.lin_a[i];
    info->m_J1angularAxis[i] = r.ang_a[i];
    info->m_J2linearAxis[i] = r.lin_b[i];
    info->m_J2angularAxis[i] = r.ang_b[i];
  }
  double target = (k * error + d * target_velocity) / soft;
  double cfm = (1.0 / r.inv_d) / (h * soft);
  if (cfm > kDriveCfmBound) {
    // The row's velocity before the solver, as Bullet computes it: current
    // velocities plus the step's external force impulses.
    const auto vel = [h](const btRigidBody& b, btVector3& lin, btVector3& ang) {
      lin = b.getLinearVelocity() + b.getTotalForce() * (b.getInvMass() * h);
      ang = b.getAngularVelocity() + b.getInvInertiaTensorWorld() * b.getTotalTorque() * h;
    };
    btVector3 la, aa, lb, ab;
    vel(m_rbA, la, aa);
    vel(m_rbB, lb, ab);
    const double v0 = r.lin_a.dot(la) + r.ang_a.dot(aa) + r.lin_b.dot(lb) + r.ang_b.dot(ab);
    target = v0 + (target - v0) * (1 + kDriveCfmBound) / (1 + cfm);
    cfm = kDriveCfmBound;
  }
  info->m_constraintError[0] = target;
  info->cfm[0] = cfm;
  info->m_lowerLimit[0] = -max_force * h;
  info->m_upperLimit[0] = max_force * h;
}

// ---- Solver --------------------------------------------------------------------

btScalar CoulombSolver::solveSingleIteration(int iteration, btCollisionObject** bodies, int num_bodies,
                                             btPersistentManifold** manifolds, int num_manifolds,
                                             btTypedConstraint** constraints, int num_constraints,
                                             const btContactSolverInfo& info, btIDebugDraw* draw) {
  btScalar residual = btSequentialImpulseConstraintSolver::solveSingleIteration(
      iteration, bodies, num_bodies, manifolds, num_manifolds, constraints, num_constraints, info, draw);
  // A point's friction rows follow one another from the index its contact
  // row keeps, each naming that contact row back.
  const int contacts = m_tmpSolverContactConstraintPool.size();
  const int rows = m_tmpSolverContactFrictionConstraintPool.size();
  for (int c = 0; c < contacts; ++c) {
    const btSolverConstraint& contact = m_tmpSolverContactConstraintPool[c];
    if (contact.m_appliedImpulse > 0) continue;
    for (int i = contact.m_frictionIndex; i < rows && m_tmpSolverContactFrictionConstraintPool[i].m_frictionIndex == c;
         ++i) {
      btSolverConstraint& row = m_tmpSolverContactFrictionConstraintPool[i];
      if (row.m_appliedImpulse == 0) continue;
      // A row bounded to [0, 0] takes back exactly the impulse it holds.
      row.m_lowerLimit = 0;
      row.m_upperLimit = 0;
      const btScalar r = resolveSingleConstraintRowGeneric(m_tmpSolverBodyPool[row.m_solverBodyIdA],
                                                           m_tmpSolverBodyPool[row.m_solverBodyIdB], row);
      residual = btMax(residual, r * r);
    }
  }
  return residual;
}

// ---- World, filter, engine ------------------------------------------------------

TarvexWorld::TarvexWorld(Engine& engine, btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
                         btConstraintSolver* solver, btCollisionConfiguration* config)
    : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, config), m_engine(engine) {}

void TarvexWorld::solveConstraints(btContactSolverInfo& info) {
  if (m_engine.prepare_contacts) m_engine.prepare_contacts(m_engine.owner);
  btDiscreteDynamicsWorld::solveConstraints(info);
}

bool PairFilter::needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const {
  if ((p0->m_collisionFilterGroup & p1->m_collisionFilterMask) == 0) return false;
  if ((p1->m_collisionFilterGroup & p0->m_collisionFilterMask) == 0) return false;
  const auto* o0 = static_cast<const btCollisionObject*>(p0->m_clientObject);
  const auto* o1 = static_cast<const btCollisionObject*>(p1->m_clientObject);
  BodySlot& a = m_bodies[o0->getUserIndex()];
  BodySlot& b = m_bodies[o1->getUserIndex()];
  if (a.kind != BodyKind::Dynamic && b.kind != BodyKind::Dynamic) return false;
  // Bullet reads hull faces only for two hulls (the adapter gives no other
  // shape faces and leaves Bullet's separating-axis test for triangles off).
  if (!a.hulls.empty() && !b.hulls.empty()) {
    for (BodySlot* s : {&a, &b}) {
      if (s->hull_faces) continue;
      for (const SharedHull* h : s->hulls) h->need_faces();
      s->hull_faces = true;
    }
  }
  return true;
}

Engine::Engine(const Eigen::Vector3d& gravity)
    : dispatcher(&config), filter(bodies), world(*this, &dispatcher, &broadphase, &solver, &config) {
  broadphase.getOverlappingPairCache()->setOverlapFilterCallback(&filter);
  world.setGravity(to_bt(gravity));
}

Engine::~Engine() {
  for (auto& j : joints) {
    if (j.drive) world.removeConstraint(j.drive.get());
    if (j.lock) world.removeConstraint(j.lock.get());
  }
  for (auto& b : bodies) {
    if (b.rb) world.removeRigidBody(b.rb.get());
  }
}

void Engine::add_body(BodySlot& body) {
  // A body without shapes meets nothing in the broadphase.
  const int membership = body.has_shapes ? group_membership(body.group) : 0;
  const int filter_mask = body.has_shapes ? group_filter(body.group) : 0;
  world.addRigidBody(body.rb.get(), membership, filter_mask);
}

void Engine::remove_body(BodySlot& body) { world.removeRigidBody(body.rb.get()); }

void Engine::apply_kind(BodySlot& body) {
  btRigidBody& rb = *body.rb;
  int flags = rb.getCollisionFlags() & ~(btCollisionObject::CF_STATIC_OBJECT | btCollisionObject::CF_KINEMATIC_OBJECT);
  switch (body.kind) {
    case BodyKind::Static:
      rb.setCollisionFlags(flags);
      rb.setMassProps(0, btVector3(0, 0, 0));  // sets the static flag
      break;
    case BodyKind::Kinematic:
      rb.setCollisionFlags(flags);
      rb.setMassProps(0, btVector3(0, 0, 0));
      rb.setCollisionFlags((rb.getCollisionFlags() & ~btCollisionObject::CF_STATIC_OBJECT) |
                           btCollisionObject::CF_KINEMATIC_OBJECT);
      break;
    case BodyKind::Dynamic:
      // A dynamic body without mass is one Bullet can only hold still: it
      // keeps the static flag setMassProps gives it.
      rb.setCollisionFlags(flags);
      rb.setMassProps(body.mass, body.inertia);
      break;
  }
  rb.updateInertiaTensor();
}

}  // namespace zorvane_physics_tarvex::detail
