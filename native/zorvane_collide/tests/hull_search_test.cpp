// Confirms that the support search by edge walk returns exactly the vertex
// of the full scan (first maximum in vertex order) on hulls whose exact
// vertices are not quite convex: real decomposition hulls of robot meshes,
// boxes with many points on each face (ties everywhere), and near-flat
// clouds, and clouds whose points lie off the hull computer's grid by
// amounts that differ from point to point. Directions include the axes,
// face normals, the directions of the vertices themselves, and tiny and
// huge lengths, where ties and rounding bite.
#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_collide/detail/hull.hpp"
#include "zorvane_collide/detail/hull_search.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"

using namespace zorvane_collide;
using Eigen::Vector3d;
namespace fs = std::filesystem;

namespace {

// Compares walk and scan over many directions; returns the mismatches.
int mismatches(std::span<const Vector3d> cloud, std::uint64_t seed) {
  const auto hull = detail::compute_hull(cloud);
  if (!hull || !detail::is_solid(*hull)) return 0;
  const auto search = detail::build_hull_search(hull->vertices, hull->grid_vertices, hull->faces);
  EXPECT_FALSE(search.empty());
  std::vector<Vector3d> dirs;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  for (int i = 0; i < 4000; ++i) dirs.emplace_back(g(rng), g(rng), g(rng));
  for (int a = 0; a < 3; ++a)
    for (double s : {-1.0, 1.0})
      for (double scale : {1e-12, 1.0, 1e9}) {
        Vector3d d = Vector3d::Zero();
        d[a] = s * scale;
        dirs.push_back(d);
      }
  for (const auto& loop : hull->faces) {
    const Vector3d n = (hull->vertices[loop[1]] - hull->vertices[loop[0]])
                           .cross(hull->vertices[loop[2]] - hull->vertices[loop[0]]);
    dirs.push_back(n);
    dirs.push_back(-n);
  }
  // Towards each vertex: its neighbours then come close to it.
  for (const auto& v : hull->vertices) dirs.push_back(v - hull->vertices.front());
  int bad = 0;
  for (const auto& d : dirs)
    bad += detail::support_index(search, hull->vertices, d) != detail::support_scan(hull->vertices, d);
  return bad;
}

}  // namespace

TEST(HullSearch, MatchesTheScan) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  {
    SCOPED_TRACE("box with a grid of points on every face");
    std::vector<Vector3d> cloud;
    for (int i = 0; i <= 6; ++i)
      for (int j = 0; j <= 6; ++j)
        for (int f = 0; f < 3; ++f)
          for (double s : {-0.1, 0.1}) {
            Vector3d p;
            p[f] = s;
            p[(f + 1) % 3] = -0.1 + i * 0.2 / 6;
            p[(f + 2) % 3] = -0.2 + j * 0.4 / 6;
            cloud.push_back(p);
          }
    EXPECT_EQ(mismatches(cloud, 1), 0);
  }
  {
    SCOPED_TRACE("sphere cloud with jitter below the hull grid");
    std::vector<Vector3d> cloud;
    for (int i = 0; i < 800; ++i) {
      Vector3d p(u(rng), u(rng), u(rng));
      cloud.push_back(0.3 * p.normalized() + Vector3d::Constant(1e-7 * u(rng)));
    }
    EXPECT_EQ(mismatches(cloud, 2), 0);
  }
  {
    SCOPED_TRACE("thin slab far from the origin");
    std::vector<Vector3d> cloud;
    for (int i = 0; i < 400; ++i) cloud.emplace_back(5 + u(rng), -3 + u(rng), 2 + 1e-3 * u(rng));
    EXPECT_EQ(mismatches(cloud, 3), 0);
  }
  for (const double jitter : {1e-9, 1e-6, 3e-5}) {
    SCOPED_TRACE(testing::Message() << "dense sphere cloud, each point off the grid by its own amount up to " << jitter);
    std::vector<Vector3d> cloud;
    for (int i = 0; i < 1500; ++i) {
      const Vector3d p(u(rng), u(rng), u(rng));
      cloud.push_back(0.3 * p.normalized() + jitter * Vector3d(u(rng), u(rng), u(rng)));
    }
    EXPECT_EQ(mismatches(cloud, 4), 0);
  }
}

TEST(HullSearch, MatchesTheScanOnRealDecompositions) {
  const auto data = zorvane_test::pybullet_data_dir();
  ZV_REQUIRE_REAL_DATA(data, "pybullet_data");
  for (const char* name : {"franka_panda/meshes/collision/link1.obj", "franka_panda/meshes/collision/link5.obj",
                           "franka_panda/meshes/collision/hand.obj"}) {
    SCOPED_TRACE(name);
    const auto mesh = mesh::load_mesh_data(*data / name, Vector3d(1, 1, 1));
    ASSERT_TRUE(mesh) << mesh.error().message();
    const auto parts = mesh::decompose(*mesh);
    ASSERT_FALSE(parts.empty());
    std::uint64_t seed = 100;
    for (const auto& part : parts) {
      std::vector<Vector3d> cloud;
      for (const auto& p : part) cloud.emplace_back(p[0], p[1], p[2]);
      EXPECT_EQ(mismatches(cloud, seed++), 0);
    }
  }
}
