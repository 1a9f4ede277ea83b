#pragma once
// The session's edits of the cell's equipment: devices (vehicles, lifts,
// linear axes, conveyors, sources, sinks), presence sensors, cameras,
// lidars and part pinnings. Each makes
// its change inside one hold of the scene lock and, only after a success,
// sends the collection it changed, each message built only while a studio
// listens. A refused edit changes nothing and sends nothing.

#include <optional>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/part/part.hpp"
#include "zorvane_scene/records/seq/device.hpp"
#include "zorvane_scene/records/seq/optics.hpp"
#include "zorvane_scene/records/seq/sensor.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// Inserts the device, or replaces the one of its name (of any kind) in
// place; sends the devices. Refused, changing nothing, when a number of
// it is not finite or a size, radius, speed or period is negative: the
// checks a device record meets on its way into the scene; and for a linear
// axis, as linear_axis_refusal says.
zorvane_base::Result<void, SessionError> upsert_device(SessionHost& host, zorvane_scene::seq::Device device);
// Why a linear axis cannot be declared, if it cannot: its range has a
// non-finite end or is reversed, or a stop or its position lies outside
// it (by more than 1e-9).
std::optional<std::string> linear_axis_refusal(const zorvane_scene::seq::DeviceKind::LinearAxis& axis);
// "unknown device `{}`"; drops the part entries left without a target.
zorvane_base::Result<void, SessionError> remove_device(SessionHost& host, std::string_view name);

// Declares (or replaces) a wheel of a vehicle after the scene's wheel
// check; sends the devices.
zorvane_base::Result<void, SessionError> set_vehicle_wheel(SessionHost& host, std::string_view vehicle,
                                                           zorvane_scene::wheels::VehicleWheel wheel);
// Stands the vehicle at one of its stations with what it carries; sends
// the devices, then the obstacles and the state.
zorvane_base::Result<void, SessionError> place_vehicle(SessionHost& host, std::string_view vehicle,
                                                       std::string_view station);

// Inserts or replaces the sensor after the record's number checks (as for
// a device) and the scene's checks of a vision sensor's camera and a field
// sensor's lidar; sends the sensors.
zorvane_base::Result<void, SessionError> upsert_sensor(SessionHost& host, zorvane_scene::seq::Sensor sensor);
// "unknown sensor `{}`"; drops the part entries left without a target.
zorvane_base::Result<void, SessionError> remove_sensor(SessionHost& host, std::string_view name);

// Inserts or replaces the camera after the record's number checks and the
// scene's mount and optics checks; sends the cameras.
zorvane_base::Result<void, SessionError> upsert_camera(SessionHost& host, zorvane_scene::seq::Camera camera);
// "unknown camera `{}`", or refused while a vision sensor looks through it;
// drops the part entries left without a target; sends the cameras.
zorvane_base::Result<void, SessionError> remove_camera(SessionHost& host, std::string_view name);
// The same for lidars (a field sensor sweeping through one keeps it).
zorvane_base::Result<void, SessionError> upsert_lidar(SessionHost& host, zorvane_scene::seq::Lidar lidar);
zorvane_base::Result<void, SessionError> remove_lidar(SessionHost& host, std::string_view name);

// Pins the part to the resident `name` (of `kind`, or the one kind the name
// has); the kind it was filed under.
zorvane_base::Result<zorvane_scene::part::PartTargetKind, SessionError> set_part(
    SessionHost& host, std::string_view name, std::optional<zorvane_scene::part::PartTargetKind> kind,
    zorvane_scene::part::Part part);
// Removes every pinning on `name`, of every kind ("no part pinned to `{}`").
zorvane_base::Result<void, SessionError> remove_part(SessionHost& host, std::string_view name);

}  // namespace zorvane_session
