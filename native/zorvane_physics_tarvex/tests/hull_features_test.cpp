// The adapter's hull faces against Bullet's own: the same polyhedron, bit for
// bit (vertices, faces and planes, edge directions, inner box), on every
// hull of real robots' links and on point clouds made to stress the two
// searches: edges a hair apart around the direction tolerance, many faces,
// a long thin box.

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btConvexPolyhedron.h>

#include "test_support/require_data.hpp"
#include "test_support/robot_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_physics_tarvex/detail/hull_features.hpp"

namespace zorvane_physics_tarvex::detail {
namespace hull_features_test {

using Eigen::Vector3d;
using zorvane_collide::Shape;
using zorvane_collide::ShapeHandle;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The first difference between two polyhedra, or "" when they are the same
// to the bit.
std::string difference(const btConvexPolyhedron& want, const btConvexPolyhedron& got) {
  const auto vec = [](const btVector3& a, const btVector3& b) {
    return bits(a.x()) == bits(b.x()) && bits(a.y()) == bits(b.y()) && bits(a.z()) == bits(b.z());
  };
  const auto list = [&](const char* what, const btAlignedObjectArray<btVector3>& a,
                        const btAlignedObjectArray<btVector3>& b) -> std::string {
    if (a.size() != b.size()) return std::string(what) + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
    for (int i = 0; i < a.size(); ++i)
      if (!vec(a[i], b[i])) return std::string(what) + " " + std::to_string(i);
    return "";
  };
  if (auto d = list("vertices", want.m_vertices, got.m_vertices); !d.empty()) return d;
  if (auto d = list("edge directions", want.m_uniqueEdges, got.m_uniqueEdges); !d.empty()) return d;
  if (want.m_faces.size() != got.m_faces.size()) return "face count";
  for (int f = 0; f < want.m_faces.size(); ++f) {
    const btFace& a = want.m_faces[f];
    const btFace& b = got.m_faces[f];
    if (a.m_indices.size() != b.m_indices.size()) return "face " + std::to_string(f) + " size";
    for (int i = 0; i < a.m_indices.size(); ++i)
      if (a.m_indices[i] != b.m_indices[i]) return "face " + std::to_string(f) + " vertex";
    for (int i = 0; i < 4; ++i)
      if (bits(a.m_plane[i]) != bits(b.m_plane[i])) return "face " + std::to_string(f) + " plane";
  }
  if (!vec(want.m_localCenter, got.m_localCenter)) return "centre";
  if (bits(want.m_radius) != bits(got.m_radius)) return "radius";
  if (!vec(want.m_extents, got.m_extents)) return "inner box";
  if (!vec(want.mC, got.mC) || !vec(want.mE, got.mE)) return "bounds";
  return "";
}

// Builds the hull of the library shape both ways and names the first
// difference.
std::string compare(const Shape& hull) {
  const auto pts = hull.points();
  const auto* coords = reinterpret_cast<const btScalar*>(pts.data());
  btConvexHullShape bullet(coords, static_cast<int>(pts.size()), sizeof(Vector3d));
  btConvexHullShape ours(coords, static_cast<int>(pts.size()), sizeof(Vector3d));
  bullet.initializePolyhedralFeatures();
  initialize_hull_features(ours);
  return difference(*bullet.getConvexPolyhedron(), *ours.getConvexPolyhedron());
}

void hulls_of(const ShapeHandle& shape, std::vector<ShapeHandle>& out) {
  if (shape->kind() == Shape::Kind::ConvexPolyhedron) out.push_back(shape);
  if (shape->kind() == Shape::Kind::Compound)
    for (const auto& child : shape->children()) hulls_of(child.shape, out);
}

TEST(HullFeatures, SameAsBulletOnRealLinkHulls) {
  const auto data = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data, "pybullet_data");
  for (const char* urdf : {"kuka_iiwa/model.urdf", "xarm/xarm6_robot.urdf", "franka_panda/panda.urdf"}) {
    SCOPED_TRACE(urdf);
    const auto model = zorvane_test::load_file(*data / urdf);
    const auto collider = zorvane_collide::RobotCollider::from_model(model).first;
    std::vector<ShapeHandle> hulls;
    for (const auto& link : collider.links)
      for (const auto& part : link) hulls_of(part.shape, hulls);
    ASSERT_GE(hulls.size(), 7u);
    for (std::size_t i = 0; i < hulls.size(); ++i) EXPECT_EQ(compare(*hulls[i]), "") << "hull " << i;
  }
}

TEST(HullFeatures, SameAsBulletOnCloudsThatStressTheSearches) {
  zorvane_base::XorShift64Star rng(7);
  const auto u = [&] { return 2 * rng.next_f64() - 1; };
  struct Case {
    const char* name;
    std::vector<Vector3d> cloud;
  };
  std::vector<Case> cases;
  {
    // Many faces, each edge a direction of its own.
    Case c{"points on a sphere", {}};
    for (int i = 0; i < 600; ++i) c.cloud.push_back(Vector3d(u(), u(), u()).normalized() * 0.1);
    cases.push_back(std::move(c));
  }
  // Prisms over a fine polygon whose top is turned by a small angle: the
  // side edges differ from the axis by about the angle, so with angles
  // around the direction tolerance some merge and some do not.
  for (double twist : {0.0, 4e-7, 1e-6, 3e-6}) {
    Case c{"twisted prism", {}};
    for (int i = 0; i < 96; ++i) {
      const double a = 2 * std::numbers::pi * i / 96;
      c.cloud.emplace_back(0.05 * std::cos(a), 0.05 * std::sin(a), 0.0);
      c.cloud.emplace_back(0.05 * std::cos(a + twist), 0.05 * std::sin(a + twist), 0.05);
    }
    cases.push_back(std::move(c));
  }
  {
    // A long thin box, off the origin: the inner box shrinks a long way.
    Case c{"thin slab", {}};
    for (int i = 0; i < 200; ++i) c.cloud.emplace_back(3 + u(), -2 + 0.01 * u(), 1 + 0.002 * u());
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hull = Shape::convex_hull(c.cloud);
    ASSERT_TRUE(hull);
    EXPECT_EQ(compare(**hull), "");
  }
}

}  // namespace hull_features_test
}  // namespace zorvane_physics_tarvex::detail
