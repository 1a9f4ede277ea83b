#include "tarvex_rope/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>

#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btCompoundShape.h>
#include <BulletCollision/CollisionShapes/btConeShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btCylinderShape.h>
#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <BulletCollision/CollisionShapes/btMultiSphereShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btStaticPlaneShape.h>
#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpa2.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <LinearMath/btConvexHullComputer.h>
#include <LinearMath/btScalar.h>
#include <btBulletDynamicsCommon.h>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"

namespace tarvex_rope::engine {

using zorvane_base::cat;

namespace {

btVector3 bt(const Vec3& v) { return {v[0], v[1], v[2]}; }
Vec3 vec(const btVector3& v) { return {v.x(), v.y(), v.z()}; }
btQuaternion btq(const std::array<double, 4>& q) { return {q[0], q[1], q[2], q[3]}; }
btTransform bt(const RigidPose& p) { return btTransform(btq(p.rotation), bt(p.translation)); }
RigidPose pose_of(const btTransform& t) {
  const btQuaternion q = t.getRotation();
  return {{q.x(), q.y(), q.z(), q.w()}, vec(t.getOrigin())};
}
bool finite3(const btVector3& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// Blend of two poses: positions linearly, rotations along the short arc.
btTransform blend(const btTransform& a, const btTransform& b, double s) {
  btQuaternion qa = a.getRotation(), qb = b.getRotation();
  if (qa.dot(qb) < 0) qb = -qb;
  btQuaternion q(qa.x() + s * (qb.x() - qa.x()), qa.y() + s * (qb.y() - qa.y()), qa.z() + s * (qb.z() - qa.z()),
                 qa.w() + s * (qb.w() - qa.w()));
  q.normalize();
  return btTransform(q, a.getOrigin() + s * (b.getOrigin() - a.getOrigin()));
}

template <class H>
std::string handle_text(std::string_view name, const H& h) {
  return cat(name, " { index: ", h.index, ", generation: ", h.generation, " }");
}

}  // namespace

std::string debug(const BodyHandle& h) { return handle_text("RigidBodyHandle", h); }
std::string debug(const ColliderHandle& h) { return handle_text("ColliderHandle", h); }
std::string debug(const SoftBodyHandle& h) { return handle_text("SoftBodyHandle", h); }

std::string engine_version() { return cat(BT_BULLET_VERSION / 100, ".", BT_BULLET_VERSION % 100); }
std::string solver_name() { return cat("tarvex ", engine_version()); }

Vec3 RigidPose::apply(const Vec3& p) const { return vec(bt(*this) * bt(p)); }
Vec3 RigidPose::inverse_apply(const Vec3& p) const { return vec(bt(*this).invXform(bt(p))); }

// ---- shapes -------------------------------------------------------------------------

class Shape {
 public:
  std::unique_ptr<btCollisionShape> shape;
  // What the shape points into: mesh arrays, compound children.
  std::vector<Vec3> vertices;
  std::vector<int> indices;
  std::unique_ptr<btTriangleIndexVertexArray> mesh;
  std::vector<ShapeRef> children;
};

namespace {
ShapeRef wrap(btCollisionShape* s) {
  auto out = std::make_shared<Shape>();
  out->shape.reset(s);
  return out;
}
}  // namespace

// Margins are zero where the shape allows it: the soft body's contact
// margin adds the collider's margin to the rope's radius.
ShapeRef make_ball(double radius) { return wrap(new btSphereShape(radius)); }
ShapeRef make_cuboid(const Vec3& h) {
  auto* s = new btBoxShape(bt(h));
  s->setMargin(0);
  return wrap(s);
}
ShapeRef make_capsule(const Vec3& a, const Vec3& b, double radius) {
  // Two balls' hull: the segment may lie along any axis.
  const btVector3 pos[2] = {bt(a), bt(b)};
  const btScalar radii[2] = {radius, radius};
  return wrap(new btMultiSphereShape(pos, radii, 2));
}
ShapeRef make_cylinder(double half_height, double radius) {
  auto* s = new btCylinderShape(btVector3(radius, half_height, radius));
  s->setMargin(0);
  return wrap(s);
}
ShapeRef make_cone(double half_height, double radius) {
  auto* s = new btConeShape(radius, 2 * half_height);
  s->setMargin(0);
  return wrap(s);
}
ShapeRef make_halfspace(const Vec3& n) { return wrap(new btStaticPlaneShape(bt(n), 0)); }
ShapeRef make_triangle(const Vec3& a, const Vec3& b, const Vec3& c) {
  auto* s = new btTriangleShape(bt(a), bt(b), bt(c));
  s->setMargin(0);
  return wrap(s);
}

zorvane_base::Result<ShapeRef, std::string> make_trimesh(std::vector<Vec3> vertices,
                                                         std::vector<std::array<std::uint32_t, 3>> indices) {
  if (vertices.empty() || indices.empty()) return std::unexpected(std::string("empty mesh"));
  auto out = std::make_shared<Shape>();
  out->vertices = std::move(vertices);
  for (const auto& t : indices)
    for (std::uint32_t i : t) {
      if (i >= out->vertices.size()) return std::unexpected(cat("triangle index ", i, " out of range"));
      out->indices.push_back(static_cast<int>(i));
    }
  out->mesh = std::make_unique<btTriangleIndexVertexArray>(
      static_cast<int>(indices.size()), out->indices.data(), static_cast<int>(3 * sizeof(int)),
      static_cast<int>(out->vertices.size()), out->vertices.data()->data(), static_cast<int>(sizeof(Vec3)));
  auto* s = new btBvhTriangleMeshShape(out->mesh.get(), true);
  s->setMargin(0);
  out->shape.reset(s);
  return ShapeRef(out);
}

namespace {

// A convex hull whose support searches a tree of balls over its corners
// instead of scanning every corner, as Bullet's hull does: the scene's
// hulls have tens to hundreds of corners, and the particles' distance
// fields and the segments' contacts ask for thousands of supports a step.
// A ball whose highest point is below the best corner found is skipped,
// starting from the corner the last search found (the next direction is
// usually near); ties go to the lowest corner, so the answer never depends
// on the searches before.
class HullShape final : public btConvexInternalAabbCachingShape {
 public:
  explicit HullShape(std::vector<btVector3> corners) : m_corners(std::move(corners)) {
    m_order.resize(m_corners.size());
    for (std::size_t i = 0; i < m_order.size(); ++i) m_order[i] = static_cast<int>(i);
    m_balls.resize(1);
    build(0, 0, static_cast<int>(m_order.size()), 0);
    m_shapeType = CUSTOM_CONVEX_SHAPE_TYPE;
    setMargin(0);
    recalcLocalAabb();
  }
  btVector3 localGetSupportingVertexWithoutMargin(const btVector3& d) const override {
    int best = m_start.load(std::memory_order_relaxed);
    double top = d.dot(m_corners[static_cast<std::size_t>(best)]);
    const double length = d.length();
    std::array<int, 64> stack;
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
      const Ball& b = m_balls[static_cast<std::size_t>(stack[--depth])];
      if (d.dot(b.centre) + b.radius * length < top) continue;
      if (b.left < 0) {
        for (int k = b.begin; k < b.end; ++k) {
          const int i = m_order[static_cast<std::size_t>(k)];
          const double s = d.dot(m_corners[static_cast<std::size_t>(i)]);
          if (s > top || (s == top && i < best)) {
            top = s;
            best = i;
          }
        }
        continue;
      }
      // The nearer child last, so that it is searched first.
      const Ball& l = m_balls[static_cast<std::size_t>(b.left)];
      const Ball& r = m_balls[static_cast<std::size_t>(b.left + 1)];
      const bool left_first = d.dot(l.centre) + l.radius * length >= d.dot(r.centre) + r.radius * length;
      stack[depth++] = left_first ? b.left + 1 : b.left;
      stack[depth++] = left_first ? b.left : b.left + 1;
    }
    m_start.store(best, std::memory_order_relaxed);
    return m_corners[static_cast<std::size_t>(best)];
  }
  void batchedUnitVectorGetSupportingVertexWithoutMargin(const btVector3* d, btVector3* out, int n) const override {
    for (int i = 0; i < n; ++i) out[i] = localGetSupportingVertexWithoutMargin(d[i]);
  }
  // Only kinematic bodies carry hulls; a box's inertia stands in.
  void calculateLocalInertia(btScalar mass, btVector3& inertia) const override {
    btVector3 lo, hi;
    getCachedLocalAabb(lo, hi);
    const btVector3 e = hi - lo;
    inertia = mass / 12 * btVector3(e.y() * e.y() + e.z() * e.z(), e.x() * e.x() + e.z() * e.z(),
                                    e.x() * e.x() + e.y() * e.y());
  }
  const char* getName() const override { return "Hull"; }

 private:
  // A ball around the corners m_order[begin, end); its children, when it
  // has any, are balls left and left + 1.
  struct Ball {
    btVector3 centre;
    double radius = 0;
    int begin = 0, end = 0, left = -1;
  };
  static constexpr int kLeaf = 8;

  // Fills ball `slot` with the corners m_order[begin, end) and splits them
  // at the median of their box's longest side, down to a few a ball (the
  // tree stays under 32 levels: a hull has fewer than 2^32 corners).
  void build(std::size_t slot, int begin, int end, int level) {
    const auto corner = [&](int k) -> const btVector3& {
      return m_corners[static_cast<std::size_t>(m_order[static_cast<std::size_t>(k)])];
    };
    btVector3 lo = corner(begin), hi = lo;
    for (int k = begin; k < end; ++k) {
      lo.setMin(corner(k));
      hi.setMax(corner(k));
    }
    const btVector3 centre = 0.5 * (lo + hi);
    double radius = 0;
    for (int k = begin; k < end; ++k) radius = std::max(radius, (corner(k) - centre).length());
    // Rounded up a little, so that no corner's projection exceeds the
    // ball's bound by rounding.
    m_balls[slot] = {centre, radius * (1 + 1e-12) + 1e-300, begin, end, -1};
    if (end - begin <= kLeaf || level >= 30) return;
    const int axis = (hi - lo).maxAxis();
    const int mid = begin + (end - begin) / 2;
    std::nth_element(m_order.begin() + begin, m_order.begin() + mid, m_order.begin() + end, [&](int a, int b) {
      const double pa = m_corners[static_cast<std::size_t>(a)][axis], pb = m_corners[static_cast<std::size_t>(b)][axis];
      return pa < pb || (pa == pb && a < b);
    });
    const std::size_t left = m_balls.size();
    m_balls[slot].left = static_cast<int>(left);
    m_balls.resize(left + 2);
    build(left, begin, mid, level + 1);
    build(left + 1, mid, end, level + 1);
  }

  std::vector<btVector3> m_corners;
  std::vector<int> m_order;
  std::vector<Ball> m_balls;
  mutable std::atomic<int> m_start{0};
};

}  // namespace

std::optional<ShapeRef> make_convex_mesh(const std::vector<Vec3>& vertices,
                                         const std::vector<std::array<std::uint32_t, 3>>& indices) {
  if (vertices.size() < 4 || indices.size() < 4) return std::nullopt;
  // The shape is the hull of the vertices; the surface given must be that
  // hull, closed and facing out. A hull made on a coarser grid (the
  // scene's hulls round their corners to 1e-4 of their extent, so a face
  // of four corners is not quite flat and its fan is not quite convex) is
  // one within a thousandth of its extent: no corner deeper inside, and
  // the volume the triangles enclose that of the hull to a tenth, or to
  // their area times that thousandth (a sliver of a decomposition, a few
  // grid steps thick, whose faces stray by a good part of its thickness).
  btVector3 lo = bt(vertices[0]), hi = lo;
  for (const auto& v : vertices) {
    lo.setMin(bt(v));
    hi.setMax(bt(v));
  }
  const double extent = (hi - lo).length();
  if (!(extent > 0) || !std::isfinite(extent)) return std::nullopt;
  btConvexHullComputer hull;
  hull.compute(vertices.data()->data(), static_cast<int>(sizeof(Vec3)), static_cast<int>(vertices.size()), 0, 0);
  if (hull.faces.size() < 4) return std::nullopt;
  btVector3 centre(0, 0, 0);
  for (int i = 0; i < hull.vertices.size(); ++i) centre += hull.vertices[i];
  centre /= static_cast<double>(hull.vertices.size());
  // Planes of the hull's faces (normal, offset), and its volume as fan
  // tetrahedra about its centre.
  std::vector<std::pair<btVector3, double>> planes;
  double volume = 0;
  for (int f = 0; f < hull.faces.size(); ++f) {
    const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
    const btVector3& a = hull.vertices[first->getSourceVertex()];
    btVector3 n(0, 0, 0);
    for (const auto* e = first->getNextEdgeOfFace(); e != first; e = e->getNextEdgeOfFace()) {
      const btVector3& b = hull.vertices[e->getSourceVertex()];
      const btVector3& c = hull.vertices[e->getTargetVertex()];
      const btVector3 twice = (b - a).cross(c - a);
      n += twice;
      volume += twice.dot(a - centre) / 6;
    }
    if (!(n.length2() > 0)) continue;
    n.normalize();
    planes.emplace_back(n, n.dot(a));
  }
  if (!(volume > 1e-12 * extent * extent * extent)) return std::nullopt;
  const double tolerance = 1e-3 * extent;
  for (const auto& v : vertices) {
    double outside = -std::numeric_limits<double>::infinity();
    for (const auto& [n, d] : planes) outside = std::max(outside, n.dot(bt(v)) - d);
    if (outside < -tolerance) return std::nullopt;
  }
  double enclosed = 0, area = 0;
  for (const auto& t : indices) {
    const btVector3 a = bt(vertices[t[0]]) - centre, b = bt(vertices[t[1]]) - centre, c = bt(vertices[t[2]]) - centre;
    enclosed += a.dot(b.cross(c)) / 6;
    area += (b - a).cross(c - a).length() / 2;
  }
  if (!(std::abs(enclosed - volume) <= std::max(0.1 * volume, area * tolerance))) return std::nullopt;
  std::vector<btVector3> corners;
  corners.reserve(vertices.size());
  for (const auto& v : vertices) corners.push_back(bt(v));
  return wrap(new HullShape(std::move(corners)));
}

ShapeRef make_compound(const std::vector<std::pair<RigidPose, ShapeRef>>& children) {
  auto out = std::make_shared<Shape>();
  auto* c = new btCompoundShape();
  for (const auto& [pose, shape] : children) {
    c->addChildShape(bt(pose), shape->shape.get());
    out->children.push_back(shape);
  }
  out->shape.reset(c);
  return out;
}

// ---- world ----------------------------------------------------------------------------

namespace {

struct BodySlot {
  std::uint32_t generation = 1;
  bool live = false;
  BodyKind kind = BodyKind::Dynamic;
  // The body the soft body anchors to: the dynamic body itself, or for a
  // kinematic body a shapeless root outside the collision world whose
  // velocity the step sets; each kinematic collider is a body of its own.
  std::unique_ptr<btEmptyShape> empty;
  std::unique_ptr<btRigidBody> root;
  bool root_in_world = false;
  std::unique_ptr<btCompoundShape> compound;  // a dynamic body's colliders
  std::vector<ShapeRef> shapes;
  btTransform start, next;  // a kinematic body's pose at the step's start and end
  double mass = 0;
  std::vector<ColliderHandle> colliders;
};

struct ColliderSlot {
  std::uint32_t generation = 1;
  bool live = false;
  BodyHandle parent;
  std::unique_ptr<btRigidBody> object;  // kinematic colliders only
  btTransform local;
};

}  // namespace

struct SoftBody::Impl {
  World::Impl* world = nullptr;
  SoftBodyHandle handle;
  std::unique_ptr<btSoftBody> body;
  std::vector<double> masses;
  std::vector<SoftEdge> edges;
  std::vector<double> rest;                      // per edge
  std::vector<SpringCoefficients> coefficients;  // per edge
  double linear_damping = 0;
  double radius = 0;
  double friction = 0;
  // Segment contacts (World::Impl::segment_contacts): where the particles
  // were at the last sweep over all segments and colliders, how far the
  // colliders near the rope may have moved since (the first substep always
  // sweeps), and the pairs of an axial element and a collider's piece in
  // contact at the last substep, measured again at every substep while
  // they stay in contact.
  std::vector<btVector3> swept;
  double collider_travel = std::numeric_limits<double>::infinity();
  struct Touching {
    std::uint32_t edge = 0;
    std::uint32_t collider = 0;
    std::int32_t child = -1;  // a compound's child, or -1 for the collider's shape itself
  };
  std::vector<Touching> touching;
  std::vector<std::optional<Vec3>> targets;
  std::vector<bool> pinned;
  std::vector<bool> attached;  // held by an attachment: no inverse mass while held
  std::vector<SoftAttachment> attachments;  // in the order of the soft body's anchors
  // Near a particle a kinematic body holds, the rope does not meet that
  // body: the particles lo..hi along the rope, as far from the held one
  // (at rest) as the body's colliders reach from it, pass through the
  // body's colliders. A grip inside a link (a cable held at a hand's
  // origin) would otherwise have the link push the held particle's
  // neighbours out at every substep against springs that pull them back
  // to it, and the rope would be thrown apart. Once the body lets go, the
  // exemption lasts until none of those particles touches the body any
  // more: a rope released inside a link falls out of it rather than being
  // shot out.
  struct Exemption {
    std::uint32_t held = 0, lo = 0, hi = 0;
    BodyHandle body;
    bool released = false;
  };
  std::vector<Exemption> exemptions;
  std::vector<bool> touched;  // scratch of drop_exempt_contacts, one per exemption
  bool exempt(std::uint32_t particle, BodyHandle body) const {
    for (const auto& e : exemptions)
      if (e.body == body && e.lo <= particle && particle <= e.hi) return true;
    return false;
  }
  std::vector<Cluster> clusters;
  std::uint32_t counter = 0;
  bool changed = false;
  double omega_bound = 0;  // Gershgorin bound of the stiffest mode, rad/s
  // Scratch of one step.
  std::vector<btVector3> force, start;
  // Scratch of one substep, per particle: the dynamic body the particle
  // rides on (null when it rides on none) and its anchor in the world.
  std::vector<const btRigidBody*> carrier;
  std::vector<btVector3> anchor, anchor_velocity;
};

struct World::Impl {
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  std::unique_ptr<btSoftRigidDynamicsWorld> world;
  double dt = 1.0 / 60.0;
  btVector3 gravity{0, 0, -9.81};
  bool quarantined = false;
  std::vector<BodySlot> bodies;
  std::vector<ColliderSlot> colliders;
  std::vector<std::uint32_t> soft_generations;
  std::vector<std::unique_ptr<SoftBody>> softs;
  // The segment a contact query measures: two points, in the world frame.
  btConvexHullShape segment;

  Impl() {
    segment.addPoint(btVector3(0, 0, 0), false);
    segment.addPoint(btVector3(1, 0, 0), true);
    segment.setMargin(0);
    world = std::make_unique<btSoftRigidDynamicsWorld>(&dispatcher, &broadphase, &solver, &config);
    world->setGravity(gravity);
    // Rigid contacts push out of every penetration by position alone. By
    // default Bullet turns a penetration shallower than 4 cm into velocity,
    // the depth times 0.2 over the step; the rope's springs cut a step into
    // substeps of tens of microseconds, so a connector laid 7 mm into a
    // table would leave it at 20 m/s.
    world->getSolverInfo().m_splitImpulse = true;
    world->getSolverInfo().m_splitImpulsePenetrationThreshold = 0;
    auto& info = world->getWorldInfo();
    info.m_gravity = gravity;
    info.m_sparsesdf.Initialize();
    // Fine voxels: the distance field is interpolated between them.
    info.m_sparsesdf.setDefaultVoxelsz(0.01);
    info.m_sparsesdf.Reset();
    // Bullet calls this between its collision detection, which fills each
    // soft body's rigid contacts, and the soft bodies' contact solve.
    world->setInternalTickCallback(
        [](btDynamicsWorld* w, btScalar) { static_cast<Impl*>(w->getWorldUserInfo())->drop_exempt_contacts(); },
        this, false);
  }
  ~Impl() {
    for (auto& s : softs)
      if (s) world->removeSoftBody(s->impl().body.get());
    for (auto& c : colliders)
      if (c.live && c.object) world->removeRigidBody(c.object.get());
    for (auto& b : bodies)
      if (b.live && b.root_in_world) world->removeRigidBody(b.root.get());
  }

  BodySlot* body(BodyHandle h) {
    if (h.index >= bodies.size() || !bodies[h.index].live || bodies[h.index].generation != h.generation)
      return nullptr;
    return &bodies[h.index];
  }
  const BodySlot* body(BodyHandle h) const { return const_cast<Impl*>(this)->body(h); }
  std::optional<BodyHandle> handle_of(const btCollisionObject* o) const {
    for (std::uint32_t i = 0; i < bodies.size(); ++i)
      if (bodies[i].live && bodies[i].root.get() == o) return BodyHandle{{i, bodies[i].generation}};
    return std::nullopt;
  }

  std::size_t substeps() const {
    double omega = 0;
    for (const auto& s : softs)
      if (s) omega = std::max(omega, s->impl().omega_bound);
    return substeps_for(omega, dt);
  }

  void step();
  void segment_contacts(double h);
  void drop_exempt_contacts();
  // Whether a convex piece of the body's colliders holds the point inside.
  bool holds_inside(const BodySlot& body, const btVector3& p) const;
};

World::World() : impl_(std::make_unique<Impl>()) {}
World::~World() = default;

double World::timestep() const { return impl_->dt; }
void World::set_timestep(double dt) { impl_->dt = dt; }
Vec3 World::gravity() const { return vec(impl_->gravity); }
void World::set_gravity(const Vec3& g) {
  impl_->gravity = bt(g);
  impl_->world->setGravity(impl_->gravity);
  impl_->world->getWorldInfo().m_gravity = impl_->gravity;
}
int World::solver_iterations() const { return impl_->world->getSolverInfo().m_numIterations; }
int World::internal_iterations() const { return 1; }
std::string World::integration_parameters() const {
  const auto& s = impl_->world->getSolverInfo();
  return cat("IntegrationParameters { dt: ", zorvane_base::fmt_num_debug(impl_->dt),
             ", substeps: ", impl_->substeps(), ", num_iterations: ", s.m_numIterations,
             ", erp: ", zorvane_base::fmt_num_debug(s.m_erp), ", anchor_hardness: 1.0, contact_hardness: 1.0 }");
}
bool World::quarantined() const { return impl_->quarantined; }
std::size_t World::substeps() const { return impl_->substeps(); }

BodyHandle World::insert_body(BodyKind kind, const RigidPose& pose) {
  auto& I = *impl_;
  I.bodies.emplace_back();
  BodySlot& b = I.bodies.back();
  b.live = true;
  b.kind = kind;
  b.empty = std::make_unique<btEmptyShape>();
  b.compound = std::make_unique<btCompoundShape>();
  b.start = b.next = bt(pose);
  btRigidBody::btRigidBodyConstructionInfo info(0, nullptr, kind == BodyKind::Dynamic ? static_cast<btCollisionShape*>(b.compound.get()) : b.empty.get());
  info.m_startWorldTransform = bt(pose);
  b.root = std::make_unique<btRigidBody>(info);
  b.root->setWorldTransform(bt(pose));
  b.root->setInterpolationWorldTransform(bt(pose));
  if (kind == BodyKind::KinematicPositionBased) {
    b.root->setCollisionFlags(b.root->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    b.root->setActivationState(DISABLE_DEACTIVATION);
  }
  return BodyHandle{{static_cast<std::uint32_t>(I.bodies.size() - 1), b.generation}};
}

ColliderHandle World::insert_collider(BodyHandle parent, const ShapeRef& shape, const RigidPose& local,
                                      double friction, double restitution, std::optional<double> mass,
                                      double density) {
  auto& I = *impl_;
  BodySlot* b = I.body(parent);
  if (!b) return ColliderHandle{{0xFFFFFFFFu, 0}};
  b->shapes.push_back(shape);
  ColliderSlot c;
  c.live = true;
  c.parent = parent;
  c.local = bt(local);
  if (b->kind == BodyKind::KinematicPositionBased) {
    btRigidBody::btRigidBodyConstructionInfo info(0, nullptr, shape->shape.get());
    info.m_startWorldTransform = b->root->getWorldTransform() * c.local;
    info.m_friction = friction;
    info.m_restitution = restitution;
    c.object = std::make_unique<btRigidBody>(info);
    c.object->setCollisionFlags(c.object->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    c.object->setActivationState(DISABLE_DEACTIVATION);
    I.world->addRigidBody(c.object.get());
  } else {
    if (b->root_in_world) I.world->removeRigidBody(b->root.get());
    b->compound->addChildShape(c.local, shape->shape.get());
    btVector3 lo, hi;
    shape->shape->getAabb(btTransform::getIdentity(), lo, hi);
    const btVector3 e = hi - lo;
    b->mass += mass ? *mass : density * e.x() * e.y() * e.z();
    btVector3 inertia(0, 0, 0);
    b->compound->calculateLocalInertia(b->mass, inertia);
    b->root->setMassProps(b->mass, inertia);
    b->root->updateInertiaTensor();
    b->root->setFriction(friction);
    b->root->setRestitution(restitution);
    I.world->addRigidBody(b->root.get());
    b->root_in_world = true;
  }
  I.colliders.push_back(std::move(c));
  ColliderHandle h{{static_cast<std::uint32_t>(I.colliders.size() - 1), 1}};
  b->colliders.push_back(h);
  return h;
}

std::optional<BodyState> World::body(BodyHandle h) const {
  const BodySlot* b = impl_->body(h);
  if (!b) return std::nullopt;
  BodyState s;
  s.pose = pose_of(b->root->getWorldTransform());
  s.kinematic_position_based = b->kind == BodyKind::KinematicPositionBased;
  s.next = s.kinematic_position_based ? pose_of(b->next) : s.pose;
  s.linear_velocity = vec(b->root->getLinearVelocity());
  s.angular_velocity = vec(b->root->getAngularVelocity());
  s.colliders = b->colliders;
  return s;
}

std::optional<std::optional<BodyHandle>> World::collider_parent(ColliderHandle h) const {
  const auto& cs = impl_->colliders;
  if (h.index >= cs.size() || !cs[h.index].live || cs[h.index].generation != h.generation) return std::nullopt;
  return std::optional<BodyHandle>(cs[h.index].parent);
}

bool World::set_body_pose(BodyHandle h, const RigidPose& pose) {
  auto& I = *impl_;
  BodySlot* b = I.body(h);
  if (!b) return false;
  const btTransform t = bt(pose);
  b->start = b->next = t;
  b->root->setWorldTransform(t);
  b->root->setInterpolationWorldTransform(t);
  b->root->setLinearVelocity(btVector3(0, 0, 0));
  b->root->setAngularVelocity(btVector3(0, 0, 0));
  b->root->activate(true);
  for (const auto& ch : b->colliders) {
    auto& c = I.colliders[ch.index];
    if (!c.object) continue;
    c.object->setWorldTransform(t * c.local);
    c.object->setInterpolationWorldTransform(t * c.local);
  }
  return true;
}

bool World::set_next_kinematic_pose(BodyHandle h, const RigidPose& pose) {
  BodySlot* b = impl_->body(h);
  if (!b || b->kind != BodyKind::KinematicPositionBased) return false;
  b->next = bt(pose);
  return true;
}

bool World::remove_body(BodyHandle h) {
  auto& I = *impl_;
  BodySlot* b = I.body(h);
  if (!b) return false;
  for (const auto& ch : b->colliders) {
    auto& c = I.colliders[ch.index];
    if (c.object) I.world->removeRigidBody(c.object.get());
    c.live = false;
  }
  if (b->root_in_world) I.world->removeRigidBody(b->root.get());
  // Anchors on the body go with it.
  for (auto& s : I.softs) {
    auto& S = s->impl();
    for (std::size_t k = S.attachments.size(); k-- > 0;)
      if (S.attachments[k].body == h) s->detach(S.attachments[k].particle);
  }
  b->live = false;
  ++b->generation;
  return true;
}

namespace {

// Each element's spring, by element index: axial, then bending, the
// description's own coefficients over the defaults.
std::vector<SpringCoefficients> coefficients_of(const SoftBodyDesc& d) {
  std::vector<SpringCoefficients> coeff(d.axial.size(), d.default_axial);
  coeff.resize(d.axial.size() + d.bending.size(), d.default_bending);
  for (const auto& [k, c] : d.element_coefficients)
    if (k < coeff.size()) coeff[k] = c;
  return coeff;
}

}  // namespace

double stiffest_mode(const SoftBodyDesc& d) {
  const std::size_t n = d.masses.size();
  const std::vector<SpringCoefficients> coeff = coefficients_of(d);
  std::vector<double> row(n, 0.0);
  for (std::size_t k = 0; k < coeff.size(); ++k) {
    const auto& e = k < d.axial.size() ? d.axial[k] : d.bending[k - d.axial.size()];
    const double m = 1.0 / (1.0 / d.masses[e[0]] + 1.0 / d.masses[e[1]]);
    const double w = 2 * std::numbers::pi * coeff[k].frequency_hz;
    const double kk = m * w * w, c = 2 * coeff[k].damping_ratio * std::sqrt(kk * m);
    // Stiffness and damping both bound the explicit step.
    const double load = 2 * kk + c * c / m;
    row[e[0]] += load;
    row[e[1]] += load;
  }
  double omega = 0;
  for (std::size_t i = 0; i < n; ++i) omega = std::max(omega, std::sqrt(row[i] / d.masses[i]) + d.linear_damping);
  return omega;
}

std::size_t substeps_for(double omega, double dt) {
  if (!(omega > 0) || !(dt > 0)) return 1;
  const double n = std::ceil(dt * omega / 0.5);
  return static_cast<std::size_t>(std::clamp(n, 1.0, static_cast<double>(kMaxSubsteps)));
}

SoftBodyHandle World::insert_soft_body(const SoftBodyDesc& d) {
  auto& I = *impl_;
  const std::size_t n = d.positions.size();
  std::vector<btVector3> x;
  x.reserve(n);
  for (const auto& p : d.positions) x.push_back(bt(p));
  auto impl = std::make_unique<SoftBody::Impl>();
  SoftBody::Impl& S = *impl;
  S.world = &I;
  S.body = std::make_unique<btSoftBody>(&I.world->getWorldInfo(), static_cast<int>(n), x.data(), d.masses.data());
  S.masses = d.masses;
  btSoftBody& sb = *S.body;
  sb.m_cfg.kDP = 0;
  sb.m_cfg.kDF = std::clamp(d.friction, 0.0, 1.0);
  sb.m_cfg.kCHR = 1;
  sb.m_cfg.kKHR = 1;
  sb.m_cfg.kSHR = 1;
  sb.m_cfg.piterations = 1;
  sb.m_cfg.collisions = btSoftBody::fCollision::SDF_RS;
  // No position solver for links: the springs are the facade's.
  sb.m_cfg.m_psequence.clear();
  sb.m_cfg.m_psequence.push_back(btSoftBody::ePSolver::RContacts);
  sb.getCollisionShape()->setMargin(d.particle_radius);
  sb.setFriction(d.friction);
  sb.setRestitution(d.restitution);
  S.radius = d.particle_radius;
  S.friction = std::clamp(d.friction, 0.0, 1.0);
  S.linear_damping = d.linear_damping;
  S.pinned.assign(n, false);
  S.attached.assign(n, false);
  S.targets.assign(n, std::nullopt);
  // Elements: axial, then bending; coefficients by element index.
  for (const auto& p : d.axial) S.edges.push_back({p[0], p[1], 0, 0.0});
  for (const auto& p : d.bending) S.edges.push_back({p[0], p[1], 1, 0.0});
  S.coefficients = coefficients_of(d);
  for (const auto& e : S.edges) S.rest.push_back((x[e.b] - x[e.a]).length());
  S.omega_bound = stiffest_mode(d);
  S.force.resize(n);
  S.start.resize(n);
  S.swept.resize(n);
  S.carrier.assign(n, nullptr);
  S.anchor.resize(n);
  S.anchor_velocity.resize(n);
  I.world->addSoftBody(&sb, static_cast<int>(static_cast<std::int32_t>(d.groups.memberships)),
                       static_cast<int>(static_cast<std::int32_t>(d.groups.filter)));
  I.soft_generations.push_back(1);
  SoftBodyHandle h{{static_cast<std::uint32_t>(I.softs.size()), 1}};
  S.handle = h;
  I.softs.push_back(std::make_unique<SoftBody>(std::move(impl)));
  return h;
}

SoftBody* World::soft_body(SoftBodyHandle h) {
  auto& I = *impl_;
  if (h.index >= I.softs.size() || !I.softs[h.index] || I.soft_generations[h.index] != h.generation) return nullptr;
  return I.softs[h.index].get();
}
const SoftBody* World::soft_body(SoftBodyHandle h) const { return const_cast<World*>(this)->soft_body(h); }

void World::step() { impl_->step(); }

void World::Impl::step() {
  const std::size_t n = substeps();
  const double h = dt / static_cast<double>(n);
  // Bullet moves soft-body nodes by the step rounded to single precision
  // (rigid bodies by h itself): a node sent to a place within the substep
  // gets the velocity that lands it there at that step.
  const double node_h = static_cast<float>(h);
  for (auto& s : softs) {
    auto& S = s->impl();
    for (std::size_t i = 0; i < S.masses.size(); ++i) S.start[i] = S.body->m_nodes[static_cast<int>(i)].m_x;
  }
  for (auto& b : bodies)
    if (b.live && b.kind == BodyKind::KinematicPositionBased) b.start = b.root->getWorldTransform();

  // A long step (a coarse time step is cut into many substeps, each over
  // every particle) still answers an interrupt; one that unwinds it leaves
  // the world between two substeps, for its owner to drop.
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t k = 0; k < n; ++k) {
    interrupts.tick();
    const double s = static_cast<double>(k + 1) / static_cast<double>(n);
    const bool last = k + 1 == n;
    // Kinematic bodies along their blend; the root's velocity set by hand
    // (it is outside the collision world), the colliders' by the engine.
    for (auto& b : bodies) {
      if (!b.live || b.kind != BodyKind::KinematicPositionBased) continue;
      const btTransform from = b.root->getWorldTransform();
      const btTransform to = blend(b.start, b.next, s);
      btVector3 lin, ang;
      btTransformUtil::calculateVelocity(from, to, h, lin, ang);
      b.root->setInterpolationWorldTransform(from);
      b.root->setWorldTransform(to);
      b.root->setLinearVelocity(lin);
      b.root->setAngularVelocity(ang);
      for (const auto& ch : b.colliders) {
        auto& c = colliders[ch.index];
        if (c.object) c.object->setWorldTransform(to * c.local);
      }
    }
    for (auto& sp : softs) {
      auto& S = sp->impl();
      btSoftBody& sb = *S.body;
      const std::size_t np = S.masses.size();
      for (std::size_t i = 0; i < np; ++i) S.force[i].setZero();
      for (const auto& A : S.attachments) {
        const BodySlot& b = bodies[A.body.index];
        if (b.kind != BodyKind::Dynamic) continue;
        const btVector3 anchor = b.root->getWorldTransform() * bt(A.local_anchor);
        S.carrier[A.particle] = b.root.get();
        S.anchor[A.particle] = anchor;
        S.anchor_velocity[A.particle] = b.root->getVelocityInLocalPoint(anchor - b.root->getCenterOfMassPosition());
      }
      // A particle on a dynamic body is the body's anchor point: the
      // elements pull on the anchor as it is now and moves now, and the
      // particle's inverse mass is the body's at the anchor along the
      // element (none for a pinned particle or one on a kinematic body).
      // An element between a particle and a light body, or one held far
      // from its centre (little inertia at the anchor), thus still rings
      // at its own frequency and damps on the body's own velocity. Taking
      // the body as immovable, or the particle's place of the last
      // substep as the anchor's, makes the element stiffer than the
      // substep bound allows and lags its damping by a substep: the
      // explicit step then spins the body up and throws the rope apart.
      const auto place = [&](std::uint32_t i) -> const btVector3& {
        return S.carrier[i] ? S.anchor[i] : sb.m_nodes[static_cast<int>(i)].m_x;
      };
      const auto velocity = [&](std::uint32_t i) -> const btVector3& {
        return S.carrier[i] ? S.anchor_velocity[i] : sb.m_nodes[static_cast<int>(i)].m_v;
      };
      const auto inverse_mass = [&](std::uint32_t i, const btVector3& u) {
        const btRigidBody* carrier = S.carrier[i];
        return carrier ? carrier->computeImpulseDenominator(S.anchor[i], u) : sb.m_nodes[static_cast<int>(i)].m_im;
      };
      for (std::size_t e = 0; e < S.edges.size(); ++e) {
        auto& E = S.edges[e];
        const btVector3 d = place(E.b) - place(E.a);
        const double len = d.length();
        const btVector3 u = len > 0 ? d / len : btVector3(0, 0, 0);
        const double inv = inverse_mass(E.a, u) + inverse_mass(E.b, u);
        if (!(inv > 0)) {
          if (last) E.impulse = 0;
          continue;
        }
        if (!(len > 0)) continue;
        const double m = 1.0 / inv;
        const double w = 2 * std::numbers::pi * S.coefficients[e].frequency_hz;
        const double kk = m * w * w, c = 2 * S.coefficients[e].damping_ratio * std::sqrt(kk * m);
        const double f = kk * (len - S.rest[e]) + c * (velocity(E.b) - velocity(E.a)).dot(u);
        S.force[E.a] += f * u;
        S.force[E.b] -= f * u;
        if (last) E.impulse = f * h;
      }
      for (const auto& A : S.attachments) S.carrier[A.particle] = nullptr;
      // An attached particle rides on its body: it moves to the anchor's
      // place at the substep's end, and a dynamic body carries its weight
      // and the rope's pull.
      for (auto& A : S.attachments) {
        BodySlot& b = bodies[A.body.index];
        btSoftBody::Node& node = sb.m_nodes[static_cast<int>(A.particle)];
        const btTransform& T = b.root->getWorldTransform();
        btVector3 target = T * bt(A.local_anchor);
        const btVector3 load = S.force[A.particle] + S.masses[A.particle] * gravity;
        if (b.kind == BodyKind::Dynamic) {
          const btVector3 r = target - T.getOrigin();
          target += b.root->getVelocityInLocalPoint(r) * h;
          b.root->applyForce(load, r);
          b.root->activate(true);
        }
        node.m_v = (target - node.m_x) / node_h;
        if (last) A.impulse = vec(load * h);
      }
      for (std::size_t i = 0; i < np; ++i) {
        btSoftBody::Node& node = sb.m_nodes[static_cast<int>(i)];
        if (S.attached[i]) continue;
        if (S.pinned[i]) {
          // A held particle moves only toward its target, at the pace of the step.
          node.m_v = S.targets[i] ? (S.start[i] + s * (bt(*S.targets[i]) - S.start[i]) - node.m_x) / node_h
                                  : btVector3(0, 0, 0);
          continue;
        }
        S.force[i] -= (S.linear_damping * S.masses[i]) * node.m_v;
        node.m_f += S.force[i];
      }
    }
    world->stepSimulation(h, 0, h);
    segment_contacts(h);
  }
  for (auto& sp : softs) {
    auto& S = sp->impl();
    for (std::size_t i = 0; i < S.masses.size(); ++i) {
      S.targets[i].reset();
      const auto& node = S.body->m_nodes[static_cast<int>(i)];
      if (!finite3(node.m_x) || !finite3(node.m_v)) quarantined = true;
    }
    // Bullet stops simulating an object whose box overflows (a rope thrown
    // a thousand kilometres apart) and says so only on the console: the
    // rope would then freeze where it was, its grips and pins with it.
    if (S.body->getActivationState() == DISABLE_SIMULATION) quarantined = true;
  }
  for (const auto& b : bodies)
    if (b.live && b.root_in_world && b.root->getActivationState() == DISABLE_SIMULATION) quarantined = true;
  world->getWorldInfo().m_sparsesdf.GarbageCollect();
}

void World::Impl::drop_exempt_contacts() {
  for (auto& sp : softs) {
    if (!sp) continue;
    auto& S = sp->impl();
    if (S.exemptions.empty()) continue;
    auto& contacts = S.body->m_rcontacts;
    const btSoftBody::Node* first = &S.body->m_nodes[0];
    S.touched.assign(S.exemptions.size(), false);
    int kept = 0;
    for (int k = 0; k < contacts.size(); ++k) {
      const auto particle = static_cast<std::uint32_t>(contacts[k].m_node - first);
      bool drop = false;
      for (std::size_t x = 0; x < S.exemptions.size(); ++x) {
        const auto& e = S.exemptions[x];
        if (particle < e.lo || particle > e.hi) continue;
        for (const auto& ch : bodies[e.body.index].colliders)
          if (colliders[ch.index].object.get() == contacts[k].m_cti.m_colObj) drop = S.touched[x] = true;
      }
      if (!drop) contacts[kept++] = contacts[k];
    }
    contacts.resize(kept);
    for (std::size_t x = S.exemptions.size(); x-- > 0;)
      if (S.exemptions[x].released && !S.touched[x])
        S.exemptions.erase(S.exemptions.begin() + static_cast<std::ptrdiff_t>(x));
  }
}

// ---- segment contacts ------------------------------------------------------------------------

namespace {

// Below this fraction of the rope's radius a segment's interior may sink
// into a collider before it is pushed out: shallower, the rope's capsule
// chain only grazes it. Leaving that slack keeps the segment contacts off
// the particles' own contacts, which hold a rope lying along a face or
// wrapped round a hull of a radius over spacing² / (0.8 × radius) (a
// segment's middle sags that much inside its particles' contacts).
constexpr double kSegmentSlack = 0.1;
// All segments are swept against all colliders again once they may have
// come this much nearer one (in fractions of the radius); in between, only
// the pairs in contact (pushed out at the last substep) are measured, at
// every substep until they come apart. A rope lying still, or moving a
// millimetre a millisecond, is swept a few times a step instead of at each
// of its tens of substeps, and one hanging on an edge stays where its
// contact holds it.
constexpr double kSegmentTravel = 0.25;
// A closest point this near (in fractions of the segment) to a particle is
// that particle's contact, not the segment's.
constexpr double kSegmentEnd = 1e-3;

bool boxes_meet(const btVector3& lo1, const btVector3& hi1, const btVector3& lo2, const btVector3& hi2) {
  return lo1.x() <= hi2.x() && lo2.x() <= hi1.x() && lo1.y() <= hi2.y() && lo2.y() <= hi1.y() &&
         lo1.z() <= hi2.z() && lo2.z() <= hi1.z();
}

// Whether both ends lie over one face of a box, inside its outline: then
// the segment's distance to the box is linear along it and no point of it
// is nearer than both ends (a rope lying on a table's top).
bool over_one_face(const btBoxShape& box, const btTransform& X, const btVector3& a, const btVector3& b) {
  const btVector3 h = box.getHalfExtentsWithMargin();
  const btVector3 la = X.invXform(a), lb = X.invXform(b);
  for (int k = 0; k < 3; ++k)
    for (const double side : {-1.0, 1.0}) {
      if (side * la[k] < h[k] || side * lb[k] < h[k]) continue;
      bool inside = true;
      for (int j = 0; j < 3 && inside; ++j)
        if (j != k) inside = std::abs(la[j]) <= h[j] && std::abs(lb[j]) <= h[j];
      if (inside) return true;
    }
  return false;
}

}  // namespace

// The rope's particles collide through Bullet, each a ball of the rope's
// radius; between two particles the rope is a straight segment that Bullet
// does not see, so a plate thinner than the particles' spacing less their
// diameter, or any edge, could pass between them and thread the rope.
// After each substep, every axial segment whose closest point to a
// kinematic collider lies inside it (not at a particle) and nearer than
// the radius is pushed out along the contact normal, each particle by its
// share (its weight in the point, over its mass), its approach stopped and
// its slip on the collider damped by the rope's friction. Only kinematic
// colliders count: the rope does not collide with the connectors it
// carries, and a half-space is as near at a particle as anywhere between.
void World::Impl::segment_contacts(double h) {
  const auto kinematic = [](const ColliderSlot& c) { return c.live && c.object; };
  if (std::none_of(colliders.begin(), colliders.end(), kinematic)) return;
  const btTransform identity = btTransform::getIdentity();
  for (auto& sp : softs) {
    if (!sp) continue;
    auto& S = sp->impl();
    btSoftBody& sb = *S.body;
    const double r = S.radius, slack = kSegmentSlack * r, budget = kSegmentTravel * r;

    // One segment against one convex piece at X: whether it was too near
    // and was pushed out.
    const auto touch = [&](const SoftEdge& E, const btConvexShape& piece, const btTransform& X,
                           const btRigidBody& body) -> bool {
      btSoftBody::Node& A = sb.m_nodes[static_cast<int>(E.a)];
      btSoftBody::Node& B = sb.m_nodes[static_cast<int>(E.b)];
      const double ima = A.m_im, imb = B.m_im;
      if (!(ima + imb > 0)) return false;
      if (piece.getShapeType() == BOX_SHAPE_PROXYTYPE &&
          over_one_face(static_cast<const btBoxShape&>(piece), X, A.m_x, B.m_x))
        return false;
      btVector3* ends = segment.getUnscaledPoints();
      ends[0] = A.m_x;
      ends[1] = B.m_x;
      btGjkEpaSolver2::sResults res;
      const btVector3 guess = X.getOrigin() - 0.5 * (A.m_x + B.m_x);
      double d;
      btVector3 n, on_segment;
      if (btGjkEpaSolver2::Distance(&segment, identity, &piece, X, guess, res)) {
        // Measured to the piece's core: its margin (a ball's radius) is
        // part of its surface.
        d = res.distance - piece.getMargin();
        if (!(d < r - slack)) return false;
        n = res.normal;
        on_segment = res.witnesses[0];
      } else if (btGjkEpaSolver2::Penetration(&segment, identity, &piece, X, guess, res, true)) {
        // Through the piece: the way out that moves the segment least.
        const btVector3 out = res.witnesses[1] - res.witnesses[0];
        d = -out.length();
        if (!(d < 0)) return false;
        n = out / -d;
        on_segment = res.witnesses[0];
      } else {
        return false;
      }
      const btVector3 ab = B.m_x - A.m_x;
      const double t = (on_segment - A.m_x).dot(ab) / ab.length2();
      if (!(t > kSegmentEnd && t < 1 - kSegmentEnd) || !finite3(n)) return false;
      const double wa = 1 - t, wb = t;
      const double k = ima * wa * wa + imb * wb * wb;
      // Out to the slack, each particle by its share.
      const double lambda = (r - slack - d) / k;
      A.m_x += (ima * wa * lambda) * n;
      B.m_x += (imb * wb * lambda) * n;
      // The approach stops; the slip is damped as far as friction allows,
      // the push out counting as an impulse over the substep.
      const btVector3 point = on_segment - n * d;
      const btVector3 relative =
          wa * A.m_v + wb * B.m_v - body.getVelocityInLocalPoint(point - body.getCenterOfMassPosition());
      const double vn = relative.dot(n);
      const double jn = std::max(-vn, 0.0) / k;
      const btVector3 slip = relative - vn * n;
      const double vt = slip.length();
      btVector3 j = jn * n;
      if (vt > 0) {
        const double jt = std::min(vt / k, S.friction * (jn + lambda / h));
        j -= (jt / vt) * slip;
      }
      A.m_v += (ima * wa) * j;
      B.m_v += (imb * wb) * j;
      return true;
    };

    // The scene's colliders are boxes, balls, cylinders and hulls, alone or
    // in compounds; a triangle mesh would be left to the particles.
    const auto against = [&](const SoftEdge& E, const btCollisionShape& piece, const btTransform& X,
                             const btRigidBody& body) -> bool {
      return piece.isConvex() && touch(E, static_cast<const btConvexShape&>(piece), X, body);
    };
    const auto exempt = [&](const SoftEdge& E, const ColliderSlot& c) {
      return !S.exemptions.empty() && (S.exempt(E.a, c.parent) || S.exempt(E.b, c.parent));
    };
    const auto piece_of = [&](const ColliderSlot& c, std::int32_t child, btTransform& X) -> const btCollisionShape& {
      const btCollisionShape& shape = *c.object->getCollisionShape();
      X = c.object->getWorldTransform();
      if (child < 0) return shape;
      const auto& compound = static_cast<const btCompoundShape&>(shape);
      X = X * compound.getChildTransform(child);
      return *compound.getChildShape(child);
    };

    // How much nearer a segment may have come to a collider since the last
    // sweep: as far as its farthest particle went, and the collider's
    // fastest point (a particle shaken by its contacts does not add up).
    btVector3 lo = sb.m_nodes[0].m_x, hi = lo;
    double moved = 0;
    for (int i = 0; i < sb.m_nodes.size(); ++i) {
      lo.setMin(sb.m_nodes[i].m_x);
      hi.setMax(sb.m_nodes[i].m_x);
      moved = std::max(moved, (sb.m_nodes[i].m_x - S.swept[static_cast<std::size_t>(i)]).length2());
    }
    const btVector3 reach(r + budget, r + budget, r + budget);
    lo -= reach;
    hi += reach;
    double fastest = 0;
    for (const ColliderSlot& c : colliders) {
      if (!kinematic(c)) continue;
      btVector3 clo, chi;
      c.object->getCollisionShape()->getAabb(c.object->getWorldTransform(), clo, chi);
      if (!boxes_meet(clo, chi, lo, hi)) continue;
      const btVector3 o = c.object->getWorldTransform().getOrigin();
      const double arm = std::max((clo - o).length(), (chi - o).length());
      fastest = std::max(fastest, c.object->getLinearVelocity().length() + c.object->getAngularVelocity().length() * arm);
    }
    S.collider_travel += fastest * h;

    if (std::sqrt(moved) + S.collider_travel < budget) {
      // Between sweeps: the pairs in contact, while they stay so.
      std::size_t kept = 0;
      for (const auto& pair : S.touching) {
        if (!kinematic(colliders[pair.collider]) || exempt(S.edges[pair.edge], colliders[pair.collider])) continue;
        btTransform X;
        const btCollisionShape& piece = piece_of(colliders[pair.collider], pair.child, X);
        if (against(S.edges[pair.edge], piece, X, *colliders[pair.collider].object)) S.touching[kept++] = pair;
      }
      S.touching.resize(kept);
      continue;
    }
    // A sweep: every segment near every piece.
    for (int i = 0; i < sb.m_nodes.size(); ++i) S.swept[static_cast<std::size_t>(i)] = sb.m_nodes[i].m_x;
    S.collider_travel = 0;
    S.touching.clear();
    for (std::size_t ci = 0; ci < colliders.size(); ++ci) {
      const ColliderSlot& c = colliders[ci];
      if (!kinematic(c)) continue;
      const btCollisionShape& shape = *c.object->getCollisionShape();
      const std::int32_t children =
          shape.isCompound() ? static_cast<const btCompoundShape&>(shape).getNumChildShapes() : 0;
      for (std::int32_t child = children > 0 ? 0 : -1; child < std::max(children, 0); ++child) {
        btTransform X;
        const btCollisionShape& piece = piece_of(c, child, X);
        btVector3 plo, phi;
        piece.getAabb(X, plo, phi);
        if (!boxes_meet(plo, phi, lo, hi)) continue;
        for (std::size_t e = 0; e < S.edges.size(); ++e) {
          const SoftEdge& E = S.edges[e];
          if (E.flag != 0) continue;
          const btVector3& a = sb.m_nodes[static_cast<int>(E.a)].m_x;
          const btVector3& b = sb.m_nodes[static_cast<int>(E.b)].m_x;
          btVector3 slo = a, shi = a;
          slo.setMin(b);
          shi.setMax(b);
          if (!boxes_meet(plo, phi, slo - reach, shi + reach) || exempt(E, c)) continue;
          if (against(E, piece, X, *c.object))
            S.touching.push_back({static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(ci), child});
        }
      }
    }
  }
}

// ---- soft body ----------------------------------------------------------------------------

SoftBody::SoftBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoftBody::~SoftBody() = default;

std::size_t SoftBody::particle_count() const { return impl_->masses.size(); }
Particle SoftBody::particle(std::size_t i) const {
  const auto& node = impl_->body->m_nodes[static_cast<int>(i)];
  return {vec(node.m_x), vec(node.m_v), impl_->targets[i], impl_->pinned[i]};
}
const std::vector<SoftEdge>& SoftBody::edges() const { return impl_->edges; }
const std::vector<SoftAttachment>& SoftBody::attachments() const { return impl_->attachments; }
const std::vector<Cluster>& SoftBody::clusters() const { return impl_->clusters; }
std::uint32_t SoftBody::structure_counter() const { return impl_->counter; }
bool SoftBody::structure_changed() const { return impl_->changed; }
double SoftBody::particle_radius() const { return impl_->radius; }

void SoftBody::set_pinned(std::size_t i, bool pinned) {
  auto& S = *impl_;
  S.pinned[i] = pinned;
  auto& node = S.body->m_nodes[static_cast<int>(i)];
  S.body->setMass(static_cast<int>(i), pinned || S.attached[i] ? 0 : S.masses[i]);
  node.m_v.setZero();
  if (!pinned) S.targets[i].reset();
}
void SoftBody::set_position(std::size_t i, const Vec3& p) {
  auto& node = impl_->body->m_nodes[static_cast<int>(i)];
  node.m_x = node.m_q = bt(p);
  node.m_v.setZero();
}
void SoftBody::set_kinematic_target(std::size_t i, const Vec3& target) { impl_->targets[i] = target; }

namespace {

// How far a body's colliders reach from a point: the farthest corner of
// their world boxes.
double reach_from(const World::Impl& W, const BodySlot& body, const btVector3& from) {
  double reach = 0;
  for (const auto& ch : body.colliders) {
    const auto& c = W.colliders[ch.index];
    if (!c.object) continue;
    btVector3 lo, hi;
    c.object->getCollisionShape()->getAabb(c.object->getWorldTransform(), lo, hi);
    for (int k = 0; k < 8; ++k) {
      const btVector3 corner((k & 1) ? hi.x() : lo.x(), (k & 2) ? hi.y() : lo.y(), (k & 4) ? hi.z() : lo.z());
      reach = std::max(reach, (corner - from).length());
    }
  }
  return reach;
}

// The particles that near the held one at rest (the axial elements come
// first, in order along the rope) as the body's colliders reach from it
// pass through them, until the grip opens and they have left them.
void exempt_near(SoftBody::Impl& S, std::uint32_t held, BodyHandle body) {
  const btVector3& at = S.body->m_nodes[static_cast<int>(held)].m_x;
  const double reach = reach_from(*S.world, S.world->bodies[body.index], at) + S.radius;
  std::uint32_t lo = held, hi = held;
  for (double arc = 0; lo > 0 && (arc += S.rest[lo - 1]) <= reach;) --lo;
  for (double arc = 0; hi + 1 < S.masses.size() && (arc += S.rest[hi]) <= reach;) ++hi;
  std::erase_if(S.exemptions, [&](const SoftBody::Impl::Exemption& e) { return e.held == held && e.body == body; });
  S.exemptions.push_back({held, lo, hi, body});
}

}  // namespace

bool World::Impl::holds_inside(const BodySlot& body, const btVector3& p) const {
  for (const auto& ch : body.colliders) {
    const auto& c = colliders[ch.index];
    if (!c.object) continue;
    const btCollisionShape& shape = *c.object->getCollisionShape();
    const btTransform& X = c.object->getWorldTransform();
    const auto inside = [&](const btCollisionShape& piece, const btTransform& T) {
      btGjkEpaSolver2::sResults res;
      return piece.isConvex() &&
             btGjkEpaSolver2::SignedDistance(p, 0, static_cast<const btConvexShape*>(&piece), T, res) < 0;
    };
    if (shape.isCompound()) {
      const auto& compound = static_cast<const btCompoundShape&>(shape);
      for (int k = 0; k < compound.getNumChildShapes(); ++k)
        if (inside(*compound.getChildShape(k), X * compound.getChildTransform(k))) return true;
    } else if (inside(shape, X)) {
      return true;
    }
  }
  return false;
}

bool SoftBody::attach(std::size_t i, BodyHandle h) {
  auto& S = *impl_;
  BodySlot* b = S.world->body(h);
  if (!b) return false;
  // The particle stays where it is now, in the body's frame; the rope and
  // the body it holds do not collide.
  btSoftBody::Node& node = S.body->m_nodes[static_cast<int>(i)];
  const btVector3 local = b->root->getWorldTransform().invXform(node.m_x);
  S.attachments.push_back({h, vec(local), static_cast<std::uint32_t>(i), {0, 0, 0}});
  S.attached[i] = true;
  // Near the grip the rope passes through the holding body and through
  // every other kinematic body whose colliders hold the particle inside
  // them where it is taken (a wrist link around a flange's origin).
  auto& W = *S.world;
  for (std::uint32_t k = 0; k < W.bodies.size(); ++k) {
    const BodySlot& body = W.bodies[k];
    if (!body.live || body.kind != BodyKind::KinematicPositionBased || body.colliders.empty()) continue;
    const BodyHandle other{{k, body.generation}};
    if (other == h || W.holds_inside(body, node.m_x)) exempt_near(S, static_cast<std::uint32_t>(i), other);
  }
  node.m_im = 0;
  node.m_battach = 1;
  if (b->root_in_world && S.body->m_collisionDisabledObjects.findLinearSearch(b->root.get()) ==
                              S.body->m_collisionDisabledObjects.size())
    S.body->m_collisionDisabledObjects.push_back(b->root.get());
  return true;
}

bool SoftBody::detach(std::size_t i) {
  auto& S = *impl_;
  const auto it = std::find_if(S.attachments.begin(), S.attachments.end(),
                               [&](const SoftAttachment& a) { return a.particle == i; });
  if (it == S.attachments.end()) return false;
  S.attachments.erase(it);
  for (auto& e : S.exemptions)
    if (e.held == i) e.released = true;
  S.attached[i] = false;
  btSoftBody::Node& node = S.body->m_nodes[static_cast<int>(i)];
  node.m_battach = 0;
  if (!S.pinned[i]) node.m_im = 1.0 / S.masses[i];
  return true;
}

}  // namespace tarvex_rope::engine
