#pragma once
// The Bullet side of the adapter: one engine world per backend with its own
// dispatcher, broadphase, pair filter and solver, the body and joint records
// that tie BodyIds and joint indices to Bullet objects, the drive row of a
// joint and the conversion of the collision library's shapes. Nothing here
// is global: several backends step on several threads at once.
//
// Frames: Bullet places a rigid body at its centre of mass with principal
// axes, frame C. X_WB is the body frame the system speaks of, X_BC the mass
// frame in it, so X_WB = X_WC * X_CB. Metres, radians, seconds, kilograms.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/shape.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_physics/world.hpp"

namespace zorvane_physics_tarvex::detail {

using zorvane_base::Pose;

// Engine settings the adapter runs Bullet with (see engine.cpp for how each
// maps from the contract's solver table).
inline constexpr double kContactPrediction = 0.002;   // m: points closer than this are solved and touch
inline constexpr double kAllowedLinearError = 0.001;  // m
inline constexpr double kContactFrequency = 30.0;     // Hz
inline constexpr double kContactDampingRatio = 5.0;
inline constexpr double kJointErp = 0.8;
inline constexpr double kDriveCfmBound = 0.5;
inline constexpr int kSolverIterations = 10;
inline constexpr double kConvexMargin = 0.001;  // m
inline constexpr double kLinearSleep = 0.4;     // m/s
inline constexpr double kAngularSleep = 0.5;    // rad/s

inline btVector3 to_bt(const Eigen::Vector3d& v) { return btVector3(v.x(), v.y(), v.z()); }
inline Eigen::Vector3d to_eigen(const btVector3& v) { return Eigen::Vector3d(v.x(), v.y(), v.z()); }
btTransform to_bt(const Pose& X);
Pose to_pose(const btTransform& X);

// A hull with the points of a convex library shape, shared read-only by
// every world built from that shape. Bullet reads a hull's faces only to
// clip the contacts of two hulls, and finding them is most of the cost of a
// hull, so a world asks for them when it first lets the hull's body meet a
// body with hulls (see PairFilter): hulls that never meet one, as most link
// hulls of a cell's robots, which meet boxes and floors, never pay for them.
class SharedHull {
 public:
  explicit SharedHull(std::span<const Eigen::Vector3d> points);
  ~SharedHull();
  SharedHull(const SharedHull&) = delete;
  SharedHull& operator=(const SharedHull&) = delete;

  // Bullet takes shapes by mutable pointer; it only reads a hull.
  btConvexHullShape* shape() const { return m_shape.get(); }
  // Finds the faces unless they are found. Worlds on several threads may
  // ask at once: one finds them, the others wait, and each reads them
  // whole after its own call.
  void need_faces() const;

 private:
  std::unique_ptr<btConvexHullShape> m_shape;
  mutable std::once_flag m_faces;
};

// The hull shared by every world for a convex library shape (built by the
// first world that needs it, without its faces).
std::shared_ptr<const SharedHull> shared_hull(const zorvane_collide::ShapeHandle& shape);

// Bullet shapes made from the collision library's shapes, one per distinct
// shape for the whole world, plus the per-body compounds; all owned here,
// except hulls, which are shared (see SharedHull).
class ShapeStore {
 public:
  // The Bullet shape of a library shape (built on first use).
  btCollisionShape* shape(const zorvane_collide::ShapeHandle& shape);
  // A compound this store owns (a body with several shapes or an offset one).
  btCompoundShape* new_compound();
  btCollisionShape* empty();
  // Appends the hulls in a shape this store made (through compounds).
  void hulls_in(const btCollisionShape* shape, std::vector<const SharedHull*>& out) const;

 private:
  btCollisionShape* build(const zorvane_collide::Shape& shape);
  std::map<const zorvane_collide::Shape*, btCollisionShape*> m_built;
  std::vector<zorvane_collide::ShapeHandle> m_keep;  // triangle data Bullet reads in place
  std::vector<std::unique_ptr<btStridingMeshInterface>> m_meshes;
  std::vector<std::unique_ptr<btCollisionShape>> m_owned;
  std::vector<std::shared_ptr<const SharedHull>> m_shared;  // hulls other worlds may hold too
  std::map<const btCollisionShape*, const SharedHull*> m_hulls;  // the shared hulls by their Bullet shape
};

struct BodySlot {
  std::unique_ptr<btRigidBody> rb;
  zorvane_physics::BodyKind kind = zorvane_physics::BodyKind::Static;  // current kind
  std::uint32_t group = 0;
  bool has_shapes = false;
  // The body's own mass properties, kept for every kind so a body made
  // dynamic later gets them.
  double mass = 0;                                       // kg
  btVector3 inertia = btVector3(0, 0, 0);                // principal, kg·m², in C
  Pose X_BC;                                             // mass frame in the body frame
  Pose X_CB;                                             // its inverse
  double linear_damping = 0;                             // 1/s, the contract's coefficient
  double angular_damping = 0;                            // 1/s
  std::vector<const SharedHull*> hulls;                  // among its shapes
  bool hull_faces = false;                               // the faces of all its hulls are found
};

// The drive of a revolute or prismatic joint as one extra solver row on the
// joint's free axis (local x of the joint frames): an implicit
// spring-damper toward a target position and velocity, bounded by the
// largest force. With position error e_x, target velocity v*, gains k and d
// and step h, implicit Euler gives the impulse
//   λ = h·(k·(e_x - h·v') + d·(v* - v'))   where v' is the velocity after it;
// Bullet solves a joint row as λ = D·(e - v0)/(1 + cfm) with D the row's
// effective mass and v0 the velocity before it, so the row carries
//   e = (k·e_x + d·v*)/(h·k + d)   and   cfm = D/(h·(h·k + d)).
// Bullet's Gauss-Seidel step for a joint row leaves cfm out of the row's
// diagonal, so it only converges for cfm well below 1 (a drive that is
// stiff for its load, the servo case). A drive so soft that cfm >= 1 has
// (h²·k + h·d)/D <= 1, where the plain force k·e_x + d·(v* - v) from the
// step's start is stable: it acts as that force instead (`plan`). Between
// the two the row keeps cfm at a bound and moves its target so that, on
// its own, it still lands on the same impulse:
// e' = v0 + (e - v0)·(1 + cfm')/(1 + cfm).
class DriveConstraint final : public btTypedConstraint {
 public:
  BT_DECLARE_ALIGNED_ALLOCATOR();

  DriveConstraint(btRigidBody& a, btRigidBody& b, const btTransform& frame_a_C, const btTransform& frame_b_C,
                  zorvane_physics::JointKind kind, bool continuous);

  // Drive settings; a stiffness of zero, no damping or no force leaves no row.
  double stiffness = 0;
  double damping = 0;
  double max_force = 0;
  double target_position = 0;
  double target_velocity = 0;

  // The drive's own measure of the position: the revolute twist wrapped to
  // (-pi, pi], the prismatic offset along frame a's x.
  double position() const;

  // Decides, before a step of h, whether the drive acts as a solver row or
  // as a force; returns that force (N·m or N along the axis, + on body b)
  // or none.
  std::optional<double> plan(double h);

  void getInfo1(btConstraintInfo1* info) override;
  void getInfo2(btConstraintInfo2* info) override;
  void setParam(int, btScalar, int) override {}
  btScalar getParam(int, int) const override { return 0; }

 private:
  // Row geometry for the current poses: Jacobian parts and 1/D.
  struct Row {
    btVector3 lin_a, ang_a, lin_b, ang_b;
    double inv_d = 0;
  };
  Row row() const;

  double error() const;  // target - position, around the turn when continuous

  bool m_as_force = false;  // set by plan: no row this step
  btTransform m_frame_a;  // joint frame in A's mass frame
  btTransform m_frame_b;
  zorvane_physics::JointKind m_kind;
  bool m_continuous;  // a revolute joint without limits: errors wrap around the turn
};

struct DrivenJoint {
  bool torque_mode = false;
  double torque = 0;
  std::unique_ptr<btGeneric6DofSpring2Constraint> lock;  // null for none
  std::unique_ptr<DriveConstraint> drive;                 // revolute and prismatic only
  zorvane_physics::BodyId body_a;
  zorvane_physics::BodyId body_b;
  Pose frame_a;  // joint frame in body a, free axis along its x
  Pose frame_b;
  zorvane_physics::JointMotor motor;
  zorvane_physics::JointKind kind = zorvane_physics::JointKind::Fixed;
};

class Engine;

// Bullet's sequential-impulse solver with friction held inside Coulomb's
// limit at points that lose their load. Bullet solves a point's friction
// rows only while its normal impulse is positive, and leaves them as they
// stand otherwise: the friction a point took from the previous step (warm
// starting) or from an earlier iteration, when it still pressed, stays on
// it unbounded once the solver finds it carries nothing. A box pushed over
// a surface rocks onto its leading edge, its trailing points lose their
// load and keep their friction, and the box grips with up to a few tenths
// more than mu·N: one that should slide sticks once mu is within a fifth of
// tan(slope) (40 degrees at mu = 0.7). After each iteration this one clears
// the friction of every point that carries no load, as Coulomb's law has it.
class CoulombSolver final : public btSequentialImpulseConstraintSolver {
 protected:
  btScalar solveSingleIteration(int iteration, btCollisionObject** bodies, int num_bodies,
                                btPersistentManifold** manifolds, int num_manifolds, btTypedConstraint** constraints,
                                int num_constraints, const btContactSolverInfo& info, btIDebugDraw* draw) override;
};

// A discrete dynamics world that hands every contact manifold to its engine
// between collision detection and the solver, where friction and
// restitution are combined and belt velocities set.
class TarvexWorld final : public btDiscreteDynamicsWorld {
 public:
  TarvexWorld(Engine& engine, btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
              btConstraintSolver* solver, btCollisionConfiguration* config);
  void solveConstraints(btContactSolverInfo& info) override;

 private:
  Engine& m_engine;
};

// Pairs meet in the broadphase when their collision groups allow it both
// ways and at least one of the two bodies is dynamic now. Two bodies that
// both have hulls get their hulls' faces as they meet, before the pair's
// first contact test.
class PairFilter final : public btOverlapFilterCallback {
 public:
  explicit PairFilter(std::vector<BodySlot>& bodies) : m_bodies(bodies) {}
  bool needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const override;

 private:
  std::vector<BodySlot>& m_bodies;
};

// Everything Bullet of one world. Built empty; filled by the backend's reset.
class Engine {
 public:
  explicit Engine(const Eigen::Vector3d& gravity);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher;
  btDbvtBroadphase broadphase;
  CoulombSolver solver;
  std::vector<BodySlot> bodies;  // by BodyId
  PairFilter filter;
  TarvexWorld world;
  ShapeStore shapes;
  std::vector<DrivenJoint> joints;  // by joint index

  // Set by the backend: called for the manifolds of every step before the
  // solver runs.
  void (*prepare_contacts)(void* owner) = nullptr;
  void* owner = nullptr;

  // (Re)inserts a body with the masks of its group.
  void add_body(BodySlot& body);
  void remove_body(BodySlot& body);
  // Bullet's flags and mass for the slot's kind.
  static void apply_kind(BodySlot& body);
};

// Collision group masks: group 0 is every bit both ways; g >= 1 is the
// single bit (g - 1) mod 32 with a filter of every other bit.
int group_membership(std::uint32_t group);
int group_filter(std::uint32_t group);

}  // namespace zorvane_physics_tarvex::detail
