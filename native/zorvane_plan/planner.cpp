#include "zorvane_plan/planner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "zorvane_base/text.hpp"

namespace zorvane_plan {

using zorvane_base::cat;
using zorvane_base::unexpected;

std::string PlanError::message() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      return cat("expected ", a_, " joint values, got ", b_);
    case Kind::InvalidStart:
      return cat("start configuration is invalid (", reason_.empty() ? "in collision or out of limits" : reason_, ")");
    case Kind::InvalidGoal:
      return cat("goal configuration is invalid (", reason_.empty() ? "in collision or out of limits" : reason_, ")");
    case Kind::NoPlan:
      return cat("no plan found within ", a_, " iterations");
  }
  throw zorvane_base::InternalError("PlanError: unknown kind");
}

std::string PlanError::debug() const {
  switch (kind_) {
    case Kind::DimensionMismatch:
      return cat("DimensionMismatch { expected: ", a_, ", got: ", b_, " }");
    case Kind::InvalidStart:
      return reason_.empty() ? std::string("InvalidStart")
                             : cat("InvalidStart(", zorvane_base::debug_str(reason_), ")");
    case Kind::InvalidGoal:
      return reason_.empty() ? std::string("InvalidGoal")
                             : cat("InvalidGoal(", zorvane_base::debug_str(reason_), ")");
    case Kind::NoPlan:
      return cat("NoPlan { iterations: ", a_, " }");
  }
  throw zorvane_base::InternalError("PlanError: unknown kind");
}

namespace {

double squared_distance(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double d = b[j] - a[j];
    sum += d * d;
  }
  return sum;
}

double distance(std::span<const double> a, std::span<const double> b) {
  return std::sqrt(squared_distance(a, b));
}

// ceil(x) as an unsigned count, saturating: NaN and negatives give 0,
// anything beyond the range gives the largest count.
std::uint64_t ceil_count(double x) {
  const double c = std::ceil(x);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(c);
}

// floor(x) as an index, saturating like ceil_count.
std::size_t floor_index(double x) {
  const double f = std::floor(x);
  if (!(f > 0.0)) return 0;
  if (f >= 18446744073709551615.0) return SIZE_MAX;
  return static_cast<std::size_t>(f);
}

bool within(std::span<const double> lower, std::span<const double> upper, std::span<const double> q) {
  for (std::size_t j = 0; j < q.size(); ++j) {
    // Written so that NaN fails.
    if (!(lower[j] <= q[j] && q[j] <= upper[j])) return false;
  }
  return true;
}

}  // namespace

Tree::Tree(std::span<const double> root) : dim_(root.size()), coords_(root.size()) {
  add(root, 0);
  parents_.back() = std::nullopt;
}

std::size_t Tree::add(std::span<const double> q, std::size_t parent) {
  configs_.insert(configs_.end(), q.begin(), q.end());
  for (std::size_t j = 0; j < dim_; ++j) coords_[j].push_back(q[j]);
  parents_.push_back(parent);
  return parents_.size() - 1;
}

std::pair<std::size_t, double> Tree::nearest(std::span<const double> q) const {
  // Decide by the distances themselves: two squared distances can differ
  // while their square roots round to the same value, and then the lower
  // index must win. Only a node with a smaller squared distance can have a
  // smaller root, so the root is taken only for those.
  std::size_t best = 0;
  double best_sq = std::numeric_limits<double>::infinity();
  double best_d = std::numeric_limits<double>::infinity();
  auto consider = [&](std::size_t i, double sq) {
    if (sq < best_sq || i == 0) {
      const double d = std::sqrt(sq);
      if (d < best_d || i == 0) {
        best = i;
        best_sq = sq;
        best_d = d;
      }
    }
  };

  // Squared distances of a block of nodes at a time, coordinate by
  // coordinate, in vector registers (GCC vector extensions: element-wise
  // IEEE operations, no contraction). Each node's sum still adds its terms
  // in coordinate order from 0: bit for bit the scalar sum below.
  using V2 = double __attribute__((vector_size(16)));
  auto load = [](const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  constexpr std::size_t kBlock = 8;
  const std::size_t n = size();
  std::size_t i0 = 0;
  for (; i0 + kBlock <= n; i0 += kBlock) {
    V2 a0 = {0, 0}, a1 = {0, 0}, a2 = {0, 0}, a3 = {0, 0};
    for (std::size_t j = 0; j < dim_; ++j) {
      const double* c = coords_[j].data() + i0;
      const V2 qj = {q[j], q[j]};
      const V2 d0 = qj - load(c), d1 = qj - load(c + 2), d2 = qj - load(c + 4), d3 = qj - load(c + 6);
      a0 += d0 * d0;
      a1 += d1 * d1;
      a2 += d2 * d2;
      a3 += d3 * d3;
    }
    // Most blocks hold no node nearer than the best so far: one vector
    // comparison rules the whole block out.
    const V2 bound = {best_sq, best_sq};
    const auto nearer = (a0 < bound) | (a1 < bound) | (a2 < bound) | (a3 < bound);
    if (i0 == 0 || nearer[0] || nearer[1]) {
      const double sq[kBlock] = {a0[0], a0[1], a1[0], a1[1], a2[0], a2[1], a3[0], a3[1]};
      for (std::size_t b = 0; b < kBlock; ++b) consider(i0 + b, sq[b]);
    }
  }
  for (std::size_t i = i0; i < n; ++i) {
    double sq = 0.0;
    for (std::size_t j = 0; j < dim_; ++j) {
      const double d = q[j] - coords_[j][i];
      sq += d * d;
    }
    consider(i, sq);
  }
  return {best, best_d};
}

Path Tree::path_to_root(std::size_t node) const {
  Path out;
  std::optional<std::size_t> at = node;
  while (at) {
    const auto q = config(*at);
    out.emplace_back(q.begin(), q.end());
    at = parents_[*at];
  }
  return out;
}

std::uint64_t EdgeCheck::pieces(std::span<const double> a, std::span<const double> b) const {
  const std::uint64_t by_joints = ceil_count(distance(a, b) / resolution);
  if (weights.empty()) return by_joints;
  double travel = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) travel += weights[j] * std::fabs(b[j] - a[j]);
  return std::max(by_joints, ceil_count(travel / link_step));
}

bool edge_valid(std::span<const double> a, std::span<const double> b, const Validity& valid,
                const EdgeCheck& check) {
  const std::uint64_t n = check.pieces(a, b);
  if (n < 2) return true;
  Config q(a.size());
  const double dn = static_cast<double>(n);
  auto point_valid = [&](std::uint64_t i) {
    const double f = static_cast<double>(i) / dn;
    for (std::size_t j = 0; j < q.size(); ++j) q[j] = a[j] + f * (b[j] - a[j]);
    return valid(q);
  };
  if (check.weights.empty()) {
    for (std::uint64_t i = 1; i < n; ++i)
      if (!point_valid(i)) return false;
    return true;
  }
  // Weighed edges are checked at hundreds of points: visit them coarse to
  // fine (every 2^k-th point first, then the points halfway between those
  // already visited), so that a blocked edge, which is what most extensions
  // meet, is found after a few checks instead of after a walk up to the
  // obstacle. The answer is the same in any order.
  // Steps that would pass n end the walk without wrapping around.
  auto next = [n](std::uint64_t i, std::uint64_t step) { return n - i > step ? i + step : n; };
  std::uint64_t stride = 1;
  while (stride <= (n - 1) / 2) stride *= 2;
  for (std::uint64_t i = stride; i < n; i = next(i, stride))
    if (!point_valid(i)) return false;
  for (; stride > 1; stride /= 2) {
    for (std::uint64_t i = stride / 2; i < n; i = next(i, stride))
      if (!point_valid(i)) return false;
  }
  return true;
}

bool edge_valid(std::span<const double> a, std::span<const double> b, const Validity& valid,
                double resolution) {
  return edge_valid(a, b, valid, EdgeCheck{resolution, {}, 0.0});
}

ExtendResult extend(Tree& tree, std::span<const double> target, const Validity& valid, double step,
                    const EdgeCheck& check) {
  const auto [near, d] = tree.nearest(target);
  if (d < 1e-12) return {ExtendStatus::Reached, near};

  const bool reaches = d <= step;
  Config q(target.begin(), target.end());
  if (!reaches) {
    const auto from = tree.config(near);
    const double f = step / d;
    for (std::size_t j = 0; j < q.size(); ++j) q[j] = from[j] + f * (target[j] - from[j]);
  }
  if (valid(q) && edge_valid(tree.config(near), q, valid, check)) {
    const std::size_t added = tree.add(q, near);
    return {reaches ? ExtendStatus::Reached : ExtendStatus::Advanced, added};
  }
  return {ExtendStatus::Trapped, near};
}

ExtendResult extend(Tree& tree, std::span<const double> target, const Validity& valid, double step,
                    double resolution) {
  return extend(tree, target, valid, step, EdgeCheck{resolution, {}, 0.0});
}

Path shortcut(Path path, std::size_t iters, zorvane_base::XorShift64Star& rng, const Validity& valid,
              double resolution) {
  return shortcut(std::move(path), iters, rng, valid, EdgeCheck{resolution, {}, 0.0});
}

Path shortcut(Path path, std::size_t iters, zorvane_base::XorShift64Star& rng, const Validity& valid,
              const EdgeCheck& check) {
  // Random phase: join two configurations at least two apart when the edge
  // between them is free, dropping everything in between.
  for (std::size_t attempt = 0; attempt < iters && path.size() > 2; ++attempt) {
    const std::size_t m = path.size();
    const double u1 = rng.next_f64();
    const std::size_t i = floor_index(u1 * static_cast<double>(m - 2)) % (m - 2);
    const double u2 = rng.next_f64();
    const std::size_t span = m - i - 2;
    const std::size_t j = i + 2 + floor_index(u2 * static_cast<double>(span)) % span;
    if (edge_valid(path[i], path[j], valid, check)) {
      path.erase(path.begin() + static_cast<std::ptrdiff_t>(i + 1), path.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }

  // Greedy phase: from each kept configuration jump to the farthest later
  // one with a free edge, or to the next one when none has.
  const std::size_t m = path.size();
  if (m <= 1) return path;
  Path out;
  out.push_back(path[0]);
  std::size_t b = 0;
  while (b + 1 < m) {
    std::size_t next = b + 1;
    for (std::size_t c = m - 1; c >= b + 2; --c) {
      if (edge_valid(path[b], path[c], valid, check)) {
        next = c;
        break;
      }
    }
    out.push_back(path[next]);
    b = next;
  }
  return out;
}

zorvane_base::Result<Path, PlanError> plan(std::span<const double> lower, std::span<const double> upper,
                                           std::span<const double> start, std::span<const double> goal,
                                           const Validity& valid, const PlanOptions& options) {
  if (upper.size() != lower.size()) {
    throw zorvane_base::InternalError(
        cat("plan: ", lower.size(), " lower bounds but ", upper.size(), " upper bounds"));
  }
  // Edge checks and extensions advance by these lengths: zero, negative or
  // non-finite ones would never finish. Callers refuse them first, so one
  // reaching here is a fault of ours, not a plan failure.
  if (!(options.resolution > 0.0) || !std::isfinite(options.resolution) || !(options.step > 0.0) ||
      !std::isfinite(options.step)) {
    throw zorvane_base::InternalError(cat("plan: resolution ", options.resolution, " and step ", options.step,
                                          " must be positive and finite"));
  }
  const std::size_t dim = lower.size();
  if (!options.link_weights.empty()) {
    const bool weights_fit =
        options.link_weights.size() == dim &&
        std::all_of(options.link_weights.begin(), options.link_weights.end(),
                    [](double w) { return std::isfinite(w) && w >= 0.0; });
    if (!weights_fit || !(options.link_step > 0.0) || !std::isfinite(options.link_step)) {
      throw zorvane_base::InternalError(cat("plan: ", options.link_weights.size(), " link weights for ", dim,
                                            " coordinates and link step ", options.link_step,
                                            ": weights must fit and be finite, the step positive and finite"));
    }
  }
  const EdgeCheck check = EdgeCheck::of(options);
  if (start.size() != dim) return unexpected(PlanError::dimension_mismatch(dim, start.size()));
  if (goal.size() != dim) return unexpected(PlanError::dimension_mismatch(start.size(), goal.size()));

  if (!within(lower, upper, start) || !valid(start)) return unexpected(PlanError::invalid_start());
  if (!within(lower, upper, goal) || !valid(goal)) return unexpected(PlanError::invalid_goal());

  if (edge_valid(start, goal, valid, check)) {
    return Path{Config(start.begin(), start.end()), Config(goal.begin(), goal.end())};
  }

  zorvane_base::XorShift64Star rng(options.seed | 1);
  // trees[0] plays the role of A and trees[1] of B; the roles swap every
  // iteration, so the start tree is A on even iterations.
  Tree trees[2] = {Tree(start), Tree(goal)};
  int a = 0;

  Config x(dim);
  for (std::size_t k = 0; k < options.max_iters; ++k) {
    Tree& ta = trees[a];
    Tree& tb = trees[1 - a];
    for (std::size_t j = 0; j < dim; ++j) x[j] = lower[j] + rng.next_f64() * (upper[j] - lower[j]);

    const ExtendResult ea = extend(ta, x, valid, options.step, check);
    if (ea.status != ExtendStatus::Trapped) {
      // Only tb grows below, so the view into ta stays valid.
      const std::span<const double> y = ta.config(ea.node);
      ExtendResult eb{ExtendStatus::Trapped, 0};
      do {
        eb = extend(tb, y, valid, options.step, check);
      } while (eb.status == ExtendStatus::Advanced);

      if (eb.status == ExtendStatus::Reached) {
        const bool a_holds_start = k % 2 == 0;
        const Tree& start_tree = a_holds_start ? ta : tb;
        const Tree& goal_tree = a_holds_start ? tb : ta;
        const std::size_t start_meet = a_holds_start ? ea.node : eb.node;
        const std::size_t goal_meet = a_holds_start ? eb.node : ea.node;

        Path path = start_tree.path_to_root(start_meet);
        std::reverse(path.begin(), path.end());
        Path tail = goal_tree.path_to_root(goal_meet);
        // The meeting configuration stands once: the goal side's copy goes.
        path.insert(path.end(), std::make_move_iterator(tail.begin() + 1), std::make_move_iterator(tail.end()));
        return shortcut(std::move(path), options.shortcut_iters, rng, valid, check);
      }
    }
    a = 1 - a;
  }
  return unexpected(PlanError::no_plan(options.max_iters));
}

}  // namespace zorvane_plan
