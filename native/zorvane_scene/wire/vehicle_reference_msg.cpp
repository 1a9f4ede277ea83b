/*
 * Describes the JSON record of a vehicle mount reference and converts it to and from
 * mounting::vehicle::VehicleMountReference. Unlike the write-only server records, this record
 * carries doc text, deny_unknown and a defaulted member, which shape how it is read back. The two
 * converters copy member for member; only the flange pose changes form, through pose_msg one way
 * and Pose::from_xyz_quat the other.
 */
#include "zorvane_scene/wire/vehicle_reference_msg.hpp"

#include <utility>

#include "zorvane_scene/records/part/part_json.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using mounting::vehicle::VehicleMountReference;

const json::RecordDesc& VehicleMountReferenceMsg::json_desc() {
  using M = VehicleMountReferenceMsg;
  static const auto d = json::record<M>("VehicleMountReference", [](auto& r) {
    r.doc(
        "Geometry-free snapshot of the carrier frame used for a vehicle mount.\n"
        "Capturing the frame once avoids re-fetching or duplicating carrier meshes\n"
        "when saving, cloning or generating an offline Python replay.");
    r.deny_unknown();
    // carrier is written as null when the reference has none.
    r.field("carrier", &M::carrier).write_null();
    r.field("sources", &M::sources);
    r.field("mounting", &M::mounting);
    r.field("order", &M::order);
    // With defaulted(false), a snapshot that lacks this member still reads and counts as
    // incomplete, so a part missing from its path is not judged absent.
    r.field("path_complete", &M::path_complete)
        .defaulted(false)
        .doc(
            "False for older snapshots or a carrier whose internal assembly was\n"
            "not captured. Absence on such a path cannot prove a required part missing.");
    r.field("flange", &M::flange);
    r.field("declared_flange", &M::declared_flange).write_null();
    r.field("flange_pose", &M::flange_pose).doc("Root of the carrier model to the selected flange, metres / XYZW.");
    r.field("mount", &M::mount).doc("Actual link on the mounted robot. Resolved again on replay.");
  });
  return d;
}

// Copies every member of the reference; flange_pose is the only one converted, through pose_msg.
VehicleMountReferenceMsg vehicle_reference_msg(const VehicleMountReference& reference) {
  VehicleMountReferenceMsg m;
  m.carrier = reference.carrier;
  m.sources = reference.sources;
  m.mounting = reference.mounting;
  m.order = reference.order;
  m.path_complete = reference.path_complete;
  m.flange = reference.flange;
  m.declared_flange = reference.declared_flange;
  m.flange_pose = pose_msg(reference.flange_pose);
  m.mount = reference.mount;
  return m;
}

// Takes the message by value so its strings and lists can be moved, not copied, into the result.
VehicleMountReference vehicle_reference_from_msg(VehicleMountReferenceMsg msg) {
  VehicleMountReference r;
  r.carrier = std::move(msg.carrier);
  r.sources = std::move(msg.sources);
  r.mounting = std::move(msg.mounting);
  r.order = std::move(msg.order);
  r.path_complete = msg.path_complete;
  r.flange = std::move(msg.flange);
  r.declared_flange = std::move(msg.declared_flange);
  // Kept as written: the snapshot's checks judge its length, so reading
  // must not normalise it away.
  r.flange_pose = zorvane_base::Pose::from_xyz_quat(msg.flange_pose.position, msg.flange_pose.quaternion);
  r.mount = std::move(msg.mount);
  return r;
}

}  // namespace zorvane_scene::wire
