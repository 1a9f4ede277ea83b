#pragma once
// A geometry-free snapshot of the carrier frame a robot was mounted on: the
// carrier's catalog identity, cited sources, mounting and order records,
// the carrier link used as flange with its pose on the carrier's root, and
// the robot's mating link. No meshes and no carrier model, so a cell is
// saved, cloned and replayed without fetching the carrier again. Metres;
// quaternions x, y, z, w.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/records/mounting/mounting_error.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_model {
struct RobotModel;
}

namespace zorvane_scene::mounting::vehicle {

// Copies as a value, every field deep.
struct VehicleMountReference {
  std::optional<part::CatalogRef> carrier;
  std::vector<zorvane_model::mounting::CatalogSource> sources;
  std::optional<zorvane_model::mounting::MountingSpec> mounting;
  std::optional<zorvane_model::mounting::CatalogOrder> order;
  bool path_complete = false;
  std::string flange;
  std::optional<std::string> declared_flange;
  zorvane_base::Pose flange_pose;  // X_CF: flange in the carrier's root frame, held as given
  std::string mount;               // the mounted robot's mating link

  bool operator==(const VehicleMountReference&) const = default;

  // The snapshot of `carrier`'s flange frame (the given link, else the one
  // it declares) for `robot` mating at `mount` (else its declared mount
  // link, else its root). Named `make` where the record's own name for it,
  // `new`, is taken by C++.
  static zorvane_base::Result<VehicleMountReference, MountingError> make(const zorvane_model::RobotModel& carrier,
                                                                        const zorvane_model::RobotModel& robot,
                                                                        std::optional<std::string_view> flange,
                                                                        std::optional<std::string_view> mount);
  // Fit to store on a mount of a robot of this model: the carrier's
  // mounting declaration, then a pinned identity, frame names and a finite
  // unit flange pose, then a mount link fixed to the robot's root.
  zorvane_base::Result<void, MountingError> validate(const zorvane_model::RobotModel& robot) const;
  // X_CB: the robot root's pose on the carrier that seats its mount frame
  // on the flange at the first permitted pose (coincident frames when the
  // robot declares none).
  zorvane_base::Result<zorvane_base::Pose, MountingError> aligned_offset(
      const zorvane_model::RobotModel& robot) const;
};

}  // namespace zorvane_scene::mounting::vehicle
