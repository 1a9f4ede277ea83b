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

// Following settles each configuration only to the IK's tolerances (a
// tenth of a milliradian of tool axis), so neighbours a few micro-radians
// apart differ by as much noise as motion; timed one by one, that noise
// reads as accelerations of noise / dt² and the finer the path is sampled
// the slower it is played. Samples closer than this (joint space, rad) to
// the last key are timed together with it, passed in proportion to the
// least time of each step.
constexpr double kTimingResolution = 1e-3;

// A sample where the programmed path turns by more than this (rad) is a
// stop. Passed at speed, the velocity there runs along neither segment:
// the cubics on either side bulge off the path, and the joints overshoot
// their pace along the segments by up to a quarter of 1 − cos(turn / 2) of
// the speed, under 1 % below this turn. Arcs cut into chords within
// 0.1 mm turn by less from a radius of about 3 mm on.
constexpr double kSharpTurn = 0.5;

// The share of the tolerance the planner's own looks allow, so that the
// peak between the places it looks stays within the whole.
constexpr double kCheckedShare = 0.97;

// A step whose played tool passes its feed by more than this share is
// given more time (about the resolution of eight looks over a step).
constexpr double kSpeedSlack = 5e-3;

// Rounds of looking along the played path and mending it; each adds stops
// or gives steps more time, and looks again only where it changed.
constexpr int kRounds = 16;

// The least time of a step: its floor, and its joints' speeds.
double step_weight(std::span<const double> a, std::span<const double> b, double floor,
                   const std::vector<double>& vmax) {
  double t = floor;
  for (std::size_t j = 0; j < vmax.size(); ++j) t = std::max(t, std::abs(b[j] - a[j]) / vmax[j]);
  return t;
}

// The samples of a run (from one stop to the next) timed as keys: its
// ends, the first sample at least the resolution away from the previous
// key, and both ends of any single step that long (so a long step is never
// folded into a piece).
void keys_of(const Configurations& q, std::size_t first, std::size_t last, std::vector<std::size_t>& keys) {
  keys.assign(1, first);
  for (std::size_t k = first + 1; k <= last; ++k) {
    if (k == last || joint_distance(q[k], q[keys.back()]) >= kTimingResolution) {
      if (k - 1 != keys.back() && joint_distance(q[k], q[k - 1]) >= kTimingResolution) keys.push_back(k - 1);
      keys.push_back(k);
    }
  }
}

struct Rendered {
  zorvane_traj::JointTrajectory trajectory;
  std::vector<std::size_t> sample_knot;  // (n) the knot where each sample lies
};

// Leaving and coming back to rest within a run's first and last piece: the
// cubic from rest over the whole piece would carry the tool a third faster
// than the piece's pace two thirds of the way along. Instead the speed
// along the piece rises at the largest acceleration its joints allow to
// the speed of the knot at its other end (or the piece's own pace, if
// slower), at a knot added on the piece, and holds it from there (mirrored
// into a stop); a piece
// between two stops rises, holds and falls within the time it was given.
// A piece takes no less time than it was given. Returns the piece's
// duration and the added knots (where along it, when, at what speed).
struct Ramp {
  double along = 0;  // joint-space length from the piece's start
  double time = 0;   // s from the piece's start
  double speed = 0;
};

double ramped(const JointVector& p0, const JointVector& p1, const JointVector& v0, const JointVector& v1,
              bool rest0, bool rest1, double given, const std::vector<double>& amax, std::array<Ramp, 2>& added,
              std::size_t& count) {
  count = 0;
  const std::size_t dof = amax.size();
  double length = 0, worst = 0, pace0 = 0, pace1 = 0;
  for (std::size_t j = 0; j < dof; ++j) length += (p1[j] - p0[j]) * (p1[j] - p0[j]);
  length = std::sqrt(length);
  if (!(length > 0) || !(rest0 || rest1)) return given;
  for (std::size_t j = 0; j < dof; ++j) {
    pace0 += v0[j] * v0[j];
    pace1 += v1[j] * v1[j];
    worst = std::max(worst, std::abs(p1[j] - p0[j]) / amax[j]);
  }
  pace0 = std::sqrt(pace0);
  pace1 = std::sqrt(pace1);
  const double a = length / worst;
  if (rest0 && rest1) {
    // Rise over d at a, hold v, fall over d: given = L / v + v / a.
    const double disc = given * given - 4 * length / a;
    if (disc >= 0) {
      const double v = (given - std::sqrt(disc)) * a / 2;
      const double d = v * v / (2 * a);
      if (!(v > 0)) return given;
      added[count++] = {d, 2 * d / v, v};
      added[count++] = {length - d, given - 2 * d / v, v};
      return given;
    }
    const double v = std::sqrt(a * length);
    added[count++] = {length / 2, length / v, v};
    return 2 * length / v;
  }
  // No faster than the piece's own pace: where the knot's velocity runs
  // across the piece (a redundant arm turning in its null space), its speed
  // along the piece would carry the tool faster than the knot does.
  const double v = std::min(rest0 ? pace1 : pace0, length / given);
  if (!(v > 0)) return given;
  const double d = v * v / (2 * a);
  if (!(d < length)) return given;
  const double duration = std::max((length + d) / v, given);
  added[count++] = rest0 ? Ramp{d, 2 * d / v, v} : Ramp{length - d, duration - 2 * d / v, v};
  return duration;
}

// The trajectory: the path cut at its stops into runs, each timed from
// rest to rest with the steps' least times as floors, the samples between
// keys at their share of the piece's time, the knots' velocities the
// central differences of their neighbours, and ramps at both ends.
struct Run {
  std::vector<double> times;
  std::vector<JointVector> positions;
  std::vector<JointVector> velocities;
  std::vector<std::size_t> sample;  // the sample a knot is, or none (npos)
  std::vector<double> least;        // (knots − 1) the least time of each piece
  std::vector<double> stretched;    // (knots − 1) the time each piece was timed for
  std::vector<double> given;        // (knots − 1) the time each piece is paced for
};

std::optional<zorvane_traj::TrajError> render(const Configurations& q, const std::vector<char>& stops,
                                              const std::vector<double>& least, const zorvane_traj::Limits& limits,
                                              Rendered& out) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t n = q.size();
  const std::size_t dof = limits.velocity.size();
  zorvane_traj::JointTrajectory& traj = out.trajectory;
  traj.times.assign(1, 0.0);
  traj.positions.assign(1, q.front());
  traj.velocities.assign(1, JointVector(dof, 0.0));
  out.sample_knot.assign(n, 0);
  std::vector<std::size_t> keys;
  std::vector<JointVector> waypoints;
  std::vector<double> floors;
  Run run;
  std::size_t first = 0;
  for (std::size_t last = 1; last < n; ++last) {
    if (!stops[last]) continue;
    keys_of(q, first, last, keys);
    waypoints.clear();
    for (std::size_t k : keys) waypoints.push_back(q[k]);
    floors.assign(keys.size() - 1, 0.0);
    for (std::size_t m = 0; m + 1 < keys.size(); ++m)
      for (std::size_t k = keys[m] + 1; k <= keys[m + 1]; ++k) floors[m] += least[k - 1];
    auto timed = zorvane_traj::parameterize_impl(waypoints, limits, std::span<const double>(floors),
                                                 zorvane_traj::kDefaultSweeps, zorvane_traj::kDefaultStep,
                                                 zorvane_traj::Stretch::Matched);
    if (!timed) return timed.error();
    const zorvane_traj::JointTrajectory& r = timed->trajectory;
    const std::vector<std::size_t>& ends = timed->segment_ends;

    // The run's knots: the keys' pieces as timed (densified where long),
    // the folded samples at their shares.
    run.times.assign(1, 0.0);
    run.positions.assign(1, q[first]);
    run.sample.assign(1, first);
    run.least.clear();
    auto put = [&](double t, const JointVector& p, std::size_t sample, double piece_least) {
      run.times.push_back(t);
      run.positions.push_back(p);
      run.sample.push_back(sample);
      run.least.push_back(piece_least);
    };
    for (std::size_t m = 0; m + 1 < keys.size(); ++m) {
      const std::size_t a = keys[m], b = keys[m + 1];
      if (ends[m + 1] == ends[m]) continue;  // keys in one place (a repeated sample): one knot
      if (b - a == 1) {
        const double share = least[a] / static_cast<double>(ends[m + 1] - ends[m]);
        for (std::size_t e = ends[m] + 1; e <= ends[m + 1]; ++e)
          put(r.times[e], r.positions[e], e == ends[m + 1] ? b : kNone, share);
        continue;
      }
      const double ta = r.times[ends[m]];
      const double tb = r.times[ends[m + 1]];
      // Steps that cost nothing (no floor, no motion) share the piece evenly.
      const bool even = !(floors[m] > 0);
      double done = 0;
      for (std::size_t k = a + 1; k < b; ++k) {
        done += even ? 1.0 : least[k - 1];
        const double share = done / (even ? static_cast<double>(b - a) : floors[m]);
        put(ta + (tb - ta) * share, q[k], k, least[k - 1]);
      }
      put(tb, q[b], b, least[b - 1]);
    }
    // The timing stretched the run's first and last piece to leave and
    // come back to rest within them; the ramps below do that in a fraction
    // of them, so the pieces next to them are paced as if unhurried (no
    // faster than their least time), and keep their stretched time only
    // where no ramp fits.
    const std::size_t count = run.times.size();
    run.stretched.resize(count - 1);
    for (std::size_t k = 0; k + 1 < count; ++k) run.stretched[k] = run.times[k + 1] - run.times[k];
    run.given = run.stretched;
    for (std::size_t k : {std::size_t{0}, count - 2})
      if (run.least[k] > 0) run.given[k] = std::min(run.given[k], run.least[k]);
    for (std::size_t k = 0; k + 1 < count; ++k) run.times[k + 1] = run.times[k] + run.given[k];
    // Central differences at the interior knots, scaled down as a whole
    // where a joint would pass its velocity limit (so the direction of
    // travel stays the path's); at rest at both ends.
    run.velocities.assign(count, JointVector(dof, 0.0));
    for (std::size_t k = 1; k + 1 < count; ++k) {
      const double span = run.times[k + 1] - run.times[k - 1];
      if (!(span > 0)) continue;
      double scale = 1;
      // Along the two pieces' length, not across the chord of both: on a
      // bend that would pass the knot slower than the pieces' pace.
      const double across = joint_distance(run.positions[k + 1], run.positions[k - 1]);
      const double along = joint_distance(run.positions[k + 1], run.positions[k]) +
                           joint_distance(run.positions[k], run.positions[k - 1]);
      if (across > 0) scale *= along / across;
      // No faster than either piece may run: a knot between a fast piece
      // and a slow one is passed at the slow one's pace (the fast one
      // slows down before it), or the cubic would carry the tool into the
      // slow one faster than its feed.
      double speed = across / span * scale;
      for (std::size_t i : {k - 1, k}) {
        const double pace = run.least[i] > 0 ? joint_distance(run.positions[i + 1], run.positions[i]) / run.least[i]
                                             : speed;
        if (pace < speed) {
          scale *= pace / speed;
          speed = pace;
        }
      }
      for (std::size_t j = 0; j < dof; ++j) {
        const double v = std::abs(run.positions[k + 1][j] - run.positions[k - 1][j]) / span * scale;
        if (v > limits.velocity[j]) scale *= limits.velocity[j] / v;
      }
      for (std::size_t j = 0; j < dof; ++j)
        run.velocities[k][j] = scale * (run.positions[k + 1][j] - run.positions[k - 1][j]) / span;
    }

    // Into the trajectory, the run's first knot being the last one so far.
    double t = traj.times.back();
    auto emit = [&](double time, JointVector position, JointVector velocity) {
      traj.times.push_back(time);
      traj.positions.push_back(std::move(position));
      traj.velocities.push_back(std::move(velocity));
    };
    std::array<Ramp, 2> added{};
    for (std::size_t k = 0; k + 1 < count; ++k) {
      std::size_t extra = 0;
      double duration = ramped(run.positions[k], run.positions[k + 1], run.velocities[k], run.velocities[k + 1],
                               k == 0, k + 2 == count, run.given[k], limits.acceleration, added, extra);
      if ((k == 0 || k + 2 == count) && extra == 0)
        duration = std::max(duration, run.stretched[k]);
      for (std::size_t i = 0; i < extra; ++i) {
        JointVector position(dof), velocity(dof);
        double length = 0;
        for (std::size_t j = 0; j < dof; ++j)
          length += (run.positions[k + 1][j] - run.positions[k][j]) * (run.positions[k + 1][j] - run.positions[k][j]);
        length = std::sqrt(length);
        for (std::size_t j = 0; j < dof; ++j) {
          const double d = (run.positions[k + 1][j] - run.positions[k][j]) / length;
          position[j] = run.positions[k][j] + added[i].along * d;
          velocity[j] = added[i].speed * d;
        }
        emit(t + added[i].time, std::move(position), std::move(velocity));
      }
      t += duration;
      emit(t, run.positions[k + 1], run.velocities[k + 1]);
      if (run.sample[k + 1] != kNone) out.sample_knot[run.sample[k + 1]] = traj.times.size() - 1;
    }
    first = last;
  }
  // Repeated samples share the knot of the sample before them.
  for (std::size_t k = 1; k < n; ++k)
    if (joint_distance(q[k], q[k - 1]) < 1e-12) out.sample_knot[k] = out.sample_knot[k - 1];
  return std::nullopt;
}

// What the played trajectory does over step k: the farthest the tool point
// strays from the programmed segment between the step's samples (m), and
// the fastest it runs (m/s). Each span between knots is looked at in eight
// even steps: the stray of a cubic peaks smoothly, so the looks find its
// peak to within about one part in a hundred; the speed is the tool's over
// each step, and at the knots.
struct Look {
  double stray = 0;
  double peak_speed = 0;
};

Look look_along(const zorvane_model::RobotModel& model, const zorvane_base::Pose& X_WB, zorvane_model::LinkIndex link,
                std::span<const ToolpathSample> samples, const Rendered& rendered, std::size_t k,
                std::vector<double>& q) {
  constexpr int kSteps = 8;
  const zorvane_traj::JointTrajectory& traj = rendered.trajectory;
  const std::span<const double> times(traj.times);
  const std::span<const JointVector> positions(traj.positions);
  const std::span<const JointVector> velocities(traj.velocities);
  const Eigen::Vector3d& a = samples[k - 1].position;
  const Eigen::Vector3d& b = samples[k].position;
  Look out;
  std::optional<Eigen::Vector3d> last;
  for (std::size_t e = rendered.sample_knot[k - 1]; e < rendered.sample_knot[k]; ++e) {
    const double h = (times[e + 1] - times[e]) / kSteps;
    for (int i = last ? 1 : 0; i <= kSteps; ++i) {
      const double t = i == kSteps ? times[e + 1] : times[e] + i * h;
      zorvane_traj::hermite_sample_into(times.subspan(e, 2), positions.subspan(e, 2), velocities.subspan(e, 2), t, q);
      const auto X = zorvane_kin::link_pose(model, q, X_WB, link);
      if (!X) return out;
      out.stray = std::max(out.stray, distance_to_segment(X->translation, a, b));
      if (last && h > 0) out.peak_speed = std::max(out.peak_speed, (X->translation - *last).norm() / h);
      last = X->translation;
      if (i == 0 || i == kSteps) {
        // At a knot the tool's speed itself, its velocity carried through
        // the arm over a microsecond: the looks between knots see only
        // averages, and the speed peaks where the knots' velocities turn.
        const std::size_t knot = i == 0 ? e : e + 1;
        constexpr double kInstant = 1e-6;
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = positions[knot][j] + kInstant * velocities[knot][j];
        const auto Y = zorvane_kin::link_pose(model, q, X_WB, link);
        if (Y) out.peak_speed = std::max(out.peak_speed, (Y->translation - X->translation).norm() / kInstant);
      }
    }
  }
  return out;
}

// Whether step k plays as it did in the last round looked at: the same
// knots over it, shifted in time as a whole.
bool same_step(const Rendered& now, const Rendered& then, std::size_t k) {
  if (then.sample_knot.empty()) return false;
  const std::size_t a = now.sample_knot[k - 1], b = now.sample_knot[k];
  const std::size_t c = then.sample_knot[k - 1], d = then.sample_knot[k];
  if (b - a != d - c) return false;
  const auto& x = now.trajectory;
  const auto& y = then.trajectory;
  for (std::size_t i = 0; i <= b - a; ++i) {
    if (x.times[a + i] - x.times[a] != y.times[c + i] - y.times[c] || x.positions[a + i] != y.positions[c + i] ||
        x.velocities[a + i] != y.velocities[c + i])
      return false;
  }
  return true;
}

}  // namespace

zorvane_base::Result<TimedPath, zorvane_traj::TrajError> time_followed_path(
    const zorvane_model::RobotModel& model, const zorvane_base::Pose& X_WB, zorvane_model::LinkIndex link,
    std::span<const ToolpathSample> samples, const Configurations& q, std::span<const double> floors,
    const zorvane_traj::Limits& limits, double tolerance) {
  const std::size_t n = q.size();
  const std::size_t dof = limits.velocity.size();
  TimedPath out;
  out.least.assign(floors.begin(), floors.end());
  for (std::size_t k = 1; k < n; ++k) out.least[k - 1] = step_weight(q[k - 1], q[k], floors[k - 1], limits.velocity);
  // The path stops at its ends and wherever the programmed path turns
  // sharply (between the nearest steps that move the tool on either side).
  std::vector<char> stops(n, 0);
  stops.front() = stops.back() = 1;
  {
    const double sharp = std::cos(kSharpTurn);
    std::optional<Eigen::Vector3d> in;
    for (std::size_t k = 1; k + 1 < n; ++k) {
      const Eigen::Vector3d step = samples[k].position - samples[k - 1].position;
      if (step.norm() > 1e-12) in = step.normalized();
      if (!in) continue;
      for (std::size_t i = k + 1; i < n; ++i) {
        const Eigen::Vector3d next = samples[i].position - samples[i - 1].position;
        if (!(next.norm() > 1e-12)) continue;
        if (in->dot(next.normalized()) < sharp) stops[k] = 1;
        break;
      }
    }
  }
  Rendered rendered, looked;
  std::vector<char> relook(n, 0);  // steps to look along again whatever they play like
  std::vector<double> q_look(dof);
  // Steps whose played tool runs over their feed, with feed / peak.
  std::vector<std::pair<std::size_t, double>> fast;
  zorvane_base::InterruptPoller interrupts;
  for (int round = 0;; ++round) {
    if (auto failed = render(q, stops, out.least, limits, rendered)) return std::unexpected(*failed);
    if (round == kRounds) break;

    // Looks along the steps that play differently from the last round: a
    // step that strays stops at the end of it whose direction of travel
    // leaves the step the most (decided on the knots as they were looked
    // along); one that runs over its feed is given more time.
    std::vector<char> new_stops = stops;
    bool stopped = false;
    fast.clear();
    for (std::size_t k = 1; k < n; ++k) {
      interrupts.tick();
      if (rendered.sample_knot[k] == rendered.sample_knot[k - 1]) continue;
      if (!relook[k] && same_step(rendered, looked, k)) continue;
      relook[k] = 0;
      const Look look = look_along(model, X_WB, link, samples, rendered, k, q_look);
      if (look.stray > kCheckedShare * tolerance) {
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
          if (stops[s] || speed == 0) continue;  // stopping it changes nothing
          along /= std::sqrt(speed * step);
          if (along < least_along) {
            least_along = along;
            pick = s;
          }
        }
        if (pick) {
          new_stops[*pick] = 1;
          stopped = true;
        }
      }
      if (floors[k - 1] > 0) {
        const double speed = samples[k].step_length / floors[k - 1];
        if (look.peak_speed > speed * (1 + kSpeedSlack)) fast.emplace_back(k, speed / look.peak_speed);
      }
    }
    looked = rendered;
    stops = std::move(new_stops);
    if (stopped) {
      // New stops change the pace near them: the steps found fast are
      // looked along again once the stops are in place.
      for (const auto& [k, share] : fast) relook[k] = 1;
      continue;
    }
    if (fast.empty()) break;
    for (const auto& [k, share] : fast) {
      const double played = rendered.trajectory.times[rendered.sample_knot[k]] -
                            rendered.trajectory.times[rendered.sample_knot[k - 1]];
      out.least[k - 1] = std::max(out.least[k - 1], played / share);
    }
  }
  out.trajectory = std::move(rendered.trajectory);
  out.sample_times.resize(n);
  for (std::size_t k = 0; k < n; ++k) out.sample_times[k] = out.trajectory.times[rendered.sample_knot[k]];
  return out;
}

}  // namespace zorvane_scene::toolpath
