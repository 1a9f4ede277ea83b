// Second opinion from FCL: intersection, distance and penetration of
// primitive and hull pairs at random poses, and the self-collision of a
// real arm against FCL on the exact link meshes.
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>

#include <fcl/fcl.h>
#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_collide/distance.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_kin/forward_kinematics.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;
namespace fs = std::filesystem;

namespace {

// One shape in both libraries; FCL's cylinder stands along z, ours along y.
struct Twin {
  const char* name;
  ShapeHandle ours;
  std::shared_ptr<fcl::CollisionGeometryd> theirs;
  Pose fcl_offset = Pose::identity();
};

fcl::Transform3d to_fcl(const Pose& X) {
  fcl::Transform3d T = fcl::Transform3d::Identity();
  T.linear() = X.rotation.toRotationMatrix();
  T.translation() = X.translation;
  return T;
}

std::shared_ptr<fcl::Convexd> fcl_convex(const Shape& hull) {
  auto verts = std::make_shared<std::vector<fcl::Vector3d>>();
  for (const auto& p : hull.points()) verts->push_back(p);
  auto faces = std::make_shared<std::vector<int>>();
  int n = 0;
  for (const auto& loop : hull.faces()) {
    faces->push_back(static_cast<int>(loop.size()));
    for (auto v : loop) faces->push_back(static_cast<int>(v));
    ++n;
  }
  return std::make_shared<fcl::Convexd>(verts, n, faces);
}

Twin hull_twin(const char* name, const ShapeHandle& hull) { return {name, hull, fcl_convex(*hull)}; }

// A hull as FCL's triangle mesh of its surface. FCL's Convex finds support
// points by hill climbing over the face graph, which can stop short on the
// dense hulls of a decomposition; distances between triangle meshes are
// exact, and for separated solids equal the distance of their surfaces.
Twin surface_twin(const char* name, const ShapeHandle& hull) {
  auto bvh = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
  std::vector<fcl::Vector3d> v(hull->points().begin(), hull->points().end());
  std::vector<fcl::Triangle> t;
  for (const auto& loop : hull->faces())
    for (std::size_t k = 1; k + 1 < loop.size(); ++k) t.emplace_back(loop[0], loop[k], loop[k + 1]);
  bvh->beginModel();
  bvh->addSubModel(v, t);
  bvh->endModel();
  return {name, hull, bvh};
}

std::vector<Twin> primitives() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  std::vector<Vector3d> cloud;
  for (int i = 0; i < 40; ++i) cloud.emplace_back(u(rng), 0.5 * u(rng), 0.8 * u(rng));
  return {
      {"box", Shape::cuboid(Vector3d(0.3, 0.2, 0.1)), std::make_shared<fcl::Boxd>(0.6, 0.4, 0.2)},
      {"ball", Shape::ball(0.25), std::make_shared<fcl::Sphered>(0.25)},
      {"cylinder", Shape::cylinder(0.3, 0.1), std::make_shared<fcl::Cylinderd>(0.1, 0.6),
       Pose::from_xyz_rpy({0, 0, 0}, {-std::numbers::pi / 2, 0, 0})},
      hull_twin("hull", *Shape::convex_hull(cloud)),
  };
}

Pose random_pose(std::mt19937_64& rng, double spread) {
  std::uniform_real_distribution<double> u(-spread, spread);
  std::normal_distribution<double> n;
  Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
  q.normalize();
  Pose X;
  X.rotation = q;
  X.translation = Vector3d(u(rng), u(rng), u(rng));
  return X;
}

struct Fcl {
  bool collide;
  double distance;     // when apart
  double penetration;  // when colliding
};

Fcl ask_fcl(const Twin& a, const Pose& Xa, const Twin& b, const Pose& Xb) {
  fcl::CollisionObjectd oa(a.theirs, to_fcl(Xa * a.fcl_offset)), ob(b.theirs, to_fcl(Xb * b.fcl_offset));
  fcl::CollisionRequestd creq(1, true);
  creq.gjk_solver_type = fcl::GST_LIBCCD;
  fcl::CollisionResultd cres;
  fcl::collide(&oa, &ob, creq, cres);
  fcl::DistanceRequestd dreq;
  dreq.gjk_solver_type = fcl::GST_LIBCCD;
  dreq.distance_tolerance = 1e-9;
  fcl::DistanceResultd dres;
  fcl::distance(&oa, &ob, dreq, dres);
  return {cres.isCollision(), dres.min_distance, cres.isCollision() ? cres.getContact(0).penetration_depth : 0.0};
}

std::string data_dir() {
  const std::string d = zorvane_test::pybullet_data_dir().value_or("").string();
  return d.empty() || !fs::exists(d) ? std::string() : d;
}

}  // namespace

// Penetration depth of two polytopes straight from their Minkowski
// difference: the hull of all vertex differences contains the origin, and
// the depth is the distance from the origin to its nearest face plane.
double minkowski_depth(const std::vector<Vector3d>& a, const std::vector<Vector3d>& b) {
  std::vector<Vector3d> diff;
  for (const auto& p : a)
    for (const auto& q : b) diff.push_back(p - q);
  const auto hull = Shape::convex_hull(diff);
  double depth = INFINITY;
  for (const auto& loop : (*hull)->faces()) {
    const auto pts = (*hull)->points();
    Vector3d n = (pts[loop[1]] - pts[loop[0]]).cross(pts[loop[2]] - pts[loop[0]]);
    if (n.norm() < 1e-12) continue;
    n.normalize();
    depth = std::min(depth, n.dot(pts[loop[0]]));
  }
  return depth;
}

std::vector<Vector3d> world_vertices(const Twin& t, const Pose& X) {
  std::vector<Vector3d> out;
  if (t.ours->kind() == Shape::Kind::Cuboid) {
    const Vector3d h = t.ours->half_extents();
    for (int k = 0; k < 8; ++k) out.push_back(X * Vector3d(k & 1 ? h.x() : -h.x(), k & 2 ? h.y() : -h.y(), k & 4 ? h.z() : -h.z()));
  } else {
    for (const auto& p : t.ours->points()) out.push_back(X * p);
  }
  return out;
}

bool polytope(const Twin& t) {
  return t.ours->kind() == Shape::Kind::Cuboid || t.ours->kind() == Shape::Kind::ConvexPolyhedron;
}

TEST(FclSecondOpinion, PrimitivePairsAtRandomPoses) {
  // Every ordered pair of box, ball, cylinder and hull at 400 random poses:
  // intersection verdicts agree away from contact (|distance| > 1e-6) and
  // separation distances agree to 1e-6. FCL's penetration depth is exact
  // for ball pairs and otherwise an upper bound (box pairs prefer face
  // axes, other pairs use MPR), so ours must match it for balls, never
  // exceed it, and match the depth of the Minkowski difference for
  // polytope pairs.
  const auto shapes = primitives();
  std::mt19937_64 rng(42);
  int compared = 0, penetrations = 0;
  for (const auto& a : shapes)
    for (const auto& b : shapes)
      for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(std::string(a.name) + " vs " + b.name + " #" + std::to_string(i));
        const Pose Xa = random_pose(rng, 0.3), Xb = random_pose(rng, 0.3);
        const Fcl f = ask_fcl(a, Xa, b, Xb);
        const auto ours = contact_distance(Xa, *a.ours, Xb, *b.ours, 100.0);
        ASSERT_TRUE(ours);
        const bool hit = *intersection_test(Xa, *a.ours, Xb, *b.ours);
        if (!f.collide && f.distance > 1e-6) {
          EXPECT_FALSE(hit);
          EXPECT_NEAR(*ours, f.distance, 1e-6);
        } else if (f.collide && f.penetration > 1e-6) {
          ++penetrations;
          EXPECT_TRUE(hit);
          const double depth = -*ours;
          EXPECT_GT(depth, 0.0);
          EXPECT_LE(depth, f.penetration + 1e-6);
          if (a.ours->kind() == Shape::Kind::Ball && b.ours->kind() == Shape::Kind::Ball) {
            EXPECT_NEAR(depth, f.penetration, 1e-9);
          }
          if (polytope(a) && polytope(b)) {
            EXPECT_NEAR(depth, minkowski_depth(world_vertices(a, Xa), world_vertices(b, Xb)), 2e-4);
          }
        }
        ++compared;
      }
  EXPECT_GT(penetrations, compared / 10);
}

// Whether shape a (at Xa) lies within solid b (at Xb): the centre of a's
// box is inside b when a solid ray cast from there hits at once.
bool inside(const Shape& a, const Pose& Xa, const Shape& b, const Pose& Xb) {
  const Aabb box = a.aabb(Xa);
  const auto hit = cast_ray(Xb, b, 0.5 * (box.min + box.max), Vector3d(1, 0, 0), 1.0);
  return hit && hit->toi == 0.0;
}

TEST(FclSecondOpinion, DecompositionHullsOfARealLink) {
  // Hulls of a KUKA link decomposition against each other and against a
  // box at random poses: same verdicts and distances as FCL on their
  // surfaces (whose intersection test sees surfaces only, so it is compared
  // where the surfaces cross).
  const std::string data = data_dir();
  ZV_REQUIRE_REAL_DATA(!data.empty(), "pybullet_data");
  const fs::path cache = fs::temp_directory_path() / ("zv_fcl_" + std::to_string(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);
  auto compound = mesh::load_mesh_compound(data + "/kuka_iiwa/meshes/link_3.stl", Vector3d(1, 1, 1));
  ::unsetenv("ZORVANE_CACHE_DIR");
  fs::remove_all(cache);
  ASSERT_TRUE(compound) << compound.error().message();
  std::vector<Twin> hulls;
  for (const auto& c : (*compound)->children()) hulls.push_back(surface_twin("hull", c.shape));
  hulls.push_back(primitives()[0]);
  std::mt19937_64 rng(3);
  for (std::size_t i = 0; i < hulls.size(); ++i)
    for (std::size_t j = 0; j < hulls.size(); ++j)
      for (int k = 0; k < 40; ++k) {
        const Pose Xa = random_pose(rng, 0.08), Xb = random_pose(rng, 0.08);
        const Fcl f = ask_fcl(hulls[i], Xa, hulls[j], Xb);
        const bool hit = *intersection_test(Xa, *hulls[i].ours, Xb, *hulls[j].ours);
        // Surfaces apart while one solid holds the other: FCL cannot see it.
        if (!f.collide && (inside(*hulls[i].ours, Xa, *hulls[j].ours, Xb) || inside(*hulls[j].ours, Xb, *hulls[i].ours, Xa))) {
          EXPECT_TRUE(hit);
          continue;
        }
        if (!f.collide && f.distance > 1e-6) {
          EXPECT_FALSE(hit);
          // The surface's faces come from the hull computer's grid (1e-4 of
          // the extent) while its vertices are exact, so the triangulated
          // surface may sit a few micrometres inside the true hull.
          EXPECT_NEAR(*contact_distance(Xa, *hulls[i].ours, Xb, *hulls[j].ours, 100.0), f.distance, 5e-6);
        } else if (f.collide && f.penetration > 1e-6) {
          EXPECT_TRUE(hit);
        }
      }
}

TEST(FclSecondOpinion, ArmSelfCollisionAgainstExactMeshes) {
  // Random Panda configurations: every non-adjacent link pair whose exact
  // meshes intersect (FCL on the triangles) is reported by our check on the
  // decomposition; pairs we report are never more than 2 cm apart on the
  // exact meshes (hulls bridge the concavities the decomposition keeps).
  const std::string data = data_dir();
  ZV_REQUIRE_REAL_DATA(!data.empty(), "pybullet_data");
  const fs::path cache = fs::temp_directory_path() / ("zv_fcl_arm_" + std::to_string(::getpid()));
  ::setenv("ZORVANE_CACHE_DIR", cache.c_str(), 1);
  auto model = zorvane_model::RobotModel::from_urdf_file(data + "/franka_panda/panda.urdf");
  ASSERT_TRUE(model);
  const auto collider = RobotCollider::from_model(*model).first;
  ::unsetenv("ZORVANE_CACHE_DIR");
  fs::remove_all(cache);
  const acm::Acm acm = acm::Acm::adjacent(*model);

  // Exact meshes in FCL, per link with one mesh collision shape.
  std::vector<std::shared_ptr<fcl::BVHModel<fcl::OBBRSSd>>> meshes(model->links.size());
  for (std::size_t l = 0; l < model->links.size(); ++l) {
    const auto& shapes = model->links[l].collisions.empty() ? model->links[l].visuals : model->links[l].collisions;
    if (shapes.size() != 1) continue;
    const auto* m = std::get_if<zorvane_model::Mesh>(&shapes[0].geometry);
    if (!m) continue;
    auto md = mesh::load_mesh_data(m->path, m->scale);
    ASSERT_TRUE(md);
    auto bvh = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
    std::vector<fcl::Vector3d> v;
    for (const auto& p : md->vertices) v.emplace_back(p[0], p[1], p[2]);
    std::vector<fcl::Triangle> t;
    for (const auto& tr : md->triangles) t.emplace_back(tr[0], tr[1], tr[2]);
    bvh->beginModel();
    bvh->addSubModel(v, t);
    bvh->endModel();
    meshes[l] = bvh;
  }
  const auto limits = model->sampling_bounds();
  std::mt19937_64 rng(11);
  int exact_hits = 0;
  for (int s = 0; s < 300; ++s) {
    std::vector<double> q(model->actuated.size());
    for (std::size_t k = 0; k < q.size(); ++k)
      q[k] = std::uniform_real_distribution<double>(limits.first[k], limits.second[k])(rng);
    const auto poses = zorvane_kin::forward_kinematics_with_base(*model, q, Pose::identity());
    ASSERT_TRUE(poses);
    const RobotQuery query{&collider, *poses, &acm};
    std::set<std::pair<std::size_t, std::size_t>> ours;
    for (const auto& p : check_scene(std::span(&query, 1), {}, {}, {}, ContactAllowance::empty(0)))
      ours.insert({std::get<LinkRef>(p.a).link.value(), std::get<LinkRef>(p.b).link.value()});
    for (std::size_t i = 0; i < meshes.size(); ++i)
      for (std::size_t j = i + 1; j < meshes.size(); ++j) {
        if (!meshes[i] || !meshes[j] || acm.contains(zorvane_model::LinkIndex(i), zorvane_model::LinkIndex(j))) continue;
        const auto Xi = (*poses)[i] * model->links[i].collisions[0].origin;
        const auto Xj = (*poses)[j] * model->links[j].collisions[0].origin;
        fcl::CollisionObjectd oi(meshes[i], to_fcl(Xi)), oj(meshes[j], to_fcl(Xj));
        fcl::CollisionRequestd req;
        fcl::CollisionResultd res;
        fcl::collide(&oi, &oj, req, res);
        const bool reported = ours.count({i, j}) > 0;
        if (res.isCollision()) {
          ++exact_hits;
          EXPECT_TRUE(reported) << "links " << i << " and " << j << " at sample " << s;
        } else if (reported) {
          fcl::DistanceRequestd dreq;
          fcl::DistanceResultd dres;
          fcl::distance(&oi, &oj, dreq, dres);
          EXPECT_LT(dres.min_distance, 0.02) << "links " << i << " and " << j << " at sample " << s;
        }
      }
  }
  EXPECT_GT(exact_hits, 10);  // the sample does exercise collisions
}
