/*
 * Checks and applies edits of the cell's equipment, then broadcasts what changed. Devices,
 * sensors, cameras and lidars first make a round trip through their wire message form in
 * record_checked, so they meet the record parser's number checks before any lock is taken. The
 * scene's own checks then run inside one with_scene hold, and from_scene turns their result into a
 * SessionError. Emits run only after a success, once the edit's hold is over, each in a hold of
 * its own.
 */
#include "zorvane_session/equipment.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/optics_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using Done = zorvane_base::Result<void, SessionError>;

// The bill of materials follows each edit of a device, sensor, camera,
// lidar or pinning: each can give or take a row.

namespace {

// Devices and sensors built in code meet the same number checks as those
// read from records: one rule for what the scene may hold, whichever way
// it arrives.
template <class T, class ToMsg, class FromMsg>
zorvane_base::Result<void, SessionError> record_checked(const T& value, ToMsg to_msg, FromMsg from_msg) {
  // The value goes to its message form and is parsed back. Only the parse's error is kept and the
  // parsed value is dropped, so what gets stored is the value as given.
  if (auto checked = from_msg(to_msg(value)); !checked) {
    return std::unexpected(SessionError(session_error::Record{std::move(checked.error())}));
  }
  return {};
}

}  // namespace

std::optional<std::string> linear_axis_refusal(const zorvane_scene::seq::DeviceKind::LinearAxis& axis) {
  using zorvane_base::cat;
  const auto [lo, hi] = axis.range;
  // Moves and stops are checked against [lo, hi]: a reversed or unbounded
  // range would refuse every move at the bake, or let none be refused, and
  // a move from a start off the range would carry the objects that far.
  if (!(std::isfinite(lo) && std::isfinite(hi))) {
    // A NaN end also lands here, because isfinite is false for NaN; the message prints the raw
    // values.
    return cat("range [", lo, ", ", hi, "] is not an axis range: both ends must be finite");
  }
  if (lo > hi) return cat("range [", lo, ", ", hi, "] is reversed; give the axis range as [min, max]");
  // The 1e-9 slack absorbs rounding at the ends. Example: with range [0, 2], a stop at
  // 2.0000000005 passes, a stop at 2.001 is refused, and [2, 0] was already refused as reversed;
  // lo == hi is accepted.
  const auto inside = [&](double at) { return std::isfinite(at) && at >= lo - 1e-9 && at <= hi + 1e-9; };
  // Stops are checked in the container's order, and the first one outside the range is the one
  // named.
  for (const auto& [stop, at] : axis.stops) {
    if (!inside(at)) {
      return cat("stop ", zorvane_base::debug_str(stop), " at ", at, " is outside the axis range [", lo, ", ", hi, "]");
    }
  }
  // The position is checked after the stops, so an axis with both faults reports a stop.
  if (!inside(axis.position)) return cat("position ", axis.position, " is outside the axis range [", lo, ", ", hi, "]");
  return std::nullopt;
}

Done upsert_device(SessionHost& host, zorvane_scene::seq::Device device) {
  // Runs before the hold, so a device failing the record checks never reaches the scene lock.
  if (Done ok = record_checked(device, zorvane_scene::wire::device_msg, zorvane_scene::wire::device_from_msg); !ok) {
    return ok;
  }
  // Only a linear axis gets the range checks; other kinds go straight to the scene.
  if (const auto* axis = std::get_if<zorvane_scene::seq::DeviceKind::LinearAxis>(&device.kind.value)) {
    if (auto refusal = linear_axis_refusal(*axis)) {
      return std::unexpected(SessionError(
          zorvane_scene::SceneError::make<zorvane_scene::scene_error::BadDevice>(std::move(*refusal))));
    }
  }
  // Nothing from the scene's upsert is tested here, so once past the checks above the edit is
  // reported as done.
  host.with_scene([&](Scene& scene) { scene.upsert_device(std::move(device)); });
  // emit_devices also sends io, so the order on the wire is devices, io, bom.
  emit_devices(host);
  emit_bom(host);
  return {};
}

Done remove_device(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_device(name)); });
  if (done) {
    emit_devices(host);
    emit_bom(host);
  }
  return done;
}

Done set_vehicle_wheel(SessionHost& host, std::string_view vehicle, zorvane_scene::wheels::VehicleWheel wheel) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_vehicle_wheel(vehicle, std::move(wheel))); });
  // A wheel edit is followed only by devices and io; no bill of materials is sent.
  if (done) emit_devices(host);
  return done;
}

Done place_vehicle(SessionHost& host, std::string_view vehicle, std::string_view station) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.place_vehicle(vehicle, station)); });
  if (done) {
    // Devices and io go first, then obstacles and state, because placing the vehicle also moves
    // what it carries.
    emit_devices(host);
    emit_obstacles_and_state(host);
  }
  return done;
}

Done upsert_sensor(SessionHost& host, zorvane_scene::seq::Sensor sensor) {
  if (Done ok = record_checked(sensor, zorvane_scene::wire::sensor_msg, zorvane_scene::wire::sensor_from_msg); !ok) {
    return ok;
  }
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.upsert_sensor(std::move(sensor))); });
  if (done) {
    emit_sensors(host);
    emit_bom(host);
  }
  return done;
}

Done remove_sensor(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_sensor(name)); });
  if (done) {
    emit_sensors(host);
    emit_bom(host);
  }
  return done;
}

Done upsert_camera(SessionHost& host, zorvane_scene::seq::Camera camera) {
  if (Done ok = record_checked(camera, zorvane_scene::wire::camera_msg, zorvane_scene::wire::camera_from_msg); !ok) {
    return ok;
  }
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.upsert_camera(std::move(camera))); });
  // emit_cameras sends the bom itself, so no separate emit_bom follows here, unlike for devices
  // and sensors.
  if (done) emit_cameras(host);
  return done;
}

Done remove_camera(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_camera(name)); });
  if (done) emit_cameras(host);
  return done;
}

Done upsert_lidar(SessionHost& host, zorvane_scene::seq::Lidar lidar) {
  if (Done ok = record_checked(lidar, zorvane_scene::wire::lidar_msg, zorvane_scene::wire::lidar_from_msg); !ok) {
    return ok;
  }
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.upsert_lidar(std::move(lidar))); });
  if (done) emit_lidars(host);
  return done;
}

Done remove_lidar(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_lidar(name)); });
  if (done) emit_lidars(host);
  return done;
}

zorvane_base::Result<zorvane_scene::part::PartTargetKind, SessionError> set_part(
    SessionHost& host, std::string_view name, std::optional<zorvane_scene::part::PartTargetKind> kind,
    zorvane_scene::part::Part part) {
  // The scene's error is wrapped into a SessionError inside the hold, and the kind the part was
  // filed under is copied out as the success value.
  auto filed = host.with_scene([&](Scene& scene) -> zorvane_base::Result<zorvane_scene::part::PartTargetKind, SessionError> {
    auto filed = scene.set_part(name, kind, std::move(part));
    if (!filed) return std::unexpected(SessionError(std::move(filed.error())));
    return *filed;
  });
  if (filed) emit_bom(host);
  return filed;
}

Done remove_part(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) -> Done {
    // Matches on the target name only, so pinnings of every kind on `name` are removed together;
    // the count removed decides the outcome.
    const auto gone = std::erase_if(scene.parts, [&](const zorvane_scene::part::PartEntry& e) { return e.target == name; });
    // Nothing matched means nothing changed, so the refusal leaves the parts untouched and sends
    // no bom.
    if (gone == 0) {
      return std::unexpected(SessionError(zorvane_scene::SceneError::make<zorvane_scene::scene_error::BadPart>(
          zorvane_base::cat("no part pinned to `", name, "`"))));
    }
    return {};
  });
  if (done) emit_bom(host);
  return done;
}

}  // namespace zorvane_session
