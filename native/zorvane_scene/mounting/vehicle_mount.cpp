/*
 * Checks a carrier snapshot against a robot model before it is stored on a mount. fixed_pose walks
 * from a named link up through its parent joints to the root, failing on any joint that is not
 * Fixed, and then multiplies the collected joint origins into one pose. validate_reference first
 * checks the snapshot's own fields: frame names, the flange pose and the carrier's pinning. It
 * then calls fixed_pose on the mount link and keeps only its error.
 */
#include "zorvane_scene/mounting/vehicle_mount.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/detail/naming.hpp"

namespace zorvane_scene::mounting::vehicle {

using zorvane_base::is_blank;

zorvane_base::Result<zorvane_base::Pose, MountingError> fixed_pose(const zorvane_model::RobotModel& model,
                                                                std::string_view link) {
  const auto index = model.link_index(link);
  if (!index) return std::unexpected(mounting_error::UnknownLink{std::string(link)});
  // Collected link to root, composed root to link.
  std::vector<zorvane_model::JointIndex> chain;
  // The loop stops at a link with no parent joint, which is the root. If the link is itself the
  // root, the chain stays empty and the default-constructed Pose is returned unchanged.
  for (zorvane_model::LinkIndex at = *index; model.links[at.value()].parent_joint;) {
    const zorvane_model::JointIndex j = *model.links[at.value()].parent_joint;
    if (model.joints[j.value()].joint_type != zorvane_model::JointType::Fixed) {
      return std::unexpected(mounting_error::NotFixed{std::string(link)});
    }
    chain.push_back(j);
    at = model.joints[j.value()].parent;
  }
  zorvane_base::Pose X;
  // Joints were pushed link-first, so the reverse walk multiplies root-first. For a chain
  // collected as [j2, j1], X becomes origin(j1) * origin(j2). Pose products do not commute, so
  // reversing this order gives a wrong pose.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) X = X * model.joints[it->value()].origin;
  return X;
}

zorvane_base::Result<void, MountingError> validate_reference(const VehicleMountReference& reference,
                                                          const zorvane_model::RobotModel& model) {
  const zorvane_base::Pose& F = reference.flange_pose;
  // The tolerance applies to the squared norm of the rotation's coefficients. A squared norm of
  // 1.0000005 passes, while 1.00001 fails as not unit.
  const bool unit = detail::pose_finite(F) && std::abs(F.rotation.coeffs().squaredNorm() - 1.0) <= 1e-6;
  const bool frames = !is_blank(reference.flange) && (!reference.declared_flange || !is_blank(*reference.declared_flange));
  // An absent carrier counts as pinned. A present carrier needs a non-blank id and a revision that
  // is both present and non-blank.
  const bool pinned = !reference.carrier || (!is_blank(reference.carrier->id) && reference.carrier->revision &&
                                             !is_blank(*reference.carrier->revision));
  if (!(frames && unit && pinned)) {
    return std::unexpected(mounting_error::InvalidReference{});
  }
  // The computed pose is dropped. Only UnknownLink or NotFixed from fixed_pose is passed on to the
  // caller.
  if (auto pose = fixed_pose(model, reference.mount); !pose) return std::unexpected(std::move(pose.error()));
  return {};
}

}  // namespace zorvane_scene::mounting::vehicle
