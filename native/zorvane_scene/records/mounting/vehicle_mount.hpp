#pragma once
// The frame helpers of vehicle mounts: a link's pose on its model's root
// through fixed joints, the catalog product at the base of a robot source,
// and the poses a robot's mount face permits. Metres; quaternions x, y, z,
// w; poses named by monogram (X_RL: link L in root R).

#include <optional>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/records/mounting/mounting_error.hpp"
#include "zorvane_scene/records/mounting/vehicle.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_scene::mounting::vehicle {

// X_RL through fixed joints only, composed root to link without
// renormalising: UnknownLink, or NotFixed.
zorvane_base::Result<zorvane_base::Pose, MountingError> fixed_pose(const zorvane_model::RobotModel& model,
                                                                   std::string_view link);

// The catalog product at the base of a source (through composites' bases):
// its pinned identity and cited sources.
struct CatalogIdentity {
  part::CatalogRef ref;  // revision always present
  std::vector<zorvane_model::mounting::CatalogSource> sources;
};
std::optional<CatalogIdentity> catalog(const zorvane_model::RobotSource& source);

// The permitted flange-to-mount poses of the mount face at `mount`, in
// declaration order; whether the face's evidence cites an accepted source;
// and the evidence as a value ({"interface", "sources"}). A product that
// declares none gives the identity alone, supported, with the basis
// "Coincident catalog frames; no allowed_poses declaration".
struct AllowedPoses {
  std::vector<zorvane_model::mounting::MountPose> poses;  // empty only when a face declares so
  bool supported = true;
  zorvane_base::json::Value evidence;
};
AllowedPoses allowed_poses(const zorvane_model::RobotSource& source, std::string_view mount);

}  // namespace zorvane_scene::mounting::vehicle
