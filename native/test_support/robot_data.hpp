#pragma once
// Robot models for tests: loaders that fail the test loudly when a
// description does not load, link lookup, random configurations and DOF
// lists for case tables. Header-only; a program that includes it links
// zorvane_model.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/real_data.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_model/robot_model.hpp"

namespace zorvane_test {

// Loaders for tests: a description that must load, or the test fails loudly.
inline zorvane_model::RobotModel load(const std::string& urdf) {
  auto m = zorvane_model::RobotModel::from_urdf_str(urdf);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

inline zorvane_model::RobotModel load_file(const std::filesystem::path& p) {
  auto m = zorvane_model::RobotModel::from_urdf_file(p);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

inline zorvane_model::LinkIndex L(const zorvane_model::RobotModel& m, const std::string& n) {
  auto l = m.link_index(n);
  if (!l) throw std::runtime_error("no link " + n);
  return *l;
}

// DOF indices written as plain numbers, for expected groups in case tables:
// Dofs{0, 2, 4}.
struct Dofs : std::vector<zorvane_model::DofIndex> {
  Dofs(std::initializer_list<std::size_t> values) {
    for (std::size_t v : values) push_back(zorvane_model::DofIndex(v));
  }
};

// A configuration drawn uniformly inside the model's sampling bounds.
inline std::vector<double> random_q(const zorvane_model::RobotModel& m, zorvane_base::XorShift64Star& rng) {
  const auto [lo, hi] = m.sampling_bounds();
  std::vector<double> q(lo.size());
  for (std::size_t k = 0; k < q.size(); ++k) q[k] = lo[k] + rng.next_f64() * (hi[k] - lo[k]);
  return q;
}

}  // namespace zorvane_test
