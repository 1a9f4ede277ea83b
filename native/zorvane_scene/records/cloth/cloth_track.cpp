/*
 * Samples a recorded cloth track at any time and thins out repeated samples. positions_at only
 * reads `times` and `positions`: it clamps to the end samples and otherwise blends the two samples
 * around t. fold_holds rewrites `times`, `positions` and, when its length matches, `held` in
 * place, keeping the three index-aligned.
 */
#include "zorvane_scene/records/cloth/cloth_track.hpp"

#include <algorithm>

namespace zorvane_scene::cloth {

std::vector<std::array<float, 3>> ClothTrack::positions_at(double t) const {
  // A track whose lists differ in length is sampled only over their common prefix.
  const std::size_t n = std::min(times.size(), positions.size());
  if (n == 0) return {};
  // The negated test also sends a NaN t to the first sample.
  if (n == 1 || !(t > times.front())) return positions.front();
  if (t >= times[n - 1]) return positions[n - 1];
  // upper_bound finds the first time strictly after t, so times[b] <= t < times[c] and the divisor
  // is positive; times {0,1,2} with t 1.5 give c 2, b 1, alpha 0.5.
  const auto c = static_cast<std::size_t>(std::upper_bound(times.begin(), times.begin() + n, t) - times.begin());
  const std::size_t b = c - 1;
  const double alpha = (t - times[b]) / (times[c] - times[b]);
  if (alpha == 0.0) return positions[b];
  const float a = static_cast<float>(alpha);
  const auto& pb = positions[b];
  const auto& pc = positions[c];
  std::vector<std::array<float, 3>> out(std::min(pb.size(), pc.size()));
  for (std::size_t v = 0; v < out.size(); ++v)
    for (int k = 0; k < 3; ++k) out[v][k] = pb[v][k] + (pc[v][k] - pb[v][k]) * a;
  return out;
}

namespace {

// Equal as single-precision values: −0 equals +0 and NaN nothing.
bool same_shape(const std::vector<std::array<float, 3>>& a, const std::vector<std::array<float, 3>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t v = 0; v < a.size(); ++v)
    for (int k = 0; k < 3; ++k)
      if (!(a[v][k] == b[v][k])) return false;
  return true;
}

}  // namespace

void ClothTrack::fold_holds() {
  const std::size_t n = times.size();
  // Fewer than three samples have no inner sample, and misaligned positions leave the track
  // untouched.
  if (n <= 2 || positions.size() != n) return;
  const bool with_held = held.size() == n;
  // Every decision is made on the unchanged track.
  std::vector<bool> keep(n, true);
  for (std::size_t s = 1; s + 1 < n; ++s) {
    const bool still = same_shape(positions[s], positions[s - 1]) && same_shape(positions[s], positions[s + 1]);
    const bool holds = !with_held || (held[s] == held[s - 1] && held[s] == held[s + 1]);
    // The end samples are never dropped; positions A A A B drop only sample 1.
    keep[s] = !(still && holds);
  }
  std::size_t w = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (!keep[s]) continue;
    // Compaction keeps the order of the surviving samples.
    if (w != s) {
      times[w] = times[s];
      positions[w] = std::move(positions[s]);
      if (with_held) held[w] = std::move(held[s]);
    }
    ++w;
  }
  times.resize(w);
  positions.resize(w);
  if (with_held) held.resize(w);
}

}  // namespace zorvane_scene::cloth
