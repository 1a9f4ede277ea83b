// Test-only tool: prints the convex hull the coupling builds with qhull for
// seeded point clouds, as JSON (its points, faces with their outward
// normals and vertex cycles, and edges), for the trimesh cross-check in
// tests/. Usage: convex_hull_dump <case> <seed>, case "ball" (points in a
// ball) or "cube" (a cube's corners and points inside it).

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarvex_cloth/rigid.hpp"

int main(int argc, char** argv) {
  using tarvex_cloth::Vec3;
  if (argc != 3) {
    std::fprintf(stderr, "usage: convex_hull_dump <ball|cube> <seed>\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Vec3> points;
  if (kind == "cube") {
    for (int k = 0; k < 8; ++k) points.push_back({(k & 1) ? 0.5 : -0.5, (k & 2) ? 0.5 : -0.5, (k & 4) ? 0.5 : -0.5});
    for (int k = 0; k < 40; ++k) points.push_back({0.4 * u(rng), 0.4 * u(rng), 0.4 * u(rng)});
  } else {
    while (points.size() < 200) {
      const Vec3 p{u(rng), u(rng), u(rng)};
      if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] <= 1.0) points.push_back(p);
    }
  }
  const auto shape = tarvex_cloth::rigid::Shape::convex_hull(points);
  if (!shape) {
    std::fprintf(stderr, "no hull\n");
    return 1;
  }
  const auto& hull = std::get<tarvex_cloth::rigid::shape::ConvexPolyhedron>((*shape)->kind);
  const auto vec = [](const Vec3& v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%.17g, %.17g, %.17g]", v[0], v[1], v[2]);
    return std::string(buf);
  };
  std::printf("{\"input\": [");
  for (std::size_t i = 0; i < points.size(); ++i) std::printf("%s%s", i ? ", " : "", vec(points[i]).c_str());
  std::printf("], \"points\": [");
  for (std::size_t i = 0; i < hull.points.size(); ++i) std::printf("%s%s", i ? ", " : "", vec(hull.points[i]).c_str());
  std::printf("], \"faces\": [");
  for (std::size_t f = 0; f < hull.faces.size(); ++f) {
    std::printf("%s{\"normal\": %s, \"vertices\": [", f ? ", " : "", vec(hull.faces[f].normal).c_str());
    for (std::size_t i = 0; i < hull.faces[f].vertices.size(); ++i) {
      std::printf("%s%u", i ? ", " : "", hull.faces[f].vertices[i]);
    }
    std::printf("]}");
  }
  std::printf("], \"edges\": [");
  for (std::size_t e = 0; e < hull.edges.size(); ++e) {
    std::printf("%s[%u, %u]", e ? ", " : "", hull.edges[e].vertices[0], hull.edges[e].vertices[1]);
  }
  std::printf("]}\n");
  return 0;
}
