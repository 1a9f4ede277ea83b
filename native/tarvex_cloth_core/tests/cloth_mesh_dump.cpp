// Test-only tool for the trimesh cross-checks: `cloth_mesh_dump mesh <case>
// <file.obj>` writes a sheet or a T-shirt as OBJ and prints its edges,
// hinges, areas as JSON; `cloth_mesh_dump closest <count> <seed>` prints
// seeded point–triangle queries with closest_triangle's answers;
// `cloth_mesh_dump drape <columns> <size> <iterations> <dt> <seconds> <self>
// <file.obj>` drops a sheet onto a box with the position-based substep
// (continuous collision on, self-collision when <self> is 1), writes the
// rest sheet as OBJ and prints the lowest point, µs per substep and heap
// allocations per warm substep as JSON; `cloth_mesh_dump implicit-drape
// <columns> <size> <dt> <seconds> <lanes>` drops the same sheet onto the same
// box with the implicit step (the cloth cell's material, self-collision and
// continuous collision on; a refused substep retried in halves as the cloth
// cell does) and prints the lowest point, its time and heap allocations per
// substep, Newton iterations per substep and the substeps split as JSON;
// `cloth_mesh_dump pbd-drape <columns> <size> <iterations> <dt> <seconds>
// <self>` drops that sheet of the cloth cell's material onto that box with
// the position-based substep instead (continuous collision on,
// self-collision when <self> is 1) and prints the lowest point and the
// longest edge over its rest length as JSON.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>
#include <string>

#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/geometry.hpp"
#include "tarvex_cloth_core/implicit/model.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/membrane.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/solver.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/workers.hpp"
#include "tarvex_cloth_core/tests/test_contact_source.hpp"
#include "tarvex_cloth_core/tests/test_shirt.hpp"
#include "test_support/alloc_counter.hpp"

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

int dump_membrane(int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  constexpr double kMu = 3.0, kLambda = 5.0;
  std::printf("[");
  for (int k = 0; k < count; ++k) {
    implicit::Mat32 F;
    for (double& x : F) x = u(rng) * 0.3;
    F[0] += 1.0, F[4] += 1.0;
    // Scale F so that det C − 1 is the target: det C goes with the fourth power.
    double target = (k % 2 ? -1.0 : 1.0) * (k % 4 < 2 ? 0.125 * (1.0 + 0.02 * u(rng)) : std::pow(10.0, -8.0 + 7.3 * std::fabs(u(rng))));
    double c11 = 0, c22 = 0, c12 = 0;
    for (int r = 0; r < 3; ++r) c11 += F[r] * F[r], c22 += F[3 + r] * F[3 + r], c12 += F[r] * F[3 + r];
    const double scale = std::pow((1.0 + target) / (c11 * c22 - c12 * c12), 0.25);
    for (double& x : F) x *= scale;
    const auto r = implicit::membrane::evaluate(F, kMu, kLambda);
    if (!r) continue;
    std::printf("%s[", k ? ", " : "");
    for (double x : F) std::printf("\"%a\", ", x);
    std::printf("\"%a\", \"%a\", \"%a\"]", kMu, kLambda, r->energy);
  }
  std::printf("]\n");
  return 0;
}

int dump_newton(std::size_t columns, std::size_t rows, unsigned seed, std::span<char*> shifts) {
  auto m = mesh::GridBuilder{.columns = columns, .rows = rows, .width = 0.1, .length = 0.1}.build();
  if (!m) return 1;
  auto cloth = cloth::Cloth::make(*m, {.surface_density = 0.2, .contact_radius = 0.001});
  if (!cloth) return 1;
  cloth::ContactSettings cs{.thickness = 0.002, .activation_margin = 0.002, .static_friction = 0.4,
                            .kinetic_friction = 0.3, .max_candidate_pairs = 1u << 20,
                            .max_retained_contacts = 1u << 16, .max_ccd_checks = 1u << 20};
  if (!cloth->set_contact_settings(cs)) return 1;
  const cloth::ImplicitParams params{.youngs_modulus = 8.21e5, .poisson_ratio = 0.243, .thickness = 0.000318,
                                     .axis_stiffness = 0.0, .cross_stiffness = 0.0, .stitch_stiffness = 500.0,
                                     .newton_iterations = 64, .line_search_steps = 24, .tolerance = 0.001,
                                     .convergence_window = 3, .barrier_stiffness = 30.0,
                                     .friction_smoothing = 0.001};
  cloth->pins[0] = cloth->positions[0];
  auto model = implicit::Model::make(*cloth, {0.0, -9.81, 0.0}, {}, params, 0.01);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().message().c_str());
    return 1;
  }
  // Crumpled: every particle moved by up to a fifth of the spacing.
  std::mt19937_64 rng(seed);
  const double spacing = 0.1 / static_cast<double>(std::max<std::size_t>(columns, 2) - 1);
  std::uniform_real_distribution<double> u(-0.2 * spacing, 0.2 * spacing);
  std::vector<Vec3> x = cloth->positions;
  for (Vec3& p : x) p = {p[0] + u(rng), p[1] + u(rng), p[2] + u(rng)};
  const auto a = model->assemble(x, {}, {}, true);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().message().c_str());
    return 1;
  }
  const std::size_t dimension = a->gradient.size();
  std::printf("{\"dimension\": %zu, \"blocks\": [", dimension);
  for (std::size_t i = 0; i < a->blocks.size(); ++i) {
    const auto& b = a->blocks[i];
    std::printf("%s[%zu, %zu", i ? ", " : "", b.row, b.col);
    for (double v : b.matrix) std::printf(", \"%a\"", v);
    std::printf("]");
  }
  std::printf("], \"rhs\": [");
  for (std::size_t i = 0; i < dimension; ++i) std::printf("%s\"%a\"", i ? ", " : "", a->gradient[i]);
  std::printf("], \"results\": [");
  for (std::size_t k = 0; k < shifts.size(); ++k) {
    const double shift = std::strtod(shifts[k], nullptr);
    std::vector<implicit::sparse::Block> blocks = a->blocks;
    for (std::size_t i = 0; i < dimension / 3; ++i) blocks.push_back({i, i, {-shift, 0, 0, 0, -shift, 0, 0, 0, -shift}});
    implicit::sparse::SparseSystem system;
    std::vector<double> solution = a->gradient;
    auto r = system.load(dimension, blocks, 1);
    if (r) r = system.solve(solution, 1);
    std::printf("%s{\"shift\": \"%a\", ", k ? ", " : "", shift);
    if (!r) {
      std::printf("\"error\": \"%s\"}", r.error().message().c_str());
      continue;
    }
    std::printf("\"x\": [");
    for (std::size_t i = 0; i < dimension; ++i) std::printf("%s\"%a\"", i ? ", " : "", solution[i]);
    std::printf("]}");
  }
  std::printf("]}\n");
  return 0;
}

int run_lanes(std::size_t lanes, std::size_t request) {
  const auto workers = implicit::workers::Workers::make(lanes);
  const auto r = workers->run(request, [](std::size_t lane) { return lane; });
  if (!r) {
    std::printf("{\"error\": \"%s\"}\n", r.error().message().c_str());
    return 0;
  }
  std::printf("{\"lanes\": [");
  for (std::size_t i = 0; i < r->size(); ++i) std::printf("%s%zu", i ? ", " : "", (*r)[i]);
  std::printf("]}\n");
  return 0;
}

// The drape of the cloth pass's peers: a square sheet 0.1 m above the top
// of a 0.2 m box (top at y = 0), sheet and box centred on the y axis.
int drape(std::size_t columns, double size, std::uint64_t iterations, double dt, double seconds, bool self,
          const char* path) {
  auto m = mesh::GridBuilder{.columns = columns, .rows = columns, .width = size, .length = size,
                             .origin = {-size / 2, 0.1, -size / 2}}.build();
  if (!m) return 1;
  FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  for (const Vec3& v : m->vertices()) std::fprintf(f, "v %.17g %.17g %.17g\n", v[0], v[1], v[2]);
  for (const auto& t : m->triangles()) std::fprintf(f, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
  std::fclose(f);
  auto cloth = cloth::Cloth::make(*m, {0.2, 1e-7, 1e-4, 0.5, 0.5, 0.005, 0.0});
  if (!cloth) return 1;
  cloth::ContactSettings cs;
  cs.thickness = 0.004;
  cs.activation_margin = 0.002;
  cs.static_friction = 0.5;
  cs.kinetic_friction = 0.4;
  cs.max_candidate_pairs = 1u << 24;
  cs.max_retained_contacts = 1u << 18;
  cs.max_ccd_checks = 1u << 26;
  cs.self_collision = self;
  cs.continuous_self_collision = self;
  cs.surface_contacts = true;
  cs.continuous_rigid_collision = true;
  if (!cloth->set_contact_settings(cs)) return 1;
  using contact::testing::Shape;
  contact::testing::TestContactSource source{{Shape{Shape::Kind::Box, {0, -0.1, 0}, {0.1, 0.1, 0.1}, 0}}, 0.004,
                                             0.002};
  auto solver = solver::Solver::make();
  const auto steps = static_cast<long>(std::lround(seconds / dt));
  const long warm = std::min(steps / 2, 50l);
  long allocations = 0;
  double seconds_stepping = 0.0;
  for (long i = 0; i < steps; ++i) {
    const long before = zorvane_test::allocations();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = solver.step_with_surface_targets(*cloth, {0.0, -9.81, 0.0}, {iterations, dt, 1u << 24}, {}, {},
                                                    dt, source);
    seconds_stepping += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "substep %ld: %s\n", i, r.error().message().c_str());
      return 1;
    }
    if (i >= warm) allocations += zorvane_test::allocations() - before;
  }
  double lowest = 1e300;
  for (const Vec3& x : cloth->positions) lowest = std::min(lowest, x[1]);
  std::printf("{\"vertices\": %zu, \"lowest\": %.17g, \"us_per_substep\": %.6g, \"warm_allocations\": %.6g}\n",
              cloth->positions.size(), lowest, 1e6 * seconds_stepping / static_cast<double>(steps),
              static_cast<double>(allocations) / static_cast<double>(std::max(steps - warm, 1l)));
  return 0;
}


// The same drape through the implicit step, 1 or 4 lanes.
int implicit_drape(std::size_t columns, double size, double dt, double seconds, std::size_t lanes) {
  auto m = mesh::GridBuilder{.columns = columns, .rows = columns, .width = size, .length = size,
                             .origin = {-size / 2, 0.1, -size / 2}, .axis_v = {0.0, 0.0, 1.0}}.build();
  if (!m) return 1;
  auto cloth = cloth::Cloth::make(*m, {.surface_density = 0.2, .friction = 0.3, .contact_radius = 0.001});
  if (!cloth) return 1;
  const cloth::ContactSettings cs{.thickness = 0.002, .activation_margin = 0.002, .static_friction = 0.3,
                                  .kinetic_friction = 0.3, .max_candidate_pairs = 400'000'000,
                                  .max_retained_contacts = 1'048'576, .max_ccd_checks = 400'000'000,
                                  .self_collision = true, .continuous_self_collision = true,
                                  .surface_contacts = true, .continuous_rigid_collision = true};
  const cloth::ImplicitParams params{.youngs_modulus = 8.21e5, .poisson_ratio = 0.243, .thickness = 0.000318,
                                     .stitch_stiffness = 500.0, .newton_iterations = 256,
                                     .line_search_steps = 24, .tolerance = 0.01, .convergence_window = 3,
                                     .barrier_stiffness = 30.0, .friction_smoothing = 0.001,
                                     .parallel = lanes > 1};
  if (!cloth->set_contact_settings(cs) || !cloth->set_implicit_solver(params)) return 1;
  using contact::testing::Shape;
  contact::testing::TestContactSource source{{Shape{Shape::Kind::Box, {0, -0.1, 0}, {0.1, 0.1, 0.1}, 0}}, 0.002,
                                             0.002};
  implicit::sparse::SparseSystem workspace;
  const auto steps = static_cast<long>(std::lround(seconds / dt));
  long allocations = 0, newton = 0, split = 0;
  double seconds_stepping = 0.0;
  // As the cloth cell does: a substep the solver refuses is retried as two
  // halves, three times deep.
  const auto advance = [&](auto& self, double h, int depth) -> bool {
    const long before = zorvane_test::allocations();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = implicit::step(*cloth, {0.0, -9.81, 0.0}, {.iterations = 8, .substep = dt, .max_contacts = 1u << 20},
                                  {}, source, params, workspace, h);
    seconds_stepping += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocations += zorvane_test::allocations() - before;
    if (r) {
      newton += static_cast<long>(r->iterations);
      return true;
    }
    if (depth >= 3) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return false;
    }
    ++split;
    return self(self, h / 2.0, depth + 1) && self(self, h / 2.0, depth + 1);
  };
  for (long i = 0; i < steps; ++i) {
    if (!advance(advance, dt, 0)) {
      std::fprintf(stderr, "substep %ld failed\n", i);
      return 1;
    }
  }
  double lowest = 1e300;
  for (const Vec3& x : cloth->positions) lowest = std::min(lowest, x[1]);
  const double per = 1.0 / static_cast<double>(std::max(steps, 1l));
  std::printf("{\"vertices\": %zu, \"lowest\": %.17g, \"ms_per_substep\": %.6g, \"newton_per_substep\": %.6g, "
              "\"allocations_per_substep\": %.6g, \"wall_per_simulated_second\": %.6g, \"split\": %ld}\n",
              cloth->positions.size(), lowest, 1e3 * seconds_stepping * per, static_cast<double>(newton) * per,
              static_cast<double>(allocations) * per, seconds_stepping / seconds, split);
  return 0;
}

// The implicit drape's sheet and box through the position-based substep.
// The cloth cell's membrane becomes compliances. Each edge is a spring of
// E·h: on the grid's right triangles that makes the sheet about 1.4 times
// stiffer in plane than the plate's E·h/(1 − ν²), which does not matter
// here, as the sheet hangs by its weight at strains near 10⁻³ where both
// are all but inextensible. Each hinge gets the discrete-shell stiffness
// 3·D·|e|²/(A₁ + A₂) of the plate's bending stiffness
// D = E·h³/(12·(1 − ν²)): 3·D on the grid's axial edges, 6·D on its
// diagonals through a scale per hinge. No damping: the implicit step and
// MuJoCo's flexcomp have none either.
int pbd_drape(std::size_t columns, double size, std::uint64_t iterations, double dt, double seconds, bool self) {
  auto m = mesh::GridBuilder{.columns = columns, .rows = columns, .width = size, .length = size,
                             .origin = {-size / 2, 0.1, -size / 2}, .axis_v = {0.0, 0.0, 1.0}}.build();
  if (!m) return 1;
  constexpr double kYoung = 8.21e5, kPoisson = 0.243, kThickness = 0.000318;
  const double bending = kYoung * kThickness * kThickness * kThickness / (12.0 * (1.0 - kPoisson * kPoisson));
  const double spacing = size / static_cast<double>(std::max<std::size_t>(columns, 2) - 1);
  if (!m->scale_hinge_stiffness([&](const mesh::Hinge& h) {
        const Vec3& a = m->vertices()[h.vertices[0]];
        const Vec3& b = m->vertices()[h.vertices[1]];
        const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        return (dx * dx + dy * dy + dz * dz) / (spacing * spacing);
      })) {
    return 1;
  }
  auto cloth = cloth::Cloth::make(*m, {.surface_density = 0.2, .stretch_compliance = 1.0 / (kYoung * kThickness),
                                       .bend_compliance = 1.0 / (3.0 * bending), .friction = 0.3,
                                       .contact_radius = 0.001});
  if (!cloth) return 1;
  const cloth::ContactSettings cs{.thickness = 0.002, .activation_margin = 0.002, .static_friction = 0.3,
                                  .kinetic_friction = 0.3, .max_candidate_pairs = 400'000'000,
                                  .max_retained_contacts = 1'048'576, .max_ccd_checks = 400'000'000,
                                  .self_collision = self, .continuous_self_collision = self,
                                  .surface_contacts = true, .continuous_rigid_collision = true};
  if (!cloth->set_contact_settings(cs)) return 1;
  using contact::testing::Shape;
  contact::testing::TestContactSource source{{Shape{Shape::Kind::Box, {0, -0.1, 0}, {0.1, 0.1, 0.1}, 0}}, 0.002,
                                             0.002};
  auto solver = solver::Solver::make();
  const auto steps = static_cast<long>(std::lround(seconds / dt));
  for (long i = 0; i < steps; ++i) {
    const auto r = solver.step_with_surface_targets(*cloth, {0.0, -9.81, 0.0}, {iterations, dt, 1u << 20}, {}, {},
                                                    dt, source);
    if (!r) {
      std::fprintf(stderr, "substep %ld: %s\n", i, r.error().message().c_str());
      return 1;
    }
  }
  double lowest = 1e300;
  for (const Vec3& x : cloth->positions) lowest = std::min(lowest, x[1]);
  double stretch = 0.0;
  for (const auto& e : m->edges()) {
    const Vec3& a = cloth->positions[e.vertices[0]];
    const Vec3& b = cloth->positions[e.vertices[1]];
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    stretch = std::max(stretch, std::sqrt(dx * dx + dy * dy + dz * dz) / e.rest_length);
  }
  std::printf("{\"vertices\": %zu, \"lowest\": %.17g, \"stretch\": %.17g}\n", cloth->positions.size(), lowest,
              stretch);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "mesh") == 0) return dump_mesh(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "closest") == 0) return dump_closest(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "membrane") == 0) {
    return dump_membrane(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (argc == 4 && std::strcmp(argv[1], "lanes") == 0) {
    return run_lanes(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
  }
  if (argc >= 5 && std::strcmp(argv[1], "newton") == 0) {
    return dump_newton(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
                       std::strtoul(argv[4], nullptr, 10), std::span<char*>(argv + 5, argv + argc));
  }
  if (argc == 9 && std::strcmp(argv[1], "drape") == 0) {
    return drape(std::strtoul(argv[2], nullptr, 10), std::atof(argv[3]), std::strtoull(argv[4], nullptr, 10),
                 std::atof(argv[5]), std::atof(argv[6]), std::atoi(argv[7]) == 1, argv[8]);
  }
  if (argc == 7 && std::strcmp(argv[1], "implicit-drape") == 0) {
    return implicit_drape(std::strtoul(argv[2], nullptr, 10), std::atof(argv[3]), std::atof(argv[4]),
                          std::atof(argv[5]), std::strtoul(argv[6], nullptr, 10));
  }
  if (argc == 8 && std::strcmp(argv[1], "pbd-drape") == 0) {
    return pbd_drape(std::strtoul(argv[2], nullptr, 10), std::atof(argv[3]), std::strtoull(argv[4], nullptr, 10),
                     std::atof(argv[5]), std::atof(argv[6]), std::atoi(argv[7]) == 1);
  }
  std::fprintf(stderr,
               "usage: cloth_mesh_dump mesh <case> <file.obj> | closest <count> <seed> | membrane <count> <seed> | newton <columns> <rows> <seed> <shift>... | lanes <lanes> <request> | drape <columns> <size> "
               "<iterations> <dt> <seconds> <self> <file.obj> | implicit-drape <columns> <size> <dt> <seconds> <lanes> | pbd-drape <columns> <size> <iterations> <dt> <seconds> <self>\n");
  return 2;
}
