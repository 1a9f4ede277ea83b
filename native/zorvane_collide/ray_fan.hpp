#pragma once
// Rays cast from one fixed point against one shape, as a lidar casts its
// beams. Everything is in the shape's own frame S; metres.
//
// A convex polyhedron is the meet of half-spaces n_i·x ≤ w_i. Seen from the
// origin o, with q_i = n_i / (w_i − n_i·o), a ray along d is bounded by the
// planes o lies inside of from above, t ≤ 1 / (q_i·d) where q_i·d > 0, and
// by those o lies outside of from below, t ≥ 1 / (q_i·d), each of which it
// must head into (q_i·d > 0). So it leaves at 1 / M, M the largest q_i·d of
// the first kind, and enters at 1 / m, m the smallest of the second: the
// single cast tests every face of a hull that may have a thousand. The
// directions are cut into the cells of a cube map; a direction of a cell is
// a combination with non-negative weights of the cell's four corner
// directions, and q_i·d is linear in d, so a face beaten by the best face at
// the cell's centre at all four corners is beaten everywhere in the cell.
// The faces that are not are the cell's candidates; each ray then compares
// only its cell's candidates, which gives the single cast's answer.
//
// Casts go to the single cast until a shape and then a cell have had a few,
// so that a fan no ray follows costs no more than its rays would.

#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "zorvane_collide/shape.hpp"

namespace zorvane_collide {

class RayFan {
 public:
  // A value that points at the shape, which must outlive it. Costs nothing
  // until rays are cast.
  RayFan(const Shape& shape, const Eigen::Vector3d& origin_S);

  // What shape.cast_local_ray(origin_S, dir_S, max_toi, start) answers (to
  // rounding, once through the cells).
  std::optional<RayHit> cast(const Eigen::Vector3d& dir_S, double max_toi, RayStart start);

  // Whether rays now go through the cells: a polyhedron of many faces, the
  // origin on none of their planes, and enough rays cast.
  bool fans() const { return !dual_.empty(); }

 private:
  const Shape* shape_;
  Eigen::Vector3d origin_;
  bool may_fan_ = false;  // a polyhedron of many faces, not yet found unfit
  std::uint32_t casts_ = 0;
  bool inside_ = false;  // the origin lies inside every plane
  // Per face plane: q_i, the outward normal n_i, and whether the origin
  // lies outside it.
  std::vector<Eigen::Vector3d> dual_;
  std::vector<Eigen::Vector3d> normal_;
  std::vector<char> front_;
  // Per cell: the rays cast in it so far, then its candidates as
  // [first, first + count) of `candidates_` (the planes the origin is
  // inside of, then those it is outside of); first is -1 until found.
  std::vector<std::uint32_t> cell_casts_;
  std::vector<std::int64_t> first_;
  std::vector<std::uint32_t> backs_;
  std::vector<std::uint32_t> fronts_;
  std::vector<std::uint32_t> candidates_;

  // The planes' values and sides; false (and no fan) when the origin lies
  // on a plane.
  bool prepare();
  // The candidates of a cell.
  void fill(std::size_t cell);
};

}  // namespace zorvane_collide
