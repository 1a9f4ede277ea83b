#pragma once
// The obstacles in the order of their origins along the world x axis, kept
// from one use to the next. Parts a belt carries keep their order from tick
// to tick, so restoring it is one pass of an insertion sort, and a device
// or a sensor that only cares about the obstacles near it reads a window of
// the order instead of every obstacle. It only ever narrows a search: every
// obstacle a query may care about is visited, and each one visited still
// gets the caller's own exact test.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zorvane_base/pose.hpp"

namespace zorvane_scene::rollout {

class ObstacleOrder {
 public:
  // Reads every origin again and restores the order. An obstacle whose
  // origin is not finite, or for which `apart(k)` answers true, is kept out
  // of the order and visited by every query. The vectors keep their sizes
  // while the obstacle count does, so a warm update allocates nothing.
  template <class Apart>
  void update(std::span<const zorvane_base::Pose> X_WO, Apart&& apart) {
    const std::size_t n = X_WO.size();
    if (m_obstacle.size() != n) {
      m_obstacle.resize(n);
      m_key.resize(n);
      for (std::size_t i = 0; i < n; ++i) m_obstacle[i] = static_cast<std::uint32_t>(i);
    }
    constexpr double kApart = std::numeric_limits<double>::infinity();
    // Every obstacle is read each time (parts on a belt all move), so the
    // pass works on the raw arrays: no bound or size is reloaded per slot.
    std::uint32_t* const obstacle = m_obstacle.data();
    double* const keys = m_key.data();
    const zorvane_base::Pose* const X = X_WO.data();
    double extent = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = obstacle[i];
      const Eigen::Vector3d& t = X[k].translation;
      // |c| < inf is false for infinities and NaN alike.
      const double ax = std::abs(t.x());
      const double ay = std::abs(t.y());
      const double az = std::abs(t.z());
      double key = kApart;
      if (ax < kApart && ay < kApart && az < kApart && !apart(static_cast<std::size_t>(k))) {
        key = t.x();
        extent = std::max(extent, std::max(ax, std::max(ay, az)));
      }
      // Insertion: the slots before i are in order; a key that went back
      // past its neighbours (a part returned to its magazine) walks down.
      // Most keep their slot.
      if (i == 0 || !(key < keys[i - 1])) {
        keys[i] = key;
        obstacle[i] = k;
        continue;
      }
      std::size_t j = i;
      while (j > 0 && key < keys[j - 1]) {
        keys[j] = keys[j - 1];
        obstacle[j] = obstacle[j - 1];
        --j;
      }
      keys[j] = key;
      obstacle[j] = k;
    }
    m_ordered = static_cast<std::size_t>(std::lower_bound(m_key.begin(), m_key.end(), kApart) - m_key.begin());
    m_extent = extent;
  }

  // Calls `f(k)` for every obstacle in the order whose origin's x lies in
  // [lo, hi], then for every obstacle kept apart; each once, in no set
  // order. A NaN bound visits every obstacle. Stops early when `f` answers
  // true; answers whether it did.
  template <class F>
  bool visit(double lo, double hi, F&& f) const {
    const auto begin = m_key.begin();
    const auto ordered = begin + static_cast<std::ptrdiff_t>(m_ordered);
    const bool whole = std::isnan(lo) || std::isnan(hi);
    const auto first = whole ? begin : std::lower_bound(begin, ordered, lo);
    const auto last = whole ? ordered : std::upper_bound(first, ordered, hi);
    for (auto it = first; it != last; ++it) {
      if (f(static_cast<std::size_t>(m_obstacle[static_cast<std::size_t>(it - begin)]))) return true;
    }
    for (std::size_t i = m_ordered; i < m_obstacle.size(); ++i) {
      if (f(static_cast<std::size_t>(m_obstacle[i]))) return true;
    }
    return false;
  }

  // The largest |coordinate| of the origins in the order (0 when none).
  double extent() const { return m_extent; }

 private:
  std::vector<std::uint32_t> m_obstacle;  // per slot, the obstacle
  std::vector<double> m_key;              // per slot, its origin's x; +inf when kept apart
  std::size_t m_ordered = 0;              // the slots in order, before those kept apart
  double m_extent = 0;
};

}  // namespace zorvane_scene::rollout
