/*
 * Builds a scene's mounting report. Every robot's links go into a review graph. Each robot mounted
 * rigidly on a vehicle also gets a carrier part and an edge that holds its mount frame as seen
 * from the carrier's flange. After the graph is evaluated, vehicle::review adds one "mount_pose"
 * entry per rigid vehicle mount, comparing that frame with the catalog's permitted poses, and
 * compute_ready runs last so it sees those entries.
 */
#include "zorvane_scene/mounting/cell/cell_report.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/mounting/review/evaluate.hpp"
#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/records/mounting/vehicle_mount.hpp"
#include "zorvane_scene/records/part/part_json.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/vehicle_reference_msg.hpp"

namespace zorvane_scene::mounting {

namespace json = zorvane_base::json;
using zorvane_base::Pose;
using zorvane_model::mounting::MountPose;

namespace {

// On a vehicle with no running gear and no spin: the mounts whose carrier
// frame can be reviewed.
bool rigid_vehicle_mount(const SceneRobot& robot) {
  // Unmounted robots fail on the first test, so the short-circuit keeps the later terms from
  // reading an empty mount.
  return robot.mount && !robot.mount->gait && !robot.mount->drive && robot.mount->spin.empty();
}

// The model's declared mount link when it has one, else its root link; both the graph edge and the
// review's verified check take this name as the default.
const std::string& default_mount(const zorvane_model::RobotModel& m) {
  return m.links[(m.mount ? *m.mount : m.root).value()].name;
}

}  // namespace

MountingReport report(const Scene& scene) {
  Graph graph;
  for (const SceneRobot& robot : scene.robots) {
    // Links are added for every robot before the rigid-mount filter, so robots that are not on a
    // vehicle still appear as parts in the graph.
    const LinkMap links = visit_robot(graph, robot.model, robot.name);
    if (!rigid_vehicle_mount(robot)) continue;
    const seq::RobotMount& mount = *robot.mount;
    const vehicle::VehicleMountReference* reference = mount.reference ? &*mount.reference : nullptr;
    const std::string& mount_link = reference ? reference->mount : default_mount(*robot.model);
    // The map's value holds the part index and the mount frame name, read at the edge below.
    const auto hit = links.find(mount_link);

    GraphPart carrier;
    carrier.name = mount.device;
    if (reference) {
      carrier.catalog = reference->carrier;
      carrier.meta.sources = reference->sources;
      carrier.meta.mounting = reference->mounting;
      carrier.meta.order = reference->order;
      carrier.flange = reference->declared_flange;
      carrier.complete = reference->path_complete;
    } else {
      // Without a carrier snapshot the carrier part has no catalog identity and is marked
      // incomplete.
      carrier.complete = false;
    }
    // The index is taken before the push so the edge's parent names this carrier part.
    const std::size_t carrier_index = graph.parts.size();
    graph.parts.push_back(std::move(carrier));

    // X_FM = X_CF⁻¹ · X_CB · X_BM: the robot's mount frame seen from the
    // carrier's flange, written out term by term (q = conj(qF) ⊗ qO ⊗ qS,
    // t = R(conj qF)(tO − tF) + R(conj qF ⊗ qO) tS) so every report
    // computes the same bits. Without a frame to compose, the stored
    // offset stands.
    Pose offset = mount.offset;
    if (reference) {
      // When the mount link is not fixed to the root, fixed_pose fails and the stored offset
      // stands. Example with identity rotations: flange at z 0.1, offset at z 0.3, mount link at
      // the root gives a translation of 0.3 − 0.1 = 0.2.
      if (auto S = vehicle::fixed_pose(*robot.model, reference->mount)) {
        const Pose F = normalized_pose(reference->flange_pose.xyz(), reference->flange_pose.quat_xyzw());
        const Eigen::Quaterniond qF_inv = F.rotation.conjugate();
        const Eigen::Quaterniond qFO = qF_inv * mount.offset.rotation;
        offset.rotation = qFO * S->rotation;
        offset.translation =
            qF_inv * Eigen::Vector3d(mount.offset.translation - F.translation) + qFO * S->translation;
      }
    }
    Edge edge;
    // Without a reference the edge keeps its default parent.
    if (reference) edge.parent = carrier_index;
    if (hit != links.end()) {
      edge.child = hit->second.first;
      edge.target = graph.parts[hit->second.first].name;
      edge.mount = hit->second.second;
    } else {
      edge.target = robot.name;
      edge.mount = mount_link;
    }
    edge.flange = reference ? reference->flange : std::string();
    edge.offset = offset;
    edge.role = zorvane_model::CompositeRole::Arm;
    graph.edges.push_back(std::move(edge));
  }
  // Review entries go in after evaluation, and readiness is computed only once both have written
  // the report.
  MountingReport out = evaluate(graph);
  vehicle::review(scene.robots, out);
  out.compute_ready();
  return out;
}

namespace vehicle {

namespace {

// Written as "scope" into every entry this review adds.
constexpr std::string_view kScope = "catalog_frame_alignment";

bool any_supported(const std::vector<zorvane_model::mounting::CatalogSource>& sources) {
  return std::any_of(sources.begin(), sources.end(), [](const auto& s) { return supported_source(s); });
}

// Catalog poses are normalised here, so a quaternion written to a few digits compares as a unit
// rotation.
Pose pose_of(const MountPose& p) { return normalized_pose(p.position, p.quaternion); }

}  // namespace

void review(std::span<const SceneRobot> robots, MountingReport& report) {
  for (const SceneRobot& robot : robots) {
    if (!rigid_vehicle_mount(robot)) continue;
    const seq::RobotMount& mount = *robot.mount;
    const Pose& O = mount.offset;
    // With only an offset there is no frame to compare, so the status is unknown and the entry
    // suggests passing the carrier.
    if (!mount.reference) {
      json::Value values = json::Value::object();
      values.set("actual_offset", pose_value(O));
      values.set("device", mount.device);
      values.set("scope", kScope);
      report.add(robot.name, "mount_pose", kUnknown,
                 zorvane_base::cat("Vehicle `", mount.device, "` mount has only an offset; no carrier frame was recorded"),
                 "Pass the loaded carrier to mount_robot(carrier=...) to review catalog frame alignment",
                 std::move(values));
      continue;
    }
    const VehicleMountReference& ref = *mount.reference;
    const zorvane_model::RobotModel& model = *robot.model;
    const bool aligned = ref.aligned_offset(model).has_value();
    AllowedPoses allowed = allowed_poses(model.source, ref.mount);
    const bool at_root = ref.mount == model.links[model.root.value()].name;
    const auto arm = catalog(model.source);
    // Verification needs every term: a supported pose list, catalog identities for carrier and
    // arm, arm sources unless mounted at the root, a declared flange equal to the selected one,
    // the default mount link, and a supported carrier source.
    const bool verified = allowed.supported && ref.carrier && arm && (at_root || any_supported(arm->sources)) &&
                          ref.declared_flange && *ref.declared_flange == ref.flange &&
                          ref.mount == default_mount(model) && any_supported(ref.sources);

    std::string_view status = kUnknown;
    std::string message = "The catalog identity, sources or declared mounting frames are missing or differ from the "
                          "selected frames";
    json::Value comparison = json::Value::object();
    comparison.set("actual_offset", pose_value(O));
    if (verified && aligned) {
      const Pose F = normalized_pose(ref.flange_pose.xyz(), ref.flange_pose.quat_xyzw());
      // aligned_offset has found the mount link fixed to the root.
      const Pose M = fixed_pose(model, ref.mount).value();
      // The same flange-to-mount frame that report composes term by term, here through Pose
      // products.
      const Pose X_FM = F.inverse() * O * M;
      // Permitted poses are compared normalised, as the aligned offset
      // places them: a pose declared to seven digits is unit only to
      // within 1e-7, and compared as written it would fail a robot placed
      // exactly at it.
      const MountPose* match = nullptr;
      for (const MountPose& p : allowed.poses)
        if (pose_matches(pose_of(p), X_FM)) {
          match = &p;
          break;
        }
      // A face that declares an empty list names no pose: coincident frames.
      const MountPose none;
      // Errors are measured against the matched pose, else the first permitted one, else a default
      // pose for an empty list.
      const MountPose& chosen = match ? *match : allowed.poses.empty() ? none : allowed.poses.front();
      const Pose P = pose_of(chosen);
      const double translation_error = (X_FM.translation - P.translation).norm();
      const Eigen::Quaterniond d = P.rotation.conjugate() * X_FM.rotation;
      // Taking |w| picks the shorter of d and −d, so the angle lies in [0, π]. Example: a 90° turn
      // about z gives w = |vec| ≈ 0.707, atan2 = π/4, doubled to π/2.
      const double rotation_error = 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()));
      status = match ? kPass : kFail;
      message = match ? std::string("The arm mount matches the catalog mounting frames and reference pose")
                      : zorvane_base::cat("The arm mount differs from the catalog reference pose by ",
                                          zorvane_base::fmt_fixed(translation_error * 1000.0, 3), " mm and ",
                                          zorvane_base::fmt_fixed(rotation_error * 57.29577951308232, 3), " degrees");
      // Solving F⁻¹·O·M = P for O gives the offset that would place the mount exactly at the
      // chosen pose.
      comparison.set("expected_offset", pose_value(F * P * M.inverse()));
      comparison.set("flange_to_mount", pose_value(X_FM));
      comparison.set("rotation_error_rad", rotation_error);
      comparison.set("translation_error_m", translation_error);
    }
    // The permitted poses and their evidence are listed whatever the status, so unverified entries
    // still show what the catalog allows.
    json::Value poses = json::Value::array();
    for (const MountPose& p : allowed.poses) poses.push_back(json::to_value(p));
    json::Value values = json::Value::object();
    values.set("allowed_poses", std::move(poses));
    values.set("arm", arm ? catalog_value(arm->ref) : json::Value());
    values.set("arm_mount_basis", at_root ? "model_root" : "declared_mount_frame");
    values.set("arm_sources", arm ? json::to_value(arm->sources) : json::Value());
    values.set("comparison", std::move(comparison));
    values.set("device", mount.device);
    values.set("limits",
               "Frame alignment only; no claim about manufacturer-supported host combinations, fasteners or load "
               "capacity");
    values.set("pose_evidence", std::move(allowed.evidence));
    values.set("reference", json::to_value(wire::vehicle_reference_msg(ref)));
    values.set("scope", kScope);
    // Only entries that did not pass carry the advice text; a pass gets an empty one.
    report.add(robot.name, "mount_pose", status, std::move(message),
               status == kPass ? std::string()
                               : std::string("Use the declared carrier/arm frames; review any offset or adapter as a "
                                             "separate assembly"),
               std::move(values));
  }
}

}  // namespace vehicle

}  // namespace zorvane_scene::mounting
