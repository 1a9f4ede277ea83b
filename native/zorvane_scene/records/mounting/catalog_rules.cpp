/*
 * Implements the two catalog rules. A source counts only with a non-blank URL and a kind from a
 * fixed list of six. A permitted pose is compared with its quaternion scaled to unit length.
 */
#include "zorvane_scene/records/mounting/catalog_rules.hpp"

#include <cmath>
#include <string_view>

#include "zorvane_base/utf8.hpp"

namespace zorvane_scene::mounting {

bool supported_source(const zorvane_model::mounting::CatalogSource& source) {
  if (zorvane_base::is_blank(source.url)) return false;
  for (std::string_view kind : {"standard", "measurement", "official_oss", "user_drawing", "manufacturer_cad",
                                "manufacturer_datasheet"})
    if (source.kind == kind) return true;
  return false;
}

zorvane_base::Pose normalized_pose(const std::array<double, 3>& position, const std::array<double, 4>& q) {
  const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  std::array<double, 4> u{0, 0, 0, 1};
  // For example, q = (0, 0, 0, 2) gives n2 = 4 and n = 2, so u becomes (0, 0, 0, 1).
  if (n2 > 1e-18) {
    const double n = std::sqrt(n2);
    u = {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  } else if (!(n2 <= 1e-18)) {
    u = q;  // not finite: kept, so it matches nothing
  }
  return zorvane_base::Pose::from_xyz_quat(position, u);
}

}  // namespace zorvane_scene::mounting
