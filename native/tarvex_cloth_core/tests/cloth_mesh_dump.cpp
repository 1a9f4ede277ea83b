// Test-only tool for the trimesh cross-checks: `cloth_mesh_dump mesh <case>
// <file.obj>` writes a sheet or a T-shirt as OBJ and prints its edges,
// hinges, areas as JSON; `cloth_mesh_dump closest <count> <seed>` prints
// seeded point–triangle queries with closest_triangle's answers.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/tests/test_shirt.hpp"

namespace {

using namespace tarvex_cloth_core;
using garment::GarmentLayers;
using garment::NeckShape;
using garment::SeamJoin;

std::expected<mesh::ClothMesh, ClothError> build(const std::string& name) {
  if (name == "sheet") {
    return mesh::GridBuilder{.columns = 31, .rows = 21, .width = 0.6, .length = 0.4}.build();
  }
  garment::TShirtPattern p = garment::testing::test_shirt();
  if (name.find("shared") != std::string::npos) {
    p.layers = GarmentLayers::Sewn;
    p.seams = SeamJoin::Shared;
  } else if (name.find("stitched") != std::string::npos) {
    p.layers = GarmentLayers::Sewn;
    p.seams = SeamJoin::Stitched;
  }
  if (name.find("round") != std::string::npos) p.neck = NeckShape::Round;
  auto g = p.build();
  if (!g) return std::unexpected(g.error());
  return g->mesh();
}

int dump_mesh(const std::string& name, const char* path) {
  auto m = build(name);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    return 1;
  }
  FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  for (const Vec3& v : m->vertices()) std::fprintf(f, "v %.17g %.17g %.17g\n", v[0], v[1], v[2]);
  for (const auto& t : m->triangles()) std::fprintf(f, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
  std::fclose(f);
  std::printf("{\"area\": %.17g, \"edges\": [", m->area());
  for (std::size_t i = 0; i < m->edges().size(); ++i) {
    std::printf("%s[%u, %u]", i ? ", " : "", m->edges()[i].vertices[0], m->edges()[i].vertices[1]);
  }
  std::printf("], \"hinges\": [");
  for (std::size_t i = 0; i < m->hinges().size(); ++i) {
    const auto& h = m->hinges()[i];
    std::printf("%s[%u, %u, %u, %u, %.17g]", i ? ", " : "", h.vertices[0], h.vertices[1], h.vertices[2],
                h.vertices[3], h.rest_angle);
  }
  std::printf("], \"vertex_areas\": [");
  for (std::size_t i = 0; i < m->vertex_areas().size(); ++i) std::printf("%s%.17g", i ? ", " : "", m->vertex_areas()[i]);
  std::printf("], \"stitches\": %zu}\n", m->stitches().size());
  return 0;
}

int dump_closest(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::printf("[");
  for (int k = 0; k < count; ++k) {
    Vec3 p[4];
    for (Vec3& x : p) x = {u(rng), u(rng), u(rng)};
    const auto c = collision::geometry::closest_triangle(p[0], p[1], p[2], p[3]);
    if (!c) continue;
    std::printf("%s[", k ? ", " : "");
    for (const Vec3& x : p) std::printf("%.17g, %.17g, %.17g, ", x[0], x[1], x[2]);
    std::printf("%.17g, %.17g, %.17g]", c->point[0], c->point[1], c->point[2]);
  }
  std::printf("]\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "mesh") == 0) return dump_mesh(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "closest") == 0) return dump_closest(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: cloth_mesh_dump mesh <case> <file.obj> | closest <count> <seed>\n");
  return 2;
}
