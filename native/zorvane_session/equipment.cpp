#include "zorvane_session/equipment.hpp"

#include <string>
#include <utility>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/device_msg.hpp"
#include "zorvane_scene/wire/sensor_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using Done = zorvane_base::Result<void, SessionError>;

// The bill of materials follows each of these edits once its message kind
// is declared: devices and sensors are part targets.

namespace {

// Devices and sensors built in code meet the same number checks as those
// read from records: one rule for what the scene may hold, whichever way
// it arrives.
template <class T, class ToMsg, class FromMsg>
zorvane_base::Result<void, SessionError> record_checked(const T& value, ToMsg to_msg, FromMsg from_msg) {
  if (auto checked = from_msg(to_msg(value)); !checked) {
    return std::unexpected(SessionError(session_error::Record{std::move(checked.error())}));
  }
  return {};
}

}  // namespace

Done upsert_device(SessionHost& host, zorvane_scene::seq::Device device) {
  if (Done ok = record_checked(device, zorvane_scene::wire::device_msg, zorvane_scene::wire::device_from_msg); !ok) {
    return ok;
  }
  host.with_scene([&](Scene& scene) { scene.upsert_device(std::move(device)); });
  emit_devices(host);
  return {};
}

Done remove_device(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_device(name)); });
  if (done) emit_devices(host);
  return done;
}

Done set_vehicle_wheel(SessionHost& host, std::string_view vehicle, zorvane_scene::wheels::VehicleWheel wheel) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.set_vehicle_wheel(vehicle, std::move(wheel))); });
  if (done) emit_devices(host);
  return done;
}

Done place_vehicle(SessionHost& host, std::string_view vehicle, std::string_view station) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.place_vehicle(vehicle, station)); });
  if (done) {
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
  if (done) emit_sensors(host);
  return done;
}

Done remove_sensor(SessionHost& host, std::string_view name) {
  Done done = host.with_scene([&](Scene& scene) { return from_scene(scene.remove_sensor(name)); });
  if (done) emit_sensors(host);
  return done;
}

}  // namespace zorvane_session
