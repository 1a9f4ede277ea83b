#pragma once
// Pinhole optics of a USD Camera prim: horizontal field of view (degrees),
// image size (pixels) and clip distances (metres). Problems that only make a
// camera unusable are warnings and give no optics.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane_usd {

class Stage;

struct CameraOptics {
  double fov_deg = 0.0;  // rounded to 4 places
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  double near = 0.0;  // metres, rounded to 6 places, 0.001 <= near < far <= 100
  double far = 0.0;
};

// None when the prim is no camera or an unusable one (a warning says why);
// the error is a read failure.
std::expected<std::optional<CameraOptics>, std::string> read_camera_optics(const Stage& stage, std::string_view prim,
                                                                           std::vector<std::string>& warnings,
                                                                           double meters_per_unit);

}  // namespace zorvane_usd
