// The cloth coupling: closest points of a cloth point to a box, a ball, a
// capsule and a hull, and the separating-axis penetration of a triangle
// into a box, beside FCL's distance and collide on the same shapes (both
// checked to agree first); the transaction overhead of a substep (the
// owner's checkpoints and snapshot, the world's own copies) as a share of
// the implicit solve of a 0.6 × 0.4 m sheet at 2 cm; and gathering the
// surface contacts of a T-shirt against two gripper pads and the ground.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_table.hpp"
#include "tarvex_cloth/contacts.hpp"
#include "tarvex_cloth/convex.hpp"
#include "tarvex_cloth/world.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/mesh.hpp"

#ifdef ZV_HAVE_FCL
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/convex.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>
#endif

namespace {

using namespace tarvex_cloth;
using tarvex_collision::convex::ConvexFeatures;

// Seeded query points around unit-sized shapes, mostly outside.
const std::vector<Vec3>& points() {
  // Points are drawn from the cube [-1.5, 1.5]³, and any with a squared norm of 1 or less is
  // dropped. For example, (0.5, 0.5, 0.5) has 0.75 and is rejected. The count of 1024, a power of
  // two, lets the loops wrap with i & 1023.
  static const std::vector<Vec3> p = [] {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    std::vector<Vec3> out;
    while (out.size() < 1024) {
      const Vec3 x{u(rng), u(rng), u(rng)};
      if (x[0] * x[0] + x[1] * x[1] + x[2] * x[2] > 1.0) out.push_back(x);
    }
    return out;
  }();
  return p;
}

std::vector<Vec3> hull_points() {
  // The fixed seed makes every call return the same 40 points, so the hull built here and any
  // rebuilt from it agree.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-0.6, 0.6);
  std::vector<Vec3> out;
  for (int i = 0; i < 40; ++i) out.push_back({u(rng), u(rng), u(rng)});
  return out;
}

struct Shapes {
  // cuboid takes half-extents, so this box is 1.0 × 0.6 × 0.8, matching FCL's full side lengths in
  // fcl_shape. The capsule's segment runs from z = -0.4 to 0.4, which is the length 0.8 given to
  // FCL.
  rigid::SharedShape box = rigid::Shape::cuboid({0.5, 0.3, 0.4});
  rigid::SharedShape ball = rigid::Shape::ball(0.5);
  rigid::SharedShape capsule = rigid::Shape::capsule({0, 0, -0.4}, {0, 0, 0.4}, 0.3);
  rigid::SharedShape hull = *rigid::Shape::convex_hull(hull_points());
  ConvexFeatures f_box = *ConvexFeatures::make(*box);
  ConvexFeatures f_ball = *ConvexFeatures::make(*ball);
  ConvexFeatures f_capsule = *ConvexFeatures::make(*capsule);
  ConvexFeatures f_hull = *ConvexFeatures::make(*hull);
};
const Shapes& shapes() {
  static const Shapes s;
  return s;
}

const ConvexFeatures& pick(int k) {
  const Shapes& s = shapes();
  // Index 0 is the box, 1 the ball and 2 the capsule; any other value is the hull. fcl_shape and
  // the names in register_all use the same order.
  return k == 0 ? s.f_box : k == 1 ? s.f_ball : k == 2 ? s.f_capsule : s.f_hull;
}

void ours_closest(benchmark::State& state, int shape) {
  const ConvexFeatures& f = pick(shape);
  std::size_t i = 0;
  for (auto _ : state) {
    // i & 1023 cycles through all 1024 points in turn, so the branch pattern is not tied to one
    // point.
    benchmark::DoNotOptimize(f.closest_to_point(points()[i++ & 1023]));
  }
}

// Small triangles around the box's top face, half of them sunk into it.
const std::vector<std::array<Vec3, 3>>& triangles() {
  static const std::vector<std::array<Vec3, 3>> t = [] {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-0.4, 0.4), h(-0.02, 0.02);
    std::vector<std::array<Vec3, 3>> out;
    for (int i = 0; i < 1024; ++i) {
      // Centres lie at y = 0.3 ± 0.02, straddling the box's top face at half-extent 0.3. A draw of
      // h = -0.01 puts the centre at 0.29, inside the box. Each triangle spans about 2 cm, with
      // vertex heights offset by ±1 mm.
      const Vec3 c{u(rng), 0.3 + h(rng), u(rng)};
      out.push_back({{{c[0] - 0.01, c[1], c[2] - 0.01}, {c[0] + 0.01, c[1] + 0.001, c[2]}, {c[0], c[1] - 0.001, c[2] + 0.01}}});
    }
    return out;
  }();
  return t;
}

void ours_penetration(benchmark::State& state) {
  const ConvexFeatures& f = shapes().f_box;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& t = triangles()[i++ & 1023];
    benchmark::DoNotOptimize(f.penetration(t[0], t[1], t[2]));
  }
}

#ifdef ZV_HAVE_FCL
fcl::Vector3d v(const Vec3& p) { return {p[0], p[1], p[2]}; }

std::shared_ptr<fcl::CollisionGeometryd> fcl_shape(int k) {
  // FCL's box takes full side lengths, so these are double the cuboid's half-extents. Its capsule
  // takes a radius and then a length.
  if (k == 0) return std::make_shared<fcl::Boxd>(1.0, 0.6, 0.8);
  if (k == 1) return std::make_shared<fcl::Sphered>(0.5);
  if (k == 2) return std::make_shared<fcl::Capsuled>(0.3, 0.8);
  const auto& h = std::get<rigid::shape::ConvexPolyhedron>(shapes().hull->kind);
  auto vertices = std::make_shared<std::vector<fcl::Vector3d>>();
  for (const Vec3& p : h.points) vertices->push_back(v(p));
  auto faces = std::make_shared<std::vector<int>>();
  int count = 0;
  // FCL's face list packs each face as its vertex count followed by its indices: a triangle on
  // vertices 3, 7 and 9 becomes 3, 3, 7, 9. count is the number of faces.
  for (const auto& f : h.faces) {
    faces->push_back(static_cast<int>(f.vertices.size()));
    for (auto i : f.vertices) faces->push_back(static_cast<int>(i));
    ++count;
  }
  return std::make_shared<fcl::Convexd>(vertices, count, faces);
}

double fcl_distance(const fcl::CollisionObjectd& shape, const fcl::CollisionObjectd& point) {
  fcl::DistanceRequestd request;
  fcl::DistanceResultd result;
  fcl::distance(&shape, &point, request, result);
  return result.min_distance;
}

void fcl_closest(benchmark::State& state, int shape) {
  const fcl::CollisionObjectd object(fcl_shape(shape));
  // FCL measures between objects, so the query point is a sphere of radius 1e-9. It is moved each
  // iteration, and same_answers adds the radius back.
  fcl::CollisionObjectd point(std::make_shared<fcl::Sphered>(1e-9));
  std::size_t i = 0;
  for (auto _ : state) {
    point.setTranslation(v(points()[i++ & 1023]));
    benchmark::DoNotOptimize(fcl_distance(object, point));
  }
}

// FCL collides a box with a triangle as a one-triangle mesh.
std::vector<std::shared_ptr<fcl::CollisionObjectd>> fcl_triangles() {
  std::vector<std::shared_ptr<fcl::CollisionObjectd>> out;
  for (const auto& t : triangles()) {
    // One single-triangle BVH model per triangle, built before timing so that only the collide
    // call is measured.
    auto model = std::make_shared<fcl::BVHModel<fcl::OBBRSSd>>();
    model->beginModel();
    model->addTriangle(v(t[0]), v(t[1]), v(t[2]));
    model->endModel();
    out.push_back(std::make_shared<fcl::CollisionObjectd>(model));
  }
  return out;
}

void fcl_penetration(benchmark::State& state) {
  const fcl::CollisionObjectd box(fcl_shape(0));
  const auto tris = fcl_triangles();
  // At most one contact is requested, with contact details enabled; a fresh result is made each
  // iteration so nothing accumulates.
  fcl::CollisionRequestd request(1, true);
  std::size_t i = 0;
  for (auto _ : state) {
    fcl::CollisionResultd result;
    benchmark::DoNotOptimize(fcl::collide(&box, tris[i++ & 1023].get(), request, result));
  }
}

// Both sides give the same distances (FCL's GJK to its own tolerance) and
// the same overlap verdicts before either is timed. FCL's depth for a
// mesh triangle is not the smallest separating translation, so depths are
// not compared.
bool same_answers() {
  for (int k = 0; k < 4; ++k) {
    const fcl::CollisionObjectd object(fcl_shape(k));
    fcl::CollisionObjectd point(std::make_shared<fcl::Sphered>(1e-9));
    for (std::size_t i = 0; i < 256; ++i) {
      point.setTranslation(v(points()[i]));
      // Adding the sphere radius back turns FCL's distance to the sphere's surface into the
      // distance to the point. The first 256 points per shape must then agree within 1e-5.
      const double theirs = fcl_distance(object, point) + 1e-9;
      const double ours = pick(k).closest_to_point(points()[i])->distance;
      if (std::fabs(theirs - ours) > 1e-5) {
        std::fprintf(stderr, "shape %d point %zu: ours %.9g, FCL %.9g\n", k, i, ours, theirs);
        return false;
      }
    }
  }
  // The check also requires at least one overlapping triangle; if none overlapped, the penetration
  // path would go unchecked and the function returns false.
  int both = 0;
  const auto tris = fcl_triangles();
  const fcl::CollisionObjectd box(fcl_shape(0));
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const auto& t = triangles()[i];
    const auto ours = shapes().f_box.penetration(t[0], t[1], t[2]);
    fcl::CollisionResultd result;
    fcl::collide(&box, tris[i].get(), fcl::CollisionRequestd(1, true), result);
    if (ours.has_value() != result.isCollision()) {
      std::fprintf(stderr, "penetration verdicts differ on triangle %zu\n", i);
      return false;
    }
    if (ours) ++both;
  }
  return both > 0;
}
#endif

void register_all() {
  const char* names[] = {"box", "ball", "capsule", "hull"};
  for (int k = 0; k < 4; ++k) {
    // k is passed through to the benchmark function and selects the shape via pick or fcl_shape.
    // The FCL peer of each shape is registered only when FCL is built in, so ratios pair "ours"
    // with "fcl" by name.
    benchmark::RegisterBenchmark((std::string("closest/ours/") + names[k]).c_str(), ours_closest, k)
        ->Unit(benchmark::kNanosecond);
#ifdef ZV_HAVE_FCL
    benchmark::RegisterBenchmark((std::string("closest/fcl/") + names[k]).c_str(), fcl_closest, k)
        ->Unit(benchmark::kNanosecond);
#endif
  }
  benchmark::RegisterBenchmark("penetration/ours/box", ours_penetration)->Unit(benchmark::kNanosecond);
#ifdef ZV_HAVE_FCL
  benchmark::RegisterBenchmark("penetration/fcl/box", fcl_penetration)->Unit(benchmark::kNanosecond);
#endif
}

tarvex_cloth_core::cloth::ContactSettings cell_contacts() {
  // One set of contact settings is shared by the sheet and the T-shirt, so both scenes run with
  // the same contact configuration.
  return {.thickness = 0.004, .activation_margin = 0.004, .static_friction = 0.3, .kinetic_friction = 0.3,
          .max_candidate_pairs = 400'000'000, .max_retained_contacts = 1'048'576, .max_ccd_checks = 400'000'000,
          .self_collision = true, .continuous_self_collision = true, .surface_contacts = true,
          .continuous_rigid_collision = true};
}

tarvex_cloth_core::cloth::ImplicitParams cell_implicit() {
  return {.youngs_modulus = 8.21e5, .poisson_ratio = 0.243, .thickness = 0.000318, .stitch_stiffness = 500.0,
          .newton_iterations = 128, .line_search_steps = 24, .tolerance = 0.001, .convergence_window = 3,
          .barrier_stiffness = 30.0, .friction_smoothing = 0.001};
}

// The share of a substep that is the transaction: the owner's checkpoint,
// rigid copy and snapshot, and the world's wall time outside the solver and
// the contact source, against the solver's time.
void transaction_share() {
  // There are 31 × 21 = 651 vertices. That makes 30 intervals across 0.6 m and 20 across 0.4 m,
  // each 2 cm. The sheet starts at y = 0.05.
  auto mesh = *tarvex_cloth_core::mesh::GridBuilder{.columns = 31, .rows = 21, .width = 0.6, .length = 0.4,
                                                     .origin = {-0.3, 0.05, -0.2}}
                   .build();
  auto cloth = *tarvex_cloth_core::cloth::Cloth::make(
      mesh, {.surface_density = 0.2, .bend_compliance = 0.0001, .friction = 0.3, .contact_radius = 0.002});
  (void)cloth.set_contact_settings(cell_contacts());
  (void)cloth.set_implicit_solver(cell_implicit());
  rigid::RigidWorld rigid;
  rigid.gravity = {0, -9.81, 0};
  rigid::Collider ground;
  ground.shape = rigid::Shape::half_space({0, 1, 0});
  rigid.insert_collider(ground, std::nullopt);
  rigid::Collider box;
  box.shape = rigid::Shape::cuboid({0.1, 0.02, 0.1});
  // The box has half-height 0.02 and sits centred at y = 0.02, so its top at 0.04 lies 1 cm below
  // the sheet.
  box.relative = {{0, 0, 0, 1}, {0, 0.02, 0}};
  rigid.insert_collider(box, std::nullopt);
  auto world = world::TarvexClothWorld::make();
  world.cloths.insert(cloth);
  const double dt = 1.0 / 30.0;
  // The checkpoint, rigid copy and snapshot exist before the loop, so each substep times refilling
  // existing storage rather than first allocation.
  world::ClothCheckpoint checkpoint = *world.checkpoint();
  rigid::RigidWorld rigid_copy = rigid;
  scene::SceneSnapshot snapshot;
  diagnostics::WorldStepReport report;
  double owner = 0, overhead = 0, solve = 0;
  using Clock = std::chrono::steady_clock;
  // There are 30 substeps, and the first 5 are skipped as warm-up, which is why the prints divide
  // by 25. The owner's share covers only t0 to t1, before the rigid step.
  for (int n = 0; n < 30; ++n) {
    const auto t0 = Clock::now();
    (void)world.checkpoint_into(checkpoint);
    rigid_copy = rigid;
    snapshot.capture_into(world.identity(), world.step(), rigid.bodies, rigid.colliders);
    const auto t1 = Clock::now();
    rigid.step(dt);
    const auto r = world.step_substep_into({dt, rigid.gravity, &snapshot, rigid.view()}, dt, report);
    if (!r) {
      std::fprintf(stderr, "substep %d failed: %s\n", n, r.error().debug().c_str());
      return;
    }
    if (n < 5) continue;
    owner += std::chrono::duration<double>(t1 - t0).count();
    // The world's own overhead is its wall time minus the solver and the contact source, as
    // reported by the substep.
    overhead += report.wall_seconds - report.solve_seconds - report.contact_seconds;
    solve += report.solve_seconds;
  }
  std::printf("\ntransaction of a substep, 0.6 x 0.4 m sheet at 2 cm (651 vertices), 25 substeps:\n");
  std::printf("  owner's checkpoints and snapshot  %8.1f us per substep\n", owner / 25 * 1e6);
  std::printf("  world outside solver and contacts %8.1f us per substep\n", overhead / 25 * 1e6);
  std::printf("  implicit solve                    %8.1f us per substep\n", solve / 25 * 1e6);
  // For example, 20 µs of owner time plus 10 µs of overhead against 600 µs of solve prints 5.00 %.
  std::printf("  transaction share of the solve    %8.2f %%\n", 100.0 * (owner + overhead) / solve);
}

// Surface contacts of the default T-shirt (sewn, shared seams, 2 cm cells)
// lying flat on the ground with two gripper pads just above it, at the
// iteration stage.
void shirt_gathering() {
  const tarvex_cloth_core::garment::TShirtPattern pattern{
      .body_width = 0.5, .body_length = 0.6, .sleeve_length = 0.16, .sleeve_width = 0.2, .neck_width = 0.18,
      .front_neck_depth = 0.1, .back_neck_depth = 0.04, .spacing = 0.02, .stitch_length = 0.001,
      .layers = tarvex_cloth_core::garment::GarmentLayers::Sewn};
  const auto garment = *pattern.build();
  auto cloth = *tarvex_cloth_core::cloth::Cloth::make(
      garment.mesh(), {.surface_density = 0.2, .bend_compliance = 0.0001, .friction = 0.3, .contact_radius = 0.002});
  (void)cloth.set_contact_settings(cell_contacts());
  // The two layers 1 cm apart, the lower one 3 mm above the ground.
  const std::vector<Vec3> x = *garment.placed_positions({-0.25, 0.003, -0.3}, 0.01);
  rigid::RigidWorld rigid;
  rigid::Collider ground;
  ground.shape = rigid::Shape::half_space({0, 1, 0});
  rigid.insert_collider(ground, std::nullopt);
  // The pads have half-height 0.02 and are centred at y = 0.035, so their undersides at 0.015 sit
  // 2 mm above the upper layer at 0.013.
  for (const double at : {-0.1, 0.1}) {
    rigid::Body b;
    b.type = rigid::BodyType::KinematicPositionBased;
    b.pose = b.next_pose = {{0, 0, 0, 1}, {at, 0.035, 0.0}};
    const auto h = rigid.insert_body(b);
    rigid::Collider pad;
    pad.shape = rigid::Shape::cuboid({0.03, 0.02, 0.03});
    rigid.insert_collider(pad, h);
  }
  scene::SceneSnapshot snapshot;
  // The pads are kinematic and never stepped, so a single snapshot serves every query.
  snapshot.capture_into(1, 0, rigid.bodies, rigid.colliders);
  const scene::RigidSubstep sub{1.0 / 30, {0, -9.81, 0}, &snapshot, rigid.view()};
  const scene::RigidCollisionSettings settings;
  const tarvex_collision::Exclusions none;
  // source keeps addresses of sub, settings and none, so these locals must outlive it.
  tarvex_collision::TarvexContacts source(
      {&sub, &settings, &none, cloth.parameters(), 1u << 20, cloth.mesh(), cloth.contact_settings()});
  std::vector<tarvex_cloth_core::contact::SurfaceContact> out;
  tarvex_cloth_core::collision::settings::CollisionWork work;
  using Clock = std::chrono::steady_clock;
  const int n = 200;
  double seconds = 0;
  std::size_t contacts = 0;
  // There are 210 queries, and the first 10 are untimed. The same positions go in as both
  // arguments, so there is no motion between them, and out is cleared so the count reflects the
  // last query only.
  for (int i = 0; i < n + 10; ++i) {
    out.clear();
    const auto t0 = Clock::now();
    const auto r = source.surface_contacts_with_work(x, x, tarvex_cloth_core::solver::QueryPhase::Iteration, out, work);
    const auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "gathering failed: %s\n", r.error().message().c_str());
      return;
    }
    if (i >= 10) seconds += std::chrono::duration<double>(t1 - t0).count();
    contacts = out.size();
  }
  std::printf("\nT-shirt (%zu vertices, %zu triangles) against two pads and the ground:\n", x.size(),
              garment.mesh().triangles().size());
  std::printf("  %8.1f us per surface-contact query, %zu contacts\n", seconds / n * 1e6, contacts);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZV_HAVE_FCL
  // If the two sides disagree, the run stops before any timing, and the process exits with 1.
  if (!same_answers()) return 1;
#endif
  register_all();
  benchmark::Initialize(&argc, argv);
  bench_ratio::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  recorder.print_ratios("fcl");
  // Both reports run after the benchmark table and outside the framework's filter, so they print
  // on every run.
  transaction_share();
  shirt_gathering();
  return 0;
}
