#include "zorvane_session/equipment.hpp"

#include <string>
#include <utility>

#include "zorvane_scene/scene.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
using Done = zorvane_base::Result<void, SessionError>;

// The bill of materials follows each of these edits once its message kind
// is declared: devices and sensors are part targets.

void upsert_device(SessionHost& host, zorvane_scene::seq::Device device) {
  host.with_scene([&](Scene& scene) { scene.upsert_device(std::move(device)); });
  emit_devices(host);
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
