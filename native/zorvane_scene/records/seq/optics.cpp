#include "zorvane_scene/records/seq/optics.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"

namespace zorvane_scene::seq {

double lidar_azimuths(const Lidar& lidar) {
  const double steps = std::max(std::round(lidar.fov_deg / lidar.resolution_deg), 1.0);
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

}  // namespace zorvane_scene::seq
