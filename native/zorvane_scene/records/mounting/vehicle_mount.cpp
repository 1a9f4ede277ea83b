/*
 * Works out where a robot sits on a carrier's flange from both models' fixed joint chains and any
 * catalog mounting declaration. fixed_pose gives a link's pose in its model's root.
 * VehicleMountReference::make resolves the flange and mount frames, checks that both are rigidly
 * attached, and copies the carrier's catalog identity, mounting declaration and order data.
 * validate re-checks that snapshot against a robot, and aligned_offset then combines the flange
 * pose, the first permitted pose from allowed_poses and the inverted root-to-mount pose.
 * allowed_poses and catalog look through composite sources to the product at their base.
 */
#include "zorvane_scene/records/mounting/vehicle_mount.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/records/mounting/catalog_rules.hpp"

namespace zorvane_scene::mounting::vehicle {

namespace json = zorvane_base::json;
namespace model = zorvane_model;
using zorvane_base::is_blank;
using zorvane_base::Pose;
using model::mounting::InterfaceRole;
using model::mounting::MountInterface;
using model::mounting::MountPose;

namespace {

// The source at the base of a stack of composites.
const model::RobotSource& base_source(const model::RobotSource& source) {
  // Follows each composite's base until it reaches a source that is not a composite; a plain
  // source is returned as it is.
  const model::RobotSource* at = &source;
  while (const auto* c = std::get_if<model::RobotSource::Composite>(&at->kind)) at = &*c->base;
  return *at;
}

const std::string& link_name(const model::RobotModel& m, model::LinkIndex i) { return m.links[i.value()].name; }

// The robot's mating link when none is named: its declared mount link,
// else its root.
const std::string& default_mount(const model::RobotModel& robot) {
  return link_name(robot, robot.mount ? *robot.mount : robot.root);
}

}  // namespace

zorvane_base::Result<Pose, MountingError> fixed_pose(const model::RobotModel& m, std::string_view link) {
  // A name the model does not hold fails before any joint is read.
  const auto index = m.link_index(link);
  if (!index) return std::unexpected(mounting_error::UnknownLink{std::string(link)});
  // Collected link to root, composed root to link.
  std::vector<model::JointIndex> chain;
  // Walks up from the link one parent joint per step, until it reaches a link with no parent
  // joint; the root itself yields an empty chain and so the identity pose. Any non-fixed joint on
  // the way fails the whole call, so the result never depends on a joint position.
  for (model::LinkIndex at = *index; m.links[at.value()].parent_joint;) {
    const model::JointIndex j = *m.links[at.value()].parent_joint;
    if (m.joints[j.value()].joint_type != model::JointType::Fixed) {
      return std::unexpected(mounting_error::NotFixed{std::string(link)});
    }
    chain.push_back(j);
    at = m.joints[j.value()].parent;
  }
  Pose X_RL;
  // Reversing puts the joint nearest the root first: for root R, joint j1, link A, joint j2, link
  // L, the chain is [j2, j1] and the pose is origin(j1) · origin(j2).
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) X_RL = X_RL * m.joints[it->value()].origin;
  return X_RL;
}

std::optional<CatalogIdentity> catalog(const model::RobotSource& source) {
  // Only a catalog product at the base gives an identity; any other base source yields none.
  const auto* c = std::get_if<model::RobotSource::Catalog>(&base_source(source).kind);
  if (!c) return std::nullopt;
  return CatalogIdentity{part::CatalogRef{c->id, c->revision}, c->meta.sources};
}

AllowedPoses allowed_poses(const model::RobotSource& source, std::string_view mount) {
  // A robot whose base is not a catalog product, or whose product declares no mounting, goes
  // straight to the coincident default below.
  if (const auto* c = std::get_if<model::RobotSource::Catalog>(&base_source(source).kind); c && c->meta.mounting) {
    for (const MountInterface& face : c->meta.mounting->interfaces) {
      // Faces are matched by frame name and must play the Mount role.
      if (face.frame != mount || face.role != InterfaceRole::Mount) continue;
      // Only the first face at the frame counts, declared poses or not.
      if (!face.allowed_poses) break;
      AllowedPoses out;
      out.poses = *face.allowed_poses;
      // supported starts false here. It turns true when any evidence entry has a non-blank section
      // and an index inside the cited sources that supported_source accepts; an out-of-range index
      // is skipped, not read.
      out.supported = false;
      for (const auto& e : face.evidence)
        if (!is_blank(e.section) && e.source < c->meta.sources.size() && supported_source(c->meta.sources[e.source]))
          out.supported = true;
      // The evidence keeps the whole matched face and every cited source, not only the entries
      // that passed.
      out.evidence = json::Value::object();
      out.evidence.set("interface", json::to_value(face));
      out.evidence.set("sources", json::to_value(c->meta.sources));
      return out;
    }
  }
  AllowedPoses out;
  // The default is a single default-constructed MountPose, and supported keeps its default of
  // true.
  out.poses.push_back(MountPose{});
  out.evidence = json::Value::object();
  out.evidence.set("basis", "Coincident catalog frames; no allowed_poses declaration");
  return out;
}

zorvane_base::Result<VehicleMountReference, MountingError> VehicleMountReference::make(
    const model::RobotModel& carrier, const model::RobotModel& robot, std::optional<std::string_view> flange,
    std::optional<std::string_view> mount) {
  VehicleMountReference r;
  // The carrier's declared flange is recorded even when an explicit flange overrides it, so
  // validate can check it too.
  if (carrier.flange) r.declared_flange = link_name(carrier, *carrier.flange);
  // An explicit flange wins, then the carrier's declared one; with neither, no reference is made.
  if (flange) r.flange = std::string(*flange);
  else if (r.declared_flange) r.flange = *r.declared_flange;
  else return std::unexpected(mounting_error::NoFlange{});
  r.mount = mount ? std::string(*mount) : default_mount(robot);
  // The robot's mount must be rigidly attached to its root before any carrier data is copied;
  // aligned_offset composes the pose again later.
  if (auto M = fixed_pose(robot, r.mount); !M) return std::unexpected(std::move(M.error()));
  // Only the carrier's own source speaks for it: a carrier welded from
  // parts is no single catalog product.
  if (const auto* c = std::get_if<model::RobotSource::Catalog>(&carrier.source.kind)) {
    // For a catalog source, base_source returns the source itself, so the identity found is this
    // product's own.
    if (auto identity = catalog(carrier.source)) {
      r.carrier = std::move(identity->ref);
      r.sources = std::move(identity->sources);
    }
    // The declaration and order are copied for a kit as well, whose path_complete is then false.
    r.mounting = c->meta.mounting;
    r.order = c->meta.order;
    // A kit's inner assembly is several products whose path this snapshot
    // does not hold.
    r.path_complete = !c->meta.kit;
  }
  // The flange pose is stored in the reference, so later calls use this snapshot even if the
  // carrier model changes.
  auto F = fixed_pose(carrier, r.flange);
  if (!F) return std::unexpected(std::move(F.error()));
  r.flange_pose = *F;
  return r;
}

zorvane_base::Result<void, MountingError> VehicleMountReference::validate(const model::RobotModel& robot) const {
  // A mounting declaration is checked against the copied sources and order, and its message is
  // carried into a Declaration error.
  if (mounting) {
    if (auto ok = mounting->validate(sources, order); !ok)
      return std::unexpected(mounting_error::Declaration{ok.error().message()});
  }
  const Pose& F = flange_pose;
  // The rotation must be finite and of unit length within 1e-6 on the squared norm: a squared norm
  // of 1.0000005 passes, and 1.00001 fails.
  const bool unit = detail::pose_finite(F) && std::abs(F.rotation.coeffs().squaredNorm() - 1.0) <= 1e-6;
  const bool frames = !is_blank(flange) && (!declared_flange || !is_blank(*declared_flange));
  // A carrier identity, when present, needs a non-blank id and a present, non-blank revision; a
  // reference with no carrier passes this test.
  const bool pinned = !carrier || (!is_blank(carrier->id) && carrier->revision && !is_blank(*carrier->revision));
  // All three failures share one InvalidReference error.
  if (!(frames && unit && pinned)) return std::unexpected(mounting_error::InvalidReference{});
  // The mount is checked against the robot passed in, which need not be the one make saw.
  if (auto M = fixed_pose(robot, mount); !M) return std::unexpected(std::move(M.error()));
  return {};
}

zorvane_base::Result<Pose, MountingError> VehicleMountReference::aligned_offset(const model::RobotModel& robot) const {
  if (auto ok = validate(robot); !ok) return std::unexpected(std::move(ok.error()));
  // validate has passed by this point, so the flange pose is finite and close to unit.
  const AllowedPoses allowed = allowed_poses(robot.source, mount);
  // A face that declares an empty list names no pose: coincident frames.
  const MountPose first = allowed.poses.empty() ? MountPose{} : allowed.poses.front();
  auto M = fixed_pose(robot, mount);
  if (!M) return std::unexpected(std::move(M.error()));
  // X_CB = X_CF · X_FM · X_BM⁻¹: undo the robot's root-to-mount pose, seat
  // the mount at the permitted pose, then carry it to the flange.
  const Pose X_CF = normalized_pose(flange_pose.xyz(), flange_pose.quat_xyzw());
  const Pose X_FM = normalized_pose(first.position, first.quaternion);
  // Read right to left: the mount's root pose is undone, then the permitted pose, then the
  // flange's pose on the carrier. With an identity flange and a default MountPose, the result is
  // just the inverse of the mount pose.
  return X_CF * X_FM * M->inverse();
}

}  // namespace zorvane_scene::mounting::vehicle
