/*
 * Turns a sequence of toolpath samples into one joint configuration per sample for one robot link,
 * and then reworks such paths. follow_with_mode picks one of two strategies. The greedy walk
 * solves each sample seeded from the last accepted configuration and reports samples that are
 * unreachable, jump or collide. The beam search instead keeps several spin candidates per sample
 * as layers of SpinNode and recovers one chain with backtrack. split_straying_chords then inserts
 * solved middles where straight joint motion would carry the tool off its segment, and unwind_path
 * takes whole turns out between consecutive configurations.
 */
#include "zorvane_scene/toolpath/plan/follow.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_kin/ik.hpp"
#include "zorvane_kin/ik_presets.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_query.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_model::LinkIndex;

namespace {

// 2π, used for spin wrap-around and for the whole joint turns removed in unwind_path.
constexpr double kTwoPi = 6.283185307179586;

// A key whose signed order is the IEEE total order of the double.
std::int64_t total_key(double v) {
  auto i = std::bit_cast<std::int64_t>(v);
  // For a negative double, i >> 63 is all ones, and shifting its unsigned form right once leaves
  // every bit but the sign, so the XOR reverses the order among negative values while positive
  // ones pass unchanged. For example, -0.0 maps to -1 and sorts just below +0.0 at 0. NaNs get
  // keys too, so sorts and minimum searches using total_less stay well ordered on NaN costs.
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

double circular_distance(double u, double v) {
  // fmod keeps the sign of u - v, so a negative remainder is shifted into [0, 2π) before taking
  // the shorter way round; e.g. u = 0.1, v = 6.2 gives -6.1, then 0.183, and min(0.183, 6.1) =
  // 0.183.
  double d = std::fmod(u - v, kTwoPi);
  if (d < 0) d += kTwoPi;
  return std::min(d, kTwoPi - d);
}

// Allowed contacts apply while cutting; a rapid (the very first sample
// included) must touch nothing. One query serves every sample of a follow:
// its collision world is built once from the scene, which stands still
// for the whole call, so each check may skip comparing the scene with it.
bool valid_at(SceneQuery& query, const Scene& scene, RobotIndex robot, const ToolpathSample& sample,
              std::span<const double> q) {
  query.vouch_unchanged();
  return sample.feed ? query.is_state_valid_for(scene, robot, q) : query.is_state_valid_strict_for(scene, robot, q);
}

PointIssue issue(std::string detail, std::size_t i, const ToolpathSample& s, IssueKind kind) {
  // Copies the sample's move and world position into the issue so a report can locate it without
  // the sample list.
  return PointIssue{std::move(detail), i, s.move, s.position, kind};
}

// A rapid names what it touches (every contact counts there); a feed
// sample's failure may be a joint limit as much as a contact.
std::string collision_detail(SceneQuery& query, const Scene& scene, RobotIndex robot, const ToolpathSample& s,
                             std::span<const double> q) {
  // Feed samples get a fixed message; contact names are gathered only for rapids.
  if (s.feed) return "collision (or joint-limit) at the solved configuration";
  std::string out = "contact during a rapid (allowed pairs do not apply while not cutting)";
  const auto names = motion::collision_names(scene, robot, std::nullopt, q, query, false);
  // With no names found the message ends without the colon and list.
  if (!names.empty()) out += cat(": ", zorvane_base::join(names, ", "));
  return out;
}

// Why the solver stopped short, when a joint's limit held it: solved again
// from the same seed with no joint limited, the joint that would leave its
// range furthest (in radians or metres) and the value it would need.
class LimitWitness {
 public:
  // The unlimited solver data is built on the first call that needs it and reused for later calls
  // on the same witness.
  explicit LimitWitness(const zorvane_model::RobotModel& model) : m_model(model) {}

  std::string operator()(const Scene& scene, RobotIndex robot, LinkIndex link, const zorvane_base::Pose& target,
                         std::span<const double> seed, const zorvane_kin::ik::IkOptions& options) {
    if (!m_free) {
      m_free.emplace(m_model);
      // Clearing every has_limits flag lets the solver run past the bounds, so the result shows
      // how far the target needs each joint to go.
      std::fill(m_free->has_limits.begin(), m_free->has_limits.end(), 0);
    }
    const auto solved = scene.solve_ik_world_for(robot, link, target, seed, options, *m_free);
    // Without a converged unlimited solution there is no witness, and the caller's message ends
    // after its error figures.
    if (!solved || !solved->converged) return {};
    const auto limits = m_model.actuated_joint_limits();
    const auto names = m_model.actuated_joint_names();
    std::optional<std::size_t> worst;
    double past = 0;
    // Within range both terms of `by` are negative, so only a joint outside its bounds can beat
    // the starting 0; with limits [-1, 1] and x = 1.3, by = max(-2.3, 0.3) = 0.3. Unlimited joints
    // and indices past the shorter list are skipped.
    for (std::size_t j = 0; j < limits.size() && j < solved->q.size(); ++j) {
      if (!limits[j]) continue;
      const double x = solved->q[j];
      const double by = std::max(limits[j]->first - x, x - limits[j]->second);
      if (by > past) {
        past = by;
        worst = j;
      }
    }
    if (!worst) return {};
    const std::size_t j = *worst;
    // Below the lower bound means the lower side; otherwise the winning joint lies above its upper
    // bound.
    const bool lower = solved->q[j] < limits[j]->first;
    // Three decimals, or as many more as tell the need from the limit: a
    // sample a hair out of reach would read "limit 1.000 (needs 1.000)".
    const double limit = lower ? limits[j]->first : limits[j]->second;
    int decimals = 3;
    while (decimals < 9 && fmt_fixed(limit, decimals) == fmt_fixed(solved->q[j], decimals)) ++decimals;
    return cat(": joint `", names[j], "` would pass its ", lower ? "lower" : "upper", " limit ",
               fmt_fixed(limit, decimals), " (needs ", fmt_fixed(solved->q[j], decimals), ")");
  }

 private:
  const zorvane_model::RobotModel& m_model;
  std::optional<zorvane_kin::ik::IkData> m_free;  // the model's solver data with no joint limited
};

FollowOutcome follow_greedy(const Scene& scene, RobotIndex robot, LinkIndex link,
                            std::span<const ToolpathSample> samples, const ToolpathOptions& options, bool stop_at_first) {
  const SceneRobot& r = scene.robots[robot.value()];
  // Solver data, the collision query and the witness are built once and reused for every sample of
  // this call.
  zorvane_kin::ik::IkData data(*r.model);
  SceneQuery query(scene);
  // A NaN tolerance counts as the strict one.
  const double axis_tol = std::fmax(options.axis_tolerance, 1e-4);
  LimitWitness witness(*r.model);
  FollowOutcome out;
  out.solutions.reserve(samples.size());
  // The seed starts at the robot's current joints and advances only when a sample is accepted, so
  // after a failure the next sample is solved from the last good configuration.
  std::vector<double> seed = r.joint_positions;
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    interrupts.tick();
    const ToolpathSample& s = samples[i];
    // Only the first sample gets the first-point preset; a free-spin sample gets the axis
    // tolerance, which fmax also floors at 1e-4, and a fixed-spin sample gets none.
    const auto opts = zorvane_kin::ik::presets::toolpath_point(
        i == 0, s.spin ? std::nullopt : std::optional<double>(axis_tol));
    const zorvane_base::Pose target = target_pose(s.position, s.tool_axis, s.spin.value_or(0.0));
    const auto solved = scene.solve_ik_world_for(robot, link, target, seed, opts, data);
    std::optional<PointIssue> found;
    if (!solved) {
      found = issue(solved.error().message(), i, s, IssueKind::Unreachable);
    } else {
      const bool valid = valid_at(query, scene, robot, s, solved->q);
      // The jump is measured from the seed, which is the last accepted configuration rather than
      // any failed one.
      const double jump = joint_distance(solved->q, seed);
      // Checks run in the order convergence, jump, validity, so a sample reports only the first
      // that fails; the jump check skips sample 0, whose seed is the robot's current pose.
      if (!solved->converged) {
        // pos_error is printed in millimetres, times 1000, next to the axis error in radians,
        // followed by the limit witness if one is found.
        found = issue(cat("IK did not converge (pos ", fmt_fixed(solved->pos_error * 1000.0, 2), "mm, axis ",
                          fmt_fixed(solved->rot_error, 3), "rad)", witness(scene, robot, link, target, seed, opts)),
                      i, s, IssueKind::Unreachable);
      } else if (i > 0 && jump > options.jump_threshold) {
        found = issue(cat("configuration jump (", fmt_fixed(jump, 2), " rad joint-space)"), i, s, IssueKind::ConfigJump);
      } else if (!valid) {
        found = issue(collision_detail(query, scene, robot, s, solved->q), i, s, IssueKind::Collision);
      } else {
        seed = solved->q;
        out.solutions.push_back(solved->q);
      }
    }
    if (found) {
      out.issues.push_back(std::move(*found));
      // Planning returns here, with solutions only for the samples before the failure.
      if (stop_at_first) return out;
      // Checking puts the seed in for the failed sample, so solutions keeps one entry per sample
      // index.
      out.solutions.push_back(seed);
    }
  }
  return out;
}

// The optimised follow's cost of a configuration alone: its squared
// distance from mid-range in half ranges, weighted 0.05.
double centring_cost(const std::vector<std::optional<std::pair<double, double>>>& limits, std::span<const double> q) {
  double sum = 0;
  const std::size_t n = std::min(limits.size(), q.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (!limits[j]) continue;
    const auto [lo, hi] = *limits[j];
    const double h = (hi - lo) / 2.0;
    // Zero, negative or NaN half ranges are skipped, so degenerate limits add nothing.
    if (!(h > 1e-9)) continue;
    // E.g. limits [-2, 2] and q = 1: h = 2, c = 0.5, sum 0.25, cost 0.0125.
    const double c = (q[j] - (lo + hi) / 2.0) / h;
    sum += c * c;
  }
  return 0.05 * sum;
}

// A seed to solve from and the spin to hold; with no spin the solver chooses it.
struct Candidate {
  std::vector<double> seed;
  std::optional<double> spin;
};

FollowOutcome follow_optimized(const Scene& scene, RobotIndex robot, LinkIndex link,
                               std::span<const ToolpathSample> samples, const ToolpathOptions& options,
                               const Optimize& mode, bool stop_at_first) {
  const SceneRobot& r = scene.robots[robot.value()];
  const zorvane_model::RobotModel& model = *r.model;
  const auto limits = model.actuated_joint_limits();
  zorvane_kin::ik::IkData data(model);
  SceneQuery query(scene);
  const double step = mode.spin_step;
  // A beam width of 0 is raised to 1 so a layer can keep a node.
  const std::size_t beam = std::max<std::size_t>(mode.beam_width, 1);
  const double jump = options.jump_threshold;

  FollowOutcome out;
  std::vector<std::vector<SpinNode>> layers;
  layers.reserve(samples.size());
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    interrupts.tick();
    const ToolpathSample& s = samples[i];
    static const std::vector<SpinNode> kNone;
    // At the start, or after a layer that kept nothing, the sample is fresh: the search restarts
    // from the robot's current joints and its nodes have no parent.
    const std::vector<SpinNode>& prev = layers.empty() ? kNone : layers.back();
    const bool fresh = prev.empty();
    // ref and ref_y span the plane perpendicular to the tool axis; a free solution's spin is read
    // as the angle of the tool's x axis in that plane.
    const Eigen::Vector3d ref = reference_perpendicular(s.tool_axis);
    const Eigen::Vector3d ref_y = s.tool_axis.cross(ref);

    std::vector<Candidate> candidates;
    if (fresh) {
      candidates.push_back({r.joint_positions, s.spin});
    } else {
      // A fixed spin gives one candidate per previous node; a free spin gives three: the solver's
      // own spin and the previous node's spin one step either side.
      for (const SpinNode& node : prev) {
        if (s.spin) {
          candidates.push_back({node.joint_positions, s.spin});
        } else {
          candidates.push_back({node.joint_positions, std::nullopt});
          candidates.push_back({node.joint_positions, node.spin + step});
          candidates.push_back({node.joint_positions, node.spin - step});
        }
      }
    }

    std::vector<SpinNode> layer;
    std::optional<std::pair<std::vector<double>, double>> centre;
    auto process = [&](const Candidate& c) {
      // Only a fresh layer uses the first-point preset, and free spins use a fixed 1e-4 axis
      // tolerance here rather than options.axis_tolerance.
      const auto opts = zorvane_kin::ik::presets::toolpath_point(fresh, c.spin ? std::nullopt : std::optional<double>(1e-4));
      const auto solved =
          scene.solve_ik_world_for(robot, link, target_pose(s.position, s.tool_axis, c.spin.value_or(0.0)), c.seed, opts, data);
      // A failed, unconverged or invalid solution adds no node.
      if (!solved || !solved->converged || !valid_at(query, scene, robot, s, solved->q)) return;
      double spin;
      if (c.spin) {
        spin = *c.spin;
      } else {
        const auto X_WT = zorvane_kin::link_pose(model, solved->q, r.base_pose, link);
        if (!X_WT) return;
        const Eigen::Vector3d xt = X_WT->rotation * Eigen::Vector3d::UnitX();
        spin = std::atan2(xt.dot(ref_y), xt.dot(ref));
        // Only the fresh free solve sets the centre, from its single candidate; grid solves carry
        // a fixed spin and never overwrite it.
        if (fresh) centre = std::make_pair(solved->q, spin);
      }
      double cost = centring_cost(limits, solved->q);
      std::optional<std::size_t> parent;
      if (!prev.empty()) {
        double best = 0;
        for (std::size_t k = 0; k < prev.size(); ++k) {
          const double d = joint_distance(prev[k].joint_positions, solved->q);
          // `!(d <= jump)` also rejects a NaN distance or threshold. The parent is the reachable
          // previous node with the lowest accumulated cost plus step, so cost sums centring costs
          // and joint steps along the chain.
          if (!(d <= jump)) continue;
          const double total = prev[k].cost + d;
          if (!parent || total_less(total, best)) {
            parent = k;
            best = total;
          }
        }
        // A solution out of jump range of every previous node is dropped.
        if (!parent) return;
        cost += best;
      }
      SpinNode node{parent, solved->q, spin, cost};
      for (SpinNode& existing : layer) {
        // Solutions within 0.01 in joint distance count as one: the cheaper is kept, and a tie
        // keeps the existing node.
        if (joint_distance(existing.joint_positions, node.joint_positions) < 0.01) {
          if (node.cost < existing.cost) existing = std::move(node);
          return;
        }
      }
      layer.push_back(std::move(node));
    };
    for (const Candidate& c : candidates) process(c);
    // A fresh free-spin layer also tries a fixed grid of spins about the
    // natural one, once: the first solution may sit at a spin that runs
    // out of reach later.
    if (fresh && !s.spin && centre) {
      const auto [q, c0] = *centre;
      // Sixteen extra solves at c0 ± k·step for k = 1..8, each seeded from the centre solution.
      for (int k = 1; k <= 8; ++k) {
        process({q, c0 + k * step});
        process({q, c0 - k * step});
      }
    }

    // Pruning: cheapest first, spreading the kept spins at least half a
    // step apart while there is room, then the cheapest of the rest.
    std::stable_sort(layer.begin(), layer.end(),
                     [](const SpinNode& a, const SpinNode& b) { return total_less(a.cost, b.cost); });
    // Example with beam 2 and step 0.1: spins ordered by cost 0.0, 0.01, 0.5 give 0.0 selected,
    // 0.01 deferred (closer than 0.05) and 0.5 selected.
    std::vector<std::size_t> selected, deferred;
    for (std::size_t k = 0; k < layer.size() && selected.size() < beam; ++k) {
      const bool near = std::any_of(selected.begin(), selected.end(), [&](std::size_t j) {
        return circular_distance(layer[k].spin, layer[j].spin) < step / 2.0;
      });
      (near ? deferred : selected).push_back(k);
    }
    for (std::size_t k : deferred) {
      if (selected.size() >= beam) break;
      selected.push_back(k);
    }
    std::vector<SpinNode> kept;
    kept.reserve(selected.size());
    // kept follows selection order, not cost order, and the next layer's parent indices refer to
    // positions in this vector.
    for (std::size_t k : selected) kept.push_back(std::move(layer[k]));

    if (kept.empty()) {
      out.issues.push_back(issue("no feasible candidate around the natural spin (every attempt unreachable, colliding, or "
                                 "beyond the beam)",
                                 i, s, IssueKind::Unreachable));
      // Planning breaks before pushing the failed layer, so backtrack yields solutions only for
      // earlier samples; checking pushes the empty layer, which makes the next sample fresh.
      if (stop_at_first) break;
    }
    layers.push_back(std::move(kept));
  }
  out.solutions = backtrack(layers);
  return out;
}

}  // namespace

std::string_view issue_kind_name(IssueKind kind) {
  switch (kind) {
    case IssueKind::Unreachable: return "Unreachable";
    case IssueKind::ConfigJump: return "ConfigJump";
    case IssueKind::Collision: return "Collision";
  }
  // Reached only for a value outside the enumerators.
  return "Unreachable";
}

std::string_view issue_kind_word(IssueKind kind) {
  switch (kind) {
    case IssueKind::Unreachable: return "unreachable";
    case IssueKind::ConfigJump: return "config_jump";
    case IssueKind::Collision: return "collision";
  }
  return "unreachable";
}

double joint_distance(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(sum);
}

FollowOutcome follow_with_mode(const Scene& scene, RobotIndex robot, LinkIndex link,
                               std::span<const ToolpathSample> samples, const ToolpathOptions& options,
                               bool stop_at_first) {
  // An Optimize spin mode selects the beam search; any other spin setting follows greedily.
  if (const auto* mode = std::get_if<Optimize>(&options.spin))
    return follow_optimized(scene, robot, link, samples, options, *mode, stop_at_first);
  return follow_greedy(scene, robot, link, samples, options, stop_at_first);
}

std::vector<std::vector<double>> backtrack(std::span<const std::vector<SpinNode>> layers) {
  std::vector<std::optional<std::vector<double>>> slots(layers.size());
  std::optional<std::size_t> pending;
  // Walks from the last layer back along each chosen node's parent; an empty layer breaks the
  // chain, and the layer before it starts again from its cheapest node.
  for (std::size_t i = layers.size(); i-- > 0;) {
    const auto& layer = layers[i];
    if (layer.empty()) {
      pending.reset();
      continue;
    }
    std::size_t chosen = 0;
    // A parent index past the layer's end falls back to the cheapest node.
    if (pending && *pending < layer.size()) {
      chosen = *pending;
    } else {
      for (std::size_t k = 1; k < layer.size(); ++k)
        if (total_less(layer[k].cost, layer[chosen].cost)) chosen = k;
    }
    slots[i] = layer[chosen].joint_positions;
    pending = layer[chosen].parent;
  }
  std::vector<std::vector<double>> out(layers.size());
  // Empty slots are filled from the last filled slot before them, and leading ones from the first
  // filled slot; e.g. [a, none, c] gives [a, a, c], and [none, b] gives [b, b]. With every layer
  // empty, each output vector is empty.
  const auto first = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  if (first == slots.end()) return out;
  const std::vector<double>* fill = &**first;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) fill = &*slots[i];
    out[i] = *fill;
  }
  return out;
}

double distance_to_segment(const Eigen::Vector3d& x, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d ab = b - a;
  const double len2 = ab.squaredNorm();
  // The projection factor along ab is clamped to the segment, and a zero-length segment measures
  // to a; e.g. a = 0, b = (1,0,0), x = (2,1,0) gives f = 1 and distance √2.
  const double f = len2 > 0 ? std::clamp((x - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
  return (a + f * ab - x).norm();
}

namespace {

// Recursively halves chords between solved samples, sharing one solver data set, one scratch joint
// vector and one lazily built query across all chords of a call. Copying is deleted because it
// holds references to the scene, robot and options.
class ChordSplitter {
 public:
  ChordSplitter(const Scene& scene, RobotIndex robot, LinkIndex link, const ToolpathOptions& options, double tolerance)
      : m_scene(scene), m_robot(robot), m_link(link), m_options(options), m_tolerance(tolerance),
        m_r(scene.robots[robot.value()]), m_ik(*m_r.model), m_q(m_r.model->actuated.size()) {}
  ChordSplitter(const ChordSplitter&) = delete;
  ChordSplitter& operator=(const ChordSplitter&) = delete;

  // Appends what lies after `a` up to `b`, `b` last.
  void split(const ToolpathSample& a, const std::vector<double>& qa, const ToolpathSample& b,
             const std::vector<double>& qb, int depth, std::vector<ToolpathSample>& samples,
             std::vector<std::vector<double>>& configurations) {
    // Recursion stops at depth 8, at kMaxSamples output samples, or when the chord does not stray;
    // a middle that fails to solve leaves the chord whole.
    if (depth < kMaxDepth && samples.size() < kMaxSamples && strays(a, qa, b, qb)) {
      if (auto mid = solve_middle(a, qa, b, qb)) {
        split(a, qa, mid->first, mid->second, depth + 1, samples, configurations);
        split(mid->first, mid->second, b, qb, depth + 1, samples, configurations);
        return;
      }
    }
    samples.push_back(b);
    // Only pieces of a split chord get their own length as step_length; an unsplit original sample
    // keeps the one it had.
    if (depth > 0) samples.back().step_length = (b.position - a.position).norm();
    configurations.push_back(qb);
  }

 private:
  static constexpr int kMaxDepth = 8;

  // Whether the tool strays at a quarter, half or three quarters of the
  // joints' straight line.
  bool strays(const ToolpathSample& a, const std::vector<double>& qa, const ToolpathSample& b,
              const std::vector<double>& qb) {
    // A point whose link pose cannot be computed counts as not straying.
    for (double f : {0.25, 0.5, 0.75}) {
      // m_q is sized to the actuated joints, so qa and qb must be at least that long.
      for (std::size_t j = 0; j < m_q.size(); ++j) m_q[j] = qa[j] + f * (qb[j] - qa[j]);
      const auto X = zorvane_kin::link_pose(*m_r.model, m_q, m_r.base_pose, m_link);
      if (X && distance_to_segment(X->translation, a.position, b.position) > m_tolerance) return true;
    }
    return false;
  }

  std::optional<std::pair<ToolpathSample, std::vector<double>>> solve_middle(const ToolpathSample& a,
                                                                             const std::vector<double>& qa,
                                                                             const ToolpathSample& b,
                                                                             const std::vector<double>& qb) {
    ToolpathSample mid = sample_between(a, b, 0.5);
    std::vector<double> seed(qa.size());
    // Seeding at the joints' midpoint, and rejecting solutions farther than jump_threshold from
    // it, keeps the middle near the line between the two configurations.
    for (std::size_t j = 0; j < seed.size(); ++j) seed[j] = 0.5 * (qa[j] + qb[j]);
    auto opts = zorvane_kin::ik::presets::toolpath_point(
        false, mid.spin ? std::nullopt : std::optional<double>(std::fmax(m_options.axis_tolerance, 1e-4)));
    // No drift toward mid-range: the middle is the solution nearest the
    // line's middle, so a stretch where the arm turns in its null space
    // (the tool nearly still) is shared between the halves.
    opts.centering = 0;
    const auto solved = m_scene.solve_ik_world_for(
        m_robot, m_link, target_pose(mid.position, mid.tool_axis, mid.spin.value_or(0.0)), seed, opts, m_ik);
    if (!solved || !solved->converged || joint_distance(solved->q, seed) > m_options.jump_threshold) return std::nullopt;
    // The query is built only when a middle needs checking, so a call whose chords never stray
    // builds none.
    if (!m_query) m_query.emplace(m_scene);
    if (!valid_at(*m_query, m_scene, m_robot, mid, solved->q)) return std::nullopt;
    return std::pair{std::move(mid), solved->q};
  }

  const Scene& m_scene;
  RobotIndex m_robot;
  LinkIndex m_link;
  const ToolpathOptions& m_options;
  double m_tolerance;
  const SceneRobot& m_r;
  zorvane_kin::ik::IkData m_ik;
  std::optional<SceneQuery> m_query;  // built at the first middle solved
  std::vector<double> m_q;
};

}  // namespace

void split_straying_chords(const Scene& scene, RobotIndex robot, LinkIndex link, const ToolpathOptions& options,
                           double tolerance, std::vector<ToolpathSample>& samples,
                           std::vector<std::vector<double>>& configurations) {
  // Fewer than two samples, or a configuration list of another length, leaves both untouched.
  if (samples.size() < 2 || configurations.size() != samples.size()) return;
  ChordSplitter splitter(scene, robot, link, options, tolerance);
  // The output starts with the first sample; each chord then appends everything after its start,
  // ending with its end.
  std::vector<ToolpathSample> out_samples{samples.front()};
  std::vector<std::vector<double>> out_configurations{configurations.front()};
  out_samples.reserve(samples.size());
  out_configurations.reserve(samples.size());
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t k = 1; k < samples.size(); ++k) {
    interrupts.tick();
    splitter.split(samples[k - 1], configurations[k - 1], samples[k], configurations[k], 0, out_samples,
                   out_configurations);
  }
  // The inputs are replaced only after every chord has been processed.
  samples = std::move(out_samples);
  configurations = std::move(out_configurations);
}

void unwind_path(const zorvane_model::RobotModel& model, std::vector<std::vector<double>>& path) {
  if (path.size() < 2) return;
  const auto limits = model.actuated_joint_limits();
  // Each row is compared with the previous row as already unwound, so a correction carries forward
  // along the path.
  for (std::size_t i = 1; i < path.size(); ++i) {
    const std::vector<double>& prev = path[i - 1];
    std::vector<double>& cur = path[i];
    const std::size_t n = std::min({limits.size(), prev.size(), cur.size()});
    for (std::size_t j = 0; j < n; ++j) {
      // E.g. prev 3.0 and cur -3.1: 6.1 / 2π ≈ 0.97 rounds to 1, so c = 3.183, which is closer to
      // 3.0 and replaces cur if it lies within the limits.
      const double k = std::round((prev[j] - cur[j]) / kTwoPi);
      // Non-finite turn counts, from NaN or infinite joint values, leave the joint alone.
      if (k == 0 || !std::isfinite(k)) continue;
      const double c = cur[j] + k * kTwoPi;
      const bool inside = !limits[j] || (limits[j]->first <= c && c <= limits[j]->second);
      if (inside && std::abs(c - prev[j]) < std::abs(cur[j] - prev[j])) cur[j] = c;
    }
  }
}

}  // namespace zorvane_scene::toolpath
