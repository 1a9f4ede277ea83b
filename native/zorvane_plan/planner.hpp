#pragma once
// Joint-space motion planning between two configurations: a straight edge
// when it is free, otherwise two trees grown toward each other in the
// bidirectional connect manner, their branches joined and the path shortened.
// The planner knows nothing of robots: it sees sampling bounds, a validity
// callback over one configuration and its options. Every random number comes
// from a generator seeded by the options, so a call is a pure function of
// its inputs. Distances are Euclidean in joint space (radians and metres
// mixed, as the caller's joints are).
//
// A straight edge is checked at evenly spaced interior points, spaced so
// that two of them lie at most `resolution` apart in joint space and, when
// the caller gives per-coordinate weights, at most `link_step` apart in the
// weighted measure sum_j w_j |dq_j|. With w_j the most any point of a robot
// moves per unit of coordinate j, that measure bounds how far any point of
// the robot travels along the edge, so `link_step` is the largest move of
// any point between two checks (thin obstacles cannot hide between them).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/rng.hpp"

namespace zorvane_plan {

using Config = std::vector<double>;
using Path = std::vector<Config>;

// True when a configuration is acceptable (in limits, collision-free, within
// constraints). Called on the caller's thread only.
using Validity = std::function<bool(std::span<const double>)>;

struct PlanOptions {
  std::size_t max_iters = 10000;     // sampling iterations
  double step = 0.3;                 // longest move of one extension
  double resolution = 0.05;          // spacing of the checked points on an edge
  std::size_t shortcut_iters = 200;  // random shortcut attempts
  std::uint64_t seed = 0x0a3c5e71;   // generator seed (0 and 1 start alike)
  // Spacing of the checked points in the weighted measure (0: not used);
  // positive and finite when weights are given.
  double link_step = 0.0;
  // One weight per coordinate, finite and not negative, or none.
  std::vector<double> link_weights;
};

// The link step of the plans the cell makes (a user's plans, a bake's
// moves): no point of the robot or of what it carries moves more than this
// between two checked configurations. Metres.
inline constexpr double kPlanLinkStep = 0.002;

// How finely one straight edge is checked (a view of PlanOptions).
struct EdgeCheck {
  double resolution = 0.05;
  std::span<const double> weights;  // empty: joint space only
  double link_step = 0.0;

  static EdgeCheck of(const PlanOptions& options) {
    return {options.resolution, options.link_weights, options.link_step};
  }
  // The number of pieces the edge a -> b is cut into: enough for both
  // spacings (saturating; 0 for a NaN length).
  std::uint64_t pieces(std::span<const double> a, std::span<const double> b) const;
};

class PlanError {
 public:
  enum class Kind { DimensionMismatch, InvalidStart, InvalidGoal, NoPlan };

  static PlanError dimension_mismatch(std::size_t expected, std::size_t got) {
    return PlanError(Kind::DimensionMismatch, expected, got);
  }
  static PlanError invalid_start() { return PlanError(Kind::InvalidStart, 0, 0); }
  static PlanError invalid_goal() { return PlanError(Kind::InvalidGoal, 0, 0); }
  // The same refusal saying why (the planner sees only bounds and a yes or
  // no; a caller that knows the robot names the joint or the pair), e.g.
  // "in collision: link5 x table".
  PlanError with_reason(std::string reason) const {
    PlanError out = *this;
    out.reason_ = std::move(reason);
    return out;
  }
  static PlanError no_plan(std::size_t iterations) { return PlanError(Kind::NoPlan, iterations, 0); }

  Kind kind() const { return kind_; }
  // DimensionMismatch: the expected and the given joint counts.
  std::size_t expected() const { return a_; }
  std::size_t got() const { return b_; }
  // NoPlan: the iteration budget that ran out.
  std::size_t iterations() const { return a_; }
  // InvalidStart, InvalidGoal: why, when a caller said; empty otherwise.
  const std::string& reason() const { return reason_; }

  // The display text, e.g. "no plan found within 10000 iterations".
  std::string message() const;
  // The debug form, e.g. NoPlan { iterations: 0 }.
  std::string debug() const;

  bool operator==(const PlanError&) const = default;

 private:
  PlanError(Kind kind, std::size_t a, std::size_t b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::size_t a_;
  std::size_t b_;
  std::string reason_;
};

// A tree that only grows: node 0 is the root; every other node has a parent
// with a lower index. Configurations are kept twice: node by node for
// config(), and coordinate by coordinate so that the nearest-node scan (the
// planner's own hot loop) reads contiguous arrays in SIMD packets.
class Tree {
 public:
  explicit Tree(std::span<const double> root);

  std::size_t size() const { return parents_.size(); }
  std::size_t dim() const { return dim_; }
  std::span<const double> config(std::size_t node) const {
    return {configs_.data() + node * dim_, dim_};
  }
  std::optional<std::size_t> parent(std::size_t node) const { return parents_[node]; }

  // Appends a node and returns its index; `parent` must be an existing node.
  std::size_t add(std::span<const double> q, std::size_t parent);

  // The node with the smallest Euclidean distance to q and that distance;
  // on equal distances the lower index wins.
  std::pair<std::size_t, double> nearest(std::span<const double> q) const;

  // The configurations from `node` up to the root, `node` first.
  Path path_to_root(std::size_t node) const;

 private:
  std::size_t dim_;
  std::vector<double> configs_;                      // (size x dim) node by node
  std::vector<std::vector<double>> coords_;          // (dim x size) coordinate by coordinate
  std::vector<std::optional<std::size_t>> parents_;  // (size)
};

enum class ExtendStatus { Reached, Advanced, Trapped };

struct ExtendResult {
  ExtendStatus status;
  std::size_t node;  // the new node, or the nearest one when nothing was added
};

// Whether every interior point of the straight edge a -> b, spaced as
// `check` asks (or at most `resolution` apart), is valid: in order from a,
// or coarse to fine when the check is weighed. The end points are not
// checked.
bool edge_valid(std::span<const double> a, std::span<const double> b, const Validity& valid,
                const EdgeCheck& check);
bool edge_valid(std::span<const double> a, std::span<const double> b, const Validity& valid,
                double resolution);

// Moves the tree at most `step` from its nearest node toward `target`.
ExtendResult extend(Tree& tree, std::span<const double> target, const Validity& valid, double step,
                    const EdgeCheck& check);
ExtendResult extend(Tree& tree, std::span<const double> target, const Validity& valid, double step,
                    double resolution);

// Shortens a path: `iters` random shortcut attempts drawn from `rng`, then a
// greedy pass that keeps the farthest reachable configuration each time.
Path shortcut(Path path, std::size_t iters, zorvane_base::XorShift64Star& rng, const Validity& valid,
              const EdgeCheck& check);
Path shortcut(Path path, std::size_t iters, zorvane_base::XorShift64Star& rng, const Validity& valid,
              double resolution);

// A collision-free path from start to goal (both included), or why not.
zorvane_base::Result<Path, PlanError> plan(std::span<const double> lower, std::span<const double> upper,
                                           std::span<const double> start, std::span<const double> goal,
                                           const Validity& valid, const PlanOptions& options);

}  // namespace zorvane_plan
