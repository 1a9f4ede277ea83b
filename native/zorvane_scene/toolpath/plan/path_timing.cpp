#include "zorvane_scene/toolpath/plan/path_timing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/toolpath/plan/follow.hpp"

namespace zorvane_scene::toolpath {

namespace {

using Configurations = std::vector<std::vector<double>>;
using zorvane_traj::JointVector;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Following settles each configuration only to the IK's tolerances (a
// tenth of a milliradian of tool axis), so neighbours a few micro-radians
// apart differ by as much noise as motion; played through one by one,
// that noise is acceleration, and the finer the path is sampled the slower
// it would have to be played. Samples closer than this (joint space, rad)
// to the last knot are passed by the cubic between knots, not through:
// the looks below pin one as a knot where that strays.
constexpr double kTimingResolution = 1e-3;

// A sample where the programmed path turns by more than this (rad) is a
// stop. Passed at speed, the velocity there runs along neither segment:
// the cubics on either side bulge off the path. Arcs cut into chords
// within 0.1 mm turn by less from a radius of about 3 mm on.
constexpr double kSharpTurn = 0.5;

// A knot where the joints' path turns by more than this (rad) is a stop
// too: bending through it at speed would take the joints most of their
// acceleration for nothing but the turn.
constexpr double kSharpJointTurn = 1.0;

// The share of the tolerance the planner's own looks allow, so that the
// peak between the places it looks stays within the whole.
constexpr double kCheckedShare = 0.97;

// A step whose played tool passes its feed by more than this share is
// given more time (about the resolution of eight looks over a step).
constexpr double kSpeedSlack = 5e-3;

// A span's played acceleration may pass a joint's limit by this share
// (rounding) before the step is given more time.
constexpr double kAccelerationSlack = 1e-6;

// A bend tightened to keep the tool on the path spreads over no less than
// this share of the half pieces beside it; past that, the sample is a stop.
constexpr double kLeastBlend = 1.0 / 32;

// Rounds of looking along the played path and mending it; each adds stops,
// knots or time, and looks again only where it changed.
constexpr int kRounds = 16;

double norm(std::span<const double> v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// ---- the played span --------------------------------------------------------------

// A span between knots a and b plays the cubic through their positions
// with their velocities σa ua and σb ub (ua, ub unit), over the time
// h = 2ℓ / (σa + σb), so the speed along it changes evenly from σa to σb.
// With d the span's unit direction and e = d − u how far a knot's
// direction of travel leaves it (zero at a rest, and at a knot added on a
// straight piece), its acceleration at either end, per joint, is
//   ℓ a(0) = (−d/2 + 2ea) σa² + (2ea + eb) σa σb + (d/2 + eb) σb²
//   ℓ a(1) = (−d/2 − ea) σa² + (−ea − 2eb) σa σb + (d/2 − 2eb) σb²
// (the Hermite end accelerations with those velocities and that time);
// the acceleration is linear in between, so these are its peaks.
struct Quadratic {
  double c2 = 0, c1 = 0, c0 = 0;  // in the unknown speed
  double bound = 0;               // |value| ≤ bound
  std::size_t joint = 0;
};

double value_of(const Quadratic& q, double t) { return (q.c2 * t + q.c1) * t + q.c0; }

bool holds(std::span<const Quadratic> qs, double t) {
  for (const Quadratic& q : qs) {
    const double scale = std::abs(q.c2) * t * t + std::abs(q.c1) * t + std::abs(q.c0);
    if (std::abs(value_of(q, t)) > q.bound * (1 + 1e-12) + 1e-12 * scale) return false;
  }
  return true;
}

// The roots of c2 t² + c1 t + c0 = 0 in [0, upper), appended with `joint`.
void roots_into(double c2, double c1, double c0, double upper, std::size_t joint,
                std::vector<std::pair<double, std::size_t>>& out) {
  auto put = [&](double t) {
    if (t >= 0 && t < upper && std::isfinite(t)) out.emplace_back(t, joint);
  };
  if (c2 == 0) {
    if (c1 != 0) put(-c0 / c1);
    return;
  }
  const double disc = c1 * c1 - 4 * c2 * c0;
  if (disc < 0) return;
  const double q = -0.5 * (c1 + std::copysign(std::sqrt(disc), c1));
  if (q != 0) {
    put(q / c2);
    put(c0 / q);
  } else {
    put(0.0);
  }
}

struct Solved {
  double value = 0;
  std::optional<std::size_t> joint;  // the joint whose acceleration holds it below `upper`
};

// The largest t in [0, upper] at which every |c2 t² + c1 t + c0| ≤ bound:
// `upper` itself, or where one of them reaches its bound; none if no t
// holds. Feasible sets are unions of intervals whose ends are such roots.
std::optional<Solved> largest_within(std::span<const Quadratic> qs, double upper,
                                     std::vector<std::pair<double, std::size_t>>& candidates) {
  if (holds(qs, upper)) return Solved{upper, std::nullopt};
  candidates.clear();
  for (const Quadratic& q : qs) {
    roots_into(q.c2, q.c1, q.c0 - q.bound, upper, q.joint, candidates);
    roots_into(q.c2, q.c1, q.c0 + q.bound, upper, q.joint, candidates);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [t, joint] : candidates)
    if (holds(qs, t)) return Solved{t, joint};
  if (holds(qs, 0.0)) return Solved{0.0, std::nullopt};
  return std::nullopt;
}

// ---- rendering --------------------------------------------------------------------

// What the looks along the played path decided, per sample: passed at
// rest; a knot, not folded into a piece; the share of the half pieces on
// either side its bend spreads over (1: the whole pieces); the share of
// its pace it is passed at (1: the pace). Per step: the pace (σ) its piece
// is held to, where the tool ran past its feed next to a knot passed at
// the piece's pace.
struct Shape {
  std::vector<char> stop, pin;
  std::vector<double> blend, scale;
  std::vector<double> ceiling;  // (n − 1)
};

// The played path as knots and spans. Knots stand at key samples (several
// coincident samples share one) or are added on a straight piece where it
// leaves or comes back to rest; a piece is the straight joint-space line
// between two consecutive key knots.
struct Rendered {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<double> sample_time;         // (n) s
  std::vector<std::size_t> sample_knot;    // (n) the knot at or before the sample's time
  std::vector<char> keyed;                 // (n) whether the sample is a knot
  std::vector<PaceBound> step_held;        // (n − 1) what held each step past its least time
  std::vector<std::size_t> knot_bend;      // (knots) the sample a knot bends at (a moving key knot), or none
};

class Renderer {
 public:
  Renderer(const Configurations& q, std::span<const ToolpathSample> samples, const zorvane_traj::Limits& limits)
      : m_q(q), m_samples(samples), m_limits(limits), m_dof(limits.velocity.size()) {}
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // The played path as `shape` has it; `least` (n − 1): each step's least
  // time, and `least_bound` what set it.
  void render(const Shape& shape, const std::vector<double>& least, const std::vector<PaceBound>& least_bound,
              Rendered& out);

 private:
  void choose_keys(const Shape& shape);
  void lay_out(const Shape& shape, const std::vector<double>& least, const std::vector<PaceBound>& least_bound);
  void add_knot(std::span<const double> position, std::span<const double> tangent, bool rest, double cap,
                PaceBound bound);
  // The constraints on the unknown end of span k, the other end's speed
  // given: the far end (forward) or the near end (backward).
  void span_constraints(std::size_t k, double known, bool forward);
  void passes();
  void emit(Rendered& out) const;
  void time_samples(Rendered& out) const;

  std::span<const double> knot_position(std::size_t k) const { return {&m_position[k * m_dof], m_dof}; }
  std::span<const double> knot_tangent(std::size_t k) const { return {&m_tangent[k * m_dof], m_dof}; }
  std::span<const double> piece_direction(std::size_t p) const { return {&m_direction[p * m_dof], m_dof}; }

  const Configurations& m_q;
  std::span<const ToolpathSample> m_samples;  // where the tool stands at each configuration
  const zorvane_traj::Limits& m_limits;
  const std::size_t m_dof;
  zorvane_base::InterruptPoller m_interrupts;

  // Key knots: the first and last of the coincident samples each stands
  // for, and whether it is a rest.
  std::vector<std::size_t> m_key_first, m_key_last;
  std::vector<char> m_key_rest;
  // The share of the half pieces on either side a moving key knot bends
  // over (1: the whole pieces).
  std::vector<double> m_key_blend;
  std::vector<double> m_key_scale;  // the share of its pace a moving key knot is passed at
  // Pieces (between key knots p and p + 1): unit direction, length, pace
  // (σ at most), what sets the pace, the joint limiting the path's
  // acceleration along it, its first knot.
  std::vector<double> m_direction;
  std::vector<double> m_piece_length, m_pace;
  std::vector<PaceBound> m_pace_bound;
  std::vector<std::size_t> m_ramp_joint;
  // Key knots: direction of travel (key × dof; zeros at a rest) and index
  // among the knots.
  std::vector<double> m_key_tangent;
  std::vector<std::size_t> m_key_knot;
  // Knots, in travel order.
  std::vector<double> m_position, m_tangent;  // (knots × dof)
  std::vector<char> m_rest;
  std::vector<double> m_cap;                  // σ² at most
  std::vector<PaceBound> m_cap_bound;
  std::vector<double> m_speed;                // σ, rad/s along the path
  std::vector<PaceBound> m_bound;             // what set σ
  // Spans (between knots k and k + 1): length and piece.
  std::vector<double> m_length;
  std::vector<std::size_t> m_piece;
  // Scratch.
  std::vector<Quadratic> m_quads;
  std::vector<std::pair<double, std::size_t>> m_candidates;
  std::vector<double> m_along;
};

void Renderer::choose_keys(const Shape& shape) {
  const std::vector<char>& stops = shape.stop;
  const std::vector<char>& pinned = shape.pin;
  const std::size_t n = m_q.size();
  m_key_first.clear();
  m_key_last.clear();
  m_key_rest.clear();
  m_key_blend.clear();
  m_key_scale.clear();
  auto put = [&](std::size_t k) {
    // Coincident samples are one knot (a repeated target, a sample put
    // where the path turns in place): a rest if any of them is.
    if (!m_key_last.empty() && joint_distance(m_q[k], m_q[m_key_last.back()]) < 1e-12) {
      m_key_last.back() = k;
      m_key_rest.back() = static_cast<char>(m_key_rest.back() || stops[k]);
      m_key_blend.back() = std::min(m_key_blend.back(), shape.blend[k]);
      m_key_scale.back() = std::min(m_key_scale.back(), shape.scale[k]);
      return;
    }
    m_key_first.push_back(k);
    m_key_last.push_back(k);
    m_key_rest.push_back(stops[k]);
    m_key_blend.push_back(shape.blend[k]);
    m_key_scale.push_back(shape.scale[k]);
  };
  put(0);
  std::size_t last = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const bool must = stops[k] || pinned[k] || k + 1 == n;
    if (!must && joint_distance(m_q[k], m_q[last]) < kTimingResolution) {
      // Runs of coincident samples extend the knot they stand at.
      if (last == k - 1 && joint_distance(m_q[k], m_q[last]) < 1e-12) {
        put(k);
        last = k;
      }
      continue;
    }
    // A step that long on its own is a piece, never folded into one (unless
    // it starts where the last knot stands: a repeated target may settle
    // its joints a little apart from the first, in the arm's null space).
    if (k - 1 != last && joint_distance(m_q[k], m_q[k - 1]) >= kTimingResolution &&
        joint_distance(m_q[k - 1], m_q[last]) >= kTimingResolution)
      put(k - 1);
    put(k);
    last = k;
  }
  m_key_rest.front() = m_key_rest.back() = 1;
}

void Renderer::add_knot(std::span<const double> position, std::span<const double> tangent, bool rest, double cap,
                        PaceBound bound) {
  m_position.insert(m_position.end(), position.begin(), position.end());
  m_tangent.insert(m_tangent.end(), tangent.begin(), tangent.end());
  m_rest.push_back(static_cast<char>(rest));
  m_cap.push_back(rest ? 0.0 : cap);
  m_cap_bound.push_back(bound);
}

void Renderer::lay_out(const Shape& shape, const std::vector<double>& least,
                       const std::vector<PaceBound>& least_bound) {
  const std::size_t keys = m_key_first.size();
  const std::size_t pieces = keys - 1;
  const std::vector<double>& vmax = m_limits.velocity;
  const std::vector<double>& amax = m_limits.acceleration;

  // Pieces: direction, length, pace.
  m_direction.assign(pieces * m_dof, 0.0);
  m_piece_length.assign(pieces, 0.0);
  m_pace.assign(pieces, 0.0);
  m_pace_bound.assign(pieces, PaceBound{});
  m_ramp_joint.assign(pieces, 0);
  for (std::size_t p = 0; p < pieces; ++p) {
    const std::vector<double>& a = m_q[m_key_last[p]];
    const std::vector<double>& b = m_q[m_key_first[p + 1]];
    double* d = &m_direction[p * m_dof];
    for (std::size_t j = 0; j < m_dof; ++j) d[j] = b[j] - a[j];
    const double length = norm({d, m_dof});
    for (std::size_t j = 0; j < m_dof; ++j) d[j] /= length;
    m_piece_length[p] = length;
    // The least time of the steps it covers, and the step that set most of
    // it beyond its floor.
    double time = 0, excess = 0, ceiling = std::numeric_limits<double>::infinity();
    PaceBound bound;
    for (std::size_t s = m_key_last[p] + 1; s <= m_key_first[p + 1]; ++s) {
      time += least[s - 1];
      ceiling = std::min(ceiling, shape.ceiling[s - 1]);
      if (least_bound[s - 1].limit != FeedLimit::Feed && least[s - 1] > excess) {
        excess = least[s - 1];
        bound = least_bound[s - 1];
      }
    }
    // Never faster than its steps' least time allows, nor than any joint's
    // velocity limit along it.
    double pace = time > 0 ? length / time : std::numeric_limits<double>::infinity();
    double reach = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m_dof; ++j) {
      const double dj = std::abs(d[j]);
      if (dj == 0) continue;
      if (vmax[j] / dj < pace) {
        pace = vmax[j] / dj;
        bound = PaceBound{FeedLimit::Velocity, j};
      }
      if (amax[j] / dj < reach) {
        reach = amax[j] / dj;
        m_ramp_joint[p] = j;
      }
    }
    if (ceiling < pace) {
      pace = ceiling;
      bound = PaceBound{};  // the feed
    }
    m_pace[p] = pace;
    m_pace_bound[p] = bound;
  }

  // The key knots' directions of travel: the bisector of the pieces on
  // either side; a knot where they turn sharply is a rest.
  m_key_tangent.assign(keys * m_dof, 0.0);
  for (std::size_t i = 1; i + 1 < keys; ++i) {
    if (m_key_rest[i]) continue;
    const std::span<const double> din = piece_direction(i - 1), dout = piece_direction(i);
    double* u = &m_key_tangent[i * m_dof];
    double turn = 0;
    for (std::size_t j = 0; j < m_dof; ++j) {
      u[j] = din[j] + dout[j];
      turn += din[j] * dout[j];
    }
    const double length = norm({u, m_dof});
    if (turn < std::cos(kSharpJointTurn) || !(length > 0)) {
      m_key_rest[i] = 1;
      std::fill(u, u + m_dof, 0.0);
      continue;
    }
    for (std::size_t j = 0; j < m_dof; ++j) u[j] /= length;
  }

  // Knots: the key knots, no faster than the pieces on either side allow
  // (a knot between a fast piece and a slow one is passed at the slow
  // one's pace, or the cubic would carry the tool into the slow one faster
  // than its feed) nor than any joint's velocity limit; and knots added on
  // a piece that leaves or comes back to rest: the speed along it rises at
  // the largest acceleration its joints allow to its pace and holds it
  // (mirrored into a rest), so leaving a rest costs milliseconds, not the
  // whole piece.
  m_position.clear();
  m_tangent.clear();
  m_rest.clear();
  m_cap.clear();
  m_cap_bound.clear();
  m_length.clear();
  m_piece.clear();
  m_key_knot.assign(keys, 0);
  m_along.resize(m_dof);
  for (std::size_t i = 0; i < keys; ++i) {
    m_interrupts.tick();
    const bool rest = m_key_rest[i];
    const std::span<const double> u(&m_key_tangent[i * m_dof], m_dof);
    double cap = std::numeric_limits<double>::infinity();
    PaceBound cap_bound;
    if (!rest) {
      // Where the joints' path bends more sharply than the tool's, the
      // tool runs faster along the bisector than along either piece: the
      // tool's rate along it, from the pieces' tool chords, keeps it
      // within the pieces' pace at the knot.
      const Eigen::Vector3d& x = m_samples[m_key_last[i]].position;
      const Eigen::Vector3d rate_in =
          (x - m_samples[m_key_last[i - 1]].position) / m_piece_length[i - 1];
      const Eigen::Vector3d rate_out =
          (m_samples[m_key_first[i + 1]].position - x) / m_piece_length[i];
      double across = 0;
      {
        const std::span<const double> din = piece_direction(i - 1), dout = piece_direction(i);
        for (std::size_t j = 0; j < m_dof; ++j) across += (din[j] + dout[j]) * (din[j] + dout[j]);
      }
      const double tool_rate = (rate_in + rate_out).norm() / std::sqrt(across);
      for (std::size_t p : {i - 1, i}) {
        const double piece_rate = (p == i ? rate_out : rate_in).norm();
        const double pace = tool_rate > piece_rate ? m_pace[p] * piece_rate / tool_rate : m_pace[p];
        if (pace * pace < cap) {
          cap = pace * pace;
          cap_bound = m_pace_bound[p];
        }
      }
      for (std::size_t j = 0; j < m_dof; ++j) {
        if (u[j] == 0) continue;
        const double v = vmax[j] / std::abs(u[j]);
        if (v * v < cap) {
          cap = v * v;
          cap_bound = PaceBound{FeedLimit::Velocity, j};
        }
      }
    }
    // Slowed where the cubic beside it would carry the tool past its feed.
    if (!rest && m_key_scale[i] < 1) {
      cap *= m_key_scale[i] * m_key_scale[i];
      cap_bound = PaceBound{};
    }
    m_key_knot[i] = m_rest.size();
    add_knot(m_q[m_key_last[i]], u, rest, cap, cap_bound);
    if (i + 1 == keys) break;

    // The piece to the next key knot, with the knots added on it.
    const std::size_t p = i;
    const double length = m_piece_length[p];
    const std::span<const double> d = piece_direction(p);
    const std::size_t rj = m_ramp_joint[p];
    const double a = amax[rj] / std::abs(d[rj]);
    const double pace2 = m_pace[p] * m_pace[p];
    const double ramp = pace2 / (2 * a);
    std::array<std::pair<double, double>, 2> added{};  // (along, σ² at most)
    std::size_t count = 0;
    if (rest && m_key_rest[i + 1]) {
      if (2 * ramp < length) {
        added[count++] = {ramp, pace2};
        added[count++] = {length - ramp, pace2};
      } else {
        added[count++] = {length / 2, a * length};
      }
    } else {
      // A rest's ramp, or where a bend tightened to keep the tool on the
      // path begins (a share of the half piece, the piece straight up to
      // it), at each end.
      if (rest) {
        added[count++] = {std::min(ramp, length / 2), std::min(pace2, a * length)};
      } else if (m_key_blend[i] < 1) {
        added[count++] = {m_key_blend[i] * length / 2, pace2};
      }
      if (m_key_rest[i + 1]) {
        added[count++] = {length - std::min(ramp, length / 2), std::min(pace2, a * length)};
      } else if (m_key_blend[i + 1] < 1) {
        added[count++] = {length - m_key_blend[i + 1] * length / 2, pace2};
      }
      if (count == 2 && !(added[1].first > added[0].first)) {
        added[0] = {length / 2, std::min(added[0].second, added[1].second)};
        count = 1;
      }
    }
    double at = 0;
    const std::span<const double> from = m_q[m_key_last[i]];
    for (std::size_t c = 0; c < count; ++c) {
      const auto [along, cap_added] = added[c];
      for (std::size_t j = 0; j < m_dof; ++j) m_along[j] = from[j] + along * d[j];
      m_length.push_back(along - at);
      m_piece.push_back(p);
      at = along;
      add_knot(m_along, d, false, cap_added,
               cap_added < pace2 ? PaceBound{FeedLimit::Acceleration, rj} : m_pace_bound[p]);
    }
    m_length.push_back(length - at);
    m_piece.push_back(p);
  }

  // The static cap of each span between two moving knots: passed at one
  // speed, a span still bends by the departures of its ends.
  const std::size_t knots = m_rest.size();
  for (std::size_t k = 0; k + 1 < knots; ++k) {
    if (m_rest[k] || m_rest[k + 1]) continue;
    const std::span<const double> d = piece_direction(m_piece[k]);
    const std::span<const double> ua = knot_tangent(k), ub = knot_tangent(k + 1);
    for (std::size_t j = 0; j < m_dof; ++j) {
      const double ea = d[j] - ua[j], eb = d[j] - ub[j];
      const double worst = std::max(std::abs(4 * ea + 2 * eb), std::abs(2 * ea + 4 * eb));
      if (worst == 0) continue;
      const double cap = m_limits.acceleration[j] * m_length[k] / worst;
      for (std::size_t e : {k, k + 1}) {
        if (cap < m_cap[e]) {
          m_cap[e] = cap;
          m_cap_bound[e] = PaceBound{FeedLimit::Acceleration, j};
        }
      }
    }
  }
}

void Renderer::span_constraints(std::size_t k, double known, bool forward) {
  m_quads.clear();
  const std::span<const double> d = piece_direction(m_piece[k]);
  const std::span<const double> ua = knot_tangent(k), ub = knot_tangent(k + 1);
  const bool still_a = m_rest[k], still_b = m_rest[k + 1];
  const double k2 = known * known;
  for (std::size_t j = 0; j < m_dof; ++j) {
    const double ea = still_a ? 0.0 : d[j] - ua[j];
    const double eb = still_b ? 0.0 : d[j] - ub[j];
    if (d[j] == 0 && ea == 0 && eb == 0) continue;
    const double bound = m_limits.acceleration[j] * m_length[k];
    // ℓ a(0) and ℓ a(1) as (σa², σa σb, σb²) coefficients.
    const double start[3] = {-d[j] / 2 + 2 * ea, 2 * ea + eb, d[j] / 2 + eb};
    const double end[3] = {-d[j] / 2 - ea, -ea - 2 * eb, d[j] / 2 - 2 * eb};
    for (const double* c : {start, end}) {
      if (forward) {
        m_quads.push_back({c[2], c[1] * known, c[0] * k2, bound, j});  // unknown σb
      } else {
        m_quads.push_back({c[0], c[1] * known, c[2] * k2, bound, j});  // unknown σa
      }
    }
  }
}

// The speeds at the knots: as high as their caps allow while every span
// plays within the joints' acceleration limits. Forward, each knot is as
// fast as the span before it can reach from its start; backward, as slow
// as the span after it needs to slow down into its end. Lowering both
// ends of a span scales its accelerations down by the square, so the
// backward pass always finds a speed that holds, and leaves every span
// within its limits.
void Renderer::passes() {
  const std::size_t knots = m_rest.size();
  m_speed.assign(knots, 0.0);
  m_bound = m_cap_bound;
  for (std::size_t k = 0; k + 1 < knots; ++k) {
    m_interrupts.tick();
    const double upper = std::sqrt(m_cap[k + 1]);
    span_constraints(k, m_speed[k], true);
    const auto found = largest_within(m_quads, upper, m_candidates);
    m_speed[k + 1] = found ? found->value : upper;
    if (found && found->joint) m_bound[k + 1] = PaceBound{FeedLimit::Acceleration, *found->joint};
  }
  for (std::size_t k = knots - 1; k-- > 0;) {
    m_interrupts.tick();
    span_constraints(k, m_speed[k + 1], false);
    const auto found = largest_within(m_quads, m_speed[k], m_candidates);
    if (found && found->value < m_speed[k]) {
      m_speed[k] = found->value;
      if (found->joint) m_bound[k] = PaceBound{FeedLimit::Acceleration, *found->joint};
    }
  }
}

void Renderer::emit(Rendered& out) const {
  const std::size_t knots = m_rest.size();
  zorvane_traj::JointTrajectory& traj = out.trajectory;
  traj.times.resize(knots);
  traj.positions.resize(knots);
  traj.velocities.resize(knots);
  double t = 0;
  for (std::size_t k = 0; k < knots; ++k) {
    if (k > 0) {
      const double sum = m_speed[k - 1] + m_speed[k];
      // Both ends at rest cannot happen (a piece between rests has knots
      // added); a sum that underflowed plays the span very slowly.
      t += 2 * m_length[k - 1] / std::max(sum, std::numeric_limits<double>::min());
    }
    traj.times[k] = t;
    const std::span<const double> p = knot_position(k), u = knot_tangent(k);
    traj.positions[k].assign(p.begin(), p.end());
    traj.velocities[k].resize(m_dof);
    for (std::size_t j = 0; j < m_dof; ++j) traj.velocities[k][j] = m_speed[k] * u[j];
  }
}

// When each sample is reached: a key sample at its knot; a sample folded
// into a piece where the piece's line passes its projection, the speed
// along each span changing evenly from one end to the other.
void Renderer::time_samples(Rendered& out) const {
  const std::size_t n = m_q.size();
  const auto& times = out.trajectory.times;
  out.sample_time.assign(n, 0.0);
  out.sample_knot.assign(n, 0);
  out.keyed.assign(n, 0);
  std::size_t i = 0;  // key knot
  for (std::size_t s = 0; s < n; ++s) {
    while (i + 1 < m_key_first.size() && s >= m_key_first[i + 1]) ++i;
    const std::size_t knot = m_key_knot[i];
    if (s <= m_key_last[i]) {
      out.sample_time[s] = times[knot];
      out.sample_knot[s] = knot;
      out.keyed[s] = 1;
      continue;
    }
    // Folded into piece i.
    const std::span<const double> d = piece_direction(i);
    const std::vector<double>& a = m_q[m_key_last[i]];
    double along = 0;
    for (std::size_t j = 0; j < m_dof; ++j) along += (m_q[s][j] - a[j]) * d[j];
    along = std::clamp(along, 0.0, m_piece_length[i]);
    std::size_t k = knot;
    while (k + 1 < m_rest.size() && m_piece[k] == i && along > m_length[k]) {
      along -= m_length[k];
      ++k;
    }
    along = std::min(along, m_length[k]);
    const double sa = m_speed[k], sb = m_speed[k + 1];
    const double h = times[k + 1] - times[k];
    const double accel = (sb - sa) / h;
    const double root = std::sqrt(std::max(sa * sa + 2 * accel * along, 0.0));
    const double tau = sa + root > 0 ? std::min(2 * along / (sa + root), h) : 0.0;
    out.sample_time[s] = std::max(times[k] + tau, out.sample_time[s - 1]);
    out.sample_knot[s] = out.sample_time[s] >= times[k + 1] ? k + 1 : k;
  }
  for (std::size_t s = 1; s < n; ++s) out.sample_time[s] = std::max(out.sample_time[s], out.sample_time[s - 1]);
}

void Renderer::render(const Shape& shape, const std::vector<double>& least, const std::vector<PaceBound>& least_bound,
                      Rendered& out) {
  choose_keys(shape);
  if (m_key_first.size() < 2) {
    // One place: one knot, at rest.
    out.trajectory.times.assign(1, 0.0);
    out.trajectory.positions.assign(1, m_q.front());
    out.trajectory.velocities.assign(1, JointVector(m_dof, 0.0));
    out.sample_time.assign(m_q.size(), 0.0);
    out.sample_knot.assign(m_q.size(), 0);
    out.keyed.assign(m_q.size(), 1);
    out.step_held.assign(m_q.size() > 0 ? m_q.size() - 1 : 0, PaceBound{});
    out.knot_bend.assign(1, kNone);
    return;
  }
  lay_out(shape, least, least_bound);
  passes();
  emit(out);
  time_samples(out);
  out.knot_bend.assign(m_rest.size(), kNone);
  for (std::size_t i = 0; i < m_key_knot.size(); ++i)
    if (!m_rest[m_key_knot[i]]) out.knot_bend[m_key_knot[i]] = m_key_last[i];
  // What held each step past its least time: the slower end of its piece,
  // a rest's ramp being the joint that limits the acceleration along it.
  const std::size_t n = m_q.size();
  out.step_held.assign(n - 1, PaceBound{});
  std::size_t i = 0;
  for (std::size_t s = 1; s < n; ++s) {
    while (i + 1 < m_key_first.size() && s > m_key_first[i + 1]) ++i;
    if (s <= m_key_last[i]) continue;  // within a knot: no time
    const std::size_t a = m_key_knot[i], b = m_key_knot[i + 1];
    const std::size_t slow = m_speed[a] <= m_speed[b] ? a : b;
    out.step_held[s - 1] =
        m_rest[slow] ? PaceBound{FeedLimit::Acceleration, m_ramp_joint[i]} : m_bound[slow];
  }
}

// ---- looking along the played path -----------------------------------------------

// The position and velocity of the cubic of span e at time t.
void state_at(const zorvane_traj::JointTrajectory& traj, std::size_t e, double t, std::vector<double>& q,
              std::vector<double>* v) {
  const double h = traj.times[e + 1] - traj.times[e];
  const double s = h > 0 ? std::clamp((t - traj.times[e]) / h, 0.0, 1.0) : 0.0;
  const double s2 = s * s, s3 = s2 * s;
  const auto& p0 = traj.positions[e];
  const auto& p1 = traj.positions[e + 1];
  const auto& v0 = traj.velocities[e];
  const auto& v1 = traj.velocities[e + 1];
  for (std::size_t j = 0; j < q.size(); ++j) {
    q[j] = (2 * s3 - 3 * s2 + 1) * p0[j] + (s3 - 2 * s2 + s) * h * v0[j] + (-2 * s3 + 3 * s2) * p1[j] +
           (s3 - s2) * h * v1[j];
    if (v && h > 0)
      (*v)[j] = ((6 * s2 - 6 * s) * p0[j] + (-6 * s2 + 6 * s) * p1[j]) / h + (3 * s2 - 4 * s + 1) * v0[j] +
                (3 * s2 - 2 * s) * v1[j];
  }
}

// The played accelerations of span e at its two ends (its peaks), joint j.
std::pair<double, double> end_accelerations(const zorvane_traj::JointTrajectory& traj, std::size_t e, std::size_t j) {
  const double h = traj.times[e + 1] - traj.times[e];
  if (!(h > 0)) return {0.0, 0.0};
  const double dp = traj.positions[e + 1][j] - traj.positions[e][j];
  const double v0 = traj.velocities[e][j], v1 = traj.velocities[e + 1][j];
  return {(6 * dp - h * (4 * v0 + 2 * v1)) / (h * h), (-6 * dp + h * (2 * v0 + 4 * v1)) / (h * h)};
}

// What the played trajectory does over step k: the farthest the tool point
// strays from the programmed segment between the step's samples (m), the
// fastest it runs (m/s), and the largest share of a joint's acceleration
// limit the spans it crosses reach. Each span (or part of one) within the
// step is looked at in eight even steps: the stray of a cubic peaks
// smoothly, so the looks find its peak to within about one part in a
// hundred; the speed is the tool's over each step, and at the knots.
struct Look {
  double stray = 0;
  double peak_speed = 0;
  double acceleration = 0;  // |a_j| / limit_j, at most over joints and spans
  std::size_t peak_span = 0;  // the span (its first knot) where the speed peaks
  double peak_time = 0;       // s, where in that span (a chord's middle, or a knot)
};

class Looker {
 public:
  Looker(const zorvane_model::RobotModel& model, const zorvane_base::Pose& X_WB, zorvane_model::LinkIndex link,
         std::span<const ToolpathSample> samples, const zorvane_traj::Limits& limits)
      : m_model(model), m_X_WB(X_WB), m_link(link), m_samples(samples), m_limits(limits),
        m_q(limits.velocity.size()), m_v(limits.velocity.size()) {}
  Looker(const Looker&) = delete;
  Looker& operator=(const Looker&) = delete;

  // The knots [first, last] the step from sample k − 1 to k plays over.
  static std::pair<std::size_t, std::size_t> knots_of(const Rendered& r, std::size_t k) {
    const auto& times = r.trajectory.times;
    const std::size_t first = r.sample_knot[k - 1];
    std::size_t last = r.sample_knot[k];
    if (last + 1 < times.size() && r.sample_time[k] > times[last]) ++last;
    return {first, std::max(first, last)};
  }

  Look operator()(const Rendered& r, std::size_t k) {
    constexpr int kSteps = 8;
    const zorvane_traj::JointTrajectory& traj = r.trajectory;
    const Eigen::Vector3d& a = m_samples[k - 1].position;
    const Eigen::Vector3d& b = m_samples[k].position;
    const double t0 = r.sample_time[k - 1], t1 = r.sample_time[k];
    const auto [first, last] = knots_of(r, k);
    Look out;
    std::optional<Eigen::Vector3d> previous;
    double previous_time = t0;
    for (std::size_t e = first; e < last; ++e) {
      const double from = std::max(t0, traj.times[e]), to = std::min(t1, traj.times[e + 1]);
      for (std::size_t j = 0; j < m_q.size(); ++j) {
        const auto [a0, a1] = end_accelerations(traj, e, j);
        out.acceleration = std::max(out.acceleration, std::max(std::abs(a0), std::abs(a1)) / m_limits.acceleration[j]);
      }
      if (!(to > from)) continue;
      const double h = (to - from) / kSteps;
      for (int i = previous ? 1 : 0; i <= kSteps; ++i) {
        const double t = i == kSteps ? to : from + i * h;
        state_at(traj, e, t, m_q, &m_v);
        const auto X = zorvane_kin::link_pose(m_model, m_q, m_X_WB, m_link);
        if (!X) return out;
        out.stray = std::max(out.stray, distance_to_segment(X->translation, a, b));
        if (previous && t > previous_time) {
          const double sp = (X->translation - *previous).norm() / (t - previous_time);
          if (sp > out.peak_speed) {
            out.peak_speed = sp;
            out.peak_span = e;
            out.peak_time = 0.5 * (previous_time + t);
          }
        }
        previous = X->translation;
        previous_time = t;
        if ((i == 0 && t == traj.times[e]) || (i == kSteps && t == traj.times[e + 1])) {
          // At a knot the tool's speed itself, its velocity carried through
          // the arm over a microsecond: the looks between knots see only
          // averages, and the speed peaks where the knots' velocities turn.
          constexpr double kInstant = 1e-6;
          for (std::size_t j = 0; j < m_q.size(); ++j) m_q[j] += kInstant * m_v[j];
          const auto Y = zorvane_kin::link_pose(m_model, m_q, m_X_WB, m_link);
          const double sp = Y ? (Y->translation - X->translation).norm() / kInstant : 0.0;
          if (sp > out.peak_speed) {
            out.peak_speed = sp;
            out.peak_span = e;
            out.peak_time = t;
          }
        }
      }
    }
    return out;
  }

 private:
  const zorvane_model::RobotModel& m_model;
  const zorvane_base::Pose& m_X_WB;
  zorvane_model::LinkIndex m_link;
  std::span<const ToolpathSample> m_samples;
  const zorvane_traj::Limits& m_limits;
  std::vector<double> m_q, m_v;
};

// Whether step k plays as it did in the last round looked at: the same
// knots over it, shifted in time as a whole, and the same samples' times
// within them.
bool same_step(const Rendered& now, const Rendered& then, std::size_t k) {
  if (then.sample_time.empty()) return false;
  const auto [a, b] = Looker::knots_of(now, k);
  const auto [c, d] = Looker::knots_of(then, k);
  if (b - a != d - c) return false;
  const auto& x = now.trajectory;
  const auto& y = then.trajectory;
  for (std::size_t i = 0; i <= b - a; ++i) {
    if (x.times[a + i] - x.times[a] != y.times[c + i] - y.times[c] || x.positions[a + i] != y.positions[c + i] ||
        x.velocities[a + i] != y.velocities[c + i])
      return false;
  }
  for (std::size_t s : {k - 1, k})
    if (now.sample_time[s] - x.times[a] != then.sample_time[s] - y.times[c]) return false;
  return true;
}

}  // namespace

double played_peak(const zorvane_traj::JointTrajectory& traj, std::size_t joint, FeedLimit limit, double t0,
                   double t1) {
  const auto& times = traj.times;
  if (times.size() < 2 || !(t1 >= t0)) return 0;
  double peak = 0;
  std::size_t e = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t0) - times.begin());
  e = e > 0 ? e - 1 : 0;
  for (; e + 1 < times.size() && times[e] <= t1; ++e) {
    const double h = times[e + 1] - times[e];
    if (!(h > 0)) continue;
    const double from = std::max(t0, times[e]), to = std::min(t1, times[e + 1]);
    // A piece that only touches the window at its end (a span ends on a
    // knot) plays none of it: its acceleration there is the next piece's,
    // which may jump past anything the window plays.
    if (to < from || (to == from && t1 > t0)) continue;
    const auto [a0, a1] = end_accelerations(traj, e, joint);
    auto accel = [&](double t) { return a0 + (a1 - a0) * (t - times[e]) / h; };
    if (limit == FeedLimit::Acceleration) {
      peak = std::max({peak, std::abs(accel(from)), std::abs(accel(to))});
      continue;
    }
    // The speed is quadratic in time: its ends, and where the acceleration
    // passes zero.
    const double v0 = traj.velocities[e][joint];
    auto speed = [&](double t) {
      const double tau = t - times[e];
      return v0 + a0 * tau + (a1 - a0) * tau * tau / (2 * h);
    };
    peak = std::max({peak, std::abs(speed(from)), std::abs(speed(to))});
    if (a0 != a1) {
      const double t = times[e] - a0 * h / (a1 - a0);
      if (t > from && t < to) peak = std::max(peak, std::abs(speed(t)));
    }
  }
  return peak;
}

zorvane_base::Result<zorvane_traj::JointTrajectory, zorvane_traj::TrajError> time_approach(
    std::span<const std::vector<double>> path, const zorvane_traj::Limits& limits) {
  using zorvane_traj::TrajError;
  const std::size_t dof = limits.velocity.size();
  if (path.empty()) return std::unexpected(TrajError::empty_path());
  for (std::size_t w = 0; w < path.size(); ++w)
    if (path[w].size() != path.front().size())
      return std::unexpected(TrajError::waypoint_length(path.front().size(), path[w].size(), w));
  if (path.front().size() != dof || limits.acceleration.size() != dof)
    return std::unexpected(TrajError::bad_limits());
  for (std::size_t j = 0; j < dof; ++j)
    if (!(limits.velocity[j] > 0 && limits.acceleration[j] > 0)) return std::unexpected(TrajError::bad_limits());
  for (std::size_t w = 0; w < path.size(); ++w)
    for (double x : path[w])
      if (!std::isfinite(x)) return std::unexpected(TrajError::non_finite_waypoint(w));

  zorvane_traj::JointTrajectory out;
  double t = 0;
  auto put = [&](std::span<const double> from, std::span<const double> u, double along, double speed) {
    std::vector<double> q(dof), v(dof);
    for (std::size_t j = 0; j < dof; ++j) {
      q[j] = from[j] + along * u[j];
      v[j] = speed * u[j];
    }
    out.times.push_back(t);
    out.positions.push_back(std::move(q));
    out.velocities.push_back(std::move(v));
  };
  out.times.push_back(0.0);
  out.positions.push_back(path.front());
  out.velocities.emplace_back(dof, 0.0);
  std::vector<double> u(dof);
  for (std::size_t w = 1; w < path.size(); ++w) {
    const std::vector<double>& a = path[w - 1];
    const std::vector<double>& b = path[w];
    for (std::size_t j = 0; j < dof; ++j) u[j] = b[j] - a[j];
    const double length = norm(u);
    if (!(length >= 1e-12)) continue;  // a repeated waypoint shares its predecessor's knot
    // Along the line, speed and acceleration are one number each: the most
    // every joint allows in its share of the direction. Cubics through
    // knots where a parabola's speed is reached play that parabola exactly,
    // so each ramp plays at exactly that acceleration.
    double top = std::numeric_limits<double>::infinity(), rate = top;
    for (std::size_t j = 0; j < dof; ++j) {
      u[j] /= length;
      if (u[j] == 0) continue;
      top = std::min(top, limits.velocity[j] / std::abs(u[j]));
      rate = std::min(rate, limits.acceleration[j] / std::abs(u[j]));
    }
    const double ramp = top * top / (2 * rate);
    if (2 * ramp < length) {
      t += top / rate;
      put(a, u, ramp, top);
      t += (length - 2 * ramp) / top;
      put(a, u, length - ramp, top);
      t += top / rate;
    } else {
      const double peak = std::sqrt(rate * length);
      t += peak / rate;
      put(a, u, length / 2, peak);
      t += peak / rate;
    }
    out.times.push_back(t);
    out.positions.push_back(b);
    out.velocities.emplace_back(dof, 0.0);
  }
  return out;
}

zorvane_base::Result<TimedPath, zorvane_traj::TrajError> time_followed_path(
    const zorvane_model::RobotModel& model, const zorvane_base::Pose& X_WB, zorvane_model::LinkIndex link,
    std::span<const ToolpathSample> samples, const Configurations& q, std::span<const double> floors,
    const zorvane_traj::Limits& limits, double tolerance) {
  const std::size_t n = q.size();
  const std::size_t dof = limits.velocity.size();
  if (n == 0) return std::unexpected(zorvane_traj::TrajError::empty_path());
  for (std::size_t j = 0; j < dof; ++j)
    if (!(limits.velocity[j] > 0 && limits.acceleration[j] > 0)) return std::unexpected(zorvane_traj::TrajError::bad_limits());
  for (std::size_t k = 0; k < n; ++k) {
    if (q[k].size() != dof) return std::unexpected(zorvane_traj::TrajError::waypoint_length(dof, q[k].size(), k));
    for (double x : q[k])
      if (!std::isfinite(x)) return std::unexpected(zorvane_traj::TrajError::non_finite_waypoint(k));
  }
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (!std::isfinite(floors[k])) return std::unexpected(zorvane_traj::TrajError::non_finite_floor(k));

  TimedPath out;
  // Each step's least time: its floor, and its joints' speeds (the joint
  // that holds it longest names it).
  out.least.assign(n > 0 ? n - 1 : 0, 0.0);
  out.raised.assign(out.least.size(), 0.0);
  std::vector<PaceBound> least_bound(out.least.size());
  for (std::size_t k = 1; k < n; ++k) {
    double t = floors[k - 1];
    for (std::size_t j = 0; j < dof; ++j) {
      const double tj = std::abs(q[k][j] - q[k - 1][j]) / limits.velocity[j];
      if (tj > t) {
        t = tj;
        least_bound[k - 1] = PaceBound{FeedLimit::Velocity, j};
      }
    }
    out.least[k - 1] = t;
  }
  // The path stops at its ends and wherever the programmed path turns
  // sharply (between the nearest steps that move the tool on either side).
  Shape shape{std::vector<char>(n, 0), std::vector<char>(n, 0), std::vector<double>(n, 1.0),
              std::vector<double>(n, 1.0),
              std::vector<double>(n > 0 ? n - 1 : 0, std::numeric_limits<double>::infinity())};
  shape.stop.front() = shape.stop.back() = 1;
  {
    // The first step after each sample that moves the tool, found once
    // from the end: a run of repeated targets is crossed once, not once
    // per sample in it.
    std::vector<std::size_t> next_move(n, kNone);
    for (std::size_t i = n - 1; i > 0; --i)
      next_move[i - 1] = (samples[i].position - samples[i - 1].position).norm() > 1e-12 ? i : next_move[i];
    const double sharp = std::cos(kSharpTurn);
    std::optional<Eigen::Vector3d> in;
    for (std::size_t k = 1; k + 1 < n; ++k) {
      const Eigen::Vector3d step = samples[k].position - samples[k - 1].position;
      if (step.norm() > 1e-12) in = step.normalized();
      if (!in || next_move[k] == kNone) continue;
      const std::size_t i = next_move[k];
      if (in->dot((samples[i].position - samples[i - 1].position).normalized()) < sharp) shape.stop[k] = 1;
    }
  }
  Renderer renderer(q, samples, limits);
  Looker look(model, X_WB, link, samples, limits);
  Rendered rendered, looked;
  std::vector<char> relook(n, 0);  // steps to look along again whatever they play like
  // Steps whose played tool runs over their feed (with feed / peak and the
  // span of the peak), and whose played acceleration passes a limit (with
  // limit / peak).
  struct Fast {
    std::size_t step;
    double share;
    std::size_t span;
    double time;
  };
  std::vector<Fast> fast;
  std::vector<std::pair<std::size_t, double>> hard;
  zorvane_base::InterruptPoller interrupts;
  for (int round = 0;; ++round) {
    // The last round's path is kept to compare with; the one before it
    // lends its buffers, which the render writes over whole.
    std::swap(looked, rendered);
    renderer.render(shape, out.least, least_bound, rendered);
    if (round == kRounds) break;

    // Looks along the steps that play differently from the last round. A
    // step that strays past a folded sample keys that sample; otherwise it
    // tightens the bends at its ends, and once they are as tight as they
    // go, stops at the end of it whose direction of travel leaves the step
    // the most (decided on the knots as they were looked along). One that
    // runs over its feed is slowed where it does (the bend beside it, or
    // the whole step); one past a joint's acceleration is given more time.
    Shape next = shape;
    bool changed = false;
    fast.clear();
    hard.clear();
    for (std::size_t k = 1; k < n; ++k) {
      interrupts.tick();
      if (!(rendered.sample_time[k] > rendered.sample_time[k - 1])) continue;
      if (!relook[k] && same_step(rendered, looked, k)) continue;
      relook[k] = 0;
      const Look seen = look(rendered, k);
      if (seen.stray > kCheckedShare * tolerance) {
        // The cubic leaves the programmed segments in proportion to the
        // length it bends over.
        const double shrink = std::clamp(0.8 * tolerance / seen.stray, 0.1, 0.7);
        bool bendable = false;
        for (std::size_t s : {k - 1, k})
          bendable = bendable || (!shape.stop[s] && shape.blend[s] * shrink >= kLeastBlend);
        if (!rendered.keyed[k - 1] || !rendered.keyed[k]) {
          for (std::size_t s : {k - 1, k}) next.pin[s] = 1;
          changed = true;
        } else if (bendable) {
          for (std::size_t s : {k - 1, k})
            if (!shape.stop[s]) next.blend[s] = std::max(shape.blend[s] * shrink, kLeastBlend);
          changed = true;
        } else {
          std::optional<std::size_t> pick;
          double least_along = std::numeric_limits<double>::infinity();
          for (std::size_t s : {k, k - 1}) {
            const JointVector& v = rendered.trajectory.velocities[rendered.sample_knot[s]];
            double along = 0, speed = 0, step = 0;
            for (std::size_t j = 0; j < dof; ++j) {
              along += v[j] * (q[k][j] - q[k - 1][j]);
              speed += v[j] * v[j];
              step += (q[k][j] - q[k - 1][j]) * (q[k][j] - q[k - 1][j]);
            }
            if (shape.stop[s] || speed == 0 || step == 0) continue;  // stopping it changes nothing
            along /= std::sqrt(speed * step);
            if (along < least_along) {
              least_along = along;
              pick = s;
            }
          }
          if (pick) {
            next.stop[*pick] = 1;
            changed = true;
          }
        }
      }
      if (seen.acceleration > 1 + kAccelerationSlack) hard.emplace_back(k, 1 / seen.acceleration);
      if (floors[k - 1] > 0) {
        const double speed = samples[k].step_length / floors[k - 1];
        if (seen.peak_speed > speed * (1 + kSpeedSlack))
          fast.push_back({k, speed / seen.peak_speed, seen.peak_span, seen.peak_time});
      }
    }
    shape = std::move(next);
    if (changed) {
      // New stops, knots and bends change the pace near them: the steps
      // found fast are looked along again once they are in place.
      for (const Fast& f : fast) relook[f.step] = 1;
      for (const auto& [k, share] : hard) relook[k] = 1;
      continue;
    }
    if (fast.empty() && hard.empty()) break;
    for (const Fast& f : fast) {
      // Where the tool runs fastest next to a knot passed at its piece's
      // pace (a knot added on a piece, where the bends beside it end),
      // slowing the bends barely changes it: the piece is held below that
      // knot's speed.
      {
        const auto& times = rendered.trajectory.times;
        const std::size_t near = f.time - times[f.span] <= times[f.span + 1] - f.time ? f.span : f.span + 1;
        const double sigma = norm(rendered.trajectory.velocities[near]);
        if (rendered.knot_bend[near] == kNone && sigma > 0) {
          shape.ceiling[f.step - 1] = std::min(shape.ceiling[f.step - 1], sigma * f.share);
          continue;
        }
      }
      // Where the peak is on a span that bends at a key knot, that knot is
      // passed slower: the cubic toward a knot whose direction leaves the
      // span's runs faster than either, in proportion to the knot's speed.
      // Elsewhere (a straight run) the step is given more time.
      bool slowed = false;
      for (std::size_t e : {f.span, f.span + 1}) {
        const std::size_t s = e < rendered.knot_bend.size() ? rendered.knot_bend[e] : kNone;
        if (s == kNone) continue;
        shape.scale[s] *= f.share;
        slowed = true;
      }
      if (slowed) continue;
      const double played = rendered.sample_time[f.step] - rendered.sample_time[f.step - 1];
      const double wanted = played / f.share;
      if (wanted > out.least[f.step - 1]) {
        out.raised[f.step - 1] += wanted - out.least[f.step - 1];
        out.least[f.step - 1] = wanted;
        least_bound[f.step - 1] = PaceBound{};  // the feed, now
      }
    }
    // The passes hold every span within its limits; rounding that passes
    // one by a hair is met with time, which scales acceleration down by
    // its square.
    for (const auto& [k, share] : hard) {
      const double played = rendered.sample_time[k] - rendered.sample_time[k - 1];
      out.least[k - 1] = std::max(out.least[k - 1], played / std::sqrt(share) * (1 + 1e-3));
    }
  }
  out.trajectory = std::move(rendered.trajectory);
  out.sample_times = std::move(rendered.sample_time);
  out.held = std::move(rendered.step_held);
  return out;
}

}  // namespace zorvane_scene::toolpath
