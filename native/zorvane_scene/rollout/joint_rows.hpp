#pragma once
// Rows of joint values, one row per waypoint of a robot's recorded path,
// stored flat: appending a row writes into kept capacity, so a tick that
// records its waypoint allocates only when the capacity runs out, and the
// capacity then doubles (n rows cost O(log n) allocations, none once
// reserved). Rows may differ in width.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace zorvane_scene::rollout {

class JointRows {
 public:
  // Value type.
  std::size_t size() const { return m_starts.size(); }
  bool empty() const { return m_starts.empty(); }

  std::span<const double> operator[](std::size_t i) const { return {m_values.data() + m_starts[i], width(i)}; }
  std::span<double> operator[](std::size_t i) { return {m_values.data() + m_starts[i], width(i)}; }
  std::span<const double> back() const { return (*this)[size() - 1]; }

  void push_back(std::span<const double> row) {
    m_starts.push_back(m_values.size());
    m_values.insert(m_values.end(), row.begin(), row.end());
  }
  // A row of `width` zeros.
  void push_zeros(std::size_t width) { push_filled(width, 0.0); }
  // A row of `width` copies of `value`.
  void push_filled(std::size_t width, double value) {
    m_starts.push_back(m_values.size());
    m_values.resize(m_values.size() + width, value);
  }
  void pop_back() {
    m_values.resize(m_starts.back());
    m_starts.pop_back();
  }
  // Drops the first n rows.
  void erase_front(std::size_t n) {
    if (n == 0) return;
    const std::size_t cut = n < size() ? m_starts[n] : m_values.size();
    m_values.erase(m_values.begin(), m_values.begin() + static_cast<std::ptrdiff_t>(cut));
    m_starts.erase(m_starts.begin(), m_starts.begin() + static_cast<std::ptrdiff_t>(std::min(n, size())));
    for (std::size_t& s : m_starts) s -= cut;
  }
  void clear() {
    m_values.clear();
    m_starts.clear();
  }
  // Room for `rows` rows of `width` values.
  void reserve(std::size_t rows, std::size_t width) {
    m_starts.reserve(rows);
    m_values.reserve(rows * width);
  }
  // Rows from..size() as vectors, for a timeline.
  std::vector<std::vector<double>> vectors(std::size_t from = 0) const {
    std::vector<std::vector<double>> out;
    out.reserve(size() - std::min(from, size()));
    for (std::size_t i = from; i < size(); ++i) {
      const auto row = (*this)[i];
      out.emplace_back(row.begin(), row.end());
    }
    return out;
  }

 private:
  std::size_t width(std::size_t i) const {
    return (i + 1 < m_starts.size() ? m_starts[i + 1] : m_values.size()) - m_starts[i];
  }

  std::vector<double> m_values;      // the rows one after another
  std::vector<std::size_t> m_starts;  // (rows) where each row begins in m_values
};

}  // namespace zorvane_scene::rollout
