#include "zorvane_scene/rollout/recorded_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace zorvane_scene::rollout {

namespace {

bool is_tick(const std::vector<double>& velocities) { return !velocities.empty() && std::isnan(velocities.front()); }

// Two rates within rounding of each other are one rate: a drive stepping
// at its limit gives the same step every tick, up to the last bits.
bool same_rate(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b)); }

// The rate of each joint from one knot to the next.
void rates(const std::vector<double>& from, const std::vector<double>& to, double dt, std::vector<double>& out) {
  out.assign(to.size(), 0.0);
  const std::size_t n = std::min(from.size(), to.size());
  for (std::size_t j = 0; j < n; ++j) out[j] = (to[j] - from[j]) / dt;
}

// The velocity a corner's own tick keeps: the slower of the two rates when
// they agree in sign, else 0. With it the cubic into the tick and the one
// out of it each stay between their two knots.
double corner_rate(double in, double out) {
  if (same_rate(in, out)) return in;
  if (in > 0 && out > 0) return std::min(in, out);
  if (in < 0 && out < 0) return std::max(in, out);
  return 0.0;
}

}  // namespace

void join_ticks(std::vector<double>& times, std::vector<std::vector<double>>& positions,
                std::vector<std::vector<double>>& velocities) {
  const std::size_t n = times.size();
  if (std::none_of(velocities.begin(), velocities.end(), is_tick)) return;

  std::vector<double> out_times;
  std::vector<std::vector<double>> out_positions;
  std::vector<std::vector<double>> out_velocities;
  out_times.reserve(n);
  out_positions.reserve(n);
  out_velocities.reserve(n);
  auto push = [&](double t, std::vector<double> q, std::vector<double> v) {
    out_times.push_back(t);
    out_positions.push_back(std::move(q));
    out_velocities.push_back(std::move(v));
  };
  // A knot `span` along a straight piece at `rate` from the tick at q.
  auto along = [](const std::vector<double>& q, const std::vector<double>& rate, double span) {
    std::vector<double> out = q;
    for (std::size_t j = 0; j < out.size() && j < rate.size(); ++j) out[j] += span * rate[j];
    return out;
  };

  std::vector<double> in;
  std::vector<double> out;
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<double>& q = positions[k];
    if (!is_tick(velocities[k])) {
      push(times[k], q, velocities[k]);
      continue;
    }
    const bool has_in = k > 0;
    const bool has_out = k + 1 < n;
    if (has_in) rates(positions[k - 1], q, times[k] - times[k - 1], in);
    if (has_out) rates(q, positions[k + 1], times[k + 1] - times[k], out);
    if (!has_in && !has_out) {
      push(times[k], q, std::vector<double>(q.size(), 0.0));
      continue;
    }
    if (!has_in || !has_out) {
      push(times[k], q, has_in ? in : out);
      continue;
    }
    std::vector<double> mid(q.size(), 0.0);
    bool before = false;
    bool after = false;
    for (std::size_t j = 0; j < q.size(); ++j) {
      mid[j] = corner_rate(in[j], out[j]);
      before = before || !same_rate(in[j], mid[j]);
      after = after || !same_rate(out[j], mid[j]);
    }
    // A quarter of the shorter neighbouring piece at most, so that the
    // corners at both ends of a piece never meet.
    const double span =
        std::min({kCornerSpan, 0.25 * (times[k] - times[k - 1]), 0.25 * (times[k + 1] - times[k])});
    if (before) push(times[k] - span, along(q, in, -span), in);
    push(times[k], q, std::move(mid));
    if (after) push(times[k] + span, along(q, out, span), out);
  }
  times = std::move(out_times);
  positions = std::move(out_positions);
  velocities = std::move(out_velocities);
}

}  // namespace zorvane_scene::rollout
