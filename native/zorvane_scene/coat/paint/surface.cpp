/*
 * Cuts a target's geometry into small outward-wound triangles for film bookkeeping, and sorts
 * their centroids into a grid for neighbour lookup. For a box, cylinder or sphere, a plan first
 * counts triangles with saturating arithmetic, so an oversized request is refused before any
 * vector is reserved. A builder then emits vertices and triangles through a Grid that appends to
 * the output vectors. A mesh is loaded, its winding made outward by the sign of its enclosed
 * volume, and split in four per level until its longest edge would reach the patch size.
 * build_patches then derives each triangle's centroid, normal and area and resets the per-patch
 * film and flags, while build_buckets takes any centroid list on its own.
 */
#include "zorvane_scene/coat/paint/surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::coat {

using Eigen::Vector3d;
using zorvane_base::cat;

namespace {

using Count = std::uint64_t;
// Every saturating count sticks at this ceiling, which lies far above kMaxPatches, so a plan that
// reaches it is always refused.
constexpr Count kSaturated = std::numeric_limits<Count>::max();

// Counts are worked out before anything is allocated, saturating, so a tiny
// patch on a large part is refused by its count and never overflows.
Count sat_mul(Count a, Count b) { return a != 0 && b > kSaturated / a ? kSaturated : a * b; }
Count sat_add(Count a, Count b) { return b > kSaturated - a ? kSaturated : a + b; }
// max(floor, ⌈x⌉) for a non-negative x; a NaN counts as 0.
Count cells(double x, Count floor) {
  const double up = std::ceil(x);
  // Examples: cells(0.25 / 0.1, 1) is ⌈2.5⌉ = 3, and cells(0.02 / 0.1, 1) rises to the floor 1.
  if (!(up >= static_cast<double>(floor))) return floor;
  // From 1.8e19 upward the value would not fit a 64-bit count, so it saturates instead of being
  // cast.
  if (up >= 1.8e19) return kSaturated;
  return static_cast<Count>(up);
}

// Appends straight into the caller's vectors; triangle corners are stored as 32-bit indices.
struct Grid {
  std::vector<Vector3d>& vertices;
  std::vector<std::array<std::uint32_t, 3>>& triangles;
  void vertex(const Vector3d& v) { vertices.push_back(v); }
  void triangle(std::size_t a, std::size_t b, std::size_t c) {
    triangles.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)});
  }
};

// One pair of opposite box faces: normal axis n, in-face axes u and v.
void box_pair(Grid& g, int n, int u, int v, double size_u, double size_v, double half, Count nu_, Count nv_) {
  const std::size_t nu = nu_;
  const std::size_t nv = nv_;
  const Vector3d N = Vector3d::Unit(n);
  const Vector3d U = Vector3d::Unit(u);
  const Vector3d V = Vector3d::Unit(v);
  // The near face sits at +half along N as a (nu+1)×(nv+1) grid, with i stepping along U and j
  // along V; each face owns its vertices, so box edges carry duplicates.
  std::size_t first = g.vertices.size();
  for (std::size_t i = 0; i <= nu; ++i)
    for (std::size_t j = 0; j <= nv; ++j)
      g.vertex(N * half - U * (size_u / 2) - V * (size_v / 2) + U * (size_u * static_cast<double>(i) / nu) +
               V * (size_v * static_cast<double>(j) / nv));
  for (std::size_t i = 0; i < nu; ++i)
    for (std::size_t j = 0; j < nv; ++j) {
      const std::size_t a = first + i * (nv + 1) + j;
      // The quad (i,j)→(i+1,j)→(i+1,j+1)→(i,j+1) becomes two triangles turning from U toward V,
      // giving normal U×V, which is +N for each of the three (n,u,v) pairs plan_box uses.
      g.triangle(a, a + nv + 1, a + nv + 2);
      g.triangle(a, a + nv + 2, a + 1);
    }
  first = g.vertices.size();
  // For the far face at -half the loops swap (i along V, j along U), so the same index pattern
  // turns from V toward U and the normal V×U = -N again points outward.
  for (std::size_t i = 0; i <= nv; ++i)
    for (std::size_t j = 0; j <= nu; ++j)
      g.vertex(-N * half - V * (size_v / 2) - U * (size_u / 2) + V * (size_v * static_cast<double>(i) / nv) +
               U * (size_u * static_cast<double>(j) / nu));
  for (std::size_t i = 0; i < nv; ++i)
    for (std::size_t j = 0; j < nu; ++j) {
      const std::size_t a = first + i * (nu + 1) + j;
      g.triangle(a, a + nu + 1, a + nu + 2);
      g.triangle(a, a + nu + 2, a + 1);
    }
}

struct BoxPlan {
  struct Pair {
    int n, u, v;
    double size_u, size_v, half;
    Count nu, nv;
  };
  std::array<Pair, 3> pairs;
  Count triangles = 0;
  Count vertices = 0;
};

// Example: a 0.3 × 0.2 × 0.1 m box at p = 0.1 has z faces of 3×2 cells, x faces of 2×1 and y faces
// of 1×3, giving 4·(6+2+3) = 44 triangles and 2·(12+6+8) = 52 vertices.
BoxPlan plan_box(const zorvane_model::Box& box, double p) {
  const Vector3d& s = box.size;
  BoxPlan plan;
  plan.pairs = {BoxPlan::Pair{2, 0, 1, s.x(), s.y(), s.z() / 2, cells(s.x() / p, 1), cells(s.y() / p, 1)},
                BoxPlan::Pair{0, 1, 2, s.y(), s.z(), s.x() / 2, cells(s.y() / p, 1), cells(s.z() / p, 1)},
                BoxPlan::Pair{1, 2, 0, s.z(), s.x(), s.y() / 2, cells(s.z() / p, 1), cells(s.x() / p, 1)}};
  for (const auto& pair : plan.pairs) {
    plan.triangles = sat_add(plan.triangles, sat_mul(4, sat_mul(pair.nu, pair.nv)));
    plan.vertices = sat_add(plan.vertices, sat_mul(2, sat_mul(sat_add(pair.nu, 1), sat_add(pair.nv, 1))));
  }
  return plan;
}

struct CylinderPlan {
  Count m, l, q, triangles;
};
CylinderPlan plan_cylinder(const zorvane_model::Cylinder& c, double p) {
  CylinderPlan plan;
  // m segments go around (at least 8), l along the axis and q rings out to each cap's rim.
  // Example: radius 0.1, length 0.2 at p 0.05 gives m = ⌈12.57⌉ = 13, l = 4 and q = 2, so 104 side
  // and 78 cap triangles, 182 in all.
  plan.m = cells(2 * std::numbers::pi * c.radius / p, 8);
  plan.l = cells(c.length / p, 1);
  plan.q = cells(c.radius / p, 1);
  // Side 2ml, each cap m fans and 2m(q - 1) ring triangles.
  plan.triangles = sat_add(sat_mul(2, sat_mul(plan.m, plan.l)), sat_mul(2, sat_mul(plan.m, sat_mul(2, plan.q) - 1)));
  return plan;
}

void build_cylinder(Grid& g, const zorvane_model::Cylinder& c, const CylinderPlan& plan) {
  const std::size_t m = plan.m, l = plan.l, q = plan.q;
  const double r = c.radius, L = c.length;
  const auto angle = [&](std::size_t k) { return 2 * std::numbers::pi * static_cast<double>(k) / m; };
  // The side has l + 1 vertices per angle, with the axis along z and centred on the origin; angles
  // wrap through k1 = (k + 1) % m, so no seam column is repeated.
  for (std::size_t k = 0; k < m; ++k)
    for (std::size_t j = 0; j <= l; ++j)
      g.vertex(Vector3d(r * std::cos(angle(k)), r * std::sin(angle(k)), L * static_cast<double>(j) / l - L / 2));
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t k1 = (k + 1) % m;
    for (std::size_t j = 0; j < l; ++j) {
      const std::size_t a = k * (l + 1) + j, b = k1 * (l + 1) + j;
      // Turning from the angular step toward +z gives a radially outward normal.
      g.triangle(a, b, b + 1);
      g.triangle(a, b + 1, a + 1);
    }
  }
  for (const bool top : {true, false}) {
    const double z = top ? L / 2 : -L / 2;
    // Each cap gets its own centre and ring vertices, not shared with the side, laid out by R(k,
    // rho) with rho = 1 the innermost ring.
    const std::size_t centre = g.vertices.size();
    g.vertex(Vector3d(0, 0, z));
    for (std::size_t k = 0; k < m; ++k)
      for (std::size_t rho = 1; rho <= q; ++rho) {
        const double radius = r * static_cast<double>(rho) / q;
        g.vertex(Vector3d(radius * std::cos(angle(k)), radius * std::sin(angle(k)), z));
      }
    const auto R = [&](std::size_t k, std::size_t rho) { return centre + 1 + k * q + (rho - 1); };
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t k1 = (k + 1) % m;
      // The top fan runs counter-clockwise seen from +z and the bottom one the other way, so each
      // cap faces away from the solid; the ring quads below flip the same way.
      if (top) {
        g.triangle(centre, R(k, 1), R(k1, 1));
      } else {
        g.triangle(centre, R(k1, 1), R(k, 1));
      }
      for (std::size_t rho = 1; rho < q; ++rho) {
        if (top) {
          g.triangle(R(k, rho), R(k, rho + 1), R(k1, rho + 1));
          g.triangle(R(k, rho), R(k1, rho + 1), R(k1, rho));
        } else {
          g.triangle(R(k, rho), R(k1, rho + 1), R(k, rho + 1));
          g.triangle(R(k, rho), R(k1, rho), R(k1, rho + 1));
        }
      }
    }
  }
}

struct SpherePlan {
  Count a, n, triangles;
};
SpherePlan plan_sphere(const zorvane_model::Sphere& s, double p) {
  SpherePlan plan;
  // a bands run pole to pole (at least 4) and n longitudes around (at least 8); e.g. radius 0.1 at
  // p 0.05 gives a = 7 and n = 13, so 182 triangles.
  plan.a = cells(std::numbers::pi * s.radius / p, 4);
  plan.n = cells(2 * std::numbers::pi * s.radius / p, 8);
  plan.triangles = sat_mul(2, sat_mul(plan.a, plan.n));
  return plan;
}

void build_sphere(Grid& g, const zorvane_model::Sphere& s, const SpherePlan& plan) {
  const std::size_t a = plan.a, N = plan.n;
  const double r = s.radius;
  // Rows i = 0 and i = a each place N copies of a pole point, so in the two polar bands one
  // triangle of every pair has zero area and build_patches gives it area 0 and the default normal.
  for (std::size_t i = 0; i <= a; ++i) {
    const double theta = std::numbers::pi * static_cast<double>(i) / a;
    for (std::size_t j = 0; j < N; ++j) {
      const double phi = 2 * std::numbers::pi * static_cast<double>(j) / N;
      g.vertex(Vector3d(r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi), r * std::cos(theta)));
    }
  }
  for (std::size_t i = 0; i < a; ++i)
    for (std::size_t j = 0; j < N; ++j) {
      const std::size_t j1 = (j + 1) % N;
      // Stepping down in theta and then east in phi gives an outward normal.
      g.triangle(i * N + j, (i + 1) * N + j1, i * N + j1);
      g.triangle(i * N + j, (i + 1) * N + j, (i + 1) * N + j1);
    }
}

// Splits every triangle in four; each edge's midpoint is made once per
// level and shared by the two triangles on it.
void subdivide(std::vector<Vector3d>& vertices, std::vector<std::array<std::uint32_t, 3>>& triangles) {
  std::unordered_map<std::uint64_t, std::uint32_t> midpoints;
  midpoints.reserve(triangles.size() * 2);
  const auto mid = [&](std::uint32_t a, std::uint32_t b) {
    // Ordering the pair gives (a, b) and (b, a) the same key; the two 32-bit indices sit side by
    // side in 64 bits.
    const std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    // The index claimed is the vertex's future position, so only a fresh edge appends a midpoint.
    const auto [it, fresh] = midpoints.try_emplace(key, static_cast<std::uint32_t>(vertices.size()));
    if (fresh) vertices.push_back((vertices[a] + vertices[b]) / 2);
    return it->second;
  };
  std::vector<std::array<std::uint32_t, 3>> out;
  out.reserve(triangles.size() * 4);
  for (const auto& [a, b, c] : triangles) {
    const std::uint32_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
    // Three corner triangles plus the middle one each keep the parent's winding, so outward faces
    // stay outward and every edge halves.
    out.push_back({a, ab, ca});
    out.push_back({ab, b, bc});
    out.push_back({ca, bc, c});
    out.push_back({ab, bc, ca});
  }
  triangles = std::move(out);
}

zorvane_base::Result<void, CoatError> mesh_patches(const zorvane_model::Mesh& mesh, double p,
                                                   Patches& out) {
  auto data = zorvane_collide::mesh::load_mesh_data(mesh.path, mesh.scale);
  if (!data) return std::unexpected(CoatError(coat_error::Mesh{data.error().message()}));
  out.vertices.reserve(data->vertices.size());
  for (const auto& v : data->vertices) out.vertices.emplace_back(v[0], v[1], v[2]);
  out.triangles = std::move(data->triangles);
  // Indices are checked here, before the volume and edge loops below index the vertices with them.
  for (const auto& t : out.triangles)
    for (const std::uint32_t i : t)
      if (i >= out.vertices.size())
        return std::unexpected(CoatError(coat_error::Mesh{cat(mesh.path, ": triangle index out of range")}));
  // Wound so that normals point out of the solid.
  double volume = 0;
  // Signed volume as a sum of tetrahedra from the origin: outward winding on a closed mesh gives a
  // positive total, so a negative one flips every triangle by swapping two corners.
  for (const auto& [a, b, c] : out.triangles)
    volume += out.vertices[a].dot(out.vertices[b].cross(out.vertices[c])) / 6;
  if (volume < 0)
    for (auto& t : out.triangles) std::swap(t[1], t[2]);
  double longest = 0;
  for (const auto& [a, b, c] : out.triangles)
    longest = std::max({longest, (out.vertices[b] - out.vertices[a]).norm(), (out.vertices[c] - out.vertices[b]).norm(),
                        (out.vertices[a] - out.vertices[c]).norm()});
  // Each level halves every edge, so ⌈log2(longest / p)⌉ levels bring the longest edge to p or
  // below; e.g. longest 0.9 at p 0.1 needs ⌈3.17⌉ = 4 levels and ends at 0.05625. No level is
  // needed when there are no triangles or the longest edge is already within p.
  const Count levels = out.triangles.empty() || !(longest > p) ? 0 : cells(std::log2(longest / p), 0);
  // A level starts only from at most 500,000 triangles, so subdivision by itself ends at 2,000,000
  // or fewer; a mesh that loads with more is caught by the caller's count.
  for (Count level = 0; level < levels && out.triangles.size() <= kMaxSubdivisionStart; ++level)
    subdivide(out.vertices, out.triangles);
  return {};
}

}  // namespace

zorvane_base::Result<zorvane_collide::ObstacleCollider, CoatError> exact_surface(std::string_view name,
                                                                                 const zorvane_model::Geometry& geometry) {
  auto collider = zorvane_collide::ObstacleCollider::exact_surface(geometry);
  if (!collider) return std::unexpected(CoatError(coat_error::Mesh{cat("`", name, "`: ", collider.error().message())}));
  return std::move(*collider);
}

zorvane_base::Result<Patches, CoatError> build_patches(std::string_view name, const zorvane_model::Geometry& geometry,
                                                       double patch_size) {
  const double p = patch_size;
  // The negated comparison also rejects NaN, alongside infinite, zero and negative sizes.
  if (!(std::isfinite(p) && p > 0)) return std::unexpected(CoatError(coat_error::BadPatchSize{p}));
  const auto too_many = [&](Count needed) {
    return std::unexpected(CoatError(coat_error::TooManyPatches{p, std::string(name), needed, kMaxPatches}));
  };
  Patches out;
  Grid g{out.vertices, out.triangles};
  if (const auto* box = std::get_if<zorvane_model::Box>(&geometry)) {
    const BoxPlan plan = plan_box(*box, p);
    if (plan.triangles > kMaxPatches) return too_many(plan.triangles);
    out.vertices.reserve(plan.vertices);
    out.triangles.reserve(plan.triangles);
    for (const auto& pair : plan.pairs)
      box_pair(g, pair.n, pair.u, pair.v, pair.size_u, pair.size_v, pair.half, pair.nu, pair.nv);
  } else if (const auto* cylinder = std::get_if<zorvane_model::Cylinder>(&geometry)) {
    const CylinderPlan plan = plan_cylinder(*cylinder, p);
    if (plan.triangles > kMaxPatches) return too_many(plan.triangles);
    out.triangles.reserve(plan.triangles);
    build_cylinder(g, *cylinder, plan);
  } else if (const auto* sphere = std::get_if<zorvane_model::Sphere>(&geometry)) {
    const SpherePlan plan = plan_sphere(*sphere, p);
    if (plan.triangles > kMaxPatches) return too_many(plan.triangles);
    out.triangles.reserve(plan.triangles);
    build_sphere(g, *sphere, plan);
  } else {
    if (auto ok = mesh_patches(std::get<zorvane_model::Mesh>(geometry), p, out); !ok)
      return std::unexpected(std::move(ok.error()));
    // A mesh's count is known only after loading and subdividing, so unlike the primitives it is
    // checked after allocation.
    if (out.triangles.size() > kMaxPatches) return too_many(out.triangles.size());
  }
  // Every primitive plan floors its counts at 1 or more, so only a mesh without triangles reaches
  // NoGeometry.
  if (out.triangles.empty()) return std::unexpected(CoatError(coat_error::NoGeometry{std::string(name)}));
  const std::size_t n = out.triangles.size();
  out.centroids.reserve(n);
  out.normals.reserve(n);
  out.areas.reserve(n);
  for (const auto& [ia, ib, ic] : out.triangles) {
    const Vector3d& a = out.vertices[ia];
    const Vector3d& b = out.vertices[ib];
    const Vector3d& c = out.vertices[ic];
    // The cross product yields both values: its length is twice the area and its direction the
    // outward normal. Example: (0,0,0), (1,0,0), (0,1,0) give cross (0,0,1), area 0.5 and normal
    // +z.
    const Vector3d cross = (b - a).cross(c - a);
    const double length = cross.norm();
    out.centroids.push_back((a + b + c) / 3);
    out.normals.push_back(length > 0 ? Vector3d(cross / length) : Vector3d::UnitZ());
    out.areas.push_back(length / 2);
  }
  // Film starts bare, no patch is addressed, and every patch faces until select_facing narrows the
  // set.
  out.film.assign(n, 0.0);
  out.addressed.assign(n, false);
  out.facing.assign(n, true);
  return out;
}

void Patches::select_facing(const Vector3d& direction, double tolerance) {
  const double length = direction.norm();
  // The negated test also leaves the flags unchanged when the length is NaN.
  if (!(length > 1e-12)) return;
  const Vector3d d = direction / length;
  const double c = std::cos(std::clamp(tolerance, 0.0, std::numbers::pi));
  // Every flag is assigned afresh, so an earlier selection does not carry over. Tolerance π/2
  // keeps normals within 90° of the direction; with π, c = -1 and every patch faces.
  for (std::size_t i = 0; i < normals.size(); ++i) facing[i] = c <= normals[i].dot(d);
}

std::array<std::size_t, 3> Buckets::cell_of(const Vector3d& point) const {
  std::array<std::size_t, 3> out{};
  for (int a = 0; a < 3; ++a) {
    // Example: origin 0, cell 0.1, a point at 0.35 floors to 3 and, with counts 3, clamps to 2.
    // The clamp matters for the highest centroids, whose offset can land exactly on the grid's far
    // edge.
    const double x = std::floor((point[a] - origin[a]) / cell);
    const double last = static_cast<double>(counts[a] - 1);
    // A NaN falls into cell 0.
    out[a] = x > 0 ? static_cast<std::size_t>(std::min(x, last)) : 0;
  }
  return out;
}

Buckets build_buckets(const std::vector<Vector3d>& centroids, double cell) {
  Buckets b;
  if (!centroids.empty()) {
    Vector3d lo = centroids.front(), hi = centroids.front();
    for (const Vector3d& c : centroids) {
      lo = lo.cwiseMin(c);
      hi = hi.cwiseMax(c);
    }
    b.origin = lo;
    const Vector3d extent = hi - lo;
    constexpr Count kMaxCells = Count{1} << 28;
    // An unusable cell falls back to the widest extent, at least 1 m, which yields one cell per
    // axis.
    if (!(std::isfinite(cell) && cell > 0)) cell = std::max(extent.maxCoeff(), 1.0);
    // Doubles the cell until the grid has at most 2^28 cells; e.g. a 1 m cube at cell 0.001 would
    // need 10^9 cells, so the cell widens once to 0.002, giving 500³ = 1.25e8.
    for (;;) {
      Count total = 1;
      for (int a = 0; a < 3; ++a) total = sat_mul(total, cells(extent[a] / cell, 1));
      if (total <= kMaxCells) break;
      cell *= 2;
    }
    for (int a = 0; a < 3; ++a) b.counts[a] = static_cast<std::size_t>(cells(extent[a] / cell, 1));
  }
  // An empty input keeps counts 1×1×1 and the cell as given, so the grid is one empty cell.
  b.cell = cell;
  const std::size_t total = b.counts[0] * b.counts[1] * b.counts[2];
  b.starts.assign(total + 1, 0);
  // Counting sort: tally each centroid in the slot after its cell, prefix-sum so
  // starts[c]..starts[c+1] spans cell c, then place indices through a per-cell cursor; visiting
  // patches in order keeps each cell ascending.
  for (const Vector3d& c : centroids) ++b.starts[b.index(b.cell_of(c)) + 1];
  for (std::size_t i = 0; i < total; ++i) b.starts[i + 1] += b.starts[i];
  std::vector<std::uint32_t> cursor(b.starts.begin(), b.starts.end() - 1);
  b.items.resize(centroids.size());
  for (std::size_t i = 0; i < centroids.size(); ++i)
    b.items[cursor[b.index(b.cell_of(centroids[i]))]++] = static_cast<std::uint32_t>(i);
  return b;
}

}  // namespace zorvane_scene::coat
