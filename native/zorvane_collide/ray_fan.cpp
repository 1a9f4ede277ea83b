#include "zorvane_collide/ray_fan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "zorvane_collide/detail/shape_impl.hpp"

namespace zorvane_collide {

namespace {

// Below this many faces testing every face costs less than the cells.
constexpr std::size_t kFanFaces = 32;
// Rays a shape takes before its planes are prepared, and a cell before its
// candidates are found (finding them costs a few single casts).
constexpr std::uint32_t kPrepare = 16;
constexpr std::uint32_t kFill = 4;
// Cells per edge of a cube face. Coarser cells hold more candidates; finer
// ones cost a pass over the faces for each of more cells a sweep crosses:
// 8 (11° a cell) keeps both small for sweeps of a few thousand beams.
constexpr int kCells = 8;
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The cube-map cell of a direction with a finite, non-zero largest
// component. Axis ties go to the first axis, so every direction has one
// cell; the direction scaled to its cube face lies in the cell's square.
std::size_t cell_of(const Eigen::Vector3d& d) {
  const Eigen::Vector3d a = d.cwiseAbs();
  int axis = 0;
  if (a.y() > a[axis]) axis = 1;
  if (a.z() > a[axis]) axis = 2;
  const int face = 2 * axis + (d[axis] < 0 ? 1 : 0);
  const auto index = [&](double c) {
    const int i = static_cast<int>(std::floor((c / a[axis] + 1) * 0.5 * kCells));
    return std::clamp(i, 0, kCells - 1);
  };
  const int u = index(d[(axis + 1) % 3]), v = index(d[(axis + 2) % 3]);
  return static_cast<std::size_t>((face * kCells + u) * kCells + v);
}

// The cell's four corner directions, then its centre direction.
std::array<Eigen::Vector3d, 5> corners_and_centre(std::size_t cell) {
  const int v = static_cast<int>(cell % kCells), u = static_cast<int>(cell / kCells % kCells);
  const int face = static_cast<int>(cell / (kCells * kCells)), axis = face / 2;
  const double sign = face % 2 == 0 ? 1.0 : -1.0;
  const auto at = [&](double cu, double cv) {
    Eigen::Vector3d d;
    d[axis] = sign;
    d[(axis + 1) % 3] = -1 + 2 * cu / kCells;
    d[(axis + 2) % 3] = -1 + 2 * cv / kCells;
    return d;
  };
  return {at(u, v), at(u + 1, v), at(u, v + 1), at(u + 1, v + 1), at(u + 0.5, v + 0.5)};
}

}  // namespace

RayFan::RayFan(const Shape& shape, const Eigen::Vector3d& origin_S)
    : shape_(&shape),
      origin_(origin_S),
      may_fan_(shape.kind() == Shape::Kind::ConvexPolyhedron && shape.impl().planes.size() >= kFanFaces &&
               origin_S.allFinite()) {}

bool RayFan::prepare() {
  const Shape::Impl& s = shape_->impl();
  const std::size_t n = s.planes.size();
  std::vector<Eigen::Vector3d> dual, normal;
  std::vector<char> front;
  dual.reserve(n);
  normal.reserve(n);
  front.reserve(n);
  for (const Eigen::Vector4d& plane : s.planes) {
    const Eigen::Vector3d n_i = plane.head<3>();
    const double gap = plane.w() - n_i.dot(origin_);
    if (gap == 0 || !std::isfinite(gap)) return false;  // on a plane: a ray grazes it or leaves at once
    normal.push_back(n_i);
    dual.push_back(n_i / gap);
    front.push_back(gap < 0 ? 1 : 0);
  }
  inside_ = std::find(front.begin(), front.end(), 1) == front.end();
  dual_ = std::move(dual);
  normal_ = std::move(normal);
  front_ = std::move(front);
  const std::size_t cells = 6 * kCells * kCells;
  cell_casts_.assign(cells, 0);
  first_.assign(cells, -1);
  backs_.assign(cells, 0);
  fronts_.assign(cells, 0);
  return true;
}

void RayFan::fill(std::size_t cell) {
  const auto c = corners_and_centre(cell);
  // The best plane of each side at the centre: the largest value among
  // the planes the origin is inside of, the smallest among the others.
  std::int64_t top = -1, bottom = -1;
  double high = -kUnbounded, low = kUnbounded;
  for (std::uint32_t i = 0; i < dual_.size(); ++i) {
    const double v = dual_[i].dot(c[4]);
    if (front_[i] ? v < low : v > high) {
      (front_[i] ? low : high) = v;
      (front_[i] ? bottom : top) = i;
    }
  }
  first_[cell] = static_cast<std::int64_t>(candidates_.size());
  // A plane is a candidate unless the best of its side beats it at all four
  // corners. The margin covers rounding in the values and a ray that
  // rounding put in this cell from just past its edge.
  for (const bool front : {false, true}) {
    const std::int64_t best = front ? bottom : top;
    if (best < 0) continue;
    std::array<double, 4> mark;
    for (int k = 0; k < 4; ++k) mark[k] = dual_[static_cast<std::size_t>(best)].dot(c[k]);
    const std::size_t before = candidates_.size();
    for (std::uint32_t i = 0; i < dual_.size(); ++i) {
      if ((front_[i] != 0) != front) continue;
      for (int k = 0; k < 4; ++k) {
        const double v = dual_[i].dot(c[k]);
        const double ahead = front ? mark[k] - v : v - mark[k];
        if (ahead >= -1e-9 * (std::abs(v) + std::abs(mark[k]))) {
          candidates_.push_back(i);
          break;
        }
      }
    }
    (front ? fronts_ : backs_)[cell] = static_cast<std::uint32_t>(candidates_.size() - before);
  }
}

std::optional<RayHit> RayFan::cast(const Eigen::Vector3d& dir_S, double max_toi, RayStart start) {
  const double reach = dir_S.cwiseAbs().maxCoeff();
  if (!may_fan_ || start == RayStart::Solid || !(reach > 0) || !std::isfinite(reach))
    return shape_->cast_local_ray(origin_, dir_S, max_toi, start);
  if (dual_.empty()) {
    if (++casts_ < kPrepare) return shape_->cast_local_ray(origin_, dir_S, max_toi, start);
    if (!prepare()) {
      may_fan_ = false;
      return shape_->cast_local_ray(origin_, dir_S, max_toi, start);
    }
  }
  const std::size_t cell = cell_of(dir_S);
  if (first_[cell] < 0) {
    if (++cell_casts_[cell] < kFill) return shape_->cast_local_ray(origin_, dir_S, max_toi, start);
    fill(cell);
  }
  // The first best of each side in plane order, as the single cast keeps it.
  const auto* it = candidates_.data() + first_[cell];
  std::uint32_t leave = 0, enter = 0;
  double most = -kUnbounded, least = kUnbounded;
  for (const auto* end = it + backs_[cell]; it != end; ++it) {
    const double v = dual_[*it].dot(dir_S);
    if (v > most) {
      most = v;
      leave = *it;
    }
  }
  for (const auto* end = it + fronts_[cell]; it != end; ++it) {
    const double v = dual_[*it].dot(dir_S);
    if (v < least) {
      least = v;
      enter = *it;
    }
  }
  if (inside_) {
    // Bounded, so some plane ahead; NaN in the values meets nothing.
    if (!(most > 0)) return std::nullopt;
    const double t = 1.0 / most;
    if (t > max_toi) return std::nullopt;
    return RayHit{t, -normal_[leave]};
  }
  // Outside: every plane the origin is outside of must lie ahead, and the
  // ray must enter past the last before it leaves by the first of the
  // others.
  if (!(least > 0) || most > least) return std::nullopt;
  const double t = 1.0 / least;
  if (t > max_toi) return std::nullopt;
  return RayHit{t, normal_[enter]};
}

}  // namespace zorvane_collide
