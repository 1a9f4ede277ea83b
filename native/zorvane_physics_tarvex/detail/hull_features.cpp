#include "zorvane_physics_tarvex/detail/hull_features.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btConvexPolyhedron.h>
#include <LinearMath/btConvexHullComputer.h>

// Every value below is computed with the very expressions Bullet uses (its
// own inline vector code, float literals where it has them, no contraction
// of products into fused ones: the library is built with
// -ffp-contract=off), so the polyhedron matches Bullet's to the bit; a test
// compares the two on real link meshes.

namespace zorvane_physics_tarvex::detail {
namespace {

using Polyhedron = btConvexPolyhedron;

// Bullet's test of the difference of two edge directions.
bool near_zero(const btVector3& v) {
  return !(btFabs(v.x()) > 1e-6 || btFabs(v.y()) > 1e-6 || btFabs(v.z()) > 1e-6);
}

// The hull's vertices, and its faces as the hull computer walks them, each
// with the plane of its first two edges through its lowest vertex.
void faces_of(const btConvexHullComputer& conv, Polyhedron& poly) {
  const int n_vertices = conv.vertices.size();
  poly.m_vertices.resize(n_vertices);
  for (int i = 0; i < n_vertices; ++i) poly.m_vertices[i] = conv.vertices[i];
  for (int f = 0; f < conv.faces.size(); ++f) {
    btVector3 first_edges[2];
    int n_edges = 0;
    btFace face;
    const btConvexHullComputer::Edge* edge = &conv.edges[conv.faces[f]];
    const int v0 = edge->getSourceVertex();
    int previous = v0;
    face.m_indices.push_back(v0);
    for (int v1 = edge->getTargetVertex(); v1 != v0; v1 = edge->getTargetVertex()) {
      btVector3 along = conv.vertices[v1] - conv.vertices[previous];
      along.normalize();
      if (n_edges < 2) first_edges[n_edges++] = along;
      face.m_indices.push_back(v1);
      edge = edge->getNextEdgeOfFace();
      previous = v1;
    }
    btVector3 normal = first_edges[0].cross(first_edges[1]);
    normal.normalize();
    btScalar lowest = 1e30f;
    for (int i = 0; i < face.m_indices.size(); ++i) {
      const btScalar along_normal = poly.m_vertices[face.m_indices[i]].dot(normal);
      if (lowest > along_normal) lowest = along_normal;
    }
    face.m_plane[0] = normal.getX();
    face.m_plane[1] = normal.getY();
    face.m_plane[2] = normal.getZ();
    face.m_plane[3] = -lowest;
    poly.m_faces.push_back(face);
  }
}

// The distinct edge directions in the order they are first met. Two
// directions are one when they, or one and the other's opposite, differ by
// at most 1e-6 in every component. Bullet compares each edge with every
// direction kept so far; here kept directions sit in a grid of cells much
// wider than that tolerance, and an edge is compared, with Bullet's own
// test, only with the directions in the cells that the box of twice the
// tolerance about it (or about its opposite) reaches: almost always one
// cell. Whether a match exists is all that decides, so both searches keep
// the same list.
class EdgeDirections {
 public:
  EdgeDirections(btAlignedObjectArray<btVector3>& kept, int expected) : m_kept(kept) { m_cells.reserve(expected); }

  // False for a direction the grid cannot hold (not finite, or far from
  // unit length, which a hull's edge never is): the caller then leaves the
  // search to Bullet.
  bool add(const btVector3& e) {
    if (!in_grid(e)) return false;
    if (kept_near(e) || kept_near(-e)) return true;
    m_cells[key(cell(e.x()), cell(e.y()), cell(e.z()))].push_back(m_kept.size());
    m_kept.push_back(e);
    return true;
  }

 private:
  static constexpr double kCell = 1e-3;
  static constexpr double kReach = 2e-6;  // the tolerance with room for the rounding of the difference
  static constexpr std::int64_t kOffset = 4096;  // cells of components in [-2, 2] stay in [0, 8192)

  static bool in_grid(const btVector3& e) { return btFabs(e.x()) <= 2 && btFabs(e.y()) <= 2 && btFabs(e.z()) <= 2; }
  static std::int64_t cell(double x) { return static_cast<std::int64_t>(std::floor(x / kCell)); }
  static std::uint64_t key(std::int64_t i, std::int64_t j, std::int64_t k) {
    return static_cast<std::uint64_t>(i + kOffset) | static_cast<std::uint64_t>(j + kOffset) << 16 |
           static_cast<std::uint64_t>(k + kOffset) << 32;
  }

  // Whether a kept direction passes Bullet's test against the edge: one
  // within the tolerance of `at` (the edge or its opposite) lies in a cell
  // between those of at - kReach and at + kReach in every component.
  bool kept_near(const btVector3& at) const {
    const double* x = at.m_floats;
    std::int64_t lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
      lo[d] = cell(x[d] - kReach);
      hi[d] = cell(x[d] + kReach);
    }
    for (std::int64_t i = lo[0]; i <= hi[0]; ++i)
      for (std::int64_t j = lo[1]; j <= hi[1]; ++j)
        for (std::int64_t k = lo[2]; k <= hi[2]; ++k) {
          const auto it = m_cells.find(key(i, j, k));
          if (it == m_cells.end()) continue;
          for (const int p : it->second)
            if (near_zero(m_kept[p] - at)) return true;
        }
    return false;
  }

  btAlignedObjectArray<btVector3>& m_kept;
  std::unordered_map<std::uint64_t, std::vector<int>> m_cells;
};

// Bullet's edge directions: every face edge, from its higher-numbered vertex
// to its lower, normalised. False when one cannot be placed in the grid.
bool unique_edges(Polyhedron& poly) {
  // Bullet holds vertex numbers in 16 bits here.
  if (poly.m_vertices.size() > 32767) return false;
  int n_edges = 0;
  for (int f = 0; f < poly.m_faces.size(); ++f) n_edges += poly.m_faces[f].m_indices.size();
  EdgeDirections directions(poly.m_uniqueEdges, n_edges / 2);
  for (int f = 0; f < poly.m_faces.size(); ++f) {
    const auto& loop = poly.m_faces[f].m_indices;
    const int n = loop.size();
    for (int j = 0; j < n; ++j) {
      const int a = loop[j], b = loop[(j + 1) % n];
      const int high = a > b ? a : b, low = a > b ? b : a;
      btVector3 edge = poly.m_vertices[low] - poly.m_vertices[high];
      edge.normalize();
      if (!directions.add(edge)) return false;
    }
  }
  return true;
}

bool finite(const btVector3& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// Bullet's inner box: the area-weighted centre of the faces, the distance
// from it to the nearest face plane, the vertices' bounds, then a box about
// the centre, shrunk along its longest side from half the bounds in up to
// 1024 equal steps until every corner is inside every face, then grown on
// the other two sides in up to 1024 steps while it stays inside.
//
// With the steps' signs as they are here, containment changes once along
// each of those runs: a corner's distance past a face grows with every
// half-side for the corner on the face normal's side, and the rounded sums
// and products keep that order, so the corner on the normal's side of a face
// is never inside while its mirror is out. So the first box of a run that
// passes (or fails) is found by bisection over the same run of sides, with
// Bullet's own containment test: about 22 tests instead of up to 2048.
// Values that break that order (not finite, a step of the wrong sign) leave
// the search to Bullet.
void inner_box(Polyhedron& poly) {
  poly.m_localCenter.setValue(0, 0, 0);
  btScalar total_area = 0.0f;
  for (int f = 0; f < poly.m_faces.size(); ++f) {
    const auto& loop = poly.m_faces[f].m_indices;
    const int n = loop.size();
    const btVector3& p0 = poly.m_vertices[loop[0]];
    for (int j = 1; j <= n - 2; ++j) {
      const btVector3& p1 = poly.m_vertices[loop[j]];
      const btVector3& p2 = poly.m_vertices[loop[(j + 1) % n]];
      const btScalar area = ((p0 - p1).cross(p0 - p2)).length() * 0.5f;
      const btVector3 centre = (p0 + p1 + p2) / 3.0f;
      poly.m_localCenter += area * centre;
      total_area += area;
    }
  }
  poly.m_localCenter /= total_area;

  poly.m_radius = FLT_MAX;
  bool planes_finite = true;
  for (int f = 0; f < poly.m_faces.size(); ++f) {
    const btScalar* plane = poly.m_faces[f].m_plane;
    planes_finite = planes_finite && std::isfinite(plane[0]) && std::isfinite(plane[1]) && std::isfinite(plane[2]) &&
                    std::isfinite(plane[3]);
    const btVector3 normal(plane[0], plane[1], plane[2]);
    const btScalar distance = btFabs(poly.m_localCenter.dot(normal) + plane[3]);
    if (distance < poly.m_radius) poly.m_radius = distance;
  }

  btScalar min_x = FLT_MAX, min_y = FLT_MAX, min_z = FLT_MAX;
  btScalar max_x = -FLT_MAX, max_y = -FLT_MAX, max_z = -FLT_MAX;
  for (int i = 0; i < poly.m_vertices.size(); ++i) {
    const btVector3& v = poly.m_vertices[i];
    if (v.x() < min_x) min_x = v.x();
    if (v.x() > max_x) max_x = v.x();
    if (v.y() < min_y) min_y = v.y();
    if (v.y() > max_y) max_y = v.y();
    if (v.z() < min_z) min_z = v.z();
    if (v.z() > max_z) max_z = v.z();
  }
  poly.mC.setValue(max_x + min_x, max_y + min_y, max_z + min_z);
  poly.mE.setValue(max_x - min_x, max_y - min_y, max_z - min_z);

  const btScalar r = poly.m_radius / std::sqrt(3.0f);
  const int longest = poly.mE.maxAxis();
  const btScalar shrink = (poly.mE[longest] * 0.5f - r) / 1024.0f;
  const btScalar grow = (poly.m_radius - r) / 1024.0f;

  // The longest half-side before each shrinking test, and the other two
  // before each growing test.
  std::array<btScalar, 1025> along;
  along[0] = poly.mE[longest] * 0.5f;
  for (int j = 0; j < 1024; ++j) along[j + 1] = along[j] - shrink;
  const int e0 = (1 << longest) & 3;
  const int e1 = (1 << e0) & 3;
  std::array<btScalar, 1025> side0, side1;
  side0[0] = r;
  side1[0] = r;
  for (int j = 0; j < 1024; ++j) {
    side0[j + 1] = side0[j] + grow;
    side1[j + 1] = side1[j] + grow;
  }

  const bool ordered = planes_finite && finite(poly.m_localCenter) && std::isfinite(r) && r >= 0 &&
                       std::isfinite(along[0]) && shrink > 0 && std::isfinite(shrink) && along[1024] >= 0 &&
                       grow > 0 && std::isfinite(grow) && std::isfinite(side0[1024]);
  if (!ordered) {
    poly.initialize2();
    return;
  }

  poly.m_extents[0] = poly.m_extents[1] = poly.m_extents[2] = r;
  // The first shrinking step whose box is inside (1024: none is).
  int lo = 0, hi = 1024;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    poly.m_extents[longest] = along[mid];
    if (poly.testContainment())
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == 1024) {
    poly.m_extents[0] = poly.m_extents[1] = poly.m_extents[2] = r;
    return;
  }
  poly.m_extents[longest] = along[lo];
  // The first growing step whose box is out (1024: none is); the box keeps
  // the sides before it.
  lo = 0;
  hi = 1024;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    poly.m_extents[e0] = side0[mid + 1];
    poly.m_extents[e1] = side1[mid + 1];
    if (!poly.testContainment())
      hi = mid;
    else
      lo = mid + 1;
  }
  poly.m_extents[e0] = side0[lo];
  poly.m_extents[e1] = side1[lo];
}

}  // namespace

void initialize_hull_features(btConvexHullShape& hull) {
  btAlignedObjectArray<btVector3> points;
  for (int i = 0; i < hull.getNumVertices(); ++i) hull.getVertex(i, points.expand());
  btConvexHullComputer conv;
  conv.compute(&points[0].getX(), sizeof(btVector3), points.size(), 0.f, 0.f);

  Polyhedron poly;
  faces_of(conv, poly);
  if (unique_edges(poly)) {
    inner_box(poly);
  } else {
    poly.m_uniqueEdges.clear();
    poly.initialize();
  }
  hull.setPolyhedralFeatures(poly);
}

}  // namespace zorvane_physics_tarvex::detail
