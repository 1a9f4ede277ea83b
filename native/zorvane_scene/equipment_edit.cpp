// Name-keyed edits of the cell's equipment (lidars, cameras, sensors,
// devices, vehicle wheels, a vehicle's station) and programs (signals,
// sequences, scenarios). Every check runs before the first write, so a
// refused edit leaves the scene as it was.

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Geometry>

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using detail::find_by_name;
using detail::remove_by_name;
using detail::upsert_by_name;

namespace {

// A world mount resolves; a vehicle mount names a device of any kind; a link
// mount names a robot instance and a link of its model.
Result<void, SceneError> mount_resolves(const Scene& scene, const seq::Mount& mount) {
  // A world mount matches neither branch and falls through to success. Only vehicle and link
  // mounts are looked up.
  if (const auto* v = std::get_if<seq::Mount::Vehicle>(&mount.value)) {
    if (find_by_name(scene.devices, v->device) == nullptr) return std::unexpected(SceneError::unknown_device(v->device));
  } else if (const auto* l = std::get_if<seq::Mount::Link>(&mount.value)) {
    const auto r = scene.robot_index(l->robot);
    if (!r) return std::unexpected(SceneError::unknown_robot(l->robot));
    // The robot is found first so its model can be asked for the link. The same link name may
    // exist on one robot's model and not on another's.
    if (!scene.robots[r->value()].model->link_index(l->link)) return std::unexpected(SceneError::unknown_link(l->link));
  }
  return {};
}

}  // namespace

// The mount is checked first, then each number in a fixed order. The first failing check returns,
// so one refusal names one fault.
Result<void, SceneError> Scene::upsert_lidar(seq::Lidar lidar) {
  if (auto r = mount_resolves(*this, lidar.mount); !r) return r;
  const std::string& n = lidar.name;
  // Every numeric refusal is a BadLidar carrying the lidar's name in its text. An unresolved mount
  // instead returns the error from mount_resolves.
  auto bad = [](std::string text) { return std::unexpected(SceneError::make<scene_error::BadLidar>(std::move(text))); };
  // Each test is written so that a NaN fails it.
  if (!(lidar.fov_deg > 0 && lidar.fov_deg <= 360)) {
    return bad(cat("lidar `", n, "`: fov must be in (0, 360] degrees, got ", lidar.fov_deg));
  }
  // Example: range {0.1, 30} passes. {0, 30} fails because the minimum must be strictly positive,
  // and {5, 5} fails because the minimum must be below the maximum.
  if (!(lidar.range[0] > 0 && lidar.range[0] < lidar.range[1])) {
    return bad(cat("lidar `", n, "`: need 0 < min range < max range, got ", lidar.range[0], " / ", lidar.range[1]));
  }
  // The resolution may not exceed the field of view. With fov 270, a resolution of 0.5 passes and
  // 300 is refused.
  if (!(lidar.resolution_deg > 0 && lidar.resolution_deg <= lidar.fov_deg)) {
    return bad(cat("lidar `", n, "`: resolution must be in (0, fov] degrees, got ", lidar.resolution_deg));
  }
  if (lidar.channels < 1) return bad(cat("lidar `", n, "`: channels must be >= 1 (1 = a planar scanner)"));
  // A planar scanner must have vfov exactly 0. The test is written as a negation so that a NaN
  // vfov is refused too.
  if (lidar.channels == 1) {
    if (!(lidar.vfov_deg == 0)) {
      return bad(cat("lidar `", n,
                     "`: vfov needs channels >= 2 (a planar scanner has no vertical field), got channels=1, vfov=",
                     lidar.vfov_deg));
    }
  } else if (!(lidar.vfov_deg > 0 && lidar.vfov_deg < 180)) {
    return bad(cat("lidar `", n, "`: a ", lidar.channels, "-channel scanner needs vfov in (0, 180) degrees, got ",
                   lidar.vfov_deg));
  }
  // Refused here, as cameras refuse pictures past their size, rather than
  // at the first scan, which would ask for the whole sweep's memory.
  if (auto fault = seq::lidar_beam_fault(lidar)) return bad(std::move(*fault));
  // Reached only after every check has passed, so a refused lidar never changes lidars.
  upsert_by_name(lidars, std::move(lidar));
  return {};
}

// Field sensors are checked against their lidar and vision sensors against their camera. Other
// kinds are stored without checks. Because the lidar or camera must already be present, it has to
// be upserted before the sensor.
Result<void, SceneError> Scene::upsert_sensor(seq::Sensor sensor) {
  const std::string& n = sensor.name;
  if (const auto* field = std::get_if<seq::SensorKind::Field>(&sensor.kind.value)) {
    const seq::Lidar* lidar = find_by_name(lidars, field->lidar);
    if (lidar == nullptr) return std::unexpected(SceneError::make<scene_error::UnknownLidar>(field->lidar));
    // The field range is bounded by the lidar's maximum range. With lidar range {0.1, 30}, a field
    // range of 30 passes, while 31 and 0 are refused.
    const double max_range = lidar->range[1];
    if (field->range && !(*field->range > 0 && *field->range <= max_range)) {
      return std::unexpected(SceneError::make<scene_error::BadLidar>(cat("field sensor `", n, "`: range must be in (0, ", max_range, "] (lidar `", lidar->name,
                           "`'s max range), got ", *field->range)));
    }
    if (field->sector) {
      // The sector must lie within plus or minus half the lidar's fov, with 1e-9 of slack for
      // rounding. With fov 270, h is 135: [-135, 135] passes and [10, 10] fails start < end.
      const double h = lidar->fov_deg / 2;
      const auto [start, end] = *field->sector;
      if (!(start >= -h - 1e-9 && start < end && end <= h + 1e-9)) {
        return std::unexpected(SceneError::make<scene_error::BadLidar>(cat("field sensor `", n, "`: sector must satisfy -", h, " <= start < end <= ", h,
                             " (lidar `", lidar->name, "`'s sweep), got [", start, ", ", end, "]")));
      }
    }
  } else if (const auto* vision = std::get_if<seq::SensorKind::Vision>(&sensor.kind.value)) {
    if (find_by_name(cameras, vision->camera) == nullptr) {
      return std::unexpected(SceneError::make<scene_error::UnknownCamera>(vision->camera));
    }
    // detect_range is optional. When present, near 0.2 with far 5 passes, and near 0 is refused.
    if (vision->detect_range) {
      const auto [near, far] = *vision->detect_range;
      if (!(near > 0 && near < far)) {
        return std::unexpected(SceneError::make<scene_error::BadCamera>(
            cat("vision sensor `", n, "`: need 0 < near < far, got ", near, " / ", far)));
      }
    }
  }
  upsert_by_name(sensors, std::move(sensor));
  return {};
}

// Devices, sequences and signals are stored with no checks at all, so these calls cannot be
// refused.
void Scene::upsert_device(seq::Device device) { upsert_by_name(devices, std::move(device)); }

void Scene::upsert_sequence(seq::Sequence sequence) { upsert_by_name(sequences, std::move(sequence)); }

void Scene::define_signal(std::string_view name, bool initial) {
  upsert_by_name(signals, seq::SignalDef{std::string(name), initial});
}

Result<void, SceneError> Scene::upsert_scenario(seq::Scenario scenario) {
  // Only the exact name "baseline" is refused; any other name is stored.
  if (scenario.name == "baseline") {
    return std::unexpected(
        SceneError::make<scene_error::BadScenario>(
            cat("`", scenario.name, "` is the reserved name of the unmodified scene")));
  }
  upsert_by_name(scenarios, std::move(scenario));
  return {};
}

const seq::Sequence* Scene::sequence(std::string_view name) const { return find_by_name(sequences, name); }

Result<void, SceneError> Scene::remove_lidar(std::string_view name) {
  // A lidar a field sensor sweeps stays, whether or not it exists.
  for (const seq::Sensor& sensor : sensors) {
    const auto* field = std::get_if<seq::SensorKind::Field>(&sensor.kind.value);
    if (field != nullptr && field->lidar == name) {
      return std::unexpected(SceneError::make<scene_error::BadLidar>(
          cat("lidar `", name, "` is swept by field sensor `", sensor.name, "`; remove the sensor first")));
    }
  }
  if (!remove_by_name(lidars, name)) return std::unexpected(SceneError::make<scene_error::UnknownLidar>(
      std::string(name)));
  // Reached only when a lidar was actually removed. A refused or unknown name returns before this.
  prune_parts();
  return {};
}

// Same pattern as remove_lidar, for vision sensors that name this camera.
Result<void, SceneError> Scene::remove_camera(std::string_view name) {
  for (const seq::Sensor& sensor : sensors) {
    const auto* vision = std::get_if<seq::SensorKind::Vision>(&sensor.kind.value);
    if (vision != nullptr && vision->camera == name) {
      return std::unexpected(SceneError::make<scene_error::BadCamera>(
          cat("camera `", name, "` is watched by vision sensor `", sensor.name, "`; remove the sensor first")));
    }
  }
  if (!remove_by_name(cameras, name)) return std::unexpected(SceneError::make<scene_error::UnknownCamera>(
      std::string(name)));
  prune_parts();
  return {};
}

// No other entry is checked for references to a sensor before it is removed.
Result<void, SceneError> Scene::remove_sensor(std::string_view name) {
  if (!remove_by_name(sensors, name)) return std::unexpected(SceneError::make<scene_error::UnknownSensor>(
      std::string(name)));
  prune_parts();
  return {};
}

Result<void, SceneError> Scene::remove_device(std::string_view name) {
  if (!remove_by_name(devices, name)) return std::unexpected(SceneError::unknown_device(std::string(name)));
  prune_parts();
  return {};
}

// Scenarios and sequences are removed without a reference check and without prune_parts.
Result<void, SceneError> Scene::remove_scenario(std::string_view name) {
  if (!remove_by_name(scenarios, name)) {
    return std::unexpected(SceneError::make<scene_error::UnknownScenario>(std::string(name)));
  }
  return {};
}

Result<void, SceneError> Scene::remove_sequence(std::string_view name) {
  if (!remove_by_name(sequences, name)) {
    return std::unexpected(SceneError::make<scene_error::UnknownSequence>(std::string(name)));
  }
  return {};
}

namespace {

// Whether the condition, at any depth, reads the lane `name`.
bool reads_lane(const seq::Condition& condition, std::string_view name) {
  // Walks the tree with an explicit stack and returns at the first match. Example: All{Signal a,
  // Any{Rising b}} with name b. Signal a and Any are pushed, Any is popped first and pushes Rising
  // b, which matches.
  std::vector<const seq::Condition*> pending{&condition};
  while (!pending.empty()) {
    const seq::Condition* c = pending.back();
    pending.pop_back();
    if (const auto* s = std::get_if<seq::Condition::Signal>(&c->value); s && s->name == name) return true;
    if (const auto* r = std::get_if<seq::Condition::Rising>(&c->value); r && r->name == name) return true;
    if (const auto* f = std::get_if<seq::Condition::Falling>(&c->value); f && f->name == name) return true;
    if (const auto* all = std::get_if<seq::Condition::All>(&c->value))
      for (const seq::Condition& m : all->conditions) pending.push_back(&m);
    if (const auto* any = std::get_if<seq::Condition::Any>(&c->value))
      for (const seq::Condition& m : any->conditions) pending.push_back(&m);
  }
  return false;
}

// The steps ("sequence/step", program order, arms included) that would name
// an undeclared signal once `name` is gone: those that set it, and those
// that wait on it unless a sensor of that name keeps the lane readable.
std::vector<std::string> steps_naming_signal(const Scene& scene, std::string_view name) {
  // A sensor with this name makes waits on the lane harmless, so only steps that set the signal
  // are counted.
  const bool sensed = detail::has_name(scene.sensors, name);
  std::vector<std::string> out;
  for (const seq::Sequence& sequence : scene.sequences) {
    (void)detail::preorder_steps(std::span<const seq::Step>(sequence.steps),
                                 [&](const seq::Step& step) -> std::expected<void, int> {
                                   // A step that sets the signal counts whether or not a sensor of
                                   // that name exists.
                                   bool named = std::any_of(step.actions.begin(), step.actions.end(),
                                                            [&](const seq::Action& a) {
                                                              const auto* set = std::get_if<seq::Action::Set>(&a.value);
                                                              return set && set->signal == name;
                                                            });
                                   // Reads are checked only when no Set already matched and no
                                   // sensor exists. The transition and every select arm's
                                   // condition are searched.
                                   if (!named && !sensed) {
                                     named = reads_lane(step.transition, name) ||
                                             std::any_of(step.select.begin(), step.select.end(),
                                                         [&](const seq::SelectArm& arm) {
                                                           return reads_lane(arm.condition, name);
                                                         });
                                   }
                                   // Each step is added at most once, even if it both sets and
                                   // reads the signal.
                                   if (named) out.push_back(cat(sequence.name, "/", step.name));
                                   return {};
                                 });
  }
  return out;
}

}  // namespace

Result<void, SceneError> Scene::remove_signal(std::string_view name) {
  // A signal a program still sets or waits on stays: removing it would
  // leave the IO list, the PLC export, the interlocks and the IO report
  // each telling another story about those steps until the next bake.
  if (detail::has_name(signals, name)) {
    // The usage check runs only for a declared signal. An undeclared name skips it and fails in
    // remove_by_name with UnknownSignal.
    const std::vector<std::string> steps = steps_naming_signal(*this, name);
    if (!steps.empty()) {
      // At most eight steps are named in the message. Example: with 11 steps, eight are listed
      // followed by " and 3 more".
      constexpr std::size_t kListed = 8;
      std::string listed;
      for (std::size_t i = 0; i < steps.size() && i < kListed; ++i)
        listed += cat(i == 0 ? "" : ", ", "`", zorvane_base::shown(steps[i]), "`");
      if (steps.size() > kListed) listed += cat(" and ", steps.size() - kListed, " more");
      // Picks the singular or plural wording, e.g. "step `s/a`" and "that step" when exactly one
      // step is listed.
      const bool one = steps.size() == 1;
      return std::unexpected(SceneError::make<scene_error::BadSignal>(
          cat("signal `", zorvane_base::shown(name), "` is used by ", one ? "step " : "steps ", listed, "; change ",
              one ? "that step" : "those steps", " first")));
    }
  }
  if (!remove_by_name(signals, name)) return std::unexpected(SceneError::make<scene_error::UnknownSignal>(
      std::string(name)));
  return {};
}

}  // namespace zorvane_scene

namespace zorvane_scene {

// Returns nullopt for an unknown obstacle. A body counts as dynamic only if it has physics and
// that physics kind is Dynamic.
std::optional<wheels::WheelVisual> Scene::wheel_visual(std::string_view name) const {
  const auto index = obstacle_index(name);
  if (!index) return std::nullopt;
  const Obstacle& o = obstacles[index->value()];
  return wheels::WheelVisual{o.enabled, o.physics && o.physics->kind == zorvane_physics::BodyKind::Dynamic,
                             o.pose.rotation};
}

// Looks up the device, requires it to be a vehicle, validates the wheel, then replaces the wheel
// with the same object name or appends it. Every refusal comes before the wheel list changes.
Result<void, SceneError> Scene::set_vehicle_wheel(std::string_view vehicle, wheels::VehicleWheel wheel) {
  auto bad = [](std::string text) { return std::unexpected(SceneError::make<scene_error::BadVehicle>(std::move(text))); };
  seq::Device* device = detail::find_by_name(devices, vehicle);
  if (device == nullptr) return bad(cat("unknown vehicle `", vehicle, "`"));
  auto* v = std::get_if<seq::DeviceKind::Vehicle>(&device->kind.value);
  if (v == nullptr) return bad(cat("device `", vehicle, "` is not a vehicle"));
  // The visual is passed as a pointer that is null when no obstacle has that name. wheel.validate
  // decides what a missing visual means.
  const std::optional<wheels::WheelVisual> visual = wheel_visual(wheel.object);
  if (auto r = wheel.validate(v->body, visual ? &*visual : nullptr); !r) return bad(r.error().message());
  // Wheels are keyed by their object name, so setting the same object twice replaces the entry
  // instead of adding a second wheel.
  auto same = std::find_if(v->wheels.begin(), v->wheels.end(),
                           [&](const wheels::VehicleWheel& w) { return w.object == wheel.object; });
  if (same != v->wheels.end()) {
    *same = std::move(wheel);
  } else {
    v->wheels.push_back(std::move(wheel));
  }
  return {};
}

namespace {

// A vehicle standing at waypoint i: there, facing along its path.
Pose station_pose(const seq::VehiclePath& path, std::size_t i) {
  const double h = path.heading_at(i);
  Pose X_WV;
  X_WV.translation = path.waypoints[i];
  // A quaternion (cos h/2, 0, 0, sin h/2) is a rotation of h about world Z. Example: h = π/2 gives
  // w ≈ 0.707 and z ≈ 0.707, a 90° yaw.
  X_WV.rotation = Eigen::Quaterniond(std::cos(h / 2), 0.0, 0.0, std::sin(h / 2));
  return X_WV;
}

// The waypoint of a station that lies within the path.
std::optional<std::size_t> station_on_path(const seq::VehiclePath& path, std::string_view station) {
  const auto index = path.station(station);
  // A station whose index lies outside the waypoints is treated as unknown, which keeps
  // waypoints[i] in station_pose in range.
  if (!index || *index >= path.waypoints.size()) return std::nullopt;
  return index;
}

}  // namespace

// Checks both stations and collects every obstacle to move before writing anything. It then shifts
// all of them by the same transform, updates start, and re-seats any robot mounted on this
// vehicle.
Result<void, SceneError> Scene::place_vehicle(std::string_view vehicle, std::string_view station) {
  auto bad = [](std::string text) { return std::unexpected(SceneError::make<scene_error::BadVehicle>(std::move(text))); };
  seq::Device* device = detail::find_by_name(devices, vehicle);
  if (device == nullptr) return std::unexpected(SceneError::unknown_device(std::string(vehicle)));
  auto* v = std::get_if<seq::DeviceKind::Vehicle>(&device->kind.value);
  if (v == nullptr) return bad(cat("`", vehicle, "` is not a vehicle; only a vehicle is placed at a station"));
  const seq::VehiclePath& path = v->path;
  // The current pose comes from the vehicle's recorded start station, not from where its body
  // obstacles actually stand.
  const auto from = station_on_path(path, v->start);
  if (!from) return bad(cat("vehicle `", vehicle, "` starts at unknown station `", v->start, "`"));
  const auto to = station_on_path(path, station);
  if (!to) {
    std::vector<std::string> names;
    // The error lists every station name so the caller can see the valid choices.
    for (const auto& [name, index] : path.stations) names.push_back(name);
    return bad(cat("vehicle `", vehicle, "` has no station `", station, "` (stations: ", zorvane_base::join(names, ", "),
                   ")"));
  }
  const Pose X_WC = station_pose(path, *from);
  const Pose X_WT = station_pose(path, *to);
  auto attached = [&](std::string_view name) {
    return std::any_of(attachments.begin(), attachments.end(), [&](const Attachment& a) { return a.obstacle == name; });
  };

  // What moves, resolved before anything does: the body visuals in list
  // order, then what rests on the tray in obstacle order; held obstacles
  // follow their links instead.
  std::vector<ObstacleIndex> moved;
  for (const std::string& name : v->body) {
    if (attached(name)) continue;
    const auto index = obstacle_index(name);
    // A body name with no obstacle refuses the whole call before any pose has moved.
    if (!index) return std::unexpected(SceneError::unknown_obstacle(name));
    moved.push_back(*index);
  }
  if (v->tray) {
    // The tray is posed relative to the vehicle at its current station, and its inverse maps world
    // points into tray coordinates. An obstacle moves when its origin lies inside the box, bounds
    // included. Example: size (1, 0.6, 0.2) gives half (0.5, 0.3, 0.1), so a tray-frame point
    // (0.4, -0.3, 0.05) moves and (0.6, 0, 0) does not.
    const Pose X_TW = (X_WC * v->tray->pose).inverse();
    const Eigen::Vector3d half = v->tray->size / 2;
    for (std::size_t k = 0; k < obstacles.size(); ++k) {
      const Obstacle& o = obstacles[k];
      // Body obstacles are skipped so that none of them is collected twice and moved twice.
      if (std::find(v->body.begin(), v->body.end(), o.name) != v->body.end() || attached(o.name)) continue;
      const Eigen::Vector3d p_T = X_TW * o.pose.translation;
      if ((p_T.array().abs() <= half.array()).all()) moved.push_back(ObstacleIndex(k));
    }
  }

  // D satisfies D * X_WC = X_WT. Applying D on the left keeps each moved obstacle's pose relative
  // to the vehicle unchanged.
  const Pose D = X_WT * X_WC.inverse();
  for (ObstacleIndex index : moved) obstacles[index.value()].pose = D * obstacles[index.value()].pose;
  // Updated only after the poses move, so the next placement starts from this station.
  v->start = std::string(station);
  for (std::size_t r = 0; r < robots.size(); ++r) {
    const auto& mount = robots[r].mount;
    // Mounted robots are set from the target station's pose and their mount offset directly, not
    // shifted by D.
    if (mount && mount->device == vehicle) set_robot_base_pose_for(RobotIndex(r), X_WT * mount->offset);
  }
  return {};
}

}  // namespace zorvane_scene
