// Approximate convex decomposition in the manner of V-HACD: the mesh is
// voxelised, the voxel set is cut recursively by axis-aligned planes chosen
// to minimise concavity plus weighted balance and symmetry terms, and each
// final part is replaced by the exact hull of the mesh triangles clipped to
// its voxels. A mesh whose triangles meet more voxels in all than the
// parameters allow (a soup of large triangles crossing one another) keeps
// the voxels and the cuts but takes each part's hull from its voxels.
//
// All cutting works in grid units (a voxel is the unit cube), so hulls of
// voxel corners are computed on small integers and are exact.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_collide/detail/hull.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"

namespace zorvane_collide::mesh {
namespace {

using Vec3 = Eigen::Vector3d;

constexpr std::uint8_t kOnMesh = 1;    // the voxel meets a mesh triangle
constexpr std::uint8_t kBoundary = 2;  // on the part's surface (mesh or a cut)

struct Voxel {
  std::array<int, 3> c;
  std::uint8_t flags;
};

struct Grid {
  std::array<int, 3> n{};  // voxels per axis, indices 1..n; 0 and n+1 pad
  std::array<int, 3> g{};  // n + 2
  Vec3 origin = Vec3::Zero();
  double d = 0;  // voxel edge, metres
  std::size_t lin(int x, int y, int z) const {
    return (static_cast<std::size_t>(z) * g[1] + static_cast<std::size_t>(y)) * g[0] + static_cast<std::size_t>(x);
  }
  std::size_t size() const { return static_cast<std::size_t>(g[0]) * g[1] * g[2]; }
};

// Separating-axis test of a triangle against the cube of half size h at c;
// touching counts as overlap.
bool triangle_box_overlap(const Vec3& c, double h, Vec3 v0, Vec3 v1, Vec3 v2) {
  v0 -= c;
  v1 -= c;
  v2 -= c;
  const auto separated_on = [&](const Vec3& axis) {
    const double p0 = axis.dot(v0), p1 = axis.dot(v1), p2 = axis.dot(v2);
    const double r = h * (std::abs(axis.x()) + std::abs(axis.y()) + std::abs(axis.z()));
    return std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r;
  };
  for (int i = 0; i < 3; ++i)
    if (std::min({v0[i], v1[i], v2[i]}) > h || std::max({v0[i], v1[i], v2[i]}) < -h) return false;
  // The plane's axis before the edges': the voxels beside a triangle's
  // plane, which the callers visit for rounding's sake, fail there at once.
  const Vec3 e[3] = {v1 - v0, v2 - v1, v0 - v2};
  if (separated_on(e[0].cross(e[1]))) return false;
  for (const auto& edge : e)
    for (int j = 0; j < 3; ++j)
      if (separated_on(edge.cross(Vec3::Unit(j)))) return false;
  return true;
}

// Whether one of the three axes of `triangle_box_overlap` that are a
// triangle edge crossed with the k axis separates the triangle from the
// cube of half size h at c. Those axes have no k component, so their
// answer is that of every cube of the column through c along k.
bool column_separated(const Vec3& c, double h, Vec3 v0, Vec3 v1, Vec3 v2, int k) {
  v0 -= c;
  v1 -= c;
  v2 -= c;
  const Vec3 e[3] = {v1 - v0, v2 - v1, v0 - v2};
  for (const auto& edge : e) {
    const Vec3 axis = edge.cross(Vec3::Unit(k));
    const double p0 = axis.dot(v0), p1 = axis.dot(v1), p2 = axis.dot(v2);
    const double r = h * (std::abs(axis.x()) + std::abs(axis.y()) + std::abs(axis.z()));
    if (std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r) return true;
  }
  return false;
}

// Sutherland–Hodgman clipping of a polygon to an axis-aligned box.
void clip_to_box(std::vector<Vec3>& poly, const Vec3& lo, const Vec3& hi, std::vector<Vec3>& scratch) {
  for (int axis = 0; axis < 3 && !poly.empty(); ++axis)
    for (int side = 0; side < 2 && !poly.empty(); ++side) {
      const double bound = side == 0 ? lo[axis] : hi[axis];
      const auto inside = [&](const Vec3& p) { return side == 0 ? p[axis] >= bound : p[axis] <= bound; };
      scratch.clear();
      for (std::size_t k = 0; k < poly.size(); ++k) {
        const Vec3& a = poly[k];
        const Vec3& b = poly[(k + 1) % poly.size()];
        const bool ia = inside(a), ib = inside(b);
        if (ia) scratch.push_back(a);
        if (ia != ib) {
          const double t = (bound - a[axis]) / (b[axis] - a[axis]);
          Vec3 p = a + t * (b - a);
          p[axis] = bound;
          scratch.push_back(p);
        }
      }
      poly.swap(scratch);
    }
}

// Per-part tables: for each axis a (with b = a+1, c = a+2 mod 3), the voxel
// count of every layer along a and, per (layer, row along b), the extreme
// voxel indices along c.
struct PartTables {
  std::array<int, 3> mn{}, mx{};
  std::array<std::vector<int>, 3> layer_count;
  std::array<std::vector<std::pair<int, int>>, 3> rows;
  Vec3 variance = Vec3::Zero();
  std::size_t boundary = 0;

  int extent(int a) const { return mx[a] - mn[a] + 1; }
  const std::pair<int, int>& row(int a, int layer, int r) const {
    const int b = (a + 1) % 3;
    return rows[a][static_cast<std::size_t>(layer - mn[a]) * extent(b) + static_cast<std::size_t>(r - mn[b])];
  }
};

PartTables tables_of(const std::vector<Voxel>& voxels) {
  PartTables t;
  t.mn = {INT_MAX, INT_MAX, INT_MAX};
  t.mx = {INT_MIN, INT_MIN, INT_MIN};
  Vec3 sum = Vec3::Zero(), sum2 = Vec3::Zero();
  for (const auto& v : voxels)
    for (int a = 0; a < 3; ++a) {
      t.mn[a] = std::min(t.mn[a], v.c[a]);
      t.mx[a] = std::max(t.mx[a], v.c[a]);
    }
  for (int a = 0; a < 3; ++a) {
    const int b = (a + 1) % 3;
    t.layer_count[a].assign(static_cast<std::size_t>(t.extent(a)), 0);
    t.rows[a].assign(static_cast<std::size_t>(t.extent(a)) * t.extent(b), {INT_MAX, INT_MIN});
  }
  for (const auto& v : voxels) {
    for (int a = 0; a < 3; ++a) {
      const int b = (a + 1) % 3, c = (a + 2) % 3;
      ++t.layer_count[a][static_cast<std::size_t>(v.c[a] - t.mn[a])];
      auto& r = t.rows[a][static_cast<std::size_t>(v.c[a] - t.mn[a]) * t.extent(b) + static_cast<std::size_t>(v.c[b] - t.mn[b])];
      r.first = std::min(r.first, v.c[c]);
      r.second = std::max(r.second, v.c[c]);
      sum[a] += v.c[a];
      sum2[a] += static_cast<double>(v.c[a]) * v.c[a];
    }
    if (v.flags & kBoundary) ++t.boundary;
  }
  const double n = static_cast<double>(voxels.size());
  for (int a = 0; a < 3; ++a) t.variance[a] = sum2[a] / n - (sum[a] / n) * (sum[a] / n);
  return t;
}

// Corner points whose hull is the hull of every voxel of layers [l0, l1]
// along axis a: per row, the outer faces of its two extreme voxels.
void layer_range_points(const PartTables& t, int a, int l0, int l1, std::vector<Vec3>& out) {
  const int b = (a + 1) % 3, c = (a + 2) % 3;
  for (int l = l0; l <= l1; ++l)
    for (int r = t.mn[b]; r <= t.mx[b]; ++r) {
      const auto& ext = t.row(a, l, r);
      if (ext.first > ext.second) continue;
      for (int da = 0; da < 2; ++da)
        for (int db = 0; db < 2; ++db)
          for (int cc : {ext.first, ext.second + 1}) {
            Vec3 p;
            p[a] = l + da;
            p[b] = r + db;
            p[c] = cc;
            out.push_back(p);
          }
    }
}

// The section of layer l along a, laid on the plane a = at: per row (every
// `step`-th, and always the last), the corners of its extent.
void section_points(const PartTables& t, int a, int l, int at, int step, std::vector<Vec3>& out) {
  const int b = (a + 1) % 3, c = (a + 2) % 3;
  int last = INT_MIN;
  for (int r = t.mn[b]; r <= t.mx[b]; ++r)
    if (t.row(a, l, r).first <= t.row(a, l, r).second) last = r;
  int k = 0;
  for (int r = t.mn[b]; r <= t.mx[b]; ++r) {
    const auto& ext = t.row(a, l, r);
    if (ext.first > ext.second) continue;
    if (k++ % step != 0 && r != last) continue;
    for (int db = 0; db < 2; ++db)
      for (int cc : {ext.first, ext.second + 1}) {
        Vec3 p;
        p[a] = at;
        p[b] = r + db;
        p[c] = cc;
        out.push_back(p);
      }
  }
}

double hull_volume(const std::vector<Vec3>& pts) {
  if (pts.size() < 4) return 0;
  auto h = detail::compute_hull(pts);
  return h ? h->volume : 0;
}

// Keeps the first of each set of triangles with the same three corners in
// the same order, bit for bit, in `valid`'s order, when such repeats make
// up at least three quarters of the mesh (a file that repeats a few
// shapes). Each copy of a triangle that spans the mesh's box costs as much
// as the triangle, so such a file would pay that once per copy. A copy
// meets the same voxels and clips to the same points as the triangle it
// repeats, but the hull computer keeps one of the points that round to
// the same grid point by an order the copies take part in, so dropping
// them can move a hull vertex by a rounding step. Meshes that repeat a
// few of their triangles, as real ones do (a doubled surface at most), are
// decomposed with every triangle, as they always were, and the cache files
// already written for them stay true.
void drop_repeated_triangles(const zorvane_mesh::MeshData& mesh, std::vector<std::uint32_t>& valid) {
  using Key = std::array<std::uint64_t, 9>;
  const auto key_of = [&](std::uint32_t t) {
    Key key;
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j) key[3 * k + j] = std::bit_cast<std::uint64_t>(mesh.vertices[mesh.triangles[t][k]][j]);
    return key;
  };
  std::vector<std::pair<Key, std::uint32_t>> keyed;
  keyed.reserve(valid.size());
  for (std::uint32_t t : valid) keyed.emplace_back(key_of(t), t);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint8_t> repeated(mesh.triangles.size(), 0);
  std::size_t repeats = 0;
  for (std::size_t i = 1; i < keyed.size(); ++i)
    if (keyed[i].first == keyed[i - 1].first) {
      repeated[keyed[i].second] = 1;
      ++repeats;
    }
  if (4 * repeats >= 3 * valid.size()) std::erase_if(valid, [&](std::uint32_t t) { return repeated[t] != 0; });
}

// Points a part's exact hull gathers before they are cut down to their
// hull; far above what the surface of an ordinary mesh gives a part.
constexpr std::size_t kHullBatch = std::size_t{1} << 19;

struct Plane {
  int axis = -1;
  int layer = 0;  // left side: voxel index along axis <= layer
};

class Decomposer {
 public:
  Decomposer(const DecomposeParameters& p) : params_(p) {}

  Decomposition run(const zorvane_mesh::MeshData& mesh);

 private:
  bool voxelise(const zorvane_mesh::MeshData& mesh);
  // Cost of cutting a part at (axis, layer); lower is better.
  double cut_cost(const PartTables& t, const std::vector<Vec3>& hull_pts, const Plane& plane, int hull_step,
                  double alpha, double beta, int preferred, double w);
  // The hull of the mesh triangles clipped to the part's voxels, together
  // with the corners of its inside voxels on the part's border.
  PointSet exact_hull(const std::vector<Voxel>& part, std::uint32_t id, const zorvane_mesh::MeshData& mesh,
                      const std::vector<std::uint32_t>& owner) const;
  // Marks the voxels the triangle (a, b, c in grid units, normal n leaning
  // most on axis k, voxel box i0..i1) meets in `met_`.
  void mark_met(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& n, int k, const std::array<int, 3>& i0,
                const std::array<int, 3>& i1);
  // The hull of the part's voxels, held to the mesh's box.
  PointSet voxel_hull(const std::vector<Voxel>& part) const;

  DecomposeParameters params_;
  Grid grid_;
  std::vector<Voxel> voxels_;
  std::vector<std::uint32_t> tri_offset_;  // CSR by grid index: triangles meeting each voxel
  std::vector<std::uint32_t> tri_list_;
  // Set once the triangles meet voxels more than `max_meetings` times:
  // from then on only which voxels meet the mesh is kept (`met_`, by grid
  // index), not by which triangles, and the parts' hulls come from their
  // voxels.
  bool coarse_ = false;
  std::vector<std::uint8_t> met_;
  // While coarse: the voxels not met yet, summed over boxes from the grid's
  // corner (`unmet_sum_`, (n+1)³ by corner index), as of a few thousand
  // triangles ago. Marks are only ever added, so a box that held none then
  // holds none now, and a triangle inside it would mark nothing: most of a
  // large soup's triangles, once the first few thousand have passed.
  std::vector<std::int32_t> unmet_sum_;
  std::size_t since_sum_ = 0;
  void sum_unmet();
  bool all_met(const std::array<int, 3>& i0, const std::array<int, 3>& i1) const;
  Vec3 lo_ = Vec3::Zero(), hi_ = Vec3::Zero();  // the box of the mesh's usable triangles, metres
  double volume_ch0_ = 0;
  std::vector<Vec3> scratch_left_, scratch_right_;
  // A large mesh takes seconds: its caller may stop it between triangles,
  // cuts and parts.
  mutable zorvane_base::InterruptPoller poller_;
};

bool Decomposer::voxelise(const zorvane_mesh::MeshData& mesh) {
  const std::size_t nv = mesh.vertices.size();
  std::vector<std::uint32_t> valid;
  Vec3 lo = Vec3::Constant(INFINITY), hi = Vec3::Constant(-INFINITY);
  for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
    const auto& tri = mesh.triangles[t];
    bool ok = tri[0] < nv && tri[1] < nv && tri[2] < nv;
    for (int k = 0; ok && k < 3; ++k)
      for (double x : mesh.vertices[tri[k]]) ok = ok && std::isfinite(x);
    if (!ok) continue;
    valid.push_back(t);
    for (int k = 0; k < 3; ++k) {
      const auto& v = mesh.vertices[tri[k]];
      lo = lo.cwiseMin(Vec3(v[0], v[1], v[2]));
      hi = hi.cwiseMax(Vec3(v[0], v[1], v[2]));
    }
  }
  if (valid.empty()) return false;
  drop_repeated_triangles(mesh, valid);
  lo_ = lo;
  hi_ = hi;
  const Vec3 ext = hi - lo;
  const double longest = ext.maxCoeff();
  if (!(longest > 0) || !std::isfinite(longest)) return false;
  const int res = static_cast<int>(std::max<std::uint32_t>(params_.resolution, 1));
  grid_.d = longest / res;
  for (int a = 0; a < 3; ++a) {
    grid_.n[a] = std::clamp(static_cast<int>(std::ceil(ext[a] / grid_.d)), 1, res);
    grid_.g[a] = grid_.n[a] + 2;
  }
  grid_.origin = lo - Vec3::Constant(grid_.d);

  // Surface voxels and the triangles meeting each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (grid index, triangle)
  const auto to_grid = [&](std::uint32_t vi) {
    const auto& v = mesh.vertices[vi];
    return Vec3((Vec3(v[0], v[1], v[2]) - grid_.origin) / grid_.d);
  };
  for (std::uint32_t t : valid) {
    poller_.tick();
    const auto& tri = mesh.triangles[t];
    const Vec3 a = to_grid(tri[0]), b = to_grid(tri[1]), c = to_grid(tri[2]);
    std::array<int, 3> i0{}, i1{};
    for (int k = 0; k < 3; ++k) {
      i0[k] = std::clamp(static_cast<int>(std::ceil(std::min({a[k], b[k], c[k]}))) - 1, 1, grid_.n[k]);
      i1[k] = std::clamp(static_cast<int>(std::floor(std::max({a[k], b[k], c[k]}))), 1, grid_.n[k]);
    }
    // Only the voxels the triangle's plane passes through can meet it, so
    // along the axis the normal leans on most, each column of the box
    // visits the few layers the plane crosses there (a voxel or two either
    // side for rounding) instead of the whole box: a large triangle costs
    // its area in voxels, not the volume of its box. The exact test still
    // decides; this only skips voxels it would refuse.
    const Vec3 n = (b - a).cross(c - a);
    int k = 0;
    if (std::abs(n.y()) > std::abs(n[k])) k = 1;
    if (std::abs(n.z()) > std::abs(n[k])) k = 2;
    if (coarse_) {
      if (since_sum_++ % 4096 == 0) sum_unmet();
      if (!all_met(i0, i1)) mark_met(a, b, c, n, k, i0, i1);
      continue;
    }
    const int u = (k + 1) % 3, v = (k + 2) % 3;
    const bool flat = n[k] != 0 && std::isfinite(n[k]);
    std::array<int, 3> q{};
    for (q[v] = i0[v]; q[v] <= i1[v]; ++q[v])
      for (q[u] = i0[u]; q[u] <= i1[u]; ++q[u]) {
        int k0 = i0[k], k1 = i1[k];
        if (flat) {
          // The plane's height along k over the column's four corners.
          double lo_k = INFINITY, hi_k = -INFINITY;
          for (int du = 0; du < 2; ++du)
            for (int dv = 0; dv < 2; ++dv) {
              const double h = a[k] - (n[u] * (q[u] + du - a[u]) + n[v] * (q[v] + dv - a[v])) / n[k];
              lo_k = std::min(lo_k, h);
              hi_k = std::max(hi_k, h);
            }
          if (std::isfinite(lo_k) && std::isfinite(hi_k)) {
            k0 = std::max(k0, static_cast<int>(std::clamp(std::floor(lo_k) - 1, -1.0, static_cast<double>(INT_MAX))));
            k1 = std::min(k1, static_cast<int>(std::clamp(std::floor(hi_k) + 1, -1.0, static_cast<double>(INT_MAX))));
          }
        }
        for (q[k] = k0; q[k] <= k1; ++q[k])
          if (triangle_box_overlap(Vec3(q[0] + 0.5, q[1] + 0.5, q[2] + 0.5), 0.5, a, b, c))
            pairs.emplace_back(static_cast<std::uint32_t>(grid_.lin(q[0], q[1], q[2])), t);
      }
    if (pairs.size() > params_.max_meetings) {
      // Each meeting costs the exact hulls a clipped triangle, about 3 µs
      // and a few points of tens of bytes (a soup of 10,000 triangles has
      // ten million): keep which voxels are met and drop the rest.
      coarse_ = true;
      met_.assign(grid_.size(), 0);
      for (const auto& p : pairs) met_[p.first] = 1;
      pairs = {};
    }
  }
  if (!coarse_) {
    tri_offset_.assign(grid_.size() + 1, 0);
    for (const auto& p : pairs) ++tri_offset_[p.first + 1];
    for (std::size_t i = 1; i < tri_offset_.size(); ++i) tri_offset_[i] += tri_offset_[i - 1];
    tri_list_.resize(pairs.size());
    std::vector<std::uint32_t> fill(tri_offset_.begin(), tri_offset_.end() - 1);
    for (const auto& p : pairs) tri_list_[fill[p.first]++] = p.second;
  }
  const auto on_mesh = [&](std::size_t li) {
    return coarse_ ? met_[li] != 0 : tri_offset_[li + 1] > tri_offset_[li];
  };

  // Flood fill the outside from a padding corner; the rest is the solid.
  std::vector<std::uint8_t> outside(grid_.size(), 0);
  std::vector<std::size_t> stack{0};
  outside[0] = 1;
  while (!stack.empty()) {
    const std::size_t li = stack.back();
    stack.pop_back();
    const int x = static_cast<int>(li % grid_.g[0]);
    const int y = static_cast<int>((li / grid_.g[0]) % grid_.g[1]);
    const int z = static_cast<int>(li / (static_cast<std::size_t>(grid_.g[0]) * grid_.g[1]));
    const int nb[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z}, {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
    for (const auto& q : nb) {
      if (q[0] < 0 || q[1] < 0 || q[2] < 0 || q[0] >= grid_.g[0] || q[1] >= grid_.g[1] || q[2] >= grid_.g[2]) continue;
      const std::size_t lq = grid_.lin(q[0], q[1], q[2]);
      if (outside[lq] || on_mesh(lq)) continue;
      outside[lq] = 1;
      stack.push_back(lq);
    }
  }
  for (int z = 1; z <= grid_.n[2]; ++z)
    for (int y = 1; y <= grid_.n[1]; ++y)
      for (int x = 1; x <= grid_.n[0]; ++x) {
        const std::size_t li = grid_.lin(x, y, z);
        if (outside[li]) continue;
        const std::uint8_t flags = on_mesh(li) ? (kOnMesh | kBoundary) : 0;
        voxels_.push_back({{x, y, z}, flags});
      }
  return !voxels_.empty();
}

void Decomposer::sum_unmet() {
  const std::array<int, 3> m{grid_.n[0] + 1, grid_.n[1] + 1, grid_.n[2] + 1};
  unmet_sum_.assign(static_cast<std::size_t>(m[0]) * m[1] * m[2], 0);
  const auto at = [&](int x, int y, int z) {
    return (static_cast<std::size_t>(z) * m[1] + static_cast<std::size_t>(y)) * m[0] + static_cast<std::size_t>(x);
  };
  for (int z = 1; z < m[2]; ++z)
    for (int y = 1; y < m[1]; ++y)
      for (int x = 1; x < m[0]; ++x)
        unmet_sum_[at(x, y, z)] = (met_[grid_.lin(x, y, z)] ? 0 : 1) + unmet_sum_[at(x - 1, y, z)] +
                                  unmet_sum_[at(x, y - 1, z)] + unmet_sum_[at(x, y, z - 1)] -
                                  unmet_sum_[at(x - 1, y - 1, z)] - unmet_sum_[at(x - 1, y, z - 1)] -
                                  unmet_sum_[at(x, y - 1, z - 1)] + unmet_sum_[at(x - 1, y - 1, z - 1)];
}

bool Decomposer::all_met(const std::array<int, 3>& i0, const std::array<int, 3>& i1) const {
  const std::array<int, 3> m{grid_.n[0] + 1, grid_.n[1] + 1, grid_.n[2] + 1};
  const auto s = [&](int x, int y, int z) {
    return unmet_sum_[(static_cast<std::size_t>(z) * m[1] + static_cast<std::size_t>(y)) * m[0] + static_cast<std::size_t>(x)];
  };
  const int x0 = i0[0] - 1, y0 = i0[1] - 1, z0 = i0[2] - 1, x1 = i1[0], y1 = i1[1], z1 = i1[2];
  return s(x1, y1, z1) - s(x0, y1, z1) - s(x1, y0, z1) - s(x1, y1, z0) + s(x0, y0, z1) + s(x0, y1, z0) +
             s(x1, y0, z0) - s(x0, y0, z0) ==
         0;
}

void Decomposer::mark_met(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& n, int k,
                          const std::array<int, 3>& i0, const std::array<int, 3>& i1) {
  // The plane's height along k is linear over the columns, h = h0 + su u +
  // sv v (|su|, |sv| <= 1, k being the normal's largest axis), so the
  // heights over a square of columns are one sum at a corner plus the
  // slopes' lower or upper parts. A layer is visited when its span comes
  // within kSlack of them: far beyond rounding, far below a voxel.
  constexpr double kSlack = 1e-6;
  constexpr double kTop = INT_MAX;
  const int u = (k + 1) % 3, v = (k + 2) % 3;
  double su = 0, sv = 0, h0 = 0;
  bool flat = n[k] != 0 && std::isfinite(n[k]);
  if (flat) {
    su = -n[u] / n[k];
    sv = -n[v] / n[k];
    h0 = a[k] - su * a[u] - sv * a[v];
    flat = std::isfinite(su) && std::isfinite(sv) && std::isfinite(h0);
  }
  // Layers [k0, k1] the plane may meet over columns [u0, u0 + wu) × [v0, v0 + wv).
  const auto layers = [&](int u0, int wu, int v0, int wv, double slack) {
    int k0 = i0[k], k1 = i1[k];
    if (flat) {
      const double h = h0 + su * u0 + sv * v0, du = su * wu, dv = sv * wv;
      const double lo_h = h + std::min(du, 0.0) + std::min(dv, 0.0) - slack;
      const double hi_h = h + std::max(du, 0.0) + std::max(dv, 0.0) + slack;
      k0 = std::max(k0, static_cast<int>(std::clamp(std::floor(lo_h), -1.0, kTop)));
      k1 = std::min(k1, static_cast<int>(std::clamp(std::floor(hi_h), -1.0, kTop)));
    }
    return std::pair{k0, k1};
  };
  const double low = std::min(su, 0.0) + std::min(sv, 0.0), high = std::max(su, 0.0) + std::max(sv, 0.0);
  const std::size_t stride_k = k == 0 ? 1 : k == 1 ? static_cast<std::size_t>(grid_.g[0])
                                                   : static_cast<std::size_t>(grid_.g[0]) * grid_.g[1];
  // Tiles of 8 × 8 columns whose layers are all met are passed over whole:
  // once a soup's triangles have crossed a region, the later ones there
  // cost a look-up each. The tile's layers take more slack than a
  // column's, so rounding cannot leave a voxel of its columns outside.
  constexpr int kTile = 8;
  std::array<int, 3> q{}, t0{}, t1{};
  for (int tv = i0[v]; tv <= i1[v]; tv += kTile)
    for (int tu = i0[u]; tu <= i1[u]; tu += kTile) {
      const int wu = std::min(kTile, i1[u] + 1 - tu), wv = std::min(kTile, i1[v] + 1 - tv);
      const auto [tk0, tk1] = layers(tu, wu, tv, wv, 10 * kSlack);
      if (tk0 > tk1) continue;
      t0[u] = tu, t1[u] = tu + wu - 1, t0[v] = tv, t1[v] = tv + wv - 1, t0[k] = tk0, t1[k] = tk1;
      if (all_met(t0, t1)) continue;
      for (q[v] = t0[v]; q[v] <= t1[v]; ++q[v])
        for (q[u] = t0[u]; q[u] <= t1[u]; ++q[u]) {
          // As `layers` for one column, spelt out: this is the inner loop.
          int k0 = i0[k], k1 = i1[k];
          if (flat) {
            const double h = h0 + su * q[u] + sv * q[v];
            k0 = std::max(k0, static_cast<int>(std::clamp(std::floor(h + low - kSlack), -1.0, kTop)));
            k1 = std::min(k1, static_cast<int>(std::clamp(std::floor(h + high + kSlack), -1.0, kTop)));
          }
          q[k] = k0;
          bool column_open = false;  // its edge axes were tested and passed
          for (std::size_t li = grid_.lin(q[0], q[1], q[2]); q[k] <= k1; ++q[k], li += stride_k) {
            if (met_[li]) continue;
            const Vec3 centre(q[0] + 0.5, q[1] + 0.5, q[2] + 0.5);
            if (!column_open) {
              // Beside the triangle's edges a column stays unmet however
              // many triangles pass: one test settles all its voxels.
              if (column_separated(centre, 0.5, a, b, c, k)) break;
              column_open = true;
            }
            if (triangle_box_overlap(centre, 0.5, a, b, c)) met_[li] = 1;
          }
        }
    }
}

double Decomposer::cut_cost(const PartTables& t, const std::vector<Vec3>& hull_pts, const Plane& plane,
                            int hull_step, double alpha, double beta, int preferred, double w) {
  const int a = plane.axis;
  const int at = plane.layer + 1;  // the plane's coordinate in corner units
  double vol_left = 0, vol_right = 0;
  for (int l = t.mn[a]; l <= t.mx[a]; ++l)
    (l <= plane.layer ? vol_left : vol_right) += t.layer_count[a][static_cast<std::size_t>(l - t.mn[a])];
  auto& left = scratch_left_;
  auto& right = scratch_right_;
  left.clear();
  right.clear();
  if (params_.convex_hull_approximation) {
    // The parent's hull vertices on each side plus the part's own section
    // at the cut.
    for (const auto& p : hull_pts) {
      if (p[a] <= at) left.push_back(p);
      if (p[a] >= at) right.push_back(p);
    }
    section_points(t, a, plane.layer, at, hull_step, left);
    section_points(t, a, plane.layer + 1, at, hull_step, right);
  } else {
    layer_range_points(t, a, t.mn[a], plane.layer, left);
    layer_range_points(t, a, plane.layer + 1, t.mx[a], right);
  }
  const double ch_left = hull_volume(left), ch_right = hull_volume(right);
  const double concavity = (std::abs(ch_left - vol_left) + std::abs(ch_right - vol_right)) / volume_ch0_;
  const double balance = alpha * std::abs(vol_left - vol_right) / volume_ch0_;
  const double symmetry = beta * (a == preferred ? w : 0.0);
  return concavity + balance + symmetry;
}

PointSet Decomposer::exact_hull(const std::vector<Voxel>& part, std::uint32_t id, const zorvane_mesh::MeshData& mesh,
                                const std::vector<std::uint32_t>& owner) const {
  std::vector<Vec3> pts, poly, scratch;
  std::size_t batch = kHullBatch;
  for (const auto& v : part) {
    poller_.tick();
    const std::size_t li = grid_.lin(v.c[0], v.c[1], v.c[2]);
    const Vec3 lo = grid_.origin + grid_.d * Vec3(v.c[0], v.c[1], v.c[2]);
    const Vec3 hi = grid_.origin + grid_.d * Vec3(v.c[0] + 1, v.c[1] + 1, v.c[2] + 1);
    if (!(v.flags & kOnMesh)) {
      // A voxel wholly inside the solid: its corners are inside the mesh too.
      // Those on the part's border fill the part up to its cut faces, which
      // the surface triangles alone leave open (a part cut out of the
      // interior has no triangle at all).
      bool border = false;
      for (int a = 0; a < 3 && !border; ++a)
        for (int step : {-1, 1}) {
          auto c = v.c;
          c[a] += step;
          if (owner[grid_.lin(c[0], c[1], c[2])] != id) border = true;
        }
      if (border)
        for (int k = 0; k < 8; ++k) pts.emplace_back(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z());
      continue;
    }
    for (std::uint32_t k = tri_offset_[li]; k < tri_offset_[li + 1]; ++k) {
      const auto& tri = mesh.triangles[tri_list_[k]];
      poly.clear();
      for (auto vi : tri) poly.emplace_back(mesh.vertices[vi][0], mesh.vertices[vi][1], mesh.vertices[vi][2]);
      clip_to_box(poly, lo, hi, scratch);
      pts.insert(pts.end(), poly.begin(), poly.end());
    }
    if (pts.size() >= batch) {
      // A part crossed by many triangles (a triangle soup filling its box)
      // gathers points by the million, and the hull computer needs a few
      // hundred bytes per point: keep only the hull of those so far, whose
      // hull with the rest is the part's hull. The next cut waits until
      // the points have doubled, so points that are nearly all hull (a
      // finely meshed sphere) are not cut again and again.
      if (auto hull = detail::compute_hull(pts)) pts = std::move(hull->vertices);
      batch = std::max(kHullBatch, 2 * pts.size());
    }
  }
  PointSet out;
  if (auto hull = detail::compute_hull(pts))
    for (const auto& p : hull->vertices) out.push_back({p.x(), p.y(), p.z()});
  return out;
}

PointSet Decomposer::voxel_hull(const std::vector<Voxel>& part) const {
  // Corners in grid units; corner c of axis a lies at origin + c d. The
  // first and last corners stand for the box's own faces, which the grid
  // reaches only up to rounding (or passes, on the shorter axes): every
  // corner is held to the box, so the parts together span it exactly.
  const PartTables t = tables_of(part);
  std::vector<Vec3> corners;
  layer_range_points(t, 0, t.mn[0], t.mx[0], corners);
  for (Vec3& p : corners)
    for (int a = 0; a < 3; ++a) {
      const double c = p[a];
      p[a] = c <= 1                 ? lo_[a]
             : c >= grid_.n[a] + 1 ? hi_[a]
                                    : std::clamp(grid_.origin[a] + c * grid_.d, lo_[a], hi_[a]);
    }
  PointSet out;
  if (auto hull = detail::compute_hull(corners))
    for (const auto& p : hull->vertices) out.push_back({p.x(), p.y(), p.z()});
  return out;
}

Decomposition Decomposer::run(const zorvane_mesh::MeshData& mesh) {
  if (!voxelise(mesh)) return {};
  std::vector<std::vector<Voxel>> pending;
  pending.push_back(std::move(voxels_));
  std::vector<std::vector<Voxel>> done;
  const int max_depth =
      params_.max_convex_hulls <= 1 ? 0 : static_cast<int>(std::ceil(std::log2(static_cast<double>(params_.max_convex_hulls))));
  const int plane_step = static_cast<int>(std::max<std::uint32_t>(params_.plane_downsampling, 1));
  const int hull_step = static_cast<int>(std::max<std::uint32_t>(params_.convex_hull_downsampling, 1));
  bool first = true;
  std::vector<Vec3> hull_src;
  for (int depth = 0; depth < max_depth && !pending.empty(); ++depth) {
    std::vector<std::vector<Voxel>> next;
    for (auto& part : pending) {
      if (part.empty()) continue;
      const PartTables t = tables_of(part);
      hull_src.clear();
      layer_range_points(t, 0, t.mn[0], t.mx[0], hull_src);
      const auto hull = detail::compute_hull(hull_src);
      const double volume = static_cast<double>(part.size());
      const double volume_ch = hull ? hull->volume : volume;
      if (first) {
        volume_ch0_ = std::max(volume_ch, volume);
        first = false;
      }
      const double concavity = std::abs(volume_ch - volume) / volume_ch0_;
      // Concavity measured on voxels is noisy where the part's surface cuts
      // through voxels. The voxel volume and the voxel hull carry the same
      // surface voxels, so their difference is far less noisy than either;
      // a quarter of the surface-voxel volume keeps parts from splitting on
      // that noise while real concavities (an L-shaped block) still split.
      const double error = 0.25 * 1.01 * static_cast<double>(t.boundary) / volume_ch0_;
      const bool splittable = t.extent(0) > 1 || t.extent(1) > 1 || t.extent(2) > 1;
      if (!(concavity > params_.concavity && concavity > error) || !splittable) {
        done.push_back(std::move(part));
        continue;
      }
      // The preferred axis is the one about which the part is most nearly
      // symmetric (the other two variances are closest); w grows with that
      // symmetry and weighs the symmetry term of the cut cost.
      const Vec3& e = t.variance;
      const double vx = (e.y() - e.z()) * (e.y() - e.z());
      const double vy = (e.x() - e.z()) * (e.x() - e.z());
      const double vz = (e.x() - e.y()) * (e.x() - e.y());
      int preferred;
      double w;
      if (vx < vy && vx < vz) {
        preferred = 0;
        const double s = e.y() * e.y() + e.z() * e.z();
        w = s == 0 ? 0 : 1 - vx / s;
      } else if (vy < vx && vy < vz) {
        preferred = 1;
        const double s = e.x() * e.x() + e.z() * e.z();
        w = s == 0 ? 0 : 1 - vy / s;
      } else {
        preferred = 2;
        const double s = e.x() * e.x() + e.y() * e.y();
        w = s == 0 ? 0 : 1 - vz / s;
      }
      const std::vector<Vec3>& hull_pts = hull ? hull->vertices : hull_src;
      const double alpha = concavity * params_.alpha, beta = concavity * params_.beta;
      Plane best;
      double best_cost = INFINITY;
      for (int a = 0; a < 3; ++a)
        for (int l = t.mn[a]; l < t.mx[a]; l += plane_step) {
          poller_.tick();
          const double cost = cut_cost(t, hull_pts, {a, l}, hull_step, alpha, beta, preferred, w);
          if (cost < best_cost) {
            best_cost = cost;
            best = {a, l};
          }
        }
      if (best.axis < 0) {
        done.push_back(std::move(part));
        continue;
      }
      if (plane_step > 1 || hull_step > 1) {
        // Refine around the coarse choice at full resolution.
        const Plane coarse = best;
        best_cost = INFINITY;
        const int a = coarse.axis;
        for (int l = std::max(t.mn[a], coarse.layer - plane_step); l <= std::min(t.mx[a] - 1, coarse.layer + plane_step);
             ++l) {
          const double cost = cut_cost(t, hull_pts, {a, l}, 1, alpha, beta, preferred, w);
          if (cost < best_cost) {
            best_cost = cost;
            best = {a, l};
          }
        }
      }
      std::vector<Voxel> left, right;
      for (Voxel v : part) {
        const int c = v.c[best.axis];
        if (c <= best.layer) {
          if (c == best.layer) v.flags |= kBoundary;
          left.push_back(v);
        } else {
          if (c == best.layer + 1) v.flags |= kBoundary;
          right.push_back(v);
        }
      }
      next.push_back(std::move(left));
      next.push_back(std::move(right));
    }
    pending = std::move(next);
  }
  for (auto& part : pending)
    if (!part.empty()) done.push_back(std::move(part));

  std::vector<std::uint32_t> owner(grid_.size(), UINT32_MAX);
  for (std::uint32_t id = 0; id < done.size(); ++id)
    for (const auto& v : done[id]) owner[grid_.lin(v.c[0], v.c[1], v.c[2])] = id;
  Decomposition out;
  out.reserve(done.size());
  for (std::uint32_t id = 0; id < done.size(); ++id) {
    poller_.tick();
    out.push_back(coarse_ ? voxel_hull(done[id]) : exact_hull(done[id], id, mesh, owner));
  }
  return out;
}

}  // namespace

Decomposition decompose_with(const zorvane_mesh::MeshData& mesh, const DecomposeParameters& params) {
  Decomposer d(params);
  return d.run(mesh);
}

Decomposition decompose(const zorvane_mesh::MeshData& mesh) { return decompose_with(mesh, DecomposeParameters{}); }

}  // namespace zorvane_collide::mesh
