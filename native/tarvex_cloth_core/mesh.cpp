/*
 * Builds and validates a cloth's triangle mesh, and computes the dihedral hinge angle and its
 * gradients that make uses for rest angles. ClothMesh::make checks counts, finite vertices and
 * each triangle in order. It lumps a third of each triangle's area onto its vertices and records
 * each undirected edge's directed traversals in a map keyed by (lo << 32) | hi. It then emits
 * edges and hinges in ascending key order, which leaves m_edges sorted by vertex pair;
 * material_triangle's binary search depends on this. The remaining members adjust a built mesh,
 * and GridBuilder feeds a regular grid through make.
 */
#include "tarvex_cloth_core/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth_core {

using namespace detail;
using error::invalid_mesh;
using error::invalid_parameter;

namespace constraints::bend {

namespace {
// The negated comparison form also rejects NaN.
bool positive_length(double l) { return std::isfinite(l) && l > kMinPositive; }
}  // namespace

namespace {
// The hinge's edge and its two unit face normals, shared by the angle and
// its gradients; none when the edge or a face is degenerate.
struct HingeFrame {
  // e = x1 − x0 with length le; l1 and l2 are the lengths of the unnormalised face normals, that
  // is, twice each wing's area.
  Vec3 e, eh, n1h, n2h;
  double le, l1, l2;
  // The signed dihedral from atan2(sin, cos), in (−π, π]. With e along x, x2 = (0,1,0) and x3 =
  // (0,−1,0), both normals are (0,0,1), so a flat hinge gives 0.
  double angle() const { return std::atan2(dot(eh, cross(n1h, n2h)), dot(n1h, n2h)); }
};

// x0 and x1 span the shared edge, and x2 and x3 are the wing vertices. Both normals follow their
// triangles' winding when the wings come from opposite traversals, as make supplies them.
std::optional<HingeFrame> hinge_frame(const std::array<Vec3, 4>& x) {
  HingeFrame f;
  f.e = sub(x[1], x[0]);
  f.le = norm(f.e);
  if (!positive_length(f.le)) return std::nullopt;
  const Vec3 n1 = cross(f.e, sub(x[2], x[0]));
  const Vec3 n2 = cross(sub(x[3], x[0]), f.e);
  f.l1 = norm(n1);
  f.l2 = norm(n2);
  if (!positive_length(f.l1) || !positive_length(f.l2)) return std::nullopt;
  f.eh = div(f.e, f.le);
  f.n1h = div(n1, f.l1);
  f.n2h = div(n2, f.l2);
  return f;
}
}  // namespace

std::optional<AngleAndGradients> angle_and_gradients(const std::array<Vec3, 4>& x) {
  const auto f = hinge_frame(x);
  if (!f) return std::nullopt;
  AngleAndGradients out;
  out.angle = f->angle();
  // The wings' projections onto the edge, as fractions of its length.
  const double s2 = dot(sub(x[2], x[0]), f->eh) / f->le;
  const double s3 = dot(sub(x[3], x[0]), f->eh) / f->le;
  // A wing vertex moves the angle along its face normal at rate le / l1, the reciprocal of its
  // height above the edge. The edge vertices take the combination that makes all four gradients
  // sum to zero, so a rigid translation leaves the angle unchanged.
  const Vec3 g2 = mul(f->n1h, -(f->le / f->l1));
  const Vec3 g3 = mul(f->n2h, -(f->le / f->l2));
  const Vec3 g1 = neg(add(mul(g2, s2), mul(g3, s3)));
  const Vec3 g0 = add(mul(g2, s2 - 1.0), mul(g3, s3 - 1.0));
  out.gradients = {g0, g1, g2, g3};
  for (const Vec3& g : out.gradients) {
    if (!finite(g)) return std::nullopt;
  }
  return out;
}

std::optional<double> angle(const std::array<Vec3, 4>& x) {
  const auto f = hinge_frame(x);
  if (!f) return std::nullopt;
  return f->angle();
}

}  // namespace constraints::bend

namespace mesh {

namespace {

// Counts stay within 32-bit indices; the largest triangle index, count − 1, therefore never equals
// kUnset.
constexpr std::uint64_t kMaxIndexCount = 4294967295ull;

// One directed traversal of an undirected edge by a triangle.
struct EdgeRecord {
  // One triangle crossing the edge from → to in its winding, with opposite as its third vertex.
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t opposite = 0;
};
// A manifold edge has at most two traversals.
struct EdgeEntry {
  EdgeRecord records[2];
  std::uint8_t count = 0;
};

}  // namespace

std::expected<ClothMesh, ClothError> ClothMesh::make(std::vector<Vec3> vertices, std::vector<Triangle> triangles) {
  // 1-2. Counts.
  if (vertices.size() < 3 || vertices.size() > kMaxIndexCount || triangles.empty()) {
    return std::unexpected(invalid_mesh("at least three vertices and one triangle are required"));
  }
  if (triangles.size() > kMaxIndexCount) {
    return std::unexpected(invalid_mesh("triangle count exceeds material feature index range"));
  }
  // 3. Finite vertices.
  for (const Vec3& v : vertices) {
    if (!finite(v)) return std::unexpected(invalid_mesh("non-finite vertex"));
  }

  const std::size_t nv = vertices.size();
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<double> areas(nv, 0.0);
  std::vector<std::uint32_t> vertex_triangle(nv, kUnset);
  // Sorted copies make the same three vertices in any order a duplicate.
  std::set<Triangle> seen;
  std::map<std::uint64_t, EdgeEntry> edge_map;
  double total = 0.0;

  // 4. Triangles in order.
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const auto [a, b, c] = triangles[t];
    if (a >= nv || b >= nv || c >= nv) return std::unexpected(invalid_mesh("triangle index out of bounds"));
    if (a == b || b == c || a == c) return std::unexpected(invalid_mesh("repeated triangle vertex"));
    Triangle sorted{a, b, c};
    std::sort(sorted.begin(), sorted.end());
    if (!seen.insert(sorted).second) return std::unexpected(invalid_mesh("duplicate triangle"));
    const double area = 0.5 * norm(cross(sub(vertices[b], vertices[a]), sub(vertices[c], vertices[a])));
    if (!std::isfinite(area) || !(area > kMinPositive)) {
      return std::unexpected(invalid_mesh("zero or non-finite triangle area"));
    }
    // Each vertex's lumped area is one third of every triangle that touches it.
    const double third = area / 3.0;
    for (std::uint32_t v : {a, b, c}) {
      areas[v] += third;
      // Only the first triangle touching each vertex is kept, for material_triangle.
      if (vertex_triangle[v] == kUnset) vertex_triangle[v] = static_cast<std::uint32_t>(t);
    }
    const EdgeRecord recs[3] = {{a, b, c}, {b, c, a}, {c, a, b}};
    for (const EdgeRecord& r : recs) {
      const std::uint32_t lo = std::min(r.from, r.to);
      const std::uint32_t hi = std::max(r.from, r.to);
      // The key puts lo in the high half, so the map iterates in ascending (lo, hi).
      EdgeEntry& entry = edge_map[(static_cast<std::uint64_t>(lo) << 32) | hi];
      if (entry.count == 2) return std::unexpected(invalid_mesh("non-manifold edge"));
      // Consistently wound neighbours cross a shared edge in opposite directions. After (0,1,2),
      // which crosses 1→2, the triangle (1,2,3) also crosses 1→2 and is refused, while (2,1,3) is
      // accepted.
      if (entry.count == 1 && entry.records[0].from == r.from) {
        return std::unexpected(invalid_mesh("inconsistent triangle winding"));
      }
      entry.records[entry.count++] = r;
    }
    total += area;
  }

  // 5. Accumulated areas.
  if (!std::isfinite(total)) return std::unexpected(invalid_mesh("isolated vertex or invalid accumulated area"));
  for (double a : areas) {
    if (!std::isfinite(a) || !(a > kMinPositive)) {
      return std::unexpected(invalid_mesh("isolated vertex or invalid accumulated area"));
    }
  }

  // 6. Edges and hinges in ascending key order.
  ClothMesh mesh;
  mesh.m_edges.reserve(edge_map.size());
  mesh.m_edge_opposite.reserve(edge_map.size());
  for (const auto& [key, entry] : edge_map) {
    const auto i = static_cast<std::uint32_t>(key >> 32);
    const auto j = static_cast<std::uint32_t>(key & 0xffffffffu);
    const double length = norm(sub(vertices[i], vertices[j]));
    if (!std::isfinite(length) || !(length > kMinPositive)) {
      return std::unexpected(invalid_mesh("invalid edge length"));
    }
    mesh.m_edges.push_back(Edge{{i, j}, length, 1.0});
    // Every edge, boundary edges included, keeps its first triangle's opposite vertex.
    mesh.m_edge_opposite.push_back(entry.records[0].opposite);
    // An interior edge becomes the hinge (from, to, opposite, other opposite) in the first
    // triangle's winding, with its rest angle measured from the input geometry and stiffness 1.0.
    if (entry.count == 2) {
      const EdgeRecord& r = entry.records[0];
      const std::uint32_t d = entry.records[1].opposite;
      const auto angle = constraints::bend::angle_and_gradients(
          {vertices[r.from], vertices[r.to], vertices[r.opposite], vertices[d]});
      if (!angle) return std::unexpected(invalid_mesh("degenerate rest hinge"));
      mesh.m_hinges.push_back(Hinge{{r.from, r.to, r.opposite, d}, angle->angle, 1.0});
    }
  }

  // 7. Assemble.
  mesh.m_vertices = std::move(vertices);
  mesh.m_triangles = std::move(triangles);
  mesh.m_vertex_areas = std::move(areas);
  mesh.m_vertex_triangle = std::move(vertex_triangle);
  mesh.m_area = total;
  return mesh;
}

// All or nothing: new stitches are checked against existing ones and against each other before any
// is appended. The key is the unordered pair, so (3,7) and (7,3) are duplicates.
std::expected<void, ClothError> ClothMesh::add_stitches(std::span<const Stitch> stitches) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  auto key = [](const Stitch& s) {
    return std::pair{std::min(s.vertices[0], s.vertices[1]), std::max(s.vertices[0], s.vertices[1])};
  };
  for (const Stitch& s : m_stitches) pairs.insert(key(s));
  for (const Stitch& s : stitches) {
    if (s.vertices[0] >= m_vertices.size() || s.vertices[1] >= m_vertices.size() || s.vertices[0] == s.vertices[1]) {
      return std::unexpected(invalid_parameter("stitch must join two distinct vertices of the mesh"));
    }
    if (!std::isfinite(s.rest_length) || !(s.rest_length > 0.0)) {
      return std::unexpected(invalid_parameter("stitch rest length must be finite and positive"));
    }
    if (!pairs.insert(key(s)).second) return std::unexpected(invalid_parameter("duplicate stitch"));
  }
  m_stitches.insert(m_stitches.end(), stitches.begin(), stitches.end());
  return {};
}

// An empty optional clears the axes. Otherwise there must be one axis per triangle; each is
// normalised, and the stored axes change only when all of them pass.
std::expected<void, ClothError> ClothMesh::set_material_axes(std::optional<std::span<const Vec3>> axes) {
  if (!axes) {
    m_material_axes.reset();
    return {};
  }
  if (axes->size() != m_triangles.size()) {
    return std::unexpected(invalid_parameter("one material axis per triangle"));
  }
  std::vector<Vec3> normalised;
  normalised.reserve(axes->size());
  for (const Vec3& a : *axes) {
    const double l = norm(a);
    if (!finite(a) || !std::isfinite(l) || !(l > kMinPositive)) {
      return std::unexpected(invalid_parameter("material axes must be finite and non-zero"));
    }
    normalised.push_back({a[0] / l, a[1] / l, a[2] / l});
  }
  m_material_axes = std::move(normalised);
  return {};
}

// Every factor is validated before any is applied, so one bad factor changes nothing. Scales
// compound: factors of 2 and then 3 leave 6. The array starts at all 1.0 on first use.
std::expected<void, ClothError> ClothMesh::scale_triangle_stiffness(
    const std::function<double(std::uint32_t)>& factor) {
  std::vector<double> factors(m_triangles.size());
  for (std::size_t t = 0; t < m_triangles.size(); ++t) {
    factors[t] = factor(static_cast<std::uint32_t>(t));
    if (!std::isfinite(factors[t]) || !(factors[t] > 0.0)) {
      return std::unexpected(invalid_parameter("triangle stiffness scale must be finite and positive"));
    }
  }
  if (!m_triangle_stiffness) m_triangle_stiffness.emplace(m_triangles.size(), 1.0);
  for (std::size_t t = 0; t < factors.size(); ++t) (*m_triangle_stiffness)[t] *= factors[t];
  return {};
}

// The factor sees each hinge before it is scaled; as above, nothing changes unless all factors
// pass.
std::expected<void, ClothError> ClothMesh::scale_hinge_stiffness(const std::function<double(const Hinge&)>& factor) {
  std::vector<double> factors(m_hinges.size());
  for (std::size_t h = 0; h < m_hinges.size(); ++h) {
    factors[h] = factor(m_hinges[h]);
    if (!std::isfinite(factors[h]) || !(factors[h] > 0.0)) {
      return std::unexpected(invalid_parameter("hinge stiffness scale must be finite and positive"));
    }
  }
  for (std::size_t h = 0; h < factors.size(); ++h) m_hinges[h].stiffness *= factors[h];
  return {};
}

// Three or more indices are taken as a triangle from the first three, as given. Two indices find
// their sorted edge by binary search and pair it with its first triangle's opposite vertex, so the
// winding may differ from the mesh's. One index gives the first triangle recorded for that vertex.
// No index gives none.
std::optional<Triangle> ClothMesh::material_triangle(std::span<const std::uint32_t> feature) const {
  if (feature.size() >= 3) return Triangle{feature[0], feature[1], feature[2]};
  if (feature.size() == 2) {
    const std::array<std::uint32_t, 2> key{std::min(feature[0], feature[1]), std::max(feature[0], feature[1])};
    const auto it = std::lower_bound(m_edges.begin(), m_edges.end(), key,
                                     [](const Edge& e, const std::array<std::uint32_t, 2>& k) { return e.vertices < k; });
    if (it == m_edges.end() || it->vertices != key) return std::nullopt;
    return Triangle{key[0], key[1], m_edge_opposite[static_cast<std::size_t>(it - m_edges.begin())]};
  }
  if (feature.size() == 1) {
    if (feature[0] >= m_vertex_triangle.size()) return std::nullopt;
    const std::uint32_t t = m_vertex_triangle[feature[0]];
    if (t >= m_triangles.size()) return std::nullopt;
    return m_triangles[t];
  }
  return std::nullopt;
}

std::expected<ClothMesh, ClothError> GridBuilder::build() const {
  // 1. The vertex count is checked before anything is allocated, so a grid
  // whose count passes the 32-bit index range is refused without memory.
  std::size_t count = 0;
  // The vertex count is checked for overflow and for the 32-bit index range before anything is
  // allocated.
  if (columns < 2 || rows < 2 || __builtin_mul_overflow(columns, rows, &count) || count > kMaxIndexCount) {
    return std::unexpected(invalid_parameter("grid dimensions"));
  }
  if (!std::isfinite(width) || !(width > 0.0) || !std::isfinite(length) || !(length > 0.0)) {
    return std::unexpected(invalid_parameter("grid size"));
  }
  const double uu = dot(axis_u, axis_u);
  const double vv = dot(axis_v, axis_v);
  const double uv = dot(axis_u, axis_v);
  // The axes must be unit and orthogonal to within 1e-5.
  if (!finite(axis_u) || !finite(axis_v) || !(std::fabs(uu - 1.0) <= 1e-5) || !(std::fabs(vv - 1.0) <= 1e-5) ||
      !(std::fabs(uv) <= 1e-5)) {
    return std::unexpected(invalid_parameter("grid axes must be orthonormal"));
  }
  std::vector<Vec3> vertices;
  vertices.reserve(count);
  const double cd = static_cast<double>(columns - 1);
  const double rd = static_cast<double>(rows - 1);
  // Vertices are row by row, with index j·columns + i, at u = width·i/(columns − 1) and v =
  // length·j/(rows − 1).
  for (std::size_t j = 0; j < rows; ++j) {
    const double v = length * static_cast<double>(j) / rd;
    for (std::size_t i = 0; i < columns; ++i) {
      const double u = width * static_cast<double>(i) / cd;
      vertices.push_back(add(add(origin, mul(axis_u, u)), mul(axis_v, v)));
    }
  }
  std::vector<Triangle> triangles;
  triangles.reserve(2 * (columns - 1) * (rows - 1));
  const auto c = static_cast<std::uint32_t>(columns);
  for (std::size_t j = 0; j + 1 < rows; ++j) {
    for (std::size_t i = 0; i + 1 < columns; ++i) {
      const auto v = static_cast<std::uint32_t>(j * columns + i);
      // Each cell is split along its v+1 — v+c diagonal, which the two triangles cross in opposite
      // directions, so make accepts the winding. A 2 × 2 grid gives (0,2,1) and (1,2,3).
      triangles.push_back({v, v + c, v + 1});
      triangles.push_back({v + 1, v + c, v + c + 1});
    }
  }
  // make still validates the generated mesh, including areas, edge lengths and rest hinges.
  return ClothMesh::make(std::move(vertices), std::move(triangles));
}

}  // namespace mesh
}  // namespace tarvex_cloth_core
