#pragma once
// The carrier-frame snapshot of a vehicle mount as JSON: the text that a
// project's mount record and a generated script carry, and the value the
// mounting report shows. The record reads and writes the snapshot's fields
// as they stand; the flange pose as a pose record, unnormalised.

#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/records/mounting/vehicle.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::wire {

// Written under the name "VehicleMountReference", keys in this order;
// `mounting` and `order` left out when absent, `carrier` and
// `declared_flange` written null.
struct VehicleMountReferenceMsg {
  std::optional<part::CatalogRef> carrier;
  std::vector<zorvane_model::mounting::CatalogSource> sources;
  std::optional<zorvane_model::mounting::MountingSpec> mounting;
  std::optional<zorvane_model::mounting::CatalogOrder> order;
  bool path_complete = false;
  std::string flange;
  std::optional<std::string> declared_flange;
  PoseMsg flange_pose;
  std::string mount;

  bool operator==(const VehicleMountReferenceMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Exact copies both ways: the pose's seven numbers as they stand.
VehicleMountReferenceMsg vehicle_reference_msg(const mounting::vehicle::VehicleMountReference& reference);
mounting::vehicle::VehicleMountReference vehicle_reference_from_msg(VehicleMountReferenceMsg msg);

}  // namespace zorvane_scene::wire
