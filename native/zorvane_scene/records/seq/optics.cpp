/*
 * Counts the beams one lidar sweep would cast and turns a count over kMaxLidarBeams into refusal
 * text. lidar_azimuths feeds lidar_beams, which feeds lidar_beam_fault; lidar_read_fault runs that
 * check first, then recounts for the rings and stride actually read.
 */
#include "zorvane_scene/records/seq/optics.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::seq {

double lidar_azimuths(const Lidar& lidar) {
  const double steps = std::max(std::round(lidar.fov_deg / lidar.resolution_deg), 1.0);
  // A 90 degree sector at 0.5 degrees gives 180 steps plus its far edge, 181 azimuths; a full 360
  // at 0.05 keeps 7200, since both edges meet.
  return lidar.fov_deg < 359.999999999 ? steps + 1 : steps;
}

double lidar_beams(const Lidar& lidar) {
  return lidar_azimuths(lidar) * static_cast<double>(std::max<std::uint32_t>(lidar.channels, 1));
}

std::optional<std::string> lidar_beam_fault(const Lidar& lidar) {
  const double beams = lidar_beams(lidar);
  // Written so that a NaN fails it.
  if (beams <= static_cast<double>(kMaxLidarBeams)) return std::nullopt;
  return zorvane_base::cat("lidar `", lidar.name, "`: a sweep must have at most ", kMaxLidarBeams,
                           " beams (azimuths x channels), got ", beams);
}

std::optional<std::string> lidar_read_fault(const Lidar& lidar, const std::vector<std::uint32_t>* rings,
                                            std::uint64_t stride) {
  if (auto fault = lidar_beam_fault(lidar)) return fault;
  // The grid fits, so its azimuths count exactly.
  const auto azimuths = static_cast<std::uint64_t>(lidar_azimuths(lidar));
  const std::uint64_t s = std::max<std::uint64_t>(stride, 1);
  // Ceiling division: stride 4 over 181 azimuths reads 0, 4, ..., 180, that is 45 + 1 = 46.
  const std::uint64_t per_ring = azimuths / s + (azimuths % s != 0 ? 1 : 0);
  std::uint64_t read = lidar.channels < 2 ? 1 : lidar.channels;
  if (rings) {
    const std::uint64_t kept = read;
    read = static_cast<std::uint64_t>(std::count_if(rings->begin(), rings->end(), [&](std::uint32_t r) { return r < kept; }));
  }
  // per_ring is at most the limit (2^20) and no list holds 2^44 entries,
  // so the product below cannot wrap.
  if (per_ring == 0 || read <= kMaxLidarBeams / per_ring) return std::nullopt;
  return zorvane_base::cat("lidar `", lidar.name, "`: a sweep must have at most ", kMaxLidarBeams,
                           " beams (rings read x azimuths read), got ", read * per_ring);
}

}  // namespace zorvane_scene::seq
