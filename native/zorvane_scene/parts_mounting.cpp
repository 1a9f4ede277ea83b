// Part pinnings on the cell's residents, and robots mounted on vehicles.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/gait/resolve_gait.hpp"
#include "zorvane_scene/gear/gear_error.hpp"
#include "zorvane_scene/gear/wheel_drive.hpp"
#include "zorvane_scene/gear/wheel_legs.hpp"
#include "zorvane_scene/part_targets.hpp"
#include "zorvane_scene/records/mounting/vehicle_mount.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using part::PartTargetKind;

// ---- Part pinnings -------------------------------------------------------------

Result<PartTargetKind, SceneError> Scene::part_target_kind(std::string_view name,
                                                           std::optional<PartTargetKind> kind) const {
  // When a kind is given, only that kind is looked up, so a name shared with other kinds is never
  // reported as ambiguous.
  if (kind) {
    if (part::target_exists(*this, name, *kind)) return *kind;
    return std::unexpected(SceneError::make<scene_error::BadPart>(
        cat("no ", part::word(*kind), " named `", name, "`")));
  }
  // Without a kind, every kind the name resolves to is collected: exactly one hit is the answer,
  // and none or several is a BadPart error.
  const std::vector<PartTargetKind> hits = part::resolve_hits(*this, name);
  if (hits.size() == 1) return hits.front();
  if (hits.empty()) {
    return std::unexpected(SceneError::make<scene_error::BadPart>(cat("`", name,
                        "` is not a robot, tool, device, sensor, camera, lidar, I/O node, obstacle or obstacle group "
                        "in this scene")));
  }
  // The words of all hits are joined with ", " in the order resolve_hits returned them, so the
  // caller can choose one and pass it as kind.
  std::string words;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) words += ", ";
    words += part::word(hits[i]);
  }
  return std::unexpected(SceneError::make<scene_error::BadPart>(
      cat("`", name, "` names several things (", words, "); pass kind=")));
}

Result<PartTargetKind, SceneError> Scene::set_part(std::string_view name, std::optional<PartTargetKind> kind,
                                                   part::Part entry) {
  // The target is resolved before the entry is checked, so an unknown or ambiguous name is
  // reported ahead of a bad qty or attribute; returning `resolved` as it is forwards that error.
  const auto resolved = part_target_kind(name, kind);
  if (!resolved) return resolved;
  if (entry.qty < 1) return std::unexpected(SceneError::make<scene_error::BadPart>(
      cat("part `", name, "`: qty must be at least 1")));
  if (auto finite = part::check_attributes(name, entry); !finite) return std::unexpected(std::move(finite.error()));
  // Pinnings are keyed by target name and resolved kind: a second call for the same pair replaces
  // the part in place and keeps its position, while the same name under another kind gets an entry
  // of its own.
  for (part::PartEntry& existing : parts) {
    if (existing.target == name && existing.kind == *resolved) {
      existing.part = std::move(entry);
      return *resolved;
    }
  }
  parts.push_back(part::PartEntry{std::string(name), *resolved, std::move(entry)});
  return *resolved;
}

// ---- Vehicle mounts --------------------------------------------------------------

namespace {

// The DOF of the actuated joint of that name.
std::optional<std::size_t> actuated_dof(const zorvane_model::RobotModel& model, std::string_view name) {
  // k counts actuated joints, so the result indexes the actuated DOF vector (joint positions), not
  // model.joints; a joint that exists but is not actuated gives nullopt.
  for (std::size_t k = 0; k < model.actuated.size(); ++k) {
    if (model.joints[model.actuated[k].value()].name == name) return k;
  }
  return std::nullopt;
}

}  // namespace

Result<void, SceneError> Scene::mount_robot_with_gear(RobotIndex robot, std::string_view vehicle, MountOptions options) {
  std::optional<seq::GaitSpec>& gait = options.gait;
  std::optional<seq::WheelDrive>& drive = options.drive;
  SceneRobot& r = robot_at(robot);
  const zorvane_model::RobotModel& model = *r.model;

  // Only a device can carry a robot; a device of another kind is refused as BadMount rather than
  // reported as unknown.
  const seq::Device* device = detail::find_by_name(devices, vehicle);
  if (device == nullptr) return std::unexpected(SceneError::unknown_device(std::string(vehicle)));
  const seq::DeviceKind::Vehicle* carrier = device->vehicle();
  if (carrier == nullptr) {
    return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("`", vehicle, "` is not a vehicle; only vehicles carry robots")));
  }
  if (drive && carrier->drive.is_aerial()) {
    return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("wheels roll on a floor, and vehicle `", vehicle, "` flies (an aerial drive)")));
  }
  // The start station must resolve and index an existing waypoint; the bound check guards the
  // waypoints read below.
  const auto station = carrier->path.station(carrier->start);
  if (!station || *station >= carrier->path.waypoints.size()) {
    return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("vehicle `", vehicle, "` starts at unknown station `", carrier->start, "`")));
  }
  // X_WV places the vehicle at its start waypoint, yawed about world z by the path heading; for
  // example, heading π/2 gives the quaternion (≈0.707, 0, 0, ≈0.707), a quarter turn.
  Pose X_WV;
  X_WV.translation = carrier->path.waypoints[*station];
  const double heading = carrier->path.heading_at(*station);
  X_WV.rotation = Eigen::Quaterniond(std::cos(heading / 2), 0, 0, std::sin(heading / 2));

  // Running gear stands on the vehicle's body: every link may touch every
  // body obstacle. The names are checked here; the allowances are written
  // only once the whole mount has resolved, so that a refused mount leaves
  // no exemption behind to hide a real collision.
  const bool running_gear = gait || drive;
  if (running_gear) {
    for (const std::string& body : carrier->body) {
      if (!obstacle_index(body)) return std::unexpected(SceneError::unknown_obstacle(body));
    }
  }

  // posture stays unset when the joints are not to be moved; without gear or options.offset, the
  // mount uses a default-constructed Pose.
  std::optional<std::vector<double>> posture;
  Pose default_offset;
  // Gait and drive together resolve as one wheel-legged machine, whose standing pose becomes the
  // default offset.
  if (gait && drive) {
    auto machine = gear::resolve_wheel_legs(model, *gait, *drive, r.joint_positions);
    if (!machine) return std::unexpected(SceneError::make<scene_error::BadMount>(machine.error().message()));
    default_offset = machine->standing;
    // Rolling, it keeps its posture as mounted; walking, it takes the stance.
    if (drive->mode != seq::LocomotionMode::Roll) posture = std::move(machine->gait.stance);
  } else if (gait) {
    // A gait alone gives the stand pose as offset and the stance as posture.
    auto resolved = gait::resolve_gait(model, *gait, r.joint_positions);
    if (!resolved) return std::unexpected(SceneError::make<scene_error::BadMount>(
        cat("gait: ", resolved.error().message())));
    default_offset = resolved->stand_pose;
    posture = std::move(resolved->stance);
  } else if (drive) {
    // Without a gait, a drive can only roll; Walk is refused here, before any posture is read.
    if (drive->mode == seq::LocomotionMode::Walk) {
      return std::unexpected(SceneError::make<scene_error::BadMount>(
          "wheels: mode \"walk\" needs legs — mount the robot with a gait as well, or let it roll"));
    }
    // The wheels stand the robot in their posture: its joints as they are,
    // each posture entry written in.
    std::vector<double> q = r.joint_positions;
    for (const auto& [name, value] : drive->posture) {
      const auto dof = actuated_dof(model, name);
      if (!dof) {
        return std::unexpected(SceneError::make<scene_error::BadMount>(
            cat("wheels: posture joint `", name, "` is not an actuated joint of this robot")));
      }
      q.at(*dof) = value;
    }
    // The base frame on the floor under the wheel centres (or the named
    // one), as X_VB.
    auto resolved = gear::resolve_wheel_drive(model, *drive, q);
    if (!resolved) {
      // The resolve error is wrapped as a Wheels gear error, and the mount's message is that
      // error's text.
      const gear::GearError wheels = gear::gear_error::Wheels{resolved.error().message()};
      return std::unexpected(SceneError::make<scene_error::BadMount>(wheels.message()));
    }
    default_offset = resolved->base;
    // An empty drive posture leaves posture unset, so the joints keep their current positions.
    if (!drive->posture.empty()) posture = std::move(q);
  }
  // The posture is checked before anything is written, so that the mount
  // is all or nothing.
  if (posture && posture->size() != model.actuated.size()) {
    // For example, a model with 6 actuated joints and a 7-entry stance is refused as wrong_dof(6,
    // 7) before the mount is touched.
    return std::unexpected(SceneError::wrong_dof(model.actuated.size(), posture->size()));
  }

  // Every link of the robot is allowed against every body obstacle, so 3 body obstacles and 10
  // links write 30 allowances.
  if (running_gear) {
    for (const std::string& body : carrier->body) {
      for (std::size_t link = 0; link < model.links.size(); ++link) {
        if (auto allowed = allow_link_obstacle_contact(robot, LinkIndex(link), body); !allowed) return allowed;
      }
    }
  }
  // An explicit options.offset always wins over the offset that the gear resolution derived.
  const Pose X_VB = options.offset.value_or(default_offset);
  // The whole mount record is replaced, so settings held by an earlier mount of this robot are not
  // carried over; gait and drive are moved in after their last use above.
  r.mount = seq::RobotMount{std::string(vehicle), X_VB, std::nullopt, std::move(gait), {}, std::move(drive)};
  // The base is world-from-vehicle composed with vehicle-from-base; attached poses are then synced
  // so they follow the new base.
  r.base_pose = X_WV * X_VB;
  sync_attached_poses();
  Result<void, SceneError> done;
  // done stays a success when there is no posture; a refused posture is still returned only after
  // prune_parts has run, with the mount already written.
  if (posture) done = set_joint_positions_for(robot, std::move(*posture));
  // A gait or an empty-bodied vehicle takes the robot's controller row away.
  prune_parts();
  return done;
}

Result<void, SceneError> Scene::set_mount_spin(RobotIndex robot, std::vector<std::pair<std::string, double>> spin) {
  SceneRobot& r = robot_at(robot);
  // Spin is stored on the mount, so a robot without one is refused first.
  if (!r.mount) return std::unexpected(SceneError::make<scene_error::BadMount>(
      "spin needs a mounted robot — call mount_robot first"));
  const auto bad = [](std::string text) { return std::unexpected(SceneError::make<scene_error::BadMount>(std::move(text))); };
  // Spin and a mount reference exclude each other; an empty spin is still accepted and clears any
  // spin.
  if (!spin.empty() && r.mount->reference) return bad("carrier frame review is for rigid vehicle mounts, not spin");
  const zorvane_model::RobotModel& model = *r.model;
  // Entries are checked in order and the first bad one returns, so nothing is written unless every
  // entry passes.
  for (const auto& [name, rate] : spin) {
    const auto dof = actuated_dof(model, name);
    if (!dof) {
      // The error lists every actuated joint name, in actuated order, to show the valid choices.
      std::string names;
      for (zorvane_model::JointIndex j : model.actuated) {
        if (!names.empty()) names += ", ";
        names += model.joints[j.value()].name;
      }
      return bad(cat("spin joint `", name, "` is not an actuated joint of this robot (joints: ", names, ")"));
    }
    if (model.joints[model.actuated[*dof].value()].joint_type != zorvane_model::JointType::Continuous) {
      return bad(cat("spin joint `", name,
                     "` has position limits — a spun joint must be continuous (a rotor), or the spin would drive it "
                     "through its stops"));
    }
    // The negated form also refuses NaN, since NaN != 0 holds but isfinite does not; a rate of 0
    // is refused as well.
    if (!(std::isfinite(rate) && rate != 0)) {
      return bad(cat("spin joint `", name, "`: rate ", rate, " rad/s — state a finite, non-zero signed rate, or drop the joint"));
    }
    // Drive and steer joints of the mount's wheels are refused, because the vehicle turns them.
    if (r.mount->drive) {
      for (const seq::MountWheel& wheel : r.mount->drive->wheels) {
        if (wheel.joint == name || wheel.steer == name) {
          return bad(cat("spin joint `", name, "` is a wheel of this mount: it turns by what the vehicle drives, not at a rate"));
        }
      }
    }
  }
  // The new list replaces the old one as a whole.
  r.mount->spin = std::move(spin);
  // A spun robot has no controller row.
  prune_parts();
  return {};
}

Result<void, SceneError> Scene::set_mount_reference(RobotIndex robot,
                                                    mounting::vehicle::VehicleMountReference reference) {
  SceneRobot& r = robot_at(robot);
  // Where the snapshot cannot go is said first: checked against the model
  // of a walker, a reference taken for an arm would only name a missing
  // link.
  if (!r.mount) return std::unexpected(SceneError::make<scene_error::BadMount>(
      "mount reference needs a vehicle-mounted robot"));
  // A reference applies only to a rigid mount: any gait, spin or drive refuses it.
  if (r.mount->gait || !r.mount->spin.empty() || r.mount->drive) {
    return std::unexpected(
        SceneError::make<scene_error::BadMount>(
            "carrier frame review is for rigid vehicle mounts, not gait, spin or wheels"));
  }
  // An UnknownLink failure is turned into the scene's own unknown_link error; every other failure
  // becomes BadMount with the validator's message.
  if (auto valid = reference.validate(*r.model); !valid) {
    if (const auto* unknown = valid.error().get_if<mounting::mounting_error::UnknownLink>()) {
      return std::unexpected(SceneError::unknown_link(unknown->link));
    }
    return std::unexpected(SceneError::make<scene_error::BadMount>(valid.error().message()));
  }
  r.mount->reference = std::move(reference);
  return {};
}

}  // namespace zorvane_scene
