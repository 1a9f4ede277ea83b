#include "zorvane_collide/detail/hull_search.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace zorvane_collide::detail {
namespace {

using Eigen::Vector3d;

// The scan's own expression and order of evaluation, so that ties and
// rounding come out the same.
double dot(const Vector3d& p, const Vector3d& d) { return p.x() * d.x() + p.y() * d.y() + p.z() * d.z(); }
double dot(const GridVertex& p, const Vector3d& d) { return p.x * d.x() + p.y * d.y() + p.z * d.z(); }

// Cube-map cell of a direction with a non-zero component.
std::size_t cell_of(const Vector3d& d) {
  const Vector3d a = d.cwiseAbs();
  int axis = 0;
  if (a.y() > a[axis]) axis = 1;
  if (a.z() > a[axis]) axis = 2;
  const int face = 2 * axis + (d[axis] < 0 ? 1 : 0);
  // The cell only picks where a walk starts, so one reciprocal serves both
  // coordinates.
  const double scale = 0.5 * HullSearch::kCells / a[axis];
  const auto cell = [&](double c) {
    const int i = static_cast<int>((c + a[axis]) * scale);
    return std::clamp(i, 0, HullSearch::kCells - 1);
  };
  const int u = cell(d[(axis + 1) % 3]);
  const int v = cell(d[(axis + 2) % 3]);
  return static_cast<std::size_t>((face * HullSearch::kCells + u) * HullSearch::kCells + v);
}

// Climbs on the grid from v: moves to the highest neighbour while one is
// higher. Sets runner_up to the highest neighbour of the top it returns.
std::uint32_t climb(const HullSearch& s, std::uint32_t v, const Vector3d& d, double& gv, double& runner_up) {
  const auto& g = s.grid;
  gv = dot(g[v], d);
  for (;;) {
    std::uint32_t next = v;
    double g_next = gv;
    runner_up = -std::numeric_limits<double>::infinity();
    for (std::uint32_t k = s.neighbour_start[v]; k < s.neighbour_start[v + 1]; ++k) {
      const std::uint32_t u = s.neighbours[k];
      const double gu = dot(g[u], d);
      runner_up = std::max(runner_up, gu);
      if (gu > g_next) {
        g_next = gu;
        next = u;
      }
    }
    if (next == v) return v;
    v = next;
    gv = g_next;
  }
}

// Neighbours across face edges, each listed once, in increasing order;
// false when a loop names a vertex out of range or one twice in a row, or
// leaves a vertex out.
bool list_neighbours(HullSearch& s, std::span<const std::vector<std::uint32_t>> faces, std::size_t n) {
  // Counted, placed, then sorted and made unique in place (every edge
  // comes twice, once from each of its faces). Two arrays rather than a
  // list per vertex: a hull of a fine mesh has tens of thousands.
  std::vector<std::uint32_t> count(n + 1, 0);
  for (const auto& loop : faces)
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const std::uint32_t a = loop[k], b = loop[(k + 1) % loop.size()];
      if (a >= n || b >= n || a == b) return false;
      ++count[a + 1];
      ++count[b + 1];
    }
  for (std::size_t i = 0; i < n; ++i) count[i + 1] += count[i];
  std::vector<std::uint32_t> listed(count[n]);
  std::vector<std::uint32_t> fill(count.begin(), count.end() - 1);
  for (const auto& loop : faces)
    for (std::size_t k = 0; k < loop.size(); ++k) {
      const std::uint32_t a = loop[k], b = loop[(k + 1) % loop.size()];
      listed[fill[a]++] = b;
      listed[fill[b]++] = a;
    }
  s.neighbour_start.reserve(n + 1);
  s.neighbours.reserve(listed.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto first = listed.begin() + count[i], last = listed.begin() + count[i + 1];
    if (first == last) return false;  // a vertex on no face: the walk could never reach it
    std::sort(first, last);
    s.neighbour_start.push_back(static_cast<std::uint32_t>(s.neighbours.size()));
    std::unique_copy(first, last, std::back_inserter(s.neighbours));
  }
  s.neighbour_start.push_back(static_cast<std::uint32_t>(s.neighbours.size()));
  return true;
}

// Whether kept lists and starts fit a hull of n vertices (see KeptSearch).
bool fits(const KeptSearch& kept, std::size_t n) {
  const auto& first = kept.neighbour_start;
  if (first.size() != n + 1 || first[0] != 0 || first[n] != kept.neighbours.size()) return false;
  if (kept.start.size() != HullSearch{}.start.size()) return false;
  for (std::size_t v = 0; v < n; ++v) {
    if (first[v + 1] <= first[v] || first[v + 1] > kept.neighbours.size()) return false;
    std::uint32_t previous = 0;
    for (std::uint32_t k = first[v]; k < first[v + 1]; ++k) {
      const std::uint32_t u = kept.neighbours[k];
      if (u >= n || u == v || (k > first[v] && u <= previous)) return false;
      previous = u;
    }
  }
  return std::all_of(kept.start.begin(), kept.start.end(), [&](std::uint32_t v) { return v < n; });
}

}  // namespace

std::uint32_t support_scan(std::span<const Vector3d> points, const Vector3d& d) {
  double best = -std::numeric_limits<double>::infinity();
  std::int64_t index = -1;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double v = dot(points[i], d);
    if (v > best) {
      best = v;
      index = static_cast<std::int64_t>(i);
    }
  }
  return index < 0 ? 0u : static_cast<std::uint32_t>(index);
}

HullSearch build_hull_search(std::span<const Vector3d> points, std::span<const Vector3d> grid,
                             std::span<const std::vector<std::uint32_t>> faces, const KeptSearch* kept) {
  HullSearch s;
  const std::size_t n = points.size();
  if (grid.size() != n || n == 0) return s;
  const bool take = kept != nullptr && fits(*kept, n);
  if (take) {
    s.neighbour_start.assign(kept->neighbour_start.begin(), kept->neighbour_start.end());
    s.neighbours.assign(kept->neighbours.begin(), kept->neighbours.end());
  } else if (!list_neighbours(s, faces, n)) {
    return {};
  }
  double largest = 0;
  s.grid.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double offset = (points[i] - grid[i]).cwiseAbs().maxCoeff();
    s.grid.push_back({grid[i].x(), grid[i].y(), grid[i].z(), offset});
    s.grid_offset = std::max(s.grid_offset, offset);
    largest = std::max({largest, grid[i].cwiseAbs().maxCoeff(), points[i].cwiseAbs().maxCoeff()});
  }
  // A dot product of three terms is off by at most a few units in the last
  // place of the largest term; 64 leaves ample room.
  s.rounding = 64 * std::numeric_limits<double>::epsilon() * largest;
  if (take) {
    std::copy(kept->start.begin(), kept->start.end(), s.start.begin());
    return s;
  }
  // Each cell's start is where a climb along its centre direction ends,
  // beginning from the previous cell's start: neighbouring cells mostly
  // share their top, so the table costs a few steps a cell rather than a
  // scan of every vertex. Any vertex would do as a start (the search is
  // exact from anywhere); a near one keeps the walks short.
  std::uint32_t previous = 0;
  for (int face = 0; face < 6; ++face)
    for (int u = 0; u < HullSearch::kCells; ++u)
      for (int v = 0; v < HullSearch::kCells; ++v) {
        const int axis = face / 2;
        Vector3d d = Vector3d::Zero();
        d[axis] = face % 2 == 0 ? 1.0 : -1.0;
        d[(axis + 1) % 3] = (u + 0.5) * 2.0 / HullSearch::kCells - 1.0;
        d[(axis + 2) % 3] = (v + 0.5) * 2.0 / HullSearch::kCells - 1.0;
        double top = 0, runner_up = 0;
        previous = climb(s, previous, d, top, runner_up);
        s.start[cell_of(d)] = previous;
      }
  return s;
}

std::uint32_t support_index(const HullSearch& s, std::span<const Vector3d> points, const Vector3d& d) {
  const double norm1 = std::abs(d.x()) + std::abs(d.y()) + std::abs(d.z());
  if (s.empty() || !(norm1 > 0) || !std::isfinite(norm1)) return support_scan(points, d);
  const auto& g = s.grid;
  double gv = 0, runner_up = 0;  // runner_up: the highest neighbour of v, once v is the top
  const std::uint32_t v = climb(s, s.start[cell_of(d)], d, gv, runner_up);
  // An exact vertex beats v only if its grid value comes within v's offset
  // plus its own (at most the largest), times |d|₁, of v's.
  const double threshold = gv - (g[v].offset + s.grid_offset + 4 * s.rounding) * norm1;
  // No neighbour within reach: v alone is the patch, and the winner.
  if (runner_up < threshold) return v;
  // Flood the patch of vertices within reach of the exact winner and
  // compare them exactly; the patch is small, so a short list on the stack
  // does, and a patch too large for it falls back to the scan.
  constexpr std::size_t kPatch = 128;
  std::array<std::uint32_t, kPatch> patch;
  std::size_t size = 0;
  patch[size++] = v;
  // Membership through the list while the patch is short (most are a few
  // vertices), then by a bit per vertex where the hull is small enough for
  // the bits to sit on the stack (a flat face of a fine mesh floods a patch
  // of dozens of vertices, and a search through the list for each
  // neighbour would cost the square of that).
  constexpr std::size_t kListed = 16;
  constexpr std::size_t kMarked = 8192;
  std::array<std::uint64_t, kMarked / 64> marks;
  bool marked = false;
  const auto mark = [&](std::uint32_t u) { marks[u / 64] |= std::uint64_t{1} << (u % 64); };
  const auto seen = [&](std::uint32_t u) {
    if (marked) {
      const std::uint64_t bit = std::uint64_t{1} << (u % 64);
      const bool was = (marks[u / 64] & bit) != 0;
      marks[u / 64] |= bit;
      return was;
    }
    if (std::find(patch.begin(), patch.begin() + size, u) != patch.begin() + size) return true;
    if (size >= kListed && g.size() <= kMarked) {
      std::fill(marks.begin(), marks.begin() + (g.size() + 63) / 64, 0);
      for (std::size_t i = 0; i < size; ++i) mark(patch[i]);
      mark(u);
      marked = true;
    }
    return false;
  };
  std::uint32_t best = v;
  double best_value = dot(points[v], d);
  for (std::size_t head = 0; head < size; ++head) {
    const std::uint32_t w = patch[head];
    for (std::uint32_t k = s.neighbour_start[w]; k < s.neighbour_start[w + 1]; ++k) {
      const std::uint32_t u = s.neighbours[k];
      if (dot(g[u], d) < threshold || seen(u)) continue;
      if (size == kPatch) return support_scan(points, d);
      patch[size++] = u;
      const double e = dot(points[u], d);
      if (e > best_value || (e == best_value && u < best)) {
        best_value = e;
        best = u;
      }
    }
  }
  return best;
}

}  // namespace zorvane_collide::detail
