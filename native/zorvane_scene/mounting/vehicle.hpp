#pragma once
// A geometry-free snapshot of the carrier frame a robot was mounted on.

#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/part/part.hpp"

namespace zorvane_scene::mounting::vehicle {

struct VehicleMountReference {
  std::optional<part::CatalogRef> carrier;
  std::vector<zorvane_model::mounting::CatalogSource> sources;
  std::optional<zorvane_model::mounting::MountingSpec> mounting;
  std::optional<zorvane_model::mounting::CatalogOrder> order;
  bool path_complete = false;
  std::string flange;
  std::optional<std::string> declared_flange;
  zorvane_base::Pose flange_pose;  // flange relative to the carrier's root link
  std::string mount;               // the mounted robot's mating link
};

}  // namespace zorvane_scene::mounting::vehicle
