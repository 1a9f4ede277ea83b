#pragma once
// A cloth over a baked cycle, as the cloth pass records it into a timeline:
// every vertex's world position at every sample (single precision), the
// vertices the grippers held at each sample, the mesh's triangles and
// named landmarks, the pass's warnings and, when the cloth could not be
// advanced to the end, where and why it stopped. Seconds from the start of
// the cycle, metres, world frame.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane_scene::cloth {

struct ClothTrack {
  std::string name;
  std::vector<double> times;                               // increasing
  std::vector<std::vector<std::array<float, 3>>> positions;  // per sample, every vertex
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::vector<std::uint32_t>> held;  // per sample, ascending
  std::map<std::string, std::uint32_t> landmarks;
  std::vector<std::string> warnings;
  std::optional<std::pair<double, std::string>> failure;  // last good time, reason

  // Every vertex at t: the first (last) sample at or before (after) the
  // ends, else the two samples around t blended in single precision (the
  // earlier one exactly when t falls on it), over the shorter of the two.
  // Empty without samples.
  std::vector<std::array<float, 3>> positions_at(double t) const;
  // Drops every inner sample equal in positions and held list to both of
  // its neighbours, so a still span keeps only its two ends.
  void fold_holds();
};

}  // namespace zorvane_scene::cloth
